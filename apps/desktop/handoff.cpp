/*
 * Writes, reads and retires two small JSON records that pass state from one shell process to the
 * next. Encoders and decoders turn structs into text and back without touching the disk, and
 * handoff_current separately judges version and age, so a reader needs both steps to pass. The
 * window record is claimed by a rename, read, deleted and then applied to the GTK window. The
 * update record instead stays on disk across reads until desktop_update_handoff_complete removes
 * it or a reader finds it unacceptable.
 */
#include "apps/desktop/handoff.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "apps/desktop/preferences.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_log.h"
#include "core/os_error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::desktop {

namespace {

namespace fs = std::filesystem;

// Seconds, both limits inclusive: with now 1700000000, handoff_current accepts creation times from
// 1699998200 to 1700000060.
constexpr std::uint64_t kMaxAge = 1800;
constexpr std::uint64_t kMaxAhead = 60;

// The records live beside the preferences file, so its path supplies the directory; a failed
// lookup is reported with the caller's text.
core::Result<std::string> ConfigFile(std::string_view name, std::string_view error) {
  auto prefs = preferences_path();
  if (!prefs) return std::unexpected(core::Err(std::string(error)));
  return (fs::path(*prefs).parent_path() / name).string();
}

core::Result<void> WriteHandoff(const std::string& path, const std::string& text, std::string_view no_parent) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return std::unexpected(core::Err(std::string(no_parent)));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(core::Err(ec.message()));
  return securefile::AtomicWriteFile(path, text, 0600);
}

std::optional<std::string> ReadText(const std::string& path) {
  auto data = securefile::ReadFile(path);
  if (!data) return std::nullopt;
  return *std::move(data);
}

bool String(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Boolean(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool Unsigned(const Json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  // The parser stores a non-negative integer literal as unsigned, so this one test turns away -1,
  // 1.5 and strings.
  if (it == j.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// A member that may be missing or null: nullopt then; false when present
// with the wrong type.
bool OptionalInt32(const Json& j, const char* key, std::optional<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    // Compared as 64 bits before narrowing: 4294967296 exceeds 2147483647 and is refused, where a
    // bare cast would turn it into 0.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(it->get<std::uint64_t>());
    return true;
  }
  // The parser keeps only negative integers as signed, so the lower bound is the one left to
  // check.
  const std::int64_t v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min()) return false;
  out = static_cast<int>(v);
  return true;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

core::Result<std::string> desktop_update_handoff_path() {
  return ConfigFile("desktop-update-handoff.json", "Zanthera could not locate its update handoff");
}

core::Result<std::string> desktop_update_window_handoff_path() {
  return ConfigFile("desktop-update-window.json", "Zanthera could not locate its update window handoff");
}

std::string encode_update_handoff(const DesktopUpdateHandoff& h) {
  Json j;
  j["schema"] = kUpdateHandoffSchema;
  j["target_version"] = h.target_version;
  j["created_unix"] = h.created_unix;
  // The replace handler substitutes invalid UTF-8 in a string, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_window_handoff(const DesktopUpdateWindowHandoff& h) {
  Json j;
  j["schema"] = kWindowHandoffSchema;
  j["target_version"] = h.target_version;
  j["created_unix"] = h.created_unix;
  j["visible"] = h.visible;
  j["minimized"] = h.minimized;
  j["focused"] = h.focused;
  j["x"] = h.position ? Json(h.position->x) : Json();
  j["y"] = h.position ? Json(h.position->y) : Json();
  if (h.origin) j["origin"] = *h.origin;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<DesktopUpdateHandoff> decode_update_handoff(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which fails the is_object test
  // just as an array or number does.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  DesktopUpdateHandoff h;
  std::string schema;
  if (!String(j, "schema", schema) || schema != kUpdateHandoffSchema) return std::nullopt;
  if (!String(j, "target_version", h.target_version) || !Unsigned(j, "created_unix", h.created_unix))
    return std::nullopt;
  return h;
}

std::optional<DesktopUpdateWindowHandoff> decode_window_handoff(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  DesktopUpdateWindowHandoff h;
  std::string schema;
  if (!String(j, "schema", schema) || schema != kWindowHandoffSchema) return std::nullopt;
  if (!String(j, "target_version", h.target_version) || !Unsigned(j, "created_unix", h.created_unix) ||
      !Boolean(j, "visible", h.visible) || !Boolean(j, "minimized", h.minimized) || !Boolean(j, "focused", h.focused))
    return std::nullopt;
  std::optional<int> x, y;
  // A position needs both halves: x 10 with y null or missing rejects the whole record, while
  // neither present means no position.
  if (!OptionalInt32(j, "x", x) || !OptionalInt32(j, "y", y) || x.has_value() != y.has_value()) return std::nullopt;
  if (x) h.position = PixelPoint{*x, *y};
  if (auto it = j.find("origin"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    h.origin = it->get<std::string>();
  }
  return h;
}

bool handoff_current(std::string_view target_version, std::uint64_t created_unix, std::string_view running_version,
                     std::uint64_t now) {
  if (target_version != running_version) return false;
  // Both ends saturate because the arithmetic is unsigned. With now 10, now - 1800 would wrap to a
  // huge number and refuse every real time; earliest becomes 0 instead.
  const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - kMaxAhead
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + kMaxAhead;
  const std::uint64_t earliest = now > kMaxAge ? now - kMaxAge : 0;
  return created_unix <= latest && created_unix >= earliest;
}

core::Result<void> write_desktop_update_handoff(const std::string& path, std::string_view target_version,
                                                std::uint64_t created_unix) {
  return WriteHandoff(path, encode_update_handoff({std::string(target_version), created_unix}),
                      "the update handoff has no parent directory");
}

core::Result<void> write_desktop_update_window_handoff(const std::string& path, const DesktopUpdateWindowHandoff& h) {
  return WriteHandoff(path, encode_window_handoff(h), "the update window handoff has no parent directory");
}

core::Result<void> write_recovery_window_handoff_file(std::uint64_t now) {
  ZA_ASSIGN_OR_RETURN(std::string path, desktop_update_window_handoff_path());
  const DesktopConfig* config = Shell().config;
  if (!config) return std::unexpected(core::Err("the shell's version is unknown"));
  const MainWindowState s = capture_main_window_state();
  // The target is the running version itself, so a restarted shell of the same version accepts the
  // record, and the origin tells it apart from one left by an update.
  DesktopUpdateWindowHandoff h{config->version, now, s.visible, s.minimized, s.focused, s.position, "recovery"};
  return write_desktop_update_window_handoff(path, h);
}

std::optional<DesktopUpdateWindowHandoff> consume_desktop_update_window_handoff(const std::string& path,
                                                                                std::string_view running_version,
                                                                                std::uint64_t now) {
  // The private name carries the process id: desktop-update-window.json becomes
  // desktop-update-window.json.consuming-4242 in process 4242. Staying in the same directory keeps
  // the rename on one filesystem and therefore atomic.
  std::string consuming = path;
  if (consuming.ends_with("json")) consuming.resize(consuming.size() - 4);
  consuming += "json.consuming-" + std::to_string(::getpid());
  // Only one process can rename the file; a later one finds no source and gets nullopt, as does
  // any other rename failure.
  if (std::rename(path.c_str(), consuming.c_str()) != 0) return std::nullopt;
  auto text = ReadText(consuming);
  ::unlink(consuming.c_str());
  if (!text) return std::nullopt;
  auto h = decode_window_handoff(*text);
  if (!h || !handoff_current(h->target_version, h->created_unix, running_version, now)) return std::nullopt;
  return h;
}

void restore_post_update_main_window(const DesktopUpdateWindowHandoff& h, bool tray_available) {
  // A window that was neither visible nor minimized is left alone only if a tray exists; without
  // one it is shown despite the record.
  if (tray_available && !h.visible && !h.minimized) return;
  auto window = ensure_main_window("post_update");
  if (!window) return;
  GtkWindow* w = *window;
  if (h.position) {
    // gtk_window_move takes logical pixels, so the stored position is divided by the scale: x 300
    // at scale 2 moves to 150. The floor of 1 rules out a zero divisor.
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    gtk_window_move(w, h.position->x / scale, h.position->y / scale);
    MAIN_PRESENTED_ONCE = true;
  }
  const PixelPoint size = configured_main_size();
  // Clamping comes after the move so that it acts on the restored position, and before the window
  // is shown.
  clamp_to_monitor(w, size.x, size.y);
  gtk_widget_show(GTK_WIDGET(w));
  if (h.minimized) {
    gtk_window_iconify(w);
    return;
  }
  gtk_window_deiconify(w);
  if (h.focused) gtk_window_present(w);
  Shell().emit("shell-presented", nullptr);
}

DesktopUpdateHandoffStatus desktop_update_handoff(std::string_view running_version, std::uint64_t now) {
  auto path = desktop_update_handoff_path();
  if (!path) return {};
  auto text = ReadText(*path);
  std::optional<DesktopUpdateHandoff> h = text ? decode_update_handoff(*text) : std::nullopt;
  // An unreadable, malformed, stale or other-version record is deleted; if no file exists the
  // unlink fails and is ignored. An accepted one stays, so repeated calls keep answering
  // recovering.
  if (!h || !handoff_current(h->target_version, h->created_unix, running_version, now)) {
    ::unlink(path->c_str());
    return {};
  }
  shell_event("info", "update.handoff_active", "desktop update handoff active target=" + h->target_version);
  return {true, h->target_version};
}

core::Result<void> desktop_update_handoff_complete(std::string_view outcome) {
  // Exact, case-sensitive match, made before the file is touched: a bad outcome leaves the record
  // in place.
  if (outcome != "restored" && outcome != "signed-out" && outcome != "expired")
    return std::unexpected(core::Err("invalid desktop update handoff outcome"));
  auto path = desktop_update_handoff_path();
  if (!path) return std::unexpected(core::Err("Zanthera could not locate its update handoff"));
  // A file already gone counts as success, so completing a second time succeeds and is logged
  // again.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(core::ErrnoErr(errno, "remove", *path));
  shell_event("info", "update.handoff_completed", "desktop update handoff completed outcome=" + std::string(outcome));
  return {};
}

std::string window_handoff_consumed_text(const DesktopUpdateWindowHandoff& h) {
  const char* state = h.minimized ? "minimized" : h.visible ? "shown" : "hidden";
  return std::string("post-update window intent=") + state + " focused=" + Bool(h.focused) +
         " target=" + h.target_version + " origin=" + h.origin.value_or("update");
}

}  // namespace zanthera::desktop

/*
 * Points GNOME's HTTP and HTTPS proxy keys at a local port, gives the earlier values back, and
 * reports on the result for the doctor. Reads and writes go through desktopGSettings(), which
 * works out the user and session and passes one run to the runGSettings seam. Syncing reads the
 * current listing, records it in the state directory, writes hosts and ports, then the mode, and
 * reads everything back. Releasing acts only on settings that point at a given port, and prefers
 * the recorded values to merely switching the proxy off. That record file is the state the two
 * sides share, so it must be written before the first key changes.
 */
#include "cmd/zanthera/host/system_proxy.h"

#include <dirent.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/host/host_text.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/program_identity.h"
#include "core/context.h"
#include "core/env.h"
#include "core/format.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/coord/lock.h"
#include "device/routing/profile_store.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Result;

constexpr char kService[] = "GNOME";
constexpr char kProxySchema[] = "org.gnome.system.proxy";
// The order matters: index 0 is http and index 1 https, matching the arrays in SavedSettings and
// the JSON names in SaveBeforeFirstWrite().
constexpr std::array<const char*, 2> kProtocolSchemas = {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"};
// gsettings answers at once; a session that hangs must not hold the daemon.
constexpr auto kGSettingsTimeout = 20s;

// The returned passwd holds pointers into `buf`, so the caller must keep `buf` alive and unchanged
// while using it. An unknown name is reported by getpwnam_r as success with a null result, which
// is why both are tested; an entry that does not fit the buffer also ends as nullopt.
std::optional<passwd> LookupUser(const std::string& name, std::string& buf) {
  passwd pw{};
  passwd* found = nullptr;
  buf.resize(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

std::string Description(int port) { return fmt::format("GNOME/system-proxy 127.0.0.1:{}", port); }

Result<void> Set(const std::string& state_dir, const std::string& schema, const std::string& key,
                 const std::string& value) {
  ZA_RETURN_IF_ERROR(desktopGSettings(state_dir, {"set", schema, key, value}));
  return core::Ok();
}

// The GVariant text of each "schema key value" line of a listing.
std::optional<std::string> ListedValue(std::string_view listing, std::string_view schema, std::string_view key) {
  // The trailing space makes schema and key match as whole words, so "org.gnome.system.proxy mode
  // " cannot match a line of the .http schema. From "org.gnome.system.proxy.http port 3128" the
  // value is "3128"; string values keep their quotes.
  const std::string prefix = fmt::format("{} {} ", schema, key);
  for (std::string_view line : TextLines(listing)) {
    line = core::TrimSpace(line);
    if (line.starts_with(prefix)) return std::string(core::TrimSpace(line.substr(prefix.size())));
  }
  return std::nullopt;
}

// Values are kept as the text gsettings listed, quotes included, so Restore() can hand them back
// without converting them.
struct SavedSettings {
  std::string mode;
  std::string host[2], port[2];  // http, https
};

bool PointsAtOwnPort(std::string_view listing) {
  for (int p : kOwnProxyPorts) {
    if (linuxProxySettingsPointAt(listing, p)) return true;
  }
  return false;
}

Result<clientstatefile::StateDir> OpenState(const std::string& state_dir) {
  return clientstatefile::StateDir::Open(state_dir);
}

// A record that is absent, unreadable or malformed yields nullopt, and clearStaleSystemProxy()
// then falls back to switching the mode off.
std::optional<SavedSettings> LoadSaved(const std::string& state_dir) {
  auto dir = OpenState(state_dir);
  if (!dir) return std::nullopt;
  auto text = dir->ReadFile(kSavedSystemProxyFile);
  if (!text) return std::nullopt;
  auto j = core::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  SavedSettings s;
  // at() throws for a missing key and get() for a value that is not a string; either one rejects
  // the whole record, so a partial restore is not attempted from it.
  try {
    s.mode = j->at("mode").get<std::string>();
    s.host[0] = j->at("http_host").get<std::string>();
    s.port[0] = j->at("http_port").get<std::string>();
    s.host[1] = j->at("https_host").get<std::string>();
    s.port[1] = j->at("https_port").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Ports go back as decimal numbers only.
  for (const auto& p : s.port) {
    // The number must use up the whole string: "3128" passes, while an empty string, "-1", "80x"
    // and "65536" are refused.
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || v > 65535) return std::nullopt;
  }
  return s;
}

// Records the user's settings before our first write, unless a record from
// an earlier write is still there or the settings are already ours.
Result<void> SaveBeforeFirstWrite(const std::string& state_dir) {
  ZA_ASSIGN_OR_RETURN(auto dir, OpenState(state_dir));
  // An existing record wins over the current listing. If an earlier sync stopped halfway, the
  // listing may already mix our host with the user's port, and saving it would lose the real
  // settings.
  if (dir.Lstat(kSavedSystemProxyFile)) return core::Ok();
  ZA_ASSIGN_OR_RETURN(std::string listing, desktopGSettings(state_dir, {"list-recursively", kProxySchema}));
  // Recording our own address would make a later release restore the very proxy it is meant to
  // remove. With no record, the release sets the mode to none instead.
  if (PointsAtOwnPort(listing)) return core::Ok();
  core::ordered_json j;
  j["mode"] = ListedValue(listing, kProxySchema, "mode").value_or("'none'");
  const char* names[2] = {"http", "https"};
  for (size_t i = 0; i < 2; ++i) {
    j[fmt::format("{}_host", names[i])] = ListedValue(listing, kProtocolSchemas[i], "host").value_or("''");
    j[fmt::format("{}_port", names[i])] = ListedValue(listing, kProtocolSchemas[i], "port").value_or("0");
  }
  return dir.AtomicWrite(kSavedSystemProxyFile, core::EncodeJSON(j) + "\n", 0600);
}

// Puts the saved settings back, mode last; the record goes once they are.
Result<void> Restore(const std::string& state_dir, const SavedSettings& s) {
  // An error returns before the record is removed, so the user's values remain available for a
  // later release.
  for (size_t i = 0; i < 2; ++i) {
    ZA_RETURN_IF_ERROR(Set(state_dir, kProtocolSchemas[i], "host", s.host[i]));
    ZA_RETURN_IF_ERROR(Set(state_dir, kProtocolSchemas[i], "port", s.port[i]));
  }
  ZA_RETURN_IF_ERROR(Set(state_dir, kProxySchema, "mode", s.mode));
  // The settings are already back at this point, so failing to remove the record does not turn the
  // restore into an error.
  if (auto dir = OpenState(state_dir)) (void)dir->Unlink(kSavedSystemProxyFile);
  return core::Ok();
}

}  // namespace

namespace detail {
core::Seam<std::string()> SessionRoot{[] { return std::string(); }};
}  // namespace detail

// Without a user, the command runs with this process's environment. With one, the program path is
// resolved here first, and runAsUser() gets that path along with an environment built from
// scratch. Both ways share the same deadline, and cancel() runs after either of them.
core::Seam<Result<std::string>(const gsettingsRun&)> runGSettings{[](const gsettingsRun& run) -> Result<std::string> {
  std::vector<std::string> argv = {"gsettings"};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kGSettingsTimeout);
  Result<std::string> out;
  if (!run.user) {
    out = core::RunCommand(ctx, core::Command{.argv = std::move(argv)});
  } else if (const std::string program = core::LookPath("gsettings"); program.empty()) {
    out = Fail("exec: \"gsettings\": executable file not found in $PATH");
  } else {
    out = runAsUser(ctx, *run.user, program, argv, desktopGSettingsEnvironment(*run.user, run.session));
  }
  cancel();
  return out;
}};

// Reduces the profile to the three flags systemProxyCheck() needs. A load failure is passed on,
// and the check then reports nothing rather than guessing the mode.
core::Seam<Result<routeModes>(const std::string&)> routeProfileModes{
    [](const std::string& state_dir) -> Result<routeModes> {
      // The store every reader of the profile uses; Load only reads.
      const clientrouting::ProfileStore store{
          .Dir = state_dir,
          .Prepare = clientstatefile::Prepare(state_dir + "/" + clientrouting::kProfileFile),
          .Written = nullptr,
          .Acquire = [](const core::Context& ctx, const std::string& path, std::string_view name) {
            return clientcoord::Acquire(ctx, path, name);
          }};
      ZA_ASSIGN_OR_RETURN(std::unique_ptr<v1::RoutingProfile> profile, store.Load());
      return routeModes{.takeoverTUN = profile->takeover() == v1::TAKEOVER_MODE_TUN,
                        .takeoverOff = profile->takeover() == v1::TAKEOVER_MODE_OFF,
                        .workspaceOnly = profile->mode() == v1::ROUTING_MODE_WORKSPACE_ONLY};
    }};

core::Seam<Result<bool>(const std::string&, int)> systemProxyPointsAt{
    [](const std::string& state_dir, int port) -> Result<bool> {
      // One recursive listing covers the parent schema and its http and https children, so all
      // five keys are judged from a single run. A failed run stays an error, distinct from "does
      // not point there".
      ZA_ASSIGN_OR_RETURN(std::string listing, desktopGSettings(state_dir, {"list-recursively", kProxySchema}));
      return linuxProxySettingsPointAt(listing, port);
    }};

// Tries the cheap signs first: any entry in the X11 socket directory, then this process's display
// variables, then Wayland sockets in the desktop user's runtime directory. The last step matters
// for a root process whose own environment names no display.
core::Seam<bool(const std::string&)> desktopSessionPresent{[](const std::string& state_dir) {
  const std::string root = detail::SessionRoot();
  if (DIR* d = ::opendir((root + "/tmp/.X11-unix").c_str())) {
    bool any = false;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") any = true;
    }
    ::closedir(d);
    if (any) return true;
  }
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!core::Getenv(var).value_or("").empty()) return true;
  }
  // Starts from this process's uid and switches to the desktop user's when that user can be
  // resolved. Root acting for uid 1000 therefore looks for /run/user/1000/wayland-*, not under
  // /run/user/0.
  std::string uid = std::to_string(::getuid());
  if (auto user = desktopGSettingsUser(state_dir); user && !user->empty()) {
    std::string buf;
    if (auto pw = LookupUser(*user, buf)) uid = std::to_string(pw->pw_uid);
  }
  // Zeroed so that globfree() below is valid even when glob() matched nothing.
  glob_t g{};
  bool found = false;
  if (::glob((root + "/run/user/" + uid + "/wayland-*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      // A compositor keeps wayland-0.lock beside wayland-0; the lock file alone does not prove a
      // session.
      if (!std::string_view(g.gl_pathv[i]).ends_with(".lock")) found = true;
    }
  }
  ::globfree(&g);
  return found;
}};

// An empty name means "run as this process" and is returned for any non-root uid. For root,
// SUDO_USER is taken unless it is empty or "root"; otherwise the owner of the state directory is
// used. A directory owned by uid 0 is an error, because root's own GNOME settings are not the ones
// wanted.
Result<std::string> desktopGSettingsUser(const std::string& state_dir) {
  if (clientstatefile::EffectiveUID() != 0) return std::string();
  if (auto sudo = core::Getenv("SUDO_USER"); sudo && !sudo->empty() && *sudo != "root") return *sudo;
  struct stat st {};
  if (::stat(state_dir.c_str(), &st) != 0) return Fail(core::ErrnoErr(errno, "stat", state_dir));
  if (st.st_uid == 0) return Fail("the state directory has no desktop user");
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name != nullptr &&
      pw.pw_name[0] != '\0' && std::string_view(pw.pw_name) != "root") {
    return std::string(pw.pw_name);
  }
  return Fail("cannot resolve the state directory's desktop user");
}

// The uid must be all digits and fit 32 bits before it becomes part of a path; otherwise the paths
// stay empty and `reachable` false. "1000" gives /run/user/1000 and its "bus" socket. The paths
// are filled in even when the socket does not exist, so callers must look at `reachable`.
gsettingsSession desktopGSettingsSession(const std::string& uid,
                                         const std::function<bool(const std::string&)>& exists) {
  gsettingsSession s;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
  if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) return s;
  s.runtimeDir = detail::SessionRoot() + "/run/user/" + uid;
  s.busSocket = s.runtimeDir + "/bus";
  s.reachable = exists(s.busSocket);
  return s;
}

std::vector<std::string> desktopGSettingsEnvironment(const userIdentity& user, const gsettingsSession& session) {
  std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                  std::string("PATH=") + kRootSearchPath};
  // With no bus socket, both variables are left out instead of naming something that is not there.
  if (session.reachable) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + session.busSocket);
    env.push_back("XDG_RUNTIME_DIR=" + session.runtimeDir);
  }
  return env;
}

Result<std::string> desktopGSettings(const std::string& state_dir, const std::vector<std::string>& args) {
  ZA_ASSIGN_OR_RETURN(std::string user, desktopGSettingsUser(state_dir));
  gsettingsRun run{.args = args};
  if (!user.empty()) {
    std::string buf;
    // `pw` points into `buf`, so its strings are copied into the userIdentity while `buf` is still
    // in scope.
    auto pw = LookupUser(user, buf);
    if (!pw) return Fail(fmt::format("cannot look up the desktop user {}", core::Quote(user)));
    run.user = userIdentity{.name = user, .home = pw->pw_dir ? pw->pw_dir : "", .uid = pw->pw_uid, .gid = pw->pw_gid};
    run.session = desktopGSettingsSession(std::to_string(pw->pw_uid), [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0;
    });
  }
  ZA_ASSIGN_OR_RETURN(std::string out, runGSettings(run));
  std::string_view t = core::TrimSpace(out);
  // Only a lone value loses its quotes: "'none'" becomes "none". A multi-line listing keeps them,
  // since ListedValue() and linuxProxySettingsPointAt() work on the quoted text.
  if (t.find('\n') == std::string_view::npos) {
    while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  }
  return std::string(t);
}

// All five settings must be present: manual mode, plus host and port for both protocols. If just
// the https port moves to 8443, the answer for 9918 is false and the next sync rewrites every key.
bool linuxProxySettingsPointAt(std::string_view listing, int port) {
  for (const std::string& want : {std::string("org.gnome.system.proxy mode 'manual'"),
                                  std::string("org.gnome.system.proxy.http host '127.0.0.1'"),
                                  fmt::format("org.gnome.system.proxy.http port {}", port),
                                  std::string("org.gnome.system.proxy.https host '127.0.0.1'"),
                                  fmt::format("org.gnome.system.proxy.https port {}", port)}) {
    if (listing.find(want) == std::string_view::npos) return false;
  }
  return true;
}

systemProxySync syncSystemProxy(const std::string& state_dir, int port) {
  // Nothing is written when the keys are already right, which keeps repeated calls cheap. A failed
  // read is not taken as an answer and falls through to the save, which must succeed before any
  // write.
  if (auto p = systemProxyPointsAt(state_dir, port); p && *p) return {kService, false, std::nullopt};
  // Stopping here leaves the user's values untouched; writing without a record would leave nothing
  // to give back.
  if (auto saved = SaveBeforeFirstWrite(state_dir); !saved) {
    return {kService, false, core::Wrap(saved.error(), "save the previous GNOME proxy settings")};
  }
  for (const char* schema : kProtocolSchemas) {
    if (auto r = Set(state_dir, schema, "host", "127.0.0.1"); !r) return {kService, false, r.error()};
    if (auto r = Set(state_dir, schema, "port", std::to_string(port)); !r) return {kService, true, r.error()};
  }
  // Manual mode is what makes the hosts and ports take effect, so it is switched on only after
  // both protocols have been written.
  if (auto r = Set(state_dir, kProxySchema, "mode", "manual"); !r) return {kService, true, r.error()};
  // A successful exit from gsettings does not prove the value reached the user's settings, for
  // example without a session bus, so the listing is read again.
  auto verify = systemProxyPointsAt(state_dir, port);
  if (!verify) return {kService, true, core::Wrap(verify.error(), "verify GNOME system proxy")};
  if (!*verify) {
    return {kService, true,
            core::Err(fmt::format("GNOME accepted the proxy writes but did not apply 127.0.0.1:{}", port))};
  }
  return {kService, true, std::nullopt};
}

// Settings that do not point at `port`, or cannot be read, are left alone, so a proxy the user has
// chosen since is not overwritten.
std::vector<std::string> clearStaleSystemProxy(const std::string& state_dir, int port) {
  auto p = systemProxyPointsAt(state_dir, port);
  if (!p || !*p) return {};
  if (auto saved = LoadSaved(state_dir); saved && Restore(state_dir, *saved)) return {Description(port)};
  // Reached when there is no usable record or restoring it failed. Only the mode changes: the
  // hosts and ports keep our address but are no longer used. If even this fails, the empty result
  // says nothing was released.
  if (!Set(state_dir, kProxySchema, "mode", "none")) return {};
  return {Description(port)};
}

// Each port is tested against a fresh listing. With settings left at 7890, the call for 9918
// returns nothing and the one for 7890 releases them.
std::vector<std::string> clearOurSystemProxies(const std::string& state_dir) {
  std::vector<std::string> out;
  for (int port : kOwnProxyPorts) {
    auto released = clearStaleSystemProxy(state_dir, port);
    out.insert(out.end(), released.begin(), released.end());
  }
  return out;
}

// There is no separate approval step here, so this succeeds for any directory.
Result<void> confirmSystemProxyTakeover(const std::string&) { return core::Ok(); }

// With a daemon running, the question is whether GNOME points at `port`; without one, whether it
// still points at any of our ports. No result means the check does not apply or there is nothing
// to report.
std::optional<doctorCheck> systemProxyCheck(const std::string& state_dir, int port, bool daemon_running) {
  auto modes = routeProfileModes(state_dir);
  if (!modes) return std::nullopt;
  // These modes do not rely on the desktop proxy, so its absence is no fault while the daemon
  // runs. With the daemon stopped they are ignored, because a leftover setting breaks browsing in
  // any mode.
  if (daemon_running && (modes->takeoverTUN || modes->takeoverOff || modes->workspaceOnly)) return std::nullopt;
  doctorCheck c{.name = "system-proxy"};
  if (deviceIsOpenWrt()) {
    if (!daemon_running) return std::nullopt;
    c.status = kCheckOK;
    c.detail =
        fmt::format("headless OpenWrt uses the manual proxy on 127.0.0.1:{}; no desktop capture is expected", port);
    c.hint = "point applications or the router policy at the local HTTP/SOCKS proxy";
    return c;
  }
  if (daemon_running) {
    const std::string self_hint = fmt::format(
        "point applications at the engine yourself — HTTP and SOCKS both live on 127.0.0.1:{} (e.g. export "
        "http_proxy=http://127.0.0.1:{} https_proxy=http://127.0.0.1:{})",
        port, port, port);
    // Asked before reading GNOME's keys, so a headless machine gets a warning with manual
    // instructions instead of a failure about bypassed traffic.
    if (!desktopSessionPresent(state_dir)) {
      c.status = kCheckWarn;
      c.detail = "no graphical session on this machine, so there is no desktop traffic for the OS proxy to capture";
      c.hint = self_hint;
      return c;
    }
    // An unreadable setting is only a warning; a readable one that points elsewhere is a failure.
    auto points = systemProxyPointsAt(state_dir, port);
    if (!points) {
      c.status = kCheckWarn;
      c.detail = "no desktop session here, so the OS proxy setting was left untouched";
      c.hint = self_hint;
    } else if (*points) {
      c.status = kCheckOK;
      c.detail = fmt::format("GNOME points at 127.0.0.1:{}", port);
    } else {
      c.status = kCheckFail;
      c.detail = fmt::format("GNOME does not point at 127.0.0.1:{} — browser traffic is bypassing the engine", port);
      c.hint = "the daemon repairs this every ~30s; reconnect if it persists";
    }
    return c;
  }
  // Goes through all our ports instead of `port`, since an earlier run may have left 7890 behind.
  // A failed read counts as not pointing there.
  for (int p : kOwnProxyPorts) {
    if (auto points = systemProxyPointsAt(state_dir, p); points && *points) {
      c.status = kCheckFail;
      c.detail = fmt::format("GNOME still points at 127.0.0.1:{} but no Zanthera daemon is running", p);
      c.hint = "`zanthera disconnect` releases the stale setting; if needed run it from the same desktop user session";
      return c;
    }
  }
  return std::nullopt;
}

}  // namespace zanthera::cmd

/*
 * Loads, checks and saves a small JSON settings file and derives the interface language from it.
 * Text passes through decode_preferences on the way in and encode_preferences on the way out, and
 * update_preferences wraps the whole round trip in one mutex. The two language entry points
 * compute a LanguageStatus, store it through update_preferences, and then set NATIVE_LOCALE and
 * call apply_native_language. They differ on failure: the getter switches the language even if the
 * save failed, while the setter returns the error and switches nothing.
 */
#include "apps/desktop/preferences.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell_state.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::desktop {

namespace {

using Json = nlohmann::ordered_json;

// Serialises every load-change-save of the file in this process.
std::mutex& PreferencesMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  auto data = securefile::ReadFile(path);
  if (!data) return std::nullopt;
  return *std::move(data);
}

// desktop-preferences.json.bak beside the file.
std::string BackupPath(const std::string& path) { return path + ".bak"; }

}  // namespace

core::Result<std::string> preferences_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // An empty XDG_CONFIG_HOME counts as unset, so the path then comes from HOME.
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(core::Err("could not resolve the application configuration directory"));
    base = std::string(home) + "/.config";
  }
  return base + "/com.zanthera.desktop/desktop-preferences.json";
}

std::string encode_preferences(const DesktopPreferences& p) {
  // ordered_json keeps keys in insertion order, so the order of these assignments is the order in
  // the file.
  Json j;
  j["window_residency_notice_version"] = p.window_residency_notice_version;
  j["language"] = p.language;
  j["effective_locale"] = p.effective_locale;
  j["plain_terminal"] = p.plain_terminal;
  j["show_in_dock"] = p.show_in_dock;
  return j.dump(2);
}

std::optional<DesktopPreferences> decode_preferences(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends at the same nullopt.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  DesktopPreferences p;
  if (auto it = j.find("window_residency_notice_version"); it != j.end()) {
    // The range is checked on 64 bits before narrowing: 4294967296 would otherwise become 0.
    // Negative and fractional numbers already fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    p.window_residency_notice_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  for (auto [key, field] : {std::pair{"language", &p.language}, std::pair{"effective_locale", &p.effective_locale}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (auto [key, field] :
       {std::pair{"plain_terminal", &p.plain_terminal}, std::pair{"show_in_dock", &p.show_in_dock}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *field = it->get<bool>();
  }
  return p;
}

DesktopPreferences load_preferences_from(const std::string& path) {
  // A file that reads but does not decode is passed over just like a missing one.
  for (const std::string& candidate : {path, BackupPath(path)}) {
    auto text = ReadWhole(candidate);
    if (!text) continue;
    if (auto p = decode_preferences(*text)) return *p;
  }
  return DesktopPreferences{};
}

core::Result<void> save_preferences_to(const std::string& path, const DesktopPreferences& prefs) {
  const std::filesystem::path target(path);
  if (!target.has_parent_path() || target.parent_path().empty())
    return std::unexpected(core::Err("desktop preferences path has no parent directory"));
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(core::Err(ec.message()));
  return securefile::AtomicWriteFile(path, encode_preferences(prefs), 0666);
}

core::Result<DesktopPreferences> update_preferences(const std::string& path,
                                                    const std::function<bool(DesktopPreferences&)>& change) {
  // std::mutex is not recursive, so `change` must not call update_preferences itself: it would try
  // to take a lock its own thread already holds.
  std::lock_guard lock(PreferencesMutex());
  DesktopPreferences prefs = load_preferences_from(path);
  if (!change(prefs)) return prefs;
  ZA_RETURN_IF_ERROR(save_preferences_to(path, prefs));
  return prefs;
}

std::string normalize_locale(std::string_view tag) {
  if (tag.size() >= 2 && (tag[0] == 'z' || tag[0] == 'Z') && (tag[1] == 'h' || tag[1] == 'H')) return "zh-CN";
  return "en";
}

LanguageStatus language_status(std::string_view preference, std::string_view system_locale) {
  if (preference == "en") return {"en", "en"};
  if (preference == "zh-CN") return {"zh-CN", "zh-CN"};
  // Anything but the two exact spellings lands here: "EN" with system locale "de" gives {"system",
  // "en"}.
  return {"system", normalize_locale(system_locale)};
}

namespace {

void SwitchNativeLanguage(const LanguageStatus& status) {
  // The flag is set first so that the callback already sees the new language.
  NATIVE_LOCALE = status.effective_locale == "zh-CN";
  apply_native_language();
}

}  // namespace

LanguageStatus get_language_preference(std::string_view system_locale) {
  auto path = preferences_path();
  LanguageStatus status;
  if (!path) {
    status = language_status(DesktopPreferences{}.language, system_locale);
  } else {
    auto updated = update_preferences(*path, [&](DesktopPreferences& p) {
      // `status` is set under the lock and before any save, so it holds the answer even when the
      // save fails.
      status = language_status(p.language, system_locale);
      // With no file, "de-DE" resolves to system and en, which equal the defaults, so nothing is
      // written. A stored "fr" resolves to system, differs and is saved.
      if (status.preference == p.language && status.effective_locale == p.effective_locale) return false;
      p.language = status.preference;
      p.effective_locale = status.effective_locale;
      return true;
    });
    (void)updated;  // a failed save still answers the status
  }
  SwitchNativeLanguage(status);
  return status;
}

core::Result<LanguageStatus> set_language_preference(std::string_view preference, std::string_view system_locale) {
  if (preference != "en" && preference != "zh-CN" && preference != "system")
    return std::unexpected(core::Err(NATIVE_LOCALE ? "不支持的语言偏好" : "unsupported language preference"));
  ZA_ASSIGN_OR_RETURN(std::string path, preferences_path());
  const LanguageStatus status = language_status(preference, system_locale);
  // A failed save returns here, before the switch, so the running language stays as it was.
  ZA_RETURN_IF_ERROR(update_preferences(path, [&](DesktopPreferences& p) {
    p.language = std::string(preference);
    p.effective_locale = status.effective_locale;
    return true;
  }));
  SwitchNativeLanguage(status);
  return status;
}

std::string set_show_in_dock_text() {
  return NATIVE_LOCALE ? "Dock 偏好仅存在于 macOS。" : "The Dock preference only exists on macOS.";
}

}  // namespace zanthera::desktop

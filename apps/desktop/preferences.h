#pragma once

// The shell's own preferences file, desktop-preferences.json in the
// application configuration directory (com.zanthera.desktop under
// XDG_CONFIG_HOME, else ~/.config), and the interface language that follows
// from it and the system locale.
//
//   auto path = preferences_path();
//   DesktopPreferences p = load_preferences_from(*path);      // never fails
//   auto saved = update_preferences(*path, [](DesktopPreferences& p) {
//     p.plain_terminal = true;
//     return true;                                            // save
//   });
//
// Reading falls back to desktop-preferences.json.bak beside it, then to the
// defaults. Every writer goes through update_preferences: one process-wide
// lock around load, change and save, and each save a fresh temporary file,
// so concurrent writers of different fields never lose each other's change
// and never rename a mixed file in. Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/seam.h"

namespace zanthera::desktop {

struct DesktopPreferences {
  std::uint32_t window_residency_notice_version = 0;
  std::string language = "system";
  std::string effective_locale = "en";
  bool plain_terminal = false;
  bool show_in_dock = true;

  bool operator==(const DesktopPreferences&) const = default;
};

struct LanguageStatus {
  std::string preference;
  std::string effective_locale;

  bool operator==(const LanguageStatus&) const = default;
};

// The file's path, from the environment; fails when neither XDG_CONFIG_HOME
// nor HOME names a directory.
core::Result<std::string> preferences_path();

// The main file, else the backup copy, else the defaults.
DesktopPreferences load_preferences_from(const std::string& path);

// The file's text: pretty-printed, keys in field order, no final newline.
std::string encode_preferences(const DesktopPreferences& prefs);
// Parses a file's text; nullopt when it is not an object of the fields (a
// key of the wrong type spoils the whole text).
std::optional<DesktopPreferences> decode_preferences(std::string_view text);

// Creates the parent directories and replaces the file atomically.
core::Result<void> save_preferences_to(const std::string& path, const DesktopPreferences& prefs);

// Under the process-wide lock: loads the file, lets `change` edit it and
// saves it when `change` answers true. The preferences as changed, or the
// save's error.
core::Result<DesktopPreferences> update_preferences(const std::string& path,
                                                    const std::function<bool(DesktopPreferences&)>& change);

// "zh-CN" for any tag that begins with "zh" (ASCII case ignored), else "en".
std::string normalize_locale(std::string_view tag);
LanguageStatus language_status(std::string_view preference, std::string_view system_locale);

// What follows a language change on the loop thread (the tray's rebuild);
// the shell installs it. Returns at once.
inline core::Seam<void()> apply_native_language{[] {}};

// The IPC commands' work.
LanguageStatus get_language_preference(std::string_view system_locale);
core::Result<LanguageStatus> set_language_preference(std::string_view preference, std::string_view system_locale);
// Always fails on this platform; the file and SHOW_IN_DOCK stay as they are.
std::string set_show_in_dock_text();

}  // namespace zanthera::desktop

#pragma once

// The desktop program's entry: picks the process mode from the first
// argument and runs it; in shell mode builds the application, its windows,
// asset scheme and command bridge and runs the loop until an exit with a
// code.
//
//   int main(int argc, char** argv) { return DesktopMain({argv, argv + argc}); }

#include <cstdint>
#include <string>
#include <vector>

#include "packages/core/err.h"
#include "packages/core/seam.h"

namespace zanthera::desktop {

inline constexpr const char* kRelaunchHelperArg = "--zanthera-renderer-relaunch-helper";
inline constexpr const char* kElevatedRunArg = "--elevated-run";
inline constexpr const char* kMaintenanceExitArg = "--zanthera-maintenance-exit";
inline constexpr const char* kBackgroundArg = "--zanthera-background";

enum class ProcessMode { kRelaunchHelper, kElevatedRun, kShell };

// The mode the first argument after the program path selects.
ProcessMode SelectProcessMode(const std::vector<std::string>& argv);

// Whether any element (the program path too) is exactly the flag.
bool is_maintenance_exit(const std::vector<std::string>& argv);
bool is_background_launch(const std::vector<std::string>& argv);

// The preferences the start-up reads (their file is not part of this
// build: always the defaults).
struct DesktopPreferences {
  std::uint32_t window_residency_notice_version = 0;
  std::string language = "system";
  std::string effective_locale = "en";
  bool plain_terminal = false;
  bool show_in_dock = true;
};

// Creates the tray icon and its menu. This build has no tray: it fails, and
// the shell runs window-only.
inline core::Seam<core::Result<void>()> CreateTrayIcon{
    []() -> core::Result<void> { return std::unexpected(core::Err("the tray is not available in this build")); }};

// The user's state directory, from the command-line program. Not part of
// this build: it fails, and the tray goes without rates.
inline core::Seam<core::Result<std::string>()> ResolveStateDir{[]() -> core::Result<std::string> {
  return std::unexpected(core::Err("resolving the state directory is not available in this build"));
}};

// Runs the program; the process's exit status.
int DesktopMain(const std::vector<std::string>& argv);

}  // namespace zanthera::desktop

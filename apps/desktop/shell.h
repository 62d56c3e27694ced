#pragma once

// The desktop program's entry: picks the process mode from the first
// argument and runs it; in shell mode builds the application, its windows,
// asset scheme and command bridge and runs the loop until an exit with a
// code.
//
//   int main(int argc, char** argv) { return DesktopMain({argv, argv + argc}); }

#include <string>
#include <vector>

#include "apps/desktop/sidecar.h"
#include "apps/desktop/tray.h"
#include "core/err.h"
#include "core/seam.h"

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

// Creates the tray icon and its menu (the program's version in its menu);
// without it the shell runs window-only.
inline core::Seam<core::Result<void>(std::string version)> CreateTrayIcon{create_tray_icon};

// The user's state directory, from the command-line program; without it
// the tray goes without rates.
inline core::Seam<core::Result<std::string>()> ResolveStateDir{resolve_state_dir};

// Runs the program; the process's exit status.
int DesktopMain(const std::vector<std::string>& argv);

}  // namespace zanthera::desktop

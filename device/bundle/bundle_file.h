#pragma once
// Where the desktop shell keeps its log, and how a finished diagnostic
// bundle is stored.
//
//   auto path = clientbundle::DesktopShellLogPath("linux", home, "", xdg_data);
//   auto written = clientbundle::Write(text, core::WallNow(), cwd, tmpdir, clientstatefile::AtomicWrite);
//
// Stateless; thread-safe (Write as far as its writer is).

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/err.h"

namespace zanthera::clientbundle {

inline constexpr std::string_view kDesktopAppID = "com.zanthera.desktop";
inline constexpr std::string_view kDesktopShellLog = "zanthera-shell.log";

// The desktop shell's log file for a platform ("darwin", "windows", any
// other: the XDG layout); empty directories fall back to the home's
// standard ones.
std::string DesktopShellLogPath(std::string_view platform, std::string_view home, std::string_view local_app_data,
                                std::string_view xdg_data_home);

// "zanthera-diagnostics-YYYYMMDD-HHMMSS.txt" for `t` in local time.
std::string BundleFileName(core::WallTime t);

// Writes a path, bytes and a mode; the command line passes its atomic
// state-file writer.
using FileWriter = std::function<core::Result<void>(const std::string& path, std::string_view data, mode_t mode)>;

// Writes `content` with mode 0600 as the bundle file of `t` into the first
// directory the writer succeeds in (empty ones skipped) and returns its
// path. Failures: the last writer failure; "no writable destination was
// provided" when both directories are empty.
[[nodiscard]] core::Result<std::string> Write(std::string_view content, core::WallTime t, std::string_view first_dir,
                                              std::string_view second_dir, const FileWriter& writer);

}  // namespace zanthera::clientbundle

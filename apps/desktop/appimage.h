#pragma once

// Whether the shell runs from a mounted AppImage, and which file names it.
// The AppImage runtime exports APPDIR and APPIMAGE to the shell and so to
// every child the shell starts; a program started from the shell inherits
// them without being inside any image. They are trusted only when the
// running executable lies inside APPDIR and APPIMAGE names a regular file.
//
//   std::string program = desktop_program_path().value_or("");
//
// Thread-safe; reads the environment through core::Getenv.

#include <optional>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::desktop {

// Whether `path` lies under `dir`, compared component by component (both
// absolute, lexically normalised; `dir` itself counts).
bool path_under(std::string_view path, std::string_view dir);

// The AppImage file the shell runs from, when the environment is to be
// believed.
std::optional<std::string> trusted_appimage();

// The program a login item or the boot service names: the AppImage file,
// else the running executable.
core::Result<std::string> desktop_program_path();

}  // namespace zanthera::desktop

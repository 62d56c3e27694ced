#pragma once
// The process environment, read through seams so tests can give code an
// environment of their own without changing the process's (which other
// threads read at the same time).
//
//   if (auto uid = core::Getenv("SUDO_UID")) ...
//   std::vector<std::string> env = core::Environ();   // "NAME=value", for a child
//
// Tests use testsupport::ScopedEnv, which layers variables over both seams.

#include <optional>
#include <string>
#include <vector>

#include "core/seam.h"

namespace zanthera::core {

// The value of `name`, or nothing when it is not set.
extern Seam<std::optional<std::string>(const std::string& name)> Getenv;

// Every variable as "NAME=value", in the process's order.
extern Seam<std::vector<std::string>()> Environ;

}  // namespace zanthera::core

/*
 * Default readers behind the two environment seams: each call looks at the live process
 * environment and returns copies, which later changes to it do not touch.
 */
#include "core/env.h"

#include <cstdlib>

extern char** environ;

namespace zanthera::core {

Seam<std::optional<std::string>(const std::string&)> Getenv{[](const std::string& name) -> std::optional<std::string> {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}};

Seam<std::vector<std::string>()> Environ{[] {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}};

}  // namespace zanthera::core

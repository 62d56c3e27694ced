#pragma once
// Lexical path handling: what a path names, without asking the file system.
//
//   CleanPath("/a//b/../c.json");   // "/a/c.json"
//   SplitPath("/etc/x.conf");       // {"/etc", "x.conf"}
//
// Nothing here follows links or checks existence; callers that act on files
// open the cleaned parts relative to directory descriptors.

#include <string>
#include <string_view>
#include <utility>

namespace zanthera::core {

// Repeated separators collapsed, "." removed, ".." resolved against earlier
// elements (and dropped above the root); "" becomes ".".
std::string CleanPath(std::string_view path);

// The directory part (cleaned; "/" or ".") and the last element of a path.
std::pair<std::string, std::string> SplitPath(std::string_view path);

}  // namespace zanthera::core

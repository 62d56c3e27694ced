/*
 * Cleans paths as pure text with a stack of elements, and splits the cleaned result at its last
 * slash.
 */
#include "core/path.h"

#include <vector>

namespace zanthera::core {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another: "a/../../b" pushes and pops "a", keeps the
      // second "..", and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  std::string clean = CleanPath(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return {".", clean};
  // Keeping the slash makes "/x.json" yield "/"; an empty string would become ".". CleanPath then
  // drops it from longer directories.
  std::string dir = CleanPath(std::string_view(clean).substr(0, slash + 1));
  return {dir, clean.substr(slash + 1)};
}

}  // namespace zanthera::core

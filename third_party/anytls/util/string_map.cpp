/*
 * Converts between a map and its settings text; nothing is escaped, so a line feed in a key or
 * value, or "=" in a key, does not survive the round trip.
 */
#include "third_party/anytls/util/string_map.h"

namespace zanthera::anytls::util {

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    // Any earlier entry left at least its "=", so `out` is empty only before the first.
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return m;
}

// The view points into the map's entry, and an absent key looks like an empty value.
std::string_view Get(const StringMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace zanthera::anytls::util

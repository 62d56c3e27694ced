#pragma once
// Settings text: lines of key "=" value joined by single line feeds, with no
// trailing line feed. The client's settings, the server's settings and the
// padding scheme all use it.
//
//   util::StringMap m{{"v", "2"}, {"padding-md5", md5}};
//   std::string text = util::ToBytes(m);          // "padding-md5=...\nv=2"
//   auto back = util::StringMapFromBytes(text);   // back["v"] == "2"
//
// A reader splits each line at its first "=" (the value may hold more),
// ignores lines without one, and lets a later duplicate key win. A missing
// key reads as the empty value (use Get).

#include <map>
#include <string>
#include <string_view>

namespace zanthera::anytls::util {

using StringMap = std::map<std::string, std::string, std::less<>>;

// The text of `m`, keys in ascending order.
std::string ToBytes(const StringMap& m);

StringMap StringMapFromBytes(std::string_view text);

// The value of `key`, or "" when absent.
std::string_view Get(const StringMap& m, std::string_view key);

}  // namespace zanthera::anytls::util

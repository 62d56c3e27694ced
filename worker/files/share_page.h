#pragma once
// The page of the public share site, in its two states: locked (the access
// code form) and open (a folder of the snapshot). Written as code, with one
// escaper per place a value goes: element text, attribute value, and a
// path inside a URL query. Only the two embedded marks go in as markup.
//
//   sharePage page{.Locale = "zh-CN", .Preference = "system", .Locked = true, .Base = "/links/" + id};
//   std::string html = renderSharePage(page);
//
// Pure functions over the page's data and the embedded dictionary;
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "worker/files/store.h"

namespace zanthera::workerfiles {

struct sharePage {
  std::string Locale;      // "en" or "zh-CN"
  std::string Preference;  // "system", "en" or "zh-CN"
  bool Locked = false;
  std::string Name;
  std::string Error;    // shown on the locked page when not empty
  std::string Base;     // "/links/" + id
  std::string Current;  // the folder shown, "" for the top
  std::string Parent;   // the folder above Current ("." at the top)
  std::vector<Entry> Entries;
  int64_t Bytes = 0;
  std::string Expires;  // YYYY-MM-DD

  // The text in the page's language: the dictionary's Chinese for "zh-CN",
  // else `text` itself.
  std::string T(std::string_view text) const;
};

// The whole HTML document of `page`.
std::string renderSharePage(const sharePage& page);

// 1073741824 and up "%.1f GB", 1048576 and up "%.1f MB", below 1024 (and
// negative) "%d B", else "%.1f KB".
std::string humanBytes(int64_t n);

// The embedded marks as markup, "" when unreadable.
std::string brandMarkup();
std::string workerMarkup();

// The dictionary (English to Simplified Chinese) of the embedded
// home/zh-CN.json, read once; the program stops when it does not decode.
const std::vector<std::pair<std::string, std::string>>& publicDictionary();

// Escapers: element text and attribute values (& < > " '), and a query
// component (letters, digits, "-_.~" kept, a blank as "+", the rest %XX).
std::string escapeHTML(std::string_view s);
std::string escapeQuery(std::string_view s);

}  // namespace zanthera::workerfiles

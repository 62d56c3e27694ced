#pragma once
// UTF-8 decoding and validation.
//
//   auto [rune, len] = DecodeRune(text, i);   // len 0: invalid sequence at i
//   if (!ValidUTF8(name)) refuse();
//   std::string shown = ToValidUTF8(child_output);
//   std::string cell = ShortenToWidth(name, 40, 12);  // "a-very-long-…example.com"
//
// Pure functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zanthera::core {

// The code point of the UTF-8 sequence starting at s[i] and its length in
// bytes, or length 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are not). REQUIRES: i < s.size().
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// True when all of `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// `s` with every byte that does not start a well-formed sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// The columns a terminal gives the code point `r`: 2 for the East Asian wide
// and fullwidth ranges (CJK ideographs, kana, Hangul syllables, fullwidth
// forms, emoji), 0 for combining marks, 1 otherwise.
int RuneWidth(char32_t r);

// The columns `s` takes on a terminal; each byte of a malformed sequence
// counts as one (it shows as one replacement character).
size_t DisplayWidth(std::string_view s);

// `s` when it fits in `width` columns; otherwise its start and its last
// `tail` columns (or fewer) around "…", the whole at most `width` columns.
// The cut is always between code points, never inside one. REQUIRES:
// `s` is well-formed UTF-8 (ToValidUTF8 first), tail + 1 < width.
std::string ShortenToWidth(std::string_view s, size_t width, size_t tail);

}  // namespace zanthera::core

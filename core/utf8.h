#pragma once
// UTF-8 decoding and validation.
//
//   auto [rune, len] = DecodeRune(text, i);   // len 0: invalid sequence at i
//   if (!ValidUTF8(name)) refuse();
//   std::string shown = ToValidUTF8(child_output);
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

}  // namespace zanthera::core

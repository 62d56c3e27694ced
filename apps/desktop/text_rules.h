#pragma once

// The character classes the shell's texts are checked against.
//
//   if (is_control_char(rune)) refuse();
//
// Pure functions.

namespace zanthera::desktop {

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Unicode White_Space.
constexpr bool is_unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace zanthera::desktop

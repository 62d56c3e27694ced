#include "core/utf8.h"

#include <vector>

namespace zanthera::core {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t r;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

int RuneWidth(char32_t r) {
  struct range {
    char32_t lo, hi;
  };
  static constexpr range kCombining[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
  };
  static constexpr range kWide[] = {
      {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const auto& c : kCombining) {
    if (r >= c.lo && r <= c.hi) return 0;
  }
  for (const auto& w : kWide) {
    if (r >= w.lo && r <= w.hi) return 2;
  }
  return 1;
}

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    width += len == 0 ? 1 : static_cast<size_t>(RuneWidth(r));
    i += len == 0 ? 1 : len;
  }
  return width;
}

std::string ShortenToWidth(std::string_view s, size_t width, size_t tail) {
  if (DisplayWidth(s) <= width) return std::string(s);
  // The code points' boundaries and widths, then as many from each end as fit.
  std::vector<std::pair<size_t, int>> runes;  // (offset, width)
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    runes.emplace_back(i, len == 0 ? 1 : RuneWidth(r));
    i += len == 0 ? 1 : len;
  }
  size_t back = runes.size(), back_width = 0;
  while (back > 0 && back_width + static_cast<size_t>(runes[back - 1].second) <= tail) {
    back_width += static_cast<size_t>(runes[--back].second);
  }
  // A mark that combines with the character before it stays with it.
  while (back < runes.size() && runes[back].second == 0) ++back;
  const size_t head_limit = width - 1 - back_width;  // "…" takes one column
  size_t front = 0, front_width = 0;
  while (front < back && front_width + static_cast<size_t>(runes[front].second) <= head_limit) {
    front_width += static_cast<size_t>(runes[front++].second);
  }
  const size_t head_end = front < runes.size() ? runes[front].first : s.size();
  const size_t tail_start = back < runes.size() ? runes[back].first : s.size();
  return std::string(s.substr(0, head_end)) + "…" + std::string(s.substr(tail_start));
}

}  // namespace zanthera::core

/*
 * Writes strings and durations in the program's text notations and parses durations back. The
 * quoting, escaping and case functions walk their input from front to back and build a new string,
 * whereas TrimSpace returns a view into the caller's text. FormatDuration and ParseDuration both
 * work on an unsigned count of nanoseconds with the sign kept apart, because the most negative
 * duration has a magnitude that int64_t cannot hold.
 */
#include "core/format.h"

#include <cstdint>
#include <limits>

#include "core/utf8.h"

namespace zanthera::core {

namespace {

// Non-ASCII runes that are spaces, separators, controls or format characters,
// which a quoted text shows escaped.
bool IsNonPrintable(char32_t r) {
  if (r >= 0x80 && r < 0xA0) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x202A && r <= 0x202E) return true;
  if (r >= 0x2060 && r <= 0x206F) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if ((r & 0xFFFE) == 0xFFFE) return true;      // noncharacters U+xxFFFE/F
  if (r >= 0xE000 && r <= 0xF8FF) return true;  // private use
  // Planes 15 and 16 are private use as well.
  if (r >= 0xF0000) return true;
  return false;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    // A length of zero marks a byte that does not start a valid rune. Only that byte is consumed,
    // so decoding resumes at the next one and valid text after a stray 0xff is kept.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (IsNonPrintable(r)) {
      // Four hex digits reach U+FFFF; anything above needs the eight-digit form.
      if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with its fraction (trailing zeros removed) into the text.
std::string FracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads with zeros until one digit is left before the point: 500000000 with prec 9 becomes
  // 0500000000, which gives "0.5".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Magnitude without overflow for the most negative value.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is enough, chosen by size: 1500 gives "1.5µs" and 250000000
  // gives "250ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FracText(u, 3) + "µs";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // For 3h2m1.5s the remainder is 1500000000, printed as "1.5s", and the 182 whole minutes split
    // into 3 hours and 2 minutes. Once there are hours, zero minutes are still written, as in
    // "1h0m0s".
    uint64_t secs_ns = u % 60'000'000'000ULL;  // seconds part with fraction
    uint64_t mins_total = u / 60'000'000'000ULL;
    std::string secs = FracText(secs_ns, 9) + "s";
    if (mins_total == 0) {
      out = secs;
    } else {
      uint64_t hours = mins_total / 60;
      uint64_t mins = mins_total % 60;
      out = (hours ? std::to_string(hours) + "h" : std::string()) + std::to_string(mins) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

// The result points into the bytes of `s`, so it must not outlive them. Text made up of whitespace
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string EscapeControlBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test; the
    // cast keeps UTF-8 text unescaped.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds as unsigned with overflow checks.
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool whole_overflow = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, since the product may wrap. The flag stays set while the
      // remaining digits are consumed.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) whole_overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the eighteenth are read but dropped, which keeps `frac` below 10^18 and so
        // within uint64_t.
        if (frac_scale < 1e18) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return invalid();
    if (whole_overflow) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // No unit follows when the text ends here, as in "1", or when another point comes next, as in
    // "1.5.2s".
    if (u == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1'000;
    else if (unit == "ms")
      scale = 1'000'000;
    else if (unit == "s")
      scale = 1'000'000'000ULL;
    else if (unit == "m")
      scale = 60'000'000'000ULL;
    else if (unit == "h")
      scale = 3'600'000'000'000ULL;
    else
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Dividing the limit avoids a product that could wrap: for hours the quotient is 2562047, so a
    // larger count is refused before it is multiplied.
    if (whole > kMax / scale) return invalid();
    uint64_t v = whole * scale;
    // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 ns, or 30 minutes. The cast drops any part
    // below a nanosecond.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(scale) / frac_scale));
    if (v > kMax) return invalid();
    total += v;
    if (total > kMax) return invalid();
  }
  // A negative total equal to kMax is 2^63, which has no positive int64_t form to negate, so the
  // minimum is returned directly.
  if (neg)
    return std::chrono::nanoseconds(total == kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace zanthera::core

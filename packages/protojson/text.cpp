/*
 * Converts scalars between their in-memory and text forms: a UTF-8 check, base64 both ways, and
 * floating-point spelling. FormatDouble and FormatFloat share one template that picks the notation
 * by magnitude and then trims the exponent. The decoder reports bad input as an empty optional,
 * and nothing here keeps state between calls.
 */
#include "packages/protojson/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zanthera::protojson {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut short at the end is never
    // read past the view.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. The bytes C0 AF decode to
    // 0x2F, below the 0x80 needed for two bytes, and are refused as overlong; ED A0 80 gives
    // 0xD800, a surrogate.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes both alphabets at once, so a text may mix them. '=' gives -1, which is how padding left
// inside a text gets refused.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Go's strconv-style exponent: "1e-07" becomes "1e-7"; positive exponents
// keep their sign.
std::string TidyExponent(std::string text) {
  size_t e = text.find('e');
  if (e == std::string::npos) return text;
  // Steps over 'e' and the sign, then drops leading zeros but keeps the last digit.
  size_t digits = e + 1;
  if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

template <class F>
std::string FormatShortest(F v) {
  F mag = std::fabs(v);
  // Zero stays in fixed notation. The limits are converted to F because 1e-6f lies slightly below
  // the double 1e-6 and would otherwise switch to an exponent.
  bool exponent = mag != 0 && (mag < F(1e-6) || mag >= F(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";  // unreachable for finite values
  return TidyExponent(std::string(buf, res.ptr));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint8_t(data[i + 2]);
    out += kStdAlphabet[(n >> 18) & 63];
    out += kStdAlphabet[(n >> 12) & 63];
    out += kStdAlphabet[(n >> 6) & 63];
    out += kStdAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    out += kStdAlphabet[(n >> 18) & 63];
    out += kStdAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kStdAlphabet[(n >> 18) & 63];
    out += kStdAlphabet[(n >> 12) & 63];
    out += kStdAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 == 0 && !text.empty()) {
    // Padded form: at most two '=' and only at the end.
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // One character over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // At most 12 pending bits matter, so older bits may fall off the top of acc. Leftover bits at
    // the end are dropped unchecked: "Zg" and "Zh" both give "f".
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string FormatDouble(double v) { return FormatShortest(v); }

std::string FormatFloat(float v) { return FormatShortest(v); }

}  // namespace zanthera::protojson

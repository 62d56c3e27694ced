/*
 * Converts bytes to base64 text and back, 6 bits per character. Both decoders look characters up
 * in Base64Value, which knows both alphabets. The strict one first rejects the forms that only the
 * lenient one accepts, then lets that one produce the bytes.
 */
#include "core/base64.h"

#include <cstdint>

namespace zanthera::core {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Without the uint8_t casts a byte of 0x80 or more could be sign-extended and overwrite its
    // neighbours' bits.
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kStdAlphabet[(n >> 18) & 63];
    out += kStdAlphabet[(n >> 12) & 63];
    out += kStdAlphabet[(n >> 6) & 63];
    out += kStdAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters: 0x01 gives the values 0 and 16, so "AQ==".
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
  // A single character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // At most 6 bits are pending here, so older ones may shift out of the top of acc. Bits left at
    // the end are dropped: "AQJ" decodes like "AQI".
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> Base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view digits = text.substr(0, text.size() - pad);
  for (char c : digits) {
    if (c == '-' || c == '_' || Base64Value(c) < 0) return std::nullopt;
  }
  // The bits after the last whole byte must be zero.
  if (pad > 0) {
    const int last = Base64Value(digits.back());
    // One '=' means 18 bits for two bytes, so 2 are unused; two mean 12 bits for one byte, so 4
    // are. "AQJ=" fails here, because J is 9 and its low two bits are 01.
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0)) return std::nullopt;
  }
  return Base64Decode(text);
}

}  // namespace zanthera::core

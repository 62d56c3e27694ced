#pragma once
// Base64 (RFC 4648).
//
//   Base64Encode("\x01\x02")   -> "AQI="
//   Base64Decode("AQI")         -> "\x01\x02"   (padding optional, URL-safe alphabet too)
//
// Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace zanthera::core {

// Standard base64 with padding (RFC 4648, section 4).
std::string Base64Encode(std::string_view data);

// Decodes standard or URL-safe base64, with or without padding. Empty when
// `text` is not base64 (a stray character, misplaced padding, a length that
// leaves one character over).
std::optional<std::string> Base64Decode(std::string_view text);

// Decodes only the canonical standard form: the standard alphabet, padded to
// a multiple of four, no blanks or line breaks, and the unused bits of the
// last group zero, so that one byte string has exactly one accepted text
// (what signed records need). Empty for anything else; "" decodes to "".
std::optional<std::string> Base64DecodeStrict(std::string_view text);

}  // namespace zanthera::core

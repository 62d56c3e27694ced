#pragma once
// The text forms the protobuf JSON mapping uses for scalar values: base64 for
// bytes, the shortest round-trip spelling of floating-point numbers, and the
// UTF-8 check of strings.
//
//   Base64Encode("\x01\x02")          -> "AQI="
//   Base64Decode("AQI")               -> "\x01\x02"   (padding optional, URL-safe alphabet too)
//   FormatDouble(1e-7)                -> "1e-7";  FormatDouble(0.1) -> "0.1"
//   FormatFloat(0.1f)                 -> "0.1"
//
// Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace zanthera::protojson {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool ValidUTF8(std::string_view s);

// Standard base64 with padding (RFC 4648, section 4).
std::string Base64Encode(std::string_view data);

// Decodes standard or URL-safe base64, with or without padding. Empty when
// `text` is not base64 (a stray character, misplaced padding, a length that
// leaves one character over).
std::optional<std::string> Base64Decode(std::string_view text);

// The shortest text that reads back as the same value: plain decimal notation
// for magnitudes from 1e-6 up to below 1e21, exponent notation ("1e-7",
// "1.5e+21") otherwise. REQUIRES: the value is finite.
std::string FormatDouble(double v);
std::string FormatFloat(float v);

}  // namespace zanthera::protojson

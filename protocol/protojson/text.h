#pragma once
// The text forms the protobuf JSON mapping uses for floating-point values:
// the shortest round-trip spelling (bytes use core/base64.h, the UTF-8 check
// core/utf8.h).
//
//   FormatDouble(1e-7)                -> "1e-7";  FormatDouble(0.1) -> "0.1"
//   FormatFloat(0.1f)                 -> "0.1"
//
// Pure functions, thread-safe.

#include <string>
#include <string_view>

namespace zanthera::protojson {

// The shortest text that reads back as the same value: plain decimal notation
// for magnitudes from 1e-6 up to below 1e21, exponent notation ("1e-7",
// "1.5e+21") otherwise. REQUIRES: the value is finite.
std::string FormatDouble(double v);
std::string FormatFloat(float v);

}  // namespace zanthera::protojson

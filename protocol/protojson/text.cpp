/*
 * Spells finite floating-point values as JSON text: FormatShortest picks the notation by magnitude
 * and has std::to_chars produce the digits, then TidyExponent drops zero padding from the
 * exponent.
 */
#include "protocol/protojson/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zanthera::protojson {

namespace {

// Go's strconv-style exponent: "1e-07" becomes "1e-7"; positive exponents
// keep their sign.
std::string TidyExponent(std::string text) {
  size_t e = text.find('e');
  if (e == std::string::npos) return text;
  size_t digits = e + 1;
  if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

// Instantiated per type because shortest digits depend on it: 0.1f widened to double first would
// print as 0.10000000149011612.
template <class F>
std::string FormatShortest(F v) {
  F mag = std::fabs(v);
  // Zero is exempt from the lower bound, so it prints as "0" and not in exponent form.
  bool exponent = mag != 0 && (mag < F(1e-6) || mag >= F(1e21));
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";  // unreachable for finite values
  return TidyExponent(std::string(buf, res.ptr));
}

}  // namespace

std::string FormatDouble(double v) { return FormatShortest(v); }

std::string FormatFloat(float v) { return FormatShortest(v); }

}  // namespace zanthera::protojson

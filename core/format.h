#pragma once
// Formatting helpers for the notations the program's texts use.
//
//   Quote("a\"b")                       -> "\"a\\\"b\""          (%q)
//   FormatList(std::vector<int>{812, 955}) -> "[812 955]"        (%v of a list)
//   FormatDuration(1500ms)              -> "1.5s"; 90s -> "1m30s"; 250ms -> "250ms"
//   ParseDuration("1m30s")              -> 90s
//
// All functions are pure and thread-safe.

#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/err.h"

namespace zanthera::core {

// A double-quoted text with \" \\ and control characters escaped (\n, \t,
// \x00, \u00a0 ...); printable UTF-8 stays as it is and invalid bytes become
// \xNN.
std::string Quote(std::string_view s);

// "[a b c]": the items' default forms separated by blanks.
template <class T>
std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    if constexpr (std::same_as<T, bool>) {
      out += items[i] ? "true" : "false";
    } else {
      out += fmt::format("{}", items[i]);
    }
  }
  out += ']';
  return out;
}

// A duration the way users read it: "0s", "250ms", "1.5s", "1m30s", "2h0m0s",
// "1µs", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// each with an optional fraction, with an optional leading sign; "0" alone is
// allowed. Failures: time: invalid duration "x", time: missing unit in
// duration "x", time: unknown unit "u" in duration "x".
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The whole of `s` as a decimal integer of type T (an optional leading '-'
// for signed types; no blanks, no '+'), or nothing when any byte is left over
// or the value does not fit.
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whitespace trimming (ASCII blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// ASCII letters A-Z to a-z (or back); every other byte, UTF-8 included, as
// it is. For names and tokens that are case-insensitive in ASCII only.
std::string ToLowerASCII(std::string_view s);
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToUpperASCII(std::string_view s);

// `s` with every control byte (0x00-0x1f, 0x7f) written as \xNN, so that a
// value from the network cannot end a log line or forge the next one.
std::string EscapeControlBytes(std::string_view s);

}  // namespace zanthera::core

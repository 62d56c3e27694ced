#pragma once
// Identifiers: a kind, "_" and a 26-character ULID ("dev_01ARZ3NDEKTSV4RRFFQ69G5FAV").
//
//   std::string id = NewID("op");                  // "op_01J..."
//   auto parsed = ParseID(id);                     // Result<ParsedID>
//   parsed->kind == "op";
//
// Thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::domain {

using Kind = std::string;

// The kinds, fixed: "acct", "ws", "dev", "wkr", "edge", "exb", "evt", "diag",
// "fdbk", "op", "web".
bool KnownKind(std::string_view kind);

// A 128-bit ULID: 48 bits of Unix milliseconds, then 80 random bits.
struct ULID {
  std::array<uint8_t, 16> bytes{};

  // The 26-character Crockford base-32 text, upper case.
  std::string String() const;
  // The time part in Unix milliseconds.
  uint64_t Time() const;
  bool operator==(const ULID&) const = default;

  // A ULID of the given time and randomness.
  static ULID Make(uint64_t unix_ms, const std::array<uint8_t, 10>& entropy);
  // Decodes 26 characters; the first must not be above '7'. Failures:
  // "ulid: bad data size when unmarshaling", "ulid: overflow when unmarshaling".
  [[nodiscard]] static core::Result<ULID> Parse(std::string_view text);
};

// kind + "_" + a fresh ULID of the current time with 80 bits from the system's
// random source. A kind outside the table, or a failing random source, stops
// the program.
std::string NewID(std::string_view kind);

struct ParsedID {
  Kind kind;
  ULID ulid;
};

// Takes an identifier apart. Failures (plain errors, not Error records):
// domain: id "x" is missing its kind prefix; domain: id "x" has unknown kind
// "k"; domain: id "x" has an invalid ulid: <decoder failure>.
[[nodiscard]] core::Result<ParsedID> ParseID(std::string_view id);

}  // namespace zanthera::domain

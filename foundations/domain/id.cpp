/*
 * Makes and parses identifiers made of a kind, an underscore and a ULID. NewID checks the kind,
 * draws the randomness, reads the clock and has ULID::Make pack both into 16 bytes, which String
 * writes as text. ParseID goes the other way, checking the prefix before ULID::Parse decodes the
 * rest. A bad identifier is returned as a failure, whereas NewID ends the process when it cannot
 * make one.
 */
#include "foundations/domain/id.h"

#include <cstdio>
#include <cstdlib>

#include "core/clock.h"
#include "core/format.h"
#include "core/random.h"

namespace zanthera::domain {

namespace {

constexpr std::string_view kKinds[] = {"acct", "ws", "dev", "wkr", "edge", "exb", "evt", "diag", "fdbk", "op", "web"};

// A character's index is its five-bit value, used for encoding and for building the decoding
// table. The letters I, L, O and U are absent.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Decoding table: the alphabet in either case; every other byte maps to 0xFF
// and is not refused, only masked to five bits.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (uint8_t i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    t[c] = i;
    t[static_cast<unsigned char>(core::ToLowerASCII(static_cast<char>(c)))] = i;
  }
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

}  // namespace

bool KnownKind(std::string_view kind) {
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::string ULID::String() const {
  // 128 bits become 26 five-bit groups; the first group holds the top 3 bits.
  std::string out(26, '0');
  // Work on the value as two 64-bit halves.
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | bytes[i];
  // Fills the text from its end: each round takes the low five bits, then shifts the 128-bit pair
  // right by five, with the low five bits of hi moving into the top of lo. After 25 rounds 125
  // bits are gone, and the 3 left make the first character at most '7'.
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[lo & 0x1F];
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  return out;
}

uint64_t ULID::Time() const {
  uint64_t t = 0;
  for (int i = 0; i < 6; ++i) t = (t << 8) | bytes[i];
  return t;
}

ULID ULID::Make(uint64_t unix_ms, const std::array<uint8_t, 10>& entropy) {
  ULID u;
  // Most significant byte first, with shifts from 40 down to 0, so that byte order follows time
  // order. Bits of unix_ms above the lowest 48 are dropped.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) u.bytes[6 + i] = entropy[i];
  return u;
}

core::Result<ULID> ULID::Parse(std::string_view text) {
  if (text.size() != 26) return core::Fail("ulid: bad data size when unmarshaling");
  // 26 characters carry 130 bits, two more than fit, so the first may use only its low three; '7'
  // is 00111 and '8' would be 01000.
  if (static_cast<unsigned char>(text[0]) > '7') return core::Fail("ulid: overflow when unmarshaling");
  uint64_t hi = 0, lo = 0;
  for (char c : text) {
    uint64_t v = kDecode[static_cast<unsigned char>(c)] & 0x1F;
    // hi must take the top five bits of lo before the next line shifts them out.
    hi = (hi << 5) | (lo >> 59);
    lo = (lo << 5) | v;
  }
  ULID u;
  for (int i = 0; i < 8; ++i) u.bytes[i] = static_cast<uint8_t>(hi >> (8 * (7 - i)));
  for (int i = 0; i < 8; ++i) u.bytes[8 + i] = static_cast<uint8_t>(lo >> (8 * (7 - i)));
  return u;
}

std::string NewID(std::string_view kind) {
  if (!KnownKind(kind)) Die("domain: NewID called with unknown kind " + std::string(kind));
  std::array<uint8_t, 10> entropy{};
  if (!core::FillRandom(entropy.data(), entropy.size())) Die("domain: NewID: random source failed");
  auto ms = static_cast<uint64_t>(core::UnixMillis(core::WallNow()));
  return std::string(kind) + "_" + ULID::Make(ms, entropy).String();
}

[[nodiscard]] core::Result<ParsedID> ParseID(std::string_view id) {
  auto us = id.find('_');
  if (us == std::string_view::npos) {
    return core::Fail("domain: id " + core::Quote(id) + " is missing its kind prefix");
  }
  std::string_view kind = id.substr(0, us);
  if (!KnownKind(kind)) {
    return core::Fail("domain: id " + core::Quote(id) + " has unknown kind " + core::Quote(kind));
  }
  // With nothing after the underscore, as in "dev_", this passes empty text, which Parse refuses
  // for its size.
  auto ulid = ULID::Parse(id.substr(us + 1));
  if (!ulid) return core::Fail(core::Wrap(ulid.error(), "domain: id " + core::Quote(id) + " has an invalid ulid"));
  return ParsedID{Kind(kind), *ulid};
}

}  // namespace zanthera::domain

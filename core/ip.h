#pragma once
// IPAddr and IPPrefix: IP addresses and prefixes by value.
//
// An address is IPv4, IPv6 (possibly with a zone) or invalid (the zero
// value). IPv4-mapped IPv6 addresses stay IPv6 ("::ffff:1.2.3.4") until
// Unmap() is called. A prefix keeps its host bits until Masked().
//
//   auto a = IPAddr::Parse("10.1.2.3");           // Result<IPAddr>
//   auto p = IPPrefix::Parse("10.1.2.3/8");       // host bits kept
//   p->Masked().String();                          // "10.0.0.0/8"
//   p->Contains(*a);                               // true
//
// Values are immutable and thread-safe.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::core {

class IPAddr {
 public:
  IPAddr() = default;  // invalid

  // Dotted IPv4, or IPv6 with an optional "%zone". No leading zeros in IPv4
  // fields. Failure: ParseAddr("x"): <why>.
  [[nodiscard]] static Result<IPAddr> Parse(std::string_view s);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromBytes4(const uint8_t* b);
  static IPAddr FromBytes16(const uint8_t* b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  int BitLen() const { return bits_; }  // 0, 32 or 128
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  // IPv4-mapped IPv6 becomes IPv4; anything else is returned as is.
  IPAddr Unmap() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;         // 224/4, ff00::/8
  bool IsGlobalUnicast() const;     // valid, not any of the above nor broadcast

  // 4 or 16 bytes in network order.
  std::array<uint8_t, 16> As16() const;  // IPv4 as IPv4-mapped
  std::array<uint8_t, 4> As4() const;    // requires Is4() or Is4In6()
  const uint8_t* data() const { return bytes_.data() + (Is4() ? 12 : 0); }
  size_t size() const { return Is4() ? 4 : (Is6() ? 16 : 0); }

  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4"; "invalid IP".
  std::string String() const;

  // Ordering: invalid < IPv4 < IPv6, then bytes, then zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the last four bytes
  uint8_t bits_ = 0;
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;  // invalid
  // Requires 0 <= bits <= addr.BitLen(); otherwise the prefix is invalid.
  IPPrefix(IPAddr addr, int bits);

  // "addr/bits"; zones are refused. Failure: netip.ParsePrefix("x"): <why>.
  [[nodiscard]] static Result<IPPrefix> Parse(std::string_view s);

  bool IsValid() const { return bits_ >= 0 && addr_.IsValid(); }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  // The prefix with host bits zeroed.
  IPPrefix Masked() const;

  // True when `a` is of the same family (no unmapping) and inside the prefix.
  bool Contains(const IPAddr& a) const;
  bool Overlaps(const IPPrefix& o) const;

  std::string String() const;  // "10.0.0.0/8"; "invalid Prefix"
  bool operator==(const IPPrefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace zanthera::core

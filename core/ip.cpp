/*
 * Parses, classifies, orders and prints IP addresses and prefixes. Both families share a 16-byte
 * array in network order: IPv4 sits in the last four bytes behind ff ff, and bits_ (32 or 128)
 * tells it from an IPv6 address with the same bytes. Prefix operations compare masked addresses,
 * so Contains and Overlaps both rest on Masked. A prefix that cannot be valid collapses to an
 * empty address with bits_ at -1.
 */
#include "core/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/format.h"

namespace zanthera::core {

namespace {

// `p` may hold at most 16 bytes, since the index into `b` is not checked.
bool StartsWith(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> p) {
  size_t i = 0;
  for (uint8_t v : p) {
    if (b[i++] != v) return false;
  }
  return true;
}

}  // namespace

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail("ParseAddr(" + Quote(s) + "): " + std::string(why)); };
  if (s.empty()) return fail("unable to parse IP");
  std::string text(s);
  std::string zone;
  // Splits at the first '%', so "fe80::1%eth0" gives the address "fe80::1" and the zone "eth0".
  if (auto pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct + 1);
    text.resize(pct);
    if (zone.empty()) return fail("zone must be a non-empty string");
  }
  IPAddr a;
  if (text.find(':') == std::string::npos) {
    if (!zone.empty()) return fail("IPv4 addresses cannot have a zone");
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return fail("unable to parse IP");
    // inet_pton already writes network byte order, so the bytes are copied without swapping.
    std::memcpy(a.bytes_.data() + 12, &v4, 4);
    a.bytes_[10] = a.bytes_[11] = 0xff;
    a.bits_ = 32;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return fail("unable to parse IP");
  std::memcpy(a.bytes_.data(), &v6, 16);
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  return FromBytes4(bytes);
}

IPAddr IPAddr::FromBytes4(const uint8_t* b) {
  IPAddr a;
  a.bytes_[10] = a.bytes_[11] = 0xff;
  std::memcpy(a.bytes_.data() + 12, b, 4);
  a.bits_ = 32;
  return a;
}

IPAddr IPAddr::FromBytes16(const uint8_t* b) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), b, 16);
  a.bits_ = 128;
  return a;
}

// The Is6 test is needed because a plain IPv4 address is stored with the same twelve leading
// bytes.
bool IPAddr::Is4In6() const { return Is6() && StartsWith(bytes_, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}); }

// On an address that is not IPv6 the zone is ignored and an unchanged copy comes back.
IPAddr IPAddr::WithZone(std::string zone) const {
  IPAddr a = *this;
  if (a.Is6()) a.zone_ = std::move(zone);
  return a;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return FromBytes4(bytes_.data() + 12);
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (Is6()) {
    for (auto b : bytes_) {
      if (b) return false;
    }
    return true;
  }
  return false;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (bytes_[i]) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsPrivate() const {
  if (Is4()) {
    const uint8_t* b = bytes_.data() + 12;
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (Is6()) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // Only the top ten bits count, so fe80 to febf match and fec0 does not.
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsMulticast() const {
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && bytes_[12] == 255 && bytes_[13] == 255 && bytes_[14] == 255 && bytes_[15] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::array<uint8_t, 16> IPAddr::As16() const { return bytes_; }

std::array<uint8_t, 4> IPAddr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
    return buf;
  }
  if (Is6()) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    std::string s = buf;
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  return "invalid IP";
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (int c = std::memcmp(bytes_.data(), o.bytes_.data(), 16); c != 0) return c <=> 0;
  return zone_ <=> o.zone_;
}

IPPrefix::IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {
  // Tests the member addr_, because the parameter `addr` has already been moved from.
  if (!addr_.IsValid() || bits < 0 || bits > addr_.BitLen()) {
    addr_ = IPAddr();
    bits_ = -1;
  }
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail("netip.ParsePrefix(" + Quote(s) + "): " + std::string(why)); };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view addr_text = s.substr(0, slash);
  std::string_view bits_text = s.substr(slash + 1);
  // Checked before the address is parsed, since IPAddr::Parse would accept a zone on IPv6.
  if (addr_text.find('%') != std::string_view::npos) return fail("IPv6 zones cannot be present in a prefix");
  auto addr = IPAddr::Parse(addr_text);
  if (!addr) return fail(addr.error().Message());
  // At most three digits keeps the sum below within int, and a leading zero is refused, so "/08"
  // fails while "/0" is accepted.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return fail("bad bits after slash: " + Quote(bits_text));
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return fail("bad bits after slash: " + Quote(bits_text));
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return IPPrefix(*addr, bits);
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  // IPv4 bits start at bit 96 of the array, so even /0 leaves the ff ff marker before them alone.
  int offset = addr_.Is4() ? 96 : 0;
  int keep = offset + bits_;
  for (int i = 0; i < 16; ++i) {
    int bit_start = i * 8;
    if (bit_start >= keep) {
      b[i] = 0;
    } else if (bit_start + 8 > keep) {
      b[i] &= static_cast<uint8_t>(0xff << (8 - (keep - bit_start)));
    }
  }
  IPAddr masked = addr_.Is4() ? IPAddr::FromBytes4(b.data() + 12) : IPAddr::FromBytes16(b.data());
  return IPPrefix(masked, bits_);
}

bool IPPrefix::Contains(const IPAddr& a) const {
  if (!IsValid() || !a.IsValid() || a.BitLen() != addr_.BitLen() || !a.Zone().empty()) return false;
  IPAddr stripped = a.Zone().empty() ? a : a.WithZone("");
  return IPPrefix(stripped, bits_).Masked().Addr() == Masked().Addr();
}

bool IPPrefix::Overlaps(const IPPrefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  return IPPrefix(addr_, bits).Masked() == IPPrefix(o.addr_, bits).Masked();
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace zanthera::core

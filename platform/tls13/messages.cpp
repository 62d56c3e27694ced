/*
 * Builds the ClientHello, parses the server's answer and cuts handshake messages out of record
 * bytes. Writer appends fields and fills in length prefixes afterwards; Reader walks over received
 * bytes and hands out views into them, so the parser copies what it keeps. The parser judges the
 * answer against the session id and suites its caller passes, which must be those of the hello
 * that was sent.
 */
#include "platform/tls13/messages.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

namespace zanthera::tls13 {
namespace {

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtCookie = 44;
constexpr uint16_t kExtKeyShare = 51;
// Used in supported_versions. The legacy version fields of both hellos stay at 0x0303.
constexpr uint16_t kTls13 = 0x0304;

// ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, rsa_pss_rsae_sha256/384/512,
// ed25519, rsa_pss_pss_sha256/384/512.
constexpr std::array<uint16_t, 9> kSignatureSchemes = {0x0403, 0x0503, 0x0804, 0x0805, 0x0806,
                                                       0x0807, 0x0809, 0x080a, 0x080b};

// SHA-256 of "HelloRetryRequest": the random of every retry request.
constexpr std::array<uint8_t, 32> kRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Builds a big-endian message in one pass. Open reserves a prefix and returns the offset just
// after it; Close takes that offset and the same prefix size, and counts what was appended since.
// Prefixes nest, so a Close must come after everything its length covers.
class Writer {
 public:
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void Raw(ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
  void Raw(std::string_view v) { b.insert(b.end(), v.begin(), v.end()); }
  // Opens a length prefix of `n` bytes, filled in by Close.
  size_t Open(size_t n) {
    b.insert(b.end(), n, 0);
    return b.size();
  }
  void Close(size_t at, size_t n) {
    size_t len = b.size() - at;
    // Writes the lowest byte last. With a 2-byte prefix at offset 0 and three bytes of content, at
    // is 2 and len is 3, giving 00 03.
    for (size_t i = 0; i < n; ++i) b[at - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
  }
  Bytes b;
};

core::Result<ServerHello> Malformed(std::string_view what) {
  return core::Fail(fmt::format("tls13: malformed server hello: {}", what));
}

}  // namespace

// Like the other fixed-size reads and Take, checks the size first, so a failed read leaves both
// the cursor and the output as they were.
bool Reader::U8(uint8_t& v) {
  if (b_.size() < 1) return false;
  v = b_[0];
  b_ = b_.subspan(1);
  return true;
}
bool Reader::U16(uint16_t& v) {
  if (b_.size() < 2) return false;
  v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
  b_ = b_.subspan(2);
  return true;
}
bool Reader::U24(uint32_t& v) {
  if (b_.size() < 3) return false;
  v = uint32_t{b_[0]} << 16 | uint32_t{b_[1]} << 8 | b_[2];
  b_ = b_.subspan(3);
  return true;
}
// The view points into the caller's buffer and is valid just as long as that buffer.
bool Reader::Take(size_t n, ByteView& v) {
  if (b_.size() < n) return false;
  v = b_.first(n);
  b_ = b_.subspan(n);
  return true;
}
// Reads the length big-endian: 01 2c gives 1 * 256 + 44 = 300. If the content is then too short,
// the cursor has already moved past the prefix, so a failed Reader should not be read further.
bool Reader::Vec(size_t len_bytes, ByteView& v) {
  size_t n = 0;
  for (size_t i = 0; i < len_bytes; ++i) {
    uint8_t x;
    if (!U8(x)) return false;
    n = n << 8 | x;
  }
  return Take(n, v);
}

// Callers append a record and then call this until it returns nullopt. An incomplete message stays
// in the buffer for the next Append. An oversized one stays too, so further calls with the same
// limit fail again.
core::Result<std::optional<Bytes>> HandshakeBuffer::Next(size_t max_body) {
  if (b_.size() < 4) return std::nullopt;
  const size_t len = size_t{b_[1]} << 16 | size_t{b_[2]} << 8 | b_[3];
  // Checked before the wait for the whole body, or a large declared length would make the caller
  // go on buffering.
  if (len > max_body) return core::Fail("tls13: handshake message too large");
  if (b_.size() < 4 + len) return std::nullopt;
  Bytes m(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  b_.erase(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  return m;
}

Bytes BuildClientHello(const ClientHelloParams& p) {
  Writer w;
  w.U8(kHandshakeClientHello);
  size_t msg = w.Open(3);
  w.U16(0x0303);
  // Written without a length prefix, so it must be exactly 32 bytes. kClientHelloSessionIdOffset
  // counts on that: 4 + 2 + 32 + 1 = 39.
  w.Raw(p.random);
  w.U8(static_cast<uint8_t>(p.session_id.size()));
  w.Raw(p.session_id);
  size_t suites = w.Open(2);
  // The parser has no such default: with an empty offered_suites it refuses every suite, so the
  // caller has to pass the ids of Suites() there.
  if (p.suites.empty()) {
    for (const Suite& s : Suites()) w.U16(s.id);
  } else {
    for (uint16_t s : p.suites) w.U16(s);
  }
  w.Close(suites, 2);
  w.U8(1);  // legacy compression methods: null only
  w.U8(0);

  size_t exts = w.Open(2);
  // Wraps each extension in its type and 2-byte length; the body writes its content to the same
  // Writer.
  auto ext = [&](uint16_t type, auto&& body) {
    w.U16(type);
    size_t at = w.Open(2);
    body();
    w.Close(at, 2);
  };
  if (!p.server_name.empty()) {
    ext(kExtServerName, [&] {
      // Three lengths nest here. For the name "ab" the name length is 2, the list length 1 + 2 + 2
      // = 5 and the extension length 7.
      size_t list = w.Open(2);
      w.U8(0);  // host_name
      size_t name = w.Open(2);
      w.Raw(p.server_name);
      w.Close(name, 2);
      w.Close(list, 2);
    });
  }
  ext(kExtSupportedGroups, [&] {
    size_t list = w.Open(2);
    if (p.groups.empty()) {
      w.U16(0x001d);
      w.U16(0x0017);
    } else {
      for (uint16_t g : p.groups) w.U16(g);
    }
    w.Close(list, 2);
  });
  ext(kExtSignatureAlgorithms, [&] {
    size_t list = w.Open(2);
    for (uint16_t s : kSignatureSchemes) w.U16(s);
    w.Close(list, 2);
  });
  if (!p.alpn.empty()) {
    ext(kExtAlpn, [&] {
      size_t list = w.Open(2);
      for (const auto& a : p.alpn) {
        // Each protocol name has a one-byte length inside the two-byte list: "h2" alone gives 00
        // 03 02 68 32.
        w.U8(static_cast<uint8_t>(a.size()));
        w.Raw(a);
      }
      w.Close(list, 2);
    });
  }
  ext(kExtSupportedVersions, [&] {
    // The client sends a list with a one-byte length, here one version of two bytes. The server
    // answers with a bare version, which is why the parser reads no length.
    w.U8(2);
    w.U16(kTls13);
  });
  if (!p.cookie.empty()) {
    ext(kExtCookie, [&] {
      size_t c = w.Open(2);
      w.Raw(p.cookie);
      w.Close(c, 2);
    });
  }
  // Written even when there are no shares: an empty list is how a client asks for a retry request.
  ext(kExtKeyShare, [&] {
    size_t list = w.Open(2);
    for (const auto& s : p.shares) {
      w.U16(s.group);
      size_t k = w.Open(2);
      w.Raw(s.key_exchange);
      w.Close(k, 2);
    }
    w.Close(list, 2);
  });
  w.Close(exts, 2);
  w.Close(msg, 3);
  return w.b;
}

core::Result<ServerHello> ParseServerHello(ByteView body, ByteView session_id,
                                           const std::vector<uint16_t>& offered_suites) {
  Reader r(body);
  uint16_t legacy_version = 0;
  ByteView random, sid, exts;
  uint16_t suite = 0;
  uint8_t compression = 0;
  if (!r.U16(legacy_version) || !r.Take(32, random) || !r.Vec(1, sid) || !r.U16(suite) || !r.U8(compression))
    return Malformed("truncated");
  ServerHello sh;
  sh.random.assign(random.begin(), random.end());
  sh.retry = std::equal(random.begin(), random.end(), kRetryRandom.begin());
  // A hello may end after the compression byte in older versions, so this counts as a missing TLS
  // 1.3 and not as a malformed message.
  if (r.Empty()) return core::Fail("tls13: server does not support TLS 1.3");
  if (!r.Vec(2, exts) || !r.Empty()) return Malformed("extensions");

  bool tls13 = false;
  uint16_t unexpected = 0;
  std::set<uint16_t> seen;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type = 0;
    ByteView data;
    if (!e.U16(type) || !e.Vec(2, data)) return Malformed("extension truncated");
    // Covers unknown types as well, since it runs before the switch.
    if (!seen.insert(type).second) return Malformed(fmt::format("extension {} repeated", type));
    Reader d(data);
    switch (type) {
      case kExtSupportedVersions: {
        uint16_t v = 0;
        if (!d.U16(v) || !d.Empty()) return Malformed("supported_versions");
        if (v != kTls13) return core::Fail("tls13: server does not support TLS 1.3");
        tls13 = true;
        break;
      }
      case kExtKeyShare: {
        if (!d.U16(sh.group)) return Malformed("key_share");
        // A retry names just a group, two bytes. A real hello adds the server's key, for X25519 2
        // + 2 + 32 = 36 bytes. This is why sh.retry is set before the extensions are read.
        if (!sh.retry) {
          ByteView k;
          if (!d.Vec(2, k)) return Malformed("key_share");
          sh.key_exchange.assign(k.begin(), k.end());
        }
        if (!d.Empty()) return Malformed("key_share");
        break;
      }
      case kExtCookie: {
        ByteView c;
        if (!sh.retry || !d.Vec(2, c) || c.empty() || !d.Empty()) return Malformed("cookie");
        sh.cookie.assign(c.begin(), c.end());
        break;
      }
      default:
        // A server hello may only carry extensions the client offered;
        // a TLS 1.2 server is named as such below.
        if (unexpected == 0) unexpected = type;
        break;
    }
  }
  if (!tls13) return core::Fail("tls13: server does not support TLS 1.3");
  if (unexpected != 0) return Malformed(fmt::format("unexpected extension {}", unexpected));
  // The TLS 1.2 and 1.1 downgrade markers (RFC 8446 4.1.3).
  static constexpr std::string_view kDowngrade = "DOWNGRD";
  // The marker fills the last 8 bytes of the random: seven letters at 24 to 30, then 1 or 0 at 31.
  // The retry random ends in 0x9c and cannot match.
  if (std::equal(kDowngrade.begin(), kDowngrade.end(), random.begin() + 24) && (random[31] <= 1))
    return core::Fail("tls13: server signalled a downgrade");
  if (legacy_version != 0x0303) return Malformed("legacy version");
  // The form with four iterators compares lengths too, so a shorter or empty echo is refused.
  if (!std::equal(sid.begin(), sid.end(), session_id.begin(), session_id.end()))
    return Malformed("session id not echoed");
  if (compression != 0) return Malformed("compression");
  // Being offered is not enough, as the caller's list may hold any number; the suite must also be
  // one FindSuite knows.
  if (std::find(offered_suites.begin(), offered_suites.end(), suite) == offered_suites.end() || !FindSuite(suite))
    return core::Fail(fmt::format("tls13: server chose cipher suite 0x{:04x}, which was not offered", suite));
  sh.suite = suite;
  // A retry may ask only for its cookie to be echoed (a stateless server),
  // only for another group, or for both; one that asks for neither would
  // bring back the same hello (RFC 8446 4.1.4).
  if (sh.retry && sh.group == 0 && sh.cookie.empty()) return Malformed("retry request changes nothing");
  // A group of 0 here stands for a key_share that never came.
  if (!sh.retry && sh.group == 0) return Malformed("no key_share");
  if (!sh.retry && sh.key_exchange.empty()) return Malformed("empty key_share");
  return sh;
}

bool IsRetryRandom(ByteView random) {
  // The size test comes first because std::equal takes its length from random alone.
  return random.size() == kRetryRandom.size() && std::equal(random.begin(), random.end(), kRetryRandom.begin());
}

}  // namespace zanthera::tls13

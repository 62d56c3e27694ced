/*
 * These tests drive the TLS 1.3 message code from both ends. Hand-built ServerHello bodies go
 * through ParseServerHello, the output of BuildClientHello is read back field by field with
 * Reader, and a two-message byte stream is fed to HandshakeBuffer in different cuts. The small
 * builders write the wire format themselves with Put16, so a mistake in the code under test cannot
 * hide in its own input. Errors are compared by their full text, so a change of wording fails here
 * too.
 */
#include "platform/tls13/messages.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::tls13 {
namespace {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

struct Ext {
  uint16_t type;
  Bytes data;
};

// A ServerHello body as a server would send it.
Bytes Hello(Bytes random, ByteView sid, uint16_t suite, const std::vector<Ext>& exts, bool with_exts = true) {
  Bytes b;
  Put16(b, 0x0303);
  b.insert(b.end(), random.begin(), random.end());
  b.push_back(static_cast<uint8_t>(sid.size()));
  b.insert(b.end(), sid.begin(), sid.end());
  Put16(b, suite);
  b.push_back(0);
  // The body then ends right after the compression byte, without even a length for the extensions.
  // An empty `exts` with `with_exts` true would instead add two zero bytes.
  if (!with_exts) return b;
  Bytes e;
  for (const auto& x : exts) {
    Put16(e, x.type);
    Put16(e, static_cast<uint16_t>(x.data.size()));
    e.insert(e.end(), x.data.begin(), x.data.end());
  }
  Put16(b, static_cast<uint16_t>(e.size()));
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

// A server names the one version it chose, so there is no list length in front: 0x0304 gives the
// data {3, 4}. The client's form, checked in ClientHelloLayout, starts with a length byte.
Ext Versions(uint16_t v) { return {43, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}}; }
// Group, key length, then filler for the key: `len` 32 makes 2 + 2 + 32 = 36 bytes of data.
Ext Share(uint16_t group, size_t len) {
  Bytes d;
  Put16(d, group);
  Put16(d, static_cast<uint16_t>(len));
  d.insert(d.end(), len, 0x55);
  return {51, d};
}
// A retry names the group it wants and carries no key, so the data is just two bytes.
Ext RetryShare(uint16_t group) {
  Bytes d;
  Put16(d, group);
  return {51, d};
}

const Bytes kRetry = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

TEST(Tls13Messages, ServerHello) {
  const Bytes sid(32, 0x77);
  const Bytes other_sid(32, 0x78);
  const Bytes rnd(32, 0x11);
  Bytes downgrade = rnd;
  std::string marker = "DOWNGRD";
  // The seven marker characters fill bytes 24 to 30 and the 1 goes in byte 31, so the marker takes
  // up the last eight bytes of the random.
  std::copy(marker.begin(), marker.end(), downgrade.begin() + 24);
  downgrade[31] = 1;
  const std::vector<uint16_t> offered = {0x1301, 0x1302, 0x1303};
  struct Case {
    const char* name;
    Bytes body;
    std::string want_error;  // empty: parses
    bool retry = false;
    // Stays 0 when the retry names no group, as in the case with only a cookie.
    uint16_t group = 0;
  };
  // Where a body breaks several rules, the expected text settles which check wins. The TLS 1.2
  // hello with extension 0xff01 also has a suite that was not offered, yet it must report missing
  // TLS 1.3 support. In decimal 0xff01 is 65281, the number in the unexpected extension error.
  const std::vector<Case> cases = {
      {"full hello", Hello(rnd, sid, 0x1301, {Versions(0x0304), Share(0x001d, 32)}), "", false, 0x001d},
      {"retry asking for P-256", Hello(kRetry, sid, 0x1302, {Versions(0x0304), RetryShare(0x0017)}), "", true, 0x0017},
      {"retry with cookie", Hello(kRetry, sid, 0x1303, {Versions(0x0304), RetryShare(0x0017), {44, {0, 3, 1, 2, 3}}}),
       "", true, 0x0017},
      {"retry with only a cookie", Hello(kRetry, sid, 0x1301, {Versions(0x0304), {44, {0, 2, 7, 7}}}), "", true, 0},
      {"retry asking for nothing", Hello(kRetry, sid, 0x1301, {Versions(0x0304)}),
       "tls13: malformed server hello: retry request changes nothing"},
      {"TLS 1.2 server: no extensions", Hello(rnd, sid, 0xc02f, {}, false), "tls13: server does not support TLS 1.3"},
      {"TLS 1.2 server with extensions", Hello(rnd, sid, 0xc02f, {{0xff01, {0}}}),
       "tls13: server does not support TLS 1.3"},
      {"extension not offered", Hello(rnd, sid, 0x1301, {Versions(0x0304), Share(0x001d, 32), {0xff01, {0}}}),
       "tls13: malformed server hello: unexpected extension 65281"},
      {"supported_versions says 1.2", Hello(rnd, sid, 0x1301, {Versions(0x0303), Share(0x001d, 32)}),
       "tls13: server does not support TLS 1.3"},
      {"downgrade marker", Hello(downgrade, sid, 0x1301, {Versions(0x0304), Share(0x001d, 32)}),
       "tls13: server signalled a downgrade"},
      {"session id not echoed", Hello(rnd, other_sid, 0x1301, {Versions(0x0304), Share(0x001d, 32)}),
       "tls13: malformed server hello: session id not echoed"},
      {"suite not offered", Hello(rnd, sid, 0x1304, {Versions(0x0304), Share(0x001d, 32)}),
       "tls13: server chose cipher suite 0x1304, which was not offered"},
      {"no key share", Hello(rnd, sid, 0x1301, {Versions(0x0304)}), "tls13: malformed server hello: no key_share"},
      {"repeated extension", Hello(rnd, sid, 0x1301, {Versions(0x0304), Versions(0x0304), Share(0x001d, 32)}),
       "tls13: malformed server hello: extension 43 repeated"},
      {"cookie outside a retry", Hello(rnd, sid, 0x1301, {Versions(0x0304), Share(0x001d, 32), {44, {0, 1, 9}}}),
       "tls13: malformed server hello: cookie"},
      {"truncated", Bytes(20, 3), "tls13: malformed server hello: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseServerHello(c.body, sid, offered);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->retry, c.retry);
      EXPECT_EQ(r->group, c.group);
      // A retry has no server key and a full hello must have one, so emptiness has to match the
      // retry flag exactly.
      EXPECT_EQ(r->key_exchange.empty(), c.retry);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
  // A body cut short anywhere is refused, never read past its end.
  Bytes full = Hello(rnd, sid, 0x1301, {Versions(0x0304), Share(0x001d, 32)});
  // The body is 118 bytes long, so this tries lengths 0 to 117. Cut at 70 it looks like a hello
  // without extensions, which is refused for another reason than truncation, so the loop checks
  // for failure and not for one text.
  for (size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(ParseServerHello(ByteView(full).first(n), sid, offered).has_value()) << n;
}

// The built hello parses back: lengths agree, the session id sits where the
// ShadowTLS layer expects it, and each offered field is there.
TEST(Tls13Messages, ClientHelloLayout) {
  ClientHelloParams p;
  // Each fixed field gets its own fill byte, so a value written in the wrong place shows up in the
  // comparisons below.
  p.random = Bytes(32, 0xaa);
  p.session_id = Bytes(32, 0xbb);
  p.server_name = "edge.test";
  p.alpn = {"h2", "http/1.1"};
  p.shares = {{0x001d, Bytes(32, 0xcc)}};
  p.cookie = {1, 2, 3};
  Bytes h = BuildClientHello(p);

  Reader r(h);
  uint8_t type = 0;
  uint32_t len = 0;
  ASSERT_TRUE(r.U8(type) && r.U24(len));
  EXPECT_EQ(type, kHandshakeClientHello);
  // The length leaves out the 4-byte header: one byte of type and three of length.
  EXPECT_EQ(len, h.size() - 4);
  EXPECT_EQ(Bytes(h.begin() + kClientHelloSessionIdOffset, h.begin() + kClientHelloSessionIdOffset + 32), p.session_id);
  // The offset counts from the start of the handshake message: 4 header, 2 version, 32 random and
  // 1 length byte put the session id at 39. ShadowTLSHandshake copies its session id in at this
  // offset, so a layout change must move the constant too.
  EXPECT_EQ(h[kClientHelloSessionIdOffset - 1], 32);

  uint16_t version = 0;
  ByteView random, sid, suites, compression, exts;
  // The reads must stay in wire order, as each one moves the reader on. The closing Empty shows
  // that the extensions block ends the message.
  ASSERT_TRUE(r.U16(version) && r.Take(32, random) && r.Vec(1, sid) && r.Vec(2, suites) && r.Vec(1, compression) &&
              r.Vec(2, exts) && r.Empty());
  EXPECT_EQ(suites.size(), 6u);  // the three TLS 1.3 suites
  std::map<uint16_t, Bytes> found;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    ByteView d;
    ASSERT_TRUE(e.U16(t) && e.Vec(2, d));
    EXPECT_TRUE(found.emplace(t, Bytes(d.begin(), d.end())).second) << "extension " << t << " twice";
  }
  ASSERT_TRUE(found.count(0));
  // Five bytes come before the name: a 2-byte list length, a 1-byte name type and a 2-byte name
  // length.
  std::string sni(found[0].begin() + 5, found[0].end());
  EXPECT_EQ(sni, "edge.test");
  EXPECT_EQ(found[43], (Bytes{2, 0x03, 0x04}));
  EXPECT_EQ(found[44], (Bytes{0, 3, 1, 2, 3}));
  // A 2-byte list length, then 4 bytes for group and key length, then the 32-byte key. The group
  // therefore sits at bytes 2 and 3.
  ASSERT_EQ(found[51].size(), 2u + 4 + 32);
  EXPECT_EQ(found[51][2], 0x00);
  EXPECT_EQ(found[51][3], 0x1d);
  EXPECT_TRUE(found.count(10) && found.count(13) && found.count(16));
}

// Messages come out whole however the records cut them; a header that
// declares more than the limit fails as soon as it is there.
TEST(Tls13Messages, HandshakeBufferReassembles) {
  const Bytes a = {4, 0, 0, 5, 1, 2, 3, 4, 5};
  const Bytes b = {24, 0, 0, 1, 0};
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // record boundaries in `both`
  };
  const std::vector<Case> cases = {
      {"one record", {}},
      {"one record each", {a.size()}},
      {"inside the header", {2, a.size() + 3}},
      {"byte by byte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeBuffer buf;
    std::vector<Bytes> got;
    size_t from = 0;
    std::vector<size_t> ends = c.cuts;
    // The cuts leave out the end of the stream, so it is added here. Cuts {2, 12} over 14 bytes
    // give pieces of 2, 10 and 2 bytes, and the middle one completes `a` and brings three header
    // bytes of `b`.
    ends.push_back(both.size());
    for (size_t to : ends) {
      buf.Append(ByteView(both).subspan(from, to - from));
      from = to;
      // One append can complete both messages, so Next is called until it has nothing more. The
      // bound stops the test from spinning if Next never ran dry.
      for (int i = 0; i < 4; ++i) {
        auto m = buf.Next(16);
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        if (!*m) break;
        got.push_back(**m);
      }
    }
    EXPECT_EQ(got, (std::vector<Bytes>{a, b}));
    EXPECT_TRUE(buf.Empty());
  }
  HandshakeBuffer big;
  // The header declares 0x010000 bytes, one more than the 0xffff limit, and no body follows. Next
  // must fail now and not ask for more data.
  big.Append(Bytes{4, 0x01, 0x00, 0x00});
  EXPECT_EQ(big.NextType(), std::optional<uint8_t>(4));
  auto m = big.Next(0xffff);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "tls13: handshake message too large");
}

}  // namespace
}  // namespace zanthera::tls13

/*
 * Checks the marking, masking and hello parsing of the wire helpers against values worked out here
 * by other means. The stream tests start a RunningHmac from a password, the fixed random and, for
 * data, a direction letter, then collect the same bytes in a plain buffer and hash that with a
 * single OpenSSL call. A reader must be given the records in the order the writer made them,
 * because each mark depends on all the bytes before it. The hello tests wrap messages in
 * hand-written record headers with two-byte big-endian lengths.
 */
#include "platform/tls13/shadowtls_wire.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/tls13/messages.h"

namespace zanthera::tls13::shadowtls {
namespace {

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The reference: one HMAC-SHA1 over everything at once, first 4 bytes.
Bytes OneShot(std::string_view key, ByteView data) {
  // SHA-1 yields 20 bytes, which fit in EVP_MAX_MD_SIZE; only the first kMacLen are kept as the
  // mark.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return Bytes(out, out + kMacLen);
}

void Append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

// Byte i is 7i + 1, from 1 up to 218, so no two bytes are equal and a shifted or reordered random
// would change the result.
const Bytes kRandom = [] {
  Bytes r(32);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
  return r;
}();

// Data records chain: each mark covers every earlier frame's data and mark.
TEST(ShadowTLSWire, DataMarksRunOverTheWholeStream) {
  auto mac = RunningHmac::New("pw", kRandom, "C");
  ASSERT_TRUE(mac.has_value());
  // The empty frame must still give a record, one holding just its mark. The 3000-byte frame needs
  // both length bytes: 3000 + 4 = 3004 is 0x0B 0xBC.
  const std::vector<std::string> frames = {"first", "", std::string(3000, 'z'), "last"};
  // The reference stream opens with the random and the direction letter, the same input the
  // running state was created from.
  Bytes fed = kRandom;
  fed.push_back('C');
  Bytes wire;
  for (const auto& f : frames) SealData(*mac, View(f), wire);
  // Walk the records back against the one-shot reference.
  size_t at = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.substr(0, 8));
    // Five header bytes and a four-byte mark must be present before they are indexed; the
    // assertion ends the test otherwise.
    ASSERT_GE(wire.size(), at + 9);
    EXPECT_EQ(wire[at], kContentApplicationData);
    EXPECT_EQ(wire[at + 1], 3);
    EXPECT_EQ(wire[at + 2], 3);
    const size_t len = size_t{wire[at + 3]} << 8 | wire[at + 4];
    ASSERT_EQ(len, f.size() + kMacLen);
    // The frame goes in before its mark is computed and the mark goes in after. The second mark
    // therefore covers random, 'C', "first" and the first mark, although its own frame is empty.
    Append(fed, View(f));
    const Bytes want = OneShot("pw", fed);
    EXPECT_EQ(Bytes(wire.begin() + at + 5, wire.begin() + at + 9), want);
    Append(fed, want);
    at += 5 + len;
  }
  // Nothing may follow the last record.
  EXPECT_EQ(at, wire.size());
}

TEST(ShadowTLSWire, OpenDataAcceptsOnlyTheNextRecordInOrder) {
  auto writer = RunningHmac::New("pw", kRandom, "S");
  auto reader = RunningHmac::New("pw", kRandom, "S");
  auto other_dir = RunningHmac::New("pw", kRandom, "C");
  auto other_pw = RunningHmac::New("px", kRandom, "S");
  // Each state is dereferenced below, so creation has to have succeeded for all four.
  ASSERT_TRUE(writer && reader && other_dir && other_pw);
  Bytes r1 = SealData(*writer, View("one"));
  Bytes r2 = SealData(*writer, View("two"));
  // OpenData takes the record body without its five-byte header: here four bytes of mark and three
  // of data.
  ByteView b1 = ByteView(r1).subspan(5), b2 = ByteView(r2).subspan(5);
  EXPECT_FALSE(OpenData(*other_dir, b1)) << "the other direction's key";
  EXPECT_FALSE(OpenData(*other_pw, b1)) << "another password";
  // The second mark also covers "one" and its mark, which this reader has not taken in yet.
  EXPECT_FALSE(OpenData(*reader, b2)) << "out of order";
  Bytes tampered(b1.begin(), b1.end());
  // Flips a bit of the data and leaves the mark as it was.
  tampered.back() ^= 1;
  EXPECT_FALSE(OpenData(*reader, tampered));
  EXPECT_FALSE(OpenData(*reader, b1.first(3))) << "shorter than a mark";
  // Failed checks leave the state alone.
  EXPECT_TRUE(OpenData(*reader, b1));
  // The successful open moved the reader forward, so the same body is now checked against a longer
  // stream and no longer matches.
  EXPECT_FALSE(OpenData(*reader, b1)) << "replayed";
  EXPECT_TRUE(OpenData(*reader, b2));
}

// Large writes are cut into records of at most 16384 data bytes.
TEST(ShadowTLSWire, LargeDataSpansRecords) {
  auto w = RunningHmac::New("pw", kRandom, "C");
  auto r = RunningHmac::New("pw", kRandom, "C");
  // 40000 bytes make two full records of 16384 and a rest of 7232.
  Bytes data(40000, 0x5a);
  Bytes wire = SealData(*w, data);
  std::vector<size_t> lens;
  for (size_t at = 0; at < wire.size();) {
    const size_t len = size_t{wire[at + 3]} << 8 | wire[at + 4];
    // The header's length counts the mark too, so a full record says 16388.
    lens.push_back(len - kMacLen);
    // Opening the pieces in turn with one reader shows that the marks chain across the cuts within
    // a single write.
    EXPECT_TRUE(OpenData(*r, ByteView(wire).subspan(at + 5, len)));
    at += 5 + len;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{16384, 16384, 7232}));
}

// Handshake marks run over the XORed data and are not fed back.
TEST(ShadowTLSWire, HandshakeMarks) {
  // Handshake states are created without a direction letter, so the reference stream below is the
  // random alone.
  auto server = RunningHmac::New("pw", kRandom);
  auto client = RunningHmac::New("pw", kRandom);
  const auto key = XorKey("pw", kRandom);
  Bytes sha(32);
  // The XOR key is expected to be SHA-256 over the password followed by the random.
  Bytes keyed = {'p', 'w'};
  Append(keyed, kRandom);
  SHA256(keyed.data(), keyed.size(), sha.data());
  EXPECT_EQ(Bytes(key.begin(), key.end()), sha);

  Bytes fed = kRandom;
  // Both records are longer than the 32-byte key, so the key has to repeat within each.
  for (std::string rec : {std::string(100, 'a'), std::string(40, 'b')}) {
    Bytes data(rec.begin(), rec.end());
    ApplyXor(data, key);
    // Position 33 uses key byte 1, since 33 mod 32 is 1.
    EXPECT_EQ(data[33], static_cast<uint8_t>(rec[33] ^ key[1]));
    // Peek gives the mark as if the data were already added, without moving the state; Update then
    // adds the data alone. The second mark thus covers the random, 100 bytes and 40 bytes, but not
    // the first mark.
    const auto m = server->Peek(data);
    server->Update(data);
    Append(fed, data);
    EXPECT_EQ(Bytes(m.begin(), m.end()), OneShot("pw", fed));
    Bytes body(m.begin(), m.end());
    Append(body, data);
    // The client opens both records with one state, so the second succeeds only if the first
    // advanced it by the data and not by the mark.
    EXPECT_TRUE(OpenMarked(*client, body));
  }
}

// The session id's mark: HMAC over the hello with its last 4 bytes zero,
// whatever they held.
TEST(ShadowTLSWire, SessionIdMac) {
  // The session id is filled with 0x11 so that its last four bytes are not zero already and the
  // zeroing makes a difference.
  ClientHelloParams p{.random = kRandom, .session_id = Bytes(32, 0x11), .server_name = "edge.test"};
  p.shares.push_back({0x001d, Bytes(32, 9)});
  Bytes hello = BuildClientHello(p);
  Bytes zeroed = hello;
  // The id is 32 bytes long, so its last four start at 28.
  std::fill_n(zeroed.begin() + kClientHelloSessionIdOffset + 28, 4, 0);
  const auto m = SessionIdMac("pw", hello, kClientHelloSessionIdOffset);
  EXPECT_EQ(Bytes(m.begin(), m.end()), OneShot("pw", zeroed));
  EXPECT_NE(SessionIdMac("px", hello, kClientHelloSessionIdOffset), m);
}

TEST(ShadowTLSWire, HelloInspection) {
  ClientHelloParams p{.random = kRandom, .session_id = Bytes(32, 0), .server_name = "edge.test"};
  p.shares.push_back({0x001d, Bytes(32, 9)});
  Bytes hello = BuildClientHello(p);
  Bytes rec = {kContentHandshake, 3, 1, static_cast<uint8_t>(hello.size() >> 8), static_cast<uint8_t>(hello.size())};
  Append(rec, hello);
  EXPECT_TRUE(HelloOffersTls13(rec));
  // The header still announces the full length, one byte more than is left.
  Bytes cut(rec.begin(), rec.end() - 1);
  EXPECT_FALSE(HelloOffersTls13(cut)) << "record shorter than its header says";
  EXPECT_FALSE(ServerRandomOf(rec).has_value()) << "not a server hello";

  // A TLS 1.3 ServerHello and a TLS 1.2 one (no supported_versions).
  auto server_hello = [](ByteView random, bool tls13) {
    Bytes body = {3, 3};
    Append(body, random);
    // An empty session id, cipher suite 0x1301 and null compression.
    body.insert(body.end(), {0, 0x13, 0x01, 0});
    Bytes exts;
    // Extension 43 is supported_versions, with two bytes of content: 0x0304, TLS 1.3. Without it
    // the hello's 3, 3 version stands, which means TLS 1.2.
    if (tls13) exts = {0, 43, 0, 2, 3, 4};
    body.push_back(static_cast<uint8_t>(exts.size() >> 8));
    body.push_back(static_cast<uint8_t>(exts.size()));
    Append(body, exts);
    // Handshake type 2 is ServerHello; its length has three bytes, the top one zero for a body
    // this small.
    Bytes msg = {2, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    Append(msg, body);
    Bytes r = {kContentHandshake, 3, 3, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    Append(r, msg);
    return r;
  };
  EXPECT_TRUE(ServerHelloSelectsTls13(server_hello(kRandom, true)));
  EXPECT_FALSE(ServerHelloSelectsTls13(server_hello(kRandom, false)));
  ASSERT_TRUE(ServerRandomOf(server_hello(kRandom, true)).has_value());
  EXPECT_EQ(*ServerRandomOf(server_hello(kRandom, true)), kRandom);
  // TLS 1.3 sends a hello retry request in the form of a ServerHello and marks it by a fixed
  // random, so only the random's value tells the two apart.
  const Bytes retry = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                       0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  EXPECT_FALSE(ServerRandomOf(server_hello(retry, true)).has_value()) << "a hello retry request";
}

}  // namespace
}  // namespace zanthera::tls13::shadowtls

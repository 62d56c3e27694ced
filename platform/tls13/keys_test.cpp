/*
 * Checks the key schedule, the suite table and record protection through the public functions of
 * keys.h. Expected values come from fixed vectors, from libcrypto's own KDF, or from a second
 * protector built on the same keys. Protectors count their records, so the order of Seal and Open
 * calls is part of the record tests, and a sender and its receiver must stay in step.
 */
#include "platform/tls13/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace zanthera::tls13 {
namespace {

std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// HKDF-Expand-Label through libcrypto's own TLS 1.3 KDF, as a second opinion.
Bytes ReferenceExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_3_KDF, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Expand only, because the secret passed in is already a pseudorandom key. The params array
  // stores pointers to mode, md, prefix, lab and none, so these must stay alive until
  // EVP_KDF_derive has read them.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::string md = s.hash == Hash::kSha256 ? "SHA256" : "SHA384";
  std::string prefix = "tls13 ", lab(label);
  uint8_t none = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix.data(), prefix.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, lab.data(), lab.size()),
      // libcrypto refuses a null pointer even for an empty context.
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA,
                                        context.empty() ? &none : const_cast<uint8_t*>(context.data()), context.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(n);
  // EXPECT rather than ASSERT: an ASSERT returns without a value, which does not compile in this
  // function, and the two frees below must run after a failure too.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1) << ERR_error_string(ERR_get_error(), nullptr);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(Tls13Keys, EarlySecretWithoutPsk) {
  // The early secret and its "derived" secret of every full handshake with
  // SHA-256 (RFC 8448, simple 1-RTT handshake).
  const Suite& s = *FindSuite(0x1301);
  // Without a PSK the input key material is hash_len zero bytes, 32 for SHA-256.
  Bytes zeros(32, 0);
  Bytes early = HkdfExtract(s, {}, zeros);
  EXPECT_EQ(Hex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  // No message has been hashed at this stage, so the transcript hash is the digest of empty input.
  EXPECT_EQ(Hex(DeriveSecret(s, early, "derived", Digest(s, {}))),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST(Tls13Keys, ExpandLabelMatchesLibcrypto) {
  struct Case {
    uint16_t suite;
    std::string label;
    size_t context_len;
    size_t out_len;
  };
  // The 32- and 48-byte contexts have the size of a transcript hash. The 100-byte output needs
  // four SHA-256 blocks: three give 96 bytes and the fourth is cut to its first 4.
  const std::vector<Case> cases = {
      {0x1301, "key", 0, 16},           {0x1301, "iv", 0, 12},  {0x1301, "c hs traffic", 32, 32},
      {0x1302, "s ap traffic", 48, 48}, {0x1302, "key", 0, 32}, {0x1303, "finished", 0, 32},
      {0x1301, "long output", 5, 100},  // several HMAC blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Suite& s = *FindSuite(c.suite);
    Bytes secret(s.hash_len);
    // Steps of 7 modulo 256 give each position its own value (1, 8, 15, ...), so swapped or
    // dropped secret bytes would change the result.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes context(c.context_len, 0xab);
    EXPECT_EQ(Hex(HkdfExpandLabel(s, secret, c.label, context, c.out_len)),
              Hex(ReferenceExpandLabel(s, secret, c.label, context, c.out_len)));
  }
}

TEST(Tls13Keys, FindSuite) {
  EXPECT_EQ(Suites().size(), 3u);
  EXPECT_EQ(FindSuite(0x1302)->hash_len, 48u);
  EXPECT_EQ(FindSuite(0x1303)->aead, Aead::kChaCha20Poly1305);
  EXPECT_EQ(FindSuite(0x1304), nullptr);  // CCM is not offered
  EXPECT_EQ(FindSuite(0xc02f), nullptr);  // a TLS 1.2 suite
}

// Records sealed by one direction open on a protector with the same keys,
// in order, for every suite; forged, replayed and malformed records fail.
TEST(Tls13Keys, RecordsRoundTripAndRejectForgeries) {
  for (const Suite& s : Suites()) {
    SCOPED_TRACE(s.name);
    Bytes secret(s.hash_len, 0x42);
    TrafficKeys k = TrafficKeysFor(s, secret);
    ASSERT_EQ(k.key.size(), s.key_len);
    ASSERT_EQ(k.iv.size(), 12u);
    RecordProtector tx(s, k), rx(s, k);

    for (const std::string& msg : {std::string("hello"), std::string(), std::string(kMaxPlaintext, 'z')}) {
      auto rec = tx.Seal(kContentApplicationData, Text(msg));
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ((*rec)[0], kContentApplicationData);
      // Header, text, one byte of inner content type and a 16-byte tag: "hello" takes 5 + 5 + 1 +
      // 16 = 27 bytes.
      EXPECT_EQ(rec->size(), kRecordHeader + msg.size() + 1 + 16);
      auto got = rx.Open(*rec);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->type, kContentApplicationData);
      EXPECT_EQ(std::string(got->plaintext.begin(), got->plaintext.end()), msg);
    }

    auto hs = tx.Seal(kContentHandshake, Text("finished"));
    ASSERT_TRUE(hs.has_value());
    Bytes forged = *hs;
    // Offset 7 lies in the encrypted text, past the header and before the tag, so the failure has
    // to come from authentication and not from a header check.
    forged[kRecordHeader + 2] ^= 1;
    auto bad = rx.Open(forged);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "tls13: bad record MAC");
    // The forgery did not advance the receiver: the genuine record opens.
    auto good = rx.Open(*hs);
    ASSERT_TRUE(good.has_value()) << good.error().Message();
    EXPECT_EQ(good->type, kContentHandshake);
    // Replaying it under the next sequence number fails.
    EXPECT_FALSE(rx.Open(*hs).has_value());
  }
}

TEST(Tls13Keys, MalformedRecords) {
  const Suite& s = *FindSuite(0x1301);
  TrafficKeys k = TrafficKeysFor(s, Bytes(32, 1));
  struct Case {
    const char* name;
    Bytes record;
    std::string want;
  };
  // One byte over the limit: 16640 + 1 = 0x4101, so the length bytes are 0x41 and 0x01. The
  // declared length matches the real one, which keeps a length mismatch from hiding the overflow.
  Bytes oversized(kRecordHeader + kMaxCiphertext + 1, 0);
  oversized[0] = kContentApplicationData;
  oversized[3] = static_cast<uint8_t>((kMaxCiphertext + 1) >> 8);
  oversized[4] = static_cast<uint8_t>(kMaxCiphertext + 1);
  const std::vector<Case> cases = {
      {"truncated header", {23, 3, 3}, "tls13: record truncated"},
      {"length disagrees", {23, 3, 3, 0, 40, 1, 2}, "tls13: record length mismatch"},
      {"oversized", oversized, "tls13: record overflow"},
      {"plaintext handshake type", {22, 3, 3, 0, 1, 0}, "tls13: unexpected message"},
      {"shorter than a tag", {23, 3, 3, 0, 3, 1, 2, 3}, "tls13: bad record MAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordProtector rx(s, k);
    auto r = rx.Open(c.record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Seal has a limit of its own: 16385 bytes of plaintext is one too many.
  RecordProtector tx(s, k);
  EXPECT_FALSE(tx.Seal(kContentApplicationData, Bytes(kMaxPlaintext + 1)).has_value());
}

// A record whose inner plaintext is only padding has no content type.
TEST(Tls13Keys, PaddingOnlyRecordRefused) {
  const Suite& s = *FindSuite(0x1303);
  TrafficKeys k = TrafficKeysFor(s, Bytes(32, 9));
  RecordProtector tx(s, k), rx(s, k);
  // Sealing type 0 puts a zero where the type goes: all padding.
  auto rec = tx.Seal(0, Bytes(4, 0));
  ASSERT_TRUE(rec.has_value());
  // The tag on this record is valid, so the refusal comes from the check of the decrypted content:
  // four zero bytes and a zero type are five bytes of padding.
  auto r = rx.Open(*rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tls13: unexpected message: record without content type");
}

}  // namespace
}  // namespace zanthera::tls13

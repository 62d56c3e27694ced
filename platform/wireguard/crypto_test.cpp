/*
 * Checks the crypto wrappers against published test vectors, against an HMAC assembled by hand
 * from the plain hash, and by round trips with random keys. The vector tests pin exact output
 * bytes, so a wrong byte order, nonce layout or tag position shows at once. The refusal tests
 * change one thing at a time in otherwise good input and expect a failure result. The tests share
 * only constants and small helpers, so they can run in any order.
 */
#include "platform/wireguard/crypto.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/wireguard/testing/test_util.h"

namespace zanthera::platform::wireguard {
namespace {

using testutil::Hex;
using testutil::ToHex;

// Copies 32 bytes without checking, so `hex` must hold at least 64 digits.
Key KeyOf(std::string_view hex) {
  Key k;
  auto b = Hex(hex);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

// 114 bytes: one full 64-byte ChaCha20 block and a partial one of 50.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Crypto, X25519Rfc7748) {
  // The first byte, 0x77, has its low three bits set, so the expected results also need X25519 to
  // clamp the scalar itself; nothing here does it beforehand.
  const Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(PublicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(PublicKeyOf(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(SharedSecret(s1, alice, PublicKeyOf(bob)));
  ASSERT_TRUE(SharedSecret(s2, bob, PublicKeyOf(alice)));
  EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same secret from opposite halves of the two key pairs.
  EXPECT_EQ(s1, s2);
}

TEST(Crypto, X25519RefusesLowOrderPoint) {
  // The u-coordinates 0 and 1 are both points of small order, which any clamped scalar takes to
  // the all-zero result, so a random private key serves as well as a fixed one.
  Key zero{}, out;
  EXPECT_FALSE(SharedSecret(out, GeneratePrivateKey(), zero));
  Key one{};
  // Coordinates are little-endian, so a 1 in the first byte is the value 1.
  one[0] = 1;
  EXPECT_FALSE(SharedSecret(out, GeneratePrivateKey(), one));
}

TEST(Crypto, Blake2sVectors) {
  EXPECT_EQ(ToHex(Blake2s({AsBytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // An empty list of parts must hash like the empty message.
  EXPECT_EQ(ToHex(Blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Split input hashes like the whole.
  EXPECT_EQ(Blake2s({AsBytes("a"), AsBytes("bc")}), Blake2s({AsBytes("abc")}));
}

TEST(Crypto, KeyedBlake2sVector) {
  // The reference keyed test vector: key 00..1f, empty message, 32 bytes.
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> out;
  // The size of `out` selects the digest length, here the full 32 bytes.
  Blake2sKeyed(out, key, {});
  EXPECT_EQ(ToHex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // A 16-byte digest is its own function, not a truncation.
  Mac16 mac = Mac(key, {});
  // 32 hex digits are the first 16 bytes of the longer digest.
  EXPECT_NE(ToHex(mac), ToHex(out).substr(0, 32));
}

// HMAC built by hand from the hash, to check the OpenSSL construction.
Hash32 ManualHmac(Bytes key, Bytes data) {
  // HMAC pads a short key with zeros to the hash's block size, 64 bytes for BLAKE2s. The copy
  // below has no bound of its own, so keys must not exceed 64 bytes; the callers here pass 32.
  std::array<uint8_t, 64> k{};
  std::memcpy(k.data(), key.data(), key.size());
  std::array<uint8_t, 64> ipad, opad;
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  // The inner hash covers ipad and data, the outer one opad and the inner digest.
  Hash32 inner = Blake2s({ipad, data});
  return Blake2s({opad, inner});
}

TEST(Crypto, HmacAndKdfMatchTheirDefinitions) {
  const Key ck = KeyOf("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const auto input = AsBytes("input keying material");
  EXPECT_EQ(HmacBlake2s(ck, {input}), ManualHmac(ck, input));

  Key t0, t1, t2;
  Kdf3(t0, t1, t2, ck, input);
  // Rebuilds the derivation step by step: the extracted key first, then each output as an HMAC
  // under it.
  const Hash32 prk = ManualHmac(ck, input);
  const uint8_t one = 1, two = 2, three = 3;
  Hash32 e0 = ManualHmac(prk, {&one, 1});
  std::vector<uint8_t> m1(e0.begin(), e0.end());
  // The second message is the first output followed by the byte 2, 33 bytes in all; the third is
  // built the same way from the second output.
  m1.push_back(two);
  Hash32 e1 = ManualHmac(prk, m1);
  std::vector<uint8_t> m2(e1.begin(), e1.end());
  m2.push_back(three);
  Hash32 e2 = ManualHmac(prk, m2);
  EXPECT_EQ(t0, e0);
  EXPECT_EQ(t1, e1);
  EXPECT_EQ(t2, e2);
  Key k0, k1;
  // With the same inputs, Kdf2 must give the first two outputs of Kdf3.
  Kdf2(k0, k1, ck, input);
  EXPECT_EQ(k0, e0);
  EXPECT_EQ(k1, e1);
}

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  const Key key = KeyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, 12> nonce;
  // The nonce starts with 07, where the counter form always has zeros, so this vector has to go
  // through the nonce form.
  auto nb = Hex("070000004041424344454647");
  std::memcpy(nonce.data(), nb.data(), 12);
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto pt = AsBytes(kSunscreen);
  std::vector<uint8_t> ct(pt.size() + 16);
  AeadSealNonce(ct, key, nonce, pt, ad);
  EXPECT_EQ(
      ToHex(ct.data(), pt.size()),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
      "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26"
      "586cec64b6116");
  // The tag follows the ciphertext directly, with no gap.
  EXPECT_EQ(ToHex(ct.data() + pt.size(), 16), "1ae10b594f09e26a7e902ecbd0600691");

  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(AeadOpenNonce(back, key, nonce, ct, ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), kSunscreen);

  // In place, as the data path uses it.
  std::vector<uint8_t> buf(pt.begin(), pt.end());
  // Room for the tag must exist before sealing. Resizing may move the buffer, so the plaintext
  // span is taken from it afterwards.
  buf.resize(pt.size() + 16);
  AeadSealNonce(buf, key, nonce, {buf.data(), pt.size()}, ad);
  EXPECT_EQ(buf, ct);
  // The output is the first 114 bytes of the same 130-byte buffer that is read as input.
  ASSERT_TRUE(AeadOpenNonce({buf.data(), pt.size()}, key, nonce, buf, ad));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(pt.size())), kSunscreen);
}

TEST(Crypto, AeadRefusesTampering) {
  const Key key = GeneratePrivateKey();
  const auto pt = AsBytes("payload");
  std::vector<uint8_t> ct(pt.size() + 16);
  // Sealed under counter 7 with no associated data: 7 bytes of ciphertext and 16 of tag.
  AeadSeal(ct, key, 7, pt, {});
  std::vector<uint8_t> out(pt.size());
  struct Case {
    const char* name;
    size_t flip;  // byte to flip, or npos for none
    uint64_t counter;
    bool ok;
  } cases[] = {
      {"intact", std::string::npos, 7, true},
      {"ciphertext byte", 0, 7, false},
      {"tag byte", pt.size() + 3, 7, false},
      {"other counter", std::string::npos, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so flips do not add up.
    auto copy = ct;
    if (c.flip != std::string::npos) copy[c.flip] ^= 1;
    EXPECT_EQ(AeadOpen(out, key, c.counter, copy, {}), c.ok);
  }
  // 15 bytes cannot even hold a tag, so this must fail on the length check before any decryption.
  EXPECT_FALSE(AeadOpen(out, key, 7, std::span(ct).first(15), {}));
}

TEST(Crypto, XChaCha20Poly1305Vector) {
  const Key key = KeyOf("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, kXNonceSize> nonce;
  // Key, associated data and text match the ChaCha20-Poly1305 test; the longer nonce alone
  // accounts for the different output.
  auto nb = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::memcpy(nonce.data(), nb.data(), nonce.size());
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto pt = AsBytes(kSunscreen);
  std::vector<uint8_t> ct(pt.size() + 16);
  XAeadSeal(ct, key, nonce, pt, ad);
  EXPECT_EQ(
      ToHex(ct.data(), pt.size()),
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
      "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812"
      "f615c68b13b52e");
  EXPECT_EQ(ToHex(ct.data() + pt.size(), 16), "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(pt.size());
  EXPECT_TRUE(XAeadOpen(back, key, nonce, ct, ad));
  // The same buffer opened a line earlier, so the one flipped bit is what makes it fail.
  ct[5] ^= 1;
  EXPECT_FALSE(XAeadOpen(back, key, nonce, ct, ad));
}

TEST(Crypto, KeyTexts) {
  const Key k = GeneratePrivateKey();
  EXPECT_EQ(KeyFromHex(KeyToHex(k)).value(), k);
  EXPECT_EQ(KeyFromBase64(KeyToBase64(k)).value(), k);
  EXPECT_EQ(KeyToBase64(k).size(), 44u);
  // The first two fail on length. The last has the right 64 characters but ends in "g", so it gets
  // past the length check and must be refused by the decoder.
  for (std::string_view bad : {std::string_view(""), std::string_view("zz"),
                               std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(KeyFromHex(bad).has_value());
  }
  // Ten characters, refused on length before decoding.
  EXPECT_FALSE(KeyFromBase64("not base64").has_value());
}

}  // namespace
}  // namespace zanthera::platform::wireguard

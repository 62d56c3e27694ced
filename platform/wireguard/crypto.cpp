/*
 * Wraps OpenSSL and libsodium calls into the small set of operations the handshake and the packet
 * path use. One process-wide table holds the fetched algorithms, and each thread keeps a sealing
 * and an opening context built from it, so a packet only loads a key and a nonce. The counter
 * forms of the AEAD build a nonce and pass on to the nonce forms, and the KDFs are chains of HMAC
 * calls. Refused peer keys, wrong tags and malformed key texts are reported to the caller, while a
 * failed library setup aborts the process.
 */
#include "platform/wireguard/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/hex.h"

namespace zanthera::platform::wireguard {
namespace {

// Algorithms are fetched once; implicit fetches per call cost a lock and a
// lookup in OpenSSL 3.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* chacha = nullptr;
  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // sodium_init returns 1 when the library was already set up, so only a negative result is a
    // failure.
    if (!blake2s || !blake2smac || !hmac || !chacha || sodium_init() < 0) std::abort();
  }
};

// The first caller builds the table and concurrent callers wait for it, as C++ guarantees for a
// local static.
const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

// One cipher context per thread and direction, initialised once with the
// algorithm so that each packet only sets key and nonce.
struct ThreadCipher {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ThreadCipher() {
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    // Only the cipher is set here. Later init calls pass a null cipher, which keeps this one and
    // replaces just key and nonce.
    if (!seal || !open || EVP_EncryptInit_ex(seal, Algs().chacha, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(open, Algs().chacha, nullptr, nullptr, nullptr) != 1)
      std::abort();
  }
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

// The context belongs to the calling thread and is freed when that thread ends, so the reference
// must not be handed to another thread.
ThreadCipher& Cipher() {
  thread_local ThreadCipher c;
  return c;
}

// Returns null on failure; otherwise the caller owns the result and must free it.
EVP_PKEY* RawKey(int type, const Key& k, bool priv) {
  return priv ? EVP_PKEY_new_raw_private_key(type, nullptr, k.data(), k.size())
              : EVP_PKEY_new_raw_public_key(type, nullptr, k.data(), k.size());
}

std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Bytes 0 to 3 stay zero. Counter 0x0102 gives n[4] = 0x02 and n[5] = 0x01.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  // There is no return value to report a failure with, and going on would leave callers with
  // predictable keys.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // Clearing the low three bits makes the scalar a multiple of 8, which cancels any small-order
  // part of a peer's point.
  k[0] &= 248;
  // Clears the top bit and sets the one below it: 0xff becomes 0x7f, 0x00 becomes 0x40.
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKeyOf(const Key& priv) {
  Key pub{};
  EVP_PKEY* pk = RawKey(EVP_PKEY_X25519, priv, true);
  size_t len = pub.size();
  // OpenSSL derives the public half while loading the raw private key, so reading it back is all
  // that is left to do.
  if (!pk || EVP_PKEY_get_raw_public_key(pk, pub.data(), &len) != 1) std::abort();
  EVP_PKEY_free(pk);
  return pub;
}

bool SharedSecret(Key& out, const Key& priv, const Key& pub) {
  EVP_PKEY* a = RawKey(EVP_PKEY_X25519, priv, true);
  EVP_PKEY* b = RawKey(EVP_PKEY_X25519, pub, false);
  EVP_PKEY_CTX* ctx = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  size_t len = out.size();
  bool ok = a && b && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  // These accept null, so one cleanup path serves whichever step above failed.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) {
    // With this, a false return leaves `out` all zero in both cases, never half written.
    out.fill(0);
    return false;
  }
  return !IsZero(out);
}

Hash32 Blake2s(std::initializer_list<Bytes> parts) {
  Hash32 h;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, Algs().blake2s, nullptr) != 1) std::abort();
  // The parts run together without separators or lengths, so a different split of the same bytes
  // gives the same hash.
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, h.data(), &len);
  EVP_MD_CTX_free(ctx);
  return h;
}

void Blake2sKeyed(std::span<uint8_t> out, Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().blake2smac);
  size_t size = out.size();
  // The digest length is part of BLAKE2s's starting state, so it must be set before hashing;
  // cutting a longer digest gives another value. The parameter points at `size`, which must stay
  // alive through the init call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
    std::abort();
  EVP_MAC_CTX_free(ctx);
}

Hash32 HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  Hash32 h;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().hmac);
  char digest[] = "BLAKE2S-256";
  // Length 0 makes OpenSSL measure the name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
  for (Bytes p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  size_t len = 0;
  EVP_MAC_final(ctx, h.data(), &len, h.size());
  EVP_MAC_CTX_free(ctx);
  return h;
}

void Kdf1(Key& t0, const Key& key, Bytes input) {
  // Extract step: `key` and `input` are used up before an output is written, so an output may be
  // the same object as `key`.
  Hash32 prk = HmacBlake2s(key, {input});
  const uint8_t one = 1;
  t0 = HmacBlake2s(prk, {{&one, 1}});
  Wipe(prk);
}

void Kdf2(Key& t0, Key& t1, const Key& key, Bytes input) {
  Hash32 prk = HmacBlake2s(key, {input});
  const uint8_t one = 1, two = 2;
  t0 = HmacBlake2s(prk, {{&one, 1}});
  // Expand step: each further output hashes the one before it plus its own number, here 32 + 1
  // bytes. The first outputs therefore agree across the three KDFs for equal inputs.
  t1 = HmacBlake2s(prk, {t0, {&two, 1}});
  Wipe(prk);
}

void Kdf3(Key& t0, Key& t1, Key& t2, const Key& key, Bytes input) {
  Hash32 prk = HmacBlake2s(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  t0 = HmacBlake2s(prk, {{&one, 1}});
  t1 = HmacBlake2s(prk, {t0, {&two, 1}});
  t2 = HmacBlake2s(prk, {t1, {&three, 1}});
  Wipe(prk);
}

void AeadSealNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce, Bytes plaintext,
                   Bytes ad) {
  EVP_CIPHER_CTX* ctx = Cipher().seal;
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) std::abort();
  // A null output pointer marks the bytes as associated data: authenticated but not written out.
  // It has to go in before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  const size_t n = plaintext.size();
  if (n > 0) EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(n));
  // Adds no bytes for this cipher, but the tag can only be read after it. An empty plaintext
  // yields just the 16-byte tag.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
}

bool AeadOpenNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce, Bytes ciphertext,
                   Bytes ad) {
  if (ciphertext.size() < 16) return false;
  const size_t n = ciphertext.size() - 16;
  uint8_t tag[16];
  std::memcpy(tag, ciphertext.data() + n, 16);  // `out` may overwrite the input
  EVP_CIPHER_CTX* ctx = Cipher().open;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) std::abort();
  if (!ad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  // Plaintext lands in `out` before the tag is checked, so its contents must not be used when this
  // function returns false.
  if (n > 0) EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  return EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
}

// A counter must not be used twice with one key: ChaCha20 would repeat its keystream and Poly1305
// its one-time key.
void AeadSeal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad) {
  AeadSealNonce(out, key, CounterNonce(counter), plaintext, ad);
}

bool AeadOpen(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad) {
  return AeadOpenNonce(out, key, CounterNonce(counter), ciphertext, ad);
}

void XAeadSeal(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext,
               Bytes ad) {
  // Called for its side effect: building the table runs sodium_init.
  Algs();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAeadOpen(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
               Bytes ad) {
  Algs();
  if (ciphertext.size() < 16) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  // Only the contents are compared in constant time; unequal lengths return at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) {
  uint8_t acc = 0;
  // Collects every byte instead of stopping at the first non-zero one. Empty input counts as zero.
  for (uint8_t b : a) acc |= b;
  return acc == 0;
}

// Unlike a plain memset, this is not dropped by the optimiser when the buffer is about to die.
void Wipe(std::span<uint8_t> a) { OPENSSL_cleanse(a.data(), a.size()); }
void WipeString(std::string& s) {
  // Goes by capacity, not size, to reach bytes left over from an earlier, longer content.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// `more` must not point into `s`, since a growth wipes the old buffer before `more` is read.
void AppendWiping(std::string& s, std::string_view more) {
  if (s.size() + more.size() > s.capacity()) {
    std::string grown;
    // Reserving the full need up front keeps the string from reallocating by itself, which would
    // free an unwiped copy. With capacity 100, size 90 and 20 more bytes, this reserves max(200,
    // 110) = 200.
    grown.reserve(std::max(2 * s.capacity(), s.size() + more.size()));
    grown.append(s);
    WipeString(s);
    s.swap(grown);
  }
  s.append(more);
}

std::string KeyToHex(const Key& k) { return core::HexEncode(k); }

core::Result<Key> KeyFromHex(std::string_view s) {
  if (s.size() != 64) return core::Fail("invalid key length");
  Key k;
  if (!core::HexDecode(s, k)) return core::Fail("invalid hex key");
  return k;
}

std::string KeyToBase64(const Key& k) {
  // 32 bytes encode to 11 groups of 4 characters; the 45th byte takes the terminating NUL that
  // EVP_EncodeBlock writes, dropped below.
  std::string s(45, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), k.data(), static_cast<int>(k.size()));
  s.resize(44);
  return s;
}

core::Result<Key> KeyFromBase64(std::string_view s) {
  // The last group carries only two key bytes, hence the one padding character at the end.
  if (s.size() != 44 || s[43] != '=') return core::Fail("invalid base64 key");
  uint8_t buf[33];
  // The decoder counts the padding as a zero byte, so 44 characters give 33 bytes, of which the
  // first 32 are the key.
  if (EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(s.data()), 44) != 33)
    return core::Fail("invalid base64 key");
  Key k;
  std::memcpy(k.data(), buf, 32);
  return k;
}

}  // namespace zanthera::platform::wireguard

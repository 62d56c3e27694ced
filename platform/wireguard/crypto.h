#pragma once
// The primitives the protocol is built from: X25519, BLAKE2s (plain, keyed
// and as HMAC), the protocol's HKDF, ChaCha20-Poly1305 and
// XChaCha20-Poly1305. OpenSSL serves all but the last, which comes from
// libsodium.
//
//   Key priv = GeneratePrivateKey();
//   Key pub = PublicKeyOf(priv);
//   Key shared;
//   if (!SharedSecret(shared, priv, peer_pub)) ... // low-order point
//
// Every function is thread-safe. AEAD contexts are kept per thread, so the
// data path does not allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::platform::wireguard {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash32 = std::array<uint8_t, kHashSize>;
using Mac16 = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Fills `out` from the system's cryptographic random source.
void RandomBytes(std::span<uint8_t> out);

// A fresh clamped X25519 private key.
Key GeneratePrivateKey();
// The X25519 public key of `priv`.
Key PublicKeyOf(const Key& priv);
// X25519(priv, pub) into `out`. False when the result is all zero (a
// low-order public key), which the protocol must refuse.
[[nodiscard]] bool SharedSecret(Key& out, const Key& priv, const Key& pub);

// BLAKE2s-256 of the concatenated inputs.
Hash32 Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a digest of out.size() bytes (1..32), as MAC1 and MAC2 use.
void Blake2sKeyed(std::span<uint8_t> out, Bytes key, Bytes data);
inline Mac16 Mac(Bytes key, Bytes data) {
  Mac16 m;
  Blake2sKeyed(m, key, data);
  return m;
}
// HMAC-BLAKE2s-256 of the concatenated inputs.
Hash32 HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// The protocol's KDF: outputs 1, 2 or 3 keys derived from chaining key `key`
// and `input` (HKDF with HMAC-BLAKE2s).
void Kdf1(Key& t0, const Key& key, Bytes input);
void Kdf2(Key& t0, Key& t1, const Key& key, Bytes input);
void Kdf3(Key& t0, Key& t1, Key& t2, const Key& key, Bytes input);

// ChaCha20-Poly1305 with a 96-bit nonce. `out` holds plaintext.size() + 16
// bytes and may be the plaintext's own buffer (in place).
void AeadSealNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce, Bytes plaintext,
                   Bytes ad);
// Opens `ciphertext` (with its tag) into `out` (ciphertext.size() - 16 bytes,
// may alias). False on a wrong tag or a too-short input.
[[nodiscard]] bool AeadOpenNonce(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, 12>& nonce,
                                 Bytes ciphertext, Bytes ad);
// The protocol's nonce: 32 zero bits, then the 64-bit counter little-endian.
void AeadSeal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad);
[[nodiscard]] bool AeadOpen(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad);

// XChaCha20-Poly1305 (libsodium), for cookie replies.
void XAeadSeal(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext,
               Bytes ad);
[[nodiscard]] bool XAeadOpen(std::span<uint8_t> out, const Key& key, const std::array<uint8_t, kXNonceSize>& nonce,
                             Bytes ciphertext, Bytes ad);

// Comparison in time independent of where the inputs differ.
bool ConstantTimeEqual(Bytes a, Bytes b);
// True when every byte is zero (constant time).
bool IsZero(Bytes a);
// Overwrites key material.
void Wipe(std::span<uint8_t> a);
void WipeString(std::string& s);
// Appends `more` to a buffer that may hold key material. A growth moves it
// to a new allocation and wipes the old one first, so no copy is left
// behind in freed memory.
void AppendWiping(std::string& s, std::string_view more);

// Wipes the buffers it is given when the scope ends, on every way out, for
// the temporaries of key derivations.
//
//   Key dh, key;
//   WipeOnExit wipe{dh, key};
class WipeOnExit {
 public:
  WipeOnExit(std::initializer_list<std::span<uint8_t>> spans) {
    for (auto s : spans)
      if (n_ < spans_.size()) spans_[n_++] = s;
  }
  ~WipeOnExit() {
    for (size_t i = 0; i < n_; ++i) Wipe(spans_[i]);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::array<std::span<uint8_t>, 8> spans_{};
  size_t n_ = 0;
};

// Key texts: 64 hex digits (the control protocol) and 44 base64 characters
// (the configuration files).
std::string KeyToHex(const Key& k);
core::Result<Key> KeyFromHex(std::string_view s);
std::string KeyToBase64(const Key& k);
core::Result<Key> KeyFromBase64(std::string_view s);

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace zanthera::platform::wireguard

#pragma once
// The client's (EC)DHE key shares: X25519 and P-256 (RFC 8446 4.2.8).
//
//   auto share = tls13::KeyShare::Generate(tls13::kGroupX25519);
//   hello.key_share = share->Public();              // 32 bytes (65 for P-256)
//   auto secret = share->Agree(server_key_exchange); // the shared secret
//
// No OpenSSL in this header.

#include <cstdint>
#include <memory>

#include "core/err.h"
#include "platform/tls13/keys.h"

namespace zanthera::tls13 {

inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupP256 = 0x0017;

class KeyShare {
 public:
  // A fresh key pair in `group`; other groups fail with
  // "tls13: unsupported group 0x....".
  static core::Result<std::unique_ptr<KeyShare>> Generate(uint16_t group);
  ~KeyShare();
  KeyShare(const KeyShare&) = delete;
  KeyShare& operator=(const KeyShare&) = delete;

  uint16_t Group() const { return group_; }
  // The key_exchange bytes: the X25519 public key, or the uncompressed
  // P-256 point.
  const Bytes& Public() const { return public_; }

  // The shared secret with the peer's key_exchange bytes. A share of the
  // wrong size, a point off the curve or an X25519 result of all zeros
  // fails with "tls13: invalid key share".
  core::Result<Bytes> Agree(ByteView peer) const;

 private:
  struct Impl;
  KeyShare(uint16_t group, std::unique_ptr<Impl> impl, Bytes pub);
  uint16_t group_;
  std::unique_ptr<Impl> impl_;
  Bytes public_;
};

}  // namespace zanthera::tls13

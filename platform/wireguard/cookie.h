#pragma once
// MAC1, MAC2 and cookie replies: the protocol's defence against handshake
// floods.
//
// Every handshake message ends in mac1 (keyed by the receiver's public key,
// so only messages meant for us are worked on) and mac2 (keyed by a cookie
// the receiver handed out, zero until then). A responder under load answers
// messages without a valid mac2 with a cookie reply instead of doing any
// public-key work; the initiator stores the cookie and sends it back as mac2
// on its retry.
//
//   responder (device)                          initiator (peer)
//   CookieChecker.CheckMAC1 / CheckMAC2         CookieGenerator.AddMacs
//   CookieChecker.CreateReply  ---------------> CookieGenerator.ConsumeReply
//
// Both classes are thread-safe.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "platform/wireguard/constants.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::platform::wireguard {

class CookieChecker {
 public:
  // Derives the MAC1 and cookie keys from our public key (again after it changes).
  void Init(const Key& our_public);
  // True when the message's mac1 (at size - 32) is right for us.
  bool CheckMAC1(std::span<const uint8_t> message) const;
  // True when the message's mac2 (at size - 16) matches the cookie of `source`
  // (the sender's address bytes) under the current secret.
  bool CheckMAC2(std::span<const uint8_t> message, std::span<const uint8_t> source);
  // A 64-byte cookie reply to `message`, addressed to `receiver_index`.
  std::array<uint8_t, kMessageCookieReplySize> CreateReply(std::span<const uint8_t> message, uint32_t receiver_index,
                                                           std::span<const uint8_t> source);

 private:
  Mac16 CookieLocked(std::span<const uint8_t> source);
  mutable std::mutex mu_;
  Hash32 mac1_key_{};                         // guarded by mu_
  Hash32 encryption_key_{};                   // guarded by mu_
  Key secret_{};                              // guarded by mu_
  std::optional<core::MonoTime> secret_set_;  // guarded by mu_
};

class CookieGenerator {
 public:
  // Derives the keys from the peer's public key.
  void Init(const Key& peer_public);
  // Fills mac1, and mac2 when a fresh cookie is held, of a whole handshake
  // message; remembers mac1 for a reply.
  void AddMacs(std::span<uint8_t> message);
  // Takes the cookie from a 64-byte reply to our last message. False when it
  // does not decrypt (or nothing was sent).
  bool ConsumeReply(std::span<const uint8_t, kMessageCookieReplySize> reply);

 private:
  mutable std::mutex mu_;
  Hash32 mac1_key_{};                         // guarded by mu_
  Hash32 encryption_key_{};                   // guarded by mu_
  Mac16 cookie_{};                            // guarded by mu_
  std::optional<core::MonoTime> cookie_set_;  // guarded by mu_
  std::optional<Mac16> last_mac1_;            // guarded by mu_
};

// Token buckets per source address: while the device is under load, a
// source with a valid cookie may still start only kHandshakesPerSecond
// handshakes a second (kHandshakeBurst at once). Idle buckets are dropped,
// and the table is bounded. Thread-safe.
class HandshakeRateLimiter {
 public:
  static constexpr size_t kMaxSources = 1 << 16;
  // True when `source` (address bytes, without the port) may go ahead now.
  bool Allow(std::span<const uint8_t> source, core::MonoTime now);

 private:
  struct Bucket {
    int64_t tokens_ns = 0;
    core::MonoTime last;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
  core::MonoTime last_sweep_{};                      // guarded by mu_
};

}  // namespace zanthera::platform::wireguard

#pragma once
// The Noise_IKpsk2 handshake of the protocol: building and consuming the
// initiation and response messages, and deriving a session's transport keys.
//
//   initiator                                  responder
//   ZEROED                                     ZEROED
//     CreateInitiation -> INITIATION_CREATED ----> ConsumeInitiation
//                                                  -> INITIATION_CONSUMED
//                                                  CreateResponse
//     ConsumeResponse <------------------------- -> RESPONSE_CREATED
//     -> RESPONSE_CONSUMED                         DeriveSession -> ZEROED
//     DeriveSession -> ZEROED                      (keys wait as "next" until
//     (keys become "current")                       the first data message)
//
// The functions work on message buffers whose MAC fields the cookie code
// fills and checks (cookie.h). A function that fails leaves the handshake
// as it was. Not thread-safe: the peer's handshake lock guards a Handshake.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/clock.h"
#include "platform/wireguard/constants.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::platform::wireguard {

// The device's own key pair.
// Copies are wiped when they go.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool present = false;
  StaticIdentity() = default;
  StaticIdentity(const StaticIdentity&) = default;
  StaticIdentity& operator=(const StaticIdentity&) = default;
  ~StaticIdentity() { Wipe(private_key); }
};

using Tai64n = std::array<uint8_t, 12>;
// The wall time as TAI64N: 2^62 + 10 + Unix seconds, then nanoseconds, both
// big-endian.
Tai64n Tai64nOf(core::WallTime t);

struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  State state = State::kZeroed;
  Hash32 hash{};
  Key chain_key{};
  Key local_ephemeral{};  // private
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Key remote_static{};
  Key precomputed_static_static{};  // zero when the peer's key is unusable
  Key preshared_key{};
  Tai64n last_timestamp{};
  std::optional<core::MonoTime> last_initiation_consumption;
  std::optional<core::MonoTime> last_sent_handshake;

  // Forgets the ephemeral state (not the keys, timestamps or indices).
  void Clear();
  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();
};

// Message layouts (offsets into the wire messages).
namespace msg {
inline constexpr size_t kType = 0, kSender = 4;
inline constexpr size_t kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
inline constexpr size_t kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;
inline constexpr size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieData = 32;
inline constexpr size_t kTransportReceiver = 4, kTransportCounter = 8;
}  // namespace msg

uint32_t ReadLE32(const uint8_t* p);
void WriteLE32(uint8_t* p, uint32_t v);
uint64_t ReadLE64(const uint8_t* p);
void WriteLE64(uint8_t* p, uint64_t v);

// Fills the first 116 bytes of a 148-byte initiation (MACs left to the
// cookie code) and moves `hs` to kInitiationCreated. False when the peer's
// static key is unusable.
[[nodiscard]] bool CreateInitiation(const StaticIdentity& self, Handshake& hs, uint32_t local_index, core::WallTime now,
                                    std::span<uint8_t, kMessageInitiationSize> out);

// What the first half of consuming an initiation learns: whose it is.
struct InitiationState {
  Key remote_static{};
  Hash32 hash{};
  Key chain_key{};
  Key remote_ephemeral{};
  uint32_t sender = 0;
  InitiationState() = default;
  InitiationState(const InitiationState&) = default;
  InitiationState& operator=(const InitiationState&) = default;
  ~InitiationState() {
    Wipe(chain_key);
    Wipe(hash);
  }
};
// Decrypts the initiator's static key with our identity alone.
std::optional<InitiationState> OpenInitiation(const StaticIdentity& self,
                                              std::span<const uint8_t, kMessageInitiationSize> in);
// Finishes with the initiator's peer: checks the timestamp is newer than the
// last one and that initiations do not come faster than the flood limit,
// then moves `hs` to kInitiationConsumed.
[[nodiscard]] bool ConsumeInitiation(const InitiationState& st, Handshake& hs,
                                     std::span<const uint8_t, kMessageInitiationSize> in, core::MonoTime now);

// Fills the first 60 bytes of a 92-byte response; requires kInitiationConsumed.
[[nodiscard]] bool CreateResponse(Handshake& hs, uint32_t local_index, std::span<uint8_t, kMessageResponseSize> out);
// Consumes a response to our initiation; requires kInitiationCreated.
[[nodiscard]] bool ConsumeResponse(const StaticIdentity& self, Handshake& hs,
                                   std::span<const uint8_t, kMessageResponseSize> in);

struct SessionKeys {
  Key send{};
  Key recv{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() {
    Wipe(send);
    Wipe(recv);
  }
};
// Derives the transport keys from a finished handshake (kResponseConsumed for
// the initiator, kResponseCreated for the responder) and zeroes `hs`.
std::optional<SessionKeys> DeriveSession(Handshake& hs);

}  // namespace zanthera::platform::wireguard

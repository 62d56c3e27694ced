#pragma once
// Peer: one remote party of the device, with its handshake, its sessions
// (keypairs), its endpoint, its packet queues and its timers.
//
// Sessions rotate like this:
//
//   initiator, response consumed:  previous <- current <- new,  next dropped
//   responder, response sent:      next <- new (waits for the first data), previous dropped
//   responder, first data on next: previous <- current <- next
//
// Locks and what they guard (never two at once, except handshake_mu_ then
// keypairs_mu_):
//   handshake_mu_  the Noise handshake state
//   keypairs_mu_   previous, current, next
//   endpoint_mu_   the endpoint
//   staged_mu_     the staged packets, and nonce order into the outbound lanes;
//                  SendStaged holds it as a turn (it may wait there for a
//                  lane), and a worker that finds it so held asks for another
//                  turn instead of waiting (handoff_lock.h)
// Counters and timer deadlines are atomics.
//
// Queues: outbound lanes (one per flow hash bucket, sealed packets leave each
// in nonce order), the inbound queue (arrival order, for the replay window
// and the session checks) and the write lanes behind it (one per flow hash
// bucket, written to the TUN device in parallel, each in order).

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/handoff_lock.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/pipeline.h"
#include "platform/wireguard/replay.h"
#include "platform/wireguard/timers.h"

namespace zanthera::platform::wireguard {

class Device;

struct Keypair {
  Key send{};
  Key recv{};
  std::atomic<uint64_t> send_nonce{0};
  ReplayFilter replay;  // used by the peer's inbound flusher only
  bool is_initiator = false;
  core::MonoTime created;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  // Tells this session from every other, including a later one that is given
  // the memory of this one once it is gone.
  const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }

 private:
  static inline std::atomic<uint64_t> next_serial{1};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device* device, const Key& public_key);
  ~Peer();

  const Key& PublicKey() const { return public_key_; }

  // Configuration (called under the device's state lock).
  void SetPresharedKey(const Key& psk);
  Key PresharedKey();
  // Recomputes the static-static secret after either side's key changed.
  void SetStaticSecret(const StaticIdentity& self);
  void SetEndpoint(EndpointPtr ep);
  EndpointPtr GetEndpoint();
  void SetPersistentKeepalive(uint16_t seconds);
  uint16_t PersistentKeepalive() const { return keepalive_interval_.load(); }
  void Start();
  // Drops sessions, handshake and staged packets; the peer stays configured.
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Forgets everything because the peer is removed from the device.
  void Remove();

  // Sending (send.cpp).
  void StagePacket(Element* e) { StagePackets(std::span(&e, 1)); }
  // Stages packets in order under one lock.
  void StagePackets(std::span<Element* const> es);
  // Numbers the staged packets and hands them to the lanes and the workers,
  // or starts a handshake when there is no usable session. With `may_wait`
  // false (a crypto worker: it may be the one that would make the room or
  // move the lane another caller waits for) a full outbound lane drops
  // instead of waiting for room, and while another caller holds the staged
  // lock this returns at once: that caller sends them once more when it
  // lets go, with the session current then.
  void SendStaged(bool may_wait = true);
  void SendKeepalive();
  void SendHandshakeInitiation(bool is_retry);
  void FlushOutbound(std::span<Element*> batch);
  OrderedQueue& OutboundLane(size_t i) { return *outbound_[i]; }
  size_t Lanes() const { return outbound_.size(); }
  // Forces the next packet to start a handshake (private key changed).
  void ExpireCurrentKeypairs();

  // Receiving (receive.cpp).
  // Checks a batch of opened packets in arrival order and moves the good
  // ones into their write lanes.
  void FlushInbound(std::span<Element*> batch);
  // Writes a lane's packets to the TUN device (the lane's flusher).
  void FlushWrites(std::span<Element*> batch);
  // The write lane a token popped from the crypto queue stands for: flushes
  // it. Runs on a crypto worker.
  void RunWriteToken(Element* token);
  // Packets received and not yet written: in the inbound queue and the
  // write lanes.
  size_t InboundBacklog();
  // Takes a finished handshake's session keys into the rotation.
  void BeginSession(const SessionKeys& keys);
  // When `kp` is the waiting next session, rotates it in; true then.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  void UpdateEndpointFromPacket(const EndpointPtr& ep);

  // Handshake state, for the device's handshake worker.
  std::mutex& HandshakeMutex() { return handshake_mu_; }
  Handshake& HandshakeLocked() { return handshake_; }
  CookieGenerator& Cookies() { return cookies_; }

  // Statistics.
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_unix_ns{0};

  // Timers (timers.cpp).
  PeerTimers timers;
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketTraversal();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  // Runs the timer's handler if its deadline is still the one queued for
  // `due` (the timer task's call).
  void RunTimer(TimerKind kind, int64_t due);

  std::shared_ptr<Keypair> CurrentKeypair();

 private:
  // Sets a deadline and tells the timer task when it moved earlier.
  void Arm(TimerKind kind, core::MonoTime at);
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();
  void ZeroKeypairsLocked();
  // Forgets the handshake in progress (and its index); optionally also when
  // the last initiation went out, so the next one is not held back.
  void ClearHandshake(bool forget_rate_limit);
  // Forgets the handshake and every session.
  void ZeroKeyMaterial();
  void DropStaged();
  // One turn of SendStaged; true when a worker asked for another.
  bool SendStagedOnce(bool may_wait);
  // Drops this peer's oldest waiting packets while all peers together hold
  // more than kMaxStagedTotal.
  void KeepStagedWithinBudget();
  void DropKeypairIndex(const std::shared_ptr<Keypair>& kp);

  Device* device_;
  const Key public_key_;
  std::atomic<bool> running_{false};
  std::atomic<bool> removed_{false};
  std::atomic<uint16_t> keepalive_interval_{0};

  std::mutex handshake_mu_;
  Handshake handshake_;  // guarded by handshake_mu_
  CookieGenerator cookies_;

  std::mutex keypairs_mu_;
  std::shared_ptr<Keypair> previous_, current_, next_;  // guarded by keypairs_mu_

  std::mutex endpoint_mu_;
  EndpointPtr endpoint_;  // guarded by endpoint_mu_

  HandoffLock staged_mu_;
  std::deque<Element*> staged_;  // guarded by staged_mu_
  // Packets of this session numbered below this are in lanes taken for gone
  // (a wait for them ran out): SendStaged waits for them no more.
  uint64_t spread_given_up_serial_ = 0;  // guarded by staged_mu_
  uint64_t spread_given_up_below_ = 0;   // guarded by staged_mu_

  // Moves opened packets, in order, into write lane `lane` (waiting for room
  // while its writer is busy) and makes sure a worker will flush it.
  void QueueWrites(size_t lane, std::span<Element* const> es);

  std::vector<std::unique_ptr<OrderedQueue>> outbound_;
  struct WriteLane {
    explicit WriteLane(size_t capacity) : queue(capacity) {}
    OrderedQueue queue;
    // Pushed to the crypto queue to have a worker flush the lane; at most
    // once at a time (scheduled), its `peer` keeps the peer alive meanwhile.
    Element token;
    std::atomic<bool> scheduled{false};
  };
  std::vector<std::unique_ptr<WriteLane>> writes_;

 public:
  OrderedQueue inbound{kMaxPeerQueue};
};

}  // namespace zanthera::platform::wireguard

#pragma once
// Device: a userspace WireGuard interface on a TUN device and a bind.
//
//   auto dev = Device::Create(tun, NewUdpBind(), logger);
//   dev->IpcSet("private_key=<hex>\nlisten_port=51820\n");
//   dev->Up();
//   ...
//   dev->Close();   // also closes the TUN device and the bind
//
// Lifecycle:
//
//   DOWN --Up()--> UP --Down()--> DOWN
//     \            |
//      `--Close()--+--> CLOSED (final; Done() ends)
//
// Up opens the bind on the configured port and starts one receive task per
// receive function; Down closes the bind and stops them. The device closes
// itself when its TUN device fails (Done() tells the owner). Configuration
// goes through the control protocol (IpcSet/IpcGet, uapi.h).
//
// Tasks the device owns (all stopped and joined by Close):
//   - TUN reader: batches of packets from the host -> allowed-IPs -> peer -> encrypt
//   - TUN event reader: MTU changes
//   - one receive task per bind receive function: messages -> handshake
//     queue or decrypt
//   - handshake worker: initiations, responses, cookie replies
//   - crypto workers (one per core by default): seal and open, in parallel,
//     and flush the peers' lanes (send, write to the TUN device)
//   - timer task: the protocol's timers, on core::MonoNow / core::Sleep, so a
//     core::FakeClock drives them in tests
//
// Thread-safe: every public method may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "platform/wireguard/allowed_ips.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/pipeline.h"
#include "platform/wireguard/timers.h"
#include "platform/wireguard/tun.h"

namespace zanthera::platform::wireguard {

class Peer;

// The device's log: two levels as function values; an empty function
// discards that level. Lines never carry key material.
struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;

  template <class... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
};

struct DeviceOptions {
  // Crypto worker threads; 0: one per core.
  int workers = 0;
  // Lanes each peer spreads its flows over, each direction; 0: one per
  // worker. At most kMaxPeerLanes.
  int lanes = 0;
};

// Counters of what the device dropped and answered; read by tests and
// diagnostics.
struct DeviceStats {
  std::atomic<uint64_t> unknown_type{0};      // messages of no known type (reserved bytes included)
  std::atomic<uint64_t> truncated{0};         // messages too short for their type
  std::atomic<uint64_t> unknown_index{0};     // transport data for no live session
  std::atomic<uint64_t> auth_failed{0};       // transport data that did not authenticate
  std::atomic<uint64_t> replayed{0};          // authenticated but already seen or too old
  std::atomic<uint64_t> invalid_mac{0};       // handshake messages with a wrong mac1
  std::atomic<uint64_t> handshake_failed{0};  // handshake messages that did not verify
  std::atomic<uint64_t> cookie_replies_sent{0};
  std::atomic<uint64_t> cookie_replies_received{0};
  std::atomic<uint64_t> rate_limited{0};         // handshakes over a source's rate under load
  std::atomic<uint64_t> disallowed_source{0};    // decrypted packets from outside the peer's allowed IPs
  std::atomic<uint64_t> no_route{0};             // outgoing packets no peer's allowed IPs cover
  std::atomic<uint64_t> staged_dropped{0};       // packets waiting for a handshake, dropped oldest first
  std::atomic<uint64_t> outbound_queue_full{0};  // packets from the TUN device dropped: a peer's queue was full
  std::atomic<uint64_t> inbound_queue_full{0};   // received packets dropped: a peer's queue was full
  // Times a producer found a peer's queue full and waited for room (back-
  // pressure; no loss unless the wait ran out, counted as *_queue_full).
  std::atomic<uint64_t> outbound_queue_waits{0};
  std::atomic<uint64_t> inbound_queue_waits{0};
  std::atomic<uint64_t> oversized{0};       // packets from the TUN device larger than kMaxContentSize
  std::atomic<uint64_t> interface_down{0};  // received packets dropped: the TUN interface was down
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
                                        DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind, marks it when a mark is configured, and starts
  // receiving. Failure: the bind's listen error, or "set mark: <cause>"
  // (the bind is closed again).
  core::Result<void> Up();
  // Closes the bind; sessions are forgotten.
  core::Result<void> Down();
  // Stops everything and closes the TUN device and the bind. Idempotent:
  // a call while another thread closes the device returns once that close
  // has stopped every task.
  void Close();
  // Ends when the device closed (by Close or because its TUN device failed).
  core::Context Done() const { return done_ctx_; }

  // Applies the body of a set operation (lines "key=value"). Lines before a
  // rejected one stay applied. Failure carries an IpcError (uapi.h).
  core::Result<void> IpcSet(std::string_view text);
  // Who reads a get operation: this program, which takes a carrier route's
  // name back as the endpoint, or a tool on the control socket (wg(8)), which
  // takes only numeric "ip:port" endpoints and fails on anything else, so a
  // route name is left out there.
  enum class GetReader { kProgram, kControlSocket };
  // The body of a get operation, without the closing "errno=0" line.
  core::Result<std::string> IpcGet(GetReader reader = GetReader::kProgram);
  // The reply to one whole request on the control socket: its first line
  // ("get=1" or "set=1") and the lines after it, without the empty line that
  // ends it. The reply ends with "errno=N" and an empty line.
  std::string IpcReply(std::string_view request);

  // Closes and reopens the bind (after its routes changed, or a rebind).
  // No-op while down, except after a failed reopen: the device is then down
  // with its transport closed, and the next BindUpdate (or Up) tries again.
  // A refused mark fails the reopen as a failed open does.
  core::Result<void> BindUpdate();
  core::Result<void> BindSetMark(uint32_t mark);

  const DeviceStats& Stats() const { return stats_; }
  // The capacity of each of a peer's queues: its inbound queue and each
  // outbound and write lane (fixed at creation from the batch sizes and the
  // number of workers).
  size_t PeerQueueSize() const { return peer_queue_size_; }
  // How many lanes each peer spreads its flows over, each direction (fixed
  // at creation: one per worker, up to kMaxPeerLanes).
  size_t PeerLanes() const { return peer_lanes_; }
  // The peer with this public key, or null.
  std::shared_ptr<Peer> LookupPeer(const Key& pub) const;
  // What the bind did on its own to get packets out (resends, segmentation).
  const BindStats& SendStats() const { return bind_->Stats(); }
  // Every counter of Stats() and SendStats() as "name=value" words, for a
  // log line ("no_route=0 ... unsegmented_resends=3 ...").
  std::string StatsLine() const;
  const std::shared_ptr<Tun>& TunDevice() const { return tun_; }
  // The port the bind listens on while up.
  uint16_t ListenPort() const;

  // ---- Used by Peer and the pipelines ----
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
  };
  uint32_t NewIndex(const std::shared_ptr<Peer>& peer);
  void SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> kp);
  void RemoveIndex(uint32_t index);
  bool LookupIndex(uint32_t index, IndexEntry& out) const;

  StaticIdentity Identity() const;
  core::Result<void> SendToEndpoint(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep);
  ElementPool& Pool() { return pool_; }
  CryptoQueue& Crypto() { return crypto_; }
  AllowedIPs& Routes() { return allowed_ips_; }
  const Logger& Log() const { return log_; }
  // Queues a peer's timer for `due` (DeadlineTimer::Encode) and wakes the
  // timer task when that is earlier than what it waits for.
  void ScheduleTimer(std::weak_ptr<Peer> peer, TimerKind kind, int64_t due);
  int MTU() const { return mtu_.load(std::memory_order_relaxed); }
  // Packets waiting for a handshake on all peers (bounded by kMaxStagedTotal).
  std::atomic<size_t>& StagedTotal() { return staged_total_; }
  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  DeviceStats& MutableStats() { return stats_; }

 private:
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options);
  void Start(int workers);

  // Tasks.
  void RunTunReader(size_t queue);
  void RunTunEvents();
  void RunReceiver(ReceiveFunc recv);
  // Starts a receive task per function (owner: this device, under state_mu_).
  void StartReceiversLocked(const std::vector<ReceiveFunc>& receivers);
  void RunHandshakeWorker();
  void RunCryptoWorker();
  void RunTimers();

  // Receive path (receive.cpp).
  void HandleHandshakeMessage(std::vector<uint8_t>& msg, const EndpointPtr& src);
  void HandleInitiation(std::span<const uint8_t, kMessageInitiationSize> msg, const EndpointPtr& src);
  void HandleResponse(std::span<const uint8_t, kMessageResponseSize> msg, const EndpointPtr& src);
  void HandleCookieReply(std::span<const uint8_t, kMessageCookieReplySize> msg);
  bool UnderLoad();
  bool CheckCookieOrReply(std::span<const uint8_t> msg, uint32_t sender, const EndpointPtr& src);

  // Configuration (uapi.cpp).
  core::Result<void> SetPrivateKeyLocked(const Key& key);
  std::shared_ptr<Peer> NewPeerLocked(const Key& pub);
  void RemovePeerLocked(const Key& pub);
  void RemoveAllPeersLocked();
  std::vector<std::shared_ptr<Peer>> PeersSnapshot() const;
  core::Result<void> UpLocked();
  core::Result<void> DownLocked();
  core::Result<void> BindUpdateLocked();
  // Applies the configured mark (none for 0) to the open bind; failure:
  // "set mark: <the bind's error>".
  core::Result<void> MarkBindLocked();
  void StopReceiversLocked();

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  Logger log_;
  DeviceStats stats_;
  size_t peer_queue_size_ = kMaxPeerQueue;  // set by Create before any peer exists
  size_t peer_lanes_ = 1;                   // set by Create before any peer exists
  std::atomic<int> mtu_;
  std::atomic<size_t> staged_total_{0};

  // Serialises configuration and state changes: Up, Down, Close, IpcSet,
  // BindUpdate. Never held by the data path, nor by IpcGet (a long listing
  // must not hold up a set).
  std::mutex state_mu_;
  bool closed_ = false;  // guarded by state_mu_
  // Every task has been joined (Close is done); stopped_cv_ tells waiters.
  bool stopped_ = false;  // guarded by state_mu_
  std::condition_variable stopped_cv_;
  // Set first thing by Close, before anything is torn down, so a task that
  // sees its source fail can tell a shutdown from a fault.
  std::atomic<bool> closing_{false};
  std::atomic<bool> up_{false};          // written under state_mu_
  uint16_t listen_port_ = 0;             // guarded by state_mu_: configured
  std::atomic<uint16_t> bound_port_{0};  // written under state_mu_
  // The bind's BatchSize as of its last Open: no Send carries more.
  std::atomic<size_t> send_batch_{kMaxBatchSize};  // written under state_mu_
  std::atomic<uint32_t> fwmark_{0};                // written under state_mu_
  bool reopen_failed_ = false;                     // guarded by state_mu_: BindUpdate could not reopen the bind
  std::vector<std::thread> receivers_;             // guarded by state_mu_

  // The static identity; read by the handshake paths.
  mutable std::shared_mutex identity_mu_;
  StaticIdentity identity_;  // guarded by identity_mu_
  CookieChecker cookie_checker_;
  HandshakeRateLimiter rate_limiter_;

  // Peers by public key, and in creation order for the get operation.
  using PeerOrder = std::list<std::shared_ptr<Peer>>;
  struct PeerSlot {
    std::shared_ptr<Peer> peer;
    PeerOrder::iterator order;
  };
  mutable std::shared_mutex peers_mu_;
  std::map<Key, PeerSlot> peers_;  // guarded by peers_mu_
  PeerOrder peer_order_;           // guarded by peers_mu_

  // Session and handshake indices.
  mutable std::shared_mutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_;  // guarded by index_mu_

  AllowedIPs allowed_ips_;
  ElementPool pool_{kMaxPooledMessages};
  CryptoQueue crypto_;

  // Handshake messages waiting for the handshake worker.
  std::mutex hs_mu_;
  std::condition_variable hs_cv_;
  std::deque<std::pair<std::vector<uint8_t>, EndpointPtr>> hs_queue_;  // guarded by hs_mu_
  bool hs_closed_ = false;                                             // guarded by hs_mu_
  std::atomic<int64_t> under_load_until_{0};                           // MonoNow nanoseconds

  // The timer task's queue, earliest first; entries may be stale (see timers.h).
  struct QueuedTimer {
    int64_t due;
    std::weak_ptr<Peer> peer;
    TimerKind kind;
    bool operator>(const QueuedTimer& o) const { return due > o.due; }
  };
  core::Wakeup timer_wake_;
  std::mutex timer_mu_;
  std::priority_queue<QueuedTimer, std::vector<QueuedTimer>, std::greater<>> timer_queue_;  // guarded by timer_mu_
  int64_t timer_waiting_for_ = INT64_MAX;  // guarded by timer_mu_: the due time the task sleeps until
  std::thread::id timer_thread_;           // guarded by timer_mu_
  // Wakes the task for a timer queued earlier than it sleeps until.
  core::Context alarm_;                 // guarded by timer_mu_
  std::function<void()> cancel_alarm_;  // guarded by timer_mu_
  core::CancelRegistration alarm_reg_;  // guarded by timer_mu_
  int64_t alarm_due_ = INT64_MAX;       // guarded by timer_mu_

  core::Context done_ctx_;
  std::function<void()> cancel_done_;
  std::vector<std::thread> threads_;  // everything but the receivers; joined by Close
};

}  // namespace zanthera::platform::wireguard

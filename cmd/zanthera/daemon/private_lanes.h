#pragma once
// Private lanes: the two ways this device reaches its workspace's private
// network, and the loopback broker the local engine sends private flows to.
//
//   lane 0: the device's own WireGuard interface; sockets leave from the
//           device's overlay address and the system routes them into it
//   lane 1: an in-process WireGuard overlay under the device's second
//           identity, turned on and off by the control plane
//
//   engine --SOCKS5--> broker (127.0.0.1:port) --lane set--> lane 0 | lane 1
//
//   ZA_ASSIGN_OR_RETURN(auto lanes, newDesktopPrivateLaneRuntime(ex, ctx, &identity, protect));
//   auto [enabled, err] = lanes->refresh(&resp, &doc);     // after every poll
//   lanes->probe("100.64.0.2:1080");                         // every pass
//   compile.OverlayProxy = lanes->proxyAddress();
//   lanes->close();
//
// Lane one's states:
//
//   off --refresh with lanes--> on --refresh without lanes--> draining
//    ^                          ^  \__ network change / failed apply /     |
//    |                          |      3rd failed probe: unhealthy         |
//    +----- 300 s later --------+-------- refresh with lanes (re-apply) ---+
//
// Thread-safety: the runtime's `mu_` guards every field below it; the
// daemon's main task calls refresh, networkChanged, probe, proxyAddress and
// close; the drain timer runs on a thread of its own and takes `mu_`; the
// broker's connection tasks use only the lane set (which has its own lock)
// and lane zero's source (under lane zero's own lock). Nothing blocking
// (dials, probes, closing an overlay) runs under `mu_`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "device/engine/lane_set.h"
#include "device/exit/server.h"
#include "device/networkpolicy/wireguard.h"
#include "device/tunnel/applier/applier_bind.h"
#include "platform/net/addr.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"

namespace zanthera::v1 {
class GetNetworkConfigResponse;
class NetworkConfig;
}  // namespace zanthera::v1
namespace zanthera::zantheraclient {
struct Identity;
}

namespace zanthera::cmd {

namespace asio = boost::asio;

inline constexpr uint32_t kLaneZero = 0;
inline constexpr uint32_t kLaneOne = 1;
// How long a disabled lane one stays open for a change of mind.
inline constexpr std::chrono::seconds kLaneDrain{300};
inline constexpr auto kLaneProbeTimeout = std::chrono::seconds(3);
inline constexpr size_t kLaneProbeSize = 64;
// Failed probes in a row that a healthy lane one survives.
inline constexpr int kLaneProbeTolerance = 2;

// A lane: the engine's dialer plus connected UDP, which the broker needs for
// its associations (one Write one datagram).
class privateLaneDialer : public clientengine::OverlayDialer {
 public:
  // A UDP socket through the lane, connected to `destination` ("host:port").
  virtual asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx,
                                                                                  std::string destination) = 0;
};

// Lane zero: sockets bound to the device's overlay address. Thread-safe.
class kernelOverlayLane final : public privateLaneDialer {
 public:
  explicit kernelOverlayLane(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // An IPv4 address, or a prefix whose address is taken ("100.64.0.7/32");
  // anything else: "private lanes: lane zero has invalid IPv4 overlay
  // address %q" (IPv4-mapped IPv6 included).
  [[nodiscard]] core::Result<void> setSource(std::string_view text);
  // The source with port 0 for "tcp*" and "udp*" networks. Failures:
  // "private lanes: lane zero has no overlay address", "private lanes:
  // unsupported network %q".
  [[nodiscard]] core::Result<net::AddrPort> local(std::string_view network) const;

  // "tcp*": a stream; "udp*": a connected UDP socket as a stream that keeps
  // datagram boundaries. Bounded by ctx.
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx, std::string network,
                                                                          engine::Socksaddr destination) override;
  // A UDP socket bound to the source (system-chosen port); the destination
  // is not used.
  asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(
      core::Context ctx, engine::Socksaddr destination) override;
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx,
                                                                          std::string destination) override;

 private:
  asio::any_io_executor executor_;
  mutable std::shared_mutex mu_;
  core::IPAddr source_;  // guarded by mu_; invalid until set
};

// What lane one's overlay offers here; the netstack overlay is the real one.
class privateLaneOverlay : public privateLaneDialer {
 public:
  virtual core::Result<void> Apply(const networkpolicy::WGConfig& config) = 0;
  // May block (a stalled carrier); never called under the runtime's lock.
  virtual core::Result<void> Close() = 0;
  virtual core::Result<void> NetworkChanged() = 0;
};

// Builds lane one's overlay for a configuration.
using privateLaneOverlayFactory = std::function<core::Result<std::shared_ptr<privateLaneOverlay>>(
    const networkpolicy::WGConfig& config, const net::ProtectFunc& protect)>;
// The netstack overlay on `executor` over the carrier bind `bind` builds
// (null: the hybrid carrier bind), no given transport.
privateLaneOverlayFactory NetstackLaneOverlayFactory(asio::any_io_executor executor,
                                                     zantheraclient::CarrierBindFactory bind = {});

// The broker's dialer: every flow goes through the lane the lane set picks
// for its source and destination.
class desktopLaneBridge final : public clientexit::Dialer {
 public:
  explicit desktopLaneBridge(std::shared_ptr<clientengine::LaneSet> lanes) : lanes_(std::move(lanes)) {}

  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string address,
                                                                      std::string source) override;
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx, std::string address,
                                                                          std::string source) override;

 private:
  std::shared_ptr<clientengine::LaneSet> lanes_;
};

class desktopPrivateLaneRuntime {
 public:
  struct Options {
    asio::any_io_executor executor;
    core::Context ctx;                                   // the broker's base context
    const zantheraclient::Identity* identity = nullptr;  // must outlive the runtime
    net::ProtectFunc protect;                            // lane one's carrier sockets; may be empty
    privateLaneOverlayFactory overlays;                  // null: the netstack overlay
  };

  ~desktopPrivateLaneRuntime();  // close()
  desktopPrivateLaneRuntime(const desktopPrivateLaneRuntime&) = delete;
  desktopPrivateLaneRuntime& operator=(const desktopPrivateLaneRuntime&) = delete;

  // Lane one on or off as the response lists private lanes; true when this
  // call enabled the broker for the first time. Failures: lane zero's
  // setSource, "private lanes: Control enabled lane one but the durable
  // identity has no key", "private lanes: no workspace config is available
  // for lane one", the compile's, the overlay's apply or creation (a failed
  // compile or apply marks lane one unhealthy).
  [[nodiscard]] core::Result<bool> refresh(const v1::GetNetworkConfigResponse* resp, const v1::NetworkConfig* current);
  // The broker's address once lane one was enabled, else the zero address.
  net::AddrPort proxyAddress() const;
  // Where the broker listens, enabled or not.
  net::AddrPort brokerAddress() const { return address_; }
  // Marks lane one unhealthy and tells its overlay.
  [[nodiscard]] core::Result<void> networkChanged();
  // One UDP echo probe of lane one to `destination`; blocks up to about 6 s.
  // Never call from the executor's threads.
  void probe(const std::string& destination);
  void recordProbeResult(const std::shared_ptr<privateLaneOverlay>& overlay, bool success);
  // Stops the drain, closes the broker and then lane one's overlay; both
  // errors joined.
  [[nodiscard]] core::Result<void> close();

  // For tests and status: the lane set and lane zero.
  clientengine::LaneSet& lanes() { return *selector_; }
  kernelOverlayLane& primary() { return *primary_; }
  bool laneOneOpen() const;
  int probeFailures() const;

 private:
  friend core::Result<std::unique_ptr<desktopPrivateLaneRuntime>> newDesktopPrivateLaneRuntime(Options options);
  explicit desktopPrivateLaneRuntime(Options options);
  void disableLocked();
  void stopDrainLocked();
  // The drain thread's body: at `due`, close lane one unless called off.
  void drainAfter(uint64_t id, const core::Context& ctx, core::MonoTime due,
                  const std::weak_ptr<privateLaneOverlay>& overlay);

  Options options_;
  core::Wakeup flow_failed_;  // the broker's failure signal; outlives it
  std::shared_ptr<kernelOverlayLane> primary_;
  std::shared_ptr<clientengine::LaneSet> selector_;
  std::unique_ptr<clientexit::Server> server_;
  net::AddrPort address_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<privateLaneOverlay> aux_;
  std::optional<networkpolicy::WGConfig> cfg_;
  // The pending close of lane one: its cancel, and the drain's number (a
  // finished drain only clears its own).
  std::function<void()> drain_cancel_;
  uint64_t drain_id_ = 0;
  bool draining_ = false;
  int failures_ = 0;
  bool proxied_ = false;
  struct drainThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::map<uint64_t, drainThread> drains_;  // by drain number; joined outside mu_
  // Joins the drain threads that have finished; call without mu_.
  void reapDrains();
};

// Lane zero on the identity's overlay address, the lane set, and the broker
// listening on 127.0.0.1. Failures: setSource's, the lane set's, "start
// private lane broker: %w".
[[nodiscard]] core::Result<std::unique_ptr<desktopPrivateLaneRuntime>> newDesktopPrivateLaneRuntime(
    desktopPrivateLaneRuntime::Options options);

}  // namespace zanthera::cmd

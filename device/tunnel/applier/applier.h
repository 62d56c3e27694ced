#pragma once
// Appliers: bring a compiled WireGuard configuration up on this device and
// keep it converged on every later Apply.
//
//   auto core = std::make_unique<WgctrlApplier>();
//   core->Device = "za0";
//   core->ForceUserspace = true;
//   LinuxUserspaceApplier applier(std::move(core), protect);   // hybrid carrier bind
//   if (auto r = applier.Apply(cfg); !r) log(r.error().Message());
//   ...
//   applier.Detach();   // then the host deletes the interface (DeleteTunnelLink)
//
// Callers hold an Applier and ask for optional capabilities at run time
// (dynamic_cast, or the package helpers below).
//
// WgctrlApplier serialises every operation with one mutex, so a statistics
// read waits for a running Apply. LinuxUserspaceApplier has no lock of its
// own: Apply and RefreshWGTLS run on the daemon's main task only; the
// capability calls only read the bind, which is set once, and the bind is
// safe for concurrent use.
//
// LinuxUserspaceApplier states:
//
//   UNBOUND --first Apply that builds the bind--> RUNNING <--+
//      ^  \__ bind creation failed: stays          |  device died: next Apply
//      |                                           v  rebuilds it (same bind)
//      +--(never)                               DEVICE DEAD
//   RUNNING / DEVICE DEAD --Detach--> DETACHED (final)

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "device/networkpolicy/wireguard.h"
#include "device/tunnel/applier/applier_bind.h"
#include "device/tunnel/applier/carrier_bind_factory.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/netlink/netlink.h"
#include "platform/wireguard/bind.h"

namespace zanthera::platform::wireguard {
class Device;
class UAPIServer;
}  // namespace zanthera::platform::wireguard

namespace zanthera::zantheraclient {

class plainTUN;

// ---- The contract and its optional capabilities ----

class Applier {
 public:
  virtual ~Applier() = default;
  virtual core::Result<void> Apply(const networkpolicy::WGConfig& config) = 0;
};

class EndpointPreparer {
 public:
  virtual ~EndpointPreparer() = default;
  virtual core::Result<void> PrepareEndpoint(const core::Context& ctx, std::string_view endpoint) = 0;
};

class StreamSessionRefresher {
 public:
  virtual ~StreamSessionRefresher() = default;
  virtual StreamSessionRefresh RefreshStreamSession(const core::Context& ctx, std::string_view endpoint) = 0;
};

class StreamSessionReporter {
 public:
  virtual ~StreamSessionReporter() = default;
  virtual std::optional<uint64_t> StreamSessionGeneration(std::string_view endpoint) = 0;
};

class UserspaceRebinder {
 public:
  virtual ~UserspaceRebinder() = default;
  virtual core::Result<void> RebindUserspace() = 0;
};

class userspaceTunnel {
 public:
  virtual ~userspaceTunnel() = default;
  // The device's get-operation text.
  virtual core::Result<std::string> UserspaceIPC() = 0;
};

class CarrierDialReporter {
 public:
  virtual ~CarrierDialReporter() = default;
  virtual std::vector<clientstate::CarrierDial> CarrierDials() = 0;
};

class WGTLSRefresher {
 public:
  virtual ~WGTLSRefresher() = default;
  // Fresh carrier credentials of an unchanged network document.
  virtual void RefreshWGTLS(const networkpolicy::WGConfig& config) = 0;
};

// The applier's PrepareEndpoint; without the capability
// "applier does not support endpoint preparation".
core::Result<void> PrepareEndpoint(const core::Context& ctx, Applier& applier, std::string_view endpoint);

// Whether the applier refreshes stream sessions, and its result.
struct RefreshStreamSessionResult {
  bool supported = false;
  StreamSessionRefresh refresh;
};
RefreshStreamSessionResult RefreshStreamSession(const core::Context& ctx, Applier& applier, std::string_view endpoint);

// The applier's StreamSessionGeneration; none without the capability.
std::optional<uint64_t> ActiveStreamSessionGeneration(Applier& applier, std::string_view endpoint);

// ---- WgctrlApplier ----

// The device, link, address and route work. With ForceUserspace the
// userspace device always runs; without it the interface is a kernel
// WireGuard link configured over generic netlink (kernel_wg.h), and a kernel
// without WireGuard gets the userspace device on a TUN of that name with a
// plain UDP bind (plain_bind.h) instead.
class WgctrlApplier : public Applier, public userspaceTunnel {
 public:
  WgctrlApplier();
  ~WgctrlApplier() override;
  WgctrlApplier(const WgctrlApplier&) = delete;
  WgctrlApplier& operator=(const WgctrlApplier&) = delete;

  // Set by the creator before the first call.
  std::string Device = "za0";
  bool EchoUDPProbes = false;
  bool ForceUserspace = false;
  // Where the control socket "<Device>.sock" lives.
  std::string SocketDir = "/var/run/wireguard";

  // Reap a dead device, start the userspace device when none runs (deleting
  // a leftover WireGuard or TUN link of that name first), then link MTU,
  // control text, address, link up and routes. Stops at the first failure.
  core::Result<void> Apply(const networkpolicy::WGConfig& config) override;

  // Closes the control socket, the userspace device and its TUN device (if
  // any) and records `bind` for the next device (null: a plain UDP bind).
  void SetUserspaceBind(std::shared_ptr<platform::wireguard::Bind> bind);
  // The wanted MTU (0 or less: 1420); a running device is told at once.
  void SetUserspaceMTU(int mtu);
  // Asks a running device to re-open its bind. Failure:
  // "zantheraclient: republish %s transport routes: %w".
  core::Result<void> BindUpdate();
  // Failure without a device: "userspace WireGuard device is not running".
  core::Result<std::string> UserspaceIPC() override;
  int effectiveMTU() const;

 private:
  struct Resolved;
  core::Result<void> ApplyLocked(const networkpolicy::WGConfig& config, const Resolved& resolved);
  void reapDeadUserspaceLocked();
  core::Result<void> startUserspaceLocked();
  void closeUserspaceLocked();
  core::Result<netlink::LinkInfo> ensureLinkLocked();
  core::Result<void> configureUserspaceLocked(const networkpolicy::WGConfig& config, const Resolved& resolved);
  core::Result<void> ensureAddressLocked(const netlink::LinkInfo& link, const networkpolicy::WGConfig& config);
  core::Result<void> ensureRoutesLocked(const netlink::LinkInfo& link, const networkpolicy::WGConfig& config);
  // Kernel mode (ForceUserspace off): a kernel WireGuard link, or the
  // userspace device on a TUN when the kernel has no WireGuard.
  core::Result<void> applyKernelLocked(const networkpolicy::WGConfig& config, const Resolved& resolved);
  core::Result<netlink::LinkInfo> createKernelLinkLocked();

  mutable std::mutex mu_;  // guards everything below and every operation
  int mtu_ = 0;
  std::shared_ptr<platform::wireguard::Device> userspace_;
  std::unique_ptr<platform::wireguard::UAPIServer> uapi_;
  std::shared_ptr<plainTUN> tun_;
  std::shared_ptr<platform::wireguard::Bind> bind_;
};

// ---- LinuxUserspaceApplier ----

class LinuxUserspaceApplier : public Applier,
                              public EndpointPreparer,
                              public StreamSessionRefresher,
                              public StreamSessionReporter,
                              public UserspaceRebinder,
                              public userspaceTunnel,
                              public CarrierDialReporter,
                              public WGTLSRefresher {
 public:
  // `core` must have ForceUserspace set; `protect` may be empty. The
  // factory builds the carrier bind on the first apply; tests give their
  // own.
  LinuxUserspaceApplier(std::unique_ptr<WgctrlApplier> core, ProtectFunc protect,
                        CarrierBindFactory factory = HybridCarrierBindFactory());

  // Carrier spec through the pool; build the bind on the first apply
  // ("create transport bind: %w", nothing changed), converge it on a new
  // key, refresh credentials otherwise; lower the MTU; activate the peers'
  // routes; then the core's Apply.
  core::Result<void> Apply(const networkpolicy::WGConfig& config) override;
  void RefreshWGTLS(const networkpolicy::WGConfig& config) override;
  core::Result<void> PrepareEndpoint(const core::Context& ctx, std::string_view endpoint) override;
  StreamSessionRefresh RefreshStreamSession(const core::Context& ctx, std::string_view endpoint) override;
  std::optional<uint64_t> StreamSessionGeneration(std::string_view endpoint) override;
  // Never fails.
  core::Result<void> RebindUserspace() override;
  std::vector<clientstate::CarrierDial> CarrierDials() override;
  core::Result<std::string> UserspaceIPC() override;
  // Closes the control socket and the device (and with it the TUN device
  // and the bind); the applier is not used afterwards.
  void Detach();

  WgctrlApplier& Core() { return *core_; }

 private:
  UserspaceBindSpec carrierSpec(const networkpolicy::WGConfig& config);

  std::unique_ptr<WgctrlApplier> core_;
  CarrierPool pool_;
  ProtectFunc protect_;
  CarrierBindFactory factory_;
  std::string bindKey_;
  // Set once, by the first successful apply; read by the capability calls
  // from any task.
  std::atomic<std::shared_ptr<platform::wireguard::Bind>> bind_;
  int mtu_ = 0;
};

}  // namespace zanthera::zantheraclient

#pragma once
// NetstackOverlay: a second WireGuard overlay inside the process. Its
// userspace device's TUN side is an in-memory link into the userspace
// TCP/IP stack (platform/netstack), its transport the carrier bind (or a
// transport given to it); no kernel interface or route is involved, and
// connections into the overlay are ordinary dial and listen calls.
//
// Only data-plane code includes this header (it needs Asio).
//
//   ZA_ASSIGN_OR_RETURN(auto overlay, NetstackOverlay::Create(rt.Executor(), &cfg, protect, factory));
//   auto conn = co_await overlay->DialContext(ctx, "tcp", "10.99.0.1:8080");   // OverlayConn
//   auto pc = overlay->ListenPacket(ctx, "10.99.0.1:53");
//   overlay->Apply(&next_cfg);
//   overlay->Close();
//
// One overlay per process may be open at a time (the stack is one per
// process); a second is refused until the first is closed.
//
// Thread-safety: Apply and NetworkChanged are serialised by a lock; dial,
// listen and the reports take none (the stack and the device are safe for
// concurrent use); Close may be called from any thread, any number of times.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "device/networkpolicy/wireguard.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_bind.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"
#include "platform/netstack/netstack.h"
#include "platform/wireguard/tun.h"

namespace zanthera::platform::wireguard {
class Device;
}

namespace zanthera::zantheraclient {

inline constexpr char kOverlayTunName[] = "zanthera-overlay";
inline constexpr size_t kOverlayLinkQueue = 256;

// The TUN device the overlay's WireGuard device reads and writes: the
// stack's link. One "up" event at creation; Close ends a blocked Read.
class netstackTun final : public platform::wireguard::Tun {
 public:
  netstackTun(std::shared_ptr<netstack::Stack> ep, int mtu);
  int File() const override { return -1; }
  // The next packet the stack sends, whole, into the first buffer from
  // `offset`. After Close: core::NetClosed() at once.
  core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  // Injects every IPv4 or IPv6 packet into the stack; other versions are
  // dropped without error. Returns how many were injected.
  core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return kOverlayTunName; }
  platform::wireguard::TunEventQueue& Events() override { return events_; }
  // Always succeeds; later calls do nothing.
  core::Result<void> Close() override;
  size_t BatchSize() const override { return 1; }

 private:
  std::shared_ptr<netstack::Stack> ep_;
  int mtu_;
  platform::wireguard::TunEventQueue events_{1};
  core::Context ctx_;
  std::function<void()> cancel_;
  std::once_flag closeOnce_;
};

// A dialled connection: a stream for "tcp*", a connected packet socket for
// "udp*".
using OverlayConn = std::variant<std::unique_ptr<net::Stream>, std::unique_ptr<net::PacketConn>>;

class NetstackOverlay : public userspaceTunnel, public CarrierDialReporter {
 public:
  // Builds the overlay of `config` (its interface address is the overlay's
  // own, /32 or /128). The transport is `transport` when given, else the
  // carrier bind `factory` builds from the configuration's routes, with
  // `protect` on its outer sockets. Failures: "overlay: no config",
  // "overlay: config carries no overlay address", "overlay: create carrier
  // bind: %w", "overlay: create nic: %v" (a second overlay in the process
  // among them), "overlay: render wireguard config: %w", "overlay: apply
  // wireguard config: %w", "overlay: bring device up: %w"; whatever was
  // built is closed again.
  static core::Result<std::unique_ptr<NetstackOverlay>> Create(
      boost::asio::any_io_executor executor, const networkpolicy::WGConfig* config, ProtectFunc protect,
      CarrierBindFactory factory, std::shared_ptr<platform::wireguard::Bind> transport = nullptr);
  ~NetstackOverlay() override;  // Close
  NetstackOverlay(const NetstackOverlay&) = delete;
  NetstackOverlay& operator=(const NetstackOverlay&) = delete;

  // Converges the carrier routes (a new route: one more carrier and one
  // transport rebuild), activates the peers' routes and applies the
  // configuration, removing peers that left it. Failures: "overlay: apply
  // without a config", "overlay: update carrier routes: %w", "overlay:
  // render wireguard config: %w", "overlay: apply wireguard config: %w".
  core::Result<void> Apply(const networkpolicy::WGConfig* config);
  // Rebuilds the transport after the host's network changed. Failure:
  // "overlay: rebind carrier sockets: %w".
  core::Result<void> NetworkChanged();

  // "tcp", "tcp4", "tcp6": a stream; "udp", "udp4", "udp6": a connected
  // packet socket. The destination is a literal address and port (the
  // address decides the family; IPv4-mapped counts as IPv4). Failures:
  // "overlay: destination %q is not an address", "overlay: unsupported
  // network %q", the stack's (ctx's error, ECONNREFUSED, ...).
  boost::asio::awaitable<core::Result<OverlayConn>> DialContext(core::Context ctx, std::string network,
                                                                std::string destination);
  // An unconnected UDP socket for traffic towards `destination`.
  core::Result<std::unique_ptr<net::PacketConn>> ListenPacket(const core::Context& ctx, std::string_view destination);
  // Listens at the overlay address; accept with netstack::AcceptStream.
  // Failure: "overlay: listen on %s:%d: %w".
  core::Result<std::unique_ptr<netstack::TCPListener>> ListenTCP(uint16_t port);

  // The endpoint text of the first peer that has one ("" when none).
  core::Result<std::string> LiveEndpoint();
  core::Result<std::string> UserspaceIPC() override;
  int MTU() const { return mtu_; }
  std::vector<clientstate::CarrierDial> CarrierDials() override;
  const core::IPAddr& Address() const { return local_; }

  // Closes the device (and with it its transport), the TUN device and the
  // stack: open connections break, blocked reads and accepts end with
  // core::NetClosed(). Never fails; later calls do nothing.
  void Close();

 private:
  NetstackOverlay() = default;
  UAPIEndpointOptions endpointOptions() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<netstack::Stack> stack_;
  std::shared_ptr<netstackTun> tun_;
  std::shared_ptr<platform::wireguard::Device> dev_;
  std::shared_ptr<platform::wireguard::Bind> bind_;
  core::IPAddr local_;
  std::mutex applyMu_;  // serialises Apply and NetworkChanged; guards pool_ and bindKey_
  CarrierPool pool_;
  std::string bindKey_;
  int mtu_ = kDefaultTunnelMTU;
  ProtectFunc protect_;
  std::once_flag closeOnce_;
};

}  // namespace zanthera::zantheraclient

#pragma once
// Kernel WireGuard: creating the interface (RTM_NEWLINK of kind
// "wireguard") and configuring and reading it over WireGuard's generic
// netlink family (libmnl).
//
//   ZA_RETURN_IF_ERROR(CreateKernelLink("za0", 1420));    // EOPNOTSUPP: no module
//   ZA_ASSIGN_OR_RETURN(auto client, WireGuardNetlink::Open());
//   auto peers = client->Peers("za0");                    // Result<vector<PeerStat>>
//   client->Configure("za0", device_config);
//
// Configuration updates peers in place: replace-peers is never sent, a
// peer that stays keeps its session, and departed peers are removed by
// remove-me entries after the configured ones. A configuration larger than
// one netlink message is split over several, each within the socket buffer;
// a peer cut between two messages continues in the next with its key and
// its remaining allowed addresses only.
//
// Every call opens its own socket in the caller's network namespace and
// waits at most netlink::kReplyTimeout for the kernel, so all of it is
// thread-safe and nothing hangs when the kernel lacks WireGuard: the family
// lookup fails with ENOENT.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "device/networkpolicy/wireguard.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/wireguard/crypto.h"

struct nlmsghdr;

namespace zanthera::zantheraclient {

// The outer-socket mark of a kernel device that answers UDP echo probes.
inline constexpr uint32_t kEchoFirewallMark = 0x5A410001;

// Asks the kernel for a WireGuard link named `name` with `mtu` (create,
// exclusive, acknowledge); nothing else is set. A kernel without WireGuard
// refuses with EOPNOTSUPP, one without the privilege with EPERM; the errno
// is kept (core::ErrnoOf).
core::Result<void> createWireGuardLink(std::string_view name, int mtu);
// The request the applier sends; tests count or refuse it.
inline core::Seam<core::Result<void>(std::string_view, int)> CreateKernelLink{createWireGuardLink};

// One peer as the kernel configuration interface takes it.
struct KernelPeerConfig {
  platform::wireguard::Key PublicKey{};
  bool Remove = false;
  bool ReplaceAllowedIPs = false;
  std::vector<core::IPPrefix> AllowedIPs;  // masked
  std::optional<UDPAddr> Endpoint;
  std::optional<uint16_t> PersistentKeepalive;  // seconds
};

struct KernelDeviceConfig {
  platform::wireguard::Key PrivateKey{};
  std::optional<uint16_t> ListenPort;
  std::optional<uint32_t> FirewallMark;
  bool ReplacePeers = false;
  std::vector<KernelPeerConfig> Peers;
};

// The WG_CMD_SET_DEVICE messages that carry `config` to `device` of the
// generic netlink family `family`, each at most `limit` bytes. Only the
// first carries the device's own settings. Failure: "peer %s does not fit
// in one netlink message" (a limit too small for a single entry).
core::Result<std::vector<std::vector<uint8_t>>> BuildSetDeviceMessages(uint16_t family, std::string_view device,
                                                                       const KernelDeviceConfig& config, size_t limit);

// Adds the peers of one WG_CMD_GET_DEVICE reply to `peers`; a peer the
// kernel split over two messages is merged into one.
void ParseDeviceMessage(const nlmsghdr* nlh, std::vector<PeerStat>& peers);

class WireGuardNetlink {
 public:
  // Looks the "wireguard" family up. Failure without kernel WireGuard:
  // "generic netlink family \"wireguard\" is not available: %w" (ENOENT).
  static core::Result<std::unique_ptr<WireGuardNetlink>> Open();

  // The device's peers in the kernel's order (endpoint as "a.b.c.d:port").
  core::Result<std::vector<PeerStat>> Peers(std::string_view device) const;
  // Sends the configuration, one acknowledged message after another.
  core::Result<void> Configure(std::string_view device, const KernelDeviceConfig& config) const;

 private:
  explicit WireGuardNetlink(uint16_t family) : family_(family) {}
  uint16_t family_;
};

// The keys of the current peers (`current`, as read from the device) that
// `config` no longer lists, in the device's order. A failed read logs
// "cannot read current peers; leaving the peer set alone this apply" and
// returns none.
std::vector<platform::wireguard::Key> departedKernelPeers(const core::Result<std::vector<PeerStat>>& current,
                                                          std::string_view device,
                                                          const networkpolicy::WGConfig& config);

// The device configuration of `config`: every peer in order with its masked
// allowed addresses replaced, its endpoint when `resolve_udp` gives one (a
// failure logs "peer endpoint unresolvable; configuring peer without it" and
// leaves it out: every carrier route name), its keepalive; then a remove
// entry per departed key. The mark 0x5A410001 only with `echo_probes`.
// Failures: "zantheraclient: parse private key: %w",
// "zantheraclient: peer %s has an unparseable key: %w".
using UDPResolver = std::function<core::Result<UDPAddr>(std::string_view endpoint)>;
core::Result<KernelDeviceConfig> kernelDeviceConfig(const networkpolicy::WGConfig& config, bool echo_probes,
                                                    const std::vector<platform::wireguard::Key>& departed,
                                                    const UDPResolver& resolve_udp);

// The whole kernel configuration step of the applier: open the client
// ("zantheraclient: open the kernel WireGuard configuration client: %w"),
// read the current peers, build and send the configuration
// ("zantheraclient: configure %s: %w").
core::Result<void> configureKernelWireGuard(std::string_view device, const networkpolicy::WGConfig& config,
                                            bool echo_probes, const UDPResolver& resolve_udp);

// The peers of a device by name, read the way wg(8) does: through the
// control socket `<socket_dir>/<device>.sock` when there is one, else over
// generic netlink. Neither: "open WireGuard state: neither the kernel
// configuration interface nor the control socket could be opened: %v".
core::Result<std::vector<PeerStat>> devicePeers(const std::string& device, const std::string& socket_dir);

}  // namespace zanthera::zantheraclient

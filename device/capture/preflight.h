#pragma once
// The check that refuses the engine's TUN while another VPN or tunnel is
// active or while an interface already uses the TUN's and its DNS's address
// space, and the lookup of a Tailscale tunnel, the one tunnel-like interface
// accepted beside ours.
//
//   ZA_RETURN_IF_ERROR(clientcapture::PreflightTUN(config, "zanthera network proxy"));
//   // "TUN safety check found another active tunnel \"wg7\"; stop that
//   //  VPN/TUN first, or use `zanthera network proxy` so both can run"
//
// Every call reads the interfaces of the calling thread's network namespace
// anew; no state, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "device/networkpolicy/router_config.h"

namespace zanthera::clientcapture {

// One interface as the check sees it: its flags (IFF_UP, IFF_LOOPBACK,
// IFF_POINTOPOINT, ...) and each address reduced to its network.
struct InterfaceSnapshot {
  std::string name;
  unsigned flags = 0;
  std::vector<core::IPPrefix> addrs;
};

// Every interface: "list network interfaces: ..." when they cannot be
// listed, "inspect interface \"x\": ..." when one's addresses cannot be read.
extern core::Seam<core::Result<std::vector<InterfaceSnapshot>>()> SnapshotInterfaces;

// The own names are "zanthera-tun" and the interface of every outbound that
// owns the interface it is bound to. The hint is the command the message
// offers instead.
core::Result<void> PreflightTUN(const networkpolicy::RouterConfig& config, std::string_view hint);

// The sorted conflict texts, own interfaces ("zanthera-tun" and the given
// names) left out.
core::Result<std::vector<std::string>> CurrentTUNConflicts(const std::vector<std::string>& own);

// The first (by name) Tailscale tunnel that is up; "" when there is none.
core::Result<std::string> CurrentTailscaleInterface();

}  // namespace zanthera::clientcapture

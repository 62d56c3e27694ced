#pragma once
// Deleting the WireGuard interface by name without ever deleting someone
// else's link: a name given on the command line or left in a setting may
// well be "eth0".
//
//   auto r = zantheraclient::DeleteTunnelLink("za0");   // Result<bool>
//   if (!r) ...   // "interface eth0 exists and is not a WireGuard or TUN device"
//
// Thread-safe (netlink.h).

#include <string_view>

#include "core/err.h"

namespace zanthera::zantheraclient {

// True for the link kinds this program creates or leaves behind: "wireguard"
// (kernel WireGuard) and "tun" (the userspace device's TUN interface).
bool IsTunnelLinkKind(std::string_view kind);

// The payload of the refusal below, so that callers can tell it from a
// kernel failure without reading the text.
struct ForeignLink {};

// Deletes the link named `name` when it is a WireGuard or TUN link. Returns
// false when no link has that name, true once deleted. Failures:
// "interface %s exists and is not a WireGuard or TUN device" (payload
// ForeignLink; nothing is deleted); a failed lookup or deletion with its
// errno (EPERM without the network-administration privilege). The link is
// deleted by the index that was checked, so a link renamed in between is
// never the one removed.
core::Result<bool> DeleteTunnelLink(std::string_view name);

}  // namespace zanthera::zantheraclient

/*
 * Resolves a name to a link, refuses kinds other than wireguard and tun, and deletes by the index
 * from that same lookup.
 */
#include "device/tunnel/applier/link_kind.h"

#include <fmt/format.h>

#include "platform/netlink/netlink.h"

namespace zanthera::zantheraclient {

bool IsTunnelLinkKind(std::string_view kind) { return kind == "wireguard" || kind == "tun"; }

core::Result<bool> DeleteTunnelLink(std::string_view name) {
  auto link = netlink::LinkByName(name);
  if (!link) {
    // False inside a successful Result: test the Result for failure first, then its value to learn
    // whether a link was removed.
    if (netlink::IsLinkNotFound(link.error())) return false;
    return core::Fail(link.error());
  }
  if (!IsTunnelLinkKind(link->kind))
    return core::Fail(core::Err::WithPayload(
        fmt::format("interface {} exists and is not a WireGuard or TUN device", name), ForeignLink{}));
  auto r = netlink::DeleteLink(link->index);
  if (!r) {
    // Gone in between: what the caller wanted.
    if (netlink::IsLinkNotFound(r.error())) return false;
    return core::Fail(r.error());
  }
  return true;
}

}  // namespace zanthera::zantheraclient

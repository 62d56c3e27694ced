#include "device/capture/preflight.h"

#include <net/if.h>

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/netlink/netlink.h"

namespace zanthera::clientcapture {

namespace {

constexpr std::string_view kEngineTUN = "zanthera-tun";

core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

// The TUN's own addresses and the DNS's fake ranges.
const std::vector<core::IPPrefix>& Reserved() {
  static const std::vector<core::IPPrefix> r = {P("172.19.0.1/30"), P("fd00:6e0d::1/126"), P("198.18.0.0/15"),
                                                P("fc00::/18")};
  return r;
}

bool Overlap(const core::IPPrefix& a, const core::IPPrefix& b) {
  if (a.Addr().Is4() != b.Addr().Is4()) return false;
  return a.Contains(b.Addr()) || b.Contains(a.Addr());
}

bool TunnelLike(const InterfaceSnapshot& i) {
  if (i.flags & IFF_POINTOPOINT) return true;
  const std::string n = core::ToLowerASCII(i.name);
  for (std::string_view p : {"tun", "tap", "wg", "tailscale", "warp", "mullvad", "proton", "nord", "zerotier", "zt"}) {
    if (n.starts_with(p)) return true;
  }
  return false;
}

bool Routed(const core::IPAddr& a) { return a.IsValid() && !a.IsLoopback() && !a.IsLinkLocalUnicast(); }

bool HasRoutedAddress(const InterfaceSnapshot& i) {
  return std::any_of(i.addrs.begin(), i.addrs.end(), [](const auto& p) { return Routed(p.Addr()); });
}

bool TailscaleTunnel(const InterfaceSnapshot& i) {
  if (core::ToLowerASCII(i.name).find("tailscale") != std::string::npos) return true;
  static const core::IPPrefix cgnat = P("100.64.0.0/10"), ula = P("fd7a:115c:a1e0::/48");
  bool any_ula = false;
  for (const auto& p : i.addrs) {
    const core::IPAddr& a = p.Addr();
    if (!Routed(a)) continue;
    if (ula.Contains(a)) {
      any_ula = true;
    } else if (!cgnat.Contains(a)) {
      return false;
    }
  }
  return any_ula;
}

core::Result<std::vector<InterfaceSnapshot>> RealSnapshot() {
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> names(if_nameindex(), if_freenameindex);
  if (!names) return core::Fail(core::Wrap(core::ErrnoErr(errno, "if_nameindex"), "list network interfaces"));
  std::vector<InterfaceSnapshot> out;
  for (const struct if_nameindex* n = names.get(); n->if_index != 0; ++n) {
    auto link = netlink::LinkByName(n->if_name);
    if (!link) {
      if (netlink::IsLinkNotFound(link.error())) continue;  // gone since the listing
      return core::Fail(core::Wrap(link.error(), "list network interfaces"));
    }
    auto addrs = netlink::ListAddrs(link->index);
    if (!addrs) return core::Fail(core::Wrap(addrs.error(), "inspect interface " + core::Quote(link->name)));
    InterfaceSnapshot s{link->name, link->flags, {}};
    for (const auto& a : *addrs) {
      if (a.IsValid()) s.addrs.push_back(a.Masked());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

core::Seam<core::Result<std::vector<InterfaceSnapshot>>()> SnapshotInterfaces{RealSnapshot};

core::Result<std::vector<std::string>> CurrentTUNConflicts(const std::vector<std::string>& own) {
  std::set<std::string, std::less<>> mine{std::string(kEngineTUN)};
  for (const auto& n : own) {
    if (!n.empty()) mine.insert(n);
  }
  ZA_ASSIGN_OR_RETURN(auto ifaces, SnapshotInterfaces());
  std::set<std::string> found;
  for (const auto& i : ifaces) {
    if (!(i.flags & IFF_UP) || (i.flags & IFF_LOOPBACK) || mine.contains(i.name)) continue;
    bool uses = false;
    for (const auto& p : i.addrs) {
      for (const auto& r : Reserved()) uses = uses || Overlap(p, r);
    }
    if (uses) found.insert(fmt::format("interface {} uses Zanthera's TUN/DNS address space", core::Quote(i.name)));
    if (TunnelLike(i) && !TailscaleTunnel(i) && HasRoutedAddress(i)) {
      found.insert("another active tunnel " + core::Quote(i.name));
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

core::Result<void> PreflightTUN(const networkpolicy::RouterConfig& config, std::string_view hint) {
  std::vector<std::string> own{std::string(kEngineTUN)};
  for (const auto& o : config.Outbounds) {
    if (o.OwnsInterface && !o.BindInterface.empty()) own.push_back(o.BindInterface);
  }
  auto conflicts = CurrentTUNConflicts(own);
  if (!conflicts) return core::Fail(core::Wrap(conflicts.error(), "TUN safety check"));
  if (conflicts->empty()) return core::Ok();
  return core::Fail(fmt::format("TUN safety check found {}; stop that VPN/TUN first, or use `{}` so both can run",
                                fmt::join(*conflicts, ", "), hint));
}

core::Result<std::string> CurrentTailscaleInterface() {
  ZA_ASSIGN_OR_RETURN(auto ifaces, SnapshotInterfaces());
  std::vector<std::string> names;
  for (const auto& i : ifaces) {
    if ((i.flags & IFF_UP) && !(i.flags & IFF_LOOPBACK) && TailscaleTunnel(i)) names.push_back(i.name);
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

}  // namespace zanthera::clientcapture

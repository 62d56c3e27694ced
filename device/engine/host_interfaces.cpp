/*
 * Lists the host's usable network links and decides from them whether IPv6 can be used for egress.
 * DefaultInterfaceHasPublicIPv6 first trusts the IPv6 routes, then falls back to the best-ranked
 * link, then to any link. HostNetworkInterfaces feeds all of these steps, so a link it filters out
 * is invisible to each of them. A link with a public address still has to pass the path prober,
 * except in the last fallback.
 */
#include "device/engine/host_interfaces.h"

#include <net/if.h>

#include <algorithm>

#include "device/reach/links.h"

namespace zanthera::clientengine {

namespace {

bool StartsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

// Goes by prefix alone: wlan0 is Wi-Fi, enp3s0 and eth0 are Ethernet, rmnet0 is cellular, and
// unmatched names are kOther.
InterfaceType InterfaceTypeByName(std::string_view name) {
  if (name.starts_with("wl")) return InterfaceType::kWiFi;
  if (StartsWithAny(name, {"en", "eth"})) return InterfaceType::kEthernet;
  if (StartsWithAny(name, {"wwan", "rmnet", "ccmni"})) return InterfaceType::kCellular;
  return InterfaceType::kOther;
}

// Lower is preferred; PickDefault takes the smallest rank.
int InterfaceRank(InterfaceType t) {
  switch (t) {
    case InterfaceType::kWiFi:
      return 0;
    case InterfaceType::kEthernet:
      return 1;
    case InterfaceType::kCellular:
      return 2;
    default:
      return 3;
  }
}

// Unique local addresses are ruled out by prefix, so fd00::1 is not public; neither is an IPv4
// address in mapped form.
bool IsPublicIPv6(const core::IPAddr& a) {
  static const core::IPPrefix ula = *core::IPPrefix::Parse("fc00::/7");
  return a.IsValid() && a.Is6() && !a.Is4In6() && a.IsGlobalUnicast() && !ula.Contains(a);
}

core::Result<std::vector<NetworkInterface>> HostNetworkInterfaces(const std::vector<std::string>& exclude) {
  ZA_ASSIGN_OR_RETURN(auto links, clientreach::SystemLinks());
  std::vector<NetworkInterface> out;
  for (const clientreach::Link& l : links) {
    if (!(l.flags & IFF_UP) || (l.flags & IFF_LOOPBACK)) continue;
    if (std::find(exclude.begin(), exclude.end(), l.name) != exclude.end()) continue;
    // The client's own tunnel names must not be taken for an underlay link.
    if (l.name == "za0" || l.name == "zanthera-tun") continue;
    if (StartsWithAny(l.name, {"utun", "awdl", "llw", "ipsec", "ap1", "anpi", "bridge"})) continue;
    NetworkInterface n;
    n.index = l.index;
    n.mtu = l.mtu;
    n.name = l.name;
    n.hardware_addr = l.hardware_addr;
    n.flags = l.flags;
    for (const core::IPPrefix& p : l.addresses) {
      core::IPAddr a = p.Addr().Unmap();
      if (!a.IsGlobalUnicast()) continue;
      n.addresses.emplace_back(a, a.Is4() && p.Addr().Is6() ? std::max(0, p.Bits() - 96) : p.Bits());
    }
    // Links with only link-local or similar addresses are left out.
    if (n.addresses.empty()) continue;
    n.type = InterfaceTypeByName(n.name);
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<NetworkInterface> PickDefault() {
  auto list = HostNetworkInterfaces({});
  if (!list || list->empty()) return std::nullopt;
  const NetworkInterface* best = &list->front();
  for (const NetworkInterface& n : *list) {
    // The strict comparison keeps the first listed among links of equal rank.
    if (InterfaceRank(n.type) < InterfaceRank(best->type)) best = &n;
  }
  return *best;
}

// Until it is replaced, the listing fails, RoutableIPv6 reports nothing readable and the callers
// use their fallback.
core::Seam<core::Result<std::vector<HostRoute>>()> MainIPv6Routes{
    []() -> core::Result<std::vector<HostRoute>> { return core::Fail("routes: no route listing"); }};

core::Result<std::map<int, bool>> LinksWithPublicIPv6() {
  ZA_ASSIGN_OR_RETURN(auto list, HostNetworkInterfaces({}));
  std::map<int, bool> out;
  for (const NetworkInterface& n : list) {
    out[n.index] = std::any_of(n.addresses.begin(), n.addresses.end(),
                               [](const core::IPPrefix& p) { return IsPublicIPv6(p.Addr()); });
  }
  return out;
}

bool UnderlayHasPublicIPv6(const std::function<core::Result<std::vector<NetworkInterface>>()>& list) {
  auto links = list();
  // Without a listing, or with an empty one, the absence of IPv6 is not proven, so the answer is
  // yes.
  if (!links || links->empty()) return true;
  for (const NetworkInterface& n : *links) {
    for (const core::IPPrefix& p : n.addresses) {
      if (IsPublicIPv6(p.Addr())) return true;
    }
  }
  return false;
}

namespace {

bool HasPublicIPv6(const std::vector<core::IPPrefix>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const core::IPPrefix& p) { return IsPublicIPv6(p.Addr()); });
}

}  // namespace

// Keeps "could not read" apart from "no route found": a failed listing returns the empty answer,
// while a completed search without a match is still marked readable.
RoutableIPv6Answer RoutableIPv6() {
  auto routes = MainIPv6Routes();
  if (!routes) return {};
  auto links = LinksWithPublicIPv6();
  if (!links) return {};
  // A link missing from the map, such as a filtered tunnel, counts as having no public address, so
  // a default route through it is passed over.
  auto has_public = [&](int index) {
    auto it = links->find(index);
    return it != links->end() && it->second;
  };
  for (const HostRoute& r : *routes) {
    // Only default routes matter here, those with a destination length of 0.
    if (r.dst_len != 0 || r.type > 1) continue;
    if (has_public(r.oif)) return {true, r.oif, true};
    for (int hop : r.multipath_oifs) {
      if (has_public(hop)) return {true, hop, true};
    }
  }
  return {false, 0, true};
}

bool EgressLinkIPv6Usable(int index, IPv6PathProber* prober) {
  // An index that names no link, a failed listing and an unlisted link all answer yes; only the
  // prober can answer no.
  if (index <= 0) return true;
  auto list = HostNetworkInterfaces({});
  if (!list) return true;
  for (const NetworkInterface& n : *list) {
    if (n.index != index) continue;
    return IPv6PathUsable(prober, n.addresses, true, {n.name, n.index, n.addresses});
  }
  return true;
}

bool DefaultInterfaceHasPublicIPv6(IPv6PathProber* prober) {
  RoutableIPv6Answer r = RoutableIPv6();
  // Readable routes settle the question, even with a no; the fallbacks below serve only when they
  // could not be read.
  if (r.readable) return r.found && EgressLinkIPv6Usable(r.index, prober);
  if (auto d = PickDefault()) {
    if (!HasPublicIPv6(d->addresses)) return false;
    return IPv6PathUsable(prober, d->addresses, true, {d->name, d->index, d->addresses});
  }
  return UnderlayHasPublicIPv6([] { return HostNetworkInterfaces({}); });
}

bool DefaultInterfaceHasPublicIPv6() { return DefaultInterfaceHasPublicIPv6(&ProcessIPv6Prober()); }

}  // namespace zanthera::clientengine

#include "device/capture/preflight.h"

#include <net/if.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/seam.h"

namespace zanthera::clientcapture {
namespace {

constexpr unsigned kUp = IFF_UP;
constexpr unsigned kP2P = IFF_UP | IFF_POINTOPOINT;

InterfaceSnapshot If(std::string name, unsigned flags, std::vector<std::string> addrs) {
  InterfaceSnapshot s{std::move(name), flags, {}};
  for (const auto& a : addrs) s.addrs.push_back(core::IPPrefix::Parse(a)->Masked());
  return s;
}

TEST(CurrentTUNConflicts, Interfaces) {
  struct Case {
    const char* name;
    std::vector<InterfaceSnapshot> ifaces;
    std::vector<std::string> own;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"wireguard with a routed address", {If("wg0", kUp, {"10.8.0.2/24"})}, {}, {"another active tunnel \"wg0\""}},
      {"wireguard with only a link-local address", {If("wg0", kUp, {"fe80::1/64"})}, {}, {}},
      {"a tunnel that is down", {If("wg0", 0, {"10.8.0.2/24"})}, {}, {}},
      {"tailscale by name", {If("tailscale0", kP2P, {"100.101.102.103/32"})}, {}, {}},
      {"point-to-point with only CGNAT space",
       {If("utun3", kP2P, {"100.64.1.1/32"})},
       {},
       {"another active tunnel \"utun3\""}},
      {"point-to-point with the tailnet ULA too",
       {If("utun3", kP2P, {"100.64.1.1/32", "fd7a:115c:a1e0::1/128"})},
       {},
       {}},
      {"point-to-point with the ULA and another address",
       {If("utun3", kP2P, {"10.1.1.1/32", "fd7a:115c:a1e0::1/128"})},
       {},
       {"another active tunnel \"utun3\""}},
      {"by name prefix, any case",
       {If("Mullvad-1", kUp, {"10.64.0.1/32"}), If("ZT5", kUp, {"10.147.17.1/24"})},
       {},
       {"another active tunnel \"Mullvad-1\"", "another active tunnel \"ZT5\""}},
      {"ethernet on the fake DNS range",
       {If("eth1", kUp, {"198.18.5.4/24"})},
       {},
       {"interface \"eth1\" uses Zanthera's TUN/DNS address space"}},
      {"ethernet whose network holds the TUN address",
       {If("eth1", kUp, {"172.19.0.9/24"})},
       {},
       {"interface \"eth1\" uses Zanthera's TUN/DNS address space"}},
      {"ethernet next to the TUN network", {If("eth1", kUp, {"172.19.1.1/24"})}, {}, {}},
      {"ethernet inside the IPv6 DNS range",
       {If("eth1", kUp, {"fc00::5/64"})},
       {},
       {"interface \"eth1\" uses Zanthera's TUN/DNS address space"}},
      {"ethernet on another ULA", {If("eth1", kUp, {"fd12::5/64"})}, {}, {}},
      {"own names never appear",
       {If("zanthera-tun", kP2P, {"172.19.0.1/30"}), If("za0", kP2P, {"198.18.0.1/15"}),
        If("lo", kUp | IFF_LOOPBACK, {"127.0.0.1/8"})},
       {"za0", ""},
       {}},
      {"two conflicts on one tunnel, sorted with the others",
       {If("wg7", kUp, {"198.18.1.1/24"}), If("eth1", kUp, {"172.19.0.2/30"}), If("tun9", kUp, {"10.0.0.1/8"})},
       {},
       {"another active tunnel \"tun9\"", "another active tunnel \"wg7\"",
        "interface \"eth1\" uses Zanthera's TUN/DNS address space",
        "interface \"wg7\" uses Zanthera's TUN/DNS address space"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride over(SnapshotInterfaces,
                              [&]() -> core::Result<std::vector<InterfaceSnapshot>> { return c.ifaces; });
    auto got = CurrentTUNConflicts(c.own);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PreflightTUN, Messages) {
  networkpolicy::RouterConfig cfg;
  cfg.Outbounds.push_back({.Type = "direct", .Tag = "overlay", .BindInterface = "za0", .OwnsInterface = true});
  cfg.Outbounds.push_back({.Type = "direct", .Tag = "lan", .BindInterface = "eth9"});
  struct Case {
    const char* name;
    core::Result<std::vector<InterfaceSnapshot>> ifaces;
    std::string want;  // empty: no error
  };
  const Case cases[] = {
      {"nothing in the way", std::vector{If("eth0", kUp, {"192.168.1.2/24"})}, ""},
      {"the owned bound interface is ours", std::vector{If("za0", kP2P, {"100.80.0.2/32"})}, ""},
      {"a bound interface that is not owned is not ours", std::vector{If("eth9", kUp, {"198.18.0.7/16"})},
       "TUN safety check found interface \"eth9\" uses Zanthera's TUN/DNS address space; stop that VPN/TUN first, or "
       "use `zanthera network proxy` so both can run"},
      {"conflicts joined", std::vector{If("wg7", kUp, {"10.8.0.2/24"}), If("tun0", kUp, {"10.9.0.2/24"})},
       "TUN safety check found another active tunnel \"tun0\", another active tunnel \"wg7\"; stop that VPN/TUN first, "
       "or use `zanthera network proxy` so both can run"},
      {"listing fails", core::Fail("list network interfaces: operation not permitted"),
       "TUN safety check: list network interfaces: operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride over(SnapshotInterfaces, [&] { return c.ifaces; });
    auto r = PreflightTUN(cfg, "zanthera network proxy");
    EXPECT_EQ(r.has_value() ? "" : r.error().Message(), c.want);
  }
}

TEST(CurrentTailscaleInterface, FirstByName) {
  struct Case {
    std::vector<InterfaceSnapshot> ifaces;
    std::string want;
  };
  const Case cases[] = {
      {{If("eth0", kUp, {"192.168.1.2/24"})}, ""},
      {{If("utun9", kP2P, {"fd7a:115c:a1e0::9/128"}), If("tailscale1", kP2P, {}), If("Tailscale0", 0, {})},
       "tailscale1"},
      {{If("utun9", kP2P, {"100.100.0.1/32"})}, ""},
      {{If("utun9", kP2P, {"fd7a:115c:a1e0::9/128"}), If("utun2", kP2P, {"fd7a:115c:a1e0::2/128"})}, "utun2"},
  };
  for (const auto& c : cases) {
    core::ScopedOverride over(SnapshotInterfaces,
                              [&]() -> core::Result<std::vector<InterfaceSnapshot>> { return c.ifaces; });
    auto got = CurrentTailscaleInterface();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace zanthera::clientcapture

/*
 * Checks how interfaces are typed, ranked and filtered, and how the IPv6 egress answer is reached,
 * on made-up links and routes. A FakeHost stands in for both sources of host data, the link
 * listing and the route table, and must stay alive while the code under test runs. The
 * table-driven tests that need a host build a new one for each case. The egress test also counts
 * the dials of a prober that cannot connect, which shows whether an answer came from a probe or
 * from addresses alone.
 */
#include "device/engine/host_interfaces.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/reach/links.h"

namespace zanthera::clientengine {
namespace {

using Links = std::vector<clientreach::Link>;

// Passing `flags` replaces the default IFF_UP, so a loopback that is up must name both bits and 0
// means down. Each prefix has to parse, because the result is dereferenced unchecked.
clientreach::Link L(int index, std::string name, std::vector<std::string> prefixes, unsigned flags = IFF_UP) {
  clientreach::Link l;
  l.index = index;
  l.name = std::move(name);
  l.flags = flags;
  for (const auto& p : prefixes) l.addresses.push_back(*core::IPPrefix::Parse(p));
  return l;
}

// The host's links and routes for one test.
struct FakeHost {
  // No `routes` makes the route dump fail, while an empty vector is a readable table without
  // routes; the code under test treats the two differently. The lambdas hold their own copies, so
  // the arguments need not outlive the constructor.
  explicit FakeHost(Links links, std::optional<std::vector<HostRoute>> routes = std::nullopt)
      : links_over(clientreach::SystemLinks, [links]() -> core::Result<Links> { return links; }),
        routes_over(MainIPv6Routes, [routes]() -> core::Result<std::vector<HostRoute>> {
          if (!routes) return core::Fail(core::ErrnoErr(EACCES, "route dump"));
          return *routes;
        }) {}
  core::ScopedOverride<core::Result<Links>()> links_over;
  core::ScopedOverride<core::Result<std::vector<HostRoute>>()> routes_over;
};

TEST(HostInterfacesTest, TypesByName) {
  struct Case {
    const char* name;
    InterfaceType type;
  } cases[] = {
      {"wlan0", InterfaceType::kWiFi},           {"wlp2s0", InterfaceType::kWiFi},
      {"eth0", InterfaceType::kEthernet},        {"enp3s0", InterfaceType::kEthernet},
      {"eno1", InterfaceType::kEthernet},        {"wwan0", InterfaceType::kCellular},
      {"rmnet_data0", InterfaceType::kCellular}, {"ccmni1", InterfaceType::kCellular},
      {"pdp_ip0", InterfaceType::kOther},        {"docker0", InterfaceType::kOther},
      {"veth1", InterfaceType::kOther},
  };
  // veth1 contains "eth" but does not start with it, so it stays kOther: the names match by
  // prefix.
  for (const Case& c : cases) EXPECT_EQ(InterfaceTypeByName(c.name), c.type) << c.name;
  // The rank is not the enum's numeric order, where cellular (1) comes before Ethernet (2).
  EXPECT_LT(InterfaceRank(InterfaceType::kWiFi), InterfaceRank(InterfaceType::kEthernet));
  EXPECT_LT(InterfaceRank(InterfaceType::kEthernet), InterfaceRank(InterfaceType::kCellular));
  EXPECT_LT(InterfaceRank(InterfaceType::kCellular), InterfaceRank(InterfaceType::kOther));
}

TEST(HostInterfacesTest, PublicIPv6) {
  struct Case {
    const char* addr;
    bool pub;
  } cases[] = {{"2001:db8::1", true},     {"2a00:1450::1", true}, {"fd00::1", false},
               {"fc00::1", false},        {"fe80::1", false},     {"::1", false},
               {"::ffff:8.8.8.8", false}, {"8.8.8.8", false},     {"ff02::1", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPublicIPv6(*core::IPAddr::Parse(c.addr)), c.pub) << c.addr;
}

TEST(HostInterfacesTest, ListingKeepsUpInterfacesWithGlobalAddresses) {
  FakeHost host({
      L(1, "lo", {"127.0.0.1/8", "::1/128"}, IFF_UP | IFF_LOOPBACK),
      L(2, "eth0", {"192.168.1.5/24", "fe80::1/64"}),
      L(3, "wlan0", {"10.0.0.7/8"}, 0),  // down
      L(4, "bridge0", {"192.0.2.1/24"}),
      L(5, "za0", {"100.96.0.2/32"}),
      L(6, "zanthera-tun", {"172.19.0.1/30"}),
      L(7, "wwan0", {"fe80::2/64", "169.254.0.9/16"}),  // link-local only
      L(8, "utun3", {"192.0.2.9/24"}),
      L(9, "docker0", {"172.17.0.1/16", "fd00::1/64"}),
      L(10, "skip-me", {"198.51.100.1/24"}),
  });
  // bridge0, za0, utun3 and skip-me are up and have addresses that would qualify, so only their
  // names can keep them out.
  auto list = HostNetworkInterfaces({"skip-me"});
  ASSERT_TRUE(list) << list.error().Message();
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "eth0");
  EXPECT_EQ((*list)[0].type, InterfaceType::kEthernet);
  ASSERT_EQ((*list)[0].addresses.size(), 1u) << "link-local addresses are dropped";
  EXPECT_EQ((*list)[0].addresses[0].String(), "192.168.1.5/24");
  EXPECT_EQ((*list)[1].name, "docker0");
  EXPECT_EQ((*list)[1].type, InterfaceType::kOther);
  EXPECT_EQ((*list)[1].addresses.size(), 2u);
}

TEST(HostInterfacesTest, PickDefaultPrefersTheBestRankThenTheFirst) {
  struct Case {
    const char* name;
    Links links;
    std::string want;  // "" for none
  } cases[] = {
      {"wlan0 before eth0", {L(2, "eth0", {"192.0.2.2/24"}), L(3, "wlan0", {"192.0.2.3/24"})}, "wlan0"},
      {"ethernet before other", {L(2, "veth0", {"192.0.2.2/24"}), L(3, "enp1s0", {"192.0.2.3/24"})}, "enp1s0"},
      {"the first of equal rank", {L(2, "eth1", {"192.0.2.2/24"}), L(3, "eth0", {"192.0.2.3/24"})}, "eth1"},
      {"cellular before other", {L(2, "tun0", {"192.0.2.2/24"}), L(3, "wwan0", {"192.0.2.3/24"})}, "wwan0"},
      {"nothing listed", {L(1, "lo", {"127.0.0.1/8"}, IFF_UP | IFF_LOOPBACK)}, ""},
  };
  for (const Case& c : cases) {
    FakeHost host(c.links);
    auto d = PickDefault();
    // An empty name stands for no pick. In the equal-rank case eth1 wins over eth0 because it is
    // listed first, so names do not break a tie.
    EXPECT_EQ(d ? d->name : "", c.want) << c.name;
  }
}

TEST(HostInterfacesTest, RoutableIPv6WalksDefaultUnicastRoutes) {
  // Only links 3 and 4 have a public address; link 2 is unique-local, so a route through it never
  // qualifies.
  const Links links = {L(2, "d0", {"fd00::2/64"}), L(3, "d1", {"2001:db8:1::2/64"}), L(4, "d2", {"2001:db8:2::2/64"})};
  struct Case {
    const char* name;
    // Each route reads as destination length, type, interface, next hops. With hops {2, 4, 3}, 2
    // is passed over and 4 is taken before 3: the kernel's order decides, not the lowest index.
    std::vector<HostRoute> routes;
    RoutableIPv6Answer want;
  } cases[] = {
      {"no routes", {}, {false, 0, true}},
      {"a default via a public link", {{0, RTN_UNICAST, 3, {}}}, {true, 3, true}},
      {"a default via a unique-local link", {{0, RTN_UNICAST, 2, {}}}, {false, 0, true}},
      {"blackhole and unreachable defaults",
       {{0, RTN_BLACKHOLE, 3, {}}, {0, RTN_UNREACHABLE, 4, {}}},
       {false, 0, true}},
      {"a non-default route", {{64, RTN_UNICAST, 3, {}}}, {false, 0, true}},
      {"multipath: the first public hop", {{0, RTN_UNICAST, 0, {2, 4, 3}}}, {true, 4, true}},
      {"the first usable route wins",
       {{0, RTN_UNICAST, 2, {}}, {0, RTN_UNICAST, 4, {}}, {0, RTN_UNICAST, 3, {}}},
       {true, 4, true}},
  };
  for (const Case& c : cases) {
    FakeHost host(links, c.routes);
    RoutableIPv6Answer a = RoutableIPv6();
    EXPECT_EQ(a.found, c.want.found) << c.name;
    EXPECT_EQ(a.index, c.want.index) << c.name;
    EXPECT_EQ(a.readable, c.want.readable) << c.name;
  }
  // Without routes the dump fails, and `readable` is what tells this from the "no routes" case
  // above.
  FakeHost unreadable(links);
  EXPECT_FALSE(RoutableIPv6().readable);
}

// A dial that counts itself and fails. The counter is shared by value, so the coroutine's frame
// keeps it alive however long the prober holds on to the dial.
asio::awaitable<core::Result<void>> Dead(std::shared_ptr<std::atomic<int>> n) {
  ++*n;
  co_return core::Fail(core::ErrnoErr(ENETUNREACH, "dial"));
}

TEST(HostInterfacesTest, DefaultInterfaceHasPublicIPv6) {
  auto dials = std::make_shared<std::atomic<int>>(0);
  IPv6PathProber::Options o;
  o.dial = [dials](core::Context, ProbeTarget, ProbeInterface) { return Dead(dials); };
  o.logf = [](std::string_view) {};
  struct Case {
    const char* name;
    Links links;
    std::optional<std::vector<HostRoute>> routes;
    bool want;
    // Whether the prober dialled at all. As each dial fails, a wanted true has to come without a
    // successful probe.
    bool probed;
  } cases[] = {
      {"a public default without IPv4: not probed",
       {L(3, "d1", {"2001:db8:1::2/64"})},
       {{{0, RTN_UNICAST, 3, {}}}},
       true,
       false},
      {"a public default with IPv4: the probe decides",
       {L(3, "d1", {"192.0.2.2/24", "2001:db8:1::2/64"})},
       {{{0, RTN_UNICAST, 3, {}}}},
       false,
       true},
      {"no default route", {L(3, "d1", {"2001:db8:1::2/64"})}, {{}}, false, false},
      {"unreadable: the ranked wlan0 has no public IPv6",
       {L(2, "eth0", {"2001:db8:1::2/64"}), L(3, "wlan0", {"192.0.2.3/24", "fd00::3/64"})},
       std::nullopt,
       false,
       false},
      {"unreadable: the ranked wlan0 without IPv4",
       {L(2, "eth0", {"192.0.2.2/24"}), L(3, "wlan0", {"2001:db8::3/64"})},
       std::nullopt,
       true,
       false},
      {"unreadable and nothing listed", {}, std::nullopt, true, false},
  };
  // In the first unreadable case eth0 has a public IPv6 address, yet the answer is false: wlan0
  // outranks it and has only a unique-local one.
  for (const Case& c : cases) {
    // A new prober for each case, so that no earlier judgement carries over.
    IPv6PathProber prober(o);
    *dials = 0;
    FakeHost host(c.links, c.routes);
    EXPECT_EQ(DefaultInterfaceHasPublicIPv6(&prober), c.want) << c.name;
    // Compared with zero only, so the number of dials a probe makes may change freely.
    EXPECT_EQ(*dials > 0, c.probed) << c.name;
  }
  // Here the listing itself fails, unlike the last case above, where it succeeds with no links;
  // both must give the permissive true.
  core::ScopedOverride fail(clientreach::SystemLinks, []() -> core::Result<Links> { return core::Fail("no"); });
  IPv6PathProber prober(o);
  EXPECT_TRUE(DefaultInterfaceHasPublicIPv6(&prober)) << "no listable interface";
  // The failing override is still in force, so this list function returns an error, not an empty
  // list.
  EXPECT_TRUE(UnderlayHasPublicIPv6([] { return HostNetworkInterfaces({}); }));
}

}  // namespace
}  // namespace zanthera::clientengine

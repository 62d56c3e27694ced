// Policy rules and AutoRoute in a network namespace of the test thread's own
// (unshare(CLONE_NEWNET) applies to the calling thread only, and the `ip`
// commands the thread starts inherit it):
//
//   [test thread netns]  lo, za-rt0 (a dummy-free stand-in: a veth pair
//                        za-rt0 <-> za-rt1, both ends up)
//
// `ip rule` and `ip route` read what the kernel holds, independently of our
// own listing code.

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "platform/netlink/netlink.h"
#include "platform/netlink/rules.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::netlink {
namespace {

// `ip` with `args`; with `empty_ok` a failure (a table that does not exist
// any more) reads as no output.
std::string Ip(std::vector<std::string> args, bool empty_ok = false) {
  args.insert(args.begin(), "ip");
  auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = args});
  std::string line;
  for (const auto& a : args) line += a + " ";
  if (empty_ok && !out) return {};
  EXPECT_TRUE(out) << line << ": " << out.error().Message();
  return out ? *out : std::string();
}

// Runs `body` on a thread inside a fresh network namespace with a veth pair.
void InNamespace(const std::function<void(int link)>& body) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    Ip({"link", "add", "za-rt0", "type", "veth", "peer", "name", "za-rt1"});
    Ip({"link", "set", "za-rt0", "up"});
    Ip({"link", "set", "za-rt1", "up"});
    auto link = LinkByName("za-rt0");
    ASSERT_TRUE(link) << link.error().Message();
    body(link->index);
  }).join();
}

bool HasLine(const std::string& text, const std::string& want) { return text.find(want) != std::string::npos; }

size_t CountOurs(const std::string& rules) {
  size_t n = 0;
  for (size_t at = 0; (at = rules.find("proto 211", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(AutoRoute, InstallsRulesAndRoutesAndCloseRemovesExactlyThem) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace";
  struct Case {
    const char* name;
    bool strict;
    bool ipv6;
    std::vector<std::string> want4;  // substrings of `ip -4 rule` lines
    bool want_suppress;
  };
  const Case cases[] = {
      {"loose",
       false,
       true,
       {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 10.9.0.0/16 lookup main",
        "9002:\tfrom all lookup main suppress_prefixlength 0", "9003:\tfrom all lookup 2022"},
       true},
      {"strict",
       true,
       false,
       {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 10.9.0.0/16 lookup main",
        "9003:\tfrom all lookup 2022"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InNamespace([&](int link) {
      const std::string before4 = Ip({"-4", "rule"}), before6 = Ip({"-6", "rule"});
      AutoRouteOptions o{.link_index = link, .ipv4 = true, .ipv6 = c.ipv6, .strict = c.strict, .mark = 0x2022};
      o.exclude = {*core::IPPrefix::Parse("10.9.1.2/16"), *core::IPPrefix::Parse("fd7a::/48")};
      auto ar = AutoRoute::Install(o);
      ASSERT_TRUE(ar) << ar.error().Message();
      const std::string rules4 = Ip({"-4", "rule"});
      for (const auto& w : c.want4) EXPECT_TRUE(HasLine(rules4, w)) << w << "\n" << rules4;
      EXPECT_EQ(HasLine(rules4, "suppress_prefixlength"), c.want_suppress) << rules4;
      const std::string rules6 = Ip({"-6", "rule"});
      EXPECT_EQ(HasLine(rules6, "9001:\tfrom all to fd7a::/48 lookup main"), c.ipv6) << rules6;
      EXPECT_EQ(HasLine(rules6, "lookup 2022"), c.ipv6) << rules6;
      EXPECT_TRUE(HasLine(Ip({"-4", "route", "show", "table", "2022"}), "default dev za-rt0"));
      EXPECT_EQ(HasLine(Ip({"-6", "route", "show", "table", "2022"}, true), "default dev za-rt0"), c.ipv6);

      // Marked sockets and exclusions take the main table (its default
      // route and a LAN route out of the peer end), the rest the link; the
      // LAN route wins only without strict routing.
      Ip({"route", "add", "default", "dev", "za-rt1"});
      Ip({"route", "add", "10.9.0.0/16", "dev", "za-rt1"});
      Ip({"route", "add", "10.77.0.0/16", "dev", "za-rt1"});
      EXPECT_TRUE(HasLine(Ip({"route", "get", "192.0.2.1"}), "dev za-rt0"));
      EXPECT_TRUE(HasLine(Ip({"route", "get", "192.0.2.1", "mark", "0x2022"}), "dev za-rt1"));
      EXPECT_TRUE(HasLine(Ip({"route", "get", "10.9.3.4"}), "dev za-rt1"));
      EXPECT_TRUE(HasLine(Ip({"route", "get", "10.77.3.4"}), c.strict ? "dev za-rt0" : "dev za-rt1"));
      Ip({"route", "flush", "table", "main"});

      (*ar)->Close();
      EXPECT_EQ(Ip({"-4", "rule"}), before4);
      EXPECT_EQ(Ip({"-6", "rule"}), before6);
      EXPECT_EQ(Ip({"route", "show", "table", "2022"}, true), "");
      EXPECT_EQ(Ip({"-6", "route", "show", "table", "2022"}, true), "");
    });
  }
}

TEST(AutoRoute, LeftoversGoAndForeignRulesStay) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace";
  InNamespace([&](int link) {
    {
      auto ar = AutoRoute::Install({.link_index = link, .ipv4 = true, .ipv6 = true, .mark = 0x2022});
      ASSERT_TRUE(ar) << ar.error().Message();
      // What a killed run leaves: its entries without a Close.
      auto copy_rules = (*ar)->Rules();
      auto copy_routes = (*ar)->Routes();
      (*ar)->Close();
      for (const auto& r : copy_routes) ASSERT_TRUE(AddTableRoute(r));
      for (const auto& r : copy_rules) ASSERT_TRUE(AddRule(r));
    }
    // Another program's rules: inside our range but not our protocol
    // (looking up another table or our table's number), and our table's
    // number outside the range.
    Ip({"rule", "add", "pref", "9005", "lookup", "100"});
    Ip({"rule", "add", "pref", "8000", "lookup", "2022"});
    Ip({"rule", "add", "pref", "9004", "lookup", "2022"});
    Ip({"rule", "add", "pref", "9007", "lookup", "2022", "proto", "static"});
    Ip({"-6", "rule", "add", "pref", "9004", "lookup", "2022"});
    Ip({"route", "add", "198.51.100.0/24", "dev", "za-rt0", "table", "2022"});
    ASSERT_GT(CountOurs(Ip({"rule"})), 0u);

    auto removed = RemoveAutoRouteLeftovers();
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(*removed, 3u * 2u + 2u) << "3 rules and a default route per family";
    const std::string rules = Ip({"rule"});
    EXPECT_EQ(CountOurs(rules), 0u) << rules;
    EXPECT_TRUE(HasLine(rules, "9005:\tfrom all lookup 100")) << rules;
    EXPECT_TRUE(HasLine(rules, "8000:\tfrom all lookup 2022")) << rules;
    EXPECT_TRUE(HasLine(rules, "9004:\tfrom all lookup 2022")) << rules;
    EXPECT_TRUE(HasLine(rules, "9007:\tfrom all lookup 2022 proto static")) << rules;
    const std::string rules6 = Ip({"-6", "rule"});
    EXPECT_TRUE(HasLine(rules6, "9004:\tfrom all lookup 2022")) << rules6;
    const std::string routes = Ip({"route", "show", "table", "2022"});
    EXPECT_TRUE(HasLine(routes, "198.51.100.0/24 dev za-rt0")) << routes;
    EXPECT_FALSE(HasLine(routes, "default")) << routes;

    auto again = RemoveAutoRouteLeftovers();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  });
}

TEST(AutoRoute, AFailedInstallLeavesNothing) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace";
  InNamespace([&](int link) {
    // A rule of ours already at 9003 makes the last step fail.
    ASSERT_TRUE(AddRule(Rule{
        .family = AF_INET, .priority = kRulePriorityFirst + 3, .table = kAutoRouteTable, .protocol = kRouteProtocol}));
    const std::string before = Ip({"rule"});
    auto ar = AutoRoute::Install({.link_index = link, .ipv4 = true, .mark = 7});
    ASSERT_FALSE(ar);
    EXPECT_NE(ar.error().Message().find("add rule 9003"), std::string::npos) << ar.error().Message();
    EXPECT_EQ(Ip({"rule"}), before);
    EXPECT_EQ(Ip({"route", "show", "table", "2022"}, true), "");
  });
}

}  // namespace
}  // namespace zanthera::netlink

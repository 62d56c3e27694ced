/*
 * Checks the routing functions by their results, with a fixture network in which dev_1 is the
 * device and wkr_1 publishes a SOCKS egress. Compile cases start from Doc, Profile and Options and
 * vary the facts under test, while the remaining tests call the helper functions directly.
 * Compiled rules and outbounds are mostly found by content through RuleIndex and FindOutbound, so
 * the tests need not fix the whole layout of the engine configuration.
 */
#include "device/routing/compile.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/networkpolicy/test_documents.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

namespace fx = networkpolicy::fixtures;
using networkpolicy::RouterConfig;

// The order is part of the value: rules are compared with this whole vector, so a reordered copy
// counts as a different list.
const std::vector<std::string> kProbes = {"probe-a.test", "probe-b.test", "probe-c.test"};

// This device (dev_1) and a Worker publishing its SOCKS egress.
v1::NetworkConfig Doc() {
  v1::NetworkConfig doc = fx::Document();
  fx::AddPeer(doc, "dev_1", "10.20.30.2", 'a');
  auto* w = fx::AddPeer(doc, "wkr_1", "10.20.30.11", 'b');
  w->set_egress_socks_port(1080);
  fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "198.51.100.7", 51820, "ep1");
  return doc;
}

v1::RoutingProfile Profile(v1::TakeoverMode takeover, v1::RoutingMode mode = v1::ROUTING_MODE_REGION_SMART) {
  v1::RoutingProfile p;
  p.set_mode(mode);
  p.set_takeover(takeover);
  // The single user rule serves as a marker: its suffix "user.test" shows where the user's rules
  // start once the portal rules stand before them.
  auto* r = p.add_user_rules();
  r->mutable_match()->add_domain_suffixes("user.test");
  r->set_action(v1::ROUTE_ACTION_WORKER_EGRESS);
  return p;
}

RoutingOptions Options() {
  // Fields not set here keep the defaults of RoutingOptions; the takeover test relies on that for
  // port 9918, the TUN name and AutoRedirect.
  RoutingOptions o;
  o.NodeRef = "dev_1";
  o.WireGuardInterface = "za0";
  o.SelfProcessName = "zanthera";
  o.Strategy = v1::SMART_POLICY_STRATEGY_CN_SPLIT;
  return o;
}

// The pointer refers into the given configuration, so it must be looked up again after that
// configuration is replaced. A null result means that no outbound has the tag.
const networkpolicy::RouterOutbound* FindOutbound(const RouterConfig& c, std::string_view tag) {
  for (const auto& o : c.Outbounds)
    if (o.Tag == tag) return &o;
  return nullptr;
}

// Gives the position of the first match, or -1, which lets a test check both presence and order.
int RuleIndex(const RouterConfig& c, auto pred) {
  auto it = std::find_if(c.Route.Rules.begin(), c.Route.Rules.end(), pred);
  return it == c.Route.Rules.end() ? -1 : static_cast<int>(it - c.Route.Rules.begin());
}

TEST(Compile, TakeoverDecidesTheModeAndTheResult) {
  struct Case {
    std::string name;
    v1::TakeoverMode profile;
    // An empty optional leaves the profile's takeover in force. The last two cases override in
    // both directions, so neither value can win merely by being TUN or OFF.
    std::optional<v1::TakeoverMode> override_to;
    bool tun;
    bool system_proxy;
    v1::TakeoverMode want;
  } cases[] = {
      {"unspecified", v1::TAKEOVER_MODE_UNSPECIFIED, std::nullopt, false, true, v1::TAKEOVER_MODE_SYSTEM_PROXY},
      {"system proxy", v1::TAKEOVER_MODE_SYSTEM_PROXY, std::nullopt, false, true, v1::TAKEOVER_MODE_SYSTEM_PROXY},
      {"tun", v1::TAKEOVER_MODE_TUN, std::nullopt, true, false, v1::TAKEOVER_MODE_TUN},
      {"off", v1::TAKEOVER_MODE_OFF, std::nullopt, false, false, v1::TAKEOVER_MODE_OFF},
      {"tun overridden to off", v1::TAKEOVER_MODE_TUN, v1::TAKEOVER_MODE_OFF, false, false, v1::TAKEOVER_MODE_OFF},
      {"off overridden to tun", v1::TAKEOVER_MODE_OFF, v1::TAKEOVER_MODE_TUN, true, false, v1::TAKEOVER_MODE_TUN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingOptions o = Options();
    o.TakeoverOverride = c.override_to;
    const v1::RoutingProfile profile = Profile(c.profile);
    // The serialized form is compared after the call to show that the override and the portal
    // rules land in Compile's own copy, not in the caller's profile.
    const std::string before = profile.SerializeAsString();
    auto out = Compile(Doc(), profile, o);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Takeover, c.want);
    EXPECT_EQ(profile.SerializeAsString(), before);
    const auto& inbounds = out->Config.Inbounds;
    ASSERT_FALSE(inbounds.empty());
    // With TUN the tun inbound comes first and the local proxy port is still last; in the proxy
    // cases front and back are the same single inbound.
    EXPECT_EQ(inbounds.front().Type == "tun", c.tun);
    EXPECT_EQ(inbounds.back().ListenPort, 9918);
    if (!c.tun) {
      ASSERT_EQ(inbounds.size(), 1u);
      EXPECT_EQ(inbounds[0].SetSystemProxy, c.system_proxy);
    } else {
      EXPECT_EQ(inbounds[0].InterfaceName, "zanthera-tun");
      EXPECT_TRUE(inbounds[0].AutoRedirect);
    }
  }
}

TEST(Compile, Failures) {
  v1::NetworkConfig bad_subnet = Doc();
  // Three octets make the subnet unparsable. The check with rfind at position 0 is a prefix test,
  // because the text after the last colon comes from the parser.
  bad_subnet.set_subnet("10.20.30/24");
  auto r = Compile(bad_subnet, Profile(v1::TAKEOVER_MODE_OFF), Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("network document has an invalid subnet \"10.20.30/24\": ", 0), 0u)
      << r.error().Message();

  v1::NetworkConfig only_me = fx::Document();
  // The device's own record has an egress port here, which shows that its own port does not count
  // as a Worker's egress.
  fx::AddPeer(only_me, "dev_1", "10.20.30.2", 'a')->set_egress_socks_port(1080);
  r = Compile(only_me, Profile(v1::TAKEOVER_MODE_OFF), Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no worker in this workspace publishes an egress endpoint yet");

  // The engine compiler's own failure comes back unchanged.
  RoutingOptions no_port = Options();
  // Compile passes the port on without checking it, and Doc gets past both earlier failures, so
  // this error can only come from CompileRouter.
  no_port.ProxyListenPort = 0;
  r = Compile(Doc(), Profile(v1::TAKEOVER_MODE_OFF), no_port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "networkpolicy: every mode needs the local proxy listen port (the manual entry is always on)");
}

TEST(Compile, PortalProbeNamesGoFirstAndDirect) {
  RoutingOptions o = Options();
  o.PortalDomains = kProbes;
  o.PortalCIDRs = {"192.0.2.1/32"};
  o.DirectMemoPath = "/state/direct-memo.json";
  auto out = Compile(Doc(), Profile(v1::TAKEOVER_MODE_TUN), o);
  ASSERT_TRUE(out) << out.error().Message();
  const RouterConfig& c = out->Config;

  // Only the probe rule's presence is checked on its own; the other two are placed relative to it,
  // so rules ahead of it do not matter. A missing CIDR or user rule gives -1 and fails the
  // comparison.
  int probe = RuleIndex(c, [](const auto& r) { return r.Domain == kProbes; });
  int cidr = RuleIndex(c, [](const auto& r) { return r.IPCIDR == std::vector<std::string>{"192.0.2.1/32"}; });
  int user = RuleIndex(c, [](const auto& r) { return r.DomainSuffix == std::vector<std::string>{"user.test"}; });
  ASSERT_GE(probe, 0);
  EXPECT_EQ(c.Route.Rules[probe].Outbound, "direct");
  EXPECT_EQ(cidr, probe + 1);
  EXPECT_EQ(user, probe + 2);

  const auto* direct = FindOutbound(c, "direct");
  ASSERT_NE(direct, nullptr);
  // A memo path turns on the direct fallback, which changes the outbound's type and makes it carry
  // the exempt probe names.
  EXPECT_EQ(direct->Type, "zanthera-direct");
  EXPECT_EQ(direct->NoFallback, kProbes);
  EXPECT_EQ(direct->MemoPath, "/state/direct-memo.json");

  ASSERT_TRUE(c.DNS);
  ASSERT_FALSE(c.DNS->Servers.empty());
  EXPECT_EQ(c.DNS->Servers[0].Type, "local");
  EXPECT_EQ(c.DNS->Servers[0].Tag, "dns-captive-local");
  // Counting guards against a duplicate: configureDirectProbeDNS must reuse a rule that already
  // has this exact list and add one only when there is none.
  int dns_rules_for_probes = 0;
  for (const auto& r : c.DNS->Rules) {
    if (r.Domain == kProbes) {
      ++dns_rules_for_probes;
      EXPECT_EQ(r.Server, "dns-captive-local");
    }
  }
  EXPECT_EQ(dns_rules_for_probes, 1);

  // Without a memo path there is no fallback, so the plain direct outbound.
  o.DirectMemoPath.clear();
  out = Compile(Doc(), Profile(v1::TAKEOVER_MODE_TUN), o);
  ASSERT_TRUE(out);
  ASSERT_NE(FindOutbound(out->Config, "direct"), nullptr);
  EXPECT_EQ(FindOutbound(out->Config, "direct")->Type, "direct");
}

TEST(Compile, ProxyModeWithTheStandardStrategyHasNoDNS) {
  RoutingOptions o = Options();
  o.PortalDomains = kProbes;
  o.Strategy = v1::SMART_POLICY_STRATEGY_STANDARD;
  auto out = Compile(Doc(), Profile(v1::TAKEOVER_MODE_SYSTEM_PROXY), o);
  ASSERT_TRUE(out);
  // Portal domains are set here, yet no DNS section appears, because configureDirectProbeDNS edits
  // an existing section and never creates one.
  EXPECT_FALSE(out->Config.DNS);

  // The CN-split proxy plan has a DNS section, which gets the portal resolver.
  o.Strategy = v1::SMART_POLICY_STRATEGY_CN_SPLIT;
  out = Compile(Doc(), Profile(v1::TAKEOVER_MODE_SYSTEM_PROXY), o);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Config.DNS);
  EXPECT_EQ(out->Config.DNS->Servers[0].Tag, "dns-captive-local");
  ASSERT_FALSE(out->Config.DNS->Rules.empty());
  EXPECT_EQ(out->Config.DNS->Rules[0].Domain, kProbes);
}

TEST(Compile, EgressFromTheDocumentOrTheOverride) {
  RoutingOptions o = Options();
  // The budget ends up as the outbound's connect timeout, where 1500 ms is written as "1.5s".
  o.WorkerEgressBudget = std::chrono::milliseconds(1500);
  auto out = Compile(Doc(), Profile(v1::TAKEOVER_MODE_OFF), o);
  ASSERT_TRUE(out);
  const auto* egress = FindOutbound(out->Config, "worker-egress");
  ASSERT_NE(egress, nullptr);
  EXPECT_EQ(egress->Server, "10.20.30.11");
  EXPECT_EQ(egress->ServerPort, 1080);
  EXPECT_EQ(egress->ConnectTimeout, "1.5s");

  o.WorkerEgressOverride = {*core::IPAddr::Parse("127.0.0.1"), 19080};
  // The 1500 ms budget is still set, but the override brings its own, so address, port and timeout
  // must all change together.
  o.WorkerEgressOverrideBudget = std::chrono::seconds(4);
  out = Compile(Doc(), Profile(v1::TAKEOVER_MODE_OFF), o);
  ASSERT_TRUE(out);
  egress = FindOutbound(out->Config, "worker-egress");
  ASSERT_NE(egress, nullptr);
  EXPECT_EQ(egress->Server, "127.0.0.1");
  EXPECT_EQ(egress->ServerPort, 19080);
  EXPECT_EQ(egress->ConnectTimeout, "4s");
}

TEST(EffectiveProfile, PortalRulesLead) {
  v1::RoutingProfile p = Profile(v1::TAKEOVER_MODE_TUN);
  // Two empty lists must give a plain copy, without rules that match nothing.
  auto same = EffectiveProfile(p, {}, {});
  EXPECT_EQ(same->SerializeAsString(), p.SerializeAsString());

  auto e = EffectiveProfile(p, {"a.test"}, {"192.0.2.0/24"});
  // One rule for the domains, one for the CIDRs and the original rule make three, while the source
  // profile still has one.
  ASSERT_EQ(e->user_rules_size(), 3);
  EXPECT_EQ(e->user_rules(0).match().domains(0), "a.test");
  EXPECT_EQ(e->user_rules(0).action(), v1::ROUTE_ACTION_DIRECT);
  EXPECT_EQ(e->user_rules(1).match().cidrs(0), "192.0.2.0/24");
  EXPECT_EQ(e->user_rules(2).match().domain_suffixes(0), "user.test");
  EXPECT_EQ(p.user_rules_size(), 1);

  auto only_cidrs = EffectiveProfile(p, {}, {"192.0.2.0/24"});
  // Two rules rather than three: the empty domain list adds no rule of its own.
  ASSERT_EQ(only_cidrs->user_rules_size(), 2);
  EXPECT_EQ(only_cidrs->user_rules(0).match().cidrs_size(), 1);
}

TEST(ConfigureDirectProbeDNS, MatchesOnlyTheExactList) {
  RouterConfig none;
  configureDirectProbeDNS(&none, kProbes);
  EXPECT_FALSE(none.DNS);
  // Passes if it returns without touching the null pointer.
  configureDirectProbeDNS(nullptr, kProbes);

  RouterConfig c;
  c.DNS.emplace();
  c.DNS->Servers.push_back({.Type = "udp", .Tag = "dns-direct"});
  // The two rules are near misses for kProbes: the first lacks a name, the second has all three in
  // another order.
  c.DNS->Rules.push_back({.Domain = {"probe-a.test", "probe-b.test"}, .Server = "dns-direct"});
  c.DNS->Rules.push_back({.Domain = {"probe-b.test", "probe-a.test", "probe-c.test"}, .Server = "dns-direct"});
  RouterConfig unchanged = c;
  configureDirectProbeDNS(&c, {});
  // Whole configurations are compared, because an empty list must not add the local server either.
  EXPECT_EQ(c, unchanged);

  configureDirectProbeDNS(&c, kProbes);  // neither rule is the same list in the same order
  ASSERT_EQ(c.DNS->Servers.size(), 2u);
  EXPECT_EQ(c.DNS->Servers[0].Tag, "dns-captive-local");
  // Two old rules plus the new first one; the old ones move to positions 1 and 2 and keep their
  // server.
  ASSERT_EQ(c.DNS->Rules.size(), 3u);
  EXPECT_EQ(c.DNS->Rules[0].Domain, kProbes);
  EXPECT_EQ(c.DNS->Rules[0].Server, "dns-captive-local");
  EXPECT_EQ(c.DNS->Rules[2].Server, "dns-direct");

  // Starts from the copy taken before the edits, so the two-name rule matches exactly: the count
  // stays at two and only that rule changes server.
  RouterConfig exact = unchanged;
  configureDirectProbeDNS(&exact, {"probe-a.test", "probe-b.test"});
  ASSERT_EQ(exact.DNS->Rules.size(), 2u);
  EXPECT_EQ(exact.DNS->Rules[0].Server, "dns-captive-local");
  EXPECT_EQ(exact.DNS->Rules[1].Server, "dns-direct");
}

TEST(PortalDirectTargets, Urls) {
  // The second name has capitals so that "probe-b.TEST" can match it only when case is ignored,
  // and the expected lists show that its spelling survives.
  const std::vector<std::string> probes = {"probe-a.test", "Probe-B.test"};
  using List = std::vector<std::string>;
  struct Case {
    std::string url;
    List domains, cidrs;
  } cases[] = {
      {"https://192.0.2.9:8443/login", probes, {"192.0.2.9/32"}},
      {"http://[2001:db8::5]:8080/", probes, {"2001:db8::5/128"}},
      {"HTTP://[2001:DB8::6]/", probes, {"2001:db8::6/128"}},
      {"https://probe-b.TEST/portal", probes, {}},
      {"https://Login.Portal.example/x?y=1", {"probe-a.test", "Probe-B.test", "Login.Portal.example"}, {}},
      {"ftp://portal.example/", probes, {}},
      {"https://user@portal.example/", probes, {}},
      {"https://user:pw@192.0.2.9/", probes, {}},
      {"not a url", probes, {}},
      {"", probes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [domains, cidrs] = PortalDirectTargets(c.url, probes);
    EXPECT_EQ(domains, c.domains);
    EXPECT_EQ(cidrs, c.cidrs);
  }
}

}  // namespace
}  // namespace zanthera::clientrouting

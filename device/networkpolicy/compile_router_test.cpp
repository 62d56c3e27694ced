/*
 * Compiles routing profiles with device options through CompileRouter and checks the resulting
 * router document, its failure messages and some helpers next to it. The tests start from a small
 * set of shared options, change the fields they care about and then look at rule order, outbounds
 * and DNS entries. Several also compare the whole JSON text with a golden file, so a change in key
 * order or spacing shows up even where no field assertion looks. Many assertions index rules and
 * servers by position, because that order is part of what is being tested.
 */
#include "device/networkpolicy/compile_router.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/networkpolicy/engine_types.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {
namespace {

using namespace std::chrono_literals;

// Meant for literals that are known to parse: the result is dereferenced without a check.
core::IPAddr IP(std::string_view s) { return *core::IPAddr::Parse(s); }

v1::RoutingProfile Profile(v1::RoutingMode mode) {
  v1::RoutingProfile p;
  p.set_mode(mode);
  return p;
}

// The options of a device whose Worker serves its egress on its overlay
// address, in proxy mode.
CompileOptions Base() {
  CompileOptions o;
  o.WorkerEgress = {IP("10.20.30.11"), 1080};
  o.PrivateSubnet = *core::IPPrefix::Parse("10.20.30.0/24");
  o.ProxyListenPort = 9918;
  // Without this flag a global-mode profile is refused before the other options are looked at, as
  // FailuresInOrder shows.
  o.GlobalModeAllowed = true;
  return o;
}

// Adds to Base() what TUN mode demands. Clearing WireGuardInterface or SelfProcessName again makes
// the compile fail, apart from the in-process overlay, which does without the interface name.
CompileOptions TUN() {
  CompileOptions o = Base();
  o.Mode = EngineMode::kTUN;
  o.WireGuardInterface = "za0";
  o.SelfProcessName = "zanthera";
  o.TUNInterface = "za-tun";
  return o;
}

// Compares the document with testdata/<name>.json. With
// ZANTHERA_UPDATE_GOLDEN=1 the file is rewritten instead (review the diff).
void ExpectGolden(const RouterConfig& cfg, const std::string& name) {
  // The ASSERT macros return from this helper but not from the test that called it, so a caller
  // carries on after a fatal failure here.
  auto doc = cfg.JSON();
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  std::string path = std::string(ZANTHERA_NETWORKPOLICY_TESTDATA) + "/" + name + ".json";
  const char* update = std::getenv("ZANTHERA_UPDATE_GOLDEN");
  // The value has to be exactly "1". Any other setting, "true" included, still compares.
  if (update && std::string(update) == "1") {
    std::ofstream(path) << *doc << "\n";
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  // The newline is added to the document because the update branch writes one after it; both sides
  // have to keep the same ending.
  EXPECT_EQ(*doc + "\n", want.str()) << "golden file " << path;
}

// Tags come back in document order, so comparing them with a list checks both which outbounds
// exist and how they are ordered.
std::vector<std::string> Outbounds(const RouterConfig& cfg) {
  std::vector<std::string> tags;
  for (const auto& o : cfg.Outbounds) tags.push_back(o.Tag);
  return tags;
}

// The reference points into cfg, which must outlive it. A missing tag records a non-fatal failure
// and yields a static empty outbound, so the caller's next field checks fail normally instead of
// reading a dangling reference.
const RouterOutbound& OutboundTagged(const RouterConfig& cfg, std::string_view tag) {
  for (const auto& o : cfg.Outbounds) {
    if (o.Tag == tag) return o;
  }
  static const RouterOutbound none;
  ADD_FAILURE() << "no outbound " << tag;
  return none;
}

// The smallest document: proxy mode with a direct profile has three route rules, overlay first,
// and neither a DNS section nor rule sets.
TEST(CompileRouter, ProxyModeDirect) {
  auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_DIRECT), Base());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->Route.Rules.size(), 3u);
  EXPECT_EQ(cfg->Route.Rules[0].Outbound, "overlay");
  EXPECT_EQ(cfg->Route.Final, "direct");
  EXPECT_EQ(Outbounds(*cfg), (std::vector<std::string>{"direct", "overlay", "worker-egress"}));
  EXPECT_FALSE(cfg->DNS.has_value());
  EXPECT_TRUE(cfg->Route.RuleSets.empty());
  ExpectGolden(*cfg, "proxy_direct");
}

TEST(CompileRouter, TUNGlobalWithTailscale) {
  CompileOptions o = TUN();
  o.TailscaleInterface = "tailscale0";
  // The list mixes IPv4 and IPv6 and repeats 203.0.113.7. No assertion below looks at these
  // addresses, so the golden file alone pins how they are written.
  o.EndpointAddrs = {IP("203.0.113.7"), IP("2001:db8::1"), IP("203.0.113.7"), IP("198.51.100.2")};
  o.WorkerEgressBudget = 15s;
  o.LogOutput = "/var/log/engine.log";
  o.LogLevel = "info";
  v1::RoutingProfile p = Profile(v1::ROUTING_MODE_GLOBAL);
  auto* r = p.add_user_rules();
  r->set_action(v1::ROUTE_ACTION_DIRECT);
  // The rule uses the written form of its values, while the document carries the engine's form:
  // the suffix becomes "xn--bcher-kva.example" and the range "5000-6000" becomes "5000:6000".
  r->mutable_match()->add_domain_suffixes("bücher.example");
  r->mutable_match()->add_port_ranges("5000-6000");
  auto cfg = CompileRouter(p, o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const auto& rules = cfg->Route.Rules;
  ASSERT_GE(rules.size(), 5u);
  // Fixed order of the compiler's own rules: sniff, DNS hijack, private subnet, Tailscale, then
  // the daemon's own process. The user rule follows at index 5, so it cannot take traffic from
  // those five.
  EXPECT_EQ(rules[0].Action, "sniff");
  EXPECT_EQ(rules[1].Action, "hijack-dns");
  EXPECT_EQ(rules[2].IPCIDR, (std::vector<std::string>{"10.20.30.0/24"}));
  EXPECT_EQ(rules[3].Outbound, "tailscale-direct");
  EXPECT_TRUE(detail::isCompilerSelfProcessBypass(rules[4]));
  EXPECT_EQ(rules[5].PortRange, (std::vector<std::string>{"5000:6000"}));
  EXPECT_EQ(rules[5].DomainSuffix, (std::vector<std::string>{"xn--bcher-kva.example"}));
  EXPECT_EQ(cfg->Route.Final, "worker-egress");
  ASSERT_EQ(cfg->Inbounds.size(), 2u);
  EXPECT_EQ(cfg->Inbounds[0].Tag, "tun-in");
  // The 15s budget set above ends up as the connect timeout of the worker egress.
  EXPECT_EQ(OutboundTagged(*cfg, "worker-egress").ConnectTimeout, "15s");
  // Both outbounds are tied to a network interface, but ownership is claimed for the overlay and
  // not for the Tailscale interface.
  EXPECT_TRUE(OutboundTagged(*cfg, "overlay").OwnsInterface);
  EXPECT_FALSE(OutboundTagged(*cfg, "tailscale-direct").OwnsInterface);
  ExpectGolden(*cfg, "tun_global_tailscale");
}

TEST(CompileRouter, TUNRegionSmartCNSplit) {
  CompileOptions o = TUN();
  o.Strategy = v1::SMART_POLICY_STRATEGY_CN_SPLIT;
  o.RuleSetDir = "/home/u/.zanthera/rulesets/";
  auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_REGION_SMART), o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->DNS.has_value());
  const RouterDNS& dns = *cfg->DNS;
  // No DNSUpstream is set, so the CN split strategy picks the default upstream; other strategies
  // get 1.1.1.1.
  EXPECT_EQ(dns.Servers[0].Server, "223.5.5.5");
  // The 22 rules are the leading intranet rule, seven pairs for names sent through the egress
  // (14), five single dns-direct rules and the closing pair for the remaining names: 1 + 14 + 5 +
  // 2.
  ASSERT_EQ(dns.Rules.size(), 22u);
  // Summarise each DNS rule by what decides it and who answers.
  std::vector<std::string> got;
  for (const auto& r : dns.Rules) {
    // Query type is looked at last because the "predefined" rules carry HTTPS and SVCB next to
    // their names. Only the closing pair has no names and is described by its type.
    std::string what = !r.RuleSet.empty()        ? r.RuleSet[0]
                       : !r.DomainSuffix.empty() ? r.DomainSuffix[0]
                                                 : (r.QueryType.empty() ? "?" : r.QueryType[0]);
    // A rule with an action has no server that answers, so the action stands in for it.
    got.push_back(what + " " + (r.Action.empty() ? r.Server : r.Action));
  }
  const std::vector<std::string> want = {
      "local dns-local",
      "local dns-direct",
      "api.zanthera.com dns-direct",
      "openai.com predefined",
      "openai.com dns-fakeip",
      "geosite-openai predefined",
      "geosite-openai dns-fakeip",
      "geosite-anthropic predefined",
      "geosite-anthropic dns-fakeip",
      "geosite-google-gemini predefined",
      "geosite-google-gemini dns-fakeip",
      "geosite-google-cn predefined",
      "geosite-google-cn dns-fakeip",
      "gs-loc.apple.com predefined",
      "gs-loc.apple.com dns-fakeip",
      "geosite-apple dns-direct",
      "geosite-cn dns-direct",
      "cn dns-direct",
      "github.com predefined",
      "github.com dns-fakeip",
      "HTTPS predefined",
      "A dns-fakeip",
  };
  EXPECT_EQ(got, want);
  // Seven is the size of the built-in intranet list, spelled out in TailscaleDNSAndIntranetExtras,
  // where "corp" makes it eight.
  EXPECT_EQ(dns.Rules[0].DomainSuffix.size(), 7u);  // the mesh suffix is left out
  EXPECT_EQ(dns.Final, "dns-direct");
  // RuleSetDir ends in a slash here, and the path must still have a single slash before the file
  // name.
  EXPECT_EQ(cfg->Route.RuleSets.front().Path, "/home/u/.zanthera/rulesets/geoip-cn.srs");
  ExpectGolden(*cfg, "tun_cn_split");
}

TEST(CompileRouter, EgressThroughTheOverlayProxy) {
  CompileOptions o = Base();
  // With a loopback overlay proxy there is no interface to bind to, so the egress is expected to
  // reach the overlay by detouring through the "overlay" outbound.
  o.OverlayProxy = {IP("127.0.0.1"), 19080};
  o.DirectFallback = true;
  o.DirectMemoPath = "/home/u/.zanthera/direct-memo.json";
  o.NoFallback = {"bank.example"};
  o.WorkerEgressBudget = 1500ms;
  o.Strategy = v1::SMART_POLICY_STRATEGY_STANDARD;
  v1::RoutingProfile p = Profile(v1::ROUTING_MODE_REGION_SMART);
  // Two rules with different actions name the same geosite. The rule set list below must still
  // hold "geosite-openai" once.
  for (int i = 0; i < 2; ++i) {
    auto* r = p.add_user_rules();
    r->set_action(i == 0 ? v1::ROUTE_ACTION_BLOCK : v1::ROUTE_ACTION_WORKER_EGRESS);
    r->mutable_match()->add_geosites("openai");
    r->mutable_match()->add_ports(443);
  }
  auto cfg = CompileRouter(p, o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const RouterOutbound& egress = OutboundTagged(*cfg, "worker-egress");
  EXPECT_EQ(egress.Detour, "overlay");
  EXPECT_EQ(egress.BindInterface, "");
  EXPECT_EQ(egress.ConnectTimeout, "1.5s");
  // With these options "direct-raw" appears in front of "direct", unlike in ProxyModeDirect.
  EXPECT_EQ(Outbounds(*cfg), (std::vector<std::string>{"direct-raw", "direct", "overlay", "worker-egress"}));
  std::vector<std::string> sets;
  for (const auto& s : cfg->Route.RuleSets) sets.push_back(s.Tag);
  EXPECT_EQ(sets, (std::vector<std::string>{"geosite-anthropic", "geosite-google-gemini", "geosite-openai"}));
  // RuleSetDir is empty, so the path is the bare file name with no leading slash.
  EXPECT_EQ(cfg->Route.RuleSets[0].Path, "geosite-anthropic.srs");
  // The standard strategy sends the remaining traffic direct, while the CN split strategy ends in
  // "worker-egress" for the same routing mode.
  EXPECT_EQ(cfg->Route.Final, "direct");
  EXPECT_FALSE(cfg->DNS.has_value());
  ExpectGolden(*cfg, "proxy_overlay_proxy_egress");
}

TEST(CompileRouter, EgressPlacementByOverlayKind) {
  // A case changes a fresh set of TUN options through set; detour, bind and owned are what the
  // "worker-egress" outbound must then show.
  struct Case {
    std::string name;
    std::function<void(CompileOptions&)> set;
    std::string detour, bind;
    bool owned;
  };
  // Binding needs three things at once: a kernel interface, TUN mode and an endpoint inside the
  // private subnet. The first row has all three, and the others take one away.
  const std::vector<Case> cases = {
      {"kernel interface in TUN binds", [](auto&) {}, "", "za0", true},
      {"kernel interface in proxy mode: neither", [](auto& o) { o.Mode = EngineMode::kProxy; }, "", "", false},
      {"in-process overlay detours", [](auto& o) { o.InProcessOverlay = true; }, "zanthera-overlay", "", false},
      {"egress outside the subnet",
       [](auto& o) {
         o.WorkerEgress = {IP("198.51.100.9"), 1080};
       },
       "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompileOptions o = TUN();
    c.set(o);
    auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_DIRECT), o);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    const RouterOutbound& egress = OutboundTagged(*cfg, "worker-egress");
    EXPECT_EQ(egress.Detour, c.detour);
    EXPECT_EQ(egress.BindInterface, c.bind);
    EXPECT_EQ(egress.OwnsInterface, c.owned);
  }
  CompileOptions o = TUN();
  o.InProcessOverlay = true;
  // An in-process overlay has no kernel interface, so an empty name is accepted here although TUN
  // mode otherwise rejects it. The overlay then shows up as an extra outbound, and the TUN inbound
  // uses the "lwip" stack.
  o.WireGuardInterface.clear();
  auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_DIRECT), o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(Outbounds(*cfg), (std::vector<std::string>{"direct", "overlay", "worker-egress", "zanthera-overlay"}));
  EXPECT_EQ(cfg->Inbounds[0].Stack, "lwip");
}

// Pins the exact text of each failure and, where a case breaks several things at once, which check
// speaks first. Reordering the checks in CompileRouter changes these results.
TEST(CompileRouter, FailuresInOrder) {
  // A direct profile with one rule aimed at the managed exit, for which the options below supply
  // no address.
  auto managed = [] {
    v1::RoutingProfile p = Profile(v1::ROUTING_MODE_DIRECT);
    auto* r = p.add_user_rules();
    r->set_action(v1::ROUTE_ACTION_MANAGED_EXIT);
    r->mutable_match()->add_domains("x.example");
    return p;
  };
  struct Case {
    std::string name;
    v1::RoutingProfile profile;
    std::function<void(CompileOptions&)> set;
    std::string want;
  };
  // The first three cases wipe the options completely. The old routing mode is reported first,
  // then the global-mode gate, then the missing worker egress, although the subnet and listen port
  // are missing as well. The managed exit case also clears the listen port, to show that the exit
  // is checked earlier.
  const std::vector<Case> cases = {
      {"profile first", Profile(v1::ROUTING_MODE_SMART), [](auto& o) { o = CompileOptions{}; },
       "networkpolicy: routing mode 2 predates the 2026-07 model; reset the profile"},
      {"gate before everything else", Profile(v1::ROUTING_MODE_GLOBAL), [](auto& o) { o = CompileOptions{}; },
       "networkpolicy: global mode is gated on quota/concurrency/anomaly protections being live (§7.6 ③)"},
      {"worker egress", Profile(v1::ROUTING_MODE_DIRECT), [](auto& o) { o = CompileOptions{}; },
       "networkpolicy: worker egress endpoint is required"},
      {"subnet", Profile(v1::ROUTING_MODE_DIRECT), [](auto& o) { o.PrivateSubnet = {}; },
       "networkpolicy: private subnet is required"},
      {"TUN needs the interface", Profile(v1::ROUTING_MODE_DIRECT),
       [](auto& o) {
         o.Mode = EngineMode::kTUN;
         o.WireGuardInterface.clear();
       },
       "networkpolicy: TUN mode needs the WireGuard interface name (overlay-bound outbounds bind to it)"},
      {"TUN needs the process name", Profile(v1::ROUTING_MODE_DIRECT),
       [](auto& o) {
         o.Mode = EngineMode::kTUN;
         o.SelfProcessName.clear();
       },
       "networkpolicy: TUN mode needs the daemon's own process name (its traffic must stay direct)"},
      {"managed exit without address", managed(), [](auto& o) { o.ProxyListenPort = 0; },
       "networkpolicy: a rule targets the managed exit but no exit endpoint is configured (exit entitlement is P3)"},
      {"overlay kinds exclusive", Profile(v1::ROUTING_MODE_DIRECT),
       [](auto& o) {
         // The proxy address is a valid loopback one, so the conflict between the two overlay
         // kinds is the one thing wrong here.
         o.InProcessOverlay = true;
         o.OverlayProxy = {IP("127.0.0.1"), 1};
       },
       "networkpolicy: in-process overlay and overlay proxy are mutually exclusive"},
      {"overlay proxy on loopback", Profile(v1::ROUTING_MODE_DIRECT),
       [](auto& o) {
         // A private LAN address is not enough; the overlay proxy has to be on loopback.
         o.OverlayProxy = {IP("192.168.1.2"), 1};
       },
       "networkpolicy: overlay proxy must listen on loopback"},
      {"listen port", Profile(v1::ROUTING_MODE_DIRECT), [](auto& o) { o.ProxyListenPort = 0; },
       "networkpolicy: every mode needs the local proxy listen port (the manual entry is always on)"},
      {"unknown engine mode", Profile(v1::ROUTING_MODE_DIRECT), [](auto& o) { o.Mode = static_cast<EngineMode>(2); },
       "networkpolicy: unknown engine mode 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompileOptions o = TUN();
    // The options are complete for TUN but start in proxy mode. A case that switches to kTUN
    // therefore lacks just the field it clears.
    o.Mode = EngineMode::kProxy;
    c.set(o);
    auto cfg = CompileRouter(c.profile, o);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST(CompileRouter, ManagedExitCompilesWithAnAddress) {
  v1::RoutingProfile p = Profile(v1::ROUTING_MODE_DIRECT);
  auto* r = p.add_user_rules();
  r->set_action(v1::ROUTE_ACTION_MANAGED_EXIT);
  r->mutable_match()->add_domains("x.example");
  CompileOptions o = TUN();
  o.ManagedExit = {IP("10.20.30.40"), 1081};
  auto cfg = CompileRouter(p, o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_FALSE(cfg->Outbounds.empty());
  // The managed exit is expected at the end of the list, after the other outbounds.
  const RouterOutbound& exit = cfg->Outbounds.back();
  EXPECT_EQ(exit.Tag, "managed-exit");
  EXPECT_EQ(exit.Type, "socks");
  EXPECT_EQ(exit.Server, "10.20.30.40");
  EXPECT_EQ(exit.BindInterface, "za0");  // inside the subnet in TUN mode
  EXPECT_TRUE(exit.OwnsInterface);
  // Its names get fake addresses so the exit resolves them.
  ASSERT_TRUE(cfg->DNS.has_value());
  // Two DNS rules carry x.example: the one that withholds HTTPS and SVCB records, which names no
  // server, and the one that hands out fake addresses. Matching on domain and server together
  // finds the second.
  bool fake = false;
  for (const auto& d : cfg->DNS->Rules)
    fake = fake || (d.Domain == std::vector<std::string>{"x.example"} && d.Server == "dns-fakeip");
  EXPECT_TRUE(fake);
}

// Shows how one user rule turns into zero, one or two DNS rules, depending on its action and on
// whether names alone decide it.
TEST(CompileRouter, DNSRulesForMixedPredicates) {
  struct Case {
    std::string name;
    std::function<void(v1::RouteRule&)> rule;
    std::vector<std::string> want;  // server or action of each rule written for it
    bool invert;
  };
  const std::vector<Case> cases = {
      {"name and port get fake addresses",
       [](auto& r) {
         // The action is direct, yet the names get fake addresses: port 443 is known only once a
         // connection is made, so the engine has to see the name at that point.
         r.set_action(v1::ROUTE_ACTION_DIRECT);
         r.mutable_match()->add_domain_suffixes("x.example");
         r.mutable_match()->add_ports(443);
       },
       {"predefined", "dns-fakeip"},
       false},
      {"inverted name-only egress keeps invert",
       [](auto& r) {
         // Names alone decide this rule, so the DNS rule can be inverted too and covers the names
         // that do not contain "tube".
         r.set_action(v1::ROUTE_ACTION_WORKER_EGRESS);
         r.mutable_match()->add_domain_keywords("tube");
         r.mutable_match()->set_invert(true);
       },
       {"predefined", "dns-fakeip"},
       true},
      {"inverted with a port drops invert",
       [](auto& r) {
         // The same rule with a port range. A DNS query has no port, so the inverted condition
         // cannot be judged there, and the DNS rule covers the "tube" names themselves.
         r.set_action(v1::ROUTE_ACTION_WORKER_EGRESS);
         r.mutable_match()->add_domain_keywords("tube");
         r.mutable_match()->add_port_ranges("1-2");
         r.mutable_match()->set_invert(true);
       },
       {"predefined", "dns-fakeip"},
       false},
      {"blocked names resolve directly",
       [](auto& r) {
         // Blocking is left to the route rule. The query itself is answered by dns-direct, since
         // the name does not go through an egress.
         r.set_action(v1::ROUTE_ACTION_BLOCK);
         r.mutable_match()->add_domains("ads.example");
       },
       {"dns-direct"},
       false},
      {"address-only rule writes nothing",
       [](auto& r) {
         // There is no name to match a DNS query against, so just the two intranet rules remain.
         r.set_action(v1::ROUTE_ACTION_WORKER_EGRESS);
         r.mutable_match()->add_cidrs("8.8.8.8");
       },
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::RoutingProfile p = Profile(v1::ROUTING_MODE_DIRECT);
    c.rule(*p.add_user_rules());
    CompileOptions o = TUN();
    // An explicit upstream takes the place of the strategy's default.
    o.DNSUpstream = "9.9.9.9";
    auto cfg = CompileRouter(p, o);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    const auto& rules = cfg->DNS->Rules;
    EXPECT_EQ(cfg->DNS->Servers[0].Server, "9.9.9.9");
    // intranet to dns-local first, then the user rule, then the effective intranet rule
    ASSERT_EQ(rules.size(), 2 + c.want.size());
    std::vector<std::string> got;
    // Skips the first and last rule. Writing i + 1 < size instead of i < size - 1 avoids wrapping
    // around if the list were empty.
    for (size_t i = 1; i + 1 < rules.size(); ++i) {
      got.push_back(rules[i].Action.empty() ? rules[i].Server : rules[i].Action);
      EXPECT_EQ(rules[i].Invert, c.invert);
      if (rules[i].Server == "dns-fakeip") {
        EXPECT_EQ(rules[i].RewriteTTL, 1u);
      }
      if (rules[i].Action == "predefined") {
        EXPECT_EQ(rules[i].QueryType, (std::vector<std::string>{"HTTPS", "SVCB"}));
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(CompileRouter, TailscaleDNSAndIntranetExtras) {
  CompileOptions o = TUN();
  o.TailscaleInterface = "tailscale0";
  // "ts.net" must not reach the intranet list, because its names belong to the Tailscale resolver,
  // and " Corp " must arrive trimmed and in lower case as "corp", after the built-in suffixes.
  o.IntranetSuffixes = {"ts.net", " Corp "};
  auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_DIRECT), o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const RouterDNS& dns = *cfg->DNS;
  // The mesh rule has to stand before the intranet rule once a Tailscale interface is configured.
  EXPECT_EQ(dns.Rules[0].DomainSuffix, (std::vector<std::string>{"ts.net"}));
  EXPECT_EQ(dns.Rules[0].Server, "dns-tailscale");
  EXPECT_EQ(dns.Rules[1].DomainSuffix, (std::vector<std::string>{"local", "localhost", "lan", "home.arpa", "internal",
                                                                 "arpa", "3gppnetwork.org", "corp"}));
  std::vector<std::string> servers;
  for (const auto& s : dns.Servers) servers.push_back(s.Tag);
  EXPECT_EQ(servers, (std::vector<std::string>{"dns-direct-upstream", "dns-direct", "dns-local", "dns-tailscale",
                                               "dns-fakeip"}));
  EXPECT_EQ(dns.Servers[0].Server, "1.1.1.1");
}

// Proxy mode gets a DNS section with this strategy, unlike with the standard one, and it is the
// short plan without fake addresses.
TEST(CompileRouter, ProxyModeCNSplitDNSPlan) {
  CompileOptions o = Base();
  o.Strategy = v1::SMART_POLICY_STRATEGY_CN_SPLIT;
  o.NoSystemProxy = true;
  auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_REGION_SMART), o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->DNS.has_value());
  std::vector<std::string> servers;
  for (const auto& s : cfg->DNS->Servers) servers.push_back(s.Type + "/" + s.Tag);
  // The third server refers to the first two by tag, and the index 2 used below depends on this
  // order.
  EXPECT_EQ(servers, (std::vector<std::string>{"udp/dns-cn-udp", "https/dns-cn-doh", "zanthera-dns-fallback/dns-direct",
                                               "local/dns-local"}));
  EXPECT_EQ(cfg->DNS->Servers[2].FallbackDelay, "250ms");
  ASSERT_EQ(cfg->DNS->Rules.size(), 1u);
  EXPECT_EQ(cfg->DNS->Rules[0].RuleSet, (std::vector<std::string>{"geosite-cn"}));
  EXPECT_EQ(cfg->DNS->Final, "dns-local");
  // NoSystemProxy must switch off the flag on the first inbound.
  EXPECT_FALSE(cfg->Inbounds[0].SetSystemProxy);
  EXPECT_EQ(cfg->Route.Final, "worker-egress");
}

TEST(FailClosedPublic, KeepsOverlayAndSelfTrafficOnly) {
  CompileOptions o = TUN();
  o.TailscaleInterface = "tailscale0";
  auto cfg = CompileRouter(Profile(v1::ROUTING_MODE_GLOBAL), o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Of the eight input rules two survive, the subnet and the daemon's own process, and a reject
  // rule is appended. Sniffing, DNS hijacking, the Tailscale rule and the rules after the bypass
  // are gone.
  RouterConfig closed = FailClosedPublic(*cfg);
  ASSERT_EQ(closed.Route.Rules.size(), 3u);
  EXPECT_EQ(closed.Route.Rules[0], cfg->Route.Rules[2]);  // the subnet
  EXPECT_TRUE(detail::isCompilerSelfProcessBypass(closed.Route.Rules[1]));
  RouterRouteRule reject;
  reject.Action = "reject";
  // Comparing with a rule that has nothing but its action set shows that the reject carries no
  // condition.
  EXPECT_EQ(closed.Route.Rules[2], reject);
  EXPECT_EQ(closed.DNS, cfg->DNS);
  EXPECT_EQ(closed.Inbounds, cfg->Inbounds);
  EXPECT_EQ(closed.Outbounds, cfg->Outbounds);
  EXPECT_EQ(closed.Route.RuleSets, cfg->Route.RuleSets);
  // Final still names the egress outbound; it is the unconditional reject in front of it that
  // closes public traffic.
  EXPECT_EQ(closed.Route.Final, cfg->Route.Final);
  EXPECT_EQ(cfg->Route.Rules.size(), 8u);  // the input is untouched
  ExpectGolden(closed, "tun_fail_closed");
}

TEST(IsCompilerSelfProcessBypass, OnlyTheExactShape) {
  // The accepted shape: the TUN inbound, one non-empty process name and the direct outbound, with
  // nothing else set. FailClosedPublic must recognise this rule to keep it.
  RouterRouteRule bypass;
  bypass.Inbound = {"tun-in"};
  bypass.ProcessName = {"zanthera"};
  bypass.Outbound = "direct";
  EXPECT_TRUE(detail::isCompilerSelfProcessBypass(bypass));
  // One deviation per entry. An additional condition or an inversion must disqualify the rule as
  // much as a wrong value does.
  std::vector<std::function<void(RouterRouteRule&)>> changes = {
      [](auto& r) { r.ProcessName = {""}; },     [](auto& r) { r.ProcessName = {"a", "b"}; },
      [](auto& r) { r.Inbound = {"proxy-in"}; }, [](auto& r) { r.Outbound = "overlay"; },
      [](auto& r) { r.Port = {443}; },           [](auto& r) { r.Invert = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Starts from a new copy each time, so the changes do not add up and a failure points to one
    // of them by index.
    RouterRouteRule r = bypass;
    changes[i](r);
    EXPECT_FALSE(detail::isCompilerSelfProcessBypass(r));
  }
}

TEST(WorkerEgressBudget, DurationTexts) {
  // Zero and negative budgets mean "not set" and give the default of two seconds.
  EXPECT_EQ(detail::workerEgressBudget(0s), "2s");
  EXPECT_EQ(detail::workerEgressBudget(-1s), "2s");
  EXPECT_EQ(detail::workerEgressBudget(15s), "15s");
  // Fractions stay in the largest fitting unit, 90 seconds are split into "1m30s", and values
  // below a second switch to milliseconds.
  EXPECT_EQ(detail::workerEgressBudget(1500ms), "1.5s");
  EXPECT_EQ(detail::workerEgressBudget(90s), "1m30s");
  EXPECT_EQ(detail::workerEgressBudget(500ms), "500ms");
}

TEST(RouterConfig, AlwaysKeysAndOmittedKeys) {
  RouterConfig empty;
  auto doc = empty.JSON();
  ASSERT_TRUE(doc.has_value());
  // These keys are written even when nothing is set, and empty lists become null rather than [].
  // An unset DNS section leaves out its key altogether.
  EXPECT_EQ(*doc,
            "{\n  \"log\": {\n    \"level\": \"\"\n  },\n  \"inbounds\": null,\n  \"outbounds\": null,\n"
            "  \"route\": {\n    \"rules\": null,\n    \"final\": \"\",\n    \"auto_detect_interface\": false\n  }\n}");
  // Once the section exists, its three keys appear even though they are empty.
  empty.DNS = RouterDNS{};
  doc = empty.JSON();
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find("\"dns\": {\n    \"servers\": null,\n    \"rules\": null,\n    \"final\": \"\"\n  }"),
            std::string::npos)
      << *doc;
  RouterOutbound owned;
  owned.Type = "direct";
  owned.Tag = "overlay";
  // OwnsInterface is carried in the struct for code to read and must not leak into the document.
  owned.OwnsInterface = true;
  RouterConfig one;
  one.Outbounds = {owned};
  doc = one.JSON();
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("owns"), std::string::npos);
}

TEST(EngineHostTypes, OneEntryPerRegisteredType) {
  std::vector<std::string> names;
  for (const auto& t : engine::kEngineHostTypes) names.emplace_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"zanthera-mixed", "zanthera-direct", "zanthera-socks", "zanthera-overlay",
                                             "zanthera-dns-fallback", "zanthera-dns-family"}));
  // Index 3 is "zanthera-overlay" and index 2 "zanthera-socks", so these two checks hold only
  // together with the order above.
  EXPECT_TRUE(engine::kEngineHostTypes[3].Options.empty());
  EXPECT_EQ(engine::kEngineHostTypes[2].Options.size(), 5u);
}

}  // namespace
}  // namespace zanthera::networkpolicy

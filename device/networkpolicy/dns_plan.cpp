/*
 * Builds the DNS section of the router document: a list of resolvers, rules that send names to
 * them and a default for the rest. The TUN plan derives its rules from the effective route rules,
 * so that a name routed through an egress, or whose route depends on more than the name, gets a
 * fake address and reaches the engine by name. The proxy-mode plan for the CN split is fixed and
 * takes no input. Servers refer to each other by tag, and both servers and rules are emitted in a
 * deliberate order.
 */
#include <string>
#include <vector>

#include "device/networkpolicy/builtin_rules.h"
#include "device/networkpolicy/compile_internal.h"
#include "device/networkpolicy/engine_types.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy::detail {

namespace {

namespace e = engine;

bool HasNamePredicate(const v1::RouteMatch& m) {
  return !m.domains().empty() || !m.domain_suffixes().empty() || !m.domain_keywords().empty() || !m.geosites().empty();
}

// Does not check that there is a name at all, so the caller tests HasNamePredicate first.
// Inversion is ignored too and handled where the rule is written.
bool IsNameOnly(const v1::RouteMatch& m) {
  return m.geoips().empty() && m.cidrs().empty() && m.processes().empty() && m.protocols().empty() &&
         m.ports().empty() && m.port_ranges().empty();
}

RouterDNSServer Server(std::string_view type, std::string_view tag) {
  RouterDNSServer s;
  s.Type = type;
  s.Tag = tag;
  return s;
}

// HTTPS and SVCB queries for names that get fake addresses are answered with
// no records, so clients do not learn real addresses or ECH keys from them.
RouterDNSRule NoServiceRecords(RouterDNSRule names) {
  // The parameter is a copy, so the caller can use the same names again for the fake-address rule.
  names.QueryType = {"HTTPS", "SVCB"};
  names.Action = e::kActionPredefined;
  return names;
}

RouterDNSRule FakeAddresses(RouterDNSRule names) {
  names.Server = e::kTagDNSFakeIP;
  // A TTL of one second keeps clients from holding on to a fake address for long.
  names.RewriteTTL = 1;
  return names;
}

}  // namespace

RouterDNS compileTUNDNS(const std::vector<v1::RouteRule>& rules, v1::RouteAction final_kind,
                        const CompileOptions& options, const std::vector<std::string>& intranet_extras) {
  RouterDNS dns;
  std::string upstream = options.DNSUpstream;
  // An upstream set in the options wins; the strategy matters only when there is none.
  if (upstream.empty()) upstream = options.Strategy == v1::SMART_POLICY_STRATEGY_CN_SPLIT ? "223.5.5.5" : "1.1.1.1";
  RouterDNSServer direct_upstream = Server(e::kTypeHTTPS, e::kTagDNSDirectUpstream);
  direct_upstream.Server = upstream;
  dns.Servers.push_back(direct_upstream);
  RouterDNSServer family = Server(e::kTypeDNSFamily, e::kTagDNSDirect);
  // dns-direct is a wrapper that asks the server above by tag, so rules name the wrapper and not
  // the upstream.
  family.Upstream = e::kTagDNSDirectUpstream;
  dns.Servers.push_back(family);
  dns.Servers.push_back(Server(e::kTypeLocal, e::kTagDNSLocal));
  if (!options.TailscaleInterface.empty()) {
    RouterDNSServer ts = Server(e::kTypeUDP, e::kTagDNSTailscale);
    ts.Server = "100.100.100.100";
    ts.Detour = e::kTagTailscaleDirect;
    dns.Servers.push_back(ts);
  }
  RouterDNSServer fake = Server(e::kTypeFakeIP, e::kTagDNSFakeIP);
  fake.Inet4Range = "198.18.0.0/15";
  fake.Inet6Range = "fc00::/18";
  dns.Servers.push_back(fake);

  if (!options.TailscaleInterface.empty()) {
    RouterDNSRule mesh;
    mesh.DomainSuffix = {std::string(kMeshVPNSuffix)};
    mesh.Server = e::kTagDNSTailscale;
    dns.Rules.push_back(mesh);
  }
  RouterDNSRule intranet;
  // The mesh suffix is removed whether or not Tailscale is configured, so dns-local is not asked
  // for mesh names by this rule.
  intranet.DomainSuffix = IntranetSuffixesWithoutMesh(intranet_extras);
  intranet.Server = e::kTagDNSLocal;
  dns.Rules.push_back(intranet);

  for (const auto& rule : rules) {
    if (!rule.has_match() || !HasNamePredicate(rule.match())) continue;
    const v1::RouteMatch& m = rule.match();
    bool name_only = IsNameOnly(m);
    bool through_egress =
        rule.action() == v1::ROUTE_ACTION_WORKER_EGRESS || rule.action() == v1::ROUTE_ACTION_MANAGED_EXIT;
    // A rule that also looks at addresses, ports or processes can only be
    // decided on the connection, so its names must reach the engine by name.
    bool fake_ip = !name_only || through_egress;
    RouterDNSRule names;
    names.Domain = normalizedDomains(m.domains());
    names.DomainSuffix = normalizedDomains(m.domain_suffixes());
    names.DomainKeyword.assign(m.domain_keywords().begin(), m.domain_keywords().end());
    names.RuleSet = GeositeRefs(m);
    // Inversion is safe to copy only when names decide alone. For "not (tube and ports 1-2)" an
    // inverted DNS rule would skip the very names whose port still has to be checked.
    names.Invert = name_only && m.invert();
    if (fake_ip) {
      // The fake-address rule has no query type, so the narrower HTTPS and SVCB rule goes ahead of
      // it. It also has to be built first because the next line moves names away.
      dns.Rules.push_back(NoServiceRecords(names));
      dns.Rules.push_back(FakeAddresses(std::move(names)));
    } else {
      names.Server = e::kTagDNSDirect;
      dns.Rules.push_back(std::move(names));
    }
  }

  if (final_kind == v1::ROUTE_ACTION_WORKER_EGRESS || final_kind == v1::ROUTE_ACTION_MANAGED_EXIT) {
    // With an egress as the default, the names no rule mentions need the same pair. Query types
    // other than these four fall through to Final.
    dns.Rules.push_back(NoServiceRecords({}));
    RouterDNSRule rest;
    rest.QueryType = {"A", "AAAA"};
    dns.Rules.push_back(FakeAddresses(std::move(rest)));
  }
  dns.Final = e::kTagDNSDirect;
  return dns;
}

RouterDNS ProxyModeCNDNS() {
  RouterDNS dns;
  RouterDNSServer udp = Server(e::kTypeUDP, e::kTagDNSCNUDP);
  udp.Server = "223.5.5.5";
  RouterDNSServer doh = Server(e::kTypeHTTPS, e::kTagDNSCNDoH);
  doh.Server = "223.5.5.5";
  RouterDNSServer fallback = Server(e::kTypeDNSFallback, e::kTagDNSDirect);
  // The fallback server finds its two resolvers by tag: plain UDP first and, after the 250ms
  // delay, HTTPS at the same address.
  fallback.Primary = e::kTagDNSCNUDP;
  fallback.Fallback = e::kTagDNSCNDoH;
  fallback.FallbackDelay = "250ms";
  dns.Servers = {udp, doh, fallback, Server(e::kTypeLocal, e::kTagDNSLocal)};
  RouterDNSRule cn;
  cn.RuleSet = {"geosite-cn"};
  // Only names in geosite-cn use this pair; the others go to dns-local through Final.
  cn.Server = e::kTagDNSDirect;
  dns.Rules = {cn};
  dns.Final = e::kTagDNSLocal;
  return dns;
}

}  // namespace zanthera::networkpolicy::detail

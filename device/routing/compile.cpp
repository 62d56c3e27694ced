/*
 * Turns a network document, a routing profile and device options into an engine configuration in
 * three stages: a copy of the profile gains the portal rules, CompileRouter translates that copy,
 * and the DNS section of the result is patched. The rule stage and the DNS stage take the same
 * domain list, so probe names that route direct also use the local resolver when there is a DNS
 * section. PortalDirectTargets stands outside that path and yields the two lists a caller can put
 * in the options.
 */
#include "device/routing/compile.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "device/networkpolicy/compile_router.h"
#include "device/networkpolicy/wireguard.h"
#include "device/state/portal_probe.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

constexpr char kCaptiveDNS[] = "dns-captive-local";

// The host of an authority as written: no port, no IPv6 brackets.
std::string_view AuthorityHost(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Brackets come before the port cut, since an IPv6 host has colons of its own:
  // "[2001:db8::5]:8080" has its bracket at 12, so substr(1, 11) gives "2001:db8::5". A missing
  // bracket gives an empty host.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::unique_ptr<v1::RoutingProfile> EffectiveProfile(const v1::RoutingProfile& profile,
                                                     const std::vector<std::string>& domains,
                                                     const std::vector<std::string>& cidrs) {
  auto copy = std::make_unique<v1::RoutingProfile>(profile);
  google::protobuf::RepeatedPtrField<v1::RouteRule> front;
  if (!domains.empty()) {
    auto* r = front.Add();
    for (const auto& d : domains) r->mutable_match()->add_domains(d);
    r->set_action(v1::ROUTE_ACTION_DIRECT);
  }
  if (!cidrs.empty()) {
    auto* r = front.Add();
    for (const auto& c : cidrs) r->mutable_match()->add_cidrs(c);
    r->set_action(v1::ROUTE_ACTION_DIRECT);
  }
  if (front.empty()) return copy;
  for (const auto& r : profile.user_rules()) *front.Add() = r;
  // The old rules were appended behind the new ones, so one user rule and two non-empty lists give
  // three rules with the user's last.
  copy->mutable_user_rules()->Swap(&front);
  return copy;
}

void configureDirectProbeDNS(networkpolicy::RouterConfig* config, const std::vector<std::string>& domains) {
  if (config == nullptr || !config->DNS || domains.empty()) return;
  auto& dns = *config->DNS;
  networkpolicy::RouterDNSServer local;
  local.Type = "local";
  local.Tag = kCaptiveDNS;
  dns.Servers.insert(dns.Servers.begin(), local);
  for (auto& rule : dns.Rules) {
    // Vector equality needs the same names in the same order. A matching rule keeps its place and
    // only changes server; otherwise a new rule goes in front.
    if (rule.Domain == domains) {
      rule.Server = kCaptiveDNS;
      return;
    }
  }
  networkpolicy::RouterDNSRule rule;
  rule.Domain = domains;
  rule.Server = kCaptiveDNS;
  dns.Rules.insert(dns.Rules.begin(), std::move(rule));
}

std::pair<std::vector<std::string>, std::vector<std::string>> PortalDirectTargets(
    std::string_view portal_url, const std::vector<std::string>& probe_domains) {
  std::vector<std::string> domains = probe_domains, cidrs;
  if (!clientstate::ValidPortalURL(portal_url)) return {domains, cidrs};
  std::string host(AuthorityHost(portal_url));
  if (host.empty()) return {domains, cidrs};
  // The prefix is built from the parsed address, so "2001:DB8::6" becomes "2001:db8::6/128";
  // BitLen makes it a single-address prefix.
  if (auto a = core::IPAddr::Parse(host)) {
    cidrs.push_back(core::IPPrefix(*a, a->BitLen()).String());
    return {domains, cidrs};
  }
  // Only the comparison is folded; a host that is added keeps its spelling.
  const std::string folded = core::ToLowerASCII(host);
  bool known = std::any_of(domains.begin(), domains.end(),
                           [&](const std::string& d) { return core::ToLowerASCII(d) == folded; });
  if (!known) domains.push_back(host);
  return {domains, cidrs};
}

core::Result<CompileResult> Compile(const v1::NetworkConfig& doc, const v1::RoutingProfile& profile,
                                    const RoutingOptions& options) {
  auto effective = EffectiveProfile(profile, options.PortalDomains, options.PortalCIDRs);
  // Must come before the takeover is read, because both the engine mode and the returned takeover
  // depend on it.
  if (options.TakeoverOverride) effective->set_takeover(*options.TakeoverOverride);
  const v1::TakeoverMode takeover =
      effective->takeover() == v1::TAKEOVER_MODE_UNSPECIFIED ? v1::TAKEOVER_MODE_SYSTEM_PROXY : effective->takeover();

  auto subnet = core::IPPrefix::Parse(doc.subnet());
  if (!subnet) {
    return core::Fail(core::Wrap(subnet.error(),
                                 fmt::format("network document has an invalid subnet {}", core::Quote(doc.subnet()))));
  }
  // Checked even when an override is set, so a document without a Worker egress fails either way.
  auto found = networkpolicy::WorkerEgressFor(doc, options.NodeRef);
  if (!found) return core::Fail("no worker in this workspace publishes an egress endpoint yet");

  networkpolicy::CompileOptions o;
  o.GlobalModeAllowed = true;
  // Every takeover but TUN maps to kProxy; NoSystemProxy below is what separates OFF from
  // SYSTEM_PROXY.
  o.Mode = effective->takeover() == v1::TAKEOVER_MODE_TUN ? networkpolicy::EngineMode::kTUN
                                                          : networkpolicy::EngineMode::kProxy;
  o.Strategy = options.Strategy;
  o.WireGuardInterface = options.WireGuardInterface;
  o.TailscaleInterface = options.TailscaleInterface;
  o.SelfProcessName = options.SelfProcessName;
  o.TUNInterface = options.TUNInterface;
  o.AutoRedirect = options.AutoRedirect;
  o.ProxyListenPort = options.ProxyListenPort;
  o.RuleSetDir = options.RuleSetDir;
  o.TUNIPv4Only = options.TUNIPv4Only;
  o.DirectMemoPath = options.DirectMemoPath;
  o.OverlayProxy = options.OverlayProxy;
  if (options.WorkerEgressOverride.Addr.IsValid()) {
    o.WorkerEgress = options.WorkerEgressOverride;
    o.WorkerEgressBudget = options.WorkerEgressOverrideBudget;
  } else {
    o.WorkerEgress = *found;
    o.WorkerEgressBudget = options.WorkerEgressBudget;
  }
  o.PrivateSubnet = *subnet;
  o.EndpointAddrs = networkpolicy::PeerEndpointAddrs(doc);
  o.NoSystemProxy = takeover == v1::TAKEOVER_MODE_OFF || options.NoSystemProxy;
  o.DirectFallback = !options.DirectMemoPath.empty();
  o.NoFallback = options.PortalDomains;

  ZA_ASSIGN_OR_RETURN(networkpolicy::RouterConfig config, networkpolicy::CompileRouter(*effective, o));
  // Has to follow CompileRouter, whose output decides whether there is a DNS section to patch.
  configureDirectProbeDNS(&config, options.PortalDomains);
  return CompileResult{std::move(config), takeover};
}

}  // namespace zanthera::clientrouting

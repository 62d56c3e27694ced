/*
 * Turns a routing profile and the device's options into one engine configuration, and can cut such
 * a configuration down to a version that rejects public traffic. Compilation first resolves the
 * effective rules and checks the options, then writes route rules, rule sets, outbounds, inbounds
 * and the DNS plan into a single value. The parts refer to one another by tag, so a rule's
 * outbound tag must match an outbound added later. The cut-down version depends on the exact shape
 * of the rules written here, so the two must change together.
 */
#include "device/networkpolicy/compile_router.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/format.h"
#include "core/path.h"
#include "device/networkpolicy/compile_internal.h"
#include "device/networkpolicy/domain_name.h"
#include "device/networkpolicy/engine_types.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {

namespace {

using core::Fail;
namespace e = engine;

// How workspace addresses are reached: through a kernel interface, through the engine's own
// overlay outbound, or through a SOCKS proxy on loopback. The choice shapes both the overlay
// outbound and the path to the Worker egress.
enum class OverlayKind { kKernelInterface, kInProcess, kProxy };

// Serves both the compiled rules and the list of rule sets, so a set that a rule names is also
// declared. Geosite "cn" and geoip "cn" give "geosite-cn" and "geoip-cn".
std::vector<std::string> RuleSetTags(const v1::RouteMatch& m) {
  std::vector<std::string> tags = detail::GeositeRefs(m);
  for (const auto& t : m.geoips()) tags.push_back("geoip-" + t);
  return tags;
}

std::vector<std::string> routerPortRanges(const google::protobuf::RepeatedPtrField<std::string>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) {
    // A range from 8000 to 8100 becomes "8000:8100"; text that does not parse adds nothing.
    if (auto pr = ParsePortRange(r)) out.push_back(fmt::format("{}:{}", pr->Start, pr->End));
  }
  return out;
}

RouterRouteRule compileRule(const v1::RouteRule& rule) {
  RouterRouteRule r;
  const v1::RouteMatch& m = rule.match();
  r.Domain = detail::normalizedDomains(m.domains());
  r.DomainSuffix = detail::normalizedDomains(m.domain_suffixes());
  r.DomainKeyword.assign(m.domain_keywords().begin(), m.domain_keywords().end());
  r.IPCIDR.assign(m.cidrs().begin(), m.cidrs().end());
  r.ProcessName.assign(m.processes().begin(), m.processes().end());
  r.Network.assign(m.protocols().begin(), m.protocols().end());
  r.Port.assign(m.ports().begin(), m.ports().end());
  r.PortRange = routerPortRanges(m.port_ranges());
  r.RuleSet = RuleSetTags(m);
  r.Invert = m.invert();
  // A blocking rule sets only the action and names no outbound; the other cases set only the
  // outbound and leave the action at its default.
  switch (rule.action()) {
    case v1::ROUTE_ACTION_BLOCK:
      r.Action = e::kActionReject;
      break;
    case v1::ROUTE_ACTION_WORKER_EGRESS:
      r.Outbound = e::kTagWorkerEgress;
      break;
    case v1::ROUTE_ACTION_MANAGED_EXIT:
      r.Outbound = e::kTagManagedExit;
      break;
    default:  // DIRECT and PRIVATE_NETWORK; validation refused the rest
      r.Outbound = e::kTagDirect;
      break;
  }
  return r;
}

std::vector<RouterRuleSet> ruleSetRefs(const std::vector<v1::RouteRule>& rules, const std::string& dir) {
  std::set<std::string> tags;  // byte order, no duplicates
  for (const auto& rule : rules) {
    for (auto& t : RuleSetTags(rule.match())) tags.insert(std::move(t));
  }
  std::vector<RouterRuleSet> out;
  for (const auto& t : tags) {
    std::string file = t + ".srs";
    // With an empty directory the path is the bare file name, such as "geosite-cn.srs".
    out.push_back({t, "local", "binary", dir.empty() ? file : core::CleanPath(dir + "/" + file)});
  }
  return out;
}

std::vector<std::string> endpointPrefixes(const std::vector<core::IPAddr>& addrs) {
  std::set<std::string> out;
  for (const auto& a : addrs) {
    if (!a.IsValid()) continue;
    // The zone names a local interface and has no place in a prefix.
    core::IPAddr bare = a.WithZone("");
    out.insert(core::IPPrefix(bare, bare.BitLen()).String());
  }
  return {out.begin(), out.end()};
}

RouterOutbound Outbound(std::string_view type, std::string_view tag) {
  RouterOutbound o;
  o.Type = type;
  o.Tag = tag;
  return o;
}

// Without an interface name the outbound stays unbound, as can happen with the in-process overlay.
// OwnsInterface sets this binding apart from the one to the Tailscale interface.
void BindToWireGuard(RouterOutbound& o, const std::string& interface) {
  if (interface.empty()) return;
  o.BindInterface = interface;
  o.OwnsInterface = true;
}

RouterInbound MixedInbound(uint16_t port) {
  RouterInbound in;
  in.Type = e::kTypeMixed;
  in.Tag = e::kTagProxyIn;
  // Loopback only, so other machines cannot reach the proxy.
  in.Listen = "127.0.0.1";
  in.ListenPort = port;
  return in;
}

}  // namespace

namespace detail {

std::vector<std::string> normalizedDomains(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(names.size()));
  for (const auto& n : names) {
    auto c = NormalizeDomain(n);
    out.push_back(c ? std::move(*c) : n);
  }
  return out;
}

std::vector<std::string> GeositeRefs(const v1::RouteMatch& match) {
  std::vector<std::string> out;
  for (const auto& t : match.geosites()) out.push_back("geosite-" + t);
  return out;
}

// Builds the expected rule around the given process name and compares all of it. A user's rule
// that sends the same process direct does not pass, since it has no TUN inbound, and neither does
// a rule with one more condition.
bool isCompilerSelfProcessBypass(const RouterRouteRule& rule) {
  if (rule.ProcessName.size() != 1 || rule.ProcessName[0].empty()) return false;
  RouterRouteRule want;
  want.Inbound = {std::string(e::kTagTUNIn)};
  want.ProcessName = rule.ProcessName;
  want.Outbound = e::kTagDirect;
  return rule == want;
}

std::string workerEgressBudget(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return "2s";
  return core::FormatDuration(d);
}

}  // namespace detail

[[nodiscard]] core::Result<RouterConfig> CompileRouter(const v1::RoutingProfile& profile, const CompileOptions& o) {
  // Runs before the checks on the options, so a failure here is the one reported when several
  // things are wrong.
  ZA_ASSIGN_OR_RETURN(std::vector<v1::RouteRule> rules,
                      EffectiveRulesForSmartPolicy(profile, o.IntranetSuffixes, o.Strategy));
  const bool tun = o.Mode == EngineMode::kTUN;
  const v1::RoutingMode mode = profile.mode();
  if (mode == v1::ROUTING_MODE_GLOBAL && !o.GlobalModeAllowed) {
    return Fail("networkpolicy: global mode is gated on quota/concurrency/anomaly protections being live (§7.6 ③)");
  }
  if (!o.WorkerEgress.Addr.IsValid()) return Fail("networkpolicy: worker egress endpoint is required");
  if (!o.PrivateSubnet.IsValid()) return Fail("networkpolicy: private subnet is required");
  // The in-process overlay has no kernel interface to bind to, so it needs no name.
  if (tun && o.WireGuardInterface.empty() && !o.InProcessOverlay) {
    return Fail("networkpolicy: TUN mode needs the WireGuard interface name (overlay-bound outbounds bind to it)");
  }
  if (tun && o.SelfProcessName.empty()) {
    return Fail("networkpolicy: TUN mode needs the daemon's own process name (its traffic must stay direct)");
  }
  // Decides where flows that match no rule go. Global mode ends at the Worker, and so does
  // region-smart mode with a strategy other than STANDARD; everything else ends direct. The DNS
  // plan for TUN mode uses the same value.
  const bool split_final = mode == v1::ROUTING_MODE_GLOBAL ||
                           (mode == v1::ROUTING_MODE_REGION_SMART && o.Strategy != v1::SMART_POLICY_STRATEGY_STANDARD);
  const std::string final_outbound(split_final ? e::kTagWorkerEgress : e::kTagDirect);
  // One spelling of the subnet for the engine, whatever host bits it came with.
  const core::IPPrefix subnet = o.PrivateSubnet.Masked();

  RouterConfig cfg;
  cfg.Log.Level = o.LogLevel.empty() ? "warn" : o.LogLevel;
  cfg.Log.Output = o.LogOutput;
  cfg.Log.Timestamp = !o.LogOutput.empty();

  auto& route_rules = cfg.Route.Rules;
  if (tun) {
    // Sniffing has to come first, because the next rule matches on the protocol it detects.
    RouterRouteRule sniff;
    sniff.Action = e::kActionSniff;
    route_rules.push_back(sniff);
    RouterRouteRule hijack;
    hijack.Protocol = "dns";
    hijack.Action = e::kActionHijackDNS;
    route_rules.push_back(hijack);
  }
  // Placed before the profile's rules, so none of them can send workspace traffic elsewhere.
  RouterRouteRule overlay_rule;
  overlay_rule.IPCIDR = {subnet.String()};
  overlay_rule.Outbound = e::kTagOverlay;
  route_rules.push_back(overlay_rule);
  const bool tailscale = tun && !o.TailscaleInterface.empty();
  if (tailscale) {
    // The TUN inbound excludes these ranges from its routes, so this rule serves flows that arrive
    // through the local proxy.
    RouterRouteRule ts;
    ts.IPCIDR = {"100.64.0.0/10", "fd7a:115c:a1e0::/48"};
    ts.Outbound = e::kTagTailscaleDirect;
    route_rules.push_back(ts);
  }
  if (tun) {
    // isCompilerSelfProcessBypass compares against exactly this shape. A field added here must be
    // added there too, or FailClosedPublic drops the rule and the program's own traffic is
    // rejected.
    RouterRouteRule self;
    self.Inbound = {std::string(e::kTagTUNIn)};
    self.ProcessName = {o.SelfProcessName};
    self.Outbound = e::kTagDirect;
    route_rules.push_back(self);
  }
  bool targets_managed_exit = false;
  for (const auto& rule : rules) {
    RouterRouteRule r = compileRule(rule);
    targets_managed_exit = targets_managed_exit || r.Outbound == e::kTagManagedExit;
    route_rules.push_back(std::move(r));
  }
  // Checked after the loop, because only the compiled rules show whether one of them needs the
  // exit.
  if (targets_managed_exit && !o.ManagedExit.Addr.IsValid()) {
    return Fail(
        "networkpolicy: a rule targets the managed exit but no exit endpoint is configured (exit entitlement is P3)");
  }
  cfg.Route.RuleSets = ruleSetRefs(rules, o.RuleSetDir);
  cfg.Route.Final = final_outbound;
  // The TUN takes over the system's routes, so outbound connections need the real interface or
  // they would loop back into it.
  cfg.Route.AutoDetectInterface = tun;

  const bool overlay_proxy = o.OverlayProxy.Addr.IsValid();
  if (o.InProcessOverlay && overlay_proxy) {
    return Fail("networkpolicy: in-process overlay and overlay proxy are mutually exclusive");
  }
  if (overlay_proxy && !o.OverlayProxy.Addr.IsLoopback()) {
    return Fail("networkpolicy: overlay proxy must listen on loopback");
  }
  const OverlayKind kind = o.InProcessOverlay ? OverlayKind::kInProcess
                                              : (overlay_proxy ? OverlayKind::kProxy : OverlayKind::kKernelInterface);

  auto& outs = cfg.Outbounds;
  // Rules refer to the same direct tag in both branches. The second puts a host-run outbound
  // behind that tag and a plain one under the raw tag as its primary. DirectViaHost alone gives
  // that wrapper no fallback.
  if (!o.DirectFallback && !o.DirectViaHost) {
    outs.push_back(Outbound(e::kTypeDirect, e::kTagDirect));
  } else {
    outs.push_back(Outbound(e::kTypeDirect, e::kTagDirectRaw));
    RouterOutbound direct = Outbound(e::kTypeHostDirect, e::kTagDirect);
    direct.Primary = e::kTagDirectRaw;
    if (o.DirectFallback) {
      direct.Fallback = e::kTagWorkerEgress;
      direct.MemoPath = o.DirectMemoPath;
      direct.NoFallback = o.NoFallback;
    }
    outs.push_back(std::move(direct));
  }

  RouterOutbound overlay;
  switch (kind) {
    case OverlayKind::kKernelInterface:
      overlay = Outbound(e::kTypeDirect, e::kTagOverlay);
      // Outside TUN mode the outbound stays unbound and the system's routing table picks the
      // interface.
      if (tun) BindToWireGuard(overlay, o.WireGuardInterface);
      break;
    case OverlayKind::kInProcess:
      overlay = Outbound(e::kTypeOverlay, e::kTagOverlay);
      break;
    case OverlayKind::kProxy:
      overlay = Outbound(e::kTypeSocks, e::kTagOverlay);
      overlay.Server = o.OverlayProxy.Addr.String();
      overlay.ServerPort = o.OverlayProxy.Port;
      break;
  }
  outs.push_back(std::move(overlay));

  RouterOutbound egress = Outbound(e::kTypeHostSocks, e::kTagWorkerEgress);
  egress.Server = o.WorkerEgress.Addr.String();
  egress.ServerPort = o.WorkerEgress.Port;
  egress.ConnectTimeout = detail::workerEgressBudget(o.WorkerEgressBudget);
  if (subnet.Contains(o.WorkerEgress.Addr)) {
    switch (kind) {
      case OverlayKind::kKernelInterface:
        if (tun) BindToWireGuard(egress, o.WireGuardInterface);
        break;
      case OverlayKind::kInProcess:
        // Names an outbound that is appended just below, for this overlay kind only.
        egress.Detour = e::kTagInProcessOverlay;
        break;
      case OverlayKind::kProxy:
        egress.Detour = e::kTagOverlay;
        break;
    }
  }
  outs.push_back(std::move(egress));
  if (kind == OverlayKind::kInProcess) outs.push_back(Outbound(e::kTypeOverlay, e::kTagInProcessOverlay));
  if (tailscale) {
    RouterOutbound ts = Outbound(e::kTypeDirect, e::kTagTailscaleDirect);
    ts.BindInterface = o.TailscaleInterface;  // bound, but not to the WireGuard interface
    outs.push_back(std::move(ts));
  }
  // Added whenever an address is configured, even if no rule targets it.
  if (o.ManagedExit.Addr.IsValid()) {
    RouterOutbound exit = Outbound(e::kTypeSocks, e::kTagManagedExit);
    exit.Server = o.ManagedExit.Addr.String();
    exit.ServerPort = o.ManagedExit.Port;
    if (tun && subnet.Contains(o.ManagedExit.Addr)) BindToWireGuard(exit, o.WireGuardInterface);
    outs.push_back(std::move(exit));
  }

  if (o.ProxyListenPort == 0) {
    return Fail("networkpolicy: every mode needs the local proxy listen port (the manual entry is always on)");
  }
  switch (o.Mode) {
    case EngineMode::kProxy: {
      RouterInbound mixed = MixedInbound(o.ProxyListenPort);
      mixed.SetSystemProxy = !o.NoSystemProxy;
      cfg.Inbounds.push_back(std::move(mixed));
      // Global mode gets no DNS plan here, although its final outbound is the Worker too.
      if (mode == v1::ROUTING_MODE_REGION_SMART && o.Strategy != v1::SMART_POLICY_STRATEGY_STANDARD) {
        cfg.DNS = detail::ProxyModeCNDNS();
      }
      break;
    }
    case EngineMode::kTUN: {
      RouterInbound tun_in;
      tun_in.Type = e::kTypeTUN;
      tun_in.Tag = e::kTagTUNIn;
      tun_in.InterfaceName = o.TUNInterface;
      tun_in.Address = {"172.19.0.1/30"};
      if (!o.TUNIPv4Only) tun_in.Address.push_back("fd00:6e0d::1/126");
      tun_in.AutoRoute = true;
      tun_in.StrictRoute = true;
      tun_in.AutoRedirect = o.AutoRedirect;
      if (o.InProcessOverlay) tun_in.Stack = e::kStackUserspace;
      tun_in.MTU = o.TUNMTU;
      // The workspace and mesh ranges stay out of the TUN even when no Tailscale interface is set.
      tun_in.RouteExcludeAddressSet = {subnet.String(), "100.64.0.0/10", "fd7a:115c:a1e0::/48"};
      // Packets to the carrier endpoints carry the tunnel itself; routed into the TUN, they would
      // loop.
      for (auto& p : endpointPrefixes(o.EndpointAddrs)) tun_in.RouteExcludeAddressSet.push_back(std::move(p));
      cfg.Inbounds.push_back(std::move(tun_in));
      // Unlike in proxy mode, the system proxy setting is left alone, since the TUN already
      // captures the traffic.
      cfg.Inbounds.push_back(MixedInbound(o.ProxyListenPort));
      ZA_ASSIGN_OR_RETURN(std::vector<std::string> extras, detail::sanitizeIntranetSuffixes(o.IntranetSuffixes));
      // The final kind has to agree with Route.Final, so that names matching no rule are resolved
      // to suit the path their traffic takes.
      cfg.DNS = detail::compileTUNDNS(rules, split_final ? v1::ROUTE_ACTION_WORKER_EGRESS : v1::ROUTE_ACTION_DIRECT, o,
                                      extras);
      break;
    }
    // Reached when the option holds a number outside the enum.
    default:
      return Fail(fmt::format("networkpolicy: unknown engine mode {}", static_cast<int32_t>(o.Mode)));
  }
  return cfg;
}

// Filters a copy, so the input stays as it was. Sniffing, DNS hijack, the Tailscale rule and the
// profile's rules all go. compileRule never produces the overlay tag, so a profile's rule cannot
// survive through it.
RouterConfig FailClosedPublic(const RouterConfig& config) {
  RouterConfig out = config;
  out.Route.Rules.clear();
  for (const auto& r : config.Route.Rules) {
    if (r.Outbound == e::kTagOverlay || detail::isCompilerSelfProcessBypass(r)) out.Route.Rules.push_back(r);
  }
  // Has no condition and therefore matches every flow; the final outbound, still set in the copy,
  // is not reached. It must stay last, or it would cut off the kept rules.
  RouterRouteRule reject;
  reject.Action = e::kActionReject;
  out.Route.Rules.push_back(std::move(reject));
  return out;
}

}  // namespace zanthera::networkpolicy

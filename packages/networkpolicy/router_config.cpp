/*
 * Turns a RouterConfig into JSON text. RouterConfig::JSON builds one object section by section: an
 * Encode overload handles each struct, EncodeAll maps a vector of structs through them, and the
 * Put overloads drop values that are empty, false or zero. Keys written by plain assignment appear
 * even when their value is empty. ordered_json keeps insertion order, so the order of the
 * statements is the order of the keys in the output.
 */
#include "packages/networkpolicy/router_config.h"

#include "packages/core/json.h"
#include "packages/networkpolicy/engine_types.h"

namespace zanthera::networkpolicy {

namespace {

using core::ordered_json;
namespace e = engine;

// These four are defined below EncodeAll but called from it. Ordinary name lookup in a template
// sees only what is declared before the template, and argument-dependent lookup does not reach
// into an unnamed namespace, so without these declarations the calls would not compile.
ordered_json Encode(const RouterInbound& in);
ordered_json Encode(const RouterOutbound& o);
ordered_json Encode(const RouterRouteRule& r);
ordered_json Encode(const RouterRuleSet& s);

// Keys that are left out when empty.
void Put(ordered_json& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j[std::string(key)] = v;
}
// As a non-template this wins over the integral template for a bool, which is an integral type
// too. A false flag leaves no key, so the reader of the JSON sees absence and false as one.
void Put(ordered_json& j, std::string_view key, bool v) {
  if (v) j[std::string(key)] = true;
}
template <class T>
requires std::is_integral_v<T>
void Put(ordered_json& j, std::string_view key, T v) {
  // Zero counts as not set: an MTU of 0 writes no "mtu" key, while 1500 writes "mtu": 1500.
  if (v != 0) j[std::string(key)] = v;
}
template <class T>
void Put(ordered_json& j, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) j[std::string(key)] = v;
}

ordered_json Encode(const RouterLog& l) {
  ordered_json j = ordered_json::object();
  j["level"] = l.Level;
  Put(j, "output", l.Output);
  Put(j, "timestamp", l.Timestamp);
  return j;
}

ordered_json Encode(const RouterDNSServer& s) {
  ordered_json j = ordered_json::object();
  j["type"] = s.Type;
  j["tag"] = s.Tag;
  Put(j, e::kOptServer, s.Server);
  Put(j, "path", s.Path);
  Put(j, e::kOptDetour, s.Detour);
  Put(j, e::kOptPrimary, s.Primary);
  Put(j, e::kOptFallback, s.Fallback);
  Put(j, e::kOptFallbackDelay, s.FallbackDelay);
  Put(j, e::kOptUpstream, s.Upstream);
  Put(j, "inet4_range", s.Inet4Range);
  Put(j, "inet6_range", s.Inet6Range);
  return j;
}

ordered_json Encode(const RouterDNSRule& r) {
  ordered_json j = ordered_json::object();
  Put(j, "domain_suffix", r.DomainSuffix);
  Put(j, "domain", r.Domain);
  Put(j, "domain_keyword", r.DomainKeyword);
  Put(j, "rule_set", r.RuleSet);
  Put(j, "query_type", r.QueryType);
  Put(j, "invert", r.Invert);
  Put(j, "action", r.Action);
  Put(j, "server", r.Server);
  Put(j, "rewrite_ttl", r.RewriteTTL);
  return j;
}

template <class T>
ordered_json EncodeAll(const std::vector<T>& items) {
  // An empty list becomes null, not []. Callers that want the key left out must test for emptiness
  // themselves, as the rule_set step of the route encoder does.
  if (items.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& i : items) a.push_back(Encode(i));
  return a;
}

ordered_json Encode(const RouterDNS& d) {
  ordered_json j = ordered_json::object();
  // Both lists are assigned without a test, so a DNS section with no rules carries "rules": null.
  j["servers"] = EncodeAll(d.Servers);
  j["rules"] = EncodeAll(d.Rules);
  j["final"] = d.Final;
  return j;
}

ordered_json Encode(const RouterInbound& in) {
  ordered_json j = ordered_json::object();
  j["type"] = in.Type;
  j["tag"] = in.Tag;
  Put(j, "interface_name", in.InterfaceName);
  Put(j, "address", in.Address);
  Put(j, "auto_route", in.AutoRoute);
  Put(j, "strict_route", in.StrictRoute);
  Put(j, "auto_redirect", in.AutoRedirect);
  Put(j, "stack", in.Stack);
  Put(j, "mtu", in.MTU);
  Put(j, "route_exclude_address", in.RouteExcludeAddressSet);
  Put(j, e::kOptListen, in.Listen);
  Put(j, e::kOptListenPort, in.ListenPort);
  Put(j, e::kOptSetSystemProxy, in.SetSystemProxy);
  return j;
}

ordered_json Encode(const RouterOutbound& o) {
  ordered_json j = ordered_json::object();
  j["type"] = o.Type;
  j["tag"] = o.Tag;
  Put(j, e::kOptServer, o.Server);
  Put(j, e::kOptServerPort, o.ServerPort);
  Put(j, e::kOptConnectTimeout, o.ConnectTimeout);
  Put(j, e::kOptDetour, o.Detour);
  Put(j, e::kOptBindInterface, o.BindInterface);
  Put(j, e::kOptPrimary, o.Primary);
  Put(j, e::kOptFallback, o.Fallback);
  Put(j, e::kOptMemoPath, o.MemoPath);
  Put(j, e::kOptNoFallback, o.NoFallback);
  return j;
}

ordered_json Encode(const RouterRouteRule& r) {
  ordered_json j = ordered_json::object();
  Put(j, "inbound", r.Inbound);
  Put(j, "protocol", r.Protocol);
  Put(j, "domain", r.Domain);
  Put(j, "domain_suffix", r.DomainSuffix);
  Put(j, "domain_keyword", r.DomainKeyword);
  Put(j, "rule_set", r.RuleSet);
  Put(j, "ip_cidr", r.IPCIDR);
  Put(j, "process_name", r.ProcessName);
  Put(j, "network", r.Network);
  Put(j, "port", r.Port);
  Put(j, "port_range", r.PortRange);
  Put(j, "invert", r.Invert);
  Put(j, "action", r.Action);
  Put(j, "outbound", r.Outbound);
  return j;
}

ordered_json Encode(const RouterRuleSet& s) {
  // All four keys are written even when a value is empty, unlike the fields that go through Put.
  // The list of string-keyed pairs makes this an object, not an array.
  return ordered_json{{"tag", s.Tag}, {"type", s.Type}, {"format", s.Format}, {"path", s.Path}};
}

ordered_json Encode(const RouterRoute& r) {
  ordered_json j = ordered_json::object();
  j["rules"] = EncodeAll(r.Rules);
  if (!r.RuleSets.empty()) j["rule_set"] = EncodeAll(r.RuleSets);
  j["final"] = r.Final;
  // Assigned directly and not through Put, so that false is written out as well.
  j["auto_detect_interface"] = r.AutoDetectInterface;
  return j;
}

}  // namespace

[[nodiscard]] core::Result<std::string> RouterConfig::JSON() const {
  ordered_json j = ordered_json::object();
  j["log"] = Encode(Log);
  // The "dns" key is absent when the config has no DNS section; the other four top-level keys are
  // written in every case.
  if (DNS) j["dns"] = Encode(*DNS);
  j["inbounds"] = EncodeAll(Inbounds);
  j["outbounds"] = EncodeAll(Outbounds);
  j["route"] = Encode(Route);
  return core::EncodeJSON(j);
}

}  // namespace zanthera::networkpolicy

/*
 * Turns the configuration records into the engine's JSON document. RouterConfig::JSON builds the
 * top level and calls one Encode overload per record type, with EncodeAll handling the lists. The
 * objects keep insertion order, so the order of the statements is the order of keys in the output.
 * A plain assignment writes its key whatever the value, while PutUnlessEmpty is used for keys that
 * may be left out; choosing between them decides what the engine sees for an unset field.
 */
#include "device/networkpolicy/router_config.h"

#include "core/json.h"
#include "core/json_put.h"
#include "device/networkpolicy/engine_types.h"

namespace zanthera::networkpolicy {

namespace {

using core::ordered_json;
namespace e = engine;

// These must be declared ahead of EncodeAll. The overloads sit in an unnamed namespace, which
// argument-dependent lookup does not search, so the template finds only those declared before it.
ordered_json Encode(const RouterInbound& in);
ordered_json Encode(const RouterOutbound& o);
ordered_json Encode(const RouterRouteRule& r);
ordered_json Encode(const RouterRuleSet& s);

ordered_json Encode(const RouterLog& l) {
  ordered_json j = ordered_json::object();
  j["level"] = l.Level;
  core::PutUnlessEmpty(j, "output", l.Output);
  core::PutUnlessEmpty(j, "timestamp", l.Timestamp);
  return j;
}

// One record serves every DNS server type; the fields a type does not use stay empty and leave no
// trace in the output.
ordered_json Encode(const RouterDNSServer& s) {
  ordered_json j = ordered_json::object();
  j["type"] = s.Type;
  j["tag"] = s.Tag;
  // Keys that host types share come from engine_types.h, the same constants that list each host
  // type's options, so a renamed key changes in both places.
  core::PutUnlessEmpty(j, e::kOptServer, s.Server);
  core::PutUnlessEmpty(j, "path", s.Path);
  core::PutUnlessEmpty(j, e::kOptDetour, s.Detour);
  core::PutUnlessEmpty(j, e::kOptPrimary, s.Primary);
  core::PutUnlessEmpty(j, e::kOptFallback, s.Fallback);
  core::PutUnlessEmpty(j, e::kOptFallbackDelay, s.FallbackDelay);
  core::PutUnlessEmpty(j, e::kOptUpstream, s.Upstream);
  core::PutUnlessEmpty(j, "inet4_range", s.Inet4Range);
  core::PutUnlessEmpty(j, "inet6_range", s.Inet6Range);
  return j;
}

ordered_json Encode(const RouterDNSRule& r) {
  ordered_json j = ordered_json::object();
  core::PutUnlessEmpty(j, "domain_suffix", r.DomainSuffix);
  core::PutUnlessEmpty(j, "domain", r.Domain);
  core::PutUnlessEmpty(j, "domain_keyword", r.DomainKeyword);
  core::PutUnlessEmpty(j, "rule_set", r.RuleSet);
  core::PutUnlessEmpty(j, "query_type", r.QueryType);
  core::PutUnlessEmpty(j, "invert", r.Invert);
  core::PutUnlessEmpty(j, "action", r.Action);
  core::PutUnlessEmpty(j, "server", r.Server);
  // Zero means no rewrite and is left out, so a rule cannot ask for a TTL of 0 through this
  // record.
  core::PutUnlessEmpty(j, "rewrite_ttl", r.RewriteTTL);
  return j;
}

template <class T>
ordered_json EncodeAll(const std::vector<T>& items) {
  // An empty list becomes JSON null, not []. Callers that want the key gone must test for
  // emptiness themselves, as the route encoder does for "rule_set".
  if (items.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& i : items) a.push_back(Encode(i));
  return a;
}

ordered_json Encode(const RouterDNS& d) {
  ordered_json j = ordered_json::object();
  j["servers"] = EncodeAll(d.Servers);
  j["rules"] = EncodeAll(d.Rules);
  j["final"] = d.Final;
  return j;
}

ordered_json Encode(const RouterInbound& in) {
  ordered_json j = ordered_json::object();
  j["type"] = in.Type;
  j["tag"] = in.Tag;
  core::PutUnlessEmpty(j, "interface_name", in.InterfaceName);
  core::PutUnlessEmpty(j, "address", in.Address);
  core::PutUnlessEmpty(j, "auto_route", in.AutoRoute);
  core::PutUnlessEmpty(j, "strict_route", in.StrictRoute);
  core::PutUnlessEmpty(j, "auto_redirect", in.AutoRedirect);
  core::PutUnlessEmpty(j, "stack", in.Stack);
  core::PutUnlessEmpty(j, "mtu", in.MTU);
  // The key is shorter than the field's name, so searching for one will not find the other.
  core::PutUnlessEmpty(j, "route_exclude_address", in.RouteExcludeAddressSet);
  core::PutUnlessEmpty(j, e::kOptListen, in.Listen);
  core::PutUnlessEmpty(j, e::kOptListenPort, in.ListenPort);
  core::PutUnlessEmpty(j, e::kOptSetSystemProxy, in.SetSystemProxy);
  return j;
}

// OwnsInterface has no key here, so two outbounds that differ only in it compare unequal yet
// encode to the same JSON.
ordered_json Encode(const RouterOutbound& o) {
  ordered_json j = ordered_json::object();
  j["type"] = o.Type;
  j["tag"] = o.Tag;
  core::PutUnlessEmpty(j, e::kOptServer, o.Server);
  core::PutUnlessEmpty(j, e::kOptServerPort, o.ServerPort);
  core::PutUnlessEmpty(j, e::kOptConnectTimeout, o.ConnectTimeout);
  core::PutUnlessEmpty(j, e::kOptDetour, o.Detour);
  core::PutUnlessEmpty(j, e::kOptBindInterface, o.BindInterface);
  core::PutUnlessEmpty(j, e::kOptPrimary, o.Primary);
  core::PutUnlessEmpty(j, e::kOptFallback, o.Fallback);
  core::PutUnlessEmpty(j, e::kOptMemoPath, o.MemoPath);
  core::PutUnlessEmpty(j, e::kOptNoFallback, o.NoFallback);
  return j;
}

// No key is unconditional here: a default rule encodes as {}, and an unset condition is absent
// rather than an empty list.
ordered_json Encode(const RouterRouteRule& r) {
  ordered_json j = ordered_json::object();
  core::PutUnlessEmpty(j, "inbound", r.Inbound);
  core::PutUnlessEmpty(j, "protocol", r.Protocol);
  core::PutUnlessEmpty(j, "domain", r.Domain);
  core::PutUnlessEmpty(j, "domain_suffix", r.DomainSuffix);
  core::PutUnlessEmpty(j, "domain_keyword", r.DomainKeyword);
  core::PutUnlessEmpty(j, "rule_set", r.RuleSet);
  core::PutUnlessEmpty(j, "ip_cidr", r.IPCIDR);
  core::PutUnlessEmpty(j, "process_name", r.ProcessName);
  core::PutUnlessEmpty(j, "network", r.Network);
  // Single ports are written as numbers and ranges as "start:end" strings, under separate keys.
  core::PutUnlessEmpty(j, "port", r.Port);
  core::PutUnlessEmpty(j, "port_range", r.PortRange);
  core::PutUnlessEmpty(j, "invert", r.Invert);
  core::PutUnlessEmpty(j, "action", r.Action);
  core::PutUnlessEmpty(j, "outbound", r.Outbound);
  return j;
}

ordered_json Encode(const RouterRuleSet& s) {
  // Each inner pair starts with a string, so the JSON library reads the list as an object with
  // four keys, not as an array of arrays.
  return ordered_json{{"tag", s.Tag}, {"type", s.Type}, {"format", s.Format}, {"path", s.Path}};
}

ordered_json Encode(const RouterRoute& r) {
  ordered_json j = ordered_json::object();
  j["rules"] = EncodeAll(r.Rules);
  // Without the test, an empty list would be written as null, since EncodeAll returns null for it.
  if (!r.RuleSets.empty()) j["rule_set"] = EncodeAll(r.RuleSets);
  j["final"] = r.Final;
  // Assigned directly so that false is written out too.
  j["auto_detect_interface"] = r.AutoDetectInterface;
  return j;
}

}  // namespace

[[nodiscard]] core::Result<std::string> RouterConfig::JSON() const {
  ordered_json j = ordered_json::object();
  j["log"] = Encode(Log);
  // An absent section drops the key, while a present but default one is written as null "servers",
  // null "rules" and an empty "final".
  if (DNS) j["dns"] = Encode(*DNS);
  j["inbounds"] = EncodeAll(Inbounds);
  j["outbounds"] = EncodeAll(Outbounds);
  j["route"] = Encode(Route);
  return core::EncodeJSON(j);
}

}  // namespace zanthera::networkpolicy

#pragma once
// RouterConfig: the engine's configuration as plain records, in the order
// and with the keys of its JSON document.
//
//   ZA_ASSIGN_OR_RETURN(RouterConfig cfg, CompileRouter(profile, options));
//   ZA_ASSIGN_OR_RETURN(std::string doc, cfg.JSON());   // two-space indent
//
// Keys marked "always" are written even when empty (an empty list as null);
// every other key is left out when empty, zero or false.
//
// Plain values; thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::networkpolicy {

struct RouterLog {
  std::string Level;   // "level", always
  std::string Output;  // "output"
  bool Timestamp = false;

  bool operator==(const RouterLog&) const = default;
};

struct RouterDNSServer {
  std::string Type;  // always
  std::string Tag;   // always
  std::string Server, Path, Detour, Primary, Fallback, FallbackDelay, Upstream, Inet4Range, Inet6Range;

  bool operator==(const RouterDNSServer&) const = default;
};

struct RouterDNSRule {
  std::vector<std::string> DomainSuffix, Domain, DomainKeyword, RuleSet, QueryType;
  bool Invert = false;
  std::string Action, Server;
  uint32_t RewriteTTL = 0;

  bool operator==(const RouterDNSRule&) const = default;
};

struct RouterDNS {
  std::vector<RouterDNSServer> Servers;  // always
  std::vector<RouterDNSRule> Rules;      // always
  std::string Final;                     // always

  bool operator==(const RouterDNS&) const = default;
};

struct RouterInbound {
  std::string Type;  // always
  std::string Tag;   // always
  std::string InterfaceName;
  std::vector<std::string> Address;
  bool AutoRoute = false;
  bool StrictRoute = false;
  bool AutoRedirect = false;
  std::string Stack;
  uint32_t MTU = 0;
  std::vector<std::string> RouteExcludeAddressSet;  // "route_exclude_address"
  std::string Listen;
  uint16_t ListenPort = 0;
  bool SetSystemProxy = false;

  bool operator==(const RouterInbound&) const = default;
};

struct RouterOutbound {
  std::string Type;  // always
  std::string Tag;   // always
  std::string Server;
  uint16_t ServerPort = 0;
  std::string ConnectTimeout;
  std::string Detour;
  std::string BindInterface;
  bool OwnsInterface = false;  // never written: bound to the WireGuard interface by the compiler
  std::string Primary;
  std::string Fallback;
  std::string MemoPath;
  std::vector<std::string> NoFallback;

  bool operator==(const RouterOutbound&) const = default;
};

struct RouterRouteRule {
  std::vector<std::string> Inbound;
  std::string Protocol;
  std::vector<std::string> Domain, DomainSuffix, DomainKeyword, RuleSet;
  std::vector<std::string> IPCIDR;       // "ip_cidr"
  std::vector<std::string> ProcessName;  // "process_name"
  std::vector<std::string> Network;
  std::vector<uint32_t> Port;
  std::vector<std::string> PortRange;  // "start:end"
  bool Invert = false;
  std::string Action;
  std::string Outbound;

  bool operator==(const RouterRouteRule&) const = default;
};

struct RouterRuleSet {
  std::string Tag, Type, Format, Path;  // all always

  bool operator==(const RouterRuleSet&) const = default;
};

struct RouterRoute {
  std::vector<RouterRouteRule> Rules;   // always
  std::vector<RouterRuleSet> RuleSets;  // "rule_set"
  std::string Final;                    // always
  bool AutoDetectInterface = false;     // always

  bool operator==(const RouterRoute&) const = default;
};

struct RouterConfig {
  RouterLog Log;                          // always
  std::optional<RouterDNS> DNS;           // left out when absent
  std::vector<RouterInbound> Inbounds;    // always
  std::vector<RouterOutbound> Outbounds;  // always
  RouterRoute Route;                      // always

  // The document: fields in the order above, two spaces per level.
  [[nodiscard]] core::Result<std::string> JSON() const;

  bool operator==(const RouterConfig&) const = default;
};

}  // namespace zanthera::networkpolicy

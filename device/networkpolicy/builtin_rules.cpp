/*
 * Builds the built-in smart tiers as ordered lists of route rule messages. A fixed table of
 * managed services feeds the standard tier, and the CN split starts from that tier and appends its
 * own rules. Rules run in list order, so a narrow rule has to stand before the broader one it
 * overrides. Each rule message copies its names, so the lists do not depend on the views they were
 * built from.
 */
#include "device/networkpolicy/builtin_rules.h"

#include <string>

#include "foundations/domain/control_plane.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {

namespace {

v1::RouteRule GeositeRule(std::string_view tag, v1::RouteAction action) {
  v1::RouteRule r;
  r.mutable_match()->add_geosites(std::string(tag));
  r.set_action(action);
  return r;
}

}  // namespace

// With no suffixes the loop never touches the match, and the rule carries an action without a
// condition.
v1::RouteRule detail::DomainSuffixRule(std::span<const std::string_view> suffixes, v1::RouteAction action) {
  v1::RouteRule r;
  for (std::string_view s : suffixes) r.mutable_match()->add_domain_suffixes(std::string(s));
  r.set_action(action);
  return r;
}

// The table is built on the first call and lives until the program ends, so references and views
// into it stay valid.
const std::vector<ManagedService>& ManagedServices() {
  static const std::vector<ManagedService> rows = {
      {"openai",
       {"openai.com", "chatgpt.com", "oaistatic.com", "oaiusercontent.com", "statsigapi.net"},
       {"api.openai.com", "chatgpt.com"}},
      {"anthropic",
       {"anthropic.com", "claude.ai", "claude.com", "claudeusercontent.com"},
       {"api.anthropic.com", "claude.ai", "assets-proxy.anthropic.com"}},
      {"google-gemini",
       {"gemini.google.com", "aistudio.google.com", "ai.google.dev", "generativelanguage.googleapis.com"},
       {"gemini.google.com", "generativelanguage.googleapis.com"}},
  };
  return rows;
}

std::vector<v1::RouteRule> StandardWorkerRules() {
  std::vector<v1::RouteRule> rules;
  rules.push_back(detail::DomainSuffixRule(domain::kControlPlaneAPIHosts, v1::ROUTE_ACTION_DIRECT));
  // Gathers the 13 suffixes of the three rows into one rule; with the control-plane rule and one
  // geosite rule per row the tier has five rules.
  std::vector<std::string_view> services;
  for (const auto& row : ManagedServices())
    services.insert(services.end(), row.DomainSuffixes.begin(), row.DomainSuffixes.end());
  rules.push_back(detail::DomainSuffixRule(services, v1::ROUTE_ACTION_WORKER_EGRESS));
  for (const auto& row : ManagedServices()) rules.push_back(GeositeRule(row.Tag, v1::ROUTE_ACTION_WORKER_EGRESS));
  return rules;
}

std::vector<v1::RouteRule> CNSplitRules() {
  std::vector<v1::RouteRule> rules = StandardWorkerRules();
  // Stands before the "cn" rule below, which would send names found in both sets direct.
  rules.push_back(GeositeRule("google-cn", v1::ROUTE_ACTION_WORKER_EGRESS));
  rules.push_back(detail::DomainSuffixRule(std::array{kAppleLocationHost}, v1::ROUTE_ACTION_WORKER_EGRESS));
  rules.push_back(GeositeRule("apple", v1::ROUTE_ACTION_DIRECT));
  rules.push_back(GeositeRule("cn", v1::ROUTE_ACTION_DIRECT));
  rules.push_back(detail::DomainSuffixRule(std::array<std::string_view, 3>{"cn", "xn--fiqs8s", "xn--fiqz9s"},
                                           v1::ROUTE_ACTION_DIRECT));
  // Matches by address and comes last, after the rules that match by name.
  v1::RouteRule geoip;
  geoip.mutable_match()->add_geoips("cn");
  geoip.set_action(v1::ROUTE_ACTION_DIRECT);
  rules.push_back(std::move(geoip));
  return rules;
}

}  // namespace zanthera::networkpolicy

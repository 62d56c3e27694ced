/*
 * Turns a routing profile into an ordered rule list and finds the first rule that decides a
 * destination. ValidateProfile checks the user's rules, EffectiveRulesForSmartPolicy calls it
 * before appending the built-in tiers, and Evaluate walks the resulting list. Evaluate does no
 * validation of its own: an entry that cannot be parsed there just fails to match. Validation and
 * matching go through the same NormalizeDomain, parseCIDR and ParsePortRange, so a change to one
 * of these shifts both what is accepted and what matches.
 */
#include "device/networkpolicy/rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.h"
#include "device/networkpolicy/builtin_rules.h"
#include "device/networkpolicy/domain_name.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::networkpolicy {

namespace {

using core::Fail;
using core::Quote;
using Strings = google::protobuf::RepeatedPtrField<std::string>;

bool HasBlankOrSlash(std::string_view s) { return s.find_first_of(" /") != std::string_view::npos; }

bool IsLowercase(std::string_view s) { return LowercaseUnicode(s) == s; }

// The explicit ASCII ranges keep the result independent of the locale: "google-cn" passes, "CN"
// does not. The empty check is needed because all_of is true for an empty range.
bool IsRuleSetTag(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// `invert` is deliberately not counted. PredicatesMatch returns true when no group is filled, so a
// match without predicates would catch every destination. A new predicate field has to be added
// both here and there.
bool HasNoPredicate(const v1::RouteMatch& m) {
  return m.domain_suffixes().empty() && m.domains().empty() && m.domain_keywords().empty() && m.geosites().empty() &&
         m.cidrs().empty() && m.geoips().empty() && m.processes().empty() && m.protocols().empty() &&
         m.ports().empty() && m.port_ranges().empty();
}

[[nodiscard]] core::Result<void> ValidateDomains(const Strings& entries) {
  for (const auto& d : entries) {
    // The spelling check comes before normalization, so "Bad..com" is reported for its capital
    // letter and not for its empty label.
    if (d.empty() || HasBlankOrSlash(d) || !IsLowercase(d)) {
      return Fail(fmt::format("invalid domain {} (want lowercase, no spaces)", Quote(d)));
    }
    if (auto n = NormalizeDomain(d); !n) {
      return std::unexpected(
          core::WrapAs(n.error(), fmt::format("invalid domain {}: {}", Quote(d), n.error().Message())));
    }
  }
  return core::Ok();
}

// Returns the first failure in a fixed order: action, presence of a match, then the predicate
// lists one after another. The messages carry no rule number; ValidateProfile puts it in front.
[[nodiscard]] core::Result<void> validateRule(const v1::RouteRule& rule) {
  if (rule.action() == v1::ROUTE_ACTION_UNSPECIFIED) return Fail("action is unspecified");
  // The field can hold a number that no enumerator names, such as 6. The range test relies on the
  // valid actions lying between DIRECT and BLOCK.
  if (rule.action() < v1::ROUTE_ACTION_DIRECT || rule.action() > v1::ROUTE_ACTION_BLOCK) {
    return Fail(fmt::format("unknown action {}", static_cast<int>(rule.action())));
  }
  if (!rule.has_match()) return Fail("match is empty");
  const v1::RouteMatch& m = rule.match();
  if (HasNoPredicate(m)) return Fail("match has no predicate");
  ZA_RETURN_IF_ERROR(ValidateDomains(m.domains()));
  ZA_RETURN_IF_ERROR(ValidateDomains(m.domain_suffixes()));
  // Keywords are fragments, not whole domains, so they skip NormalizeDomain and "--" is accepted.
  // An empty one is refused because it would be found in every host.
  for (const auto& k : m.domain_keywords()) {
    if (k.empty() || HasBlankOrSlash(k) || !IsLowercase(k)) {
      return Fail(fmt::format("invalid domain keyword {} (want lowercase, no spaces)", Quote(k)));
    }
  }
  for (const Strings* tags : {&m.geosites(), &m.geoips()}) {
    for (const auto& t : *tags) {
      if (!IsRuleSetTag(t)) return Fail(fmt::format("invalid ruleset tag {}", Quote(t)));
    }
  }
  for (const auto& c : m.cidrs()) {
    if (auto p = detail::parseCIDR(c); !p) {
      return std::unexpected(
          core::WrapAs(p.error(), fmt::format("invalid cidr {}: {}", Quote(c), p.error().Message())));
    }
  }
  for (const auto& p : m.processes()) {
    if (p.empty() || p.find_first_of("/\\") != std::string::npos) {
      return Fail(fmt::format("invalid process name {} (want an executable name, not a path)", Quote(p)));
    }
  }
  for (const auto& p : m.protocols()) {
    if (p != "tcp" && p != "udp") return Fail(fmt::format("invalid protocol {} (want tcp|udp)", Quote(p)));
  }
  // The field is 32 bits wide, so values such as 65536 can arrive and must be refused here.
  for (uint32_t port : m.ports()) {
    if (port < 1 || port > 65535) return Fail(fmt::format("invalid port {}", port));
  }
  for (const auto& r : m.port_ranges()) {
    if (auto pr = ParsePortRange(r); !pr) {
      return std::unexpected(
          core::WrapAs(pr.error(), fmt::format("invalid port range {}: {}", Quote(r), pr.error().Message())));
    }
  }
  return core::Ok();
}

bool HasDotSuffix(std::string_view host, std::string_view suffix) {
  if (host == suffix) return true;
  // With suffix "ads.example" (11 characters), "x.ads.example" has 13 and the character at 13-11-1
  // = 1 is the dot, so it matches. "badads.example" has a "d" at index 2 and does not. The size
  // test comes first to keep the unsigned subtraction from wrapping.
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

// Entries are nearly always canonical already (validation wants lower case);
// those are compared as they stand, the rest through NormalizeDomain.
template <class Pred>
bool CanonicalEntryMatches(const std::string& entry, Pred&& pred) {
  if (IsCanonicalASCIIName(entry)) return pred(std::string_view(entry));
  auto n = NormalizeDomain(entry);
  // An entry that will not normalize matches nothing. The view points into the local `n`, so the
  // predicate must not keep it.
  return n && pred(std::string_view(*n));
}

// Expects `host` as Evaluate normalized it. The four name lists are alternatives, so one hit in
// any of them is enough; an unknown host hits none.
bool HostMatches(const v1::RouteMatch& m, const GeoResolver* resolver, const std::optional<std::string>& host) {
  if (!host) return false;
  for (const auto& d : m.domains()) {
    if (CanonicalEntryMatches(d, [&](std::string_view n) { return n == *host; })) return true;
  }
  for (const auto& s : m.domain_suffixes()) {
    if (CanonicalEntryMatches(s, [&](std::string_view n) { return HasDotSuffix(*host, n); })) return true;
  }
  for (const auto& k : m.domain_keywords()) {
    if (host->find(k) != std::string::npos) return true;
  }
  if (resolver) {
    for (const auto& tag : m.geosites()) {
      if (resolver->GeositeMatch(tag, *host)) return true;
    }
  }
  return false;
}

bool AddressMatches(const v1::RouteMatch& m, const GeoResolver* resolver, const core::IPAddr& addr) {
  if (!addr.IsValid()) return false;
  for (const auto& c : m.cidrs()) {
    // An unparsable entry is passed over, and the later ones still get their chance.
    if (auto p = detail::parseCIDR(c); p && p->Contains(addr)) return true;
  }
  if (resolver) {
    for (const auto& tag : m.geoips()) {
      if (resolver->GeoIPMatch(tag, addr)) return true;
    }
  }
  return false;
}

bool MatchesPort(const v1::RouteMatch& m, uint16_t port) {
  if (port == 0) return false;
  for (uint32_t p : m.ports()) {
    // The comparison is made in 32 bits, so an oversized entry such as 65979 does not wrap round
    // to equal port 443.
    if (p == port) return true;
  }
  for (const auto& r : m.port_ranges()) {
    if (auto pr = ParsePortRange(r); pr && port >= pr->Start && port <= pr->End) return true;
  }
  return false;
}

// The comparison is exact and case-sensitive. An empty value means the fact is unknown and never
// matches.
bool ListHas(const Strings& list, std::string_view value) {
  return !value.empty() && std::find(list.begin(), list.end(), value) != list.end();
}

// Holds references and views into Evaluate's arguments and must not outlive that call. Only the
// host is owned, since normalizing produces a new string.
struct Destination {
  std::optional<std::string> host;
  const core::IPAddr& addr;
  std::string_view process;
  std::string_view protocol;
  uint16_t port;
};

// An empty group puts no constraint on the destination, while a filled group whose fact is unknown
// fails. `invert` is left to Evaluate, so the result here is the plain one.
bool PredicatesMatch(const v1::RouteMatch& m, const GeoResolver* resolver, const Destination& d) {
  bool names =
      !m.domains().empty() || !m.domain_suffixes().empty() || !m.domain_keywords().empty() || !m.geosites().empty();
  if (names && !HostMatches(m, resolver, d.host)) return false;
  if ((!m.cidrs().empty() || !m.geoips().empty()) && !AddressMatches(m, resolver, d.addr)) return false;
  if (!m.processes().empty() && !ListHas(m.processes(), d.process)) return false;
  if (!m.protocols().empty() && !ListHas(m.protocols(), d.protocol)) return false;
  if ((!m.ports().empty() || !m.port_ranges().empty()) && !MatchesPort(m, d.port)) return false;
  return true;
}

}  // namespace

namespace detail {

[[nodiscard]] core::Result<core::IPPrefix> parseCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return core::IPPrefix::Parse(text);
  ZA_ASSIGN_OR_RETURN(core::IPAddr a, core::IPAddr::Parse(text));
  a = a.WithZone("");
  return core::IPPrefix(a, a.BitLen());
}

[[nodiscard]] core::Result<std::vector<std::string>> sanitizeIntranetSuffixes(
    const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  for (const auto& raw : suffixes) {
    std::string s = LowercaseUnicode(core::TrimSpace(raw));
    if (s.empty()) continue;
    if (HasBlankOrSlash(s)) {
      return Fail(fmt::format(
          "networkpolicy: invalid intranet suffix {} (spaces and slashes cannot appear in a domain)", Quote(s)));
    }
    // Normalization serves only as a check here; what is returned is the trimmed, lowercased text,
    // in input order.
    if (auto n = NormalizeDomain(s); !n) {
      return std::unexpected(core::WrapAs(
          n.error(), fmt::format("networkpolicy: invalid intranet suffix {}: {}", Quote(s), n.error().Message())));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> IntranetSuffixesWithoutMesh(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (std::string_view s : kIntranetSuffixes) {
    if (s != kMeshVPNSuffix) out.emplace_back(s);
  }
  for (const auto& s : extra) {
    // The mesh suffix is filtered from the extras too, so a caller cannot bring it back by passing
    // it in.
    if (s != kMeshVPNSuffix) out.push_back(s);
  }
  return out;
}

}  // namespace detail

[[nodiscard]] core::Result<void> ValidateProfile(const v1::RoutingProfile& profile) {
  int mode = profile.mode();
  if (mode == v1::ROUTING_MODE_UNSPECIFIED) return Fail("networkpolicy: routing mode is unspecified");
  // This is a list of accepted modes, so any other number gets this message, including one that no
  // enumerator names.
  if (mode != v1::ROUTING_MODE_GLOBAL && mode != v1::ROUTING_MODE_DIRECT && mode != v1::ROUTING_MODE_REGION_SMART) {
    return Fail(fmt::format("networkpolicy: routing mode {} predates the 2026-07 model; reset the profile", mode));
  }
  // The reported index counts from 0: a fault in the second rule reads "user rule 1".
  for (int i = 0; i < profile.user_rules_size(); ++i) {
    if (auto r = validateRule(profile.user_rules(i)); !r) {
      return std::unexpected(
          core::WrapAs(r.error(), fmt::format("networkpolicy: user rule {}: {}", i, r.error().Message())));
    }
  }
  return core::Ok();
}

[[nodiscard]] core::Result<PortRange> ParsePortRange(std::string_view text) {
  // The split is at the first dash. "-80" therefore has an empty start, and "1-2-3" leaves "2-3"
  // as the end, which is not a number.
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return Fail("want start-end");
  auto start = core::ParseDecimal<uint16_t>(text.substr(0, dash));
  if (!start || *start == 0) return Fail("start must be 1..65535");
  auto end = core::ParseDecimal<uint16_t>(text.substr(dash + 1));
  if (!end || *end == 0) return Fail("end must be 1..65535");
  if (*start >= *end) return Fail("start must be below end");
  return PortRange{*start, *end};
}

// Order is priority, because Evaluate stops at the first match: user rules can override all
// built-in ones. With U user rules, the private ranges sit at U, the intranet suffixes at U+1, and
// a tier or the code-hosting rule starts at U+2.
[[nodiscard]] core::Result<std::vector<v1::RouteRule>> EffectiveRulesForSmartPolicy(
    const v1::RoutingProfile& profile, const std::vector<std::string>& extra_suffixes,
    v1::SmartPolicyStrategy strategy) {
  ZA_RETURN_IF_ERROR(ValidateProfile(profile));
  ZA_ASSIGN_OR_RETURN(std::vector<std::string> extras, detail::sanitizeIntranetSuffixes(extra_suffixes));

  std::vector<v1::RouteRule> rules(profile.user_rules().begin(), profile.user_rules().end());
  v1::RouteRule lan;
  for (std::string_view c : kPrivateRanges) lan.mutable_match()->add_cidrs(std::string(c));
  lan.set_action(v1::ROUTE_ACTION_DIRECT);
  rules.push_back(std::move(lan));

  v1::RouteRule intranet = detail::DomainSuffixRule(kIntranetSuffixes, v1::ROUTE_ACTION_DIRECT);
  // Extras join the existing rule and do not form their own, so the positions after it stay the
  // same however many there are.
  for (auto& s : extras) intranet.mutable_match()->add_domain_suffixes(std::move(s));
  rules.push_back(std::move(intranet));

  if (profile.mode() == v1::ROUTING_MODE_REGION_SMART) {
    // Only STANDARD selects the shorter tier; an unspecified strategy gets the CN split.
    auto tier = strategy == v1::SMART_POLICY_STRATEGY_STANDARD ? StandardWorkerRules() : CNSplitRules();
    for (auto& r : tier) rules.push_back(std::move(r));
  }
  if (profile.mode() != v1::ROUTING_MODE_DIRECT) {
    rules.push_back(detail::DomainSuffixRule(kCodeHostingSuffixes, v1::ROUTE_ACTION_WORKER_EGRESS));
  }
  return rules;
}

RouteVerdict Evaluate(const std::vector<v1::RouteRule>& rules, v1::RouteAction fallback, const GeoResolver* resolver,
                      std::string_view host, const core::IPAddr& addr, std::string_view process,
                      std::string_view protocol, uint16_t port) {
  Destination d{std::nullopt, addr, process, protocol, port};
  if (!host.empty()) {
    // The host is normalized once for all rules. On failure it stays unset, so name groups fail
    // and the other groups are still tested.
    if (auto n = NormalizeDomain(host)) d.host = std::move(*n);
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const v1::RouteRule& rule = rules[i];
    // Without this skip, the empty default match would satisfy PredicatesMatch and the rule would
    // decide every destination.
    if (!rule.has_match()) continue;
    if (PredicatesMatch(rule.match(), resolver, d) != rule.match().invert()) {
      return {rule.action(), static_cast<int>(i)};
    }
  }
  return {fallback, -1};
}

// Peers are tried in document order and the first usable one wins; there is no ranking among
// several.
std::optional<AddrPort> WorkerEgressFor(const v1::NetworkConfig& doc, std::string_view own_node_ref) {
  for (const auto& p : doc.peers()) {
    // A port beyond 16 bits is no port at all, not one to truncate.
    if (p.node_ref() == own_node_ref || p.egress_socks_port() == 0 || p.egress_socks_port() > 65535) continue;
    auto a = core::IPAddr::Parse(p.overlay_ip());
    // A peer with an unreadable overlay address is skipped, so it does not hide a usable one
    // further down.
    if (!a) continue;
    return AddrPort{*a, static_cast<uint16_t>(p.egress_socks_port())};
  }
  return std::nullopt;
}

bool IsIntranetDNSName(std::string_view name, const std::vector<std::string>& extra_suffixes) {
  std::string_view trimmed = core::TrimSpace(name);
  // Blanks are trimmed before the dot, so "nas.local. " still loses it. The name "." becomes empty
  // and is refused below.
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string n = LowercaseUnicode(trimmed);
  if (n.empty()) return false;
  // An empty extra would end every name; it names no suffix.
  for (const auto& s : detail::IntranetSuffixesWithoutMesh(extra_suffixes)) {
    if (!s.empty() && n.ends_with(s)) return true;
  }
  return false;
}

}  // namespace zanthera::networkpolicy

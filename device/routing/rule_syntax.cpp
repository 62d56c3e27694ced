/*
 * Turns a line of user text into a route rule without keeping any state. ParseRule cuts the line
 * at commas and trims the pieces: one piece is a bare address or domain, more are a type, a value
 * and trailing fields. The type decides which list of the match receives the value, with Domain
 * and PortSpec normalising theirs first. Each failure returns at once as a user error, so a partly
 * filled rule never reaches the caller.
 */
#include "device/routing/rule_syntax.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "device/networkpolicy/domain_name.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {
namespace {

using core::Fail;

std::unexpected<core::Err> UserError(std::string msg, std::string hint = {}) {
  auto e = domain::New(domain::kCodeUser, std::move(msg));
  if (!hint.empty()) e.WithHint(std::move(hint));
  return Fail(e);
}

std::string Lower(std::string_view s) { return networkpolicy::LowercaseUnicode(s); }

// The length is checked on the normalised name, since that is the form stored. Both failures are
// rebuilt from their message so that they carry the user code.
core::Result<std::string> Domain(std::string_view value) {
  auto d = networkpolicy::NormalizeDomain(value);
  if (!d) return UserError(d.error().Message());
  if (auto fits = networkpolicy::CheckDomainLength(*d); !fits) return UserError(fits.error().Message());
  return *d;
}

// Surrounding space is ignored for parsing, but the error quotes the text as given.
core::Result<uint32_t> Port(std::string_view given) {
  std::string_view t = core::TrimSpace(given);
  uint32_t port = 0;
  bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  // The digit test refuses an empty string and signs such as +80. A number too large for 32 bits
  // shows up in ec, and 65536 parses but fails the range.
  if (!digits || ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535) {
    return UserError("port must be a number from 1 to 65535, not " + std::string(given));
  }
  return port;
}

// Cuts at the first - or :, so 6881:6889 is stored as 6881-6889. In 1-2-3 the upper part is 2-3,
// which Port refuses, and 80- fails on its empty upper part.
core::Result<void> PortSpec(const std::string& value, v1::RouteMatch* m) {
  size_t cut = value.find_first_of("-:");
  if (cut == std::string::npos) {
    ZA_ASSIGN_OR_RETURN(uint32_t p, Port(value));
    m->add_ports(p);
    return core::Ok();
  }
  ZA_ASSIGN_OR_RETURN(uint32_t low, Port(std::string_view(value).substr(0, cut)));
  ZA_ASSIGN_OR_RETURN(uint32_t high, Port(std::string_view(value).substr(cut + 1)));
  if (high < low) return UserError("port range " + value + " ends before it starts");
  // 80-80 is stored as the single port 80, not as a range.
  if (high == low) {
    m->add_ports(low);
  } else {
    m->add_port_ranges(std::to_string(low) + "-" + std::to_string(high));
  }
  return core::Ok();
}

}  // namespace

core::Result<v1::RouteAction> ParseAction(std::string_view policy) {
  std::string p = Lower(policy);
  if (p == "worker" || p == "proxy") return v1::ROUTE_ACTION_WORKER_EGRESS;
  if (p == "direct") return v1::ROUTE_ACTION_DIRECT;
  if (p == "block" || p == "reject") return v1::ROUTE_ACTION_BLOCK;
  return UserError("policy must be worker, direct or block (aliases: proxy, reject)");
}

core::Result<v1::RouteRule> ParseRule(std::string_view text, std::string_view default_policy) {
  std::vector<std::string_view> pieces;
  // Always yields at least one piece, empty for empty text. A trailing comma adds an empty piece,
  // so "DOMAIN," gives two and is reported as a missing value.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    pieces.push_back(
        core::TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  v1::RouteRule rule;
  v1::RouteMatch* m = rule.mutable_match();
  if (pieces.size() == 1) {
    std::string value = Lower(pieces[0]);
    if (value.empty()) return UserError("the rule is empty");
    ZA_ASSIGN_OR_RETURN(v1::RouteAction action, ParseAction(default_policy));
    if (core::IPAddr::Parse(value) || core::IPPrefix::Parse(value)) {
      m->add_cidrs(value);
    } else {
      ZA_ASSIGN_OR_RETURN(std::string d, Domain(value));
      m->add_domain_suffixes(d);
    }
    rule.set_action(action);
    return rule;
  }

  // Only the copy is rewritten; pieces[0] keeps the user's spelling for error messages.
  std::string first(pieces[0]);
  std::replace(first.begin(), first.end(), '_', '-');
  const std::string type = core::ToUpperASCII(first);
  // Kept beside the lowercased value because process names are stored in the case the user typed.
  const std::string_view raw_value = pieces[1];
  const std::string value = Lower(raw_value);
  if (value.empty()) return UserError("the rule's value is empty");
  // This is the starting action, which the loop below replaces if the line names a policy.
  ZA_ASSIGN_OR_RETURN(v1::RouteAction action, ParseAction(default_policy));

  bool named_policy = false;
  for (size_t i = 2; i < pieces.size(); ++i) {
    std::string piece = Lower(pieces[i]);
    if (piece == "no-resolve" || piece == "src" || piece == "extended-matching") continue;
    if (named_policy) {
      return UserError("a rule may name only one policy; unexpected field " + std::string(pieces[i]));
    }
    ZA_ASSIGN_OR_RETURN(action, ParseAction(piece));
    named_policy = true;
  }

  // The type is looked at last, so a bad policy is reported ahead of an unknown type.
  if (type == "DOMAIN") {
    ZA_ASSIGN_OR_RETURN(std::string d, Domain(value));
    m->add_domains(d);
  } else if (type == "DOMAIN-SUFFIX") {
    ZA_ASSIGN_OR_RETURN(std::string d, Domain(value));
    m->add_domain_suffixes(d);
  } else if (type == "DOMAIN-KEYWORD") {
    // A keyword may be any fragment of a name, so it gets a byte limit but no domain
    // normalisation.
    if (value.size() > networkpolicy::kMaxDomainBytes) {
      return UserError(fmt::format("keyword is longer than {} bytes", networkpolicy::kMaxDomainBytes));
    }
    m->add_domain_keywords(value);
  } else if (type == "GEOSITE") {
    m->add_geosites(value);
  } else if (type == "IP-CIDR" || type == "IP-CIDR6") {
    // Unlike a bare address, the value is stored without being parsed here.
    m->add_cidrs(value);
  } else if (type == "GEOIP") {
    m->add_geoips(value);
  } else if (type == "PROCESS-NAME") {
    std::string name(core::TrimSpace(raw_value));
    if (name.empty()) return UserError("the rule's value is empty");
    // Both separators are refused on every platform.
    if (name.find_first_of("/\\") != std::string::npos) {
      return UserError("PROCESS-NAME takes an executable name, not a path: " + name,
                       "use just the last component, e.g. PROCESS-NAME,Telegram (macOS/Linux) or "
                       "PROCESS-NAME,Telegram.exe (Windows)");
    }
    m->add_processes(name);
  } else if (type == "DST-PORT" || type == "PORT") {
    ZA_RETURN_IF_ERROR(PortSpec(value, m));
  } else if (type == "MATCH" || type == "DOMAIN-REGEX" || type == "RULE-SET") {
    return UserError("rule type " + std::string(pieces[0]) + " is recognized but not supported by Zanthera");
  } else {
    return UserError("unknown rule type " + std::string(pieces[0]),
                     "supported: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, GEOSITE, IP-CIDR, GEOIP, PROCESS-NAME, "
                     "DST-PORT");
  }
  rule.set_action(action);
  return rule;
}

}  // namespace zanthera::clientrouting

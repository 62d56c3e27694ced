#pragma once
// One line of user rule text as a route rule, and a policy word as a route
// action.
//
//   ZA_ASSIGN_OR_RETURN(auto rule, clientrouting::ParseRule("DOMAIN-SUFFIX,example.org,direct", "worker"));
//   ZA_ASSIGN_OR_RETURN(auto rule, clientrouting::ParseRule("10.0.0.0/8", via));   // the default policy
//
// A line is "TYPE,VALUE[,POLICY][,OPTION...]" or a bare domain or address.
// Types: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, GEOSITE, IP-CIDR (IP-CIDR6),
// GEOIP, PROCESS-NAME, DST-PORT (PORT); "_" and "-" and letter case do not
// matter in the type. The options no-resolve, src and extended-matching are
// accepted and ignored. The rule fills exactly one list of its match.
//
// Every failure is a domain::Error with code 2; only the unknown-type one
// carries a hint. Pure functions, thread-safe.

#include <string_view>

#include "core/err.h"
#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::clientrouting {

// "worker"/"proxy": WORKER_EGRESS, "direct": DIRECT, "block"/"reject":
// BLOCK, any letter case, not trimmed. Otherwise "policy must be worker,
// direct or block (aliases: proxy, reject)".
[[nodiscard]] core::Result<v1::RouteAction> ParseAction(std::string_view policy);

// The rule of one line; `default_policy` applies when the line names none
// (and is checked even when it does). Failures: "the rule is empty", "the
// rule's value is empty", "a rule may name only one policy; unexpected field
// %s", "rule type %s is recognized but not supported by Zanthera", "unknown
// rule type %s" (with the list of supported types as the hint), the
// PROCESS-NAME and port messages, a domain's normalisation failure and
// ParseAction's.
[[nodiscard]] core::Result<v1::RouteRule> ParseRule(std::string_view text, std::string_view default_policy);

}  // namespace zanthera::clientrouting

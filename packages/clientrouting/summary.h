#pragma once
// The texts with which the command line and the doctor present routing: the
// routing mode in one line, the caveat of a capture mode, the name of a
// route action and a match in rule syntax.
//
//   std::cout << SummaryForSmartPolicy(profile, "127.0.0.1:9918", policy ? &*policy : nullptr);
//   // "smart — local networks direct, the rest via your worker · 2 rules"
//
// Pure functions over their arguments; thread-safe. Values outside the
// known ones give "unset", "?" or the system-proxy caveat, never a failure.

#include <string>
#include <string_view>

#include "packages/networkpolicy/proto_fwd.h"

namespace zanthera::v1 {
enum TakeoverMode : int;
}  // namespace zanthera::v1

namespace zanthera::clientsmartpolicy {
struct State;
}  // namespace zanthera::clientsmartpolicy

namespace zanthera::clientrouting {

// "<name> — <description>", the number of user rules (" · 1 rule",
// " · %d rules") and, with takeover OFF, the note naming `proxy_address`.
// `policy` is the accepted smart policy, or null when none is known.
std::string SummaryForSmartPolicy(const v1::RoutingProfile& profile, std::string_view proxy_address,
                                  const clientsmartpolicy::State* policy);

// The caveat appended to a capture-mode name; it begins with a blank.
std::string TakeoverCaveat(v1::TakeoverMode takeover, std::string_view proxy_address);

// "direct", "private network", "worker", "managed exit", "blocked", or "?".
std::string ActionName(v1::RouteAction action);

// The match in rule syntax ("DOMAIN-SUFFIX,a.com DST-PORT,80-90"), prefixed
// "anything except " when inverted; "(empty)" without items. Null: "(empty)".
std::string MatchSummary(const v1::RouteMatch* match);

}  // namespace zanthera::clientrouting

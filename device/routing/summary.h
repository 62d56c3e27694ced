#pragma once
// The texts with which the command line and the doctor present routing: the
// words of the routing and network modes (the one place they are spelled,
// both ways), the routing mode in one line, the caveat of a capture mode, the name of a
// route action and a match in rule syntax.
//
//   std::cout << SummaryForSmartPolicy(profile, "127.0.0.1:9918", policy ? &*policy : nullptr);
//   // "smart — local networks direct, the rest via your worker · 2 rules"
//
// Pure functions over their arguments; thread-safe. Values outside the
// known ones give "unset", "?" or the system-proxy caveat, never a failure.

#include <optional>
#include <string>
#include <string_view>

#include "device/networkpolicy/proto_fwd.h"

namespace zanthera::v1 {
enum TakeoverMode : int;
enum RoutingMode : int;
}  // namespace zanthera::v1

namespace zanthera::clientsmartpolicy {
struct State;
}  // namespace zanthera::clientsmartpolicy

namespace zanthera::clientrouting {

// "global", "direct" or "smart"; "unset" for any other value.
std::string_view RoutingModeWord(v1::RoutingMode mode);
// The mode a word of RoutingModeWord names; none for "unset" or another word.
std::optional<v1::RoutingMode> RoutingModeFromWord(std::string_view word);
// What a routing mode does with traffic ("everything via your worker", ...);
// the smart mode's text depends on the accepted smart policy (`policy`,
// null when none is known); "?" for any other value.
std::string RoutingModeEffect(v1::RoutingMode mode, const clientsmartpolicy::State* policy);

// The network switch: "tun", "off", or "proxy" (the system proxy, and any
// other value).
std::string_view TakeoverModeWord(v1::TakeoverMode takeover);
// The mode a word names: those of TakeoverModeWord and "system-proxy"; none
// for another word.
std::optional<v1::TakeoverMode> TakeoverModeFromWord(std::string_view word);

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

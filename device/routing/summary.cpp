/*
 * Turns routing values into the short texts shown to users, and turns mode words back into values.
 * Two tables pair modes with words; one lookup runs over them by mode and another by word, so both
 * directions stay in step when a row is added. The one-line summary is built from the mode's word
 * and its effect text, then extended with the rule count and the network-off note. The other
 * functions are switches or joins with a fixed fallback for unknown values.
 */
#include "device/routing/summary.h"

#include <vector>

#include <fmt/format.h>

#include "device/smartpolicy/smart_policy.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrouting {

namespace {

// One row of a word table. The words are string literals, so the views handed out stay valid for
// the whole run.
template <class Mode>
struct ModeName {
  Mode mode;
  std::string_view word;
};
// Values without a row, such as the unspecified mode, have no word here and show as the caller's
// fallback.
constexpr ModeName<v1::RoutingMode> kRoutingModeNames[] = {
    {v1::ROUTING_MODE_GLOBAL, "global"},
    {v1::ROUTING_MODE_DIRECT, "direct"},
    {v1::ROUTING_MODE_REGION_SMART, "smart"},
};
// The first word of a mode is the one shown; the others are accepted too.
constexpr ModeName<v1::TakeoverMode> kTakeoverModeNames[] = {
    {v1::TAKEOVER_MODE_TUN, "tun"},
    {v1::TAKEOVER_MODE_OFF, "off"},
    {v1::TAKEOVER_MODE_SYSTEM_PROXY, "proxy"},
    {v1::TAKEOVER_MODE_SYSTEM_PROXY, "system-proxy"},
};

// Returns the first row that fits, so row order decides the shown word: SYSTEM_PROXY gives "proxy"
// because that row stands before "system-proxy".
template <class Mode, size_t N>
std::string_view WordOfMode(const ModeName<Mode> (&names)[N], Mode mode, std::string_view otherwise) {
  for (const auto& n : names) {
    if (n.mode == mode) return n.word;
  }
  return otherwise;
}

// Compares exactly, including case: "tun" is found and "TUN" gives none. Fallback words are not in
// the tables, so "unset" gives none as well.
template <class Mode, size_t N>
std::optional<Mode> ModeOfWord(const ModeName<Mode> (&names)[N], std::string_view word) {
  for (const auto& n : names) {
    if (n.word == word) return n.mode;
  }
  return std::nullopt;
}

}  // namespace

std::string_view RoutingModeWord(v1::RoutingMode mode) { return WordOfMode(kRoutingModeNames, mode, "unset"); }

std::optional<v1::RoutingMode> RoutingModeFromWord(std::string_view word) {
  return ModeOfWord(kRoutingModeNames, word);
}

std::string RoutingModeEffect(v1::RoutingMode mode, const clientsmartpolicy::State* policy) {
  switch (mode) {
    case v1::ROUTING_MODE_GLOBAL:
      return "everything via your worker";
    case v1::ROUTING_MODE_DIRECT:
      return "everything direct";
    case v1::ROUTING_MODE_REGION_SMART:
      // Only the smart mode looks at the policy. Any strategy other than standard, and a null
      // policy, gives the second text.
      return clientsmartpolicy::StrategyEnum(policy) == v1::SMART_POLICY_STRATEGY_STANDARD
                 ? "LAN and ordinary Internet direct; managed services and your rules via your worker"
                 : "local networks direct, the rest via your worker";
    default:
      return "?";
  }
}

// The fallback is itself a real word, so an unspecified mode shows as "proxy" and that word reads
// back as SYSTEM_PROXY.
std::string_view TakeoverModeWord(v1::TakeoverMode takeover) {
  return WordOfMode(kTakeoverModeNames, takeover, "proxy");
}

std::optional<v1::TakeoverMode> TakeoverModeFromWord(std::string_view word) {
  return ModeOfWord(kTakeoverModeNames, word);
}

// Builds the line from left to right. Smart mode with no policy, two rules and takeover OFF gives
// the word, the dash and effect, " · 2 rules", and then the bracketed note with the address.
std::string SummaryForSmartPolicy(const v1::RoutingProfile& profile, std::string_view proxy_address,
                                  const clientsmartpolicy::State* policy) {
  const std::string name(RoutingModeWord(profile.mode()));
  const std::string description = RoutingModeEffect(profile.mode(), policy);
  std::string text = name + " — " + description;
  const int rules = profile.user_rules_size();
  // Singular and plural are separate, and zero rules add nothing, so the line then ends with the
  // effect text.
  if (rules == 1) {
    text += " · 1 rule";
  } else if (rules > 1) {
    text += fmt::format(" · {} rules", rules);
  }
  if (profile.takeover() == v1::TAKEOVER_MODE_OFF) {
    text += fmt::format(" (network is off — applies only to apps pointed at {})", proxy_address);
  }
  return text;
}

std::string TakeoverCaveat(v1::TakeoverMode takeover, std::string_view proxy_address) {
  switch (takeover) {
    case v1::TAKEOVER_MODE_TUN:
      return " (full takeover, all protocols incl. UDP; DNS anti-pollution on; needs admin/root)";
    case v1::TAKEOVER_MODE_OFF:
      return fmt::format(" (nothing is captured automatically; {} still serves apps pointed at it while connected)",
                         proxy_address);
    // Takes the system proxy together with unspecified and unknown values, matching the fallback
    // of TakeoverModeWord.
    default:
      return fmt::format(
          " ({} — only apps that follow the system proxy; background services and command-line tools usually "
          "bypass it, and `zanthera shell-proxy on` is how terminals stop doing so; HTTP/HTTPS, no UDP; "
          "worker-bound sites resolve at the egress, direct sites use local DNS)",
          proxy_address);
  }
}

std::string ActionName(v1::RouteAction action) {
  switch (action) {
    case v1::ROUTE_ACTION_DIRECT:
      return "direct";
    case v1::ROUTE_ACTION_PRIVATE_NETWORK:
      return "private network";
    case v1::ROUTE_ACTION_WORKER_EGRESS:
      return "worker";
    case v1::ROUTE_ACTION_MANAGED_EXIT:
      return "managed exit";
    case v1::ROUTE_ACTION_BLOCK:
      return "blocked";
    default:
      return "?";
  }
}

// Lists the items by kind in the fixed order of the calls below, whatever order they were added
// in.
std::string MatchSummary(const v1::RouteMatch* m) {
  if (m == nullptr) return "(empty)";
  std::vector<std::string> items;
  // Generic over the container, because ports are numbers while the other fields hold strings.
  auto add = [&](std::string_view kind, const auto& values) {
    for (const auto& v : values) items.push_back(fmt::format("{},{}", kind, v));
  };
  add("DOMAIN-SUFFIX", m->domain_suffixes());
  add("DOMAIN", m->domains());
  add("DOMAIN-KEYWORD", m->domain_keywords());
  add("GEOSITE", m->geosites());
  add("IP-CIDR", m->cidrs());
  add("GEOIP", m->geoips());
  add("PROCESS-NAME", m->processes());
  add("DST-PORT", m->ports());
  // Ranges share the keyword of single ports, so 443 and 6881-6889 give "DST-PORT,443
  // DST-PORT,6881-6889".
  add("DST-PORT", m->port_ranges());
  // Must come before the invert prefix, so an inverted match without items reads "(empty)" and not
  // "anything except " with nothing after it.
  if (items.empty()) return "(empty)";
  std::string text = fmt::format("{}", fmt::join(items, " "));
  return m->invert() ? "anything except " + text : text;
}

}  // namespace zanthera::clientrouting

#pragma once
// Route rules compiled for matching, and the router that carries every flow
// from its inbound to the outbound the first matching rule names.
//
// A rule matches when every kind it uses matches (inbound, network,
// protocol, names, addresses, process, ports) and a kind matches when any of
// its entries does; invert negates the whole rule. Names match only a
// destination name (a suffix at a dot boundary), addresses only a
// destination address: a name never matches an address. A rule set joins
// the names when it holds only names, the addresses when it holds only
// addresses, and is a kind of its own otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/ip.h"
#include "platform/dns/fakeip.h"
#include "platform/engine/config.h"
#include "platform/engine/engine.h"
#include "platform/engine/flow.h"

namespace zanthera::engine {

// Rule-set matchers that know which kinds they hold.
class KindedRuleSet : public RuleSetMatcher {
 public:
  virtual bool HasNames() const = 0;
  virtual bool HasAddresses() const = 0;
};

// The reader of compiled ".srs" files (format "binary"). Failures: the
// file's ("srs: ..."), a regexp that does not compile, and regexps that
// compile past srs::kMaxRegexBytes.
core::Result<std::shared_ptr<const RuleSetMatcher>> ReadSRSRuleSet(std::string_view file);

struct RouteRule {
  enum class Action { kRoute, kReject, kSniff, kHijackDNS };

  RouteRuleOptions options;
  Action action = Action::kRoute;
  std::vector<core::IPPrefix> cidrs;
  std::vector<std::pair<uint16_t, uint16_t>> port_ranges;
  // Rule sets by kind.
  std::vector<std::shared_ptr<const RuleSetMatcher>> name_sets, address_sets, mixed_sets;

  bool Matches(Metadata& md) const;
};

// Compiles the options' rules; `rule_sets` maps every tag the rules name.
core::Result<std::vector<RouteRule>> CompileRules(
    const std::vector<RouteRuleOptions>& rules,
    const std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>>& rule_sets);

// The destination name of a flow as rules compare it: lower case, no final
// dot. An IP literal moves into the address.
void CanonicalDestination(Socksaddr& d);

// What the first bytes of a flow say: "tls" with the server name, "http"
// with the host, "dns". Nothing when they say nothing known.
struct Sniffed {
  std::string protocol;
  std::string domain;
};
std::optional<Sniffed> SniffStream(std::span<const std::byte> data);
std::optional<Sniffed> SniffPacket(std::span<const std::byte> data);

class Router final : public ConnectionHandler {
 public:
  // `final_outbound` empty: the first outbound.
  Router(Services& services, std::vector<RouteRule> rules, std::string final_outbound);

  // The first matching route decision for `md` (sniff steps are skipped):
  // the rule index (-1 for final) and the outbound tag, empty for reject.
  struct Decision {
    int index = -1;
    RouteRule::Action action = RouteRule::Action::kRoute;
    std::string outbound;
  };
  Decision Decide(Metadata& md, size_t from = 0) const;

  asio::awaitable<void> RouteConnection(core::Context ctx, std::unique_ptr<net::Stream> conn, Metadata md) override;
  asio::awaitable<void> RoutePacketConnection(core::Context ctx, std::unique_ptr<PacketConn> conn,
                                              Metadata md) override;

  // How long a UDP association may be silent before it ends.
  void SetUDPTimeout(std::chrono::nanoseconds d) { udp_timeout_ = d; }

  // The stores of the instance's "fakeip" servers. A flow to an address of
  // theirs goes to the name it stands for (rules see the name, outbounds
  // dial it); one that stands for no name now fails. Set before flows.
  void SetFakeIPStores(std::vector<std::shared_ptr<dns::FakeIPStore>> stores) { fake_ = std::move(stores); }

  // Turns a fake destination address back into its name; the failure of an
  // address that stands for no name.
  std::optional<core::Err> RestoreFakeName(Socksaddr& d) const;

 private:
  // A connection's route up to its dialled upstream: the rules (with
  // sniffing, which may wrap `conn`), a hijacked DNS stream served to its
  // end, a rejection or a failed dial reported to the client. The upstream
  // to relay to, or null when the connection was dealt with. Its own
  // coroutine, so that a relayed flow that waits holds none of its frame.
  asio::awaitable<std::unique_ptr<net::Stream>> OpenUpstream(core::Context ctx, std::unique_ptr<net::Stream>& conn,
                                                             Metadata& md);

  Services& s_;
  std::vector<RouteRule> rules_;
  std::string final_;
  std::chrono::nanoseconds udp_timeout_{std::chrono::minutes(5)};
  std::vector<std::shared_ptr<dns::FakeIPStore>> fake_;
};

}  // namespace zanthera::engine

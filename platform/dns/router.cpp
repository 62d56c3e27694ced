/*
 * Routes DNS queries to servers by an ordered rule list and resolves host names to address lists
 * on top of that. New validates the options and turns server tags into pointers; after it the
 * servers, rules and final server are only read, so exchanges need no lock for them. Exchange and
 * Lookup meet in Route, which picks a rule, answers predefined and reject rules on the spot and
 * hands the rest to Ask, where the cache sits in front of the server. Lookup sets for_lookup to
 * keep fake addresses out of its results and asks both families at once.
 */
#include "platform/dns/router.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/format.h"

namespace zanthera::dns {

namespace {

// Brings a host name to one form, so "Example.COM." becomes "example.com". One final dot is
// dropped, and the empty check is needed because back() on an empty string is undefined.
std::string Lower(std::string_view s) {
  std::string out = core::ToLowerASCII(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

Router::~Router() = default;

core::Result<std::shared_ptr<Router>> Router::New(RouterOptions options,
                                                  std::vector<std::shared_ptr<Transport>> servers) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Router> r(new Router());
  if (servers.empty()) return core::Fail("dns: no servers");
  for (const auto& s : servers) {
    for (const auto& other : r->servers_) {
      // Server returns the first hit for a tag, so a second server with the same tag could never
      // be selected.
      if (other->Tag() == s->Tag()) return core::Fail(fmt::format("dns.servers: duplicate tag \"{}\"", s->Tag()));
    }
    r->servers_.push_back(s);
  }
  for (size_t i = 0; i < options.rules.size(); ++i) {
    auto& in = options.rules[i];
    const std::string at = fmt::format("dns.rules[{}]", i);
    Rule rule;
    bool has_names =
        !in.domain.empty() || !in.domain_suffix.empty() || !in.domain_keyword.empty() || !in.rule_set.empty();
    // Match consults only the predicate, not the name lists, and takes an empty predicate as "any
    // name". Without this check a rule meant for a few names would apply to all.
    if (has_names && !in.match_name) return core::Fail(at + ": no matcher for the rule's names");
    rule.match_name = std::move(in.match_name);
    for (size_t j = 0; j < in.query_type.size(); ++j) {
      auto t = ParseQueryType(in.query_type[j]);
      if (!t) return core::Fail(core::Wrap(t.error(), fmt::format("{}.query_type[{}]", at, j)));
      rule.query_types.push_back(*t);
    }
    rule.invert = in.invert;
    // Predefined and reject rules keep a null server; Route answers them before it would use one.
    if (in.action == "predefined") {
      rule.predefined = true;
    } else if (in.action == "reject") {
      rule.reject = true;
    } else if (in.action.empty() || in.action == "route") {
      if (in.server.empty()) return core::Fail(at + ": missing server");
      rule.server = r->Server(in.server);
      if (!rule.server) return core::Fail(fmt::format("{}: server \"{}\" not found", at, in.server));
      rule.rewrite_ttl = in.rewrite_ttl;
    } else {
      return core::Fail(fmt::format("{}: unknown action \"{}\"", at, in.action));
    }
    r->rules_.push_back(std::move(rule));
  }
  // Without a named final server, the first in the list takes that part; the check above ensures
  // there is one.
  if (options.final.empty()) {
    r->final_ = r->servers_.front();
  } else {
    r->final_ = r->Server(options.final);
    if (!r->final_) return core::Fail(fmt::format("dns.final: server \"{}\" not found", options.final));
  }
  if (options.cache_capacity > 0) r->cache_ = std::make_unique<Cache>(options.cache_capacity);
  return r;
}

std::shared_ptr<Transport> Router::Server(std::string_view tag) const {
  for (const auto& s : servers_) {
    if (s->Tag() == tag) return s;
  }
  return nullptr;
}

void Router::Close() {
  for (const auto& s : servers_) s->Close();
}

// Returns the first rule that fits, or null when the final server should answer. The pointer
// refers into rules_, which does not change after New.
const Router::Rule* Router::Match(const std::string& name, uint16_t qtype, bool for_lookup) const {
  for (const auto& rule : rules_) {
    // A connection needs the name's real addresses: a fake one would lead
    // the outbound back to nowhere, so lookups pass fake-address servers by.
    if (for_lookup && rule.server && rule.server->Type() == "fakeip") continue;
    // A rule without any predicate fits every query, or none if it is inverted.
    bool match = true;
    if (rule.match_name && !rule.match_name(name)) match = false;
    if (match && !rule.query_types.empty()) {
      match = std::find(rule.query_types.begin(), rule.query_types.end(), qtype) != rule.query_types.end();
    }
    // Inversion applies to the name and type tests taken together: names under example.com with
    // type A, inverted, also fits example.com with type AAAA.
    if (rule.invert) match = !match;
    if (match) return &rule;
  }
  return nullptr;
}

asio::awaitable<core::Result<Message>> Router::Ask(const core::Context& ctx, const std::shared_ptr<Transport>& server,
                                                   const Message& query) {
  // A placeholder that both branches below overwrite.
  core::Result<Message> r = core::Fail("dns: no answer");
  // Fake answers are the store's own bookkeeping; caching them would only
  // keep a name's address alive past the store's choice.
  if (cache_ && server->Type() != "fakeip") {
    r = co_await cache_->Exchange(ctx, server->Tag(), query,
                                  [&](const core::Context& c, const Message& q) { return server->Exchange(c, q); });
  } else {
    r = co_await server->Exchange(ctx, query);
  }
  if (!r) co_return core::Fail(core::Wrap(r.error(), server->Tag()));
  // The answer may come from the cache or from an exchange started for another query, so it can
  // carry a different ID.
  r->SetId(query.Id());
  co_return r;
}

asio::awaitable<core::Result<Message>> Router::Exchange(const core::Context& ctx, const Message& query) {
  co_return co_await Route(ctx, query, false);
}

asio::awaitable<core::Result<Message>> Router::Route(const core::Context& ctx, const Message& query, bool for_lookup) {
  // Rules are matched on one name and one type, which such a query does not provide.
  if (query.QuestionCount() != 1) co_return co_await Ask(ctx, final_, query);
  const Rule* rule = Match(query.QuestionName(), query.QuestionType(), for_lookup);
  if (rule != nullptr && rule->predefined) co_return query.Reply(kRcodeNoError);
  if (rule != nullptr && rule->reject) co_return query.Reply(kRcodeRefused);
  // A rule that gets this far is a route rule, and New has made sure it has a server. The copied
  // pointer keeps the server alive across the wait.
  std::shared_ptr<Transport> server = rule != nullptr ? rule->server : final_;
  // Match has already skipped rules with such servers, so only the final server can be caught
  // here.
  if (for_lookup && server->Type() == "fakeip") {
    co_return core::Fail(fmt::format("dns: no server for a lookup of {} (the final server {} answers fake addresses)",
                                     query.QuestionName(), server->Tag()));
  }
  auto r = co_await Ask(ctx, server, query);
  // Done after Ask and therefore outside the cache, so cached and fresh answers are treated alike.
  // A rewrite to 0 also counts, because the option is tested for presence and not for its value.
  if (r && rule != nullptr && rule->rewrite_ttl) r->SetTTL(*rule->rewrite_ttl);
  co_return r;
}

asio::awaitable<core::Result<std::vector<core::IPAddr>>> Router::Lookup(const core::Context& ctx, std::string_view name,
                                                                        Strategy strategy) {
  using namespace asio::experimental::awaitable_operators;
  // A literal is returned whatever the strategy, even an IPv4 one under kIPv6Only.
  if (auto literal = core::IPAddr::Parse(name)) co_return std::vector<core::IPAddr>{*literal};
  const std::string host = Lower(name);
  const std::string what = fmt::format("lookup {}", host);

  bool want4 = strategy != Strategy::kIPv6Only;
  bool want6 = strategy != Strategy::kIPv4Only;
  auto ask = [&](bool wanted, uint16_t qtype) -> asio::awaitable<core::Result<std::vector<core::IPAddr>>> {
    // An unwanted family yields an empty success and not an error, so it cannot hide the outcome
    // of the other one.
    if (!wanted) co_return std::vector<core::IPAddr>{};
    auto q = Message::Query(host, qtype);
    if (!q) co_return core::Fail(core::Wrap(q.error(), what));
    auto r = co_await Route(ctx, *q, true);
    if (!r) co_return core::Fail(core::Wrap(r.error(), what));
    if (r->Rcode() != kRcodeNoError) co_return core::Fail(RcodeErr(r->Rcode(), what));
    std::vector<core::IPAddr> out;
    for (const auto& a : r->Addresses()) {
      // Keeps only the family asked for, so that a stray AAAA record in an A answer cannot upset
      // the strategy's order.
      if ((qtype == kTypeA) == a.Is4()) out.push_back(a);
    }
    co_return out;
  };
  // The && operator waits for both and cancels the other side only on an exception. ask returns
  // its failures as values, so one family failing leaves the other running.
  auto [v4, v6] = co_await (ask(want4, kTypeA) && ask(want6, kTypeAAAA));

  std::vector<core::IPAddr> out;
  auto& first = strategy == Strategy::kPreferIPv6 ? v6 : v4;
  auto& second = strategy == Strategy::kPreferIPv6 ? v4 : v6;
  for (auto* part : {&first, &second}) {
    if (*part) out.insert(out.end(), (*part)->begin(), (*part)->end());
  }
  if (!out.empty()) co_return out;
  // With no address from either side, the preferred family's error is reported first. "No
  // addresses" is left for the case where nothing failed.
  if (!first) co_return core::Fail(first.error());
  if (!second) co_return core::Fail(second.error());
  co_return core::Fail(core::Wrap(NoAddresses(), what));
}

}  // namespace zanthera::dns

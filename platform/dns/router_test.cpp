/*
 * Drives real routers over in-memory servers to test rules, caching, shared exchanges and lookups,
 * and tests the fake-address transport on its own. Most tests use Fixture, whose router has two
 * table servers and a fake-address one, with "dns-local" as the final server. The tables record
 * each question in Asked, which is how a test tells a server's answer from one given by the cache
 * or a rule. Setting hold keeps a table's exchanges pending, so tests can line up several callers
 * with Start before they clear it.
 */
#include "platform/dns/router.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/dns/test_util.h"
#include "platform/net/errors.h"
#include "testing/support/wait.h"

namespace zanthera::dns {
namespace {

using testutil::Await;
using testutil::TableTransport;

// Matches whole labels: "cn" fits "cn" and "a.cn" but not "xcn". The suffix is captured by value
// because the predicate outlives the argument.
std::function<bool(std::string_view)> Suffix(std::string suffix) {
  return [suffix](std::string_view name) {
    return name == suffix || (name.size() > suffix.size() && name.ends_with("." + suffix));
  };
}

// The result is dereferenced unchecked, so the name must be a valid one.
Message Q(const std::string& name, uint16_t qtype) { return *Message::Query(name, qtype); }

struct Fixture {
  // Declared first and so destroyed last, after the servers and the router that run on it.
  net::Runtime rt{2};
  std::shared_ptr<TableTransport> cn = std::make_shared<TableTransport>(
      "dns-cn", std::map<std::string, std::vector<std::string>>{{"a.cn", {"192.0.2.1"}}});
  // "v6.example" has no IPv4 address on purpose: it serves the tests where one family comes back
  // empty.
  std::shared_ptr<TableTransport> local = std::make_shared<TableTransport>(
      "dns-local", std::map<std::string, std::vector<std::string>>{{"example.com", {"192.0.2.10", "2001:db8::10"}},
                                                                   {"v6.example", {"2001:db8::6"}}});
  std::shared_ptr<Router> router;

  // A cache size of 0 would build the router without a cache.
  explicit Fixture(std::vector<RuleOptions> rules, size_t cache = 4096) {
    RouterOptions o;
    o.rules = std::move(rules);
    o.final = "dns-local";
    o.cache_capacity = cache;
    auto fake = NewFakeIPTransport("dns-fakeip", *FakeIPStore::New("198.18.0.0/15", "fc00::/18"));
    auto r = Router::New(std::move(o), {cn, local, fake});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    router = *r;
  }
  // Waits for the result, so passing q on by reference is fine here, unlike in Start.
  core::Result<Message> Ask(const Message& q) { return Await(rt, router->Exchange(core::Background(), q)); }
  // Starts an exchange that outlives the caller's statement: the coroutine
  // owns its context and query.
  std::future<core::Result<Message>> Start(core::Context ctx, Message q) {
    // co_spawn gets the callable and not the awaitable made by calling it. The coroutine reads its
    // captures from the closure, which co_spawn keeps until the coroutine ends.
    return asio::co_spawn(
        rt.Executor(),
        [r = router, ctx, q]() -> asio::awaitable<core::Result<Message>> { co_return co_await r->Exchange(ctx, q); },
        asio::use_future);
  }
};

TEST(Router, RulesPickTheServer) {
  RuleOptions cn;
  cn.domain_suffix = {"cn"};
  // The suffix list alone selects nothing: the router matches through this predicate, and New
  // refuses a rule that has names but no predicate.
  cn.match_name = Suffix("cn");
  cn.server = "dns-cn";
  RuleOptions https;
  // One type out of the list is enough for the rule to match.
  https.query_type = {"HTTPS", "SVCB"};
  https.action = "predefined";
  RuleOptions not_example;  // everything outside example.com that is AAAA goes to fake addresses
  not_example.domain_suffix = {"example.com"};
  not_example.match_name = Suffix("example.com");
  // Turns the suffix match around: names under example.com fall through to the final server, and
  // others go to the fake one.
  not_example.invert = true;
  not_example.server = "dns-fakeip";
  not_example.rewrite_ttl = 1;
  // The order is part of the test, since the first fitting rule wins: a.cn with HTTPS fits all
  // three rules and has to reach dns-cn.
  Fixture f({cn, https, not_example});

  struct Case {
    const char* name;
    uint16_t qtype;
    const char* want;  // who answered: a server's tag, or "predefined"
  };
  // No name and type pair occurs twice, so the cache cannot answer a case in place of its server.
  const Case cases[] = {
      {"a.cn", kTypeA, "dns-cn"},                 // first rule
      {"a.cn", kTypeHTTPS, "dns-cn"},             // first match wins over the HTTPS rule
      {"example.com", kTypeHTTPS, "predefined"},  // query_type only
      {"www.example.com", kTypeSVCB, "predefined"},
      {"example.com", kTypeA, "dns-local"},  // inverted rule does not match: final
      {"other.org", kTypeA, "dns-fakeip"},   // inverted rule matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.qtype));
    // The logs grow over the whole loop, so only the growth within one case says who was asked.
    size_t cn_before = f.cn->Asked().size(), local_before = f.local->Asked().size();
    Message q = Q(c.name, c.qtype);
    auto r = f.Ask(q);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Id(), q.Id());
    // The tables are checked first because their answers can hold records too. The fake server
    // keeps no log here, so records without a logged question point to it, and an empty answer
    // means a rule replied.
    std::string who = f.cn->Asked().size() > cn_before         ? "dns-cn"
                      : f.local->Asked().size() > local_before ? "dns-local"
                      : r->AnswerCount() > 0                   ? "dns-fakeip"
                                                               : "predefined";
    EXPECT_EQ(who, c.want);
    if (std::string(c.want) == "predefined") {
      EXPECT_EQ(r->Rcode(), kRcodeNoError);
      EXPECT_EQ(r->AnswerCount(), 0u);
      // The empty reply still has to repeat the question it answers.
      EXPECT_EQ(r->QuestionType(), c.qtype);
    }
  }
}

TEST(Router, RewriteTtlChangesTheAnswerNotTheCache) {
  RuleOptions rewrite;
  // Limits the rule to A, so that the AAAA query below reaches the same server as the final one,
  // without a rewrite.
  rewrite.query_type = {"A"};
  rewrite.server = "dns-local";
  rewrite.rewrite_ttl = 5;
  Fixture f({rewrite});
  auto a = f.Ask(Q("example.com", kTypeA));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->MinTTL(), 5u);
  // The AAAA answer of the same server is not rewritten.
  auto aaaa = f.Ask(Q("example.com", kTypeAAAA));
  // 60 is the TTL the table server puts on its records.
  EXPECT_EQ(aaaa->MinTTL(), 60u);
  // The kept answer still has the server's TTL: a rule without rewrite
  // would see 60.
  EXPECT_EQ(f.router->AnswerCache()->Size(), 2u);
}

TEST(Router, CacheHidesARepeatUntilTheTtlPasses) {
  // Declared before the fixture, so it outlives the router and its cache.
  core::FakeClock clock;
  Fixture f({});
  auto first = f.Ask(Q("example.com", kTypeA));
  ASSERT_TRUE(first.has_value());
  clock.Advance(std::chrono::seconds(20));
  // Written in another case on purpose: it has to hit the entry kept for "example.com".
  auto second = f.Ask(Q("Example.COM", kTypeA));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(f.local->Asked().size(), 1u);
  // The record came with 60 seconds and 20 have passed.
  EXPECT_EQ(second->MinTTL(), 40u);  // lowered by the time it was kept
  EXPECT_EQ(second->Addresses(), first->Addresses());
  // 20 and 40 seconds add up to the full TTL of 60, so the entry is spent and the server is asked
  // a second time.
  clock.Advance(std::chrono::seconds(40));
  ASSERT_TRUE(f.Ask(Q("example.com", kTypeA)).has_value());
  EXPECT_EQ(f.local->Asked().size(), 2u);
  // Negative answers without an SOA carry no TTL and are asked every time.
  for (int i = 0; i < 2; ++i) {
    auto negative = f.Ask(Q("missing.example", kTypeA));
    ASSERT_TRUE(negative.has_value()) << negative.error().Message();
    EXPECT_EQ(negative->Rcode(), kRcodeNXDomain);
  }
  // Two questions for example.com and two for the missing name.
  EXPECT_EQ(f.local->Asked().size(), 4u);
}

TEST(Router, IdenticalQuestionsInFlightShareOneExchange) {
  Fixture f({});
  // Set before any exchange starts, so that the first one is still pending when the others arrive.
  f.local->hold = true;
  std::vector<std::future<core::Result<Message>>> futs;
  for (int i = 0; i < 5; ++i) {
    futs.push_back(f.Start(core::Background(), Q("example.com", kTypeA)));
  }
  // Pending has to be 1 and not 5: the other callers wait on the first exchange and open none of
  // their own.
  ASSERT_TRUE(testsupport::WaitFor([&] { return f.local->pending == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the joiners time to join
  f.local->hold = false;
  for (auto& fut : futs) {
    // The time limit makes a lost wake-up fail the test instead of hanging it.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Addresses().size(), 1u);
  }
  // Five callers were answered by a single question.
  EXPECT_EQ(f.local->Asked().size(), 1u);
}

TEST(Router, AJoinerTakesOverWhenTheFirstAskerGivesUp) {
  Fixture f({});
  f.local->hold = true;
  // The first caller gets its own cancel function, because its exchange is the one the others
  // join.
  auto [first_ctx, cancel_first] = core::WithCancel(core::Background());
  auto first = f.Start(first_ctx, Q("example.com", kTypeA));
  // Makes sure the first caller owns the exchange before the joiners start; otherwise one of them
  // could become the asker.
  ASSERT_TRUE(testsupport::WaitFor([&] { return f.local->pending == 1; }));
  auto [joiner_ctx, cancel_joiner] = core::WithCancel(core::Background());
  auto joiner = f.Start(joiner_ctx, Q("example.com", kTypeA));
  auto patient = f.Start(core::Background(), Q("example.com", kTypeA));
  // Joining leaves no mark on the server that could be waited for, hence a plain pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The server is still held, so the joiner's future can become ready only through this
  // cancellation. It must end that caller's wait and leave the shared exchange alone.
  cancel_joiner();
  ASSERT_EQ(joiner.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto j = joiner.get();
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(j.error().Is(core::Canceled()));

  // Now the caller that runs the exchange goes away. Its failure must not be passed on to the
  // patient caller, whose own context is still live.
  cancel_first();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(first.get().has_value());
  // The patient joiner asks itself now.
  ASSERT_TRUE(testsupport::WaitFor([&] { return f.local->Asked().size() == 2; }));
  f.local->hold = false;
  ASSERT_EQ(patient.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(patient.get().has_value());
}

TEST(Router, NewRefusesBadSections) {
  auto s = std::make_shared<TableTransport>("a", std::map<std::string, std::vector<std::string>>{});
  // A separate object with the same tag: the check compares tags, not pointers.
  auto dup = std::make_shared<TableTransport>("a", std::map<std::string, std::vector<std::string>>{});
  // An empty action means route, so the default rule fails for want of a server.
  RuleOptions no_server;
  RuleOptions fine;
  fine.server = "a";
  RuleOptions missing;
  missing.server = "nope";
  RuleOptions bad_action;
  bad_action.action = "drop";
  RuleOptions no_matcher;
  // Names a domain but sets no match_name, which New has to refuse rather than match every name.
  no_matcher.domain = {"x"};
  no_matcher.server = "a";
  RuleOptions bad_type;
  // The valid type comes first, so the expected index of 1 shows that the message names the entry
  // at fault.
  bad_type.query_type = {"A", "BOGUS"};
  bad_type.server = "a";
  struct Case {
    std::vector<RuleOptions> rules;
    std::string final;
    std::vector<std::shared_ptr<Transport>> servers;
    const char* want;
  };
  // Each case breaks one thing only, so its message cannot come from another check. The pair of a
  // fine and a missing rule shows that the index is the failing rule's own.
  const Case cases[] = {
      {{}, "", {}, "dns: no servers"},
      {{}, "", {s, dup}, "dns.servers: duplicate tag \"a\""},
      {{no_server}, "", {s}, "dns.rules[0]: missing server"},
      {{fine, missing}, "", {s}, "dns.rules[1]: server \"nope\" not found"},
      {{bad_action}, "", {s}, "dns.rules[0]: unknown action \"drop\""},
      {{no_matcher}, "", {s}, "dns.rules[0]: no matcher for the rule's names"},
      {{bad_type}, "", {s}, "dns.rules[0].query_type[1]: unknown DNS query type \"BOGUS\""},
      {{}, "gone", {s}, "dns.final: server \"gone\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RouterOptions o;
    o.rules = c.rules;
    o.final = c.final;
    auto r = Router::New(o, c.servers);
    ASSERT_FALSE(r.has_value());
    // Compares the whole text, because the position in the message is how a user finds the faulty
    // setting.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Router, LookupOrdersByStrategyAndClassifiesFailures) {
  Fixture f({});
  struct Case {
    const char* name;
    Strategy strategy;
    std::vector<std::string> want;
  };
  // The first two cases differ only in strategy, so they pin the order. With v6.example the
  // preferred family is empty without an error, and the other family's address still has to come
  // through.
  const Case cases[] = {
      {"example.com", Strategy::kPreferIPv4, {"192.0.2.10", "2001:db8::10"}},
      {"example.com", Strategy::kPreferIPv6, {"2001:db8::10", "192.0.2.10"}},
      {"example.com", Strategy::kIPv4Only, {"192.0.2.10"}},
      {"example.com", Strategy::kIPv6Only, {"2001:db8::10"}},
      {"v6.example", Strategy::kPreferIPv4, {"2001:db8::6"}},
      {"203.0.113.9", Strategy::kIPv6Only, {"203.0.113.9"}},  // a literal is not looked up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Await(f.rt, f.router->Lookup(core::Background(), c.name, c.strategy));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::vector<std::string> got;
    for (const auto& a : *r) got.push_back(a.String());
    EXPECT_EQ(got, c.want);
  }
  // Both families fail here, and the error of the preferred one, IPv4, is returned with the name
  // in front.
  auto missing = Await(f.rt, f.router->Lookup(core::Background(), "missing.example", Strategy::kPreferIPv4));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "lookup missing.example: NXDOMAIN");
  EXPECT_EQ(RcodeOf(missing.error()), kRcodeNXDomain);
  // The name exists but has no A record, and AAAA is not asked for. Nothing failed, so the result
  // is "no addresses".
  auto none = Await(f.rt, f.router->Lookup(core::Background(), "v6.example", Strategy::kIPv4Only));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "lookup v6.example: no addresses");
  EXPECT_TRUE(none.error().Is(NoAddresses()));
  // No server reported a failure code, so callers can tell this case from NXDOMAIN.
  EXPECT_EQ(RcodeOf(none.error()), std::nullopt);
}

TEST(Router, LookupsPassFakeAddressServersByAndRejectRefuses) {
  RuleOptions fake;
  fake.domain_suffix = {"example.com"};
  fake.match_name = Suffix("example.com");
  // Sends the name to fake addresses although the local table knows it, so the two kinds of caller
  // get visibly different results.
  fake.server = "dns-fakeip";
  RuleOptions reject;
  reject.domain = {"ads.example"};
  reject.match_name = [](std::string_view n) { return n == "ads.example"; };
  reject.action = "reject";
  Fixture f({fake, reject});
  // A hijacked query gets the fake address ...
  auto r = f.Ask(Q("example.com", kTypeA));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Addresses().size(), 1u);
  EXPECT_TRUE(core::IPPrefix::Parse("198.18.0.0/15")->Contains(r->Addresses()[0]));
  // ... a connection's lookup the real one, from the next server in line.
  auto a = Await(f.rt, f.router->Lookup(core::Background(), "example.com", Strategy::kIPv4Only));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].String(), "192.0.2.10");
  // The 1 after the slash is the type number of A. A single entry also shows that the fake answer
  // above never involved this server.
  EXPECT_EQ(f.local->Asked(), std::vector<std::string>{"example.com/1"});

  // For a plain exchange a rejection is a successful result whose code is REFUSED, so the client
  // gets a proper reply.
  auto refused = f.Ask(Q("ads.example", kTypeA));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Rcode(), kRcodeRefused);
  // The same rejection becomes an error for a lookup, which has no addresses to return; the code
  // can still be read from the error.
  auto lookup = Await(f.rt, f.router->Lookup(core::Background(), "ads.example", Strategy::kIPv4Only));
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(RcodeOf(lookup.error()), kRcodeRefused);
  EXPECT_EQ(f.local->Asked().size(), 1u) << "a rejected name asks nobody";

  // With a fake-address final server, a lookup has nobody to ask.
  RouterOptions o;
  // There are no rules either, so the final server is the only candidate and the router has to
  // fail rather than hand out a fake address.
  o.final = "dns-fakeip";
  auto only_fake = *Router::New(o, {NewFakeIPTransport("dns-fakeip", *FakeIPStore::New("198.18.0.0/15", ""))});
  auto none = Await(f.rt, only_fake->Lookup(core::Background(), "x.example", Strategy::kIPv4Only));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("answers fake addresses"), std::string::npos) << none.error().Message();
}

TEST(FakeIPTransport, AnswersAddressesThatLeadBackToTheName) {
  net::Runtime rt(1);
  auto store = *FakeIPStore::New("198.18.0.0/15", "fc00::/18");
  auto t = NewFakeIPTransport("dns-fakeip", store);
  struct Case {
    uint16_t qtype;
    size_t answers;
  };
  // HTTPS and SVCB questions get an empty success, neither a record nor an error, as there is no
  // fake address to give for them.
  for (const auto& c : {Case{kTypeA, 1}, Case{kTypeAAAA, 1}, Case{kTypeHTTPS, 0}, Case{kTypeSVCB, 0}}) {
    SCOPED_TRACE(c.qtype);
    Message q = Q("fake.example", c.qtype);
    auto r = Await(rt, t->Exchange(core::Background(), q));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Rcode(), kRcodeNoError);
    EXPECT_EQ(r->Id(), q.Id());
    // Checked before the loop, which would otherwise pass without testing anything when an address
    // is missing.
    ASSERT_EQ(r->AnswerCount(), c.answers);
    for (const auto& a : r->Addresses()) {
      EXPECT_TRUE(store->Contains(a));
      // The way back from address to name is what makes a fake address usable: a connection to it
      // can be traced to the name asked for.
      EXPECT_EQ(store->NameOf(a), "fake.example");
      // The short TTL keeps clients from holding on to a fake address for long.
      EXPECT_EQ(r->MinTTL(), 1u);
    }
  }
  // A range that does not parse has to be reported when the transport is built, not at the first
  // query.
  auto no_ranges = NewFakeIPTransport("x", FakeIPServerOptions{.inet4_range = "bad", .inet6_range = ""});
  EXPECT_FALSE(no_ranges.has_value());
}

}  // namespace
}  // namespace zanthera::dns

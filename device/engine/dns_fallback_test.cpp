/*
 * Runs the fallback transport against scripted DNS transports and checks which side answers, which
 * errors come back, how often the fallback is asked and how long the caller waits. The racing
 * tests register their transports in a TestServices, build the fallback transport with those tags,
 * call Start so that it can look them up, and only then send a question. Scripted puts its tag
 * behind its answer, so the winner can be read from the end of the reply. The last test covers
 * construction and start errors, including those of the DNS family guard.
 */
#include "device/engine/dns_fallback.h"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "device/engine/dns_family.h"
#include "device/engine/dns_services_test.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;
using testing::Ask;
using testing::CountLines;
using testing::TestServices;

// A transport that answers (or fails) after a set time, counting its
// exchanges; the answer is the request with the response flag set.
class Scripted final : public engine::DNSTransport {
 public:
  Scripted(std::string tag, std::chrono::milliseconds after, std::optional<core::Err> err)
      : tag_(std::move(tag)), after_(after), err_(std::move(err)) {}
  std::string_view Type() const override { return "test-scripted"; }
  const std::string& Tag() const override { return tag_; }
  asio::awaitable<core::Result<std::string>> Exchange(const core::Context& ctx, std::string message) override {
    // Counted on entry, so an exchange that later fails or is abandoned still counts as asked.
    ++asked;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto until = std::chrono::steady_clock::now() + after_;
    // Sleeps in 2 ms steps instead of once for the whole time, so a context that ends during the
    // wait is noticed at the next step. With after_ at 0 the loop is skipped and the result comes
    // at once.
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.Done()) co_return core::Fail(core::CheckContext(ctx).error());
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The error is held back until the wait is over, which lets a case fail late, such as a
    // primary going down at 400 ms.
    if (err_) co_return core::Fail(*err_);
    auto q = dns::Message::Parse(std::as_bytes(std::span(message.data(), message.size())));
    auto wire = q->Reply(dns::kRcodeNoError).Wire();
    std::string out(reinterpret_cast<const char*>(wire->data()), wire->size());
    out += tag_;  // which transport answered, behind the message
    co_return out;
  }
  // Atomic because the exchange runs on the runtime's executor while the test thread reads the
  // count.
  std::atomic<int> asked{0};

 private:
  std::string tag_;
  std::chrono::milliseconds after_;
  std::optional<core::Err> err_;
};

// Both times run from the moment that transport is asked, not from the caller's question. A
// fallback_after of 1000 ms behind the 250 ms delay would answer at about 1250 ms, so a primary
// answering at 400 ms wins.
struct Race {
  std::chrono::milliseconds primary_after;
  std::optional<core::Err> primary_err;
  std::chrono::milliseconds fallback_after;
  std::optional<core::Err> fallback_err;
};

// The bounds tell the paths apart. An upper bound of 200 ms lies below the 250 ms delay, so it
// holds only if nobody waited for the delay; a lower bound such as 240 ms leaves 10 ms of slack
// under the nominal time.
TEST(DNSFallbackTest, RaceTable) {
  const core::Err plain_down("udp: connection refused");
  const core::Err doh_down("https: handshake failed");
  struct Case {
    const char* name;
    Race race;
    std::string winner;  // "" for a failure
    std::string error;   // the failure's text
    int fallback_asked;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"a quick primary is the only one asked", {20ms, {}, 0ms, {}}, "primary", "", 0, 0ms, 200ms},
      {"a silent primary is overtaken after the delay", {2000ms, {}, 0ms, {}}, "fallback", "", 1, 240ms, 1000ms},
      {"a late fallback loses to a primary answering then", {400ms, {}, 1000ms, {}}, "primary", "", 1, 390ms, 900ms},
      {"a failing primary starts the fallback at once", {0ms, plain_down, 0ms, {}}, "fallback", "", 1, 0ms, 200ms},
      {"a failing fallback keeps waiting for the primary", {500ms, {}, 0ms, doh_down}, "primary", "", 1, 490ms, 1000ms},
      {"both failing join the errors",
       {0ms, plain_down, 0ms, doh_down},
       "",
       "udp: connection refused\nhttps: handshake failed",
       1,
       0ms,
       200ms},
      {"the fallback failing first, then the primary",
       {400ms, plain_down, 0ms, doh_down},
       "",
       "udp: connection refused\nhttps: handshake failed",
       1,
       390ms,
       900ms},
  };
  // A fresh directory and fresh services for each case keep the log line count and the asked
  // counters from carrying over.
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    TestServices s(dir / "engine.log");
    auto p = std::make_unique<Scripted>("primary", c.race.primary_after, c.race.primary_err);
    auto f = std::make_unique<Scripted>("fallback", c.race.fallback_after, c.race.fallback_err);
    // The services own the transport after Add; this pointer stays valid because s lives until the
    // end of the loop body.
    Scripted* fp = f.get();
    s.Add(std::move(p));
    s.Add(std::move(f));
    // The empty delay text selects the default of 250 ms, on which the times in the table rest.
    auto t = NewDNSFallbackTransport(s, "dns", {"primary", "fallback", ""});
    ASSERT_TRUE(t) << c.name;
    ASSERT_TRUE((*t)->Start()) << c.name;
    auto q = dns::Message::Query("example.com", dns::kTypeA);
    auto wire = q->Wire();
    std::string text(reinterpret_cast<const char*>(wire->data()), wire->size());
    auto start = std::chrono::steady_clock::now();
    // Works on the raw reply instead of using Ask, because the winner's tag sits behind the
    // message and the parsed form is not where to look for it.
    auto r = asio::co_spawn(net::Runtime::Process().Executor(), testing::ExchangeOn(t->get(), core::Background(), text),
                            asio::use_future)
                 .get();
    auto took = std::chrono::steady_clock::now() - start;
    if (c.winner.empty()) {
      ASSERT_FALSE(r) << c.name;
      // The primary's error comes first whichever side failed first: in the last case the fallback
      // fails at about 250 ms and the primary at 400 ms, yet the text is the same.
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(r->ends_with(c.winner)) << c.name;
    }
    EXPECT_EQ(fp->asked, c.fallback_asked) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    // Being asked is not enough for this line: a fallback that loses or fails must leave no trace
    // of having been used.
    EXPECT_EQ(CountLines(dir / "engine.log", "plain DNS was slow or unavailable; used the secure fallback"),
              c.winner == "fallback" ? 1 : 0)
        << c.name;
  }
}

// The context ends at 100 ms, well inside the 1 s delay, so the caller must get the deadline error
// while the primary is still silent.
TEST(DNSFallbackTest, ACancelledCallerGetsItsError) {
  testsupport::TempDir dir;
  TestServices s(dir / "engine.log");
  s.Add(std::make_unique<Scripted>("primary", 5000ms, std::nullopt));
  s.Add(std::make_unique<Scripted>("fallback", 5000ms, std::nullopt));
  auto t = NewDNSFallbackTransport(s, "dns", {"primary", "fallback", "1s"});
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Start());
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Ask(t->get(), "example.com", dns::kTypeA, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for the answers' 5 s";
}

// Empty tags and bad delays are refused at construction, whereas tags that name no transport are
// found out only by Start.
TEST(DNSFallbackTest, ConstructionAndStartFailures) {
  testsupport::TempDir dir;
  TestServices s(dir / "engine.log");
  struct Case {
    DNSFallbackOptions o;
    std::string error;
  } cases[] = {
      {{"", "f", ""}, "engine: DNS fallback needs primary and fallback transports"},
      {{"p", "", ""}, "engine: DNS fallback needs primary and fallback transports"},
      {{"p", "f", "0s"}, "engine: invalid DNS fallback delay \"0s\""},
      {{"p", "f", "-1s"}, "engine: invalid DNS fallback delay \"-1s\""},
      {{"p", "f", "x"}, "engine: invalid DNS fallback delay \"x\""},
  };
  for (const Case& c : cases) {
    auto t = NewDNSFallbackTransport(s, "dns", c.o);
    ASSERT_FALSE(t) << c.error;
    EXPECT_EQ(t.error().Message(), c.error);
  }
  auto t = NewDNSFallbackTransport(s, "dns", {"p", "f", "1s"});
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Dependencies(), (std::vector<std::string>{"p", "f"}));
  auto not_started = Ask(t->get(), "example.com", dns::kTypeA);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().Message(), "engine: DNS fallback is not started");
  auto start = (*t)->Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "engine: DNS fallback primary \"p\" not found");
  s.Add(std::make_unique<Scripted>("p", 0ms, std::nullopt));
  // Start may be repeated after a failure: with "p" now registered, the same object gets past the
  // primary and reports the next missing tag.
  start = (*t)->Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "engine: DNS fallback transport \"f\" not found");

  auto guard = NewDNSFamilyGuardTransport(s, "g", {});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().Message(), "engine: DNS family guard needs an upstream transport");
  auto g = NewDNSFamilyGuardTransport(s, "g", {.upstream = "missing"});
  ASSERT_TRUE(g);
  auto gs = (*g)->Start();
  ASSERT_FALSE(gs);
  EXPECT_EQ(gs.error().Message(), "engine: DNS family guard upstream \"missing\" not found");
}

}  // namespace
}  // namespace zanthera::clientengine

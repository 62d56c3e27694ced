/*
 * Checks how dial errors are classified, how long verdicts are cached and logged, how background
 * probes are shared, and when the traffic witness overrules a probe. Scripted dials replace the
 * network: Fixture answers at once with a set outcome, while SlowDial holds a probe open until it
 * is released or cancelled. In the Fixture tests time is a plain variable moved by hand, so lives
 * of minutes are checked without waiting. A synchronous question usually comes first to fill the
 * cache, and later asynchronous ones then read the cache or the witness's conviction.
 */
#include "device/engine/ipv6_prober.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "platform/net/errors.h"
#include "platform/net/stream.h"
#include "testing/support/wait.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;
using V = IPv6PathVerdict;

// For literals that are known to parse: the result is dereferenced without a check.
core::IPAddr A(const char* s) { return *core::IPAddr::Parse(s); }

TEST(IPv6ProberTest, ClassifiesProbeDialOutcomes) {
  struct Case {
    const char* name;
    // An empty optional stands for a successful dial and becomes the null pointer that the
    // classifier takes as connected.
    std::optional<core::Err> err;
    V want;
  } cases[] = {
      {"connected", std::nullopt, V::kAlive},
      {"refused", core::ErrnoErr(ECONNREFUSED, "dial"), V::kAlive},
      {"reset", core::ErrnoErr(ECONNRESET, "read"), V::kAlive},
      {"i/o timeout", core::Wrap(net::Timeout(), "dial tcp6"), V::kDead},
      {"ETIMEDOUT", core::ErrnoErr(ETIMEDOUT, "dial"), V::kDead},
      {"deadline", core::Wrap(core::DeadlineExceeded(), "dial tcp6 [2001:db8::1]:443"), V::kDead},
      {"network unreachable", core::ErrnoErr(ENETUNREACH, "dial"), V::kDead},
      {"host unreachable", core::ErrnoErr(EHOSTUNREACH, "dial"), V::kDead},
      {"address not available", core::ErrnoErr(EADDRNOTAVAIL, "dial"), V::kDead},
      {"permission", core::ErrnoErr(EPERM, "dial"), V::kUnknown},
      {"anything else", core::Err("weird"), V::kUnknown},
      {"canceled", core::Wrap(core::Canceled(), "dial"), V::kUnknown},
  };
  for (const Case& c : cases) {
    // Several cases are wrapped errors, so the classifier has to look through the wrapping to the
    // cause. A cancelled dial must stay unknown, since it says nothing about the path.
    EXPECT_EQ(ClassifyIPv6DialError(c.err ? &*c.err : nullptr), c.want) << c.name;
  }
}

TEST(IPv6ProberTest, SilentFailures) {
  struct Case {
    core::Err err;
    bool silent;
  } cases[] = {
      {core::Wrap(net::Timeout(), "dial"), true},
      {core::Wrap(core::DeadlineExceeded(), "dial"), true},
      {core::ErrnoErr(ENETUNREACH, "dial"), true},
      {core::ErrnoErr(EHOSTUNREACH, "dial"), true},
      {core::ErrnoErr(ECONNREFUSED, "dial"), false},
      {core::ErrnoErr(ECONNRESET, "dial"), false},
      {core::Err("other"), false},
  };
  // Refused and reset are the important negatives: the far end answered, so the path carried
  // packets both ways.
  for (const Case& c : cases) EXPECT_EQ(SilentFailure(c.err), c.silent) << c.err.Message();
}

// A prober whose dials answer at once with a set outcome, on a clock moved
// by hand. One runtime thread runs the dials one after another, so an alive
// first dial decides before the others start.
struct Fixture {
  // Declared before the prober, so that the runtime outlives it.
  net::Runtime rt{1};
  std::atomic<int> dials{0};
  // Read on the runtime thread without a lock. Tests change it only between synchronous questions,
  // and a dial left over from a decided probe returns on its cancelled context before reading it.
  std::optional<core::Err> outcome;  // nullopt: connected
  core::MonoTime t = core::MonoTime(std::chrono::hours(1000));
  // Guards log, which the prober may write from another thread than the one that reads it.
  std::mutex log_mu;
  std::vector<std::string> log;
  std::unique_ptr<IPv6PathProber> prober;

  Fixture() {
    IPv6PathProber::Options o;
    o.executor = rt.Executor();
    o.now = [this] { return t; };
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    };
    // A plain lambda that forwards to a static coroutine: the coroutine's frame then holds its own
    // copies of the pointer and the context and does not depend on the lambda's captures.
    o.dial = [this](core::Context ctx, ProbeTarget, ProbeInterface) -> asio::awaitable<core::Result<void>> {
      return Dial(this, std::move(ctx));
    };
    prober = std::make_unique<IPv6PathProber>(std::move(o));
  }
  // The prober's callbacks use the clock, the log and the counter above, so it is destroyed while
  // they still exist.
  ~Fixture() { prober.reset(); }
  // A dial started after the probe was decided sees its cancelled context
  // and fails at once, as a real one would, without counting.
  static asio::awaitable<core::Result<void>> Dial(Fixture* f, core::Context ctx) {
    // A null fixture means a dial that connects at once and is not counted, for tests that have no
    // Fixture.
    if (!f) co_return core::Ok();
    // Tested before the count goes up, which keeps the number of dials exact: one after an alive
    // first dial, not up to six.
    if (ctx.Done()) co_return core::Fail(core::Canceled());
    ++f->dials;
    if (f->outcome) co_return core::Fail(*f->outcome);
    co_return core::Ok();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu);
    return log;
  }
};

// Name and index form the cache key "eth0#2". The IPv4 address is needed for IPv6PathUsable to
// judge the interface at all.
const ProbeInterface kEth{
    "eth0", 2, {*core::IPPrefix::Parse("192.0.2.10/24"), *core::IPPrefix::Parse("2001:db8::5/64")}};

TEST(IPv6ProberTest, VerdictsAreCachedForTheirLife) {
  struct Case {
    const char* name;
    std::optional<core::Err> outcome;
    V verdict;
    std::chrono::seconds life;
  } cases[] = {
      {"alive", std::nullopt, V::kAlive, 300s},
      {"dead", core::ErrnoErr(ENETUNREACH, "dial"), V::kDead, 45s},
      {"unknown", core::Err("weird"), V::kUnknown, 30s},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.outcome = c.outcome;
    EXPECT_EQ(f.prober->Verdict(true, kEth), c.verdict) << c.name;
    const int first = f.dials;
    // The first alive dial decides and the rest never dial; otherwise every
    // target is asked once.
    EXPECT_EQ(first, c.verdict == V::kAlive ? 1 : 6) << c.name;
    // One second before the end of the life, such as 299 s for alive, the cached verdict must
    // answer. The further second below reaches exactly 300 s, and the entry must then be expired.
    f.t += c.life - 1s;
    EXPECT_EQ(f.prober->Verdict(true, kEth), c.verdict) << c.name;
    EXPECT_EQ(f.dials, first) << c.name << ": cached";
    f.t += 1s;
    EXPECT_EQ(f.prober->Verdict(true, kEth), c.verdict) << c.name;
    EXPECT_GT(f.dials, first) << c.name << ": probed again once expired";
    // Two probes ran but one line is expected, because the second confirmed the first. The unknown
    // case still logs "is unknown (was unknown)", so the first verdict for a link is logged even
    // when the text shows no change.
    EXPECT_EQ(f.Log(), std::vector<std::string>{fmt::format("engine: ipv6 path probe: eth0#2 is {} (was unknown)",
                                                            VerdictText(c.verdict))})
        << c.name << ": logged on a change only";
  }
}

TEST(IPv6ProberTest, ChangesAreLoggedWithThePreviousVerdict) {
  Fixture f;
  EXPECT_EQ(f.prober->Verdict(true, kEth), V::kAlive);
  // Past the 300 s life of alive, so the next question probes again. The expired entry must still
  // be remembered, or the second line could not say "was alive".
  f.t += 301s;
  f.outcome = core::ErrnoErr(EHOSTUNREACH, "dial");
  EXPECT_EQ(f.prober->Verdict(true, kEth), V::kDead);
  EXPECT_EQ(f.Log(), (std::vector<std::string>{"engine: ipv6 path probe: eth0#2 is alive (was unknown)",
                                               "engine: ipv6 path probe: eth0#2 is dead (was alive)"}));
}

// Dials that wait until released, so a probe stays in flight.
struct SlowDial {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  static asio::awaitable<core::Result<void>> Run(SlowDial* d, core::Context ctx) {
    ++d->calls;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // The context is checked too, so a dial that is never released ends within about 5 ms of its
    // probe being cancelled.
    while (!d->release && !ctx.Done()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A refusal counts as alive, so releasing the dials turns the waiting probe into an alive
    // verdict.
    co_return core::Fail(core::ErrnoErr(ECONNREFUSED, "dial"));
  }
};

TEST(IPv6ProberTest, AnAsynchronousQuestionStartsOneBackgroundProbe) {
  net::Runtime rt{2};
  SlowDial slow;
  IPv6PathProber::Options o;
  o.executor = rt.Executor();
  o.logf = [](std::string_view) {};
  o.dial = [&slow](core::Context ctx, ProbeTarget, ProbeInterface) { return SlowDial::Run(&slow, ctx); };
  IPv6PathProber prober(std::move(o));
  EXPECT_EQ(prober.Verdict(false, kEth), V::kUnknown);
  // Waits until every default target is being dialled. From here on the count can grow only if
  // another probe starts.
  ASSERT_TRUE(testsupport::WaitFor([&] { return slow.calls == 6; }));
  EXPECT_EQ(prober.Verdict(false, kEth), V::kUnknown) << "still probing";
  EXPECT_EQ(prober.Inflight(), 1u);
  // Gives a wrongly started second probe time to reach its dials before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.calls, 6) << "a second question during the probe starts none";
  slow.release = true;
  // The next question relies on the verdict being in the cache by the time the link is no longer
  // in flight; otherwise it would return unknown and start another probe.
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.Inflight() == 0; }));
  EXPECT_EQ(prober.Verdict(false, kEth), V::kAlive) << "the background verdict is cached";
  EXPECT_EQ(slow.calls, 6);
}

TEST(IPv6ProberTest, TheFirstAliveEndsTheProbe) {
  net::Runtime rt{2};
  SlowDial slow;  // never released: only the probe's end stops these
  std::atomic<int> quick{0};
  IPv6PathProber::Options o;
  o.executor = rt.Executor();
  o.logf = [](std::string_view) {};
  o.dial = [&](core::Context ctx, ProbeTarget t, ProbeInterface) -> asio::awaitable<core::Result<void>> {
    // Only the first dial to port 53 connects at once. The counter is touched for port 53 alone,
    // and the dials to the other two resolvers on that port hang like those to port 443.
    if (t.port == 53 && quick++ == 0) return Fixture::Dial(nullptr, ctx);
    return SlowDial::Run(&slow, ctx);
  };
  // The probe's budget is on a clock that does not move: a probe that
  // waited for the slow targets would never answer.
  core::FakeClock clock;
  IPv6PathProber prober(std::move(o));
  EXPECT_EQ(prober.Verdict(true, kEth), V::kAlive) << "waited for the slow targets";
  clock.Advance(IPv6PathProber::kProbeBudget);  // whatever was left ends
}

TEST(IPv6ProberTest, AnInterfaceWithoutIPv4IsNeverJudged) {
  Fixture f;
  // Every dial would give a dead verdict, so a true answer for the IPv6-only interface can come
  // only from skipping the judgement, which the zero dial count confirms.
  f.outcome = core::ErrnoErr(ENETUNREACH, "dial");
  ProbeInterface v6only{"eth0", 2, {*core::IPPrefix::Parse("2001:db8::5/64")}};
  EXPECT_TRUE(IPv6PathUsable(f.prober.get(), v6only.addresses, true, v6only));
  EXPECT_EQ(f.dials, 0);
  ProbeInterface private_v4{
      "eth0", 2, {*core::IPPrefix::Parse("10.0.0.2/8"), *core::IPPrefix::Parse("2001:db8::5/64")}};
  EXPECT_FALSE(IPv6PathUsable(f.prober.get(), private_v4.addresses, true, private_v4))
      << "a private IPv4 address is a usable one";
  // Without a prober the answer is true even for an interface that has both address families.
  EXPECT_TRUE(IPv6PathUsable(nullptr, kEth.addresses, true, kEth));
}

TEST(IPv6ProberTest, WitnessTable) {
  const core::Err silent = core::Wrap(core::DeadlineExceeded(), "dial");
  const core::Err refused = core::ErrnoErr(ECONNREFUSED, "dial");
  // Numbers the hosts from 1, so i from 0 to 5 gives six distinct addresses, ::1 to ::6 under the
  // prefix.
  auto publicV6 = [](int i) { return A(fmt::format("2a00:1450::{:x}", i + 1).c_str()); };
  struct Obs {
    core::IPAddr addr;
    const core::Err* err;
  };
  // Makes n silent failures. The addr function decides whether they hit different hosts or, as in
  // the "one host six times" case, a single host that counts once.
  auto silentHosts = [&](int n, std::function<core::IPAddr(int)> addr) {
    std::vector<Obs> v;
    for (int i = 0; i < n; ++i) v.push_back({addr(i), &silent});
    return v;
  };
  auto plus = [](std::vector<Obs> a, std::vector<Obs> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A public IPv4 success shows that the link itself works. Without it, silent IPv6 failures may
  // just mean that the whole network is down.
  const std::vector<Obs> v4ok = {{A("198.51.100.1"), nullptr}};
  struct Case {
    const char* name;
    std::vector<Obs> obs;
    bool dead;
  } cases[] = {
      {"six silent with IPv4 success", plus(silentHosts(6, publicV6), v4ok), true},
      {"five silent with IPv4 success", plus(silentHosts(5, publicV6), v4ok), false},
      {"six silent without IPv4 success", silentHosts(6, publicV6), false},
      {"six silent, IPv6 success", plus(plus(silentHosts(6, publicV6), v4ok), {{A("2a00:1450::99"), nullptr}}), false},
      {"one host six times", plus(silentHosts(6, [&](int) { return publicV6(0); }), v4ok), false},
      {"refusals are not silent",
       plus(v4ok,
            [&] {
              std::vector<Obs> v;
              for (int i = 0; i < 6; ++i) v.push_back({publicV6(i), &refused});
              return v;
            }()),
       false},
      {"unique-local hosts ignored",
       plus(silentHosts(6, [](int i) { return A(fmt::format("fd00::{:x}", i + 1).c_str()); }), v4ok), false},
      {"link-local hosts ignored",
       plus(silentHosts(6, [](int i) { return A(fmt::format("fe80::{:x}", i + 1).c_str()); }), v4ok), false},
      {"private IPv4 success does not count",
       plus(silentHosts(6, publicV6), {{A("192.168.1.1"), nullptr}, {A("::ffff:10.0.0.1"), nullptr}}), false},
      {"mapped public IPv4 success counts", plus(silentHosts(6, publicV6), {{A("::ffff:198.51.100.1"), nullptr}}),
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Caches an alive verdict and sets eth0#2 as the link being watched, so a dead answer further
    // down can come only from the witness.
    EXPECT_EQ(f.prober->Verdict(true, kEth), V::kAlive) << c.name;  // the probe says alive
    // The clock stands still here, so all observations fall in one 90 s window. The cases put the
    // IPv4 success before or after the failures, and the order must not matter.
    for (const Obs& o : c.obs) f.prober->ObserveDirect(o.addr, o.err);
    EXPECT_EQ(f.prober->Verdict(false, kEth), c.dead ? V::kDead : V::kAlive) << c.name;
    if (!c.dead) continue;
    // By now the cached alive verdict has long expired, but the conviction is consulted first and
    // has one second left.
    f.t += 599s;
    EXPECT_EQ(f.prober->Verdict(false, kEth), V::kDead) << c.name << ": the conviction holds 600 s";
    // 601 s after the conviction, so just past its 600 s.
    f.t += 2s;
    // Asked synchronously, so that a fresh alive entry is in the cache before the next question
    // reads it.
    f.prober->Verdict(true, kEth);  // the cached alive expired at 300 s: probe again
    EXPECT_EQ(f.prober->Verdict(false, kEth), V::kAlive) << c.name << ": the conviction ended";
  }
}

TEST(IPv6ProberTest, WitnessWindowAndLinkChange) {
  const core::Err silent = core::ErrnoErr(ENETUNREACH, "dial");
  // Same addresses but another name and index, which makes it a different link with its own cache
  // entry.
  ProbeInterface wlan{"wlan0", 3, kEth.addresses};
  {
    Fixture f;
    f.prober->Verdict(true, kEth);
    f.prober->ObserveDirect(A("198.51.100.1"), nullptr);
    for (int i = 0; i < 3; ++i) f.prober->ObserveDirect(A(fmt::format("2a00::{}", i + 1).c_str()), &silent);
    f.t += 91s;  // a new window: the first three no longer count
    // The IPv4 success is repeated because the new window forgets the old one. The second window
    // then lacks only silent hosts: it has three, where six are needed.
    f.prober->ObserveDirect(A("198.51.100.1"), nullptr);
    for (int i = 3; i < 6; ++i) f.prober->ObserveDirect(A(fmt::format("2a00::{}", i + 1).c_str()), &silent);
    // At 91 s the alive verdict from the first probe is still cached, so only a conviction over 3
    // + 3 hosts could make this dead.
    EXPECT_NE(f.prober->Verdict(false, kEth), V::kDead) << "spread over two windows";
  }
  {
    Fixture f;
    f.prober->Verdict(true, kEth);
    f.prober->ObserveDirect(A("198.51.100.1"), nullptr);
    for (int i = 0; i < 6; ++i) f.prober->ObserveDirect(A(fmt::format("2a00::{}", i + 1).c_str()), &silent);
    EXPECT_EQ(f.prober->Verdict(false, kEth), V::kDead);
    // Nothing is cached for wlan0#3, so this runs a probe, and the conviction of eth0 must not
    // answer for it.
    EXPECT_EQ(f.prober->Verdict(true, wlan), V::kAlive) << "another link resets the witness";
    // The clock has not moved, so the conviction would still hold if it had been kept. It went
    // with the change of link, and the alive verdict cached at the start shows again.
    EXPECT_EQ(f.prober->Verdict(false, kEth), V::kAlive) << "and asking about eth0 again starts afresh";
  }
}

}  // namespace
}  // namespace zanthera::clientengine

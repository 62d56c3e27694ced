/*
 * Tests the shared parts behind the carriers: the open and closed life of a bind, the record of
 * dial outcomes, and the lookup of factories by profile. Time comes from a fake clock that moves
 * only on Advance, so back-offs and timestamps are exact, while the short real-time waits only
 * check whether another thread is still blocked. The dial record is driven directly through its
 * report methods and read back with snapshot, without a network.
 */
#include "device/tunnel/carriers/carrier.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "device/tunnel/carriers/carrier_internal.h"
#include "device/tunnel/carriers/carrier_test_util.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

// The life of a bind that Close ends and Open reopens: a backoff ends with
// the Close that comes during it, a closed bind does not wait, and a reopened
// one waits on a fresh signal while the earlier life's stays ended.
TEST(BindLifetime, CloseEndsWaitsAndReopenStartsAFreshSignal) {
  // Never advanced in the first half, so the 10 s back-off there can end only through Close.
  core::FakeClock clock;
  std::mutex mu;
  detail::BindLifetime life;

  auto waiting = std::async(std::launch::async, [&] { return detail::WaitBackoffWhileOpen(mu, life, 10s); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "an open bind's backoff ended by itself";
  std::optional<core::Context> first;
  {
    std::lock_guard lock(mu);
    // Copied before Close, since a closed life has no signal to hand out; the copy is what later
    // shows that the old signal stays ended.
    first = life.Signal();
    life.Close();
    life.Close();  // a second Close is nothing
  }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // False says that the wait was cut short by the Close; the full wait near the end gives true.
  EXPECT_FALSE(waiting.get());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Done());
  // Read without the mutex, which is fine at this point because the waiting thread has finished.
  EXPECT_FALSE(life.Signal().has_value());
  EXPECT_FALSE(detail::WaitBackoffWhileOpen(mu, life, 1s)) << "a closed bind waited";

  {
    std::lock_guard lock(mu);
    life.Reopen();
  }
  EXPECT_FALSE(life.Closed());
  auto second = life.Signal();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->Done());
  EXPECT_TRUE(first->Done()) << "reopening revived the earlier life's signal";
  // Must not replace the signal: second is still expected to end with the last Close.
  life.Reopen();  // already open: the same life goes on
  auto again = std::async(std::launch::async, [&] { return detail::WaitBackoffWhileOpen(mu, life, 1s); });
  EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout);
  // The waiter may read the clock after an advance: advance until it is due.
  for (int i = 0; i < 100 && again.wait_for(10ms) != std::future_status::ready; ++i) clock.Advance(1s);
  // The loop above gives up after 100 tries, so this check makes a stuck waiter fail the test
  // instead of hanging it.
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  {
    std::lock_guard lock(mu);
    life.Close();
  }
  // The signal taken before the repeated Reopen ends with this Close, so both calls belonged to
  // one life.
  EXPECT_TRUE(second->Done());
}

TEST(CarrierDialState, IdenticalFailuresLogOnceAndCountOn) {
  core::FakeClock clock;
  testutil::LogCapture log;
  carrierDialState d;
  d.describe("wg_tls", "192.0.2.7:443");
  // Three equal failures one second apart: each is counted, only the first is logged.
  for (int i = 0; i < 3; ++i) {
    d.dialFailed(core::Err("connection refused"));
    clock.Advance(1s);
  }
  EXPECT_EQ(d.snapshot("r").failures, 3);
  // A different text is logged again. Its attempt number is 4 because the two silent failures were
  // counted as well.
  d.dialFailed(core::Err("i/o timeout"));
  const std::vector<std::string> want = {
      "carrier wg_tls 192.0.2.7:443: dial failed (attempt 1): connection refused",
      "carrier wg_tls 192.0.2.7:443: dial failed (attempt 4): i/o timeout",
  };
  EXPECT_EQ(log.Lines(), want);
  auto s = d.snapshot("tls://a/b/192.0.2.7:443");
  EXPECT_EQ(s.route, "tls://a/b/192.0.2.7:443");
  EXPECT_EQ(s.carrier, "wg_tls");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.failures, 4);
  EXPECT_EQ(s.last_error, "i/o timeout");
  // The clock has not moved since the fourth failure, so the last attempt is the present time, 3 s
  // after the first one.
  EXPECT_EQ(s.last_attempt_unix, core::UnixSeconds(clock.Wall()));
  EXPECT_EQ(s.not_carrying_since_unix, 1'700'000'000);  // the first failure
}

TEST(CarrierDialState, SuccessAfterFailuresLogsCountAndKeepsLastAttempt) {
  core::FakeClock clock;
  testutil::LogCapture log;
  carrierDialState d;
  d.describe("wg_quic", "192.0.2.8:443");
  d.dialFailed(core::Err("a"));
  d.dialFailed(core::Err("b"));
  clock.Advance(5s);
  // Comes 5 s after the failures, so the assertions below can tell the time of a success from that
  // of a failure.
  d.dialSucceededGeneration(1);
  d.dialSucceededGeneration(2);  // nothing failed since: no line
  auto s = d.snapshot("r");
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.not_carrying_since_unix, 0);
  // Still the time of the failures: a success clears the count, the error and the stall time but
  // does not move the last attempt.
  EXPECT_EQ(s.last_attempt_unix, 1'700'000'000);
  // Two failure lines, as the texts differ, and one line for the first success; the second success
  // adds none.
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[2], "carrier wg_quic 192.0.2.8:443: connected after 2 failed attempts");
}

// Generation-checked reports: stale ones leave the record as it was.
TEST(CarrierDialState, GenerationChecks) {
  struct Case {
    const char* name;
    std::function<void(carrierDialState&)> report;
    bool connected;
  };
  // Every case starts connected at generation 2, so 1 is stale, 2 is current and 3 is newer. The
  // success cases disconnect first, because otherwise an ignored success would look the same as an
  // applied one.
  const std::vector<Case> cases = {
      {"older disconnect ignored", [](carrierDialState& d) { d.disconnectedGeneration(1); }, true},
      {"current disconnect applied", [](carrierDialState& d) { d.disconnectedGeneration(2); }, false},
      {"older underlay ignored", [](carrierDialState& d) { d.underlayChangedGeneration(1); }, true},
      {"unchecked disconnect applied", [](carrierDialState& d) { d.disconnected(); }, false},
      {"older success ignored",
       [](carrierDialState& d) {
         d.disconnectedGeneration(2);
         d.dialSucceededGeneration(1);
       },
       false},
      {"equal success applied",
       [](carrierDialState& d) {
         d.disconnectedGeneration(2);
         d.dialSucceededGeneration(2);
       },
       true},
      {"newer success applied",
       [](carrierDialState& d) {
         d.disconnectedGeneration(2);
         d.dialSucceededGeneration(3);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so no generation carries over from the case before.
    carrierDialState d;
    d.dialSucceededGeneration(2);
    c.report(d);
    EXPECT_EQ(d.snapshot("r").connected, c.connected);
  }
}

// An underlay change restarts the not-carrying time; a disconnect keeps the
// first one.
TEST(CarrierDialState, StallTimes) {
  core::FakeClock clock;
  // Two records get the same timeline and differ only in the kind of report, so the difference in
  // the result comes from that alone.
  carrierDialState a, b;
  a.dialSucceededGeneration(1);
  b.dialSucceededGeneration(1);
  a.underlayChangedGeneration(1);
  b.disconnectedGeneration(1);
  clock.Advance(30s);
  a.underlayChangedGeneration(1);
  b.disconnectedGeneration(1);
  // Both reports came at 0 s and at 30 s: the underlay change counts from the second, the
  // disconnect from the first.
  EXPECT_EQ(a.snapshot("r").not_carrying_since_unix, 1'700'000'030);
  EXPECT_EQ(b.snapshot("r").not_carrying_since_unix, 1'700'000'000);
}

TEST(CarrierFactories, ProfileLookup) {
  std::vector<std::string> seen;
  // Declared after seen, which the factories capture by reference, so it is destroyed before seen
  // is.
  ScopedCarrierFactories use(
      {{"stls-go-v1",
        [&](const WGTLSConfig& c) -> core::Result<std::shared_ptr<streamCarrier>> {
          seen.push_back("stream[" + c.ProfileID + "]");
          return core::Fail("built");
        }}},
      {{"hy2-salamander-v1", [&](const WGQUICConfig& c) -> core::Result<std::shared_ptr<datagramCarrier>> {
          seen.push_back("datagram[" + c.ProfileID + "]");
          return core::Fail("built");
        }}});
  // The default profile's factory gets the configuration unchanged.
  EXPECT_EQ(newStreamCarrier(WGTLSConfig{}).error().Message(), "built");
  EXPECT_EQ(newDatagramCarrier(WGQUICConfig{}).error().Message(), "built");
  // Only the given factories are in force. The QUIC profile in the next check has an entry in the
  // standard table, yet it is unknown here, so the given set replaces that table and is not merged
  // into it.
  EXPECT_EQ(newStreamCarrier(WGTLSConfig{.ProfileID = "stls-chromium-v1"}).error().Message(),
            "wghybrid: no stream carrier factory for profile \"stls-chromium-v1\"");
  EXPECT_EQ(newDatagramCarrier(WGQUICConfig{.ProfileID = "hy2-h3-v1"}).error().Message(),
            "wghybrid: no datagram carrier factory for profile \"hy2-h3-v1\"");
  // The empty brackets show that the default profile's name was used for the lookup only; failed
  // lookups added nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"stream[]", "datagram[]"}));
}

}  // namespace
}  // namespace zanthera::zantheraclient

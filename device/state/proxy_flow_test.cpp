/*
 * Checks the flow counters, the hourly history built from them, the store that keeps it on disk,
 * and the summary's JSON. The tests feed cumulative totals to Record the way an exit server would
 * report them, then look at the hour buckets that result. Time comes from fixed Unix seconds
 * instead of the clock, so each hour boundary is hit exactly. The store test works in a temporary
 * directory and compares whole file contents, which pins key order and left-out keys as well as
 * values.
 */
#include "device/state/proxy_flow.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::clientstate {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// 2023-11-14 22:00:00 UTC, the start of an hour.
constexpr int64_t kHour0 = 1'700'000'000 - 1'700'000'000 % 3600;

// Takes Unix seconds, so a test can name a moment as kHour0 plus an offset.
core::WallTime At(int64_t s) { return core::FromUnixSeconds(s); }

// Builds totals in which every failure is of class Unavailable: Totals(5, 4) has Failures 1 and
// Unavailable 1. `successes` must not exceed `attempts`, or the unsigned subtraction wraps.
ProxyFlowCounters Totals(uint64_t attempts, uint64_t successes) {
  ProxyFlowCounters c;
  c.Attempts = attempts;
  c.Successes = successes;
  c.Failures = attempts - successes;
  c.Unavailable = attempts - successes;
  return c;
}

TEST(ProxyFlowCounters, RecordClassifies) {
  struct Case {
    bool success, connected;
    std::string cls;
    bool path_failure;
    // The counter that must end at 1 besides Attempts and Failures. A pointer to member lets one
    // loop body serve all rows.
    uint64_t ProxyFlowCounters::*counter;
  } cases[] = {
      {true, true, "", false, &ProxyFlowCounters::Successes},
      {true, false, "denied", false, &ProxyFlowCounters::Successes},
      {false, false, "denied", false, &ProxyFlowCounters::WhileDisconnected},
      {false, true, "denied", true, &ProxyFlowCounters::Denied},
      {false, true, "network_unreachable", true, &ProxyFlowCounters::NetworkUnreachable},
      {false, true, "connection_timeout", true, &ProxyFlowCounters::ConnectionTimeout},
      {false, true, "host_unreachable", false, &ProxyFlowCounters::HostUnreachable},
      {false, true, "connection_refused", false, &ProxyFlowCounters::ConnectionRefused},
      {false, true, "destination_timeout", false, &ProxyFlowCounters::DestinationTimeout},
      {false, true, "", false, &ProxyFlowCounters::Unavailable},
      {false, true, "tls_handshake", false, &ProxyFlowCounters::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + (c.success ? " success" : " failure") + (c.connected ? " connected" : " disconnected"));
    ProxyFlowCounters got;
    EXPECT_EQ(got.Record(c.success, c.connected, c.cls), c.path_failure);
    ProxyFlowCounters want;
    want.Attempts = 1;
    if (!c.success) want.Failures = 1;
    want.*c.counter = 1;
    // Comparing the whole record also catches an increment of a counter the row does not name.
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.PathFailures(), c.path_failure ? 1u : 0u);
    // A failure while disconnected belongs to neither group, so both sums must stay 0 for it.
    bool destination = !c.success && c.connected && !c.path_failure;
    EXPECT_EQ(got.DestinationFailures(), destination ? 1u : 0u);
  }
}

TEST(ProxyFlowCounters, AddAndSub) {
  ProxyFlowCounters a = Totals(10, 7);
  a.Denied = 2;
  ProxyFlowCounters b = Totals(5, 5);
  ProxyFlowCounters sum = a;
  sum.Add(b);
  EXPECT_EQ(sum.Attempts, 15u);
  EXPECT_EQ(sum.Successes, 12u);
  EXPECT_EQ(sum.Denied, 2u);
  // Sub undoes Add: 15 - 10 attempts leaves 5, and Denied 2 - 2 leaves 0, which is b again.
  EXPECT_EQ(sum.Sub(a), b);
  // A counter below its previous value: the source restarted.
  ProxyFlowCounters observed = Totals(1000, 990);
  ProxyFlowCounters fresh = Totals(5, 5);
  EXPECT_EQ(fresh.Sub(observed), fresh);
  EXPECT_TRUE(ProxyFlowCounters{}.Empty());
  EXPECT_FALSE(fresh.Empty());
}

TEST(ProxyFlowHistory, BucketsAcrossAnHourBoundary) {
  ProxyFlowHistory h;
  // Second 3599 is the last of the first hour and 3600 the first of the next, so the two records
  // land in separate buckets.
  EXPECT_TRUE(h.Record(At(kHour0 + 3599), Totals(3, 3)));
  EXPECT_TRUE(h.Record(At(kHour0 + 3600), Totals(5, 4)));
  ASSERT_EQ(h.Hours.size(), 2u);
  EXPECT_EQ(h.Hours[0].HourStartUnix, kHour0);
  EXPECT_EQ(h.Hours[0].Attempts, 3u);
  EXPECT_EQ(h.Hours[1].HourStartUnix, kHour0 + 3600);
  // Only the growth is booked: 5 - 3 = 2 attempts, of which 4 - 3 = 1 succeeded.
  EXPECT_EQ(h.Hours[1].Attempts, 2u);
  EXPECT_EQ(h.Hours[1].Failures, 1u);
  EXPECT_EQ(h.Observed, Totals(5, 4));
  EXPECT_EQ(h.Total(), Totals(5, 4));

  // The same totals again change nothing.
  EXPECT_FALSE(h.Record(At(kHour0 + 3700), Totals(5, 4)));
  EXPECT_EQ(h.Hours.size(), 2u);

  // A late record for an earlier hour (the clock stepped back) stays sorted.
  EXPECT_TRUE(h.Record(At(kHour0 - 1), Totals(6, 5)));
  // One second before kHour0 lies in the hour starting at kHour0 - 3600, so a new bucket goes in
  // at the front and the later hours stay.
  ASSERT_EQ(h.Hours.size(), 3u);
  EXPECT_EQ(h.Hours[0].HourStartUnix, kHour0 - 3600);
  EXPECT_EQ(h.Hours[1].HourStartUnix, kHour0);
  EXPECT_EQ(h.Hours[2].HourStartUnix, kHour0 + 3600);
}

TEST(ProxyFlowHistory, KeepsTwentyFourHours) {
  ProxyFlowHistory h;
  for (int i = 0; i < 30; ++i) {
    // The totals grow by one flow per hour, so each call has something to book and must return
    // true.
    ASSERT_TRUE(h.Record(At(kHour0 + i * 3600 + 10), Totals(i + 1, i + 1)));
    ASSERT_LE(h.Hours.size(), 24u);
  }
  ASSERT_EQ(h.Hours.size(), 24u);
  // Passes 0 to 29 leave hours 6 to 29, which are 24 buckets.
  EXPECT_EQ(h.Hours.front().HourStartUnix, kHour0 + 6 * 3600);
  EXPECT_EQ(h.Hours.back().HourStartUnix, kHour0 + 29 * 3600);

  // Without new flows, only an expired hour changes the history: 24 h after
  // the oldest bucket's hour it goes.
  const int64_t oldest = h.Hours.front().HourStartUnix;
  EXPECT_FALSE(h.Record(At(oldest + 24 * 3600 - 1), Totals(30, 30)));
  EXPECT_EQ(h.Hours.front().HourStartUnix, oldest);
  EXPECT_TRUE(h.Record(At(oldest + 24 * 3600), Totals(30, 30)));
  // The totals did not grow, so no bucket opens for the new hour and 23 remain.
  EXPECT_EQ(h.Hours.size(), 23u);
  EXPECT_EQ(h.Hours.front().HourStartUnix, oldest + 3600);
}

TEST(ProxyFlowHistoryStore, FileAndRestart) {
  TempDir dir;
  ProxyFlowHistoryStore store(dir.Path());
  EXPECT_EQ(store.Load(), ProxyFlowHistory{});

  ProxyFlowHistory h = store.Load();
  ProxyFlowCounters live = Totals(4, 3);
  // Turns the one failure from Unavailable into Denied, so the classes still add up to Failures.
  live.Denied = 1;
  live.Unavailable = 0;
  ASSERT_TRUE(h.Record(At(kHour0 + 60), live));
  ASSERT_TRUE(store.Save(h));
  EXPECT_EQ(ReadAll(store.Path()),
            R"({"hours":[{"hour_start_unix":1699999200,"attempts":4,"successes":3,"failures":1,"denied":1}],)"
            R"("observed":{"attempts":4,"successes":3,"failures":1,"denied":1}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new daemon keeps the hours but not the old process's totals: its exit
  // server counts from zero, and 6 flows of it are 6 flows, not 6 - 4.
  ProxyFlowHistory restarted = store.Load();
  EXPECT_EQ(restarted.Hours, h.Hours);
  EXPECT_EQ(restarted.Observed, ProxyFlowCounters{});
  ASSERT_TRUE(restarted.Record(At(kHour0 + 120), Totals(6, 6)));
  // The loaded bucket covers the same hour, so the new flows add to it: 4 + 6 attempts and 3 + 6
  // successes.
  EXPECT_EQ(restarted.Hours[0].Attempts, 10u);
  EXPECT_EQ(restarted.Hours[0].Successes, 9u);

  // Broken JSON, wrong containers, a negative count and a count given as a string must each load
  // as an empty history.
  for (const char* bad :
       {"", "{", "[]", R"({"hours":{}})", R"({"hours":[{"attempts":-1}]})", R"({"observed":{"attempts":"1"}})"}) {
    SCOPED_TRACE(bad);
    WriteAll(store.Path(), bad);
    EXPECT_EQ(store.Load(), ProxyFlowHistory{});
  }
}

TEST(ProxyFlowSummary, JSONKeys) {
  ProxyFlowSummary zero;
  zero.WindowSeconds = 300;
  EXPECT_EQ(core::EncodeJSONCompact(EncodeProxyFlowSummary(zero)),
            R"({"window_seconds":300,"attempts":0,"successes":0,"failures":0})");
  ProxyFlowSummary s;
  s.WindowSeconds = 300;
  s.Record(true, true, "");
  s.Record(false, true, "connection_timeout");
  s.Record(false, false, "denied");
  // Record belongs to the counters base and cannot reach these fields, so the test sets them by
  // hand.
  s.LastSuccessUnix = 10;
  s.LastFailureUnix = 20;
  s.LastPathFailureUnix = 15;
  s.LastFailure = "denied";
  s.DistinctPathFailures = 1;
  const char* want =
      R"({"window_seconds":300,"attempts":3,"successes":1,"failures":2,"connection_timeout":1,)"
      R"("while_disconnected":1,"last_success_unix":10,"last_failure_unix":20,"last_path_failure_unix":15,)"
      R"("last_failure":"denied","distinct_path_failures":1})";
  EXPECT_EQ(core::EncodeJSONCompact(EncodeProxyFlowSummary(s)), want);
  auto back = DecodeProxyFlowSummary(core::ordered_json::parse(want));
  ASSERT_TRUE(back) << back.error().Message();
  // Classes left out of the text, such as denied, must come back as 0 for the two records to be
  // equal.
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace zanthera::clientstate

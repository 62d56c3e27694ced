/*
 * Drives the recorder against a real file in a temporary state directory: what is written, when it
 * is rewritten, which hours are kept, what a load carries over and what a failed save leaves
 * behind. Times are offsets from one full hour, so a case shows which hour it falls in. Totals are
 * cumulative, so the expected counts are the growth between calls, except where the totals drop.
 */
#include "cmd/zanthera/daemon/flow_history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using clientstate::ProxyFlowCounters;

// 2026-12-15 10:00:00 UTC, the start of an hour.
const core::WallTime kHour = core::FromUnixSeconds(1'797'328'800);

// Keeps the counters consistent: a refused flow is also an attempt and a failure, so Totals(3, 1)
// has 4 attempts, 3 successes and 1 failure.
ProxyFlowCounters Totals(uint64_t successes, uint64_t refused) {
  return ProxyFlowCounters{
      .Attempts = successes + refused, .Successes = successes, .Failures = refused, .ConnectionRefused = refused};
}

struct FlowHistory : ::testing::Test {
  testsupport::TempDir tmp;
  std::string state = tmp / "state";
  std::string file = state + "/proxy-flow-history.json";
  // Makes only the directory. The history file is absent until a test or a save writes it, so a
  // first load meets a missing file.
  FlowHistory() {
    std::filesystem::create_directory(state);
    ::chmod(state.c_str(), 0700);
  }
  timespec Modified() {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mtim;
  }
};

TEST_F(FlowHistory, FileIsOneCompactLineWrittenOnlyOnChange) {
  auto rec = newProxyFlowHistoryRecorder(state, loadProxyFlowHistory(state));
  rec.record(kHour + 5min, Totals(3, 1));
  EXPECT_EQ(testsupport::ReadAll(file),
            R"({"hours":[{"hour_start_unix":1797328800,"attempts":4,"successes":3,"failures":1,)"
            R"("connection_refused":1}],"observed":{"attempts":4,"successes":3,"failures":1,)"
            R"("connection_refused":1}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Back-date the file: an unchanged total must not touch it.
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // With a stamp this old, a rewrite shows even if both writes fall within the same clock second.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  rec.record(kHour + 20min, Totals(3, 1));
  EXPECT_EQ(Modified().tv_sec, 1'000'000'000);
  rec.record(kHour + 30min, Totals(4, 1));
  EXPECT_NE(Modified().tv_sec, 1'000'000'000);
  // The totals grew from 3 to 4, so the hour gains one. Adding each reading whole would give 3 + 3
  // + 4 = 10.
  EXPECT_EQ(rec.history.Hours.at(0).Successes, 4u);
}

TEST_F(FlowHistory, TwentyFiveHoursKeepTheLastTwentyFour) {
  auto rec = newProxyFlowHistoryRecorder(state, loadProxyFlowHistory(state));
  // Each step moves on one hour and raises the successes by one, so each hour gains exactly one
  // attempt. The 25th hour pushes out hour 0, which leaves hours 1 to 24.
  for (int h = 0; h < 25; ++h) rec.record(kHour + std::chrono::hours(h) + 1min, Totals(h + 1, 0));
  auto stored = loadProxyFlowHistory(state);
  ASSERT_EQ(stored.Hours.size(), 24u);
  EXPECT_EQ(stored.Hours.front().HourStartUnix, core::UnixSeconds(kHour + 1h));
  EXPECT_EQ(stored.Hours.back().HourStartUnix, core::UnixSeconds(kHour + 24h));
  for (const auto& h : stored.Hours) EXPECT_EQ(h.Attempts, 1u);
}

// The stored hours carry over; the connector's totals start again at zero
// with every daemon, whatever the file says.
TEST_F(FlowHistory, LoadKeepsHoursAndStartsObservedAtZero) {
  struct Case {
    const char* name;
    std::string text;
    size_t hours;
  } cases[] = {
      {"no observed", R"({"hours":[{"hour_start_unix":1797328800,"attempts":7,"successes":7,"failures":0}]})", 1},
      {"previous daemon's observed",
       R"({"hours":[{"hour_start_unix":1797328800,"attempts":7,"successes":7,"failures":0}],)"
       R"("observed":{"attempts":50,"successes":50,"failures":0}})",
       1},
      {"partly valid", R"({"hours":[{"hour_start_unix":1797328800,"attempts":7}],"observed":{"attempts":"x"}})", 0},
      {"not json", "{\"hours\":[", 0},
      {"missing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record call of an earlier case leaves a file behind; without this removal the case that
    // writes none would load it.
    std::filesystem::remove(file);
    if (!c.text.empty()) testsupport::WriteAll(file, c.text);
    auto loaded = loadProxyFlowHistory(state);
    EXPECT_EQ(loaded.Observed, ProxyFlowCounters{});
    ASSERT_EQ(loaded.Hours.size(), c.hours);
    // The new connector's first totals count in full.
    auto rec = newProxyFlowHistoryRecorder(state, loaded);
    rec.record(kHour + 10min, Totals(5, 0));
    auto stored = loadProxyFlowHistory(state);
    // 10:10 lies in the stored hour, so the new counts merge into that entry instead of adding a
    // second one.
    ASSERT_EQ(stored.Hours.size(), 1u);
    // A kept hour gives 7 + 5 = 12; where the load yielded no hours, only the 5 new successes are
    // there.
    EXPECT_EQ(stored.Hours[0].Successes, c.hours == 1 ? 12u : 5u);
  }
}

TEST_F(FlowHistory, LowerTotalsCountInFull) {
  auto rec = newProxyFlowHistoryRecorder(state, {});
  loopFlowHistory& hook = rec;  // as the daemon's pass calls it
  hook.record(Totals(10, 2), kHour);
  // The successes fall from 10 to 3, which is taken as a new count from zero: 10 + 3 = 13. The
  // refused flows stay at 2, as the new totals add none.
  hook.record(Totals(3, 0), kHour + 1min);  // the connector restarted
  EXPECT_EQ(rec.history.Hours.at(0).Successes, 13u);
  EXPECT_EQ(rec.history.Hours.at(0).ConnectionRefused, 2u);
  EXPECT_EQ(rec.history.Observed, Totals(3, 0));
}

TEST_F(FlowHistory, FailedWriteIsLoggedAndKeptInMemory) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto previous = core::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto rec = newProxyFlowHistoryRecorder(tmp / "missing/dir", {});
  rec.record(kHour, Totals(1, 0));
  // The sink refers to locals of this test, so the former one must be back before they go. It is
  // restored ahead of the checks because a failed ASSERT returns at once and would skip it.
  core::SetLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("level=info event=flow_history.write_failed ", 0), 0u) << lines[0];
  EXPECT_EQ(rec.history.Hours.size(), 1u);
}

}  // namespace
}  // namespace zanthera::cmd

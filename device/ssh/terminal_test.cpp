// The terminal loop's decisions: quick exits, back-off, normal ends,
// refusals and cancellation, with scripted attempts and a recording wait.

#include "device/ssh/terminal.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "foundations/domain/error.h"

namespace zanthera::clientssh {
namespace {

using namespace std::chrono_literals;

// Drives the loop without processes or real waiting: attempts come from a list, delays are
// recorded and reported as waited in full, and the output is collected as one string.
struct Script {
  std::vector<AttemptResult> results;
  size_t calls = 0;
  std::vector<std::chrono::nanoseconds> waits;
  std::string out;

  core::Result<void> Run(const core::Context& ctx = {}) {
    return RunTerminalLoop(
        ctx,
        [this](std::string_view b) -> core::Result<void> {
          out.append(b);
          return core::Ok();
        },
        [this](const core::Context&) { return results.at(std::min(calls++, results.size() - 1)); },
        [this](const core::Context&, std::chrono::nanoseconds d) {
          waits.push_back(d);
          return true;
        });
  }
};

// One second lies inside the three-second quick-exit window.
AttemptResult Quick255() { return {255, true, std::nullopt, true, 1s}; }
// Exactly three seconds is the boundary: the loop compares with a strict less-than, so this is
// already a long session.
AttemptResult Long255() { return {255, true, std::nullopt, true, 3s}; }

TEST(TerminalLoop, ThreeQuickExitsEndWithCode5) {
  Script s{{Quick255(), Quick255(), Quick255()}};
  auto r = s.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  EXPECT_EQ(domain::Find(r.error())->Msg,
            "the Worker accepted this device and then ended the shell session immediately, 3 times in a row");
  EXPECT_EQ(s.calls, 3u);
  // Two notices for three attempts: the third quick exit returns the error before anything is
  // printed. The number shown is that of the coming attempt, so the first notice says 2 of 3.
  EXPECT_EQ(s.out,
            "\nThe Worker ended the session immediately — retrying in 1s (2 of 3)…\n"
            "\nThe Worker ended the session immediately — retrying in 2s (3 of 3)…\n");
}

// The quick-exit count runs 1, 2, 0, 1, 0, 1, 2 over the first seven attempts, so the limit of
// three is never reached.
TEST(TerminalLoop, ALongSessionOrAFailedProbeResetsTheCount) {
  AttemptResult probe_failed{255, true, core::Err("dial tcp 10.64.0.2:22: no route to host"), false, 0s};
  Script s{{Quick255(),
            Quick255(),
            Long255(),
            Quick255(),
            probe_failed,
            Quick255(),
            Quick255(),
            {0, false, std::nullopt, true, 1s}}};
  // The eighth attempt also lasts just 1 s, but it is not retryable, so the loop returns success
  // before looking at its length.
  ASSERT_TRUE(s.Run());
  EXPECT_EQ(s.calls, 8u);
  // Back-off grows with every retry of the run and stays at 8 s.
  const std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 8s, 8s, 8s};
  // Seven waits for eight attempts, since the last one ends the loop.
  EXPECT_EQ(s.waits, want);
  // The failed probe is the fifth attempt, so its delay is already at the 8 s cap. Its error text
  // comes before the reconnect notice.
  EXPECT_NE(s.out.find("\nSSH network unavailable: dial tcp 10.64.0.2:22: no route to host\n"
                       "\nConnection lost — reconnecting in 8s (Ctrl+C to stop)…\n"),
            std::string::npos)
      << s.out;
  // This notice belongs to the long session, the third attempt, whose delay is 4 s.
  EXPECT_NE(s.out.find("\nConnection lost — reconnecting in 4s (Ctrl+C to stop)…\n"), std::string::npos) << s.out;
}

// Every case is not retryable, so one attempt must settle it without a wait. The presence of an
// error decides between code 3 and success; the exit status does not, as the case with status 3
// shows.
TEST(TerminalLoop, EndsAndRefusals) {
  struct Case {
    const char* name;
    AttemptResult r;
    domain::Code code;
  } cases[] = {
      {"shell ended", {0, false, std::nullopt, true, 1s}, 0},
      {"remote status other than 255", {3, false, std::nullopt, true, 1s}, 0},
      {"not retried", {255, false, core::Err("Worker SSH identity does not match"), false, 0s}, 3},
      {"ssh missing", {-1, false, core::Err("exec: \"ssh\": executable file not found in $PATH"), false, 0s}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{{c.r}};
    auto r = s.Run();
    EXPECT_EQ(domain::CodeOf(r), c.code);
    if (!r) {
      EXPECT_EQ(domain::Find(r.error())->Msg, c.r.Err->Message());
    }
    EXPECT_EQ(s.calls, 1u);
    EXPECT_TRUE(s.waits.empty());
  }
  // The expected delays are indexed by n itself, so the first entry covers n = 0, which is clamped
  // to the delay of n = 1.
  for (int n : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(n);
    const std::chrono::nanoseconds want[] = {1s, 1s, 2s, 4s, 8s, 8s, 8s};
    EXPECT_EQ(reconnectDelay(n), want[n]);
  }
}

TEST(TerminalLoop, CancelDuringTheWaitEndsWithoutAnotherAttempt) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  int calls = 0;
  core::Result<void> r = core::Ok();
  std::thread t([&] {
    r = RunTerminalLoop(
        ctx, [](std::string_view) -> core::Result<void> { return core::Ok(); },
        [&](const core::Context&) {
          ++calls;
          return Long255();
        },
        WaitForReconnect);
  });
  // The cancel must come while the loop is waiting. If it came earlier, the check right after the
  // attempt would end the loop and the wait would go untested.
  clock.AwaitSleepers(1);
  cancel();
  // r and calls are written by the other thread, so they may be read only after the join.
  t.join();
  ASSERT_FALSE(r);  // an interrupt ends the terminal as a failure, never as a success
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zanthera::clientssh

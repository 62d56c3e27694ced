/*
 * Tests the interval and label helpers, the main loop, the recovery steps and whole reconcile
 * passes. The loop tests run runMainLoop on a second thread over a fake clock, with steps that
 * only record their calls, while the test thread moves the clock, offers events and reads the
 * records. A test that wakes the loop by other means than the clock must see it asleep again
 * before it advances, or the loop may compute its next wait from a time that has already moved on.
 * The pass tests call reconcilePass directly against a fake control plane, a recording applier and
 * engine, and a replaced health probe.
 */
#include "cmd/zanthera/daemon/daemon_loop.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/daemon/path_policy.h"
#include "core/clock.h"
#include "device/daemon/artifacts.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// Brings a fresh tracker to connected, the starting point for tests that expect a move away from
// it. A failed ASSERT here ends only this helper; the calling test carries on.
void MakeConnected(deviceLoopState& st) {
  st.tracker.Observe(true, true, "", core::WallNow());
  ASSERT_EQ(st.tracker.State(), clientstate::kStateConnected);
}

// Checks the order of precedence: a running episode decides first, then the busy conditions, then
// the idle interval. In an episode the interval is 3 s doubled per attempt, so 4 attempts give 3 *
// 16 = 48 s, and 5 would give 96 s but are capped at 60 s. One attempt gives 6 s even in fast
// mode, where the interval would otherwise be 1 s.
TEST(ReconcileInterval, FollowsEpisodeTrackerAndPolicy) {
  struct Case {
    const char* name;
    int attempts;  // -1: no episode
    bool connected;
    bool pathFailure;
    bool fast;
    std::chrono::nanoseconds want;
    bool byHandshake = false;  // connected by the handshake alone, not verified
  };
  const Case cases[] = {
      {"episode, 0 attempts", 0, true, false, false, 3s},
      {"episode, 1 attempt", 1, true, false, false, 6s},
      {"episode, 2 attempts", 2, true, false, false, 12s},
      {"episode, 3 attempts", 3, true, false, false, 24s},
      {"episode, 4 attempts", 4, true, false, false, 48s},
      {"episode, 5 attempts", 5, true, false, false, 60s},
      {"episode, 10 attempts", 10, true, false, false, 60s},
      {"episode wins over fast", 1, true, false, true, 6s},
      {"connecting is busy", -1, false, false, false, 3s},
      {"pending path failure is busy", -1, true, true, false, 3s},
      {"connected and idle", -1, true, false, false, 15s},
      {"fast busy", -1, false, false, true, 1s},
      {"fast idle", -1, true, false, true, 1s},
      {"connected by the handshake alone is busy", -1, false, false, false, 3s, true},
  };
  // Each case gets a fresh state, so attempts, probe failures and tracker moves do not carry over
  // to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceLoopState st;
    if (c.connected) MakeConnected(st);
    // A completed handshake moves the tracker without a verified data path, so the interval stays
    // at the busy 3 s and does not relax to 15 s.
    if (c.byHandshake) {
      ASSERT_TRUE(st.tracker.HandshakeCompleted(core::WallNow()));
    }
    // One recorded probe failure is enough to count as a pending path failure: the tracker is
    // connected, yet the expected interval is 3 s.
    if (c.pathFailure) st.paths->ProbeFailures["wkr_1"] = 1;
    if (c.attempts >= 0) {
      // The trigger opens the episode with no attempts, and each unhealthy observation after it
      // adds one. The assertion below pins that count, since the expected interval is derived from
      // it.
      st.recoveryLane.TriggerAt(clientpath::Now::Read());
      for (int i = 0; i < c.attempts; ++i) st.recoveryLane.Observe(false, clientpath::Now::Read());
      ASSERT_EQ(st.recoveryLane.Attempts(), c.attempts);
    }
    // Must be in place before pathRuntimePolicy() is called on the next line, because the policy
    // takes its intervals from the environment.
    testsupport::ScopedEnv env({{"ZANTHERA_EDGE_REHEARSAL_FAST", c.fast ? "1" : ""}});
    EXPECT_EQ(nextReconcileInterval(st, pathRuntimePolicy()), c.want);
  }
}

// A resume wins when both flags are set, and a refresh has no label of its own: it shows as a
// periodic pass.
TEST(ReconcilePassLabel, ResumeThenNetworkChange) {
  EXPECT_EQ(reconcilePassLabel({.networkChange = true, .resume = true}), kPassResume);
  EXPECT_EQ(reconcilePassLabel({.networkChange = true}), kPassNetworkChange);
  EXPECT_EQ(reconcilePassLabel({.refresh = true}), kPassPeriodic);
  EXPECT_EQ(reconcilePassLabel({}), kPassPeriodic);
}

// The main loop on a fake clock with recording steps.
class LoopRun {
 public:
  // Declared first, so it is set up before every other member and destroyed after them.
  core::FakeClock clock;
  testsupport::TempDir dir;
  deviceLoopState st;
  clientnetwork::UpdateQueue network;
  core::Wakeup flow;
  // This field, `every`, `failPass` and `watched` are read without a lock by the loop thread or by
  // Start(), so set them before Start().
  std::chrono::nanoseconds ackTakes{0};
  std::chrono::nanoseconds every = 15s;
  std::optional<core::Err> failPass;
  // Watched: the loop gets a loopWatch on the state directory and a
  // notifying observation queue, as the daemon's, and keeps no tick.
  bool watched = false;
  core::Wakeup observed;
  // The loop holds only a raw pointer to this. The destructor joins the thread before any member
  // is destroyed, so the watch outlives its user.
  std::unique_ptr<loopWatch> watch;

  // Reports a failed open by throwing, since gtest's fatal assertions cannot be used in a
  // constructor.
  LoopRun() {
    st.stateDir = dir.Path();
    auto d = clientstatefile::StateDir::Open(dir.Path());
    if (!d) throw std::runtime_error(d.error().Message());
    st.dir = *d;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // process, and the loop uses `st`, the queues and the clock until it returns.
  ~LoopRun() { Stop(); }

  // Builds the recording steps and the sources, starts the loop on its thread and returns once the
  // loop sleeps on the fake clock. A test can therefore advance the clock right after it.
  void Start() {
    mainLoopSteps steps;
    steps.pass = [this](reconcileTrigger t) -> core::Result<void> {
      // Passes are recorded under the mutex because tests read them while the loop runs. The
      // record comes before the failure check, so a failing pass is counted too.
      std::lock_guard l(mu_);
      passes_.push_back(t);
      passAt_.push_back(core::MonoNow());
      if (failPass) return core::Fail(*failPass);
      return core::Ok();
    };
    steps.publish = [this] { ++publishes; };
    steps.ack = [this](const v1::InternetExitObserved& o) {
      // Recorded before the simulated delay, so a generation listed in `acked` does not mean that
      // its acknowledgement has finished. The sleep runs on the loop's own context, which lets
      // Stop() cut it short.
      acked.push_back(o.generation());
      if (ackTakes > 0s) (void)core::Sleep(ctx_, ackTakes);
    };
    steps.interval = [this] { return every; };
    // Hands out the oldest observation first and nullopt once the queue is empty. It runs on the
    // loop thread while Observe() pushes from the test thread, hence the lock.
    mainLoopSources sources{.network = &network, .flow = &flow, .takeObservation = [this] {
                              std::lock_guard l(mu_);
                              std::optional<v1::InternetExitObserved> o;
                              if (!observations_.empty()) {
                                o = observations_.front();
                                observations_.pop_front();
                              }
                              return o;
                            }};
    if (watched) {
      auto w = loopWatch::Start(dir.Path());
      ASSERT_TRUE(w) << w.error().Message();
      watch = std::move(*w);
      sources.observed = &observed;
      sources.watch = watch.get();
    }
    // `steps` and `sources` are captured by value because runMainLoop takes them by reference and
    // Start() returns long before the loop does.
    thread_ = std::thread([this, steps, sources] {
      // Written by the loop thread without a lock. Read it only after a join, as Result() does;
      // `ended` is set afterwards, so it marks the result as stored.
      result_ = runMainLoop(ctx_, st, sources, steps);
      ended = true;
    });
    // Watched, the loop's two relays (flow, observations) wait on the clock too.
    ASSERT_TRUE(clock.AwaitSleepers(watched ? 3 : 1));
  }
  // Ends the context, then waits for the loop. It runs a second time from the destructor when a
  // test has called Result(); the joinable() check makes that second call skip the join.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Runs the clock forward in 250 ms steps.
  void Run(std::chrono::nanoseconds d) {
    // Stops early once the loop has ended, as after a failed pass. The last step is shortened when
    // the duration is not a multiple of 250 ms.
    for (auto left = d; left > 0s && !ended; left -= 250ms) {
      clock.Advance(std::min<std::chrono::nanoseconds>(left, 250ms));
    }
  }
  // Queues one observation. An unwatched run is not notified, so the loop finds it at the next
  // tick; a watched run is woken after the lock is released.
  void Observe(uint64_t generation) {
    v1::InternetExitObserved o;
    o.set_generation(generation);
    {
      std::lock_guard l(mu_);
      observations_.push_back(o);
    }
    if (watched) observed.Notify();
  }
  // Waits (real time, up to 5 s) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Zero means that the loop has taken every observation, not that it has acknowledged them.
  size_t Queued() {
    std::lock_guard l(mu_);
    return observations_.size();
  }
  std::vector<reconcileTrigger> Passes() {
    std::lock_guard l(mu_);
    return passes_;
  }
  // The fake monotonic time at which each pass began, index for index with Passes().
  std::vector<core::MonoTime> PassTimes() {
    std::lock_guard l(mu_);
    return passAt_;
  }
  // Ends the loop first, so it also serves to stop a run and make `acked` readable. A loop that
  // was still running when stopped gives success.
  core::Result<void> Result() {
    Stop();
    return result_;
  }

  // Atomic because tests poll it in real time while the loop thread counts.
  std::atomic<int> publishes{0};
  std::atomic<bool> ended{false};
  std::vector<uint64_t> acked;  // the loop thread's; read after Stop or between Advances

 private:
  core::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<reconcileTrigger> passes_;
  std::vector<core::MonoTime> passAt_;
  std::deque<v1::InternetExitObserved> observations_;
  std::thread thread_;
  core::Result<void> result_;
};

TEST(MainLoop, RefreshRequestRunsAPassOnlyForThisProcess) {
  LoopRun run;
  run.Start();
  const std::string path = clientdaemon::ExitRefreshRequestPath(run.dir.Path());
  // Any process id other than our own will do. The request must be left in the file, since it is
  // addressed to someone else.
  const std::string other = std::to_string(::getpid() + 1);
  testsupport::WriteAll(path, other);
  run.Run(1s);
  EXPECT_TRUE(run.Passes().empty());
  EXPECT_EQ(testsupport::ReadAll(path), other);

  testsupport::WriteAll(path, std::to_string(::getpid()));
  run.Run(250ms);
  ASSERT_EQ(run.Passes().size(), 1u);
  EXPECT_EQ(run.Passes()[0], (reconcileTrigger{.refresh = true}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Four more ticks without another pass: removing the file consumed the request.
  run.Run(1s);
  EXPECT_EQ(run.Passes().size(), 1u);
}

TEST(MainLoop, ChangesWithinASecondSettleIntoOnePass) {
  testfx::LogCapture log;
  LoopRun run;
  run.Start();
  // With the clock at 0, the change is taken at 250 ms and would settle at 1250 ms. The second
  // change, at 750 ms, restarts the quiet second, so the pass is due at 1750 ms, well inside the 3
  // s run at the end.
  run.network.Offer();
  run.Run(250ms);  // taken at the tick; settling
  ASSERT_FALSE(run.network.Pending());
  run.Run(500ms);
  run.network.Offer();
  // Waits in real time with the clock still, so the second change is absorbed at 750 ms exactly.
  // The sleeper check below then makes sure that the loop has begun its new wait before time
  // moves.
  for (int i = 0; i < 1000 && run.network.Pending(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(run.network.Pending());
  ASSERT_TRUE(run.clock.AwaitSleepers(1));
  run.Run(3s);
  ASSERT_EQ(run.Passes().size(), 1u);
  EXPECT_EQ(run.Passes()[0], (reconcileTrigger{.networkChange = true}));
  EXPECT_EQ(log.Count("event=network.settled absorbed 1 further default-path changes before acting"), 1u);
}

TEST(MainLoop, WallClockGapOfFiveSecondsIsAResume) {
  struct Case {
    std::chrono::nanoseconds gap;
    bool resume;
  };
  // The loop last looked at 1 s, so a 5 s jump meets the limit exactly and 4900 ms stays under it.
  // The second case relies on the loop looking right after the jump: one more 250 ms step would
  // make the gap 5150 ms.
  for (const Case c : {Case{5s, true}, Case{4900ms, false}}) {
    SCOPED_TRACE(c.gap.count());
    LoopRun run;
    run.Start();
    run.Run(1s);
    run.clock.Jump(c.gap);
    run.Run(1s);
    const auto passes = run.Passes();
    if (c.resume) {
      ASSERT_EQ(passes.size(), 1u);
      EXPECT_EQ(reconcilePassLabel(passes[0]), kPassResume);
    } else {
      EXPECT_TRUE(passes.empty());
    }
  }
}

// The acknowledgement holds the loop for 6 s, more than the 5 s gap that counts as a resume. Time
// spent in the loop's own step must not be charged to the next look, so no pass may follow.
TEST(MainLoop, SlowExitAckIsNotTakenForAResume) {
  LoopRun run;
  run.ackTakes = 6s;
  run.Start();
  run.Observe(3);
  run.Run(250ms);  // taken at the tick; the ack is waiting
  run.clock.Advance(6s);
  run.Run(1s);
  EXPECT_TRUE(run.Passes().empty());
  EXPECT_EQ(run.publishes.load(), 1);
  ASSERT_TRUE(run.Result());
  EXPECT_EQ(run.acked, std::vector<uint64_t>{3});
}

TEST(MainLoop, EventsReadyTogetherAreAllTaken) {
  LoopRun run;
  run.Start();
  // Both observations, the network change and the flow signal are pending together. The flow
  // signal wakes the loop at once; its publication is awaited in real time before the clock moves
  // on to let the network change settle.
  run.Observe(4);
  run.Observe(5);
  run.network.Offer();
  run.flow.Notify();
  for (int i = 0; i < 2000 && run.publishes.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(run.clock.AwaitSleepers(1));
  run.Run(3s);
  ASSERT_TRUE(run.Result());
  ASSERT_EQ(run.Passes().size(), 1u);
  EXPECT_EQ(run.Passes()[0], (reconcileTrigger{.networkChange = true}));
  EXPECT_EQ(run.acked, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(run.publishes.load(), 3);  // the flow signal and each observation
}

TEST(MainLoop, FlowSignalOnlyPublishes) {
  LoopRun run;
  run.Start();
  run.flow.Notify();
  for (int i = 0; i < 2000 && run.publishes.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(run.publishes.load(), 1);
  run.Run(1s);
  EXPECT_TRUE(run.Passes().empty());
  EXPECT_EQ(run.publishes.load(), 1);
}

TEST(MainLoop, TimerStartsAtTheReconcileIntervalAndIsReArmed) {
  LoopRun run;
  // Differs from the policy's 15 s on purpose, to tell the first arming from later ones: the first
  // pass comes at 15 s, the second at 15 + 12 = 27 s.
  run.every = 12s;
  const core::MonoTime start = run.clock.Mono();
  run.Start();
  // One tick short of 15 s, so the next 250 ms step lands exactly on the due time.
  run.Run(14750ms);
  EXPECT_TRUE(run.Passes().empty());
  run.Run(250ms);
  ASSERT_EQ(run.Passes().size(), 1u);
  EXPECT_EQ(run.Passes()[0], reconcileTrigger{});
  run.Run(12s);
  const auto at = run.PassTimes();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0] - start, 15s);
  EXPECT_EQ(at[1] - at[0], 12s);
}

TEST(MainLoop, EndsWithTheContextOrAFailedPass) {
  {
    LoopRun run;
    run.Start();
    run.Run(1s);
    EXPECT_TRUE(run.Result());
  }
  LoopRun run;
  run.failPass = core::Err("the control plane no longer recognizes this device: gone");
  run.Start();
  // The timer's pass at 15 s fails and ends the loop, and Run() returns at the following check.
  // The error must come back unchanged, after one pass only.
  run.Run(16s);
  EXPECT_TRUE(run.ended.load());
  auto r = run.Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the control plane no longer recognizes this device: gone");
  EXPECT_EQ(run.Passes().size(), 1u);
}

// Watched, nothing moves the fake clock: what happens is the sources' doing.
TEST(WatchedLoop, RefreshRequestIsTakenWithoutATick) {
  LoopRun run;
  run.watched = true;
  run.Start();
  const std::string path = clientdaemon::ExitRefreshRequestPath(run.dir.Path());
  const std::string other = std::to_string(::getpid() + 1);
  testsupport::WriteAll(path, other);
  // A real-time wait, since the fake clock stands still. It gives the watch time to report the
  // foreign request, so that an unwanted pass would show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.Passes().empty());
  EXPECT_EQ(testsupport::ReadAll(path), other);

  testsupport::WriteAll(path, std::to_string(::getpid()));
  ASSERT_TRUE(LoopRun::Eventually([&] { return !run.Passes().empty(); }));
  EXPECT_EQ(run.Passes()[0], (reconcileTrigger{.refresh = true}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing the request file is itself a change in the watched directory; it must not lead to a
  // second pass.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.Passes().size(), 1u);
  ASSERT_TRUE(run.Result());
}

TEST(WatchedLoop, EverySourceWakesIt) {
  LoopRun run;
  run.watched = true;
  run.Start();
  run.flow.Notify();
  ASSERT_TRUE(LoopRun::Eventually([&] { return run.publishes.load() == 1; }));
  run.Observe(7);
  ASSERT_TRUE(LoopRun::Eventually([&] { return run.publishes.load() == 2; }));
  EXPECT_TRUE(run.Passes().empty());

  run.network.Offer();
  ASSERT_TRUE(LoopRun::Eventually([&] { return !run.network.Pending(); }));
  // Three sleepers are the loop and its two relays. Only when the loop is back in its settling
  // wait does the 1 s advance below end the quiet period.
  ASSERT_TRUE(run.clock.AwaitSleepers(3));  // settling
  run.clock.Advance(1s);
  ASSERT_TRUE(LoopRun::Eventually([&] { return !run.Passes().empty(); }));
  EXPECT_EQ(run.Passes()[0], (reconcileTrigger{.networkChange = true}));
  ASSERT_TRUE(run.Result());
  EXPECT_EQ(run.acked, std::vector<uint64_t>{7});
}

TEST(WatchedLoop, ResumeFromTheWallClockRunningAheadOrALateWakeUp) {
  // The wall clock steps ahead of the monotonic one (as over a suspend)
  // and any wake-up then looks: a 250 ms tick would have seen the step
  // plus its own period.
  struct Case {
    std::chrono::nanoseconds ahead;
    bool resume;
  };
  // The limit is 4.75 s, so the cases sit 50 ms on either side of it.
  for (const Case c : {Case{4800ms, true}, Case{4700ms, false}}) {
    SCOPED_TRACE(c.ahead.count());
    LoopRun run;
    run.watched = true;
    std::atomic<int64_t> ahead{0};
    // Replaces only the wall clock, so that raising `ahead` leaves the monotonic clock where it
    // is. Result() joins the loop at the end of each case while this override is still in place.
    core::ScopedOverride<core::WallTime()> wall{
        core::WallNow, [&] { return run.clock.Wall() + std::chrono::nanoseconds(ahead.load()); }};
    run.Start();
    run.clock.Advance(2s);
    ahead = c.ahead.count();
    run.flow.Notify();
    ASSERT_TRUE(LoopRun::Eventually([&] { return run.publishes.load() == 1; }));
    ASSERT_TRUE(run.clock.AwaitSleepers(3));
    // Leaves real time for a wrongly started pass to be recorded before the list is read.
    std::this_thread::sleep_for(50ms);
    const auto passes = run.Passes();
    if (c.resume) {
      ASSERT_EQ(passes.size(), 1u);
      EXPECT_EQ(reconcilePassLabel(passes[0]), kPassResume);
    } else {
      EXPECT_TRUE(passes.empty());
    }
    ASSERT_TRUE(run.Result());
  }
  // The process did not run for 5 s or more while both clocks ran (stopped,
  // a paused machine): the loop, which looks at least every 250 ms, sees the
  // gap as the ticking loop does, before or past the reconcile timer's due
  // time (15 s); a shorter freeze before that time runs no pass at all.
  struct Freeze {
    std::chrono::nanoseconds jump;
    bool resume;
  };
  // The freeze starts at 1 s. Jumps of 20 s and 19900 ms end at 21 s and 20.9 s, past the 15 s due
  // time, yet give a single resume pass and no extra periodic one. A 5 s jump ends at 6 s, before
  // the timer is due.
  for (const Freeze c : {Freeze{20s, true}, Freeze{19900ms, true}, Freeze{5s, true}, Freeze{4900ms, false}}) {
    SCOPED_TRACE(c.jump.count());
    LoopRun run;
    run.watched = true;
    run.Start();
    run.Run(1s);
    run.clock.Jump(c.jump);
    run.Run(1s);
    const auto passes = run.Passes();
    if (c.resume) {
      ASSERT_EQ(passes.size(), 1u);
      EXPECT_EQ(reconcilePassLabel(passes[0]), kPassResume);
    } else {
      EXPECT_TRUE(passes.empty());
    }
    ASSERT_TRUE(run.Result());
  }
  // An ack that keeps the loop busy past the due time is no resume.
  LoopRun run;
  run.watched = true;
  run.ackTakes = 10s;
  run.Start();
  // The acknowledgement starts at 12 s and ends at 22 s, so the timer due at 15 s is served 7 s
  // late. That exceeds the 5 s limit, but the loop itself was busy, so the pass is labelled
  // periodic.
  run.clock.Advance(12s);
  run.Observe(9);
  ASSERT_TRUE(LoopRun::Eventually([&] { return run.Queued() == 0; }));
  ASSERT_TRUE(run.clock.AwaitSleepers(3));  // the ack is waiting
  run.clock.Advance(10s);
  ASSERT_TRUE(LoopRun::Eventually([&] { return run.Passes().size() == 1; }));
  EXPECT_EQ(reconcilePassLabel(run.Passes()[0]), kPassPeriodic);
  ASSERT_TRUE(run.Result());
}

// Counts NetworkChanged; fails it while `fail` is set.
class RecordingLanes : public loopPrivateLanes {
 public:
  std::optional<networkpolicy::AddrPort> ProxyAddress() const override { return std::nullopt; }
  core::Result<bool> Refresh(const v1::GetNetworkConfigResponse&, const v1::NetworkConfig*) override { return false; }
  // Counts the call before it fails, so `changes` includes failed attempts.
  core::Result<void> NetworkChanged() override {
    ++changes;
    if (fail) return core::Fail("overlay gone");
    return core::Ok();
  }
  void Probe(const std::string& destination) override { probes.push_back(destination); }
  int changes = 0;
  bool fail = false;
  std::vector<std::string> probes;
};

TEST(Recovery, ConnectedToReconnectingIsCountedOnce) {
  // A fixed fingerprint keeps the test independent of the host's real network.
  core::ScopedOverride line(lineFingerprint, [] { return std::string("0123456789abcdef"); });
  testfx::LogCapture log;
  deviceLoopState st;
  RecordingLanes lanes;
  // A failing lane change is only logged: the tracker and the episode must still move on.
  lanes.fail = true;
  st.lanes = &lanes;
  MakeConnected(st);
  beginRecovery(st, clientpath::Now::Read());
  // The second call finds the tracker already reconnecting, so there is no further transition,
  // count or episode. Clearing the back-offs and telling the lanes do happen again, hence the
  // counts of 2 below.
  beginRecovery(st, clientpath::Now::Read());
  EXPECT_EQ(st.tracker.State(), clientstate::kStateReconnecting);
  EXPECT_EQ(st.tracker.Reason(), clientstate::kReasonNetworkChanged);
  ASSERT_NE(st.paths->Transitions, nullptr);
  EXPECT_EQ(st.paths->Transitions->ReconnectsTotal, 1u);
  EXPECT_EQ(log.Count("connection.transition connected -> reconnecting (network changed; recovery episode 1)"), 1u);
  EXPECT_EQ(log.Count("connection.transition"), 1u);
  EXPECT_EQ(log.Count("event=network.changed cleared path backoffs"), 2u);
  EXPECT_EQ(log.Count("private_lane.rebind_failed overlay gone (new flows stay on lane zero)"), 2u);
  EXPECT_EQ(lanes.changes, 2);
  EXPECT_TRUE(st.recoveryLane.Active());
  EXPECT_EQ(st.recoveryLane.Episode(), 1u);
  EXPECT_EQ(st.recoveryLane.Attempts(), 0);
}

// A tracker that was never connected has no connection to lose: the reason changes, but the state
// stays connecting and nothing is counted or logged as a transition.
TEST(Recovery, NeverReadyTrackerStaysConnectingWithoutCount) {
  core::ScopedOverride line(lineFingerprint, [] { return std::string("offline"); });
  testfx::LogCapture log;
  deviceLoopState st;
  beginRecovery(st, clientpath::Now::Read());
  EXPECT_EQ(st.tracker.State(), clientstate::kStateConnecting);
  EXPECT_EQ(st.tracker.Reason(), clientstate::kReasonNetworkChanged);
  EXPECT_EQ(st.paths->Transitions->ReconnectsTotal, 0u);
  EXPECT_EQ(log.Count("connection.transition"), 0u);
}

TEST(Recovery, SearchingFromConnectedIsCounted) {
  testfx::LogCapture log;
  deviceLoopState st;
  MakeConnected(st);
  EXPECT_TRUE(searchingPath(st, core::WallNow()));
  // Already searching, so the call reports no change and leaves the reconnect count at 1.
  EXPECT_FALSE(searchingPath(st, core::WallNow()));
  EXPECT_EQ(st.tracker.Reason(), clientstate::kReasonSearchingPath);
  EXPECT_EQ(st.paths->Transitions->ReconnectsTotal, 1u);
  EXPECT_EQ(log.Count("connection.transition connected -> reconnecting (selected another path)"), 1u);
}

TEST(Recovery, UnderlayControlRebindsThenPollsUnderTwoSeconds) {
  core::FakeClock clock;
  std::vector<std::string> order;
  core::Context seen_rebuild, seen_poll;
  const auto rebuild = [&](const core::Context& c) {
    order.push_back("rebuild");
    seen_rebuild = c;
  };
  const auto poll = [&](const core::Context& c) -> core::Result<bool> {
    order.push_back("poll");
    seen_poll = c;
    EXPECT_FALSE(c.Done());
    return true;
  };
  auto out = runUnderlayRecoveryControl(
      core::Background(),
      [&] {
        order.push_back("rebind");
        return std::pair<bool, core::Result<void>>{true, core::Ok()};
      },
      rebuild, poll);
  EXPECT_EQ(order, (std::vector<std::string>{"rebind", "rebuild", "poll"}));
  EXPECT_TRUE(out.rebound);
  EXPECT_FALSE(out.rebindError);
  ASSERT_TRUE(out.poll);
  EXPECT_TRUE(*out.poll);
  // The bound is released on return.
  EXPECT_TRUE(seen_poll.Done());

  // The bound itself: a poll still running after 2 s sees its context end.
  std::atomic<bool> poll_done{false};
  core::MonoTime poll_ended{};
  // The empty rebind and rebuild functions are skipped. The call needs its own thread because the
  // poll sleeps on the fake clock, which this thread has to move.
  std::thread t([&] {
    (void)runUnderlayRecoveryControl(core::Background(), {}, {}, [&](const core::Context& c) -> core::Result<bool> {
      (void)core::Sleep(c, 10s);
      poll_ended = core::MonoNow();
      poll_done = c.Done();
      return false;
    });
  });
  // Once the poll sleeps, its 2 s bound has been set at the present fake time, so `started` is a
  // valid origin for the measurement below.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  const core::MonoTime started = clock.Mono();
  clock.Advance(1999ms);
  EXPECT_FALSE(poll_done.load());
  clock.Advance(1ms);
  // After the join, `poll_ended` can be read although it is not atomic.
  t.join();
  EXPECT_TRUE(poll_done.load());
  EXPECT_EQ(poll_ended - started, 2s);

  auto failed =
      runUnderlayRecoveryControl(core::Background(),
                                 [] {
                                   // The callback says that a rebind was offered but failed.
                                   // `rebound` must then be false and the error kept, since it
                                   // stands for a successful rebind only.
                                   return std::pair<bool, core::Result<void>>{true, core::Fail("socket gone")};
                                 },
                                 {}, {});
  EXPECT_FALSE(failed.rebound);
  ASSERT_TRUE(failed.rebindError);
  EXPECT_EQ(failed.rebindError->Message(), "socket gone");
}

TEST(Recovery, RebuildReplacesTheClientOnlyWhenTheFactoryGivesOne) {
  testfx::LogCapture log;
  deviceLoopState st;
  auto first = std::make_shared<zantheraclient::Client>(http::NewCurlDoer(), "http://127.0.0.1:1", nullptr);
  st.client = first;
  // Without a factory, or with one that returns null, the old client stays in use and nothing is
  // logged. The single log line counted at the end belongs to the third call.
  rebuildControlClient(st, core::Background());  // no factory
  EXPECT_EQ(st.client, first);
  st.controlClientFactory = [](const core::Context&) { return std::shared_ptr<zantheraclient::Client>(); };
  rebuildControlClient(st, core::Background());
  EXPECT_EQ(st.client, first);
  auto second = std::make_shared<zantheraclient::Client>(http::NewCurlDoer(), "http://127.0.0.1:2", nullptr);
  st.controlClientFactory = [second](const core::Context&) { return second; };
  rebuildControlClient(st, core::Background());
  EXPECT_EQ(st.client, second);
  EXPECT_EQ(log.Count("recovery.control_rebuilt rebuilt the control client for the new underlay"), 1u);
}

TEST(ExitAck, OutcomesAreLogged) {
  testfx::ControlPlane plane;
  auto id = testfx::DeviceIdentity();
  deviceLoopState st;
  st.client = plane.NewClient(id);
  v1::InternetExitObserved o;
  o.set_generation(3);
  o.set_actual_region("eu");
  struct Case {
    const char* name;
    fakecontrol::Reply reply;
    const char* line;
  };
  v1::AckInternetExitResponse accepted;
  accepted.set_accepted(true);
  // `accepted` stays false and a newer generation is given, so the observation of generation 3 is
  // logged as stale against 5.
  v1::AckInternetExitResponse stale;
  stale.set_current_generation(5);
  const Case cases[] = {
      {"accepted", fakecontrol::Reply::Message(accepted),
       "level=info event=internet_exit.transition_committed generation=3 actual=eu"},
      {"stale", fakecontrol::Reply::Message(stale), "level=warn event=internet_exit.ack_stale observed=3 current=5"},
      {"failed", fakecontrol::Reply::Error(connect::Code::kUnavailable, "exit store down"),
       "level=warn event=internet_exit.ack_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's answer on the same plane. The reply is copied into the handler,
    // so it does not depend on the loop variable.
    plane.On(zantherav1connect::kNetworkServiceAckInternetExitProcedure,
             [reply = c.reply](const fakecontrol::Received&) { return reply; });
    testfx::LogCapture log;
    acknowledgeExitObservation(st, core::Background(), o);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
}

// A daemon record wired to a fake control plane, a recording applier and
// engine, and a health probe that answers `healthy`.
struct PassRig {
  testsupport::TempDir dir;
  testfx::ControlPlane plane;
  std::shared_ptr<zantheraclient::Identity> id = testfx::DeviceIdentity();
  testfx::RecordingApplier applier;
  testfx::RecordingEngine engine;
  deviceLoopState st;
  bool healthy = true;
  // Turns the step into a successful no-op, so that a pass in a test performs no cleanup on the
  // host.
  core::ScopedOverride<core::Result<void>()> no_cleanup{retireExternalProxyBypassStep, [] { return core::Ok(); }};
  core::ScopedOverride<std::string()> line{lineFingerprint, [] { return std::string("0123456789abcdef"); }};
  core::ScopedOverride<clientrecovery::ServicePathResult(
      const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
      std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
      probe{ProbeServicePathStep, [this](auto&&...) {
              return clientrecovery::ServicePathResult{.Verified = healthy,
                                                       .Stage = healthy ? "" : "verifying_data",
                                                       .EgressHealth = healthy ? "healthy" : "unknown",
                                                       .Latency = 20ms};
            }};

  PassRig() {
    st.stateDir = dir.Path();
    auto d = clientstatefile::StateDir::Open(dir.Path());
    if (!d) throw std::runtime_error(d.error().Message());
    st.dir = *d;
    // A raw pointer: the rig's `id` keeps the identity alive and, being declared before `st`, is
    // destroyed after it.
    st.identity = id.get();
    st.applier = &applier;
    st.engine = &engine;
    st.client = plane.NewClient(id);
    // Derived from the process id, so concurrent test processes are unlikely to share a name. At
    // most 7 characters, within the 15 that Linux allows for an interface name.
    st.interfaceName = "zat" + std::to_string(::getpid() % 10000);
  }
};

// A first healthy pass takes a new daemon to connected without opening a recovery episode, and
// records the interface name both on disk and in the state.
TEST(ReconcilePass, PeriodicPassAppliesRecordsAndCompletes) {
  PassRig rig;
  rig.plane.AnswerConfig(testfx::ConfigReply());
  auto r = reconcilePass(rig.st, core::Background(), {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rig.applier.applied.size(), 1u);
  EXPECT_EQ(testsupport::ReadAll(clientdaemon::InterfacePath(rig.dir.Path())), rig.st.interfaceName);
  EXPECT_EQ(rig.st.recordedInterface, rig.st.interfaceName);
  EXPECT_EQ(rig.st.tracker.State(), clientstate::kStateConnected);
  EXPECT_FALSE(rig.st.recoveryLane.Active());
  // The pass was completed: nothing is running for the watchdog.
  EXPECT_FALSE(rig.st.progress.stalled(core::MonoNow() + 1h, kReconcileStallLimit).stalled);
}

TEST(ReconcilePass, ResumeOpensAnEpisodeThatHealthyPassesClose) {
  core::FakeClock clock;
  PassRig rig;
  rig.plane.AnswerConfig(testfx::ConfigReply());
  // Reaches connected before the log capture starts, so the transitions counted below come from
  // the resume alone.
  ASSERT_TRUE(reconcilePass(rig.st, core::Background(), {}));
  rig.plane.AnswerConfig(testfx::UnchangedReply());
  testfx::LogCapture log;
  ASSERT_TRUE(reconcilePass(rig.st, core::Background(), {.resume = true}));
  EXPECT_EQ(log.Count("system scheduling resumed after a long idle gap: treating carrier sockets as stale"), 1u);
  EXPECT_EQ(log.Count("connection.transition connected -> reconnecting (network changed; recovery episode 1)"), 1u);
  // The resume pass is healthy itself, but one healthy result does not close the episode it has
  // just opened; another is needed 15 s later.
  EXPECT_TRUE(rig.st.recoveryLane.Active());
  // Healthy passes 15 s apart end the episode.
  clock.Advance(15s);
  ASSERT_TRUE(reconcilePass(rig.st, core::Background(), {}));
  EXPECT_FALSE(rig.st.recoveryLane.Active());
  EXPECT_EQ(log.Count("recovery.completed episode 1 completed after a stable private-link window"), 1u);
}

TEST(ReconcilePass, TerminalPollEndsThePassBeforeItsSteps) {
  PassRig rig;
  // One short of the limit, so the single rejection below makes the poll terminal.
  rig.st.nodeAuthRejects = kNodeAuthRejectLimit - 1;
  rig.plane.Answer(
      [] { return fakecontrol::Reply::Error(connect::Code::kPermissionDenied, "unknown node", "node-auth-rejected"); });
  auto r = reconcilePass(rig.st, core::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("the control plane no longer recognizes this device"));
  // The interface is recorded by a step after the poll, so an empty value shows that the pass
  // stopped there.
  EXPECT_TRUE(rig.st.recordedInterface.empty());
  // The pass never completed.
  const auto s = rig.st.progress.stalled(core::MonoNow() + 121s, kReconcileStallLimit);
  EXPECT_TRUE(s.stalled);
  EXPECT_EQ(s.label, kPassPeriodic);
}

}  // namespace
}  // namespace zanthera::cmd

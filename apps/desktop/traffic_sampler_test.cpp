/*
 * Tests the sampler from its pure functions up: the rate text, the step between two samples, the
 * parser, and then whole passes over a temporary directory. In the fixture tests Status writes the
 * daemon's file, Pass reads it, and the recorded hook calls and the TRAY_ atomics show the
 * outcome. Those atomics belong to the whole process, so the fixture resets the state and the
 * valid flag around each test. The rate tests move a fake clock by hand, while the last test runs
 * the real loop in a thread.
 */
#include "apps/desktop/traffic_sampler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/shell_state.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;

// The values sit on both sides of each change of unit or precision. 1250 gives 1.2 because 1.25 is
// exact in binary and printf rounds the tie to even; 1050 gives 1.1 because the double nearest
// 1.05 lies just above it.
TEST(FormatRate, Boundaries) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},          {999, "999 B/s"},      {1000, "1.0 KB/s"},
      {1500, "1.5 KB/s"},    {1050, "1.1 KB/s"},    {1250, "1.2 KB/s"},
      {9999, "10.0 KB/s"},   {10000, "10 KB/s"},    {999999, "999 KB/s"},
      {1000000, "1.0 MB/s"}, {2345678, "2.3 MB/s"}, {9999999, "10.0 MB/s"},
      {10000000, "10 MB/s"}, {12500000, "12 MB/s"}, {UINT64_MAX, "18446744073709 MB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rate(c.n), c.text) << c.n;
}

// The exit counters default to 0, so a case with two numbers is about the tunnel alone.
TrayTrafficSample At(const char* id, core::MonoTime t, std::uint64_t rx, std::uint64_t tx, std::uint64_t erx = 0,
                     std::uint64_t etx = 0) {
  return TrayTrafficSample{id, t, rx, tx, erx, etx};
}

// In "reset" only exit_rx falls, from 5 to 4, and that alone refuses the pair. In "overflow" the
// two deltas, UINT64_MAX and 1, each fit but their sum does not. In "rounded half up" 3 and 1
// bytes over 2 s are 1.5 and 0.5, which become 2 and 1.
TEST(AdvanceTrayTraffic, RatesOnlyBetweenTwoUsableSamples) {
  const core::MonoTime t0{};
  struct Case {
    const char* name;
    std::optional<TrayTrafficSample> previous;
    std::optional<TrayTrafficSample> next;
    std::optional<TrayRates> rates;
  } cases[] = {
      {"first", std::nullopt, At("a", t0, 10, 10), std::nullopt},
      {"none", At("a", t0, 10, 10), std::nullopt, std::nullopt},
      {"new instance", At("a", t0, 10, 10), At("b", t0 + 1s, 20, 20), std::nullopt},
      {"reset", At("a", t0, 10, 10, 5, 5), At("a", t0 + 1s, 20, 20, 4, 6), std::nullopt},
      {"too soon", At("a", t0, 10, 10), At("a", t0 + 249ms, 20, 20), std::nullopt},
      {"quarter second", At("a", t0, 0, 0), At("a", t0 + 250ms, 100, 0), TrayRates{400, 0}},
      {"backwards time", At("a", t0 + 1s, 0, 0), At("a", t0, 100, 0), std::nullopt},
      {"overflow", At("a", t0, 0, 0, 0, 0), At("a", t0 + 1s, UINT64_MAX, 0, 1, 0), std::nullopt},
      {"tunnel and exit", At("a", t0, 1000, 0, 0, 0), At("a", t0 + 1s, 2000, 3, 500, 0), TrayRates{1500, 3}},
      {"rounded half up", At("a", t0, 0, 0), At("a", t0 + 2s, 3, 1), TrayRates{2, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the call overwrites its slot and the checks below look at what it left
    // there.
    std::optional<TrayTrafficSample> slot = c.previous;
    EXPECT_EQ(advance_tray_traffic(slot, c.next), c.rates);
    // The new sample (or nothing) always takes the slot.
    EXPECT_EQ(slot.has_value(), c.next.has_value());
    if (slot) {
      EXPECT_EQ(slot->instance_id, c.next->instance_id);
    }
  }
}

TEST(TrayTrafficSnapshot, RequiredAndOptionalKeys) {
  const std::string base = R"("instance_id":"i","written_at_unix":5,"connection_state":"connected")";
  auto ok = parse_tray_traffic_snapshot("{" + base + R"(,"tunnel_rx_bytes":1,"tunnel_tx_bytes":2})");
  ASSERT_TRUE(ok);
  // Absent from the text, so it keeps its default.
  EXPECT_EQ(ok->public_exit_rx_bytes, 0u);
  EXPECT_EQ(ok->tunnel_tx_bytes, 2u);
  // Each text breaks one rule: a required counter missing, a negative counter, an optional counter
  // given as a string, no written_at_unix, and text that is not JSON.
  for (const std::string& bad : {
           "{" + base + R"(,"tunnel_tx_bytes":2})",
           "{" + base + R"(,"tunnel_rx_bytes":-1,"tunnel_tx_bytes":2})",
           "{" + base + R"(,"tunnel_rx_bytes":1,"tunnel_tx_bytes":2,"public_exit_rx_bytes":"3"})",
           std::string(R"({"instance_id":"i","connection_state":"connected","tunnel_rx_bytes":1,"tunnel_tx_bytes":2})"),
           std::string("not json"),
       }) {
    EXPECT_FALSE(parse_tray_traffic_snapshot(bad)) << bad;
  }
}

// One sampler on a directory of its own, its hooks recorded.
class Sampler : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/za-sampler.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    TRAY_STATE = 0;
    TRAY_RATE_VALID = false;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    TRAY_STATE = 0;
    TRAY_RATE_VALID = false;
  }
  // The hooks hold the fixture's address and change its fields without a lock, so a test reads
  // those fields only when no other thread is inside Pass.
  TrayTrafficSampler Make() {
    TrayTrafficSampler::Hooks h;
    h.main_window_exists = [this] { return main_window_; };
    h.refresh_tray = [this] { ++refreshes_; };
    h.create_main_window = [this] { ++windows_created_; };
    h.speed_text = [this](const std::string& t) { texts_.push_back(t); };
    return TrayTrafficSampler(dir_, std::move(h));
  }
  void Status(const std::string& extra, std::int64_t written, std::uint64_t rx, std::uint64_t tx,
              const std::string& instance = "run-1", const std::string& state = "connected") {
    // extra lands just before the closing brace, so it is either empty or starts with a comma. The
    // stream is a temporary that closes at the end of the statement, so the next Pass reads the
    // complete text.
    std::ofstream(dir_ + "/daemon-status.json")
        << R"({"instance_id":")" << instance << R"(","written_at_unix":)" << written << R"(,"connection_state":")"
        << state << R"(","tunnel_rx_bytes":)" << rx << R"(,"tunnel_tx_bytes":)" << tx << extra << "}";
  }
  // Reads the same clock Pass uses to judge freshness, so ages written relative to it match what
  // Pass computes.
  std::int64_t Now() { return core::UnixSeconds(core::WallNow()); }
  std::string dir_;
  bool main_window_ = false;
  int refreshes_ = 0;
  int windows_created_ = 0;
  std::vector<std::string> texts_;
};

TEST_F(Sampler, RatesFromTwoFreshSnapshots) {
  core::FakeClock clock(std::chrono::system_clock::now());
  TrayTrafficSampler s = Make();
  s.Pass();
  // The first pass writes the monitor file (the pid, private) and the dashes.
  EXPECT_EQ(texts_, std::vector<std::string>{"↓ —    ↑ —"});
  std::ifstream monitor(dir_ + "/desktop-traffic-monitor");
  std::string pid;
  monitor >> pid;
  EXPECT_EQ(pid, std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/desktop-traffic-monitor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first connected snapshot moves the state from 0 to 1 and so refreshes the tray once, but a
  // single sample gives no rate and the dashes stay.
  Status("", Now(), 1000, 0);
  s.Pass();
  EXPECT_EQ(TRAY_STATE.load(), 1);
  EXPECT_EQ(refreshes_, 1);
  clock.Advance(1s);
  // The tunnel grows by 1000 and the exit counter from its default 0 to 500 within 1 s, which
  // makes 1500 B/s.
  Status(R"(,"public_exit_rx_bytes":500)", Now(), 2000, 0);
  s.Pass();
  EXPECT_EQ(texts_.back(), "↓ 1.5 KB/s    ↑ 0 B/s");
  // The same text is not sent again; the state did not change either.
  clock.Advance(1s);
  // Again 1000 plus 500 bytes in 1 s, so the row reads the same and texts_ stays at two entries:
  // the dashes and this rate.
  Status(R"(,"public_exit_rx_bytes":1000)", Now(), 3000, 0);
  s.Pass();
  EXPECT_EQ(texts_.size(), 2u);
  EXPECT_EQ(refreshes_, 1);
  // Six seconds old: dashes though connected.
  clock.Advance(1s);
  // Six is the first age refused; one second less would still give a rate.
  Status("", Now() - 6, 4000, 0);
  s.Pass();
  EXPECT_EQ(texts_.back(), "↓ —    ↑ —");
}

TEST_F(Sampler, ADaemonRestartShowsOnePassOfDashes) {
  core::FakeClock clock(std::chrono::system_clock::now());
  TrayTrafficSampler s = Make();
  Status("", Now(), 5000, 5000);
  s.Pass();
  clock.Advance(1s);
  Status("", Now(), 6000, 6000);
  s.Pass();
  ASSERT_TRUE(TRAY_RATE_VALID);
  clock.Advance(1s);
  // The new instance id makes the pair unusable, yet this sample takes the slot. The next pass can
  // therefore measure 100 - 0 bytes over 1 s.
  Status("", Now(), 0, 0, "run-2");
  s.Pass();
  EXPECT_FALSE(TRAY_RATE_VALID);
  clock.Advance(1s);
  Status("", Now(), 100, 0, "run-2");
  s.Pass();
  EXPECT_EQ(texts_.back(), "↓ 100 B/s    ↑ 0 B/s");
}

TEST_F(Sampler, TrayStateAndPortalFollowTheFileOnlyWithoutAMainWindow) {
  TrayTrafficSampler s = Make();
  // One sampler runs the cases in order, and windows is the running total of calls, not a count
  // per case. The first case has no portal address and leaves it at 0, the second raises it to 1,
  // and the rest leave it there. Both captive cases are "connected", which shows that captive
  // wins; the last two states are not mapped and give 0.
  struct Case {
    std::string extra;
    std::string state;
    std::uint8_t tray;
    int windows;
  } cases[] = {
      {R"(,"network_access":"captive","captive_portal_url":"")", "connected", 3, 0},
      {R"(,"network_access":"captive","captive_portal_url":"http://portal.test/")", "connected", 3, 1},
      {"", "reconnecting", 4, 1},
      {"", "connecting", 2, 1},
      {"", "recovering", 0, 1},
      {"", "disconnecting", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + c.extra);
    Status(c.extra, Now(), 1, 1, "run-1", c.state);
    s.Pass();
    EXPECT_EQ(TRAY_STATE.load(), c.tray);
    EXPECT_EQ(windows_created_, c.windows);
  }
  // No tunnel_rx_bytes: unreadable, not connected.
  TRAY_STATE = 1;
  std::ofstream(dir_ + "/daemon-status.json")
      << R"({"instance_id":"i","written_at_unix":1,"connection_state":"connected","tunnel_tx_bytes":1})";
  s.Pass();
  EXPECT_EQ(TRAY_STATE.load(), 0);
  // With a main window the renderer owns the state.
  main_window_ = true;
  // The same captive file gave state 3 and a window request above; now the state stays 0 and
  // neither hook runs.
  const int before = refreshes_;
  Status(R"(,"network_access":"captive","captive_portal_url":"http://portal.test/")", Now(), 1, 1);
  s.Pass();
  EXPECT_EQ(TRAY_STATE.load(), 0);
  EXPECT_EQ(refreshes_, before);
  EXPECT_EQ(windows_created_, 1);
}

TEST_F(Sampler, TheMonitorFileStaysFresh) {
  // The real loop on the real clock: over 10 s the file is never over 4 s
  // old.
  TrayTrafficSampler sampler = Make();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread loop([&sampler, ctx = ctx] { sampler.Run(ctx); });
  const std::string path = dir_ + "/desktop-traffic-monitor";
  // Waits up to 50 times 20 ms, about 1 s, for the loop's first write, since the stat below fails
  // while there is no file.
  for (int i = 0; i < 50 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The nanoseconds count: with whole seconds alone the file could look almost 1 s older than it
    // is.
    const auto age = std::chrono::system_clock::now() -
                     std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    EXPECT_LT(age, 4s);
    std::this_thread::sleep_for(250ms);
  }
  // Run returns only once its context has ended, so the cancel comes before the join. The thread
  // uses the local sampler and has to finish before it is destroyed.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace zanthera::desktop

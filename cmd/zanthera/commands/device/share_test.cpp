// `share` through the program's root, with the daemon played by a status
// file the test writes.

#include "cmd/zanthera/commands/device/share.h"

#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/connect_foreground.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "core/clock.h"
#include "device/share/config.h"
#include "device/share/status.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::RunInProcess;

// Each test has its own state directory, where the real command meets a daemon that consists only
// of the status file. That file does not follow a change by itself: a test must write it again to
// show a new version as applied.
class ShareTest : public ::testing::Test {
 protected:
  // `--state` goes last, behind any subcommand, which works because the root declares it as a
  // persistent flag.
  testutil::InProcessRun Share(std::vector<std::string> args) {
    args.insert(args.begin(), "share");
    args.push_back("--state");
    args.push_back(dir_.Path());
    return RunInProcess(args);
  }
  // A failed load is recorded as a test failure and yields an empty configuration, so the caller
  // can go on without a check.
  clientshare::Config Stored() {
    auto c = clientshare::Load(dir_.Path());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : clientshare::Config{};
  }
  // A running daemon's status: fresh, with its authority, at `applied`.
  void DaemonStatus(uint64_t applied, std::vector<std::string> published = {}) {
    clientshare::Status st;
    // The rules come from the stored configuration at this moment, so a status written before an
    // `add` does not contain the new rule.
    st.Config = Stored();
    st.SessionID = "77-1";
    st.Authority.DeviceID = "dev_1";
    st.Authority.WorkspaceID = "wsp_1";
    // Tests that enable a rule must use wkr_a, since authorization refuses a Worker missing from
    // this list.
    st.Authority.Workers = {{"wkr_a", "10.200.0.2"}};
    st.AppliedVersion = applied;
    // Stamped with core's clock, so under a fake clock the status ages only when the test advances
    // it.
    st.UpdatedAt = clientshare::LocalStamp(core::WallNow());
    st.State = "ready";
    for (const auto& s : st.Config.Services) {
      // A rule is pending unless the caller names it, so a test can apply a version without
      // publishing anything.
      clientshare::ServiceStatus ss{.Rule = s, .State = "pending"};
      if (std::find(published.begin(), published.end(), s.Name) != published.end()) ss.State = "published";
      st.Services.push_back(ss);
    }
    ASSERT_TRUE(clientshare::WriteJSON(dir_.Path(), clientshare::kStatusFile, clientshare::EncodeStatus(st)));
  }
  testsupport::TempDir dir_;
};

// Enabling needs a daemon's status, and a draft skips that check. Version 1 after the second call
// shows that the refused first call used up no revision.
TEST_F(ShareTest, WithoutDaemonOnlyDraftsAreSaved) {
  auto r = Share({"add", "web", "--port", "18080", "--worker", "wkr_a", "--local-port", "3000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("connect this Device before authorizing publication; use --disabled to save a draft"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Stored().Services.empty());

  r = Share({"add", "web", "--port", "18080", "--worker", "wkr_a", "--local-port", "3000", "--disabled"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Port publishing: pending (waiting for the Device daemon)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("web\tdraft\t127.0.0.1:3000 → wkr_a:18080\t"), std::string::npos) << r.out;
  const auto c = Stored();
  ASSERT_EQ(c.Services.size(), 1u);
  EXPECT_FALSE(c.Services[0].Enabled);
  EXPECT_EQ(c.Version, 1u);
}

// All cases run without a daemon and fail before a rule is stored. Refused changes end with 2,
// whereas the read-only `status nope` ends with 5.
TEST_F(ShareTest, FlagChecksAndTargets) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"add", "a", "--port", "18080", "--local-port", "3000"},
       2,
       "add requires --port, --worker and exactly one of --local-port or --target"},
      {{"add", "a", "--port", "18080", "--worker", "w", "--local-port", "0"}, 2, "service port must be in 1–65535"},
      {{"add", "a", "--port", "18080", "--worker", "w", "--local-port", "3000", "--target", "10.0.0.5:80"},
       2,
       "if any flags in the group [target local-port] are set none of the others can be"},
      {{"pause"}, 2, "specify one port name or --all"},
      {{"pause", "a", "--all"}, 2, "specify one port name or --all"},
      {{"update", "nope", "--port", "2000"}, 2, "port not found"},
      {{"status", "nope"}, 5, "port not found"},
      {{"add", "b", "--port", "80", "--worker", "w", "--local-port", "1", "--disabled"},
       2,
       "Worker port must be in 1024–65535; automatic allocation is not supported"},
  };
  for (const auto& c : cases) {
    // The remainder keeps the index in range: `pause` alone has one argument, and 1 % 1 picks it
    // again.
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    auto r = Share(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // These two are the first rules stored, so db is at index 0 and lan at index 1 below.
  ASSERT_EQ(
      Share({"add", "db", "--port", "2001", "--worker", "wkr_a", "--target", "localhost:5432", "--disabled"}).status,
      0);
  ASSERT_EQ(
      Share({"add", "lan", "--port", "2002", "--worker", "wkr_a", "--target", "10.0.0.5:80", "--disabled"}).status, 0);
  auto c = Stored();
  EXPECT_EQ(c.Services[0].Target, "127.0.0.1:5432");
  EXPECT_EQ(c.Services[1].Target, "10.0.0.5:80");
  // The name is taken, so the add is refused although its port is new.
  EXPECT_EQ(Share({"add", "db", "--port", "2003", "--worker", "wkr_a", "--local-port", "1", "--disabled"}).status, 2);
  EXPECT_EQ(Stored(), c);  // a failed change writes nothing
}

// The add sets access and expiry to values other than the flag defaults, so an update that wrongly
// applied defaults would show up in the comparison.
TEST_F(ShareTest, UpdatePortOnlyAndPauseAll) {
  ASSERT_EQ(Share({"add", "web", "--port", "18080", "--worker", "wkr_a", "--local-port", "3000", "--access", "worker",
                   "--expires", "2h", "--disabled"})
                .status,
            0);
  const auto before = Stored().Services[0];
  ASSERT_EQ(Share({"update", "web", "--port", "18081"}).status, 0);
  auto after = Stored().Services[0];
  EXPECT_EQ(after.Port, 18081);
  // With the port put back, comparing the whole rules proves that no other field changed.
  after.Port = before.Port;
  EXPECT_EQ(after, before);

  // Add and update made version 2, so the daemon reports 2 while the pause saves 3. The status
  // never catches up, yet the command succeeds after its 2 s, because a pause has no rule to wait
  // for.
  DaemonStatus(Stored().Version);
  auto r = Share({"pause", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Stored().AllPaused);
  DaemonStatus(Stored().Version);
  // Refused inside the update, so the pause stays in force and no waiting takes place.
  r = Share({"resume", "web"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("all publishing is paused; use share resume --all first"), std::string::npos) << r.err;
  DaemonStatus(Stored().Version);
  // The only rule is a draft, so nothing has to be authorized or published and the command
  // succeeds.
  r = Share({"resume", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Stored().AllPaused);
  // Lifting the common pause must not switch on a rule that was saved as a draft.
  EXPECT_FALSE(Stored().Services[0].Enabled);  // the rule's own intent stays
}

// The daemon keeps reporting version 0 while the add saves version 1, so the command has to run
// into its deadline.
TEST_F(ShareTest, NotPublishedInTimeIsSavedAndReported) {
  DaemonStatus(0);
  // Starts at the real time, so the fake clock carries on from the moment of the first status.
  core::FakeClock clock(core::WallNow());
  DaemonStatus(0);  // fresh on the fake clock, and it stays so: the clock moves only when told
  testutil::InProcessRun r;
  std::thread run([&] {
    r = Share({"add", "web", "--port", "18080", "--worker", "wkr_a", "--local-port", "3000", "--json"});
  });
  // The command must have saved the rule and begun to wait before time moves.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // 100 steps of 100 ms make 10 s, the full time allowed when there is a rule to wait for. The
  // loop ends sooner once nobody sleeps on the clock.
  for (int i = 0; i < 100 && clock.Sleepers() > 0; ++i) {
    // Written again at each step so that it stays fresh; the version alone then keeps the wait
    // from ending.
    DaemonStatus(0);
    clock.Advance(100ms);
  }
  run.join();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("rule_saved=true; publication is not ready. Fixed-port retries may continue; inspect share "
                       "status, or pause/remove to cancel"),
            std::string::npos)
      << r.err;
  // The output is complete in spite of status 2, so a script can tell a saved but unpublished rule
  // from a refused one.
  EXPECT_NE(r.out.find("\"rule_saved\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"schema\": \"zanthera.cli.sharing/v2\""), std::string::npos);
  EXPECT_NE(r.out.find("\"contract_version\": \"2\""), std::string::npos);
  const auto c = Stored();
  ASSERT_EQ(c.Services.size(), 1u);
  EXPECT_TRUE(c.Services[0].Enabled);
  // Authorizing the rule also bound the configuration to the device named in the status.
  EXPECT_EQ(c.DeviceID, "dev_1");
}

// Runs on the real clock with a thread that acts as the daemon and reports whatever version is
// stored, with web published.
TEST_F(ShareTest, PublishedChangeSucceeds) {
  // Written before the thread starts, so the command is sure to find a fresh status when it
  // authorizes the rule.
  DaemonStatus(0);
  std::atomic<bool> stop{false};
  std::thread daemon([&] {
    while (!stop) {
      auto c = Stored();
      // The rules are loaded a second time in here and may be newer than `c.Version`. The command
      // ignores such a status because its version is behind, and the next round corrects it.
      DaemonStatus(c.Version, {"web"});
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = Share({"add", "web", "--port", "18080", "--worker", "wkr_a", "--local-port", "3000"});
  // Set before the join, as the thread's loop ends only on this flag.
  stop = true;
  daemon.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("web\tpublished\t"), std::string::npos) << r.out;
}

// The offset is stored with each event: 8 * 3600 s is printed as +08:00 and 0 as Z, whatever the
// zone of the machine running the test.
TEST_F(ShareTest, EventsKeepTheirOffsets) {
  std::vector<clientshare::Event> events = {
      {.At = {.At = core::WallNow() - 1h, .OffsetSeconds = 8 * 3600},
       .Service = "web",
       .Kind = "connected",
       .WorkerID = "wkr_a"},
      {.At = {.At = core::WallNow() - 1min, .OffsetSeconds = 0}, .Kind = "configuration applied"},
  };
  ASSERT_TRUE(clientshare::WriteJSON(dir_.Path(), clientshare::kEventsFile, clientshare::EncodeEvents(events)));
  auto r = Share({"events"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(r.out.substr(0, nl).ends_with("+08:00 wkr_a web connected")) << r.out;
  // This event has neither Worker nor service; their empty fields leave three spaces after the Z.
  EXPECT_TRUE(r.out.substr(nl + 1).ends_with("Z   configuration applied\n")) << r.out;
  r = Share({"events", "--json"});
  EXPECT_NE(r.out.find("\"schema\": \"zanthera.cli.sharing-events/v2\""), std::string::npos) << r.out;
}

// The daemon's remote listener asks for a Worker's SSH target once per 5 s
// for all its rules, and refuses a target of another Worker or address.
TEST(DaemonRemoteListener, SharesOneResolutionPerWorker) {
  // The fake clock makes the 5 s exact: without a step the time stands still, so both calls below
  // fall into the same period.
  core::FakeClock clock;
  int calls = 0;
  auto listen = daemonRemoteListener(
      "/nonexistent",
      [&](const core::Context&, const std::string&, const std::string& id) -> core::Result<clientssh::Target> {
        ++calls;
        if (id == "wkr_moved") return clientssh::Target{.WorkerID = id, .IP = "10.200.0.9"};
        return core::Fail("cannot reach the control plane");
      });
  const clientshare::Worker w{"wkr_a", "10.200.0.2"};
  const clientshare::Service a{.Name = "a", .Port = 2000}, b{.Name = "b", .Port = 2001};
  EXPECT_EQ(listen(core::Background(), w, a).error().Message(), "cannot reach the control plane");
  EXPECT_EQ(listen(core::Background(), w, b).error().Message(), "cannot reach the control plane");
  // A failure is shared as well: rule b gets the error fetched for rule a without a second call.
  EXPECT_EQ(calls, 1);
  // Exactly 5 s later the stored answer no longer counts, so the next call asks again.
  clock.Advance(5s);
  EXPECT_FALSE(listen(core::Background(), w, a));
  EXPECT_EQ(calls, 2);
  auto moved = listen(core::Background(), clientshare::Worker{"wkr_moved", "10.200.0.2"}, a);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "Worker SSH identity does not match the active private network");
  // The other Worker has its own entry, so it was resolved although no time had passed since wkr_a
  // was.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zanthera::cmd

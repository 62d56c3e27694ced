// The desktop tunnel handoff against the fake control plane on loopback and
// a state directory of the test's own; time runs on a fake clock that every
// sleep of the handoff moves forward, so the 30 s waits take no real time.
//
//   handoff ──Connect over plain HTTP──▶ fakecontrol::Server 127.0.0.1:<port>
//       └── daemon-status.json / wg.pid ◀── the test (or DaemonStandIn)

#include "cmd/zanthera/commands/device/desktop_handoff.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/connect_fixture_test.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "cmd/zanthera/host/program_identity.h"
#include "core/clock.h"
#include "device/daemon/daemon_args.h"
#include "device/session/session.h"
#include "device/state/snapshot.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/identity.h"
#include "foundations/domain/error.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using fakecontrol::Reply;

// Each test writes the session, identity, arguments or snapshot files the handoff reads, runs one
// of its functions, then checks the result and the captured `lines_`. Time moves only when the
// handoff sleeps, so elapsed times in the lines are exact and are 0 where nothing slept.
class Handoff : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0); }

  // Writes the encoded file directly and not through the session store, so a test can plant any
  // stored URL. A later call replaces the whole file.
  void WriteSession(const std::string& url) {
    clientsession::Session s{.ControlURL = url,
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "a",
                             .RefreshToken = "r",
                             .AccessExpiresUnix = 4102444800};
    testsupport::WriteAll(dir_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((dir_ + "/session.json").c_str(), 0600);
  }
  // An empty `worker_id` gives a device that has keys but was never registered.
  void WriteIdentity(const std::string& worker_id) {
    auto id = zantheraclient::LoadOrCreate(dir_);
    ASSERT_TRUE(id);
    id->WorkerID = worker_id;
    ASSERT_TRUE(id->Save(dir_));
  }
  // A registered device whose control plane serves a document that compiles.
  void Ready() {
    // The stored URL equals the override in `env_`, so the commit at the end of the preflight has
    // nothing to write unless a test stores another URL afterwards.
    WriteSession(cp_->BaseURL());
    WriteIdentity(testfx::kDevice);
    testfx::ServeDeviceConfig(*cp_, [](const fakecontrol::Received&) {
      v1::GetNetworkConfigResponse res;
      *res.mutable_config() = testfx::Doc();
      return Reply::Message(res);
    });
  }
  // A fresh snapshot of this program's daemon `pid`.
  void WriteSnapshot(pid_t pid) {
    clientstate::Snapshot s{.instance_id = "1-1", .pid = pid};
    // The observation accepts only a fresh snapshot, so the file carries the current time.
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    s.connection_state = "connected";
    s.owner_version = programVersion();
    testsupport::WriteAll(dir_ + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }

  // The order of these members matters: `dir_` is built from `tmp_`, and `env_` reads the address
  // of the server that `cp_` has already started.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Path();
  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
  testsupport::ScopedProcessEnv env_{{"ZANTHERA_CONTROL_URL", cp_->BaseURL()}, {"ZANTHERA_MANAGED_BY", std::nullopt}};
  core::FakeClock clock_;
  // Every sleep moves the fake clock on, and calls `at_sleep` first.
  std::function<void()> at_sleep_ = [] {};
  core::ScopedOverride<bool(const core::Context&, std::chrono::nanoseconds)> sleep_{
      core::Sleep, [this](const core::Context& ctx, std::chrono::nanoseconds d) {
        // Runs before the clock moves, so a daemon started in the hook is found by the look that
        // follows this same sleep.
        at_sleep_();
        clock_.Advance(d);
        // Gives false for a cancelled context, so the fake still reports an interrupted sleep.
        return !ctx.Done();
      }};
  std::string lines_;
  core::ScopedOverride<core::Output()> out_{detail::HandoffOutput, [this]() -> core::Output {
                                              return [this](std::string_view b) {
                                                lines_.append(b);
                                                return core::Ok();
                                              };
                                            }};
};

// The message of the Error, without its hint.
std::string Msg(const core::Err& e) {
  // Find gives null for an error that carries no domain::Error, and the whole message is used
  // then.
  const domain::Error* found = domain::Find(e);
  return found ? found->Msg : e.Message();
}

// Fits only phases in which nothing slept; tests that wait have to format the elapsed time
// themselves or compare a prefix.
std::string Line(const char* phase, const char* outcome) {
  return formatDesktopHandoffTiming(phase, outcome, 0ms) + "\n";
}

TEST(HandoffTiming, Format) {
  EXPECT_EQ(formatDesktopHandoffTiming("preflight", "ok", 412ms),
            "handoff timing phase=preflight outcome=ok elapsed_ms=412");
  EXPECT_EQ(formatDesktopHandoffTiming("total", "failed", -5ms),
            "handoff timing phase=total outcome=failed elapsed_ms=0");
}

TEST_F(Handoff, UnregisteredDeviceFailsThePreflightAndReplacesNothing) {
  WriteSession(cp_->BaseURL());
  WriteIdentity("");
  bool replaced = false;
  // Uses the real preflight with a replacement that only sets a flag, so the test shows both where
  // the handoff stopped and that the replacement was not reached.
  auto r = completeSupervisedDesktopHandoff(
      core::Background(), dir_, 1, preflightDesktopTunnelHandoff,
      [&] {
        replaced = true;
        return core::Ok();
      },
      waitForDesktopTunnelVersion);
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 3);
  EXPECT_EQ(Msg(r.error()), "this device has no registered tunnel identity");
  EXPECT_EQ(domain::Find(r.error())->Hint, "sign in and connect once before finishing the Desktop update");
  EXPECT_FALSE(replaced);
  EXPECT_EQ(lines_, Line("preflight", "failed") + Line("total", "failed"));
  // No request at all shows that the worker id is checked before the control plane is contacted.
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

TEST_F(Handoff, ControlPlaneFailuresOfThePreflight) {
  WriteSession(cp_->BaseURL());
  WriteIdentity(testfx::kDevice);
  struct Case {
    const char* name;
    std::function<Reply()> reply;  // none: the control plane is gone
    int code;
    std::string reason;
  };
  // The first three answers keep their code and reason, the internal error and the closed port
  // both turn into code 7, and an answer without a document is code 5. The closed port must stay
  // last, because it stops the server that the other cases need.
  const std::vector<Case> cases = {
      {"permission denied stays final", [] { return Reply::Error(connect::Code::kPermissionDenied, "no", "revoked"); },
       3, "revoked"},
      {"invalid argument", [] { return Reply::Error(connect::Code::kInvalidArgument, "bad"); }, 2, ""},
      {"too old for the control plane",
       [] { return Reply::Error(connect::Code::kFailedPrecondition, "old", "client-outdated"); }, 6, "client-outdated"},
      {"an internal failure is retried later", [] { return Reply::Error(connect::Code::kInternal, "boom"); }, 7,
       "handoff-preflight-unavailable"},
      {"no network document", [] { return Reply::Message(v1::GetNetworkConfigResponse()); }, 5, ""},
      {"a closed port is retried later", nullptr, 7, "handoff-preflight-unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfx::ServeDeviceConfig(*cp_, [&](const fakecontrol::Received&) { return c.reply(); });
    // An empty `reply` would throw if the handler called it; stopping the server first means no
    // request gets that far.
    if (!c.reply) cp_->Stop();
    auto r = preflightDesktopTunnelHandoff(core::Background(), dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::CodeOf(r.error()), c.code) << r.error().Message();
    EXPECT_EQ(domain::ReasonOf(r.error()), c.reason);
    // Only the retry-later error has a fixed text of its own here, so only its message is
    // compared.
    if (c.code == 7) {
      EXPECT_EQ(Msg(r.error()), "the update is ready, but Zanthera cannot reach the control plane yet");
    }
  }
}

// A preflight that cannot reach the control plane leaves the running daemon
// alone.
TEST_F(Handoff, UnreachableControlPlaneKeepsTheTunnelRunning) {
  WriteSession(cp_->BaseURL());
  WriteIdentity(testfx::kDevice);
  cp_->Stop();
  testutil::DaemonStandIn daemon(dir_);
  daemon.Start();
  auto dir = clientstatefile::StateDir::Open(dir_);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(clientdaemon::SaveArgs(*dir, {"connect", "--state", dir_, "--foreground"}));
  runtimeObservation observed{.running = true, .pid = daemon.pid()};
  // An empty snapshot with the pid is enough, since the ownership check only asks whether there is
  // one. Without it the route would end with code 5 before reaching the preflight.
  observed.snapshot = clientstate::Snapshot{.pid = daemon.pid()};
  auto r = handoffDirectDesktopTunnel(core::Background(), dir_, observed,
                                      ownership{.daemonHolder = holderThis, .daemonProduct = product::desktop});
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 7);
  EXPECT_EQ(domain::ReasonOf(r.error()), "handoff-preflight-unavailable");
  // Signal 0 delivers nothing and only asks whether the process still exists.
  EXPECT_EQ(::kill(daemon.pid(), 0), 0) << "the preflight stopped the running daemon";
  // The missing "runtime_replace" line shows that the sweep was never begun.
  EXPECT_EQ(lines_, Line("preflight", "failed") + Line("total", "failed"));
}

TEST_F(Handoff, SupervisedRouteCommitsTheControlURLAndCompletes) {
  Ready();
  // Written after Ready, which stored the server's own URL; with equal URLs the commit would
  // return early and this test would prove nothing.
  WriteSession("https://stale.example");  // the effective URL is the override
  std::vector<std::string> steps;
  auto r = completeSupervisedDesktopHandoff(
      core::Background(), dir_, 7, preflightDesktopTunnelHandoff,
      [&] {
        steps.push_back("replace");
        return core::Ok();
      },
      [&](const std::string&, int old_pid, const std::string& version, std::chrono::milliseconds limit) {
        // Records what the completion passes on: the old pid 7 unchanged, this program's version,
        // and the 30 s limit, which counts as 30000 in milliseconds.
        steps.push_back(fmt::format("wait {} {} {}", old_pid, version == programVersion(), limit.count()));
        return core::Ok();
      });
  ASSERT_TRUE(r) << r.error().Message();
  // The order in the vector proves that waiting starts only after the replacement has returned.
  EXPECT_EQ(steps, (std::vector<std::string>{"replace", "wait 7 true 30000"}));
  EXPECT_EQ(lines_, Line("preflight", "ok") + Line("runtime_replace", "ok") + Line("daemon_observe", "ok") +
                        "tunnel handoff started: version " + programVersion() + " now runs under the system service\n" +
                        Line("total", "completed"));
  // Read back from disk, so the check covers what was really stored and not a value held in
  // memory.
  auto session = clientsession::DecodeSession(testsupport::ReadAll(dir_ + "/session.json"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ControlURL, cp_->BaseURL());
  EXPECT_EQ(session->AccessToken, "a");  // nothing else changed
}

TEST_F(Handoff, FailedReplacementEndsTheHandoff) {
  Ready();
  // The real wait is passed but must not be reached; if it were, a "daemon_observe" line would
  // stand between the last two expected lines.
  auto r = completeSupervisedDesktopHandoff(
      core::Background(), dir_, 7, preflightDesktopTunnelHandoff,
      [] { return core::Fail(domain::New(5, "systemctl start: failed")); }, waitForDesktopTunnelVersion);
  ASSERT_FALSE(r);
  // The replacement's error comes back unwrapped, so the caller sees the service manager's own
  // message.
  EXPECT_EQ(Msg(r.error()), "systemctl start: failed");
  EXPECT_EQ(lines_, Line("preflight", "ok") + Line("runtime_replace", "failed") + Line("total", "failed"));
}

TEST_F(Handoff, ControlURLCommit) {
  WriteSession("https://a.example");
  // Equal arguments return before the session store is touched.
  ASSERT_TRUE(commitDesktopHandoffControlURL(core::Background(), dir_, "https://a.example", "https://a.example"));
  const std::string before = testsupport::ReadAll(dir_ + "/session.json");
  // Here the caller's idea of the stored URL is outdated. The arguments differ, so the store is
  // asked, finds the effective URL already in the file and leaves it alone.
  ASSERT_TRUE(commitDesktopHandoffControlURL(core::Background(), dir_, "https://old.example", "https://a.example"));
  EXPECT_EQ(testsupport::ReadAll(dir_ + "/session.json"), before) << "an equal stored URL was written again";
  ASSERT_TRUE(commitDesktopHandoffControlURL(core::Background(), dir_, "https://a.example", "https://b.example"));
  EXPECT_EQ(clientsession::DecodeSession(testsupport::ReadAll(dir_ + "/session.json"))->ControlURL,
            "https://b.example");
  ::unlink((dir_ + "/session.json").c_str());
  // The two URLs have to differ here too; equal ones would succeed without noticing that the file
  // is gone.
  auto missing = commitDesktopHandoffControlURL(core::Background(), dir_, "https://a.example", "https://c.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(domain::CodeOf(missing.error()), 5);
  EXPECT_TRUE(missing.error().Message().starts_with("remember the live control route for the updated tunnel: "));
}

// The new daemon shows up (or not) while the committed completion waits.
TEST_F(Handoff, CommittedCompletionWaitsForTheNewVersion) {
  struct Case {
    const char* name;
    std::chrono::seconds appears;
    std::string want;
  };
  // One time lies inside the 30 s limit and one just past it. In the first case the hook starts
  // the daemon in the sleep that begins at 10 s, and the look at 10.2 s finds it. In the second
  // the wait ends at 30 s, so the hook never starts a daemon.
  const std::vector<Case> cases = {
      {"at 10 s", 10s, "tunnel handoff started: version " + programVersion() + " now runs under this login\n"},
      {"at 31 s", 31s,
       "tunnel handoff committed: version " + programVersion() + " is installed and this login is still recovering\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::DaemonStandIn daemon(dir_);
    ::unlink((dir_ + "/daemon-status.json").c_str());
    lines_.clear();
    const core::MonoTime start = core::MonoNow();
    bool started = false;
    at_sleep_ = [&] {
      if (!started && core::MonoNow() - start >= c.appears) {
        started = true;
        daemon.Start();
        WriteSnapshot(daemon.pid());
      }
    };
    auto r = completeCommittedDesktopHandoff(dir_, 1, waitForDesktopTunnelVersion, "this login");
    // Expected in both cases: a daemon that does not appear in time is not a failure of the
    // committed handoff.
    EXPECT_TRUE(r);
    const std::string outcome = c.appears < 30s ? "ok" : "recovering";
    // Only the beginning is compared, since the elapsed time differs from case to case.
    EXPECT_TRUE(lines_.starts_with("handoff timing phase=daemon_observe outcome=" + outcome)) << lines_;
    EXPECT_TRUE(lines_.ends_with(c.want)) << lines_;
    // The hook refers to this iteration's locals, so it must be cleared before they go out of
    // scope and another sleep calls it.
    at_sleep_ = [] {};
  }
}

TEST_F(Handoff, VersionWaitNeedsTheNewDaemonsOwnSnapshot) {
  testutil::DaemonStandIn daemon(dir_);
  daemon.Start();
  WriteSnapshot(daemon.pid());
  // The old daemon itself does not count.
  auto same = waitForDesktopTunnelVersion(dir_, daemon.pid(), programVersion(), 1s);
  // Version and snapshot both match, so the only ground for refusal is that the running pid equals
  // the old one.
  ASSERT_FALSE(same);
  EXPECT_EQ(Msg(same.error()), "the updated Desktop tunnel did not become resident");
  EXPECT_FALSE(waitForDesktopTunnelVersion(dir_, 1, "0.0.1", 1s)) << "another version counted";
  // The same daemon and files now pass, which shows that each refusal above came from the one
  // value changed there.
  EXPECT_TRUE(waitForDesktopTunnelVersion(dir_, 1, programVersion(), 1s));
  // Built by hand because desktopHandoffAlreadyComplete judges only the observation it is given
  // and reads no files.
  runtimeObservation o{.running = true, .pid = daemon.pid()};
  o.snapshot = clientstate::Snapshot{.pid = daemon.pid(), .connection_state = "connected"};
  o.snapshot->owner_version = programVersion();
  EXPECT_TRUE(desktopHandoffAlreadyComplete(o));
  // Only the connection state changes, so pid and version alone are shown not to be enough.
  o.snapshot->connection_state = "reconnecting";
  EXPECT_FALSE(desktopHandoffAlreadyComplete(o));
}

// Which login-run tunnels the direct route may replace. An allowed one goes
// on to the preflight, which fails here for want of a session (code 3).
TEST_F(Handoff, DirectRouteOwnership) {
  struct Case {
    const char* name;
    bool running, snapshot, args;
    holder h;
    product p;
    bool allowed;
  };
  // Running rows turn on the snapshot and on ownership: the first is allowed without recorded
  // arguments, the second refused in spite of them. Rows with nothing running turn on the
  // arguments and the holder, so an unheld directory with arguments is allowed although its
  // product is unidentified.
  const Case cases[] = {
      {"desktop daemon with a snapshot", true, true, false, holderThis, product::desktop, true},
      {"desktop daemon without a snapshot", true, false, true, holderThis, product::desktop, false},
      {"a command-line daemon", true, true, true, holderThis, product::cli, false},
      {"another install's daemon", true, true, true, holderOther, product::desktop, false},
      {"nothing runs, arguments recorded", false, false, true, holderNobody, product::unidentified, true},
      {"nothing runs, desktop arguments", false, false, true, holderThis, product::desktop, true},
      {"nothing runs, no arguments", false, false, false, holderNobody, product::unidentified, false},
      {"nothing runs, an unidentifiable holder", false, false, true, holderUnidentified, product::unidentified, false},
  };
  auto dir = clientstatefile::StateDir::Open(dir_);
  ASSERT_TRUE(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ::unlink((dir_ + "/daemon-args.json").c_str());
    // The file is removed for each case first; otherwise the arguments saved for one row would
    // still be there in a row that wants none.
    if (c.args) {
      ASSERT_TRUE(clientdaemon::SaveArgs(*dir, {"connect", "--state", dir_, "--foreground"}));
    }
    // The made-up pid is never signalled: refused rows stop at the ownership check and allowed
    // ones at the preflight, both before the sweep.
    runtimeObservation o{.running = c.running, .pid = c.running ? 4242 : 0};
    if (c.snapshot) o.snapshot = clientstate::Snapshot{.pid = 4242};
    auto r =
        handoffDirectDesktopTunnel(core::Background(), dir_, o, ownership{.daemonHolder = c.h, .daemonProduct = c.p});
    // Every row ends in an error, so the code tells them apart: 3 means the ownership check was
    // passed, 5 that it refused.
    ASSERT_FALSE(r);
    if (c.allowed) {
      EXPECT_EQ(domain::CodeOf(r.error()), 3) << r.error().Message();
      EXPECT_EQ(lines_, Line("preflight", "failed") + Line("total", "failed"));
    } else {
      EXPECT_EQ(domain::CodeOf(r.error()), 5);
      EXPECT_EQ(Msg(r.error()), "the running tunnel is not owned by this Desktop app");
      // A refusal comes before the preflight starts, so the total line stands alone.
      EXPECT_EQ(lines_, Line("total", "failed"));
    }
  }
}

TEST_F(Handoff, HeldEnginePortFailsTheReplacement) {
  Ready();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and the system picks a free one, which getsockname reads back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // Points the handoff at the port this test holds, so the result does not depend on what uses the
  // usual engine port on the machine.
  core::ScopedOverride engine_port(detail::EnginePort, [port] { return port; });
  auto dir = clientstatefile::StateDir::Open(dir_);
  ASSERT_TRUE(dir);
  // The observation passed below has no running daemon, so without these arguments the route would
  // be refused before it ever looked at the port.
  ASSERT_TRUE(clientdaemon::SaveArgs(*dir, {"connect", "--state", dir_, "--foreground"}));
  auto r = handoffDirectDesktopTunnel(core::Background(), dir_, runtimeObservation{}, ownership{});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), fmt::format("the engine port 127.0.0.1:{} is in use", port));
  // The port wait uses up its full 30 s on the fake clock. Nothing sleeps before it, so the phase
  // and the total both show 30000 ms while the preflight shows 0.
  EXPECT_EQ(lines_, Line("preflight", "ok") + formatDesktopHandoffTiming("runtime_replace", "failed", 30000ms) + "\n" +
                        formatDesktopHandoffTiming("total", "failed", 30000ms) + "\n");
}

TEST(DesktopCLILink, AnswersForThisPackaging) {
  auto status = testutil::RunInProcess({"desktop-cli-link", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto j = nlohmann::ordered_json::parse(status.out);
  EXPECT_EQ(j["schema"], kDesktopCLILinkSchema);
  // Compared as text to pin the key order as well, and to show that the empty strings of the
  // status leave no keys behind.
  EXPECT_EQ(j["data"].dump(), R"({"supported":false,"installed":false,"owned":false,"conflict":false})");
  EXPECT_EQ(testutil::RunInProcess({"desktop-cli-link", "status"}).out,
            "this packaging does not use the macOS desktop command-line link\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first three are refused by the command itself, the last by the argument count before the
  // command runs; all of them exit with status 2.
  const Case refusals[] = {
      {{"install"}, "zanthera: the desktop command-line link is only used on macOS\n"},
      {{"remove"}, "zanthera: the desktop command-line link is only used on macOS\n"},
      {{"link"}, "zanthera: action must be status, install, or remove\n"},
      {{"status", "install"}, "zanthera: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"desktop-cli-link"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testutil::RunInProcess(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace zanthera::cmd

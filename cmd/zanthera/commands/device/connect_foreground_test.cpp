// The daemon's start (`connect --foreground`) in this process, against the
// fake control plane on loopback, up to the hand-over to the main loop,
// which a seam records. The applier is a recording stand-in, so no
// interface is created; systemctl is a script on PATH that reports no
// supervised daemon.
//
//   runDaemonStart ──Connect/HTTP──▶ fakecontrol 127.0.0.1:<port>
//        │ stop watcher (daemon-stop.request, 100 ms)
//        └─▶ enterDeviceLoop (recorded)

#include "cmd/zanthera/commands/device/connect_foreground.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/connect_fixture_test.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/clock.h"
#include "device/coord/lock.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/process_runtime.h"
#include "device/session/session.h"
#include "device/statefile/state_dir.h"
#include "foundations/domain/error.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using fakecontrol::Reply;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Brings nothing up: hands the transport applier out.
class StandInHost : public hostApplier {
 public:
  explicit StandInHost(std::shared_ptr<zantheraclient::Applier> transport) : transport_(std::move(transport)) {}
  const applierConfig& Config() const override { return config_; }
  void Detach() override {}
  std::shared_ptr<zantheraclient::Applier> Transport() const override { return transport_; }

 private:
  applierConfig config_{.Device = "za0", .ForceUserspace = true};
  std::shared_ptr<zantheraclient::Applier> transport_;
};

// What the main loop was handed, and what it saw of the tunnel-action lock.
struct LoopCall {
  std::string stateDir, interfaceName, runConfigDigest, identityNode;
  std::vector<std::string> controlBaseURLs;
  bool haveClient = false, haveFactory = false, haveHost = false;
  bool lockFreeBeforeRelease = false, lockFreeAfterRelease = false;
};

class DaemonStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "the daemon needs root";
    state_ = tmp_ / "state";
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    WriteAll(bin_ / "systemctl", "#!/bin/sh\nexit 3\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
    path_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"PATH", bin_.Path() + ":" + std::getenv("PATH")}});
    SetEnv(std::nullopt);

    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id);
    id->WorkerID = testfx::kDevice;
    id->AccountID = "acct_1";
    ASSERT_TRUE(id->Save(state_));
    WriteSession();

    v1::EnsureWorkerResponse worker;
    worker.mutable_worker()->set_id(testfx::kWorker);
    worker.mutable_worker()->set_state(v1::WORKER_STATE_READY);
    cp_->On(std::string(zantherav1connect::kWorkerServiceEnsureWorkerProcedure), Reply::Message(worker));
    auto reply = testfx::ConfigReply();
    auto* second = testfx::fx::AddPeer(*reply.mutable_config(), "wkr_2", "10.20.30.13", 'c');
    testfx::fx::AddEndpoint(second, v1::TRANSPORT_WG_UDP, "198.51.100.8", 51820, "ep2");
    config_reply_ = reply;
    testfx::ServeDeviceConfig(*cp_, [this](const fakecontrol::Received&) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_reply_; });
      return Reply::Message(config_reply_);
    });
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      hold_reply_ = false;
    }
    cv_.notify_all();
  }

  void WriteSession() {
    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((state_ + "/session.json").c_str(), 0600);
  }

  // ZANTHERA_CONNECT_START_PARENT as the start path reads it.
  void SetEnv(std::optional<std::string> parent) {
    vars_.reset();
    vars_.emplace(std::initializer_list<testsupport::EnvVars::value_type>{
        // Another spelling of the same fake: a probe-free override the
        // start path takes unless its parent resolved the URL already.
        {"ZANTHERA_CONTROL_URL", fmt::format("http://localhost:{}", cp_->Port())},
        {"ZANTHERA_STATE_DIR", std::nullopt},
        {"ZANTHERA_MANAGED_BY", std::nullopt},
        {"SUDO_UID", std::nullopt},
        {"PKEXEC_UID", std::nullopt},
        {"ZANTHERA_CONNECT_START_PARENT", std::move(parent)}});
  }

  core::Result<void> Start() {
    connectOptions opts;
    opts.state = state_;
    opts.foreground = true;
    return runDaemonStart(
        core::Background(),
        [this](std::string_view s) -> core::Result<void> {
          std::lock_guard lock(out_mu_);
          out_ += s;
          return core::Ok();
        },
        opts);
  }
  std::string Out() {
    std::lock_guard lock(out_mu_);
    return out_;
  }

  static bool LockFree(const std::string& dir) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::milliseconds(100));
    auto r = clientcoord::AcquireTunnelAction(ctx, dir);
    return r.has_value();
  }

  testsupport::TempDir tmp_, bin_;
  std::string state_;
  std::optional<testsupport::ScopedProcessEnv> path_;
  std::optional<testsupport::ScopedEnv> vars_;
  v1::GetNetworkConfigResponse config_reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_reply_ = false;  // guarded by mu_
  std::mutex out_mu_;
  std::string out_;

  std::shared_ptr<testfx::RecordingApplier> applier_ = std::make_shared<testfx::RecordingApplier>();
  std::optional<LoopCall> loop_;
  core::ScopedOverride<core::Result<std::shared_ptr<hostApplier>>(const applierConfig&)> host_{
      makeApplier, [this](const applierConfig&) -> core::Result<std::shared_ptr<hostApplier>> {
        return std::make_shared<StandInHost>(applier_);
      }};
  core::ScopedOverride<core::Result<void>(deviceLoopArgs)> loop_seam_{
      enterDeviceLoop, [this](deviceLoopArgs args) -> core::Result<void> {
        LoopCall call{.stateDir = args.stateDir,
                      .interfaceName = args.interfaceName,
                      .runConfigDigest = args.runConfigDigest,
                      .identityNode = args.identity ? args.identity->WorkerID : "",
                      .controlBaseURLs = args.controlBaseURLs,
                      .haveClient = args.client != nullptr,
                      .haveFactory = static_cast<bool>(args.controlClientFactory),
                      .haveHost = args.host != nullptr};
        call.lockFreeBeforeRelease = LockFree(args.stateDir);
        if (args.releaseTunnelActionLock) args.releaseTunnelActionLock();
        call.lockFreeAfterRelease = LockFree(args.stateDir);
        loop_ = call;
        return core::Ok();
      }};
  std::vector<std::string> deleted_;  // interfaces the start path removed
  core::ScopedOverride<core::Result<bool>(std::string_view, std::string_view)> delete_link_{
      deleteTunnelLink, [this](std::string_view name, std::string_view) -> core::Result<bool> {
        deleted_.emplace_back(name);
        return true;
      }};
  core::ScopedOverride<bool(const std::string&)> no_desktop_{desktopSessionPresent,
                                                             [](const std::string&) { return false; }};
  core::ScopedOverride<core::Result<std::string>(const gsettingsRun&)> no_gsettings_{
      runGSettings, [](const gsettingsRun&) -> core::Result<std::string> {
        return core::Fail("gsettings is not available to tests");
      }};
  // Last, so that it stops (and its handlers finish) before anything they
  // use goes away.
  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DaemonStartTest, BringsTunnelUpAndHandsOverToLoop) {
  ASSERT_TRUE(Start()) << Out();
  ASSERT_TRUE(loop_);
  EXPECT_EQ(loop_->stateDir, state_);
  EXPECT_EQ(loop_->interfaceName, "za0");
  EXPECT_EQ(loop_->identityNode, testfx::kDevice);
  EXPECT_EQ(loop_->runConfigDigest, runConfigDigest(testfx::kDevice, "acct_1", "za0", state_));
  EXPECT_TRUE(loop_->haveClient);
  EXPECT_TRUE(loop_->haveFactory);
  EXPECT_TRUE(loop_->haveHost);  // detached on the way out
  // The egress canaries start with the control plane this device talks to.
  auto session = clientsession::DecodeSession(ReadAll(state_ + "/session.json"));
  ASSERT_TRUE(session);
  ASSERT_FALSE(loop_->controlBaseURLs.empty());
  EXPECT_EQ(loop_->controlBaseURLs.front(), session->ControlURL);
  ASSERT_EQ(applier_->applied.size(), 1u);
  EXPECT_EQ(applier_->applied[0].Peers.size(), 2u);
  EXPECT_TRUE(deleted_.empty());  // the loop owns the interface now

  const std::string out = Out();
  EXPECT_TRUE(Has(out, fmt::format("zanthera {} daemon starting (pid {})\n", programVersion(), ::getpid()))) << out;
  EXPECT_TRUE(Has(out, "fetching your workspace network config …\n"));
  EXPECT_TRUE(Has(out, "connected: za0 is 10.20.30.12/32 (config v7, 2 peers)\n")) << out;
  const std::string key = state_ + "/id_ed25519";
  EXPECT_TRUE(Has(out, fmt::format("  {:<22} ssh -i {} zanthera@10.20.30.11\n", testfx::kWorker, key))) << out;
  EXPECT_TRUE(Has(out, fmt::format("  {:<22} ssh -i {} zanthera@10.20.30.13\n", "wkr_2", key))) << out;

  // The compiled overlay address is stored in the identity.
  auto id = zantheraclient::LoadOrCreate(state_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->OverlayIP, "10.20.30.12");
  auto attempt = startAttemptStore(state_).Read();
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->failed);
  EXPECT_EQ(attempt->phase, clientdaemon::kPhaseBringingUpTunnel);
}

// The starting parent holds the tunnel-action lock and has resolved the
// control plane and the Worker; only the id of the real parent counts.
TEST_F(DaemonStartTest, StartParentCountsOnlyWhenItIsTheParent) {
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    bool inherited;
  };
  const std::vector<Case> cases = {
      {"the parent's id", std::to_string(::getppid()), true},
      {"another id", std::to_string(::getppid() + 1), false},
      {"this process's own id", std::to_string(::getpid()), false},
      {"not a number", "x", false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(c.parent);
    WriteSession();
    loop_.reset();
    cp_->ClearRequests();
    out_.clear();
    ASSERT_TRUE(Start()) << Out();
    ASSERT_TRUE(loop_);
    // A daemon that took the lock holds it until the loop releases it.
    EXPECT_EQ(loop_->lockFreeBeforeRelease, c.inherited);
    EXPECT_TRUE(loop_->lockFreeAfterRelease);
    EXPECT_EQ(cp_->Requests(zantherav1connect::kWorkerServiceEnsureWorkerProcedure).size(), c.inherited ? 0u : 1u);
    EXPECT_EQ(Has(Out(), "primary control plane unreachable — using the backup route\n"), !c.inherited) << Out();
  }
}

TEST_F(DaemonStartTest, SecondForegroundDaemonIsRefused) {
  testutil::DaemonStandIn first(state_);
  first.Start();
  ASSERT_GT(first.pid(), 0);
  auto r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 2);
  const auto* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Msg, fmt::format("a tunnel daemon is already running (pid {})", first.pid()));
  EXPECT_EQ(e->Hint, "run `sudo zanthera disconnect` before `connect --foreground`");
  EXPECT_FALSE(loop_);
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure).empty());
  // Nothing changed: no start attempt of ours, the first daemon's wg.pid stays.
  EXPECT_FALSE(fs::exists(state_ + "/start-attempt.json"));
  EXPECT_EQ(ReadAll(state_ + "/wg.pid"), std::to_string(first.pid()) + "\n");
}

TEST_F(DaemonStartTest, StopRequestDuringFetchExitsCleanly) {
  {
    std::lock_guard lock(mu_);
    hold_reply_ = true;
  }
  auto done = std::async(std::launch::async, [this] { return Start(); });
  ASSERT_TRUE(cp_->WaitForRequests(1, std::chrono::seconds(10)));
  for (int i = 0; i < 200 && cp_->Requests(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(cp_->Requests(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure).size(), 1u);
  auto sd = clientstatefile::StateDir::Open(state_);
  ASSERT_TRUE(sd);
  ASSERT_TRUE(clientdaemon::RequestStop(*sd, ::getpid()));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(loop_);
  EXPECT_TRUE(applier_->applied.empty());
  EXPECT_FALSE(fs::exists(state_ + "/daemon-stop.request"));  // consumed
  auto attempt = startAttemptStore(state_).Read();
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->failed);
  EXPECT_EQ(attempt->phase, clientdaemon::kPhaseFetchingConfig);
}

TEST_F(DaemonStartTest, FailuresBeforeTheLoopAreRecorded) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int code;
    std::string message;
    std::vector<std::string> deleted;  // the interface goes when it may exist
  };
  const std::vector<Case> cases = {
      {"no network document",
       [this] { config_reply_ = v1::GetNetworkConfigResponse(); },
       5,
       "control plane returned no network config",
       {}},
      {"the applier refuses", [this] { applier_->fail = true; }, 5, "device refused the configuration", {"za0"}},
  };
  const auto good = config_reply_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_reply_ = good;
    applier_->fail = false;
    deleted_.clear();
    c.arrange();
    auto r = Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_FALSE(loop_);
    auto attempt = startAttemptStore(state_).Read();
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->failed);
    EXPECT_EQ(attempt->message, c.message);
    EXPECT_EQ(deleted_, c.deleted);
    // The lock this daemon took is released on the way out.
    EXPECT_TRUE(LockFree(state_));
  }
}

TEST_F(DaemonStartTest, ControlClientFactoryFollowsAndStoresTheControlPlane) {
  const std::string moved = fmt::format("http://localhost:{}", cp_->Port());
  auto identity = std::make_shared<zantheraclient::Identity>(*zantheraclient::LoadOrCreate(state_));
  auto factory = controlClientFactory(state_, cp_->BaseURL(), identity);
  auto client = factory(core::Background());
  ASSERT_NE(client, nullptr);
  auto stored = clientsession::DecodeSession(ReadAll(state_ + "/session.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ControlURL, moved);
  // The client it made talks to the control plane it now holds.
  auto reply = client->FetchDeviceConfig(core::Background(), 0, "", nullptr, programVersion(), {}, true);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->config().version(), 7u);
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// The ids of the running children of `pid` (empty when it has none yet).
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(testsupport::ReadAll(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t child = 0; in >> child;) out.push_back(child);
  return out;
}

// Running: exists and is not a zombie.
bool Running(pid_t pid) {
  std::string stat = testsupport::ReadAll(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The stand-in is one process, which a scan for daemons counts once: it
// starts no child (a fork's copy of it before an exec would look like a
// second daemon), and stopping it ends it.
TEST(DaemonStandIn, OneProcessThatStopEnds) {
  testsupport::TempDir tmp;
  testutil::DaemonStandIn daemon(tmp.Path());
  daemon.Start();
  const pid_t pid = daemon.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(clientdaemon::ProcessRuntime{}.IsDaemonProcess(pid));
  // It is waiting by now; a child would have shown within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ChildrenOf(pid).empty());
  EXPECT_TRUE(Running(pid));
  daemon.Stop();
  EXPECT_FALSE(Running(pid));
  EXPECT_EQ(::kill(pid, 0), -1) << "the stand-in " << pid << " was not reaped";
}

// In a namespace of its own with what a daemon killed in TUN mode leaves
// (its redirect table refuses the control plane's connections): the start
// removes it before it reaches the control plane, and leaves another program's table.
TEST_F(DaemonStartTest, SweepsLeftoverCaptureBeforeReachingTheControlPlane) {
  if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "nft is not installed";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "zanthera_redirect"},
           {"nft", "add", "table", "inet", "other_fw"},
           {"ip", "rule", "add", "priority", "9001", "lookup", "2022", "protocol", "211"},
       }) {
    auto r = (*ns)->Run(argv);
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + (*ns)->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) << std::strerror(errno);
    ::close(fd);
    (void)Start();  // the fake control plane is outside this namespace
  });
  t.join();
  const std::string out = Out();
  EXPECT_TRUE(Has(out,
                  "removed leftover traffic capture: nftables table inet zanthera_redirect\n"
                  "removed leftover traffic capture: ip rule 9001 (proto 211)\n"))
      << out;
  auto tables = (*ns)->Run({"nft", "list", "tables"});
  ASSERT_TRUE(tables);
  EXPECT_FALSE(Has(*tables, "zanthera_redirect")) << *tables;
  EXPECT_TRUE(Has(*tables, "other_fw")) << *tables;
}

}  // namespace
}  // namespace zanthera::cmd

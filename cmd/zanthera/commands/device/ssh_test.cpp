// `ssh` and the Worker SSH target resolution in this process, against the
// fake control plane on loopback.
//
//   test ──in process──▶ zanthera ssh … --state <tmp>/state
//                            │ ListWorkers over plain HTTP (loopback)
//                            ▼
//                      fakecontrol::Server 127.0.0.1:<port>

#include "cmd/zanthera/commands/device/ssh.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/connect.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "device/session/session.h"
#include "device/ssh/store.h"
#include "foundations/domain/error.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using fakecontrol::Reply;
using testsupport::ReadAll;
using testutil::RunInProcess;

// Resolution accepts a host key that is either empty or exactly 32 bytes, so the length matters
// here and the repeated byte is arbitrary.
const std::string kPin(32, '\x05');

// An empty `ip` or `key` gives a Worker without an overlay address or a host key, which the
// skipping and the not-ready cases rely on.
v1::Worker MakeWorker(const std::string& id, v1::WorkerState state, const std::string& ip, const std::string& key) {
  v1::Worker w;
  w.set_id(id);
  w.set_state(state);
  w.set_overlay_ip(ip);
  w.set_ssh_host_public_key(key);
  return w;
}

// Fixture with its own state directory, home and control plane for each test, so a test may delete
// or corrupt files freely. Commands run in this process and share with the test only the files
// under `state_` and the server's current reply.
class SSHCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started first because the session written below carries the server's address as its control
    // URL.
    cp_ = fakecontrol::Server::StartHTTP();
    state_ = tmp_ / "state";
    fs::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
    fs::create_directory(tmp_ / "home");
    // Placeholder text is enough: no test here starts a real ssh, and resolution succeeds with a
    // file that holds no usable key.
    testsupport::WriteAll(state_ + "/id_ed25519", "key");
    // Signed in with an access token good for another hour, so resolution can send `access-1` as
    // it is.
    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod((state_ + "/session.json").c_str(), 0600);
    // The default list of one usable Worker; a test that needs another calls Workers again.
    Workers({MakeWorker("wkr_A", v1::WORKER_STATE_READY, "10.64.0.2", kPin)});
  }

  // Sets the reply for the ListWorkers calls that follow, so a test can change what the control
  // plane says between two commands. An empty list gives a successful reply with no Workers, not
  // an error.
  void Workers(const std::vector<v1::Worker>& list) {
    v1::ListWorkersResponse res;
    for (const auto& w : list) *res.add_workers() = w;
    cp_->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure), Reply::Message(res));
  }

  // `--state` goes last, after the subcommand and its own flags, so callers pass only the part
  // under test.
  testutil::InProcessRun Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--state", state_});
    return RunInProcess(args);
  }

  // Built anew on each call from the path alone, so it sees what the last command left on disk.
  clientssh::Store Store() const { return clientssh::NewStore(state_, nullptr); }

  // Declared before `env_`, whose initializer already needs the temporary path.
  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<fakecontrol::Server> cp_;
  // HOME points into the temporary directory so that setup edits a config there and not the one of
  // whoever runs the tests. The sudo and pkexec variables are cleared because they would make the
  // command act for another user's home.
  testsupport::ScopedEnv env_{{{"HOME", tmp_ / "home"},
                               {"SUDO_UID", std::nullopt},
                               {"SUDO_USER", std::nullopt},
                               {"PKEXEC_UID", std::nullopt},
                               {"ZANTHERA_STATE_DIR", std::nullopt}}};
};

// The steps after the table depend on their order: the session file is removed first and the key
// second, and nothing restores them.
TEST_F(SSHCommand, ResolutionPicksTheFirstUsableWorker) {
  const std::string key_path = state_ + "/id_ed25519";
  // An empty `want_id` selects the failure branch; in the successful rows `code` and `msg` are not
  // read, hence 0 and nullptr.
  struct Case {
    const char* name;
    std::vector<v1::Worker> workers;
    std::string want_id;  // empty: the error below
    domain::Code code;
    const char* msg;
  } cases[] = {
      {"destroyed and address-less are skipped",
       {MakeWorker("wkr_D", v1::WORKER_STATE_DESTROYED, "10.64.0.9", kPin),
        MakeWorker("wkr_N", v1::WORKER_STATE_PROVISIONING, "", kPin),
        MakeWorker("wkr_B", v1::WORKER_STATE_READY, "10.64.0.3", kPin)},
       "wkr_B",
       0,
       nullptr},
      {"an empty pin passes", {MakeWorker("wkr_E", v1::WORKER_STATE_READY, "10.64.0.4", "")}, "wkr_E", 0, nullptr},
      {"a 31-byte key on the first usable Worker fails even if a later one is fine",
       {MakeWorker("wkr_M", v1::WORKER_STATE_READY, "10.64.0.5", std::string(31, 'k')),
        MakeWorker("wkr_B", v1::WORKER_STATE_READY, "10.64.0.3", kPin)},
       "",
       5,
       "control plane returned a malformed Worker SSH identity"},
      {"only destroyed Workers",
       {MakeWorker("wkr_D", v1::WORKER_STATE_DESTROYED, "10.64.0.9", kPin)},
       "",
       2,
       "no worker to ssh into yet"},
      {"none", {}, "", 2, "no worker to ssh into yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workers(c.workers);
    auto t = resolveSSHTarget(core::Background(), state_);
    if (!c.want_id.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->WorkerID, c.want_id);
      EXPECT_EQ(t->KeyPath, key_path);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(domain::CodeOf(t.error()), c.code);
    EXPECT_EQ(domain::Find(t.error())->Msg, c.msg);
  }
  // Entry 0 is the request of the first table case; its bearer is the access token stored in
  // session.json.
  EXPECT_EQ(cp_->Requests(zantherav1connect::kWorkerServiceListWorkersProcedure).at(0).headers.Get("Authorization"),
            "Bearer access-1");

  // A Worker asked for by id, and one that is not there.
  Workers({MakeWorker("wkr_A", v1::WORKER_STATE_READY, "10.64.0.2", kPin),
           MakeWorker("wkr_B", v1::WORKER_STATE_READY, "10.64.0.3", kPin)});
  auto b = resolveWorkerSSHTarget(core::Background(), state_, "wkr_B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->IP, "10.64.0.3");
  EXPECT_EQ(domain::CodeOf(resolveWorkerSSHTarget(core::Background(), state_, "wkr_Z").error()), 2);

  // No session: code 3; no key: code 3 with the connect hint.
  fs::remove(state_ + "/session.json");
  // The key file is still there, so this failure can only come from the session.
  auto no_session = resolveSSHTarget(core::Background(), state_);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(domain::CodeOf(no_session.error()), 3);
  EXPECT_EQ(domain::Find(no_session.error())->Msg, "this device is not logged in");
  fs::remove(key_path);
  // Both files are missing now and both failures have code 3; the message shows that the key is
  // checked before the session.
  auto no_key = resolveSSHTarget(core::Background(), state_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(domain::CodeOf(no_key.error()), 3);
  EXPECT_EQ(domain::Find(no_key.error())->Msg, "this device has no SSH key yet");
  EXPECT_EQ(domain::Find(no_key.error())->Hint, "`sudo zanthera connect` registers this machine and writes the key");
}

TEST_F(SSHCommand, ShowSetupAndRemove) {
  auto shown = Run({"ssh"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "ssh -i " + state_ +
                           "/id_ed25519 zanthera@10.64.0.2\n"
                           "make it `ssh zanthera` — and usable by scp and editors — with `zanthera ssh setup`\n");
  EXPECT_FALSE(fs::exists(Store().TargetPath())) << "showing writes nothing";

  auto removed = Run({"ssh", "setup", "--remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "nothing to remove: `zanthera ssh setup` had not been run\n");

  auto first = Run({"ssh", "setup"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "done — `ssh zanthera` now opens a shell on your worker\n"
            "scp, rsync and editor remote modes understand the same name\n");
  const std::string user_config = tmp_ / "home/.ssh/config";
  // SetUp made only the home directory, so setup had to create `.ssh/config` itself and the file
  // holds nothing but the marker and the Include line.
  EXPECT_EQ(ReadAll(user_config), std::string(clientssh::kIncludeMarker) + "\nInclude " + state_ + "/ssh_config\n");
  auto second = Run({"ssh", "setup"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "refreshed — `ssh zanthera` was already set up\n"
            "scp, rsync and editor remote modes understand the same name\n");

  auto configured = Run({"ssh"});
  EXPECT_EQ(configured.out,
            "ssh zanthera\n(scp, rsync and editor remote modes work with the same name;\n"
            " `zanthera ssh setup --remove` undoes it)\n");
  auto json = Run({"--json", "ssh"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["schema"], "zanthera.cli.ssh/v1");
  EXPECT_EQ(doc["data"], nlohmann::json::parse(R"({"configured":true,"alias":"zanthera","command":"ssh zanthera"})"));

  // A corrupt stored target is resolved again.
  testsupport::WriteAll(Store().TargetPath(), "{broken");
  Workers({});
  // Status 2 is the proof: with the stored target unreadable the command asks the control plane,
  // which now lists no Worker.
  EXPECT_EQ(Run({"ssh"}).status, 2);

  // The target is still corrupt and the Worker list still empty, so removal must depend on
  // neither.
  auto undo = Run({"ssh", "setup", "--remove"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out, "removed — `ssh zanthera` no longer resolves\n");
  EXPECT_EQ(ReadAll(user_config), "");
  for (const auto& p : {Store().ConfigPath(), Store().KnownHostsPath(), Store().TargetPath()}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST_F(SSHCommand, SetupWaitsForTheHostKeyAndTerminalForSetup) {
  // An empty host key passes resolution, so plain `ssh` can still print a command, but setup
  // refuses because it has no key to pin.
  Workers({MakeWorker("wkr_E", v1::WORKER_STATE_READY, "10.64.0.4", "")});
  auto shown = Run({"ssh"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  auto setup = Run({"ssh", "setup"});
  EXPECT_EQ(setup.status, 2);
  EXPECT_NE(setup.err.find("Worker SSH identity is not ready yet"), std::string::npos) << setup.err;
  EXPECT_NE(setup.err.find("wait a few seconds for the Worker heartbeat"), std::string::npos) << setup.err;
  auto terminal = Run({"ssh", "terminal"});
  EXPECT_EQ(terminal.status, 2);
  EXPECT_NE(terminal.err.find("SSH is not set up on this device"), std::string::npos) << terminal.err;
  EXPECT_EQ(Run({"ssh", "extra"}).status, 2);
}

TEST_F(SSHCommand, RefreshAfterConnectFollowsTheWorker) {
  refreshManagedSSHConfig(core::Background(), state_);
  EXPECT_FALSE(fs::exists(Store().TargetPath())) << "nothing without ssh setup";
  ASSERT_EQ(Run({"ssh", "setup"}).status, 0);
  Workers({MakeWorker("wkr_A", v1::WORKER_STATE_READY, "10.64.0.7", kPin)});
  refreshManagedSSHConfig(core::Background(), state_);
  auto t = Store().Load();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->IP, "10.64.0.7");
  EXPECT_NE(ReadAll(Store().ConfigPath()).find("\tHostName 10.64.0.7\n"), std::string::npos);
  // A failing control plane leaves the files as they were.
  cp_->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure),
          Reply::Error(connect::Code::kUnavailable, "down"));
  // The refresh returns nothing, so the unchanged address in the store is the only sign that the
  // failure did no harm.
  refreshManagedSSHConfig(core::Background(), state_);
  EXPECT_EQ(Store().Load()->IP, "10.64.0.7");
}

TEST(SSHTerminalArgs, SevenOrNine) {
  // Three `-o` pairs and the alias make seven. An unanswered keepalive every 30 s, four times,
  // lets ssh give up on a dead connection after about two minutes.
  EXPECT_EQ(sshTerminalArgs(false), (std::vector<std::string>{"-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=30",
                                                              "-o", "ServerAliveCountMax=4", "zanthera"}));
  auto plain = sshTerminalArgs(true);
  ASSERT_EQ(plain.size(), 9u);
  // `-t` is needed because ssh allocates no terminal by default when it is given a remote command.
  EXPECT_EQ(plain[7], "-t");
  // A single argument with `$SHELL` unexpanded, so the Worker's shell resolves it and not the
  // local side; `exec` then replaces that shell with an interactive login shell.
  EXPECT_EQ(plain[8], "ZANTHERA_NO_TMUX=1 exec \"$SHELL\" -il");
}

}  // namespace
}  // namespace zanthera::cmd

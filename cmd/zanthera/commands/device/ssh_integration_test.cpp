// `ssh setup`, `ssh terminal` and `worker home` as the program runs them,
// with the system's own ssh, against a real sshd on a Worker namespace.
//
//   device namespace (this test, private /root)      Worker namespace 10.64.0.2
//   zanthera ssh … ──ssh zanthera──────────────────▶ sshd :22 (testing/workersshd)
//   zanthera worker home ──pinned SSH, za home login ▶ stub za
//                        ──GET /home────────────────▶ python3 -m http.server :9916
//   fakecontrol 127.0.0.1 (ListWorkers)              recording xdg-open on PATH

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/push.h"
#include "cmd/zanthera/commands/device/signed_in_worker_test.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/process.h"
#include "device/session/session.h"
#include "device/ssh/store.h"
#include "device/state/snapshot.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using fakecontrol::Reply;
using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr char kWorkerID[] = "wkr_01INTEGRATION";
const std::string kTicket = "0123456789abcdef0123456789abcdef0123456789abcdef";

class SSHWithWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: namespaces and a private /root";
    if (::access("/usr/sbin/sshd", X_OK) != 0 || core::LookPath("ssh").empty()) {
      ZA_SKIP_MISSING() << "sshd or ssh (openssh-server, openssh-client) is not installed";
    }
    // The real ssh reads root's ~/.ssh/config from the user database's home:
    // a private, empty /root keeps the machine's own untouched. The program
    // as root searches a fixed PATH, so the recording xdg-open goes into a
    // private /usr/local/bin.
    ASSERT_TRUE(netns::PrivateMounts({"/root", "/usr/local/bin"}));
    state_ = tmp_ / "state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    Tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", state_ + "/id_ed25519"});
    std::string pub = ReadAll(state_ + "/id_ed25519.pub");
    pub.erase(pub.find_last_not_of(" \n") + 1);
    opts_.authorized_key = pub;
    opts_.programs["za"] = "printf 'http://10.64.0.2:9916/home#login=" + kTicket +
                           "\\nThis owner login link expires in 2 minutes and can be used once. Do not share it.\\n'";
    auto w = workersshd::WorkerSSHD::Start(tmp_ / "worker", opts_);
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);

    cp_ = fakecontrol::Server::StartHTTP();
    testutil::ListOneWorker(*cp_, kWorkerID, workersshd::kWorkerIP, worker_->Pin());
    testutil::WriteSignedInSession(state_, cp_->BaseURL());

    bin_ = "/usr/local/bin";
    WriteAll(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + tmp_ / "opened" + "\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
  }

  std::string Tool(const std::vector<std::string>& argv) {
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }

  testutil::ProgramRun Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--state", state_});
    return testutil::RunProgram(ZANTHERA_BINARY, args, "",
                                std::vector<std::string>{"HOME=/root", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin"});
  }

  // Run with standard input and output on a terminal of its own (script(1)
  // gives it a pseudo-terminal); standard error stays apart.
  testutil::ProgramRun RunInTerminal(std::vector<std::string> args) {
    std::string line = std::string(ZANTHERA_BINARY);
    args.insert(args.end(), {"--state", state_});
    for (const auto& a : args) line += " '" + a + "'";
    line += " 2>" + (tmp_ / "terminal.err");
    auto r =
        testutil::RunProgram("/usr/bin/script", {"-qefc", line, "/dev/null"}, "",
                             std::vector<std::string>{"HOME=/root", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin"});
    r.err = ReadAll(tmp_ / "terminal.err");
    return r;
  }

  int SSH(const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "zanthera"};
    argv.insert(argv.end(), more.begin(), more.end());
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
    if (r) return 0;
    const auto* f = r.error().Find<core::ProcessFailure>();
    return f ? f->exit_code : -1;
  }

  testsupport::TempDir tmp_;
  std::string state_, bin_;  // bin_: the private /usr/local/bin
  workersshd::Options opts_;
  std::unique_ptr<workersshd::WorkerSSHD> worker_;
  std::unique_ptr<fakecontrol::Server> cp_;
};

TEST_F(SSHWithWorker, SetupMakesSSHZantheraWork) {
  auto setup = Run({"ssh", "setup"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  auto g = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"ssh", "-G", "zanthera"}});
  ASSERT_TRUE(g) << g.error().Message();
  for (const std::string& line :
       {std::string("hostname 10.64.0.2"), std::string("user zanthera"), "identityfile " + state_ + "/id_ed25519",
        // ssh -G shows the alias lower-cased.
        std::string("hostkeyalias wkr_01integration"), "userknownhostsfile " + state_ + "/ssh_known_hosts",
        std::string("stricthostkeychecking true")}) {
    EXPECT_NE(g->find("\n" + line + "\n"), std::string::npos) << line << "\n" << *g;
  }
  EXPECT_EQ(SSH({"true"}), 0) << worker_->Log();
  // Another host key than the pinned one: ssh refuses it.
  ASSERT_TRUE(worker_->Restart(true, opts_));
  EXPECT_EQ(SSH({"true"}), 255);
}

TEST_F(SSHWithWorker, TerminalRetriesQuickExitsThenGivesUp) {
  ASSERT_EQ(Run({"ssh", "setup"}).status, 0);
  auto kill_opts = opts_;
  kill_opts.extra_config = {"ForceCommand kill -9 $PPID"};
  ASSERT_TRUE(worker_->Restart(false, kill_opts));
  // Without a terminal it ends at once, before any attempt.
  const auto started = std::chrono::steady_clock::now();
  auto term = Run({"ssh", "terminal"});
  EXPECT_EQ(term.status, 2) << term.out << term.err;
  EXPECT_NE(term.err.find("the Worker terminal needs a terminal"), std::string::npos) << term.err;
  EXPECT_EQ(term.out.find("retrying"), std::string::npos) << term.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  term = RunInTerminal({"ssh", "terminal"});
  EXPECT_EQ(term.status, 5) << term.out << term.err;
  EXPECT_NE(term.out.find("retrying in 1s (2 of 3)"), std::string::npos) << term.out;
  EXPECT_NE(term.out.find("retrying in 2s (3 of 3)"), std::string::npos) << term.out;
  EXPECT_NE(term.err.find("ended the shell session immediately, 3 times in a row"), std::string::npos) << term.err;

  auto exit_opts = opts_;
  exit_opts.extra_config = {"ForceCommand exit 3"};
  ASSERT_TRUE(worker_->Restart(false, exit_opts));
  term = RunInTerminal({"ssh", "terminal", "--plain"});
  EXPECT_EQ(term.status, 0) << term.out << term.err;
  EXPECT_EQ(term.out.find("retrying"), std::string::npos) << term.out;

  // A stored target that does not load is resolved and written again.
  const auto store = clientssh::NewStore(state_, nullptr);
  WriteAll(store.TargetPath(), "{corrupt");
  term = RunInTerminal({"ssh", "terminal"});
  EXPECT_EQ(term.status, 0) << term.out << term.err;
  EXPECT_TRUE(store.Load()) << ReadAll(store.TargetPath());
}

TEST_F(SSHWithWorker, WorkerHomeOpensTheLoginLink) {
  fs::create_directory(tmp_ / "www");
  WriteAll(tmp_ / "www/home", "<html>Worker Home</html>\n");
  ASSERT_TRUE(worker_->StartHome(tmp_ / "www"));
  clientstate::Snapshot snap;
  snap.instance_id = "1-1";
  snap.connection_state = "connected";
  snap.written_at_unix = core::UnixSeconds(core::WallNow());
  WriteAll(state_ + "/daemon-status.json", clientstate::MarshalSnapshot(snap));

  const std::string link = "http://10.64.0.2:9916/home#login=" + kTicket;
  auto printed = Run({"worker", "home"});
  ASSERT_EQ(printed.status, 0) << printed.err << worker_->Log();
  EXPECT_EQ(printed.out,
            link + "\nThis owner login link expires in 2 minutes and can be used once. Do not share it.\n");

  auto opened = Run({"--json", "worker", "home", "--open"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto doc = nlohmann::json::parse(opened.out);
  EXPECT_EQ(doc["data"],
            nlohmann::json({{"worker_id", kWorkerID}, {"opened", true}, {"url", "http://10.64.0.2:9916/home"}}));
  EXPECT_EQ(ReadAll(tmp_ / "opened"), link + "\n");
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// As root for a user (sudo), the Include line is written with the user's
// own rights, on decoy files: a link the user planted to a root-only file
// is not followed with root's, and a link to the user's own file (a
// dotfiles checkout) is written through and kept, as for the user.
class SSHSetupAsRoot : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to act for another user";
    ASSERT_EQ(::chmod(tmp_.Path().c_str(), 0755), 0);
    home_ = tmp_ / "home";
    state_ = home_ + "/.zanthera";
    for (const std::string& d : {home_, home_ + "/.ssh", state_}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
      ASSERT_EQ(::chown(d.c_str(), kUser, kUser), 0);
    }
    testsupport::WriteAll(state_ + "/id_ed25519", "key");
    cp_ = fakecontrol::Server::StartHTTP();
    v1::ListWorkersResponse list;
    auto* w = list.add_workers();
    w->set_id("wkr_ROOT");
    w->set_state(v1::WORKER_STATE_READY);
    w->set_overlay_ip("10.64.0.2");
    w->set_ssh_host_public_key(std::string(32, 'p'));
    cp_->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure), fakecontrol::Reply::Message(list));
    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    for (const std::string& f : {state_ + "/id_ed25519", state_ + "/session.json"}) {
      ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
      ASSERT_EQ(::chown(f.c_str(), kUser, kUser), 0);
    }
  }

  testutil::InProcessRun RunSetup(std::vector<std::string> more = {}) {
    core::ScopedOverride<std::optional<std::string>(const std::string&)> home(
        UserHomeByName, [this](const std::string&) -> std::optional<std::string> { return home_; });
    std::vector<std::string> args = {"ssh", "setup", "--state", state_};
    args.insert(args.end(), more.begin(), more.end());
    return testutil::RunInProcess(args);
  }

  testsupport::TempDir tmp_;
  std::string home_, state_;
  std::unique_ptr<fakecontrol::Server> cp_;
  testsupport::ScopedEnv env_{{{"SUDO_UID", "65534"},
                               {"SUDO_GID", "65534"},
                               {"SUDO_USER", "nobody"},
                               {"PKEXEC_UID", std::nullopt},
                               {"HOME", "/root"},
                               {"ZANTHERA_STATE_DIR", std::nullopt}}};
};

TEST_F(SSHSetupAsRoot, ALinkToARootOnlyFileIsReadWithTheUsersRights) {
  const std::string decoy = tmp_ / "shadow";
  testsupport::WriteAll(decoy, "root:secret-hash:19000::::::\n");
  ASSERT_EQ(::chmod(decoy.c_str(), 0600), 0);
  const std::string config = home_ + "/.ssh/config";
  ASSERT_EQ(::symlink(decoy.c_str(), config.c_str()), 0);
  auto r = RunSetup();
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.err.find(config + " is a symbolic link to " + decoy + ", which is not owned by the invoking user"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::ReadAll(decoy), "root:secret-hash:19000::::::\n");

  // In a directory only root may search, the link cannot even be followed.
  ASSERT_EQ(::mkdir((tmp_ / "root-only").c_str(), 0700), 0);
  const std::string hidden = tmp_ / "root-only/shadow";
  testsupport::WriteAll(hidden, "root:secret-hash:19000::::::\n");
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::symlink(hidden.c_str(), config.c_str()), 0);
  r = RunSetup();
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.err.find(config + " is a symbolic link that cannot be followed: permission denied"), std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::ReadAll(hidden), "root:secret-hash:19000::::::\n");
  struct stat st {};
  ASSERT_EQ(::lstat(config.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it was";
}

TEST_F(SSHSetupAsRoot, ALinkToTheUsersOwnFileIsWrittenThrough) {
  const std::string dotfiles = home_ + "/dotfiles";
  ASSERT_EQ(::mkdir(dotfiles.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dotfiles.c_str(), kUser, kUser), 0);
  const std::string own = dotfiles + "/ssh-config";
  testsupport::WriteAll(own, "Host mine\r\n\tUser me\r\n");
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  const std::string config = home_ + "/.ssh/config";
  ASSERT_EQ(::symlink(own.c_str(), config.c_str()), 0);
  auto r = RunSetup();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(config.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
  EXPECT_EQ(fs::read_symlink(config), own);
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(testsupport::ReadAll(own), std::string(clientssh::kIncludeMarker) + "\nInclude " + state_ +
                                           "/ssh_config\n\nHost mine\r\n\tUser me\r\n");
  auto again = RunSetup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("refreshed"), std::string::npos) << again.out;
  for (const auto& p : {state_ + "/ssh_config", state_ + "/ssh_known_hosts", state_ + "/ssh_target.json"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
  }

  // Removal takes the Include out where it is: the dotfile comes back byte
  // for byte and the link stays.
  auto removed = RunSetup({"--remove"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("removed"), std::string::npos) << removed.out;
  EXPECT_EQ(testsupport::ReadAll(own), "Host mine\r\n\tUser me\r\n");
  ASSERT_EQ(::lstat(config.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// push through the real sshd: a preview touches nothing, the transfer needs
// the alias, arrives as it was, and a second one is refused by the Worker.
TEST_F(SSHWithWorker, PushCopiesAProjectOnceThroughTheAlias) {
  const std::string proj = tmp_ / "my-site";
  fs::create_directories(proj + "/src/" + std::string(150, 'n') + "/empty");
  WriteAll(proj + "/src/index.html", "<p>hi</p>\n");
  WriteAll(proj + "/zero", "");
  WriteAll(proj + "/ünï.txt", "utf-8\n");
  fs::create_directories(proj + "/node_modules/x");
  WriteAll(proj + "/node_modules/x/y", "skipped");
  const std::string dest = worker_->Home() + "/workspace/my-site";

  auto preview = Run({"push", proj, "--json"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  auto j = nlohmann::json::parse(preview.out);
  EXPECT_EQ(j["schema"], "zanthera.cli.push/v1");
  EXPECT_EQ(j["data"]["transferred"], false);
  EXPECT_TRUE(j["data"]["warnings"].is_array() && j["data"]["warnings"].empty()) << preview.out;
  EXPECT_EQ(j["data"]["excluded_directories"], 1);

  auto no_alias = Run({"push", proj, "--yes"});
  EXPECT_EQ(no_alias.status, 2) << no_alias.err;
  EXPECT_NE(no_alias.err.find("zanthera ssh setup"), std::string::npos) << no_alias.err;
  EXPECT_FALSE(fs::exists(worker_->Home() + "/workspace"));

  ASSERT_EQ(Run({"ssh", "setup"}).status, 0);
  auto pushed = Run({"push", proj, "--yes"});
  ASSERT_EQ(pushed.status, 0) << pushed.err << worker_->Log();
  EXPECT_NE(pushed.out.find("transferred: " + proj + " -> ~/workspace/my-site"), std::string::npos) << pushed.out;
  fs::remove_all(proj + "/node_modules");
  auto diff = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"diff", "-r", proj, dest}});
  EXPECT_TRUE(diff) << diff.error().Message();

  auto again = Run({"push", proj, "--yes"});
  EXPECT_EQ(again.status, 5);
  EXPECT_NE(again.err.find("destination already exists"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("the destination may already exist"), std::string::npos) << again.err;
  for (const auto& e : fs::directory_iterator(worker_->Home() + "/workspace")) {
    EXPECT_NE(e.path().filename().string().rfind(".zanthera-upload-", 0), 0u) << e.path();
  }
}

// The Worker's workspace holds no temporary upload directory.
bool NoUploadIn(const std::string& workspace) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(workspace, ec)) {
    if (e.path().filename().string().rfind(".zanthera-upload-", 0) == 0) return false;
  }
  return true;
}

// A push that does not reach its end over the real sshd: the connection
// dropped where a whole project's entries have gone out but not the last
// entry (an entry boundary, which tar alone takes for a whole stream), and
// ssh killed mid-stream as a cancelled push kills it. Neither leaves the
// destination or a temporary directory on the Worker, and the retry works.
TEST_F(SSHWithWorker, PushCutOrKilledMidStreamLeavesNothingOnTheWorker) {
  ASSERT_EQ(Run({"ssh", "setup"}).status, 0);
  const std::string proj = tmp_ / "cut-site";
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(proj + "/d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      WriteAll(proj + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::string(4096 + f, 'a' + d % 26));
    }
  }
  auto scan = scanProject(proj, "cut-site", false);
  ASSERT_TRUE(scan.has_value());
  const std::string workspace = worker_->Home() + "/workspace";
  const std::string dest = workspace + "/cut-site";
  const std::string id = "00112233445566aa";
  std::string archive;
  ASSERT_TRUE(writeProjectArchive(core::StringOutput(&archive), scan->entries, id));
  // Where the completion entry starts: the end of the project's own entries.
  const size_t mark = archive.rfind(pushCompletionName(id));
  ASSERT_NE(mark, std::string::npos);
  ASSERT_EQ(mark % 512, 0u);

  // ssh's input ends after `mark` bytes, as a connection dropped there.
  const std::vector<std::string> cut = {"sh", "-c",
                                        "head -c " + std::to_string(mark) + " | ssh -o BatchMode=yes zanthera \"$1\"",
                                        "sh", pushRemoteCommand("cut-site", id)};
  auto r = streamProjectInto(core::Background(), cut, scan->entries, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("transfer project over the trusted SSH alias: exit status 3", 0), 0u)
      << r.error().Message();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(NoUploadIn(workspace));

  // ssh killed once the Worker has begun unpacking.
  const std::string kill_id = "00112233445566bb";
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::atomic<bool> done{false}, unpacking{false};
  std::thread watch([&, cancel = cancel] {
    const std::string tmp = workspace + "/.zanthera-upload-" + kill_id + "/d0";
    for (int i = 0; i < 3000 && !done; ++i) {
      if (fs::exists(tmp)) {
        unpacking = true;
        cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto killed = streamProjectInto(
      ctx, {"ssh", "-o", "BatchMode=yes", "zanthera", pushRemoteCommand("cut-site", kill_id)}, scan->entries, kill_id);
  done = true;
  watch.join();
  ASSERT_TRUE(unpacking) << "the push ended before the Worker began unpacking";
  ASSERT_FALSE(killed.has_value());
  EXPECT_NE(killed.error().Message().find("signal: Killed"), std::string::npos) << killed.error().Message();
  // The Worker's side ends on its own once sshd sees the connection go.
  for (int i = 0; i < 500 && !NoUploadIn(workspace); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(NoUploadIn(workspace)) << worker_->Log();
  EXPECT_FALSE(fs::exists(dest));

  auto again = Run({"push", proj, "--yes"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto diff = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"diff", "-r", proj, dest}});
  EXPECT_TRUE(diff) << diff.error().Message();
}

}  // namespace
}  // namespace zanthera::cmd

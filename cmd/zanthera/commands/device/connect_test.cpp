// `connect` on the command line, run in this process through the command
// tree against the fake control plane on loopback. The boot supervisor is a
// scripted systemctl first on PATH (it logs its calls and answers from a
// table), its unit lives under a temporary directory, and the daemon that
// connect starts is a small script standing in for the program.
//
//   test ──Execute("connect", …)──▶ connect ──Connect/HTTP──▶ fakecontrol 127.0.0.1:<port>
//                                     │ systemctl (script on PATH)
//                                     └─spawn (setsid)──▶ zc<random> script: records argv, env, writes wg.pid

#include "cmd/zanthera/commands/device/connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/connect_fixture_test.h"
#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/daemon/connect_intent.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "cmd/zanthera/program/program.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/process.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/session/session.h"
#include "device/state/intent.h"
#include "device/state/snapshot.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/identity.h"
#include "foundations/domain/error.h"
#include "protocol/connect/code.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/account.pb.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using fakecontrol::Reply;
using testsupport::ReadAll;
using testsupport::WriteAll;

// One row of the table the systemctl script answers from: the exit code and the single line it
// prints when a call's whole argument string matches the row. The defaults stand for a call that
// succeeds and prints an empty line.
struct Answer {
  int rc = 0;
  std::string output;
};

// What one Run call yields. On success code stays 0 and the texts stay empty. On failure message
// holds the domain error's own text when there is one and the general error text otherwise; hint
// and reason are filled only from a domain error.
struct ConnectRun {
  int code = 0;  // 0, or the Error's code
  std::string message, hint, reason;
  std::string out;
};

// A free loopback TCP port at the time of the call.
int FreePort() {
  // The port in the zeroed address is 0, so bind lets the kernel choose one. getsockname then
  // writes the chosen port back into the same struct, in network byte order, which is why the
  // result goes through ntohs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Gives each case a state directory path, a control plane on loopback, a systemctl script and a
// daemon script. The scripts and the tests talk through files: the scripts find their places in
// the ZTEST_ variables, and the tests read back the calls, arguments and pids written there. Run
// drives connect in this process, so the seams overridden below apply to it. Cases that loop over
// several starts call TearDown themselves between passes, so it must stay repeatable and leave the
// fixture usable.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "connect needs root (it refuses otherwise; that case has its own test)";
    // This is only a path; nothing creates the directory here. WriteIdentity and WriteSession make
    // it when a case needs it, which leaves other cases free to start with no state directory at
    // all.
    state_ = tmp_ / "state";
    // The resident-daemon scan knows daemons by their program's name, so
    // the stand-in's is this fixture's alone: a stand-in of another test
    // process (a name from a reused process id) is never taken for ours.
    daemon_ = bin_ / fmt::format("zc{:012x}", std::random_device{}() * 0x10000ULL + std::random_device{}() % 0x10000);
    // With the "supervise" marker it also runs the daemon stand-in as the
    // unit's main process.
    WriteAll(bin_ / "systemctl",
             "#!/bin/sh\n"
             "echo \"$*\" >> \"$ZTEST_CALLS\"\n"
             "if [ -f \"$ZTEST_DIR/supervise\" ]; then\n"
             "  case \"$*\" in\n"
             "  'start zanthera-tunnel.service')\n"
             "    \"$ZTEST_DAEMON\" connect --foreground >/dev/null 2>&1 &\n"
             "    echo $! > \"$ZTEST_DIR/supervised.pid\"; exit 0;;\n"
             "  'is-active --quiet zanthera-tunnel.service') [ -f \"$ZTEST_DIR/supervised.pid\" ]; exit $?;;\n"
             "  'show zanthera-tunnel.service --property=MainPID --value')\n"
             "    cat \"$ZTEST_DIR/supervised.pid\" 2>/dev/null || echo 0; exit 0;;\n"
             "  esac\n"
             "fi\n"
             "while IFS='|' read -r args rc out; do\n"
             "  if [ \"$args\" = \"$*\" ]; then printf '%s\\n' \"$out\"; exit \"$rc\"; fi\n"
             "done < \"$ZTEST_TABLE\"\n"
             "exit 0\n");
    // The daemon stand-in: records what it was started with, writes wg.pid
    // unless told to stay "starting", then waits to be stopped.
    WriteAll(daemon_,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > \"$ZTEST_DIR/daemon.args\"\n"
             "printf '%s' \"$ZANTHERA_CONNECT_START_PARENT\" > \"$ZTEST_DIR/daemon.parent\"\n"
             "echo $$ > \"$ZTEST_DIR/daemon.pid\"\n"
             "echo daemon stand-in writing to its log\n"
             "[ -f \"$ZTEST_DIR/slow\" ] || printf '%s' $$ > \"$ZTEST_STATE/wg.pid\"\n"
             "trap 'kill $child 2>/dev/null; exit 0' TERM\n"
             "sleep 600 & child=$!\n"
             "wait $child\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
    ::chmod(daemon_.c_str(), 0755);
    // The path alone is set, and no unit is written. A case that needs a registered boot service
    // writes the file itself, so by default connect finds the boot slot empty.
    unit_ = unit_root_ / "system/zanthera-tunnel.service";
    // Nonzero exit codes make the tunnel unit look neither running nor enabled, so connect starts
    // the daemon itself. Calls without a row, such as an enable, fall through to the script's
    // final exit 0 and succeed silently.
    Answers({{"is-active --quiet zanthera-tunnel.service", {3, ""}},
             {"is-enabled --quiet zanthera-tunnel.service", {1, ""}}});
    // bin_ stands first on PATH so that the scripted systemctl wins over the host's, while the old
    // PATH stays behind it for the sleep and cat the scripts call. The daemon script needs
    // ZTEST_DIR and ZTEST_STATE to know where to leave its files.
    env_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"PATH", bin_.Path() + ":" + std::getenv("PATH")},
        {"ZTEST_CALLS", bin_ / "calls"},
        {"ZTEST_TABLE", bin_ / "table"},
        {"ZTEST_DIR", tmp_.Path()},
        {"ZTEST_STATE", state_},
        {"ZTEST_DAEMON", daemon_}});
    // Points connect at the fake control plane and clears the variables that could otherwise leak
    // in from the shell running the tests, such as another state directory or the uid of a sudo
    // caller.
    vars_.emplace(
        std::initializer_list<testsupport::EnvVars::value_type>{{"ZANTHERA_CONTROL_URL", cp_->BaseURL()},
                                                                {"ZANTHERA_STATE_DIR", std::nullopt},
                                                                {"ZANTHERA_MANAGED_BY", std::nullopt},
                                                                {"SUDO_UID", std::nullopt},
                                                                {"PKEXEC_UID", std::nullopt},
                                                                {"ZANTHERA_CONNECT_START_PARENT", std::nullopt}});
    // The default is an existing Worker that is ready, so connect has nothing to wait for or
    // announce. Cases about Worker states program another reply.
    ProgramWorker(false, v1::WORKER_STATE_READY);
  }

  // Every stand-in this process started is stopped and watched until it
  // has ended, or the next case's connect finds it still serving the state
  // directory. They are looked for by name as well as by daemon.pid: a
  // connect that returns before the stand-in has written its pid leaves the
  // file empty.
  void TearDown() override {
    const clientdaemon::ProcessRuntime proc;
    // A set, because the same process is normally found both through daemon.pid and through the
    // scan and should be signalled and awaited once.
    std::set<pid_t> pids;
    // The empty check comes first because stoi throws on an empty string. The newline that echo
    // leaves after the number does no harm, as stoi stops at it.
    if (auto pid = ReadAll(tmp_ / "daemon.pid"); !pid.empty()) pids.insert(std::stoi(pid));
    if (auto scan = proc.ScanDaemons({::getpid()})) pids.insert(scan->PIDs.begin(), scan->PIDs.end());
    for (pid_t p : pids) ::kill(p, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (pid_t p : pids) {
      for (int i = 0; proc.ProcessAlive(p) && std::chrono::steady_clock::now() < deadline; ++i) {
        // At 10 ms a turn, turn 500 comes about five seconds after the wait for this process
        // began. Comparing for equality sends SIGKILL once, and the remaining turns wait for it to
        // take effect.
        if (i == 500) ::kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(proc.ProcessAlive(p)) << "the daemon stand-in " << p << " outlived its case";
    }
  }

  // Writes the whole table anew, so a caller must repeat the default rows it still wants. A row
  // reads "is-active --quiet zanthera-tunnel.service|3|": arguments, exit code, output. The
  // arguments must hold no "|", since the script splits there; the output may, because the shell's
  // read puts the rest of the line into its last variable. Neither may hold a newline.
  void Answers(const std::map<std::string, Answer>& table) {
    std::string text;
    for (const auto& [args, a] : table) text += fmt::format("{}|{}|{}\n", args, a.rc, a.output);
    WriteAll(bin_ / "table", text);
  }
  // The log has one line per systemctl call, with the arguments joined by blanks. It grows over a
  // whole case; tests that care about a single pass remove the file before it.
  std::string Calls() { return ReadAll(bin_ / "calls"); }

  // `created` tells connect whether this call made the Worker, and `state` how far along it is.
  // The id wkr_1 is what the cases look for in the printed lines.
  void ProgramWorker(bool created, v1::WorkerState state) {
    v1::EnsureWorkerResponse res;
    res.set_created(created);
    res.mutable_worker()->set_id("wkr_1");
    res.mutable_worker()->set_state(state);
    cp_->On(std::string(zantherav1connect::kWorkerServiceEnsureWorkerProcedure), Reply::Message(res));
  }

  // `expires_in` counts seconds from now: 3600 gives a token good for an hour, -60 one that ran
  // out a minute ago. The control URL is the fake server's, so a connect that goes by the session
  // still ends up there.
  void WriteSession(int64_t expires_in) {
    fs::create_directories(state_);
    clientsession::Session s{.ControlURL = cp_->BaseURL(),
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + expires_in};
    // The modes set after this write matter: connect under root refuses a state directory that
    // group or others can access, so without 0700 the cases would stop at that check.
    WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
    ::chmod(state_.c_str(), 0700);
    ::chmod((state_ + "/session.json").c_str(), 0600);
  }

  // Saves a fresh key pair as the device identity. A registered one gets its ids by hand, with the
  // same account as WriteSession's, so that connect treats the device as known and sends no
  // registration. The assertions end this helper, not the calling test.
  void WriteIdentity(bool registered) {
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id);
    if (registered) {
      id->WorkerID = "dev_1";
      id->AccountID = "acct_1";
    }
    ASSERT_TRUE(id->Save(state_));
  }

  // A fresh snapshot of a daemon of `program` (a product name "" for an
  // older daemon that published none).
  void WriteSnapshot(const std::string& program, const std::string& product, const std::string& state,
                     const std::string& digest) {
    // The numbers and names set here come back in the attach summary, for example "carrying 2
    // peer(s) over wg_tls via fra". The time is the current one, so the snapshot counts as fresh.
    clientstate::Snapshot s;
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    s.owner_program = program;
    s.owner_product = product;
    s.owner_version = programVersion();
    s.connection_state = state;
    s.run_config_digest = digest;
    s.peers = 2;
    s.transport = "wg_tls";
    s.edge_region = "fra";
    s.network_access = "online";
    ASSERT_TRUE(daemonSnapshotStore(state_).Write(s));
  }

  // Builds a new command tree for each call so that no flag parsed in one run carries over to the
  // next. Capturing covers just the Execute call and is closed before the result is looked at, so
  // a failed run ends it as well. Pass a `ctx` of your own to interrupt the command.
  ConnectRun Run(std::vector<std::string> args, const core::Context& ctx = core::Background()) {
    auto root = newRoot();
    ::testing::internal::CaptureStdout();
    auto r = root->Execute(ctx, args);
    ConnectRun run;
    run.out = ::testing::internal::GetCapturedStdout();
    if (!r) {
      run.code = domain::CodeOf(r.error());
      run.message = r.error().Message();
      // The plain message set above already covers errors without a domain part. With one, its Msg
      // replaces the text so that the tests can compare message and hint separately.
      if (const auto* e = domain::Find(r.error())) {
        run.message = e->Msg;
        run.hint = e->Hint;
        run.reason = e->Reason;
      }
    }
    return run;
  }

  // Names only, so a changed file content does not show here. A missing directory gives an empty
  // list. The order in which a directory is read is unspecified; sorting makes two lists
  // comparable and is also what set_difference requires of its inputs.
  std::vector<std::string> StateFiles() {
    std::vector<std::string> names;
    if (!fs::exists(state_)) return names;
    for (const auto& e : fs::directory_iterator(state_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Undoes the printf of the daemon script, which writes each argument followed by a newline. An
  // argument with blanks, such as "work laptop", therefore comes back as one element. The loop
  // relies on that closing newline: for "connect\n--state\n" it cuts at 7, goes on at 8, and ends
  // when the position reaches the text's size.
  std::vector<std::string> DaemonArgs() {
    std::vector<std::string> lines;
    std::string text = ReadAll(tmp_ / "daemon.args");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  // Declared first and so destroyed last: the overrides below refer to strings of this fixture and
  // must be gone before the strings and directories are.
  testsupport::TempDir tmp_, bin_, unit_root_;
  std::string state_, daemon_, unit_;
  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
  std::optional<testsupport::ScopedProcessEnv> env_;
  std::optional<testsupport::ScopedEnv> vars_;
  // The override is in place before SetUp fills unit_, so the lambda captures `this` and reads the
  // path when asked. It keeps connect away from the unit directory of the machine running the
  // tests.
  core::ScopedOverride<std::string()> unit_path_{SystemdUnitPath, [this] { return unit_; }};
  core::ScopedOverride<bool()> not_openwrt_{IsOpenWrt, [] { return false; }};
  // Makes connect launch the daemon script where it would launch its own program, which here would
  // be the test binary. The path is read at call time, because SetUp chooses it after this member
  // is built.
  core::ScopedOverride<core::Result<std::string>()> self_{clientdaemon::SelfExecutable,
                                                          [this]() -> core::Result<std::string> { return daemon_; }};
  // The port is picked once, when the fixture is built, and kept in the lambda, so each lookup
  // within one case gives the same number.
  core::ScopedOverride<int()> engine_port_{detail::EnginePort, [p = FreePort()] { return p; }};
  // Together with the failing gsettings below, this keeps a run from touching the proxy settings
  // of a desktop on the test machine.
  core::ScopedOverride<bool(const std::string&)> no_desktop_{desktopSessionPresent,
                                                             [](const std::string&) { return false; }};
  core::ScopedOverride<core::Result<std::string>(const gsettingsRun&)> no_gsettings_{
      runGSettings, [](const gsettingsRun&) -> core::Result<std::string> {
        return core::Fail("gsettings is not available to tests");
      }};
};

// A plain substring search. Callers that care where a line ends append "\n" themselves; nothing
// pins its beginning.
bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// No session is written here, which is what tells the outcomes apart. A connect that decides to
// replace the daemon goes on to the session and fails there with code 3; attaching returns 0 and
// refusing returns 2 before the session matters.
TEST_F(ConnectTest, DecisionOnRunningDaemon) {
  struct Case {
    std::string name;
    std::string program;  // "self": this install
    std::string product;
    std::string state;
    bool same_digest;
    bool restart;
    int want_code;
    std::vector<std::string> want_lines;
    // Whether start-attempt.json is expected afterwards. It appears once connect has decided to
    // start a daemon; attaching and refusing leave none.
    bool attempt_recorded;
  };
  const std::string self = selfPath();
  const std::string other = "/opt/other/zanthera";
  std::vector<Case> cases = {
      {"attach to this install",
       "self",
       "cli",
       "connected",
       true,
       false,
       0,
       {"already connected — this install is running the tunnel", "carrying 2 peer(s) over wg_tls via fra",
        "network access: online",
        "`zanthera status` shows the details; `sudo zanthera connect --restart` rebuilds it from this install"},
       false},
      {"replace this install's daemon that is not connected",
       "self",
       "cli",
       "connecting",
       true,
       false,
       3,
       {"replacing the running tunnel daemon — it is not connected"},
       true},
      {"replace on another account or device",
       "self",
       "cli",
       "connected",
       false,
       false,
       3,
       {"replacing the running tunnel daemon — it is running a different account, device or interface"},
       true},
      {"refuse the desktop app's differing daemon", other, "desktop", "connected", false, false, 2, {}, false},
      {"restart replaces the desktop app's daemon",
       other,
       "desktop",
       "connected",
       false,
       true,
       3,
       {"replacing the running tunnel daemon — you asked for a restart"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    WriteIdentity(true);
    // The digest is computed from the identity in the state directory, so WriteIdentity has to run
    // first. Thirty-two times "f" stands for a daemon running some other account, device or
    // interface.
    const std::string digest = c.same_digest ? localRunConfigDigest(state_, "za0") : std::string(32, 'f');
    WriteSnapshot(c.program == "self" ? self : c.program, c.product, c.state, digest);
    std::vector<std::string> args = {"connect", "--state", state_};
    if (c.restart) args.push_back("--restart");
    // Taken after the identity and the snapshot are written, so the comparison further down shows
    // only what connect itself added.
    auto before = StateFiles();
    auto run = Run(args);
    EXPECT_EQ(run.code, c.want_code) << run.message << "\n" << run.out;
    for (const auto& line : c.want_lines) EXPECT_TRUE(Has(run.out, line + "\n")) << line << "\n" << run.out;
    if (c.want_code == 2) {
      EXPECT_EQ(run.message,
                "the tunnel is being run by the Zanthera desktop app, and it is running a different account, device "
                "or interface");
      EXPECT_EQ(run.hint, "`sudo zanthera connect --restart` stops it and runs the tunnel from this install instead");
    }
    if (c.want_code == 3) {
      EXPECT_EQ(run.message, "this device is not logged in");  // it went on to the session
    }
    EXPECT_EQ(fs::exists(state_ + "/start-attempt.json"), c.attempt_recorded);
    if (c.attempt_recorded) {
      auto attempt = startAttemptStore(state_).Read();
      ASSERT_TRUE(attempt);
      EXPECT_TRUE(attempt->failed);
      // The stored text is the error's message with its hint in parentheses, while the command's
      // own error keeps the two apart.
      EXPECT_EQ(attempt->message, "this device is not logged in (run `zanthera login` first)");
    }
    if (c.want_code == 0) {
      // Attach records the intent and nothing else.
      auto after = StateFiles();
      std::vector<std::string> added;
      // Lists names present after the run but not before. A file that vanished would not show up
      // in this difference.
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
      EXPECT_EQ(added, (std::vector<std::string>{"connect-start.lock", "intent.json"}));
      auto intent = intentStore(state_).Read();
      ASSERT_TRUE(intent);
      EXPECT_TRUE(intent->connected);
      EXPECT_EQ(intent->device_id, "dev_1");
      EXPECT_EQ(intent->iface, "za0");
      EXPECT_FALSE(fs::exists(tmp_ / "daemon.args"));
    }
  }
}

// Root acts on what the state directory holds (the session names the
// control plane whose configuration it applies), so a directory other users
// can write is refused before anything in it is read or written.
TEST_F(ConnectTest, StateDirectoryOthersCanWriteIsRefused) {
  WriteSession(3600);
  WriteIdentity(true);
  // Each mode opens the directory in its own way: to everyone, to the group alone, and to others
  // for reading and searching only. The last shows that access is enough for the refusal, even
  // without write permission. The trace prints the mode in decimal, so 0705 appears as 453.
  for (mode_t mode : {0777, 0770, 0705}) {
    SCOPED_TRACE(mode);
    ::chmod(state_.c_str(), mode);
    const auto before = StateFiles();
    // The daemon's own mode is covered too, since `connect --foreground` can be run directly and
    // must make the same check.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"connect", "--state", state_},
          std::vector<std::string>{"connect", "--foreground", "--state", state_}}) {
      auto run = Run(args);
      EXPECT_EQ(run.code, 5);
      EXPECT_EQ(run.message, fmt::format("privileged state directory {} must not be accessible by group or other "
                                         "users (mode 0{:o})",
                                         state_, mode));
      EXPECT_EQ(StateFiles(), before);
    }
  }
  // Checked once after all passes: the session and identity on disk were good enough to connect
  // with, so the lack of requests shows that the refusal came before they were used.
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kWorkerServiceEnsureWorkerProcedure).empty());
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure).empty());
  ::chmod(state_.c_str(), 0700);
}

TEST_F(ConnectTest, RestartTakesOverForeignBootRegistration) {
  // The desktop app's program holds the boot slot: a file with the desktop
  // marker beside it.
  testsupport::TempDir desktop;
  const std::string foreign = desktop / "zanthera";
  WriteAll(foreign, "#!/bin/sh\n");
  WriteAll(desktop / "zanthera-desktop", "");
  const std::string foreign_unit = "[Service]\nExecStart=\"" + foreign + "\"\n";
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with --restart" : "without --restart");
    fs::remove_all(state_);
    fs::create_directories(unit_root_ / "system");
    WriteAll(unit_, foreign_unit);
    // Clears the call log so that the check for "enable" sees this pass alone.
    fs::remove(bin_ / "calls");
    std::vector<std::string> args = {"connect", "--state", state_};
    if (restart) args.push_back("--restart");
    auto run = Run(args);
    EXPECT_EQ(run.code, 3) << run.message;  // no session: it stops there
    const std::string unit = ReadAll(unit_);
    if (restart) {
      // The unit has already been rewritten although the command ended with code 3, so the
      // takeover comes before the session check. Without --restart the same run leaves the foreign
      // unit byte for byte as it was.
      EXPECT_EQ(parseSystemdProgram(unit), selfPath());
      EXPECT_TRUE(Has(unit, "\"--state\" \"" + state_ + "\""));
      EXPECT_TRUE(Has(Calls(), "enable zanthera-tunnel.service\n")) << Calls();
      EXPECT_TRUE(Has(
          run.out, fmt::format("took over the boot registration from the Zanthera desktop app (it ran {})\n", foreign)))
          << run.out;
    } else {
      EXPECT_EQ(unit, foreign_unit);
      EXPECT_FALSE(Has(Calls(), "enable"));
    }
  }
}

// With the "supervise" marker present, `systemctl start` launches the daemon script in the
// background and stores its pid, which the script then reports as the unit's MainPID. The case
// checks that connect leaves the start to systemd when the unit runs this install, and also after
// repairing a unit whose program is missing.
TEST_F(ConnectTest, StartsUnderTheBootSupervisor) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a unit whose program is gone is repaired first" : "this install's unit");
    // Ends the daemon of the previous pass. The two pid files go next, because the systemctl
    // script reports the unit active as soon as supervised.pid exists, and connect would then see
    // a running service instead of starting one.
    TearDown();
    fs::remove(tmp_ / "daemon.pid");
    fs::remove(tmp_ / "supervised.pid");
    fs::remove_all(state_);
    WriteIdentity(true);
    WriteSession(3600);
    WriteAll(tmp_ / "supervise", "");
    fs::create_directories(unit_root_ / "system");
    const std::string gone = tmp_ / "gone/zanthera";
    // The broken unit names a path under a directory that is never created, which is how connect
    // can tell that the program is gone.
    WriteAll(unit_, "[Service]\nExecStart=\"" + (broken ? gone : selfPath()) + "\"\n");
    auto run = Run({"connect", "--state", state_});
    ASSERT_EQ(run.code, 0) << run.message << "\n" << run.out;
    const std::string supervised = ReadAll(tmp_ / "supervised.pid");
    ASSERT_FALSE(supervised.empty());
    EXPECT_TRUE(Has(run.out, fmt::format("tunnel is resident under systemd (pid {})\n", std::stoi(supervised))))
        << run.out;
    // One comparison covers both passes: the repair line must be printed for the broken unit and
    // must be absent for the good one.
    EXPECT_EQ(Has(run.out, fmt::format("repaired systemd: it pointed at {}, which is no longer installed\n", gone)),
              broken)
        << run.out;
    EXPECT_EQ(parseSystemdProgram(ReadAll(unit_)), selfPath());
    // The supervisor's daemon is not marked as started by this command, and
    // nothing was spawned beside it.
    EXPECT_EQ(ReadAll(tmp_ / "daemon.parent"), "");
    // Without a daemon spawned by connect there is no argument record, and the tip about starting
    // at boot would be pointless because the boot service already runs the tunnel.
    EXPECT_FALSE(fs::exists(state_ + "/daemon-args.json"));
    EXPECT_FALSE(Has(run.out, "tip: "));
  }
}

TEST_F(ConnectTest, MissingSessionFails) {
  // A registered identity does not make up for a session file that is missing altogether. That
  // differs from an expired session, with which a registered device still connects.
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "unregistered");
    fs::remove_all(state_);
    WriteIdentity(registered);
    auto run = Run({"connect", "--state", state_});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.message, "this device is not logged in");
    EXPECT_EQ(run.hint, "run `zanthera login` first");
    EXPECT_FALSE(fs::exists(tmp_ / "daemon.args"));
  }
}

TEST_F(ConnectTest, ExpiredSessionOnRegisteredDeviceGoesOn) {
  // The session written below is past its expiry, so connect has to ask for a new token. This
  // refusal makes the session unusable without making the control plane unreachable.
  cp_->On(std::string(zantherav1connect::kAccountServiceRefreshSessionProcedure),
          Reply::Error(connect::Code::kUnauthenticated, "refresh token expired"));
  testfx::ServeDeviceConfig(*cp_, [](const fakecontrol::Received&) { return Reply::Message(testfx::ConfigReply()); });
  WriteIdentity(true);
  WriteSession(-60);
  // The stored profile chooses TUN mode, which the summary reports as "network tun" in the traffic
  // line checked below.
  testfx::SaveProfile(state_, v1::TAKEOVER_MODE_TUN);
  auto run = Run({"connect", "--state", state_});
  ASSERT_EQ(run.code, 0) << run.message << "\n" << run.out;
  EXPECT_TRUE(Has(run.out,
                  "account session expired — connecting with the device identity; run `zanthera login` "
                  "when convenient\n"))
      << run.out;
  // An unusable session makes no account calls.
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kWorkerServiceEnsureWorkerProcedure).empty());
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kDeviceServiceRegisterDeviceProcedure).empty());
  EXPECT_TRUE(fs::exists(state_ + "/id_ed25519"));
  EXPECT_TRUE(intentStore(state_).Read());
  // Started detached as this process's child, with the parsed flags.
  EXPECT_EQ(DaemonArgs(), (std::vector<std::string>{"connect", "--state", state_, "--device", "za0", "--foreground"}));
  EXPECT_EQ(ReadAll(tmp_ / "daemon.parent"), std::to_string(::getpid()));
  EXPECT_TRUE(Has(run.out, "tunnel is resident in the background (pid ")) << run.out;
  EXPECT_TRUE(Has(run.out, "tip: `sudo zanthera autostart on` makes the tunnel start at boot")) << run.out;
  // Detached: a session of its own, its output in connect.log.
  const pid_t daemon = std::stoi(ReadAll(tmp_ / "daemon.pid"));
  // A process whose session id equals its own pid leads that session. The daemon is thus detached
  // from the terminal session of the command that started it.
  EXPECT_EQ(::getsid(daemon), daemon);
  EXPECT_TRUE(Has(ReadAll(state_ + "/connect.log"), "daemon stand-in writing to its log\n"));
  // The summary after the start.
  EXPECT_TRUE(Has(run.out,
                  "tunnel is up for ann@example.com: 10.20.30.12/32 (config v7, 1 peers) — verifying the "
                  "Worker path\n"))
      << run.out;
  // The node name is padded to 22 columns: "wkr_1" has five characters, so 17 blanks follow, then
  // the separating blank and the ssh command.
  EXPECT_TRUE(Has(run.out, fmt::format("  {:<22} ssh -i {}/id_ed25519 zanthera@10.20.30.11\n", "wkr_1", state_)));
  EXPECT_TRUE(Has(run.out, "traffic: network tun · routing smart")) << run.out;
  EXPECT_TRUE(Has(run.out,
                  "next: the ssh line above opens your worker (`zanthera ssh setup` makes it `ssh "
                  "zanthera`); `za` opens the Worker menu\n"));
}

// With no daemon, what a killed one left of its capture (in a namespace of
// the test's) goes before the preparation reaches the control plane; another
// program's table stays.
TEST_F(ConnectTest, StartClearsLeftoverCaptureFirst) {
  if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "nft is not installed";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "zanthera_redirect"},
           {"nft", "add", "table", "inet", "other_fw"},
       }) {
    auto r = (*ns)->Run(argv);
    ASSERT_TRUE(r) << r.error().Message();
  }
  WriteIdentity(true);
  WriteSession(3600);
  std::string out;
  // setns with CLONE_NEWNET moves only the calling thread into the namespace, so the run gets a
  // thread of its own and the rest of the process keeps the host's network. A failed assertion in
  // here returns from the lambda only; `out` then stays empty and the checks after the join fail.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + (*ns)->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) << std::strerror(errno);
    ::close(fd);
    // The exit code is left unchecked, since the preparation cannot reach its control plane from
    // here. Only the output counts: the removal is reported although the connect cannot go
    // through, so it happens before that step.
    out = Run({"connect", "--state", state_}).out;  // the fake control plane is outside this namespace
  });
  t.join();
  EXPECT_TRUE(Has(out, "removed leftover traffic capture: nftables table inet zanthera_redirect\n")) << out;
  auto tables = (*ns)->Run({"nft", "list", "tables"});
  ASSERT_TRUE(tables);
  EXPECT_FALSE(Has(*tables, "zanthera_redirect")) << *tables;
  EXPECT_TRUE(Has(*tables, "other_fw")) << *tables;
}

// Two connects against a daemon that is starting: the first one has
// returned, the daemon has written wg.pid and its start record but no
// snapshot yet. The second attaches to it instead of replacing it; once the
// record is not the live daemon's (failed, another pid, a pid started after
// it), the daemon is replaced as one that publishes nothing.
TEST_F(ConnectTest, SecondConnectAttachesToAStartingDaemon) {
  // The stand-in is a script: the program of its process is what the real
  // daemon's is, this install.
  core::ScopedOverride<std::string(pid_t)> program_of{detail::ProgramOfProcess, [](pid_t) { return selfPath(); }};
  WriteIdentity(true);
  WriteSession(3600);
  ASSERT_EQ(Run({"connect", "--state", state_}).code, 0);
  const std::string running = ReadAll(state_ + "/wg.pid");
  ASSERT_FALSE(running.empty());
  // The daemon script never writes a status snapshot. This pins that down, because the case is
  // about a live daemon known only by its pid file and its start record.
  ASSERT_FALSE(fs::exists(state_ + "/daemon-status.json"));
  const int64_t now = core::UnixSeconds(core::WallNow());
  // Writes the start record by hand, always in the same phase. `updated` decides whether it can
  // belong to the live daemon: now + 1 lies after that daemon's start, now - 3600 an hour before
  // it.
  auto record = [&](int64_t pid, bool failed, int64_t updated) {
    WriteAll(state_ + "/start-attempt.json",
             fmt::format(R"({{"pid":{},"started_at_unix":{},"updated_at_unix":{},"phase":"bringing-up-tunnel"{}}})",
                         pid, now - 1, updated, failed ? R"(,"failed":true,"message":"x")" : ""));
  };
  record(std::stoi(running), false, now + 1);
  auto second = Run({"connect", "--state", state_});
  EXPECT_EQ(second.code, 0) << second.message << "\n" << second.out;
  EXPECT_TRUE(Has(second.out, "the tunnel daemon (pid " + running + ") is starting")) << second.out;
  EXPECT_FALSE(Has(second.out, "replacing")) << second.out;
  EXPECT_EQ(ReadAll(state_ + "/wg.pid"), running);
  // Compared as numbers because the script ends daemon.pid with a newline and wg.pid without one.
  // If the second connect had started another daemon, daemon.pid would hold a different pid.
  EXPECT_EQ(std::stoi(ReadAll(tmp_ / "daemon.pid")), std::stoi(running));
  EXPECT_EQ(::kill(std::stoi(running), 0), 0);

  struct Case {
    const char* name;
    int64_t pid;
    bool failed;
    int64_t updated;
  } cases[] = {
      {"a failed start", std::stoi(running), true, now + 1},
      {"written by another process", static_cast<int64_t>(::getpid()), false, now + 1},
      {"written before the daemon started", std::stoi(running), false, now - 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass replaces the daemon, so the live pid has to be read again here; the one saved in
    // `running` is out of date after the first replacement.
    const std::string pid = ReadAll(state_ + "/wg.pid");
    // The pids in the table were fixed before the loop and name the first daemon. Only the test's
    // own pid is used as it stands; for the other rows the current daemon's pid takes its place,
    // so that the failure flag or the time is the sole reason for the mismatch.
    record(c.pid == static_cast<int64_t>(::getpid()) ? c.pid : std::stoi(pid), c.failed, c.updated);
    auto run = Run({"connect", "--state", state_});
    EXPECT_EQ(run.code, 0) << run.message << "\n" << run.out;
    EXPECT_TRUE(Has(run.out, "replacing the running tunnel daemon — it publishes nothing this version can read"))
        << run.out;
    // A different pid in the file shows that the daemon was really replaced and not just reported
    // as such.
    EXPECT_NE(ReadAll(state_ + "/wg.pid"), pid);
  }
}

// An interrupt (a real SIGINT through the program's signal binding) at any
// moment of the session's control-plane probe changes nothing: the session
// keeps its URL, and no backup route is announced or written.
TEST_F(ConnectTest, InterruptDuringTheControlProbeKeepsTheSession) {
  WriteIdentity(true);
  WriteSession(3600);
  // Drops the fixture's environment and sets up one without ZANTHERA_CONTROL_URL. Connect then has
  // to go by the URL stored in the session, which is the one it probes.
  vars_.reset();
  vars_.emplace(
      std::initializer_list<testsupport::EnvVars::value_type>{{"ZANTHERA_CONTROL_URL", std::nullopt},
                                                              {"ZANTHERA_STATE_DIR", std::nullopt},
                                                              {"ZANTHERA_MANAGED_BY", std::nullopt},
                                                              {"SUDO_UID", std::nullopt},
                                                              {"PKEXEC_UID", std::nullopt},
                                                              {"ZANTHERA_CONNECT_START_PARENT", std::nullopt}});
  // The answer is held back for 400 ms, longer than the latest interrupt at 100 ms after the
  // request. Each signal therefore arrives while the probe is still waiting.
  cp_->On("/healthz", Reply::Raw(200, "text/plain", "ok").After(std::chrono::milliseconds(400)));
  const std::string session_before = ReadAll(state_ + "/session.json");
  for (int moment_ms : {0, 5, 15, 30, 100}) {
    SCOPED_TRACE(moment_ms);
    // Forgets the probes of earlier passes; otherwise the thread below would find a request at
    // once and send its signal before this pass has begun to probe.
    cp_->ClearRequests();
    SignalBinding signals(std::chrono::hours(1));  // never the forced end: this is the test's own process
    std::thread interrupt([&] {
      // If no probe arrives within ten seconds the thread sends nothing, and the check of the
      // received signal further down reports it.
      if (!cp_->WaitForRequests(1, std::chrono::seconds(10))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms));
      ::kill(::getpid(), SIGINT);
    });
    auto run = Run({"connect", "--state", state_}, signals.Context());
    // The thread is joined before the binding is released, so the SIGINT cannot arrive once
    // nothing handles it and end the test process.
    interrupt.join();
    EXPECT_EQ(signals.Received(), SIGINT);
    signals.Release();
    EXPECT_NE(run.code, 0) << run.out;
    EXPECT_FALSE(Has(run.out, "backup route")) << run.out;
    EXPECT_EQ(ReadAll(state_ + "/session.json"), session_before);
    ASSERT_FALSE(cp_->Requests("/healthz").empty());
  }
}

// A --device value the daemon would refuse is refused before the running
// tunnel is stopped: the daemon keeps running, nothing is started, and the
// state directory is left as it was.
TEST_F(ConnectTest, BadInterfaceNameStopsNothing) {
  WriteIdentity(true);
  WriteSession(3600);
  ASSERT_EQ(Run({"connect", "--state", state_}).code, 0);
  const std::string running = ReadAll(state_ + "/wg.pid");
  ASSERT_FALSE(running.empty());
  ASSERT_EQ(std::stoi(ReadAll(tmp_ / "daemon.pid")), std::stoi(running));
  // The daemon script writes no snapshot of its own. This one makes it look like a connected
  // daemon of this install on za0, so that a valid call would attach or replace, and a refusal has
  // a running tunnel to leave alone.
  WriteSnapshot(selfPath(), "cli", "connected", localRunConfigDigest(state_, "za0"));
  const std::string intent_before = ReadAll(state_ + "/intent.json");
  const auto files_before = StateFiles();
  struct Case {
    std::string device;
    std::string want_message;
    std::string name = "";  // --name, when given
  };
  const std::vector<Case> cases = {
      {"this-name-is-way-too-long", "interface name \"this-name-is-way-too-long\" is longer than 15 bytes"},
      {"", "invalid interface name \"\""},
      {"za/0", "invalid interface name \"za/0\""},
      {"za 0", "invalid interface name \"za 0\""},
      {"za:0", "invalid interface name \"za:0\""},
      {"..", "invalid interface name \"..\""},
      {"-za0", "invalid interface name \"-za0\""},
      // An existing link of the host that is not this program's.
      {"lo", "interface lo exists and is not a WireGuard or TUN device of this program (no link kind)"},
      // The device's name is shown on every device of the account.
      {"za0", "device name contains a control character", "desk\nzanthera: session expired"},
      {"za0", "device name contains a control character", "\x1b[2Jdesk"},
      {"za0", "device name is not valid UTF-8", "desk\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.name);
    fs::remove(bin_ / "calls");
    for (bool foreground : {false, true}) {
      // The value is joined to its flag so that an empty name and one starting with "-" arrive as
      // values and are not taken for a missing argument or another flag.
      std::vector<std::string> args = {"connect", "--state", state_, "--device=" + c.device};
      if (!c.name.empty()) args.push_back("--name=" + c.name);
      if (foreground) args.push_back("--foreground");
      auto run = Run(args);
      EXPECT_EQ(run.code, 2) << run.message << "\n" << run.out;
      EXPECT_EQ(run.message, c.want_message);
      EXPECT_EQ(run.hint, "nothing was changed");
      EXPECT_FALSE(Has(run.out, "replacing")) << run.out;
    }
    // Signal 0 delivers nothing and only asks whether the process exists. Together with the
    // unchanged pid file it shows that the same daemon survived both the plain and the foreground
    // refusal.
    EXPECT_EQ(::kill(std::stoi(running), 0), 0);
    EXPECT_EQ(ReadAll(state_ + "/wg.pid"), running);
    EXPECT_EQ(ReadAll(state_ + "/intent.json"), intent_before);
    EXPECT_EQ(StateFiles(), files_before);
    EXPECT_FALSE(Has(Calls(), "stop")) << Calls();
  }
  // The longest name the kernel keeps passes the check and goes on to
  // replace the daemon (whose digest names another interface).
  const std::string longest = "za0123456789abc";
  auto run = Run({"connect", "--state", state_, "--device", longest});
  EXPECT_EQ(run.code, 0) << run.message << "\n" << run.out;
  EXPECT_TRUE(Has(run.out, "replacing the running tunnel daemon — ")) << run.out;
  EXPECT_NE(std::stoi(ReadAll(tmp_ / "daemon.pid")), std::stoi(running));
  EXPECT_EQ(DaemonArgs(),
            (std::vector<std::string>{"connect", "--state", state_, "--device", longest, "--foreground"}));
}

// A daemon of another state directory (its arguments name it) is not this
// directory's: status does not see it, the sweep of disconnect leaves it
// running, and connect names it instead of stopping it.
TEST_F(ConnectTest, DaemonOfAnotherStateDirectoryIsLeftAlone) {
  testsupport::TempDir other_tmp, other_state;
  ASSERT_EQ(::chmod(other_state.Path().c_str(), 0700), 0);
  core::SpawnSpec spec;
  spec.path = daemon_;
  // The state directory appears among the arguments because that is how connect learns whose
  // daemon this is. The path is also the one the refusal prints.
  spec.argv = {daemon_, "connect", "--state", other_state.Path(), "--device", "za0", "--foreground"};
  // A directory of its own for the daemon's marker files. With the fixture's ZTEST_DIR it would
  // write daemon.pid into tmp_, and the later check that no daemon was started for this directory
  // would mean nothing.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZTEST_DIR=" + other_tmp.Path(),
                                  "ZTEST_STATE=" + other_state.Path()};
  spec.env = env;
  auto spawned = core::SpawnProcess(spec);
  ASSERT_TRUE(spawned) << spawned.error().Message();
  const pid_t other = *spawned;
  // Stops the process on each way out of the test, including a failed assertion. It is a child of
  // this process, so it has to be waited for as well, or it would remain as a zombie.
  struct StopOther {
    pid_t pid;
    ~StopOther() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_other{other};
  // Polls for up to two seconds, 200 turns of 10 ms, until the script has written its pid file.
  // From then on it counts as running for its own directory.
  for (int i = 0; i < 200 && ReadAll(other_state / "wg.pid").empty(); ++i) ::usleep(10'000);
  ASSERT_EQ(ReadAll(other_state / "wg.pid"), std::to_string(other));

  // An identity not yet registered: a connect that went on would register
  // it on the control plane and write its intent.
  WriteIdentity(false);
  WriteSession(3600);
  v1::RegisterDeviceResponse reg;
  reg.mutable_device()->set_id("dev_9");
  reg.mutable_device()->set_overlay_ip("10.20.30.40");
  cp_->On(std::string(zantherav1connect::kDeviceServiceRegisterDeviceProcedure), Reply::Message(reg));
  const auto files_before = StateFiles();
  const std::string identity_before = ReadAll(state_ + "/" + zantheraclient::kIdentityFile);
  auto obs = observeRuntime(core::Background(), state_);
  EXPECT_FALSE(obs.running) << "pid " << obs.pid << (obs.stray ? " as a stray" : "");

  auto sd = clientstatefile::StateDir::Open(state_);
  ASSERT_TRUE(sd);
  // Disconnect uses this sweep to stop leftover daemons. It is handed the test's own directory, so
  // the other daemon, though found by the same program name, must not be among the stopped ones.
  auto swept = residentRuntime().Sweep(core::Background(), *sd, {});
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_TRUE(swept->empty());
  EXPECT_EQ(::kill(other, 0), 0);

  auto run = Run({"connect", "--state", state_});
  EXPECT_EQ(run.code, 2) << run.message << "\n" << run.out;
  EXPECT_EQ(run.message,
            fmt::format("a tunnel for the state directory {} is already running (pid {})", other_state.Path(), other));
  EXPECT_EQ(run.hint, fmt::format("one tunnel runs at a time — `sudo zanthera disconnect --state {}` stops it; "
                                  "nothing was changed",
                                  other_state.Path()));
  // The other daemon has now come through the status look, the sweep and the connect; the pid file
  // in its directory still names it.
  EXPECT_EQ(::kill(other, 0), 0);
  EXPECT_EQ(ReadAll(other_state / "wg.pid"), std::to_string(other));
  EXPECT_FALSE(fs::exists(tmp_ / "daemon.pid")) << "a daemon was started for this directory";
  EXPECT_FALSE(Has(Calls(), "stop")) << Calls();
  // "nothing was changed" holds: no registration, no intent, no new file.
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kDeviceServiceRegisterDeviceProcedure).empty());
  EXPECT_TRUE(cp_->Requests(zantherav1connect::kWorkerServiceEnsureWorkerProcedure).empty());
  auto files_after = StateFiles();  // the tunnel-action lock aside, which every connect takes
  std::erase(files_after, "connect-start.lock");
  EXPECT_EQ(files_after, files_before);
  EXPECT_EQ(ReadAll(state_ + "/" + zantheraclient::kIdentityFile), identity_before);
}

TEST_F(ConnectTest, RegistersNewDeviceAndReportsWorkerState) {
  ProgramWorker(false, v1::WORKER_STATE_PROVISIONING);
  v1::RegisterDeviceResponse reg;
  reg.mutable_device()->set_id("dev_9");
  reg.mutable_device()->set_overlay_ip("10.20.30.40");
  cp_->On(std::string(zantherav1connect::kDeviceServiceRegisterDeviceProcedure), Reply::Message(reg));
  // No identity is written, so connect has to create one, register it and save what the control
  // plane returns.
  WriteSession(3600);
  auto run = Run({"connect", "--state", state_, "--name", "work laptop"});
  ASSERT_EQ(run.code, 0) << run.message << "\n" << run.out;
  EXPECT_TRUE(Has(run.out, "your worker wkr_1 is provisioning — connecting anyway; it joins the tunnel when ready\n"));
  EXPECT_TRUE(Has(run.out, "registered device dev_9 (work laptop)\n")) << run.out;
  auto sent = cp_->Requests(zantherav1connect::kDeviceServiceRegisterDeviceProcedure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer access-1");
  v1::RegisterDeviceRequest req;
  // The body is a binary protobuf message and is parsed as it was received.
  ASSERT_TRUE(req.ParseFromString(sent[0].body));
  // Reads back the identity connect saved. The ids and the overlay address checked next come from
  // the programmed registration reply, so they show that the reply was stored.
  auto id = zantheraclient::LoadOrCreate(state_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->WorkerID, "dev_9");
  EXPECT_EQ(id->AccountID, "acct_1");
  EXPECT_EQ(id->OverlayIP, "10.20.30.40");
  EXPECT_EQ(req.name(), "work laptop");
  EXPECT_EQ(req.platform(), "linux");
  // The keys sent to the control plane must belong to the identity on disk; a mismatch would
  // register a device whose private keys nobody holds.
  const auto api = id->APIPublic();
  EXPECT_EQ(req.api_public_key(), std::string(reinterpret_cast<const char*>(api.data()), api.size()));
  const auto wg = id->WGPublic();
  EXPECT_EQ(req.wg_public_key(), std::string(reinterpret_cast<const char*>(wg.data()), wg.size()));
  // A name with blanks reaches the daemon as one argument.
  EXPECT_EQ(DaemonArgs(), (std::vector<std::string>{"connect", "--state", state_, "--device", "za0", "--name",
                                                    "work laptop", "--foreground"}));
}

TEST_F(ConnectTest, WorkerOutcomes) {
  // One answer of the control plane to the Worker call and what connect makes of it. `want_waits`
  // is how often the command must wait for a new Worker.
  struct Case {
    std::string name;
    bool registered;
    bool json;
    std::optional<v1::EnsureWorkerResponse> worker;  // none: the call is rejected
    int want_code;
    std::vector<std::string> want_lines;
    int want_waits;
  };
  v1::EnsureWorkerResponse created;
  created.set_created(true);
  created.mutable_worker()->set_id("wkr_1");
  created.mutable_worker()->set_state(v1::WORKER_STATE_PROVISIONING);
  const std::vector<Case> cases = {
      {"a new Worker is waited for", true, false, created, 0, {"setting up your worker (first connect) — wkr_1"}, 1},
      {"not with --json",
       true,
       true,
       created,
       0,
       {"setting up your worker (first connect) — wkr_1", "connecting now; it joins the tunnel when ready"},
       0},
      {"a rejected session on a registered device",
       true,
       false,
       std::nullopt,
       0,
       {"account session unavailable — connecting with the device identity; run `zanthera login` when convenient"},
       0},
      {"a rejected session on an unregistered device", false, false, std::nullopt, 3, {}, 0},
  };
  // The wait is replaced by a recorder that returns at once, so the case can count the waits and
  // see the id without a Worker ever becoming ready.
  std::vector<std::string> waited;
  core::ScopedOverride<core::Result<void>(const core::Context&, const core::Output&, const clientsession::Session&,
                                          const std::string&)>
      wait(waitForWorker,
           [&](const core::Context&, const core::Output&, const clientsession::Session&,
               const std::string& id) -> core::Result<void> {
             waited.push_back(id);
             return core::Ok();
           });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon and state directory of the previous row must be gone, or connect would find a
    // running tunnel and decide about that instead of asking for the Worker.
    TearDown();
    fs::remove(tmp_ / "daemon.pid");
    fs::remove_all(state_);
    waited.clear();
    cp_->ClearRequests();
    if (c.worker) {
      cp_->On(std::string(zantherav1connect::kWorkerServiceEnsureWorkerProcedure), Reply::Message(*c.worker));
    } else {
      cp_->On(std::string(zantherav1connect::kWorkerServiceEnsureWorkerProcedure),
              Reply::Error(connect::Code::kPermissionDenied, "session revoked"));
    }
    WriteIdentity(c.registered);
    WriteSession(3600);
    std::vector<std::string> args = {"connect", "--state", state_};
    // --json is a global flag and goes in front of the command name here; the daemon still has to
    // get its own copy.
    if (c.json) args.insert(args.begin(), "--json");
    auto run = Run(args);
    EXPECT_EQ(run.code, c.want_code) << run.message << "\n" << run.out;
    for (const auto& line : c.want_lines) EXPECT_TRUE(Has(run.out, line + "\n")) << line << "\n" << run.out;
    EXPECT_EQ(waited.size(), static_cast<size_t>(c.want_waits));
    if (c.want_waits > 0) {
      EXPECT_EQ(waited[0], "wkr_1");
    }
    // The rejection counts the session as unusable: no registration with it.
    EXPECT_TRUE(cp_->Requests(zantherav1connect::kDeviceServiceRegisterDeviceProcedure).empty());
    // The file was removed at the top of the pass, so its presence shows that this connect started
    // a daemon. The failing row must not start one.
    EXPECT_EQ(fs::exists(tmp_ / "daemon.pid"), c.want_code == 0);
  }
}

TEST_F(ConnectTest, JSONReturnsWhileDaemonStillStarts) {
  WriteIdentity(true);
  WriteSession(3600);
  // Keeps the daemon script from writing wg.pid, so connect never sees the start finish and has to
  // give up waiting by itself.
  WriteAll(tmp_ / "slow", "");
  // A relative --state is resolved once, here, and the daemon gets it whole.
  core::ScopedOverride<std::string()> cwd(WorkingDirectory, [this] { return tmp_.Path(); });
  const auto start = std::chrono::steady_clock::now();
  // The override above makes "state" resolve to tmp_/state, which is state_. That is why the
  // expected daemon arguments below hold the absolute path.
  auto run = Run({"--json", "connect", "--state", "state"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.code, 0) << run.message << "\n" << run.out;
  EXPECT_TRUE(Has(run.out, "the tunnel daemon is still starting (pid ")) << run.out;
  // The lower bound shows that connect gives the daemon about two seconds before it reports; the
  // upper one shows that it does not sit out a full wait for the start.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));
  // No connected summary with --json.
  EXPECT_FALSE(Has(run.out, "tunnel is up for"));
  EXPECT_EQ(DaemonArgs(),
            (std::vector<std::string>{"connect", "--state", state_, "--device", "za0", "--json", "--foreground"}));
}

// An interrupt (the command's context ends) at each moment of a start:
// before the daemon is spawned nothing starts and the intent is as it was;
// once the detached daemon runs, the command says so and succeeds.
TEST_F(ConnectTest, InterruptedStartNeverFailsWhileConnected) {
  // The points at which the context is cancelled. Before the spawn there is nothing to keep, so
  // connect fails and puts the old intent back; at the two later points the daemon is already
  // detached, so the command succeeds.
  enum class Moment { kBeforeSpawn, kDuringWait, kAfterHandshake };
  struct Case {
    const char* name;
    Moment moment;
    bool want_running;
  };
  const Case cases[] = {
      {"before spawn", Moment::kBeforeSpawn, false},
      {"during the wait", Moment::kDuringWait, true},
      {"after the first handshake", Moment::kAfterHandshake, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove(tmp_ / "daemon.pid");
    fs::remove(tmp_ / "slow");
    fs::remove_all(state_);
    WriteIdentity(true);
    WriteSession(3600);
    // A disconnected intent with an old timestamp differs visibly from what connect writes. The
    // text is kept as well, so that the restored file can be compared byte for byte.
    const clientstate::Intent before{.connected = false, .iface = "za0", .since_unix = 1000};
    ASSERT_TRUE(intentStore(state_).Write(core::WallNow(), before));
    const std::string before_text = ReadAll(state_ + "/intent.json");

    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::thread interrupter;
    // The executable is looked up after the intent is written, just before the spawn.
    std::optional<core::ScopedOverride<core::Result<std::string>()>> self;
    // The override lives in an optional inside the loop body, so it ends with its own pass and the
    // next one gets the fixture's daemon path again.
    if (c.moment == Moment::kBeforeSpawn) {
      self.emplace(clientdaemon::SelfExecutable, [this, cancel = cancel]() -> core::Result<std::string> {
        const auto now = intentStore(state_).Read();
        // The lookup may also be asked for earlier in the run. Until the stored intent says
        // connected it answers normally; after that it cancels the context and fails, which places
        // the interrupt between writing the intent and the spawn.
        if (!now || !now->connected) return daemon_;
        cancel();
        return core::Fail("interrupted");
      });
    } else if (c.moment == Moment::kDuringWait) {
      WriteAll(tmp_ / "slow", "");
      interrupter = std::thread([this, cancel = cancel] {
        // Waits up to ten seconds for the daemon to appear. The 200 ms that follow let connect
        // settle into its wait, which the "slow" marker keeps from ending in a finished start.
        for (int i = 0; i < 1000 && !fs::exists(tmp_ / "daemon.pid"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
    } else {
      // The summary asks for the network config after the daemon has started. Cancelling from
      // inside the reply places the interrupt there, and the error is what a cancelled call would
      // return.
      cp_->On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure),
              [cancel = cancel](const fakecontrol::Received&) {
                cancel();
                return Reply::Error(connect::Code::kCanceled, "context canceled");
              });
    }
    auto run = Run({"connect", "--state", state_}, ctx);
    if (interrupter.joinable()) interrupter.join();
    cancel();
    ProgramWorker(false, v1::WORKER_STATE_READY);

    const std::string pid_file = ReadAll(tmp_ / "daemon.pid");
    // Passing the text through stoi drops the newline from the file, so the pid can be put into
    // the expected message. An empty file stays an empty string.
    const std::string pid_text = pid_file.empty() ? "" : std::to_string(std::stoi(pid_file));
    const bool running = !pid_text.empty() && ::kill(std::stoi(pid_text), 0) == 0;
    EXPECT_EQ(running, c.want_running) << run.out;
    if (c.want_running) {
      EXPECT_EQ(run.code, 0) << run.message << "\n" << run.out;
      EXPECT_FALSE(Has(run.message, "context canceled"));
      if (c.moment == Moment::kDuringWait) {
        EXPECT_TRUE(Has(run.out, "interrupted: the tunnel daemon (pid " + pid_text + ") is detached and keeps running"))
            << run.out;
      }
      auto intent = intentStore(state_).Read();
      ASSERT_TRUE(intent);
      EXPECT_TRUE(intent->connected);
    } else {
      EXPECT_EQ(run.code, domain::kCodePlatform) << run.out;
      EXPECT_TRUE(Has(run.message, "connect interrupted")) << run.message;
      // Connect had already stored a connected intent at that point, so equal text means that it
      // restored the earlier one and did not merely skip the write.
      EXPECT_EQ(ReadAll(state_ + "/intent.json"), before_text);
    }
  }
}

TEST(ConnectIntent, AdoptedOnlyWithoutOne) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Path();
  // The directory is empty, so the running tunnel itself becomes the intent: connected, on the
  // given interface, with this program's version as its source.
  adoptRunningTunnelAsIntent(dir, "za0");
  auto first = intentStore(dir).Read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->connected);
  EXPECT_EQ(first->iface, "za0");
  EXPECT_EQ(first->by.version, programVersion());
  // A stored intent, even a disconnected one by someone else, is left alone.
  clientstate::Intent other{.connected = false, .iface = "za7", .by = {.product = "desktop", .version = "9.9.9"}};
  ASSERT_TRUE(intentStore(dir).Write(core::WallNow(), other));
  adoptRunningTunnelAsIntent(dir, "za0");
  auto kept = intentStore(dir).Read();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->connected);
  EXPECT_EQ(kept->iface, "za7");
  EXPECT_EQ(kept->by.product, "desktop");
}

// The flags are handed over as parsed values and compared as whole argument lists. The restart
// flag disappears from the result, and a name full of shell characters stays one unchanged
// element.
TEST(ConnectDaemonArgs, BuiltFromParsedFlags) {
  struct Case {
    connectOptions opts;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{}, {"connect", "--state", "/s", "--device", "za0", "--foreground"}},
      {{.device = "za1", .restart = true}, {"connect", "--state", "/s", "--device", "za1", "--foreground"}},
      {{.name = "a; rm -rf /", .json = true},
       {"connect", "--state", "/s", "--device", "za0", "--name", "a; rm -rf /", "--json", "--foreground"}},
      // A name that looks like a flag travels joined to its flag.
      {{.name = "-laptop"}, {"connect", "--state", "/s", "--device", "za0", "--name=-laptop", "--foreground"}},
      {{.name = "--restart"}, {"connect", "--state", "/s", "--device", "za0", "--name=--restart", "--foreground"}},
  };
  for (const auto& c : cases) {
    // The trailing slash is on purpose: "/s/" has to come out as "/s", the form that the daemon's
    // argument check on the next lines is given.
    auto got = connectDaemonArgs(c.opts, "/s/");
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(clientdaemon::ValidateArgs("/s", got));
  }
}

// Not root: refused before any file is touched. Run as the program itself
// under an unprivileged user.
TEST(ConnectElevation, NotRootExitsThreeAndCreatesNothing) {
  testsupport::TempDir tmp;
  // Anyone may write to this directory, and the unprivileged user can reach it through the 0755
  // parent. If it is still empty at the end, that is because connect created nothing, not because
  // it lacked permission.
  const std::string open_dir = tmp / "open";
  fs::create_directories(open_dir);
  ::chmod(tmp.Path().c_str(), 0755);
  ::chmod(open_dir.c_str(), 0777);
  const std::string state = open_dir + "/state";
  std::vector<std::string> args = {"connect", "--state", state, "--json"};
  std::string program = ZANTHERA_BINARY;
  // Under root, setpriv starts the program with user and group 65534 and no supplementary groups.
  // Without root the test's own user is already unprivileged and the program runs directly.
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZANTHERA_BINARY});
    program = "/usr/bin/setpriv";
  }
  // HOME points into the same open directory, so a file written to the home directory would be
  // noticed by the emptiness check too.
  auto run =
      testutil::RunProgram(program, args, "", std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + open_dir});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "\"reason\": \"elevation-required\"")) << run.out;
  EXPECT_TRUE(Has(run.out, "creating the tunnel interface needs admin rights")) << run.out;
  EXPECT_TRUE(fs::is_empty(open_dir));
}

}  // namespace
}  // namespace zanthera::cmd

// The move of a legacy router install onto this client, on a fake router.
// This test process enters mount and network namespaces of its own with
// tmpfs over /tmp, /var/tmp and /run, so every file the bootstrap may touch
// is the test's, and 127.0.0.1:9918 is free unless the test takes it:
//
//   /tmp/fake/etc/init.d/zanthera    the legacy init script (ProcdInitPath)
//   /tmp/fake/usr/bin/<name>         the legacy program
//   /tmp/fake/root/.zanthera         the state directory
//   /tmp/stage/<name>                the staged executable (the running client)
//   /var/tmp/rollback                the rollback set
//
// Programs are shell scripts that print their version and, run as
// `connect --foreground`, publish a running snapshot naming themselves and
// their version, write wg.pid and wait; a marker file keeps one version
// silent. procd is a stand-in: the installed script's start_service runs in
// busybox ash with procd_* functions that record the command line, which the
// stand-in starts as its child and reports to ubus with its pid. Detached
// daemons are started and stopped by the resident runtime itself, found by
// process name in /proc (the name is unique to this test run). The process
// stays in the namespaces when a test ends (ctest runs each test alone).

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/daemon_stand_in_test.h"
#include "cmd/zanthera/host/host_text.h"
#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/timestamp.h"
#include "core/unique_fd.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/update/clientupdate.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {
// Its own namespace: the file shares a unity batch with other tests.
namespace legacymove {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;

// kInit and kState are built from this string when the program starts, in the order written here,
// so it has to stay above them.
const std::string kFake = "/tmp/fake";
const std::string kStageDir = "/tmp/stage";
const std::string kCtl = "/tmp/ctl";
const std::string kInit = kFake + "/etc/init.d/zanthera";
const std::string kState = kFake + "/root/.zanthera";
// The bootstrap refuses a rollback set under /tmp or /run, so this one lies under /var/tmp.
const std::string kBackup = "/var/tmp/rollback";
// The bootstrap takes only a target newer than the legacy program, so this has to stay below
// kTargetVersion.
constexpr char kLegacyVersion[] = "0.2.140";
constexpr char kTargetVersion[] = "0.2.150";

// The name every program of this run has: the resident runtime finds its
// daemons by it, so the machine's own daemons never match.
std::string ProgramName() { return "zanthera-" + std::to_string(::getpid() % 100000); }

// A file written beside its place and renamed onto it, so a shell still
// reading the old script keeps reading the old bytes.
void Put(const std::string& path, const std::string& data, mode_t mode) {
  const std::string tmp = path + ".put";
  testsupport::WriteAll(tmp, data);
  // The mode is set before the rename, so the file never stands at its final path with other
  // permissions. A failed ASSERT here leaves only this helper, not the test that called it.
  ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0) << core::ErrnoText(errno);
}

// create_directories applies the umask and leaves an existing directory's mode alone, so the mode
// is set explicitly. Only the last directory of the path gets it.
void MakeDir(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string Program(const std::string& version) {
  // The sleep runs in the background and the script waits for it, because a shell handles a trap
  // during `wait` at once but after a foreground command only when that has ended. Doubled braces
  // stand for single ones in the shell text.
  return fmt::format(
      "#!/bin/sh\n"
      "v='{0}'\n"
      "case \"$1\" in --version) echo \"zanthera version $v\"; exit 0;; esac\n"
      "state=\"$HOME/.zanthera\"\n"
      "prev=\n"
      "for a in \"$@\"; do\n"
      "  [ \"$prev\" = --state ] && state=$a\n"
      "  prev=$a\n"
      "done\n"
      // Everything that forks comes before wg.pid: a fork of this script
      // looks like a second daemon until it has exec'd.
      "sleep 600 &\n"
      "s=$!\n"
      "trap 'kill $s 2>/dev/null; exit 0' TERM\n"
      "if [ ! -e '{1}/silent-'\"$v\" ]; then\n"
      "  printf '{{\"pid\":%d,\"lifecycle_state\":\"running\",\"written_at_unix\":%d,\"owner_version\":\"%s\","
      "\"owner_program\":\"%s\"}}' $$ \"$(date +%s)\" \"$v\" \"$0\" >\"$state/.snap.$$\"\n"
      "  mv -f \"$state/.snap.$$\" \"$state/daemon-status.json\"\n"
      "fi\n"
      "printf %s $$ >\"$state/.pid.$$\"\n"
      "mv -f \"$state/.pid.$$\" \"$state/wg.pid\"\n"
      "wait $s\n",
      version, kCtl);
}

// An init script in the format older versions wrote: the command line on
// one procd_set_param line, with or without a state directory.
std::string LegacyScript(const std::string& program, bool implicit) {
  // Without --state the daemon falls back on HOME, here /tmp/fake/root, and so ends up in
  // /tmp/fake/root/.zanthera, which is kState. Both forms therefore describe the same install, and
  // only the way the state directory has to be found differs.
  return fmt::format(
      "#!/bin/sh /etc/rc.common\n"
      "USE_PROCD=1\n"
      "START=99\n"
      "start_service() {{\n"
      "\tprocd_open_instance\n"
      "\tprocd_set_param command {} connect --foreground{}\n"
      "\tprocd_set_param env HOME={}/root\n"
      "\tprocd_set_param respawn\n"
      "\tprocd_close_instance\n"
      "}}\n",
      program, implicit ? "" : " --state " + kState, kFake);
}

core::Err ExitFailure(const std::string& output) {
  // Has the shape of a command that ran and failed: the message says only "exit status 1", while
  // the output travels in the payload. The expected texts below depend on that difference, such as
  // "procd stop: stop failed" against a bare "exit status 1".
  return core::Err::WithPayload("exit status 1", core::ProcessFailure{.exit_code = 1, .output = output});
}

// Waits (real time, bounded) until `state`/wg.pid names `pid`, or the
// process has gone.
void AwaitPIDFile(const std::string& state, pid_t pid) {
  // 1000 rounds of 10 ms, so about ten seconds at most. Running out of rounds is not reported
  // here; the checks that follow would notice the missing daemon.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    // A wg.pid left by an earlier daemon names another pid and does not end the wait.
    if (fs::exists(state + "/wg.pid", ec) && core::TrimSpace(ReadAll(state + "/wg.pid")) == std::to_string(pid)) {
      return;
    }
    // A process that no longer exists will never write the file, so there is no point in waiting
    // out the limit.
    if (::kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(10ms);
  }
}

// procd as far as the bootstrap sees it: the init script's actions and the
// ubus listing, with real daemons started from the installed script.
struct ProcdStandIn {
  // Every action asked for, failed ones included. Router clears it after starting the legacy
  // daemon, so tests see only what the bootstrap did.
  std::vector<std::string> calls;
  bool enabled = false;
  // The daemon started by the last start, or 0 when none is known to run. Running() sets it back
  // to 0 as soon as it finds that the daemon has ended.
  pid_t pid = 0;
  struct Failure {
    int after = 0;  // succeeds this many runs first
    int times = 1;
  };
  // Faults by action name. An entry of {} makes the next run fail and lets later ones through;
  // with after = 1 the first run succeeds, the second fails and the third succeeds again. A
  // rollback can therefore use the very action that has just failed.
  std::map<std::string, Failure> fail;
  std::function<void(const std::string&)> hook;  // runs first at every action

  ~ProcdStandIn() { Stop(); }

  // An injected failure returns before the action has any effect, so a failed stop leaves the
  // daemon running and a failed enable leaves the flag as it was. The call is logged and the hook
  // has run by then.
  core::Result<std::string> Action(const std::string& action) {
    calls.push_back(action);
    if (hook) hook(action);
    if (auto f = fail.find(action); f != fail.end() && f->second.times > 0) {
      if (f->second.after > 0) {
        --f->second.after;
      } else {
        --f->second.times;
        return core::Fail(ExitFailure(action + " failed"));
      }
    }
    // As with a real init script the answer is the exit status: success means enabled, and a
    // failure without output means disabled.
    if (action == "enabled") return enabled ? core::Result<std::string>("") : core::Fail(ExitFailure(""));
    if (action == "enable") enabled = true;
    if (action == "disable") enabled = false;
    if (action == "stop") Stop();
    // A start while the daemon runs does nothing, so it keeps its pid.
    if (action == "start" && !Running()) Start();
    return std::string();
  }

  bool Running() {
    if (pid <= 0) return false;
    int status = 0;
    // waitpid gives 0 while the child runs and its pid once it has ended, which also reaps it.
    // ECHILD means it was reaped elsewhere. In both ended cases the pid is dropped, so a number
    // the system hands out again is never signalled.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      pid = 0;
      return false;
    }
    return true;
  }

  // Asks Running() first, so a daemon that died on its own disappears from the listing as well.
  std::string Listing() {
    if (!Running()) return R"({"zanthera":{"instances":{}}})";
    return fmt::format(R"({{"zanthera":{{"instances":{{"instance1":{{"running":true,"pid":{}}}}}}}}})", pid);
  }

  // Takes the command line from the installed script instead of assuming one. The script is
  // sourced in busybox ash after stubs for the procd functions, start_service records what it
  // would hand to procd, and the recorded program is then started as a child of this test. A wrong
  // path or state directory in the script therefore yields a wrong daemon.
  void Start() {
    const std::string out = kCtl + "/procd.args";
    // The stubs append to this file, so arguments from an earlier start would end up in front of
    // the new ones.
    fs::remove(out);
    // One argument per line, marked C for the command and E for the environment, so an argument
    // with spaces stays whole. Other parameters, such as respawn, match no branch and are dropped.
    const std::string stubs = fmt::format(
        "procd_open_instance() {{ :; }}\n"
        "procd_close_instance() {{ :; }}\n"
        "procd_add_reload_trigger() {{ :; }}\n"
        "procd_set_param() {{\n"
        "  what=$1; shift\n"
        "  case \"$what\" in\n"
        "    command) for a in \"$@\"; do printf 'C%s\\n' \"$a\"; done >>{0} ;;\n"
        "    env) for a in \"$@\"; do printf 'E%s\\n' \"$a\"; done >>{0} ;;\n"
        "  esac\n"
        "}}\n"
        ". {1}\n"
        "start_service\n",
        out, ProcdInitPath());
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"busybox", "ash", "-c", stubs}});
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> argv;
    // The program script calls sleep, date and mv by name, so it needs a PATH besides what the
    // init script sets.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Kept in a variable because TextLines returns views into it, which the loop goes on reading.
    const std::string recorded = ReadAll(out);
    for (std::string_view line : TextLines(recorded)) {
      if (line.starts_with("C")) argv.emplace_back(line.substr(1));
      if (line.starts_with("E")) env.emplace_back(line.substr(1));
    }
    ASSERT_FALSE(argv.empty());
    std::string state;
    // Stops one short of the end, so a last --state without a value is passed over instead of
    // reading past the list.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--state") state = argv[i + 1];
    }
    for (const auto& e : env) {
      // The same fallback the program script uses, so the wait below looks at the directory the
      // daemon really writes to. HOME=/tmp/fake/root gives /tmp/fake/root/.zanthera.
      if (state.empty() && e.starts_with("HOME=")) state = e.substr(5) + "/.zanthera";
    }
    auto started = core::SpawnProcess(core::SpawnSpec{.path = argv[0], .argv = argv, .env = env});
    ASSERT_TRUE(started) << started.error().Message();
    pid = *started;
    // The start counts as done only when wg.pid names the new daemon, so a listing asked for right
    // afterwards does not run ahead of its files.
    AwaitPIDFile(state, pid);
  }

  void Stop() {
    // The signals go to the process group, so the script's background sleep ends with it; this
    // relies on the daemon leading a group of its own. Running() reaps in the loop and sets pid to
    // 0, so a pid still above 0 after 500 rounds of 10 ms, about five seconds, means TERM did not
    // work and KILL follows.
    if (!Running()) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 500 && Running(); ++i) std::this_thread::sleep_for(10ms);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
};

template <class Sig>
typename core::Seam<Sig>::Fn Current(core::Seam<Sig>& seam) {
  // The seam is read by exchanging its function and putting it straight back. It is empty for that
  // moment, so nothing else may call through it meanwhile. Overrides use the result to pass calls
  // on to the real function.
  auto fn = seam.Swap(nullptr);
  seam.Swap(fn);
  return fn;
}

// Every entry under the fake machine's trees as one line: type, mode,
// owner, modification time and content (files) or target (links).
std::map<std::string, std::string> Picture() {
  // Two pictures are equal only if nothing was written. The modification times are kept to the
  // nanosecond, so even a rewrite with the same bytes shows, and directories are listed too, so a
  // file created and removed again shows in the time of its directory.
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p) {
    // lstat describes a link itself and not what it points to. An entry that is gone by now is
    // left out.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string line =
        fmt::format("{:o} {}:{} {}.{}", st.st_mode, st.st_uid, st.st_gid, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + ReadAll(p);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p).string();
    out[p.string()] = line;
  };
  for (const std::string& root : {kFake, kStageDir, std::string("/var/tmp"), std::string("/run")}) {
    add(root);
    // The error-code forms keep an unreadable tree from throwing; the walk simply ends there.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      add(it->path());
    }
  }
  return out;
}

// The names in `dir` that begin with a dot: leftovers of a copy or a swap.
std::vector<std::string> Hidden(const std::string& dir) {
  // A directory that cannot be opened gives an empty list, the same as one without leftovers.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // The mask drops the file type and keeps the special bits. A path that does not exist gives 0,
  // which differs from every mode the tests expect.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Sha256(const std::string& path) {
  // Uses the system's own tool, so the digests in the bootstrap's record are checked against a
  // separate implementation. The output begins with 64 hex digits; on a failure the error text is
  // returned, which no recorded digest can equal.
  auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"sha256sum", path}});
  return out ? out->substr(0, 64) : out.error().Message();
}

// The arguments of one installOpenWrtBootstrap call.
struct Call {
  // An empty target means replacing the registered program in place, and Install() fills that in.
  // The other defaults describe an ordinary run.
  std::string staged, registered, target, state = kState, backup = kBackup, version = kTargetVersion;
};

enum class Authority { kProcd, kDetached, kNone };

// Describes the install that Router builds. The expectations take it again afterwards, because the
// enabled state and, after a failure, the authority have to come out as they went in.
struct Legacy {
  Authority authority = Authority::kProcd;
  bool enabled = true;
  bool implicit = false;
  bool managed_script = false;  // the script this client renders, not the older format
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for namespaces and root-owned files";
    ASSERT_TRUE(fs::exists("/usr/bin/busybox")) << "busybox runs the init scripts";
    // Needs root, which the check above has made sure of. What is mounted or bound from here on
    // concerns only this process and its children.
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << core::ErrnoText(errno);
    // The mounts are copies that may still propagate to where they came from. Making them private
    // has to come before the tmpfs mounts, or those could appear on the machine itself.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << core::ErrnoText(errno);
    for (const char* dir : {"/tmp", "/var/tmp", "/run"}) {
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir << ": " << core::ErrnoText(errno);
    }
    auto lo = core::RunCombinedOutput(core::Background(), core::Command{.argv = {"ip", "link", "set", "lo", "up"}});
    ASSERT_TRUE(lo) << lo.error().Message();
    // A whole second plus 400 ms. The fraction makes it visible that the record's created_at is
    // cut to whole seconds, and the fixed value lets the test predict that text exactly.
    wall_ = core::FromUnixSeconds(core::UnixSeconds(std::chrono::system_clock::now())) + 400ms;
  }

  void TearDown() override { KillDaemons(); }

  // The fake router with the legacy install of `legacy`, running as it says.
  void Router(const Legacy& legacy) {
    // The daemons of an earlier round go first, since they work in the trees removed next. The
    // rollback set is removed as well, because the bootstrap refuses one that exists.
    KillDaemons();
    for (const std::string& root : {kFake, kStageDir, kCtl, kBackup}) fs::remove_all(root);
    MakeDir(kFake, 0755);
    MakeDir(kFake + "/etc/init.d", 0755);
    MakeDir(kFake + "/usr/bin", 0755);
    MakeDir(kFake + "/usr/local/bin", 0755);
    MakeDir(kFake + "/root", 0700);
    // Closed to group and others, as the bootstrap demands; one of the refusals opens it to 0755.
    MakeDir(kState, 0700);
    MakeDir(kStageDir, 0755);
    MakeDir(kCtl, 0755);
    // A state directory in use has its lock file already.
    Put(kState + "/connect-start.lock", "", 0600);
    Put(registered_, Program(kLegacyVersion), 0755);
    Put(staged_, Program(kTargetVersion), 0755);
    // Kept so that later checks can compare the installed script and its backup with exactly these
    // bytes.
    script_ = legacy.managed_script ? procdInitScript(registered_, kState) : LegacyScript(registered_, legacy.implicit);
    // 0750 differs from the 0755 of the script the bootstrap installs, so the checks can tell a
    // restored mode from one left over.
    ASSERT_TRUE(atomicRootFile(kInit, script_, 0750));
    procd_ = std::make_unique<ProcdStandIn>();
    procd_->enabled = legacy.enabled;
    if (legacy.authority == Authority::kProcd) {
      ASSERT_TRUE(procd_->Action("start"));
      ASSERT_GT(procd_->pid, 0);
    }
    if (legacy.authority == Authority::kDetached) {
      // The invocation is recorded before the daemon starts, because the bootstrap reads it before
      // stopping a detached daemon and refuses to go on without it.
      const std::vector<std::string> args = {"connect", "--state", kState, "--foreground"};
      auto dir = clientstatefile::StateDir::Open(kState);
      ASSERT_TRUE(dir);
      ASSERT_TRUE(clientdaemon::SaveArgs(*dir, args));
      auto started = openWrtBootstrapRespawn(kState, registered_, args);
      ASSERT_TRUE(started) << started.error().Message();
      // Shows that the start went through the override of StartDetachedProcess, which is what lets
      // KillDaemons find the daemon again.
      ASSERT_EQ(detached_.size(), 1u);
    }
    procd_->calls.clear();
  }

  // The procd daemon if there is one, otherwise the detached daemon started last, otherwise 0.
  pid_t LegacyPID() const { return procd_->pid > 0 ? procd_->pid : (detached_.empty() ? 0 : detached_.back()); }

  core::Result<std::string> Install(const Call& c) {
    return installOpenWrtBootstrap(c.staged, c.registered, c.target.empty() ? c.registered : c.target, c.state,
                                   c.backup, c.version);
  }

  Call Default() const { return Call{.staged = staged_, .registered = registered_}; }

  // The resident daemons and what the state directory's snapshot says.
  std::vector<pid_t> Resident() const {
    // A failed search gives the single pid -1, which equals no real list, so the comparison fails
    // instead of passing as "no daemons".
    auto pids = residentRuntime().DaemonPIDs();
    return pids ? *pids : std::vector<pid_t>{-1};
  }

  // Ends both kinds of daemon and reaps them, so a later search of /proc does not come upon them.
  // A detached daemon gets KILL for its group, which covers its background sleep, and for its own
  // pid.
  void KillDaemons() {
    if (procd_) procd_->Stop();
    for (pid_t p : detached_) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    detached_.clear();
  }

  // The legacy install is back as it was and its daemon runs again (under
  // the same authority), verified by its snapshot; the rollback set stays
  // without COMMITTED.
  void ExpectLegacyBack(const Legacy& legacy, const std::string& target) {
    EXPECT_EQ(ReadAll(registered_), Program(kLegacyVersion));
    EXPECT_EQ(ModeOf(registered_), 0755u);
    EXPECT_EQ(ReadAll(kInit), script_);
    EXPECT_EQ(ModeOf(kInit), 0750u);
    EXPECT_EQ(procd_->enabled, legacy.enabled);
    // For an in-place update the target is the registered program itself, which has to exist and
    // was compared above.
    if (target != registered_) {
      EXPECT_FALSE(fs::exists(target)) << target;
    }
    EXPECT_EQ(Hidden(kFake + "/usr/bin"), std::vector<std::string>{});
    EXPECT_EQ(Hidden(kFake + "/usr/local/bin"), std::vector<std::string>{});
    EXPECT_EQ(Hidden(kFake + "/etc/init.d"), std::vector<std::string>{});
    const auto snap = snapshotStore(kState).ReadFresh(core::WallNow());
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->owner_version, kLegacyVersion);
    EXPECT_EQ(snap->owner_program, registered_);
    if (legacy.authority == Authority::kProcd) {
      EXPECT_TRUE(procd_->Running());
      EXPECT_EQ(snap->pid, procd_->pid);
      EXPECT_EQ(Resident(), std::vector<pid_t>{procd_->pid});
    } else {
      EXPECT_FALSE(procd_->Running());
      // The restored detached daemon has a new pid, so it is the snapshot that has to name it. A
      // list of exactly one also rules out that the new version still runs beside it.
      EXPECT_EQ(Resident(), std::vector<pid_t>{static_cast<pid_t>(snap->pid)});
    }
    EXPECT_EQ(ReadAll(kBackup + "/zanthera.previous"), Program(kLegacyVersion));
    EXPECT_EQ(ReadAll(kBackup + "/zanthera.init.previous"), script_);
    EXPECT_TRUE(fs::exists(kBackup + "/transaction.json"));
    EXPECT_FALSE(fs::exists(kBackup + "/COMMITTED"));
  }

  // The new client runs under procd at `target`, named by the new script.
  void ExpectCommitted(const Legacy& legacy, const std::string& target, pid_t legacy_pid) {
    EXPECT_EQ(ReadAll(target), Program(kTargetVersion));
    EXPECT_EQ(ModeOf(target), 0755u);
    EXPECT_EQ(ReadAll(kInit), procdInitScript(target, kState));
    EXPECT_EQ(ModeOf(kInit), 0755u);
    EXPECT_EQ(procd_->enabled, legacy.enabled);
    ASSERT_TRUE(procd_->Running());
    // A different pid proves that the daemon was really replaced; the old one would otherwise
    // still hold the tunnel.
    EXPECT_NE(procd_->pid, legacy_pid);
    EXPECT_EQ(Resident(), std::vector<pid_t>{procd_->pid});
    const auto snap = snapshotStore(kState).ReadFresh(core::WallNow());
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->pid, procd_->pid);
    EXPECT_EQ(snap->owner_version, kTargetVersion);
    EXPECT_EQ(ReadAll(kBackup + "/COMMITTED"), std::string(kTargetVersion) + "\n");
    EXPECT_EQ(ModeOf(kBackup + "/COMMITTED"), 0600u);
    EXPECT_EQ(ModeOf(kBackup), 0700u);
    EXPECT_EQ(ReadAll(kBackup + "/zanthera.previous"), Program(kLegacyVersion));
    EXPECT_EQ(ModeOf(kBackup + "/zanthera.previous"), 0755u);
    // The backups are the legacy bytes with their old mode, 0750 for the script, while the script
    // now installed has 0755.
    EXPECT_EQ(ReadAll(kBackup + "/zanthera.init.previous"), script_);
    EXPECT_EQ(ModeOf(kBackup + "/zanthera.init.previous"), 0750u);
    EXPECT_EQ(Hidden(kFake + "/usr/bin"), std::vector<std::string>{});
    EXPECT_EQ(Hidden(kFake + "/usr/local/bin"), std::vector<std::string>{});
  }

  std::string registered_ = kFake + "/usr/bin/" + ProgramName();
  // The same file name as the registered program in another directory. Resident daemons are found
  // by the name of the running client, so another name here would hide the legacy daemon from the
  // bootstrap.
  std::string staged_ = kStageDir + "/" + ProgramName();
  std::string other_target_ = kFake + "/usr/local/bin/" + ProgramName();
  std::string script_;
  // Never null, because the seams below call through it even before Router has run.
  std::unique_ptr<ProcdStandIn> procd_ = std::make_unique<ProcdStandIn>();
  std::vector<pid_t> detached_;  // daemons the resident runtime started
  core::WallTime wall_;
  // The time that waits have skipped so far, which the monotonic clock adds to the real one.
  std::atomic<int64_t> skipped_ns_{0};

  // sudo and pkexec set these identifiers for the programs they start, and a state directory may
  // be set in the developer's shell. They are taken out so that the result does not depend on how
  // the test was launched.
  testsupport::ScopedEnv env_{{{"ZANTHERA_STATE_DIR", std::nullopt},
                               {"SUDO_UID", std::nullopt},
                               {"SUDO_GID", std::nullopt},
                               {"PKEXEC_UID", std::nullopt}}};
  // Members are destroyed in the reverse of their order here, so the overrides are undone before
  // the members their functions read. A new member that an override uses belongs above this line.
  core::ScopedOverride<bool()> openwrt_{IsOpenWrt, [] { return true; }};
  core::ScopedOverride<std::string()> init_path_{ProcdInitPath, [] { return kInit; }};
  core::ScopedOverride<core::Result<std::string>(const std::string&)> init_{
      runProcdInit, [this](const std::string& action) { return procd_->Action(action); }};
  core::ScopedOverride<core::Result<std::string>()> ubus_{
      procdServiceState, [this]() -> core::Result<std::string> { return procd_->Listing(); }};
  // The bootstrap takes itself to be the staged program. A test that stages it under another name
  // has to change staged_ and not only the argument of the call.
  core::ScopedOverride<core::Result<std::string>()> self_{clientdaemon::SelfExecutable,
                                                          [this]() -> core::Result<std::string> { return staged_; }};
  // A detached start returns once the daemon has written wg.pid, as a real
  // one does before anything checks it.
  core::ScopedOverride<core::Result<pid_t>(const clientdaemon::DetachedCommand&)> detach_{
      clientdaemon::StartDetachedProcess,
      [this, real = Current(clientdaemon::StartDetachedProcess)](
          const clientdaemon::DetachedCommand& c) -> core::Result<pid_t> {
        // `real` was read from the seam before this override took its place, so the call starts a
        // true detached process and does not come back here.
        auto pid = real(c);
        if (pid) {
          detached_.push_back(*pid);
          AwaitPIDFile(kState, *pid);
        }
        return pid;
      }};
  // Waits pass at once on the monotonic clock while real time moves on a
  // little, so child processes keep their pace; the wall clock is fixed.
  core::ScopedOverride<core::MonoTime()> mono_{
      core::MonoNow,
      [this] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_ns_.load()); }};
  core::ScopedOverride<bool(const core::Context&, std::chrono::nanoseconds)> sleep_{
      core::Sleep, [this](const core::Context& ctx, std::chrono::nanoseconds d) {
        // The whole wait counts as passed on the monotonic clock while the thread sleeps 2 ms at
        // most. A budget of five seconds is thus used up after a few short naps, yet child
        // processes still get time to run.
        skipped_ns_ += d.count();
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 2ms));
        // False tells the caller that its context has ended, so cancelling still cuts a wait
        // short.
        return !ctx.Err();
      }};
  core::ScopedOverride<core::WallTime()> wall_now_{core::WallNow, [this] { return wall_; }};
};

// ---- Refusals change nothing ------------------------------------------------

TEST_F(BootstrapTest, EachRefusalLeavesTheRouterAsItWas) {
  // The message is a function because many texts contain pids that exist only once the case has
  // been arranged.
  struct Case {
    const char* name;
    Legacy legacy;
    std::function<void(Call&)> arrange;
    int code;
    std::function<std::string()> message;
  };
  // Each stand-in replaces the program path for its lifetime: they end in
  // the reverse order of their start.
  std::vector<std::unique_ptr<testutil::DaemonStandIn>> strays;
  auto clear_strays = [&] {
    while (!strays.empty()) strays.pop_back();
  };
  auto stray = [&] {
    // Every stray is a further process that the search for resident daemons finds, and the
    // bootstrap must not choose between several of them.
    strays.push_back(std::make_unique<testutil::DaemonStandIn>(kState));
    strays.back()->Start();
    return strays.back()->pid();
  };
  pid_t a = 0, b = 0;
  std::string expected;
  // A case takes the sound install Router makes and spoils one condition, so the text shows which
  // check refused. The expected codes are 2 for arguments that do not fit, 3 for the permissions
  // of the state directory, 6 for versions outside the allowed range and 5 for the rest.
  const Case cases[] = {
      {"a staged client of 0.2.131",
       {},
       [&](Call& c) {
         // The program prints the same version as the request, so it is the lower bound that
         // refuses and not a mismatch between the two.
         c.version = "0.2.131";
         Put(staged_, Program("0.2.131"), 0755);
       },
       6,
       [] { return std::string("the staged client predates the first safe OpenWrt bootstrap transaction: 0.2.131"); }},
      {"a rollback set under /tmp",
       {},
       [](Call& c) { c.backup = "/tmp/rollback"; },
       2,
       [] { return std::string("the rollback set must use persistent storage, not /tmp/rollback"); }},
      {"a rollback set at /run",
       {},
       [](Call& c) { c.backup = "/run"; },
       2,
       [] { return std::string("the rollback set must use persistent storage, not /run"); }},
      {"a rollback set that cleans to below /var/run",
       {},
       [](Call& c) { c.backup = "/var/tmp/../run/x"; },
       2,
       [] { return std::string("the rollback set must use persistent storage, not /var/run/x"); }},
      {"a relative state directory",
       {},
       [](Call& c) { c.state = "root/.zanthera"; },
       2,
       [] { return std::string("state directory: an absolute path is required"); }},
      {"the staged path is --program",
       {},
       [&](Call& c) { c.staged = registered_; },
       2,
       [] {
         return std::string("the bootstrap client must run from an isolated staged path, not the live program path");
       }},
      {"the staged path is the target",
       {},
       [&](Call& c) {
         c.target = other_target_;
         // Names the target only once the path is cleaned: /usr/local/bin/../bin is
         // /usr/local/bin. A comparison of the raw strings would let this one through.
         c.staged = kFake + "/usr/local/bin/../bin/" + ProgramName();
       },
       2,
       [] {
         return std::string("the bootstrap client must run from an isolated staged path, not the live program path");
       }},
      {"a group-writable legacy program",
       {},
       [&](Call&) { ASSERT_EQ(::chmod(registered_.c_str(), 0775), 0); },
       5,
       [&] { return registered_ + " must be a root-owned regular file not writable by group or others"; }},
      {"a state directory open to others",
       {},
       [&](Call&) { ASSERT_EQ(::chmod(kState.c_str(), 0755), 0); },
       3,
       [] {
         return "unsafe OpenWrt state directory: privileged state directory " + kState +
                " must not be accessible by group or other users (mode 0755)";
       }},
      {"a target that is another file",
       {},
       [&](Call& c) {
         c.target = other_target_;
         Put(other_target_, "#!/bin/sh\n", 0755);
       },
       2,
       [&] { return "target program already exists and is not the registered legacy program: " + other_target_; }},
      {"a registration of another program",
       {},
       [&](Call&) { ASSERT_TRUE(atomicRootFile(kInit, LegacyScript(kFake + "/usr/bin/other", false), 0750)); },
       5,
       [&] { return "the active OpenWrt procd registration cannot be attributed to " + registered_; }},
      {"a registration with another state directory",
       {},
       [&](Call&) { ASSERT_TRUE(atomicRootFile(kInit, procdInitScript(registered_, kFake + "/root/other"), 0750)); },
       2,
       [] { return "the OpenWrt service uses state " + kFake + "/root/other, not " + kState; }},
      {"two resident daemons and none under procd",
       {.authority = Authority::kNone},
       [&](Call&) {
         // Neither daemon belongs to procd, so nothing tells which one is the legacy authority.
         a = stray();
         b = stray();
       },
       5,
       [&] {
         // The message lists pids in ascending order, which need not be the order in which the two
         // were started.
         return fmt::format(
             "bootstrap requires exactly one attributable legacy daemon; procd pids=[] resident pids=[{} {}]",
             std::min(a, b), std::max(a, b));
       }},
      {"no daemon at all",
       {.authority = Authority::kNone},
       [](Call&) {},
       5,
       [] {
         return std::string(
             "bootstrap requires exactly one attributable legacy daemon; procd pids=[] resident pids=[]");
       }},
      {"a procd daemon beside a resident one",
       {},
       [&](Call&) { a = stray(); },
       5,
       [&] {
         // The procd daemon has the searched name as well, so it appears in the resident list
         // beside the stray.
         return fmt::format("the active procd daemon is ambiguous with resident daemons [{} {}]",
                            std::min(a, LegacyPID()), std::max(a, LegacyPID()));
       }},
      {"a snapshot of another daemon",
       {},
       [&](Call&) {
         // Fresh and of the right version, so only the pid, 1, fails to match the active daemon.
         Put(kState + "/daemon-status.json",
             fmt::format(R"({{"pid":1,"lifecycle_state":"running","written_at_unix":{},"owner_version":"{}"}})",
                         core::UnixSeconds(wall_), kLegacyVersion),
             0600);
       },
       5,
       [] {
         return std::string(
             "the requested state directory does not contain a fresh snapshot for the active legacy daemon");
       }},
      {"a legacy program that does not run",
       {},
       [&](Call&) { Put(registered_, "#!/bin/sh\necho broken >&2\nexit 3\n", 0755); },
       5,
       [] { return std::string("the registered legacy executable cannot run: broken"); }},
      {"a legacy program without a version",
       {},
       [&](Call&) {
         Put(registered_, "#!/bin/sh\necho hello\n", 0755);
         // The end of the text comes from the parser itself, so its wording is not repeated here.
         expected = "the registered legacy executable reports an invalid version: " +
                    clientupdate::ParseZantheraVersionOutput("hello").error().Message();
       },
       5,
       [&] { return expected; }},
      {"a legacy program of another version than its daemon",
       {},
       [&](Call&) { Put(registered_, Program("0.2.141"), 0755); },
       5,
       [] { return std::string("the active snapshot version does not match the registered legacy executable"); }},
      {"a target no newer than the legacy program",
       {},
       [&](Call& c) {
         // Equal versions are refused too, since the target has to be strictly newer: 0.2.140 is
         // not newer than 0.2.140.
         c.version = kLegacyVersion;
         Put(staged_, Program(kLegacyVersion), 0755);
       },
       6,
       [] { return std::string("the signed bootstrap target must be newer than the active legacy executable"); }},
      {"a staged client of another version",
       {},
       [&](Call&) { Put(staged_, Program("0.2.149"), 0755); },
       5,
       [] { return std::string("the staged OpenWrt executable reports the wrong version: zanthera version 0.2.149"); }},
      {"a detached daemon without a recorded invocation",
       {.authority = Authority::kDetached},
       [&](Call&) {
         // The daemon keeps running, but without this file nobody could start it again the same
         // way. That is why it is missed before the stop and not after it. The expected text takes
         // its end from the same failing read.
         fs::remove(kState + "/daemon-args.json");
         auto dir = clientstatefile::StateDir::Open(kState);
         ASSERT_TRUE(dir);
         expected = "the detached legacy daemon invocation cannot be read before stop: " +
                    clientdaemon::LoadArgs(*dir).error().Message();
       },
       5,
       [&] { return expected; }},
      {"a detached daemon publishing another owner",
       {.authority = Authority::kDetached},
       [&](Call&) {
         // The pid, the time and the version are right, and only the owner's path is another, so
         // the daemon cannot be tied to the registered program.
         Put(kState + "/daemon-status.json",
             fmt::format(R"({{"pid":{},"lifecycle_state":"running","written_at_unix":{},"owner_version":"{}",)"
                         R"("owner_program":"/usr/bin/else"}})",
                         LegacyPID(), core::UnixSeconds(wall_), kLegacyVersion),
             0600);
       },
       5,
       [] {
         return std::string("the detached legacy daemon does not publish the registered executable as its owner");
       }},
      // Resident daemons are found by this program's name: a staged client
      // under another name sees none beside the procd daemon.
      {"a staged client under another name",
       {},
       [&](Call& c) {
         // The member changes along with the argument, because the running client's name comes
         // from staged_. The loop sets it back before the next case.
         staged_ = kStageDir + "/zanthera-staged";
         Put(staged_, Program(kTargetVersion), 0755);
         c.staged = staged_;
       },
       5,
       [] { return std::string("the active procd daemon is ambiguous with resident daemons []"); }},
      {"an existing backup directory",
       {},
       [&](Call&) { MakeDir(kBackup, 0700); },
       5,
       [] { return "backup directory already exists; choose a new empty path: " + kBackup; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Strays of the last case end before Router writes the programs again, because they put their
    // own file at the program path while they live.
    clear_strays();
    staged_ = kStageDir + "/" + ProgramName();
    Router(c.legacy);
    Call call = Default();
    c.arrange(call);
    // The starting point is recorded after the case has been arranged, so the spoiled condition is
    // part of what has to stay unchanged.
    const pid_t legacy_pid = LegacyPID();
    const auto resident = Resident();
    const auto before = Picture();
    auto r = Install(call);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().Message(), c.message());
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    EXPECT_EQ(Picture(), before);
    EXPECT_EQ(LegacyPID(), legacy_pid);
    EXPECT_EQ(Resident(), resident);
    // Asking whether the service is enabled changes nothing. A stop, start, enable or disable
    // would mean that the refusal came too late.
    for (const auto& action : procd_->calls) EXPECT_EQ(action, "enabled");
  }
  clear_strays();
}

// ---- A committed bootstrap --------------------------------------------------

TEST_F(BootstrapTest, AProcdInstallIsReplacedInPlaceAndTheRecordIsExact) {
  // 0.2.132 is the first version allowed to run the transaction.
  const Legacy legacy{.authority = Authority::kProcd, .enabled = true};
  Router(legacy);
  // Router started the daemon as 0.2.140. The older program is put in place and the daemon
  // restarted, so that its snapshot says 0.2.131 like the file, since a difference between the two
  // is refused.
  Put(registered_, Program("0.2.131"), 0755);
  Put(staged_, Program("0.2.132"), 0755);
  procd_->Stop();
  ASSERT_TRUE(procd_->Action("start"));
  const pid_t legacy_pid = procd_->pid;
  // Taken before the run, because the bootstrap replaces both files.
  const std::string legacy_sum = Sha256(registered_);
  const std::string init_sum = Sha256(kInit);

  // The rollback path is given with a final slash, and the result has to be the cleaned path
  // without it.
  auto r = installOpenWrtBootstrap(staged_, registered_, registered_, kState, kBackup + "/", "0.2.132");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kBackup);
  EXPECT_EQ(ReadAll(registered_), Program("0.2.132"));
  EXPECT_EQ(ReadAll(kBackup + "/zanthera.previous"), Program("0.2.131"));
  EXPECT_EQ(ReadAll(kBackup + "/COMMITTED"), "0.2.132\n");
  EXPECT_EQ(ReadAll(kInit), procdInitScript(registered_, kState));
  ASSERT_TRUE(procd_->Running());
  EXPECT_NE(procd_->pid, legacy_pid);
  EXPECT_EQ(snapshotStore(kState).ReadFresh(core::WallNow())->owner_version, "0.2.132");
  EXPECT_EQ(Hidden(kFake + "/usr/bin"), std::vector<std::string>{});

  // The record is compared byte for byte, with the order of its keys, the indentation and the
  // final newline, so any change of its format fails here. The created_at time has lost the 400 ms
  // of the test's clock.
  const std::string record = fmt::format(
      "{{\n"
      "  \"created_at\": \"{}\",\n"
      "  \"previous_program\": \"{}\",\n"
      "  \"target_program\": \"{}\",\n"
      "  \"state_directory\": \"{}\",\n"
      "  \"previous_pid\": {},\n"
      "  \"previous_version\": \"zanthera version 0.2.131\",\n"
      "  \"target_version\": \"0.2.132\",\n"
      "  \"previous_binary_backup\": \"{}/zanthera.previous\",\n"
      "  \"previous_init_backup\": \"{}/zanthera.init.previous\",\n"
      "  \"previous_binary_sha256\": \"{}\",\n"
      "  \"previous_init_sha256\": \"{}\",\n"
      "  \"was_enabled\": true,\n"
      "  \"implicit_state\": false,\n"
      "  \"previous_authority\": \"procd\"\n"
      "}}\n",
      core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(wall_)), registered_, registered_, kState,
      legacy_pid, kBackup, kBackup, legacy_sum, init_sum);
  EXPECT_EQ(ReadAll(kBackup + "/transaction.json"), record);
  EXPECT_EQ(ModeOf(kBackup + "/transaction.json"), 0600u);
  EXPECT_TRUE(core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(wall_)).ends_with("Z"));
}

TEST_F(BootstrapTest, ADetachedImplicitInstallMovesToANewTargetAndStaysDisabled) {
  // Differs from the in-place test in each respect that could go wrong: nobody but the recorded
  // invocation knows the daemon, the script names no state directory, the service is disabled and
  // the target is a new path.
  const Legacy legacy{.authority = Authority::kDetached, .enabled = false, .implicit = true};
  Router(legacy);
  const pid_t legacy_pid = LegacyPID();
  auto r = Install(Call{.staged = staged_, .registered = registered_, .target = other_target_});
  ASSERT_TRUE(r) << r.error().Message();
  ExpectCommitted(legacy, other_target_, legacy_pid);
  // The legacy program was never touched; the detached daemon is gone.
  EXPECT_EQ(ReadAll(registered_), Program(kLegacyVersion));
  // Gone, or ended and not yet reaped (this test process is its parent).
  const std::string stat = ReadAll("/proc/" + std::to_string(legacy_pid) + "/stat");
  // In /proc the state letter follows the process name in parentheses, so ") Z " marks a process
  // that has ended but still has its entry.
  EXPECT_TRUE(::kill(legacy_pid, 0) == -1 || stat.find(") Z ") != std::string::npos) << stat;
  const std::string record = ReadAll(kBackup + "/transaction.json");
  EXPECT_NE(
      record.find("\"was_enabled\": false,\n  \"implicit_state\": true,\n  \"previous_authority\": \"detached\"\n"),
      std::string::npos)
      << record;
  EXPECT_NE(record.find(fmt::format("\"previous_pid\": {},", legacy_pid)), std::string::npos) << record;
}

// Another tunnel action holds the state directory's lock: the bootstrap
// waits for it before it looks at the legacy install, then goes on.
TEST_F(BootstrapTest, WaitsForTheTunnelActionLockBeforeLookingFurther) {
  const Legacy legacy{.authority = Authority::kProcd, .enabled = true};
  Router(legacy);
  const std::string lock = kState + "/connect-start.lock";
  // The flock tool holds the lock for as long as its sleep runs, so it lets go after about half a
  // second.
  auto holder = core::SpawnProcess(core::SpawnSpec{.path = "/usr/bin/flock", .argv = {"flock", lock, "sleep", "0.5"}});
  ASSERT_TRUE(holder) << holder.error().Message();
  // Opened separately because flock locks belong to an open file, so this descriptor competes with
  // the holder like any other process would.
  core::UniqueFd probe(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(probe.valid());
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    // A refused attempt means that the holder has the lock by now. If the attempt succeeds, the
    // probe itself has it and must release it at once, or the holder would never get its turn.
    held = ::flock(probe.fd, LOCK_EX | LOCK_NB) != 0;
    if (!held) {
      ::flock(probe.fd, LOCK_UN);
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(held) << "flock never took the lock";
  bool holder_gone = false;
  // The holder lets go of the lock as it exits, a moment before it can be
  // reaped; without the wait it would still sleep for most of its 0.5 s.
  procd_->hook = [&](const std::string& action) {
    // The question whether the service is enabled is the bootstrap's first look through the init
    // script. The grace of ten rounds of 10 ms stays well below the half second the holder sleeps,
    // so it cannot cover up a missing wait.
    for (int i = 0; action == "enabled" && !holder_gone && i < 10; ++i) {
      holder_gone = ::waitpid(*holder, nullptr, WNOHANG) == *holder;
      if (!holder_gone) std::this_thread::sleep_for(10ms);
    }
  };
  const pid_t legacy_pid = procd_->pid;
  auto r = Install(Default());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(holder_gone) << "the legacy install was read while another action held the lock";
  ExpectCommitted(legacy, registered_, legacy_pid);
  ::waitpid(*holder, nullptr, 0);
}

// ---- A failure at each operation puts the legacy install back -----------------

TEST_F(BootstrapTest, AFailureAtEachOperationRestoresTheLegacyInstall) {
  // Each injection arms a fault for the bootstrap run only (after the
  // router was set up) and says which text the transaction fails with.
  struct Injection {
    const char* name;
    std::function<void()> arm;
    std::string text;
    bool commits = false;  // COMMITTED is written before the fault
  };
  // Optional, so that a fault can put its override in place when it is armed and reset() can take
  // it out again before the router is inspected or rebuilt.
  std::optional<core::ScopedOverride<core::Result<std::vector<pid_t>>(const std::string&)>> sweep;
  std::optional<core::ScopedOverride<core::Result<void>(const std::string&, std::string_view, mode_t)>> write;
  std::optional<core::ScopedOverride<core::Result<void>(const std::string&)>> sync;
  std::optional<core::UniqueFd> port;
  // Taken before any fault is armed, so an injected function can pass on the calls it does not
  // mean to fail.
  const auto real_sweep = Current(openWrtBootstrapSweep);
  const auto real_write = Current(writeRootFile);
  const auto real_sync = Current(openWrtBootstrapSyncDir);
  // The injections read these two by reference, so the loop has to set them for each round before
  // it arms the fault.
  std::string target;
  bool detached = false;

  // The faults follow the transaction from the stop of the old daemon to the committed mark. Each
  // is narrow enough to leave the rollback's own calls working, because the test is about a
  // complete return to the legacy install and not about a second failure.
  const Injection injections[] = {
      {"the legacy daemon does not stop",
       [&] {
         if (!detached) {
           // Fails one stop only, so a later stop in the same run would work.
           procd_->fail["stop"] = {};
           return;
         }
         // The sweep stopped the daemon and then failed.
         sweep.emplace(openWrtBootstrapSweep, [&](const std::string& s) -> core::Result<std::vector<pid_t>> {
           // The real sweep runs first, so the daemon is gone although the step reports a failure.
           // The rollback therefore has to start it again and may not conclude from the error that
           // it still runs.
           ZA_RETURN_IF_ERROR(real_sweep(s));
           return core::Fail(core::Err("sweep interrupted"));
         });
       },
       "stop the legacy procd daemon: procd stop: stop failed|stop the detached legacy daemon: sweep interrupted"},
      {"the engine port stays taken",
       [&] {
         // A listener on the engine's port, kept open by the optional until reset() closes it. The
         // port is thus still taken while the rollback restores the legacy daemon.
         port.emplace(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_port = htons(9918);
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::bind(port->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << core::ErrnoText(errno);
         ASSERT_EQ(::listen(port->fd, 1), 0);
       },
       "the engine port 127.0.0.1:9918 is in use"},
      {"the new script cannot be written",
       [&] {
         write.emplace(writeRootFile, [&](const std::string& path, std::string_view content, mode_t mode) {
           // Refuses only new content for the init script. Writing the old script back goes
           // through, which the rollback needs.
           if (path == kInit && content != script_) return core::Result<void>(core::Fail(core::Err("disk full")));
           return real_write(path, content, mode);
         });
       },
       "disk full"},
      {"the new enablement fails", [&] { procd_->fail[procd_->enabled ? "enable" : "disable"] = {}; }, "exit status 1"},
      {"the installed program cannot be flushed",
       [&] {
         sync.emplace(openWrtBootstrapSyncDir, [&](const std::string& dir) -> core::Result<void> {
           // Fails only while the new program stands at the target, that is right after its
           // installation. Once the rollback has removed it, the same directory can be flushed
           // again.
           if (dir == kFake + "/usr/local/bin" && fs::exists(target) && ReadAll(target) == Program(kTargetVersion)) {
             return core::Fail(core::Err("sync failed"));
           }
           return real_sync(dir);
         });
       },
       "sync failed"},
      {"procd does not start the new daemon", [&] { procd_->fail["start"] = {}; }, "procd start: start failed"},
      {"the new daemon never publishes", [&] { Put(kCtl + "/silent-" + kTargetVersion, "", 0644); },
       "procd did not publish one fresh daemon for program " + other_target_ + " and state " + kState},
      {"the committed mark cannot be flushed",
       [&] {
         sync.emplace(openWrtBootstrapSyncDir, [&](const std::string& dir) -> core::Result<void> {
           // Fails only while the mark exists, so it strikes the last step. The new daemon was
           // already verified by then, and the rollback still has to undo everything and remove
           // the mark.
           if (dir == kBackup && fs::exists(kBackup + "/COMMITTED")) return core::Fail(core::Err("sync failed"));
           return real_sync(dir);
         });
       },
       "sync failed", true},
  };
  // Between them these cover a procd and a detached authority, enabled and disabled services, and
  // a script with and without a state directory. Every fault is run against each of them.
  const Legacy legacies[] = {
      {.authority = Authority::kProcd, .enabled = true},
      {.authority = Authority::kDetached, .enabled = false},
      {.authority = Authority::kProcd, .enabled = false, .implicit = true},
  };
  for (const auto& legacy : legacies) {
    for (const auto& inj : injections) {
      detached = legacy.authority == Authority::kDetached;
      SCOPED_TRACE(fmt::format("{} ({}{})", inj.name, detached ? "detached" : "procd",
                               legacy.implicit ? ", implicit state" : ""));
      // Faults of the previous round are withdrawn first, so that Router builds the next install
      // with the real functions and a free port.
      sweep.reset();
      write.reset();
      sync.reset();
      port.reset();
      Router(legacy);
      target = other_target_;
      // Whether COMMITTED existed at any procd action: before the new daemon
      // was verified it never may.
      bool committed_seen = false;
      procd_->hook = [&](const std::string&) { committed_seen |= fs::exists(kBackup + "/COMMITTED"); };
      inj.arm();
      auto r = Install(Call{.staged = staged_, .registered = registered_, .target = target});
      ASSERT_FALSE(r.has_value()) << *r;
      std::string text = inj.text;
      // A text with a bar holds the procd wording before it and the detached wording after it; the
      // other texts are the same for both.
      if (auto bar = text.find('|'); bar != std::string::npos) {
        text = detached ? text.substr(bar + 1) : text.substr(0, bar);
      }
      EXPECT_EQ(domain::CodeOf(r.error()), 5);
      EXPECT_TRUE(r.error().Message().starts_with("OpenWrt bootstrap transaction failed: " + text))
          << r.error().Message();
      // Only the last fault leaves the mark on disk while the rollback calls procd. In the other
      // rounds it must not have been there at any action.
      EXPECT_EQ(committed_seen, inj.commits);
      // The faults are withdrawn before the result is inspected, so the checks themselves use the
      // real functions.
      sweep.reset();
      write.reset();
      sync.reset();
      port.reset();
      ExpectLegacyBack(legacy, target);
    }
  }
}

TEST_F(BootstrapTest, AnInPlaceFailureCopiesThePreviousProgramBack) {
  const Legacy legacy{.authority = Authority::kDetached, .enabled = true};
  Router(legacy);
  // Silences the new version only, so the restored legacy daemon can still publish. The new
  // program already stands over the legacy one at this point, so its old bytes can come back only
  // from a copy.
  Put(kCtl + "/silent-" + kTargetVersion, "", 0644);
  auto r = Install(Default());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "OpenWrt bootstrap transaction failed: procd did not publish one fresh daemon for "
            "program " +
                registered_ + " and state " + kState);
  ExpectLegacyBack(legacy, registered_);
}

// ---- The command's run ------------------------------------------------------

TEST_F(BootstrapTest, InterruptTerminateAndHangUpDuringTheRunChangeNothing) {
  const Legacy legacy{.authority = Authority::kProcd, .enabled = true};
  Router(legacy);
  // This entry point is given no version, so the staged program has to report that of the running
  // client.
  Put(staged_, Program(programVersion()), 0755);
  // The handling in force before the run, to be compared with that afterwards.
  struct sigaction before[3];
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(signals[i], nullptr, &before[i]), 0);
  int delivered = 0;
  // While the legacy daemon is being stopped, the operator presses ^C, the
  // service manager sends TERM and the SSH session drops: had any of them
  // its default action, this test process would end here.
  procd_->hook = [&](const std::string& action) {
    // The first stop only, since that is the moment when an interrupted run would leave the router
    // without a daemon. Later stops send nothing.
    if (action != "stop" || delivered > 0) return;
    for (int sig : signals) {
      if (::kill(::getpid(), sig) == 0) ++delivered;
    }
  };
  const pid_t legacy_pid = procd_->pid;
  // The empty second argument leaves the registered program as the target. The paths are
  // deliberately untidy: the final line shows the state directory as given but the rollback set
  // cleaned, so "/./" at its end is gone.
  auto line = runOpenWrtBootstrapUpdate(registered_, "", kFake + "/root//.zanthera/", kBackup + "/./");
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(*line, fmt::format("OpenWrt bootstrap committed: {} ({}), state={}/root//.zanthera/, backup={}",
                               registered_, programVersion(), kFake, kBackup));
  EXPECT_EQ(ReadAll(registered_), Program(programVersion()));
  EXPECT_EQ(ReadAll(kBackup + "/COMMITTED"), programVersion() + "\n");
  ASSERT_TRUE(procd_->Running());
  EXPECT_NE(procd_->pid, legacy_pid);
  for (int i = 0; i < 3; ++i) {
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signals[i], nullptr, &after), 0);
    // The handling during the run must not outlast it, or the process would go on ignoring ^C
    // after the command has finished.
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << strsignal(signals[i]);
  }
}

TEST_F(BootstrapTest, TheRunIsForOpenWrtOnly) {
  // Lies over the fixture's own override for the length of this test and is undone when the scope
  // ends. The install has not been set up, so the refusal has to come before anything on the
  // router is read.
  core::ScopedOverride elsewhere(IsOpenWrt, [] { return false; });
  auto r = runOpenWrtBootstrapUpdate(registered_, "", kState, kBackup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "OpenWrt bootstrap update is available only on OpenWrt");
  EXPECT_EQ(domain::CodeOf(r.error()), 6);
}

}  // namespace legacymove
}  // namespace
}  // namespace zanthera::cmd

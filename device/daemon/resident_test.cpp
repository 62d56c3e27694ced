// The resident-daemon logic against scripted process listings, signals and
// an auto-advancing clock; the real processes are in resident_integration_test.

#include "device/daemon/resident.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/daemon/artifacts.h"
#include "device/daemon/start_attempt.h"
#include "device/daemon/zombie_test.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientdaemon {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// A command line counts as a daemon only when "connect" stands as a word of its own and the
// foreground flag is on. "reconnect" and "--foregrounds" merely contain the wanted text, "=false"
// turns the flag off, and the flag may come before the command, so neither a substring search nor
// a fixed word order would pass this table.
TEST(CommandLineMatches, Table) {
  struct Case {
    std::string cmdline;
    bool want;
  } cases[] = {
      {"/usr/bin/zanthera connect --foreground", true},
      {"zanthera --foreground --json connect --state /s", true},
      {"zanthera connect --foreground=true", true},
      {"zanthera connect", false},
      {"zanthera connect --foreground=false", false},
      {"zanthera disconnect --foreground", false},
      {"zanthera reconnect --foreground", false},
      {"zanthera connect --foregrounds", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(CommandLineMatches(c.cmdline), c.want);
  }
}

// The listing is in descending id order while the expected results ascend, so the match has to
// sort. Of the five "zanthera" and "other" rows, 500 falls to the exclusion set, 700 to the
// missing flag and 600 to its name; 812 matches although its name still carries the line end.
TEST(MatchDaemonPIDs, NamesExclusionAndOrder) {
  // Cut to 15 characters this is "zanthera-deskto", the name entry 400 carries. Entry 300 has 14
  // characters, "zanthera-deskt", and must not match: the comparison is with the cut name as a
  // whole, not with any prefix of it.
  const std::string longname = "zanthera-desktop-helper";  // the kernel keeps 15 characters
  std::vector<ProcEntry> listing = {
      {955, "zanthera", "zanthera connect --foreground"},
      {812, "zanthera\n", "/opt/zanthera connect --foreground=true"},
      {700, "zanthera", "zanthera connect"},
      {600, "other", "other connect --foreground"},
      {500, "zanthera", "zanthera connect --foreground"},
      {400, longname.substr(0, 15), "x connect --foreground=true"},
      {300, longname.substr(0, 14), "x connect --foreground"},
  };
  EXPECT_EQ(MatchDaemonPIDs(listing, "zanthera", {500}), (std::vector<pid_t>{812, 955}));
  EXPECT_EQ(MatchDaemonPIDs(listing, longname, {}), (std::vector<pid_t>{400}));
}

// Follows a --state value from the argument list to the verdict on a directory. The last --state
// wins, as in the row naming /s/b and then /s/a, and both the separate and the "=" form are read.
// StateOfArgs returns the value as typed, trailing slash included; the slash is ignored only when
// ServesStateDir compares.
TEST(MatchDaemonPIDs, StateDirectoryOfTheArguments) {
  struct Case {
    // Separate arguments rather than one joined line, so that a path holding a space stays whole:
    // "/s/a b" must not be read as "/s/a" followed by a stray word.
    std::vector<std::string> args;
    std::string want_state;
    bool serves_a;  // serves /s/a
  } cases[] = {
      {{"zanthera", "connect", "--state", "/s/a", "--foreground"}, "/s/a", true},
      {{"zanthera", "connect", "--state=/s/a/", "--foreground"}, "/s/a/", true},
      {{"zanthera", "connect", "--state", "/s/b", "--foreground"}, "/s/b", false},
      {{"zanthera", "connect", "--state", "/s/b", "--state", "/s/a", "--foreground"}, "/s/a", true},
      {{"zanthera", "connect", "--state", "/s/a b", "--foreground"}, "/s/a b", false},
      // Nothing to tell it apart by: it may serve any directory.
      {{"zanthera", "connect", "--foreground"}, "", true},
      {{"zanthera", "connect", "--state", "rel", "--foreground"}, "rel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_state);
    EXPECT_EQ(StateOfArgs(c.args), c.want_state);
    EXPECT_EQ(ServesStateDir(c.want_state, "/s/a"), c.serves_a);
    // An empty wanted directory means no filter, so a daemon of any state directory passes.
    EXPECT_TRUE(ServesStateDir(c.want_state, ""));
    // The command line text is the same in each case, so the fourth field, the state read from the
    // arguments, is all that can decide the match.
    std::vector<ProcEntry> listing = {{42, "zanthera", "zanthera connect --foreground", StateOfArgs(c.args)}};
    EXPECT_EQ(MatchDaemonPIDs(listing, "zanthera", {}, "/s/a").size(), c.serves_a ? 1u : 0u);
  }
}

TEST(MarkedEnvironment, ReplacesTheStarterMark) {
  // The second variable shares the whole name of the first and adds one letter. It survives only
  // if the mark is removed by its name with the "=" included, not by a bare prefix.
  testsupport::ScopedEnv env{{"ZANTHERA_CONNECT_START_PARENT", "1"}, {"ZANTHERA_CONNECT_START_PARENTX", "keep"}};
  auto marked = MarkedEnvironment();
  ASSERT_FALSE(marked.empty());
  // The inherited value "1" is replaced by this process's id. The count below makes sure that the
  // old entry is gone, since a second one would leave it to the reader of the environment which of
  // the two applies.
  EXPECT_EQ(marked.back(), "ZANTHERA_CONNECT_START_PARENT=" + std::to_string(::getpid()));
  EXPECT_EQ(std::count_if(marked.begin(), marked.end(),
                          [](const std::string& e) { return e.starts_with("ZANTHERA_CONNECT_START_PARENT="); }),
            1);
  EXPECT_NE(std::find(marked.begin(), marked.end(), "ZANTHERA_CONNECT_START_PARENTX=keep"), marked.end());
}

// A scripted machine: a process table, who is alive, and what signals do.
struct Proc {
  std::string comm, cmdline;
  // Reading the arguments fails with EACCES while the name stays readable: the process looks like
  // a daemon by name, but nobody can tell whether it is one.
  bool cmdline_denied = false;
  bool ignores_term = false;
  bool ignores_kill = false;
  // When not 0, SIGTERM returns this errno and the process stays in the table.
  int term_errno = 0;
};

// Stands in for the kernel and the clock. The constructor overrides the hooks that list processes,
// read /proc, send signals and sleep, each answering from `procs` or moving the fake clock, so a
// sweep's 8 s and 2 s grace periods pass without real waiting. Tests edit `procs` directly to
// change the machine; a process is dead once its entry is gone.
class FakeMachine {
 public:
  std::map<pid_t, Proc> procs;
  std::vector<std::pair<pid_t, int>> signals;
  // Called for every signal sent, also one to an id that is not in the table. Tests use it to make
  // something happen in the middle of a sweep, such as a new wg.pid or a cancelled Context.
  std::function<void(pid_t, int)> on_signal;  // runs before the signal acts

  FakeMachine()
      : list_(ListPIDs,
              [this]() -> core::Result<std::vector<pid_t>> {
                std::vector<pid_t> out;
                // The map yields ids in ascending order, whatever the order in which a test added
                // them.
                for (auto& [pid, p] : procs) out.push_back(pid);
                return out;
              }),
        read_(ReadProcFile,
              [this](pid_t pid, const std::string& name) -> core::Result<std::string> {
                auto it = procs.find(pid);
                // A process that has left the table reads as a vanished /proc entry, so code that
                // lists first and reads later meets the same error as on a real machine.
                if (it == procs.end()) return core::Fail(core::ErrnoErr(ENOENT, "open", name));
                // Answered before the denial check, so a process with hidden arguments can still
                // be recognised by its name. Any name other than "comm" is treated as the command
                // line.
                if (name == "comm") return it->second.comm + "\n";
                if (it->second.cmdline_denied) return core::Fail(core::ErrnoErr(EACCES, "open", name));
                std::string raw = it->second.cmdline;
                // /proc/<pid>/cmdline ends each argument with a NUL. Turning every space into one
                // keeps the scripted tables readable, at the price that an argument holding a
                // space cannot be scripted here.
                std::replace(raw.begin(), raw.end(), ' ', '\0');
                return raw + '\0';
              }),
        self_(SelfExecutable, []() -> core::Result<std::string> { return std::string("/usr/bin/zanthera"); }),
        // Its processes share this process's namespaces unless a test says otherwise.
        links_(ReadProcLink,
               [this](pid_t pid, const std::string& name) -> std::string {
                 // Equal link text means the same namespace, so known processes and this one all
                 // share "[1]". An unknown id gives the empty text of a link that cannot be read.
                 return pid == ::getpid() || procs.contains(pid) ? name + ":[1]" : "";
               }),
        signal_(SendSignal,
                [this](pid_t pid, int sig) {
                  // Recorded before the outcome is known, so Count() counts attempts, including
                  // those that fail or are ignored.
                  signals.emplace_back(pid, sig);
                  if (on_signal) on_signal(pid, sig);
                  // Looked up after the hook has run, because the hook may add or remove entries
                  // and an iterator taken earlier could then be invalid.
                  auto it = procs.find(pid);
                  if (it == procs.end()) return ESRCH;
                  if (sig == SIGTERM && it->second.term_errno) return it->second.term_errno;
                  // Erasing the entry is how a process dies here. Other signals, such as the probe
                  // with 0, change nothing and return 0 for an id in the table.
                  if ((sig == SIGTERM && !it->second.ignores_term) || (sig == SIGKILL && !it->second.ignores_kill)) {
                    procs.erase(it);
                  }
                  return 0;
                }),
        reap_(ReapChild, [](pid_t) { return false; }),
        // An auto-advancing clock: a sleep moves time on by itself, but never
        // past the end of the sleeper's context, as a real sleep would wake.
        sleep_(core::Sleep, [this](const core::Context& ctx, std::chrono::nanoseconds d) {
          auto left = ctx.Remaining();
          // With 50 ms left on the context and a sleep of 200 ms, time moves on by 50 ms and the
          // result is false. A context without a deadline lets the full duration pass.
          auto step = left ? std::min(d, *left) : d;
          clock_.Advance(step);
          // True only for a full sleep with the context still live; a full sleep that ends on a
          // finished context also reports false.
          return step == d && !ctx.Done();
        }) {}

  // An empty name or command line is filled in with a daemon's, so a test can state just what
  // differs, such as `ignores_term`. A process that is no daemon needs its own command line, or a
  // direct entry in `procs`.
  void AddDaemon(pid_t pid, Proc p = {}) {
    if (p.comm.empty()) p.comm = "zanthera";
    if (p.cmdline.empty()) p.cmdline = "zanthera connect --foreground";
    procs[pid] = p;
  }
  // Moves the machine's clock, as a query that hangs for `d` would.
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }
  int Count(pid_t pid, int sig) const {
    return static_cast<int>(std::count(signals.begin(), signals.end(), std::make_pair(pid, sig)));
  }

 private:
  // Declared ahead of the overrides because the sleep hook uses it: members are destroyed in
  // reverse order, so the hook is gone before the clock is.
  core::FakeClock clock_;
  core::ScopedOverride<core::Result<std::vector<pid_t>>()> list_;
  core::ScopedOverride<core::Result<std::string>(pid_t, const std::string&)> read_;
  core::ScopedOverride<core::Result<std::string>()> self_;
  core::ScopedOverride<std::string(pid_t, const std::string&)> links_;
  core::ScopedOverride<int(pid_t, int)> signal_;
  core::ScopedOverride<bool(pid_t)> reap_;
  core::ScopedOverride<bool(const core::Context&, std::chrono::nanoseconds)> sleep_;
};

class ResidentTest : public ::testing::Test {
 protected:
  // `supervised` is what the boot supervisor answers to every query; 0 means it runs no daemon.
  // The permission note starts with a space and is bracketed, ready to be appended to a message,
  // and the sweep tests check both that form and the bare text used as a hint.
  ResidentRuntime Runtime(pid_t supervised = 0) {
    return NewResidentRuntime(
        ProcessRuntime{}, [supervised](const core::Context&) { return supervised; }, "systemd",
        " (daemons run as root — rerun with sudo?)",
        [this](std::string_view t) {
          out_.append(t);
          return core::Ok();
        });
  }
  // Opened anew on each call, so a test sees the directory as it is at that moment; a refusal
  // would surface here, through value().
  StateDir Dir() const { return StateDir::Open(dir_.Path()).value(); }
  FakeMachine machine_;
  TempDir dir_;
  std::string out_;
};

// Of the four processes, 955 ends on SIGTERM and 812 only on SIGKILL after the grace period, while
// 700 lacks the foreground flag and the last is the caller. A process that has gone by the end of
// the grace period must get no SIGKILL, as its id may by then belong to another program.
TEST_F(ResidentTest, SweepTermsThenKillsAndClearsThePIDFile) {
  machine_.AddDaemon(955);
  machine_.AddDaemon(812, {.ignores_term = true});
  machine_.AddDaemon(700, {.cmdline = "zanthera connect"});
  machine_.AddDaemon(::getpid());
  WriteAll(PIDPath(dir_.Path()), "955");
  auto stopped = Runtime().Sweep(core::Background(), Dir(), {});
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, (std::vector<pid_t>{812, 955}));
  EXPECT_EQ(machine_.Count(812, SIGTERM), 1);
  EXPECT_EQ(machine_.Count(812, SIGKILL), 1);
  EXPECT_EQ(machine_.Count(955, SIGKILL), 0);
  EXPECT_EQ(machine_.Count(700, SIGTERM), 0);
  EXPECT_EQ(machine_.Count(::getpid(), SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(PIDPath(dir_.Path())));
}

// Both processes outlast both signals, so the sweep fails with a single message naming all
// survivors in ascending order, instead of stopping at the first.
TEST_F(ResidentTest, SweepReportsSurvivors) {
  machine_.AddDaemon(955, {.ignores_term = true, .ignores_kill = true});
  machine_.AddDaemon(812, {.ignores_term = true, .ignores_kill = true});
  auto r = Runtime().Sweep(core::Background(), Dir(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tunnel daemon pid(s) [812 955] survived SIGTERM and SIGKILL; stop them manually and re-run");
}

TEST_F(ResidentTest, SweepWithNothingRunning) {
  // No process has this id, so the record is stale, and the sweep clears it even though there was
  // nothing to stop.
  WriteAll(PIDPath(dir_.Path()), "4242");
  auto r = Runtime().Sweep(core::Background(), Dir(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(std::filesystem::exists(PIDPath(dir_.Path())));

  // One naming the caller, or a kept id, stays.
  for (pid_t kept : {::getpid(), pid_t{4343}}) {
    // Neither id is in the process table, yet the file stays: the caller and kept ids are
    // protected by number, not by being alive. The caller's own id is covered without being listed
    // in `keep`.
    WriteAll(PIDPath(dir_.Path()), std::to_string(kept));
    ASSERT_TRUE(Runtime().Sweep(core::Background(), Dir(), {4343}));
    EXPECT_TRUE(std::filesystem::exists(PIDPath(dir_.Path())));
  }
}

// wg.pid is judged as it was before the sweep: a daemon that comes up while
// the sweep runs (the boot supervisor restarting one) keeps its record.
TEST_F(ResidentTest, SweepKeepsAPIDFileWrittenMeanwhile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: no wg.pid when the sweep starts
  } cases[] = {
      {"no record before", std::nullopt},
      {"record of the stopped daemon, replaced", "955"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.procs.clear();
    machine_.AddDaemon(955);
    std::filesystem::remove(PIDPath(dir_.Path()));
    if (c.before) WriteAll(PIDPath(dir_.Path()), *c.before);
    // The write happens at the moment of SIGTERM, after the sweep has taken note of the old
    // record. Nothing in the table has the id 1234, so the file survives because its content is
    // new, not because its process was found alive.
    machine_.on_signal = [&](pid_t, int sig) {
      if (sig == SIGTERM) WriteAll(PIDPath(dir_.Path()), "1234");
    };
    auto stopped = Runtime().Sweep(core::Background(), Dir(), {});
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(*stopped, std::vector<pid_t>{955});
    EXPECT_EQ(ReadAll(PIDPath(dir_.Path())), "1234");
  }
  machine_.on_signal = nullptr;
}

// One process with hidden arguments blocks the whole sweep, since it might be the daemon holding
// the tunnel. The refusal comes before the first signal: 955 is readable and could be stopped, but
// stopping it alone would leave the job half done.
TEST_F(ResidentTest, SweepNeedsToSeeEveryLookAlike) {
  machine_.AddDaemon(955);
  machine_.AddDaemon(812, {.cmdline_denied = true});
  auto r = Runtime().Sweep(core::Background(), Dir(), {});
  ASSERT_FALSE(r);
  auto* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 3);
  EXPECT_EQ(e->Msg,
            "1 process(es) running this binary would not reveal their arguments, so the tunnel slot cannot be cleared");
  EXPECT_EQ(e->Reason, "elevation-required");
  // The permission note without its leading space and brackets, since a hint stands by itself
  // rather than at the end of a message.
  EXPECT_EQ(e->Hint, "daemons run as root — rerun with sudo?");
  EXPECT_TRUE(machine_.signals.empty());

  // DaemonPIDs gives the same code 3 for the same cause, but its message leaves out the tunnel
  // slot, as a listing clears nothing.
  auto pids = Runtime().DaemonPIDs();
  ASSERT_FALSE(pids);
  EXPECT_EQ(domain::CodeOf(pids.error()), 3);
  EXPECT_EQ(domain::Find(pids.error())->Msg, "1 process(es) running this binary would not reveal their arguments");
}

// A refused SIGTERM is sorted by its errno. EPERM becomes a domain error with code 3 and a reason
// that programs can test for; any other errno stays a plain error with the permission note
// appended to its text, which is why Find returns null for EINVAL.
TEST_F(ResidentTest, SweepSignalFailures) {
  machine_.AddDaemon(812, {.term_errno = EPERM});
  auto r = Runtime().Sweep(core::Background(), Dir(), {});
  ASSERT_FALSE(r);
  auto* e = domain::Find(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 3);
  EXPECT_EQ(e->Msg, "stop tunnel daemon 812: operation not permitted");
  EXPECT_EQ(e->Reason, "elevation-required");

  machine_.procs[812].term_errno = EINVAL;
  auto other = Runtime().Sweep(core::Background(), Dir(), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(domain::Find(other.error()), nullptr);
  EXPECT_EQ(other.error().Message(),
            "stop tunnel daemon 812: invalid argument (daemons run as root — rerun with sudo?)");
}

// The cases rank the sources. A recorded daemon or a supervised one is present and no stray; only
// what nothing but the scan finds is a stray, and of 955 and 812 the lower id is named. A record
// whose process is dead does not hide a stray beside it.
TEST_F(ResidentTest, PresenceTable) {
  struct Case {
    std::string name;
    std::optional<std::string> pidfile;  // nothing: missing
    pid_t supervised;
    std::vector<pid_t> daemons;
    // What the live snapshot check answers. It lets a recorded process that is alive but not
    // recognised as a daemon count as present; without a record it proves nothing.
    bool live_snapshot;
    PresenceResult want;
  } cases[] = {
      {"recorded daemon", "812", 0, {812}, false, {true, false, 812}},
      {"recorded supervised", "812", 812, {}, false, {true, false, 812}},
      {"supervised, not yet up", std::nullopt, 955, {}, false, {true, false, 955}},
      {"stray", std::nullopt, 0, {955, 812}, false, {true, true, 812}},
      {"stray beside a dead record", "4242", 0, {955}, false, {true, true, 955}},
      {"nothing", std::nullopt, 0, {}, false, {false, false, 0}},
      {"snapshot keeps an alive recorded non-daemon", "777", 0, {}, true, {true, false, 777}},
      {"snapshot alone without a record", std::nullopt, 0, {}, true, {false, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.procs.clear();
    for (pid_t p : c.daemons) machine_.AddDaemon(p);
    // Only this case needs a live process that is no daemon. It is entered directly, with a name
    // and command line of its own, because its arguments must not match.
    if (c.name.starts_with("snapshot keeps")) machine_.procs[777] = {.comm = "something", .cmdline = "x"};
    std::filesystem::remove(PIDPath(dir_.Path()));
    if (c.pidfile) WriteAll(PIDPath(dir_.Path()), *c.pidfile);
    auto rt = Runtime(c.supervised);
    if (c.live_snapshot) rt = rt.WithLiveSnapshot([](const StateDir&) { return true; });
    EXPECT_EQ(rt.Presence(core::Background(), Dir()), c.want);
  }
}

// /proc shows the daemons of every system on the kernel: one in another
// network and mount namespace whose --state names the same path for a
// directory of its own (a container, another device's namespaces) is neither
// found by the scans of this directory nor present through a wg.pid that
// names its id; one that shares either namespace, or whose namespaces cannot
// be read, is this system's. Of this system's, a scan of this directory
// finds the one whose --state leads to this very directory, or, where that
// cannot be looked up, whose path names it from namespaces seen to be this
// process's; the others are daemons elsewhere. An unreadable namespace is
// never taken for this one.
TEST_F(ResidentTest, AnotherSystemsDaemonIsNotThisDirectorysNorElsewhere) {
  const std::string here = dir_.Path();
  struct Case {
    std::string name;
    // A daemon is foreign only when both namespaces are readable, both differ from this process's
    // and its path does not lead to this directory. One shared or unreadable namespace is enough
    // to make it count as this system's.
    std::string net, mnt;           // its namespaces ("" unreadable); this process has "1", "1"
    std::string state;              // its --state
    // The directory's identity outranks everything else: inode 100 makes the daemon this
    // directory's even from other namespaces, and 200 rules it out even under the same path. Only
    // without a value do the path text and the namespaces decide.
    std::optional<uint64_t> inode;  // what its --state leads it to; this directory is inode 100
    // No case sets both this and `serves`. With both false the daemon belongs to this system but
    // to another directory, and must turn up in the Elsewhere list: namespaces "1" and "2" with
    // inode 200 is such a case.
    bool foreign;
    bool serves;  // found by the scan of this directory
  } cases[] = {
      {"other namespaces, same path, another directory", "2", "2", here, 200, true, false},
      {"other namespaces, the path leads nowhere", "2", "2", here, std::nullopt, true, false},
      {"other namespaces, another path", "2", "2", "/s/b", 300, true, false},
      {"other namespaces, no state named", "2", "2", "", std::nullopt, true, false},
      {"other namespaces, this very directory", "2", "2", here, 100, false, true},
      {"this network namespace, another directory", "1", "2", here, 200, false, false},
      {"this mount namespace, another directory", "2", "1", here, 200, false, false},
      {"namespaces unreadable, another directory", "", "", here, 200, false, false},
      {"namespaces unreadable, this very directory", "", "", here, 100, false, true},
      // A root daemon as a user sees it: nothing but its arguments.
      {"nothing readable, the same path", "", "", here, std::nullopt, false, false},
      {"nothing readable, no state named", "", "", "", std::nullopt, false, false},
      {"these namespaces, the path unseen", "1", "1", here, std::nullopt, false, true},
      {"these namespaces, no state named", "1", "1", "", std::nullopt, false, true},
  };
  const pid_t self = ::getpid();
  constexpr pid_t kDaemon = 955;
  // The two hooks below are installed once and read the running case through this pointer, so it
  // has to be set before anything in the loop looks at a process.
  const Case* current = nullptr;
  // Replaces the machine's own link hook for the length of this test, since that one puts every
  // process in the same namespaces.
  core::ScopedOverride links(ReadProcLink, [&](pid_t pid, const std::string& name) -> std::string {
    if (pid == self) return name + ":[1]";
    if (pid != kDaemon) return "";
    const std::string& v = name == "ns/net" ? current->net : current->mnt;
    return v.empty() ? "" : name + ":[" + v + "]";
  });
  core::ScopedOverride ids(PathIdentityAs, [&](pid_t pid, const std::string& path) -> std::optional<FileIdentity> {
    // As seen by this process only the test directory resolves, so the "/not-yet" path further
    // down has no identity, as a missing directory would. For the daemon the path is ignored and
    // the case's inode returned; the first member is equal on both sides, so the inode alone tells
    // directories apart.
    if (pid == self) return path == here ? std::optional(FileIdentity{1, 100}) : std::nullopt;
    if (pid != kDaemon || !current->inode) return std::nullopt;
    return FileIdentity{1, *current->inode};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    machine_.procs.clear();
    machine_.AddDaemon(kDaemon, {.comm = "zanthera",
                                 .cmdline = "zanthera connect " + (c.state.empty() ? "" : "--state " + c.state + " ") +
                                            "--foreground"});
    const ProcEntry entry{kDaemon, "zanthera", "", c.state};
    EXPECT_EQ(ForeignDaemon(entry, here), c.foreign);
    EXPECT_FALSE(ForeignDaemon(entry, "")) << "a scan of every directory finds every daemon";

    auto scan = ProcessRuntime{}.ScanDaemons({self}, here);
    ASSERT_TRUE(scan) << scan.error().Message();
    EXPECT_EQ(scan->PIDs, (c.serves ? std::vector<pid_t>{kDaemon} : std::vector<pid_t>{}));
    EXPECT_EQ(scan->Elsewhere.size(), !c.foreign && !c.serves ? 1u : 0u);
    // Without a directory there is no filter, so even a foreign daemon is listed.
    EXPECT_EQ(ProcessRuntime{}.ScanDaemons({self}).value().PIDs, std::vector<pid_t>{kDaemon});
    // A directory that does not exist yet is no daemon's.
    auto absent = ProcessRuntime{}.ScanDaemons({self}, here + "/not-yet");
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->PIDs.empty());
    // A default StateDir names no directory, and Presence must then report nothing instead of
    // falling back to the unfiltered scan, which does find this daemon.
    EXPECT_EQ(Runtime().Presence(core::Background(), StateDir()), PresenceResult{});

    WriteAll(PIDPath(here), std::to_string(kDaemon) + "\n");
    // The record is stronger than the scan: a daemon that the scan puts elsewhere is present, and
    // no stray, once this directory's wg.pid names it. Only a foreign one stays absent, because
    // the same number means another process on its own system.
    const PresenceResult recorded = c.foreign ? PresenceResult{} : PresenceResult{true, false, kDaemon};
    EXPECT_EQ(Runtime().Presence(core::Background(), Dir()), recorded);
    // Taken away so that the next check rests on the scan alone and the following case starts
    // without a record.
    std::filesystem::remove(PIDPath(here));
    EXPECT_EQ(Runtime().Presence(core::Background(), Dir()).present, c.serves);
  }
}

// The caller may itself be a "connect --foreground": scans never report it,
// and Presence names it only when wg.pid does.
TEST_F(ResidentTest, TheCallerIsNeverItsOwnDaemon) {
  machine_.AddDaemon(::getpid());
  auto pids = Runtime().DaemonPIDs();
  ASSERT_TRUE(pids) << pids.error().Message();
  EXPECT_TRUE(pids->empty());
  EXPECT_EQ(Runtime().Presence(core::Background(), Dir()), PresenceResult{});
  // Being the supervisor's daemon is not enough for the caller to be reported either; it takes the
  // record written next.
  EXPECT_EQ(Runtime(::getpid()).Presence(core::Background(), Dir()), PresenceResult{});  // supervised but unrecorded
  WriteAll(PIDPath(dir_.Path()), std::to_string(::getpid()));
  EXPECT_EQ(Runtime().Presence(core::Background(), Dir()), (PresenceResult{true, false, ::getpid()}));
  machine_.AddDaemon(955);
  EXPECT_EQ(Runtime().DaemonPIDs().value(), std::vector<pid_t>{955});
}

// Starting needs a supervised daemon with exactly the given id and no wg.pid. The call with 0 on
// both sides shows that two equal zeros do not count as a match, since 0 stands for no daemon.
TEST_F(ResidentTest, StartingMeansSupervisedWithoutPIDFile) {
  EXPECT_TRUE(Runtime(955).Starting(core::Background(), Dir(), 955));
  EXPECT_FALSE(Runtime(955).Starting(core::Background(), Dir(), 812));
  EXPECT_FALSE(Runtime(0).Starting(core::Background(), Dir(), 0));
  // An empty file is enough to end the starting state, as the test is for its existence, not its
  // content.
  WriteAll(PIDPath(dir_.Path()), "");
  EXPECT_FALSE(Runtime(955).Starting(core::Background(), Dir(), 955));
}

TEST_F(ResidentTest, WaitSupervisedUp) {
  machine_.AddDaemon(812);
  WriteAll(PIDPath(dir_.Path()), "812\n");  // the supervised wait trims
  ASSERT_TRUE(Runtime(812).WaitSupervised(core::Background(), Dir(), 2s));
  EXPECT_EQ(out_,
            "tunnel is resident under systemd (pid 812)\n"
            "it follows config changes and rotates endpoints on failure; `zanthera disconnect` stops it\n");
}

// The supervisor keeps naming a daemon but wg.pid does not appear within the 2 s. That counts as a
// slow start and succeeds with a notice; when the supervisor names no daemon the same wait fails.
// The log path in the notice comes from the boot log function.
TEST_F(ResidentTest, WaitSupervisedStillStarting) {
  machine_.AddDaemon(812);
  auto rt = Runtime(812).WithBootLog([](const StateDir& d) { return d.Join("boot.log"); });
  ASSERT_TRUE(rt.WaitSupervised(core::Background(), Dir(), 2s));
  EXPECT_EQ(out_,
            "the tunnel daemon is still starting under systemd (pid 812) — a slow link can take a while\n"
            "check `zanthera status` in a minute; its log is " +
                dir_.Path() + "/boot.log\n");
}

TEST_F(ResidentTest, WaitSupervisedFailures) {
  // The recorded failure of the start, when fresh.
  StartAttemptStore store(Dir());
  // Stamped with the current time so that the failure counts as belonging to this start. Its
  // message and reason are then passed on unchanged under code 5, in place of the general text
  // about the supervisor.
  ASSERT_TRUE(store.Fail(core::WallNow(), "this device is not registered", "registration-required"));
  auto r = Runtime(0).WaitSupervised(core::Background(), Dir(), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
  EXPECT_EQ(r.error().Message(), "this device is not registered");
  EXPECT_EQ(domain::ReasonOf(r.error()), "registration-required");

  // Otherwise the supervised log speaks.
  std::filesystem::remove(store.Path());
  auto rt = Runtime(0).WithBootLog([](const StateDir& d) { return d.Join("boot.log"); });
  auto silent = rt.WaitSupervised(core::Background(), Dir(), 1s);
  ASSERT_FALSE(silent);
  auto* e = domain::Find(silent.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Msg, "systemd did not keep a tunnel daemon running");
  // The log file does not exist yet, and the hint says so in words instead of ending after the
  // colon. Once it has content, its outer line ends are trimmed.
  EXPECT_EQ(e->Hint, "its log says:\n(the supervised daemon wrote nothing)");
  WriteAll(dir_ / "boot.log", "\nexec failed: no such file\n");
  auto logged = rt.WaitSupervised(core::Background(), Dir(), 1s);
  EXPECT_EQ(domain::Find(logged.error())->Hint, "its log says:\nexec failed: no such file");
}

// Each supervisor query gets only what the wait has left, so a query that
// hangs until its deadline cannot stretch the wait past its limit.
TEST_F(ResidentTest, WaitSupervisedHandsItsTimeLeftToTheQuery) {
  std::vector<std::chrono::nanoseconds> budgets;
  auto rt = NewResidentRuntime(
      ProcessRuntime{},
      [&](const core::Context& ctx) {
        auto left = ctx.Remaining();
        // A query without a deadline would be recorded as an hour, which fails the bounds below
        // instead of passing unnoticed.
        budgets.push_back(left.value_or(std::chrono::hours(1)));
        machine_.Advance(budgets.back());  // hangs until its deadline
        return pid_t{0};
      },
      "systemd", "",
      [this](std::string_view t) {
        out_.append(t);
        return core::Ok();
      });
  const auto start = core::MonoNow();
  auto r = rt.WaitSupervised(core::Background(), Dir(), 2s);
  ASSERT_FALSE(r);
  // The first query uses up all the time it was given, so a second one would mean that the wait
  // went on past its limit. The lower bound of 1 s makes sure that the query received close to the
  // full 2 s and not some short slice.
  ASSERT_EQ(budgets.size(), 1u);
  EXPECT_LE(budgets[0], 2s);
  EXPECT_GT(budgets[0], 1s);
  EXPECT_LE(core::MonoNow() - start, 2s);
}

// A caller's Context that ends ends the wait with its own error: a sweep
// does not go on to SIGKILL, a supervised wait asks nothing more.
TEST_F(ResidentTest, WaitsEndWithTheCallersContext) {
  // Ignoring SIGTERM keeps the sweep waiting in its grace period. The Context is cancelled from
  // inside the signal hook, after the sweep has begun but before SIGKILL is due, so a sweep that
  // only looked at its Context on entry would go on to kill.
  machine_.AddDaemon(955, {.ignores_term = true});
  auto [ctx, cancel] = core::WithCancel(core::Background());
  machine_.on_signal = [&](pid_t, int sig) {
    if (sig == SIGTERM) cancel();
  };
  auto swept = Runtime().Sweep(ctx, Dir(), {});
  ASSERT_FALSE(swept);
  EXPECT_TRUE(swept.error().Is(core::Canceled())) << swept.error().Message();
  EXPECT_EQ(machine_.Count(955, SIGTERM), 1);
  EXPECT_EQ(machine_.Count(955, SIGKILL), 0);

  int queries = 0;
  auto rt = NewResidentRuntime(
      ProcessRuntime{}, [&](const core::Context&) { return ++queries, pid_t{0}; }, "systemd", "",
      [](std::string_view) { return core::Ok(); });
  // The Context is already cancelled here, so the error must come before the first supervisor
  // query, however much of the 30 s is left.
  auto waited = rt.WaitSupervised(ctx, Dir(), 30s);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(core::Canceled()));
  EXPECT_EQ(queries, 0);
}

// The program's path comes from the exe link, less the mark the kernel adds when the file was
// removed. Where the link cannot be read, the first argument serves instead, but only as an
// absolute path: a bare "zanthera" does not say which file is running, so the answer is empty.
TEST(ProgramOfPID, DropsTheDeletedMark) {
  std::string cmdline;
  core::ScopedOverride exe(ReadProcExe,
                           [](pid_t pid) -> std::string { return pid == 1 ? "/usr/bin/zanthera (deleted)" : ""; });
  core::ScopedOverride proc(ReadProcFile,
                            [&](pid_t, const std::string&) -> core::Result<std::string> { return cmdline; });
  EXPECT_EQ(ProgramOfPID(1), "/usr/bin/zanthera");
  // The length is given because the text holds NULs, at which a plain literal would end: 22
  // characters of path, a NUL, 7 for the command and a last NUL make 31.
  cmdline = std::string("/opt/zanthera/zanthera\0connect\0", 31);
  EXPECT_EQ(ProgramOfPID(2), "/opt/zanthera/zanthera");
  cmdline = std::string("zanthera\0connect\0", 17);
  EXPECT_EQ(ProgramOfPID(2), "");
  EXPECT_EQ(ProgramOfPID(0), "");
}

// A daemon killed outright is a zombie until its parent reaps it: it takes
// signal 0 but runs nothing, so it is not alive.
TEST(ProcessRuntime, ZombieIsNotAlive) {
  ProcessRuntime proc;
  EXPECT_TRUE(proc.ProcessAlive(::getpid()));
  testutil::Zombie zombie;
  ASSERT_GT(zombie.pid(), 0);
  EXPECT_EQ(::kill(zombie.pid(), 0), 0) << "the zombie takes signal 0";
  EXPECT_FALSE(proc.ProcessAlive(zombie.pid()));
  const pid_t gone = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the output buffers that
  // the child shares with the test program.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Reaping has to come first: until then the child would be a second zombie and not an id that
  // has gone.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_FALSE(proc.ProcessAlive(gone));
}

// Without lsof the listeners are unknown, and that is reported as an empty list, not as an error.
// PortOwnerCommand only builds text for the user to run, so it works all the same.
TEST(ProcessRuntime, ListenerPIDsWithoutLsofAndPortOwnerCommand) {
  core::ScopedOverride run(core::RunCommand,
                           [](const core::Context&, const core::Command&) -> core::Result<std::string> {
                             return core::Fail("exec: \"lsof\": executable file not found in $PATH");
                           });
  ProcessRuntime proc;
  EXPECT_TRUE(proc.ListenerPIDs(9918).empty());
  EXPECT_EQ(proc.PortOwnerCommand(9918, false), "`lsof -nP -iTCP:9918 -sTCP:LISTEN`");
  EXPECT_EQ(proc.PortOwnerCommand(9918, true), "`sudo lsof -nP -iTCP:9918 -sTCP:LISTEN`");
}

TEST(ProcessRuntime, ReplaceExecutableCleansUpOnFailure) {
  TempDir dir;
  WriteAll(dir / "new", "binary");
  ProcessRuntime proc;
  EXPECT_FALSE(proc.ReplaceExecutable(dir / "new", dir / "missing-dir/zanthera"));
  // The new program is removed when it cannot be moved into place, so a failed replacement leaves
  // no file behind. That is why it is written again before the second attempt.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  WriteAll(dir / "new", "binary");
  ASSERT_TRUE(proc.ReplaceExecutable(dir / "new", dir / "zanthera"));
  EXPECT_EQ(ReadAll(dir / "zanthera"), "binary");
}

// A stale or planted entry at the staged name is replaced, never written
// through: the decoy a link names keeps its bytes.
TEST(ProcessRuntime, StageExecutableNeverWritesThroughWhatWasThere) {
  TempDir dir;
  WriteAll(dir / "decoy", "decoy bytes");
  const std::string staged = dir / "zanthera.new";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each entry would betray a plain overwrite: the longer file could leave its tail behind, while
  // writing through the symbolic or the hard link would change the decoy's bytes.
  const Case cases[] = {
      {"nothing there", [] {}},
      {"a stale file", [&] { WriteAll(staged, "an older, longer staged program"); }},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink((dir / "decoy").c_str(), staged.c_str()), 0); }},
      {"a hard link", [&] { ASSERT_EQ(::link((dir / "decoy").c_str(), staged.c_str()), 0); }},
  };
  ProcessRuntime proc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the links can be made; removing a link leaves
    // the file it names alone.
    std::filesystem::remove(staged);
    c.plant();
    ASSERT_TRUE(proc.StageExecutable(staged, "#!/bin/sh\necho new\n"));
    EXPECT_EQ(ReadAll(staged), "#!/bin/sh\necho new\n");
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link still standing there would pass as the
    // regular file it points to.
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // One link proves a new file; the decoy's own file, reached through the hard link, would show
    // 2.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadAll(dir / "decoy"), "decoy bytes");
  }
  // The file staged by the last case is moved, not copied, so its staged name is gone afterwards.
  ASSERT_TRUE(proc.ReplaceExecutable(staged, dir / "zanthera"));
  EXPECT_EQ(ReadAll(dir / "zanthera"), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(proc.StageExecutable(dir / "missing-dir/zanthera.new", "x"));
}

// The texts are compared to the letter because users copy the commands from them. The menu note
// puts sudo in front of the command it is given and brings its own blank lines.
TEST(PlatformText, Texts) {
  auto t = TextFor();
  EXPECT_EQ(t.DisconnectCommand(), "sudo zanthera disconnect");
  EXPECT_EQ(t.KillCommand(812), "kill 812");
  EXPECT_EQ(t.MenuElevateNote("connect", "zanthera connect"),
            "\nconnect needs root. Run it as:\n  sudo zanthera connect\n\n");
}

// The arguments here are acceptable, so the refusal can come only from the empty executable.
TEST(Respawn, NeedsAnExecutable) {
  TempDir dir;
  auto rt = NewResidentRuntime(ProcessRuntime{}, nullptr, "systemd", "", [](std::string_view) { return core::Ok(); });
  auto r =
      rt.RespawnExecutableArgs(core::Background(), StateDir::Open(dir.Path()).value(), "", {"connect", "--foreground"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "an executable is required to restore the resident daemon");
}

}  // namespace
}  // namespace zanthera::clientdaemon

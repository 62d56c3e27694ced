/*
 * Checks how an installation works out who holds the running tunnel daemon and the machine's boot
 * registration, and what connect, uninstall and purge may then do. Pure decision functions run
 * against tables of hand-built values. The other tests use a fixture with real program files in a
 * temporary tree and replace path, port and systemd look-ups through scoped overrides. In the
 * daemon tests a snapshot is written to disk, read back and resolved to a holder, and one of them
 * passes the result on to decideConnect. What an override captures must outlive it, so captured
 * objects are declared first.
 */
#include "cmd/zanthera/host/ownership.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/unique_fd.h"
#include "device/daemon/process_runtime.h"
#include "device/daemon/zombie_test.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

// The defaults match the version and digest that DecideConnect passes in, so Connected() is its
// compatible case and changing one argument breaks one condition.
clientstate::Snapshot Connected(std::string digest = "d1", std::string version = "1.4.0") {
  return {.connection_state = "connected", .owner_version = std::move(version), .run_config_digest = std::move(digest)};
}

// Crosses five snapshot states with eight holder and restart pairs, 40 checks in all.
// Compatibility matters just for this installation, another one or an unidentified one, and then
// without a restart; the remaining rows expect the same decision for each snapshot.
TEST(Ownership, DecideConnect) {
  struct Compat {
    std::string name;
    std::optional<clientstate::Snapshot> snap;
    std::string why;  // "" when compatible
  } compat[] = {
      {"compatible", Connected(), ""},
      {"no snapshot", std::nullopt, "it publishes nothing this version can read"},
      {"not connected",
       clientstate::Snapshot{.connection_state = "connecting", .owner_version = "1.4.0", .run_config_digest = "d1"},
       "it is not connected"},
      {"other digest", Connected("d2"), "it is running a different account, device or interface"},
      {"other version", Connected("d1", "1.3.9"), "it is running version 1.3.9"},
  };
  for (const auto& c : compat) {
    SCOPED_TRACE(c.name);
    // One reason text serves two outcomes: an incompatible daemon of this installation is
    // replaced, one of another or an unidentified holder is refused. With digest d2, holderThis
    // gives connectReplace and holderOther gives connectRefuse.
    const bool ok = c.why.empty();
    // A restart request outranks both compatibility and foreign ownership, so holderOther with
    // restart is replaced even where attaching would do. With no holder there is nothing to
    // replace, and restart still yields a plain start.
    struct Row {
      holder h;
      bool restart;
      connectDecision want;
    } rows[] = {
        {holderNobody, false, {connectStart, ""}},
        {holderNobody, true, {connectStart, ""}},
        {holderThis, false, ok ? connectDecision{connectAttach, ""} : connectDecision{connectReplace, c.why}},
        {holderOlder, false, {connectReplace, "it predates this version and cannot say what it is running"}},
        {holderOther, false, ok ? connectDecision{connectAttach, ""} : connectDecision{connectRefuse, c.why}},
        {holderUnidentified, false, ok ? connectDecision{connectAttach, ""} : connectDecision{connectRefuse, c.why}},
        {holderOther, true, {connectReplace, "you asked for a restart"}},
        {holderThis, true, {connectReplace, "you asked for a restart"}},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(fmt::format("holder {} restart {}", static_cast<int>(r.h), r.restart));
      EXPECT_EQ(decideConnect(c.snap, r.restart, "1.4.0", "d1", r.h), r.want);
    }
  }
}

// Product names are matched by exact case, and an unknown name falls back to unidentified rather
// than to an error. String is just as lenient: the raw holder value 9 reads as nobody.
TEST(Ownership, Names) {
  EXPECT_EQ(productFromSnapshotName("cli"), product::cli);
  EXPECT_EQ(productFromSnapshotName("desktop"), product::desktop);
  EXPECT_EQ(productFromSnapshotName(""), product::unidentified);
  EXPECT_EQ(productFromSnapshotName("Desktop"), product::unidentified);
  EXPECT_EQ(String(static_cast<holder>(9)), "nobody");
  EXPECT_EQ(ownerLabel(holderOther, product::desktop), "the Zanthera desktop app");
  EXPECT_EQ(ownerLabel(holderOther, product::unidentified), "the other client");
  EXPECT_EQ(ownerLabel(holderOlder, product::cli), "an older Zanthera");
  // For an older daemon the boot slot decides: with holderThis there it may be stopped, with
  // holderOther it may not. This installation's own daemon may be stopped even if another holds
  // the slot, and another's daemon is left alone even when the slot is free.
  struct Stop {
    holder daemon, boot;
    bool want;
  } stops[] = {
      {holderOther, holderNobody, false}, {holderOlder, holderOther, false}, {holderUnidentified, holderOther, false},
      {holderOlder, holderThis, true},    {holderThis, holderOther, true},   {holderNobody, holderNobody, true},
  };
  for (const auto& s : stops) EXPECT_EQ(stoppableOnUninstall(s.daemon, s.boot), s.want);
}

TEST(Ownership, RunConfigDigest) {
  // SHA-256 of "w-1\0acct-9\0za0\0/root/.zanthera", first 16 bytes.
  EXPECT_EQ(runConfigDigest("w-1", "acct-9", "za0", "/root/.zanthera"), "64c0e5d8c3faea54b9761bc83b226029");
  // Slashes at the end, doubled slashes and dot segments are cleaned away before hashing.
  // Otherwise two spellings of one state directory would look like two configurations to
  // decideConnect.
  EXPECT_EQ(runConfigDigest("w-1", "acct-9", "za0", "/root/.zanthera/"), "64c0e5d8c3faea54b9761bc83b226029");
  EXPECT_EQ(runConfigDigest("w-1", "acct-9", "za0", "/root//./.zanthera"), "64c0e5d8c3faea54b9761bc83b226029");
  // The empty directory cleans to ".".
  EXPECT_EQ(runConfigDigest("", "", "", ""), "daceee899cdb68711b2b16b1708d684b");
  const std::string base = runConfigDigest("w-1", "acct-9", "za0", "/root/.zanthera");
  // The last entry runs the first two fields together. Joined without separators, it and the base
  // would both hash w-1acct-9za0/root/.zanthera; the zero byte between fields keeps them apart.
  for (const auto& other : {runConfigDigest("w-2", "acct-9", "za0", "/root/.zanthera"),
                            runConfigDigest("w-1", "acct-8", "za0", "/root/.zanthera"),
                            runConfigDigest("w-1", "acct-9", "za1", "/root/.zanthera"),
                            runConfigDigest("w-1", "acct-9", "za0", "/root/.zanthera2"),
                            runConfigDigest("w-1acct-9", "", "za0", "/root/.zanthera")}) {
    EXPECT_NE(other, base);
  }
  // No identity yet: empty identifiers.
  TempDir dir;
  EXPECT_EQ(localRunConfigDigest(dir.Path(), "za0"), runConfigDigest("", "", "za0", dir.Path()));
  // A missing identity still gives a digest, over empty identifiers, but one that exists and
  // cannot be parsed gives none, so the two states stay distinguishable.
  WriteAll(dir / "identity.json", "{not json");
  EXPECT_EQ(localRunConfigDigest(dir.Path(), "za0"), "");
}

// Plants a CLI and a desktop program that share name and content; the zanthera-desktop file beside
// the second is what marks it as the desktop's. Paths and the root override are built from bin_,
// so bin_ must be constructed before them and destroyed after them.
class OwnershipFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_ / "cli");
    fs::create_directories(bin_ / "desk");
    WriteAll(cli_, "x");
    WriteAll(desktop_, "x");
    WriteAll(bin_ / "desk/zanthera-desktop", "x");
  }
  TempDir bin_;
  std::string cli_ = bin_ / "cli/zanthera";
  std::string desktop_ = bin_ / "desk/zanthera";
  core::ScopedOverride<std::string()> root_{detail::DesktopArtifactRoot, [this] { return bin_.Path(); }};
  // Removes the variable for the test, since a value inherited from the runner would turn
  // selfProduct() into desktop whatever program selfPath names.
  ScopedEnv env_{{"ZANTHERA_MANAGED_BY", std::nullopt}};
};

// Takes product detection through its sources in turn: the service's program, the marker beside a
// program and the environment variable. Symlinks are followed, so a link has the product of its
// target.
TEST_F(OwnershipFiles, Products) {
  fs::create_directories(bin_ / "opt/zanthera/desktop");
  WriteAll(bin_ / "opt/zanthera/desktop/zanthera", "x");
  fs::create_symlink(cli_, bin_ / "link");
  fs::create_symlink(bin_ / "opt/zanthera/desktop/zanthera", bin_ / "service-link");
  struct Case {
    std::string path;
    product want;
  } cases[] = {
      {"", product::unidentified},
      {bin_ / "missing", product::unidentified},
      {cli_, product::cli},
      {desktop_, product::desktop},
      {bin_ / "link", product::cli},
      {bin_ / "opt/zanthera/desktop/zanthera", product::desktop},
      {bin_ / "service-link", product::desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(productAt(c.path), c.want) << c.path;
  // Without the service's program, a program is the desktop's only by the
  // marker beside it.
  fs::remove(bin_ / "opt/zanthera/desktop/zanthera");
  EXPECT_EQ(productAt(cli_), product::cli);
  EXPECT_EQ(productAt(desktop_), product::desktop);
  EXPECT_EQ(productAt(bin_ / "service-link"), product::unidentified);  // names nothing now

  core::ScopedOverride self(selfPath, [this] { return cli_; });
  EXPECT_EQ(selfProduct(), product::cli);
  EXPECT_EQ(detectInstall(), (installDescription{"", cli_}));
  // Both values make the install the desktop's although selfPath names the CLI program, and
  // detectInstall passes the value on unchanged. The inner override ends with each turn, so the
  // values do not mix.
  for (const std::string managed : {"desktop-app", "x"}) {
    ScopedEnv env{{"ZANTHERA_MANAGED_BY", managed}};
    EXPECT_EQ(selfProduct(), product::desktop);
    EXPECT_EQ(detectInstall(), (installDescription{managed, cli_}));
  }
  ScopedEnv empty{{"ZANTHERA_MANAGED_BY", ""}};
  EXPECT_EQ(selfProduct(), product::cli);
  // Given no label, installFor derives one from the product found at the path, here the desktop's.
  EXPECT_EQ(installFor(desktop_, ""), (installDescription{"the Zanthera desktop app", desktop_}));
  EXPECT_EQ(installFor("", ""), (installDescription{"", ""}));
}

// The table fixes which evidence counts. The desktopOwned flag settles the product even where the
// program path bin_/x does not exist. An equal path means holderThis even when the own product is
// unknown, and an equal product does the same for a different path.
TEST_F(OwnershipFiles, BootHolder) {
  // Two missing programs lead to different holders: bin_/gone is registered with broken set and
  // counts as nobody's, while bin_/x without that flag stays unidentified. The flag makes the
  // difference, not the absent file.
  struct Case {
    std::string name;
    bootRegistration reg;
    product own;
    std::string own_path;
    holder h;
    product p;
  } cases[] = {
      {"nothing", {}, product::cli, cli_, holderNobody, product::unidentified},
      {"program gone",
       {.installed = true, .program = bin_ / "gone", .broken = true},
       product::cli,
       cli_,
       holderNobody,
       product::unidentified},
      {"ours", {.installed = true, .program = cli_}, product::cli, cli_, holderThis, product::cli},
      {"ours, own product unknown",
       {.installed = true, .program = cli_},
       product::unidentified,
       cli_,
       holderThis,
       product::unidentified},
      {"own product unknown",
       {.installed = true, .program = desktop_},
       product::unidentified,
       cli_,
       holderUnidentified,
       product::unidentified},
      {"desktop-owned, seen from the desktop",
       {.installed = true, .desktopOwned = true, .program = bin_ / "x"},
       product::desktop,
       desktop_,
       holderThis,
       product::desktop},
      {"desktop-owned, seen from the cli",
       {.installed = true, .desktopOwned = true, .program = bin_ / "x"},
       product::cli,
       cli_,
       holderOther,
       product::desktop},
      {"the desktop's program",
       {.installed = true, .program = desktop_},
       product::cli,
       cli_,
       holderOther,
       product::desktop},
      {"the same product elsewhere",
       {.installed = true, .program = desktop_},
       product::desktop,
       bin_ / "other",
       holderThis,
       product::desktop},
      {"unidentifiable program",
       {.installed = true, .program = bin_ / "x"},
       product::cli,
       cli_,
       holderUnidentified,
       product::unidentified},
      {"no program", {.installed = true}, product::cli, cli_, holderUnidentified, product::unidentified},
      {"no program, desktop-owned",
       {.installed = true, .desktopOwned = true},
       product::cli,
       cli_,
       holderOther,
       product::desktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveBootHolder(c.reg, c.own, c.own_path), std::make_pair(c.h, c.p));
  }
}

// The holders through ownershipFor: a real snapshot file, a real listener
// on the engine port, no boot registration.
TEST_F(OwnershipFiles, DaemonHolder) {
  // unit_dir stays empty, and with OpenWrt ruled out and systemctl failing no boot registration
  // can be found, so bootHolder has to be nobody in each case.
  TempDir state, unit_dir;
  core::ScopedOverride self(selfPath, [this] { return cli_; });
  core::ScopedOverride openwrt(IsOpenWrt, [] { return false; });
  core::ScopedOverride unit(SystemdUnitPath, [&] { return unit_dir / "zanthera-tunnel.service"; });
  core::ScopedOverride ctl(systemctl, [](const std::vector<std::string>&) -> core::Result<std::string> {
    return core::Fail("systemctl: not found");
  });
  // Port 0 lets the kernel choose a free loopback port, and getsockname below reads back which
  // one.
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int busy_port = ntohs(addr.sin_port);
  bool listening = false;
  // Listening starts when the engine port is first asked for, so the port is busy before the code
  // under test can probe it. The flag keeps later look-ups from calling listen again.
  core::ScopedOverride port(detail::EnginePort, [&] {
    if (!listening) {
      EXPECT_EQ(::listen(listener.fd, 1), 0);
      listening = true;
    }
    return busy_port;
  });
  // Pids 4545 and 4646 have no entry, so operator[] yields an empty program for both; the
  // ProcessRunning override separates them, since 4646 counts as ended. Pid 4444 maps to a path
  // that is never created, which leaves its product unidentified.
  std::map<pid_t, std::string> programs = {{4242, desktop_}, {4343, cli_}, {4444, cli_ + "-elsewhere"}};
  core::ScopedOverride prog(detail::ProgramOfProcess, [&](pid_t pid) { return programs[pid]; });
  core::ScopedOverride running(detail::ProcessRunning, [](pid_t pid) { return pid != 4646; });

  const auto now = core::UnixSeconds(core::WallNow());
  // An owner_program equal to this program beats owner_product, and a fresh snapshot without an
  // owner is taken for an older version. A busy port by itself proves nothing, as the first case
  // shows; together with the wg.iface artifact it gives holderUnidentified.
  struct Case {
    std::string name;
    std::optional<clientstate::Snapshot> snap;
    bool artifacts;
    daemonPresence presence;
    holder h;
    product p;
  } cases[] = {
      {"nothing at all", std::nullopt, false, {}, holderNobody, product::unidentified},
      {"stale snapshot, port busy",
       clientstate::Snapshot{.written_at_unix = now - 60, .owner_product = "cli"},
       true,
       {},
       holderUnidentified,
       product::unidentified},
      {"our program wins over the product name",
       clientstate::Snapshot{.written_at_unix = now, .owner_product = "desktop", .owner_program = cli_},
       false,
       {},
       holderThis,
       product::cli},
      {"no owner published",
       clientstate::Snapshot{.written_at_unix = now},
       false,
       {},
       holderOlder,
       product::unidentified},
      {"the desktop's daemon",
       clientstate::Snapshot{.written_at_unix = now, .owner_product = "desktop"},
       false,
       {},
       holderOther,
       product::desktop},
      {"another cli daemon",
       clientstate::Snapshot{.written_at_unix = now, .owner_product = "cli"},
       false,
       {},
       holderThis,
       product::cli},
      {"unknown product",
       clientstate::Snapshot{.written_at_unix = now, .owner_product = "unknown"},
       false,
       {},
       holderUnidentified,
       product::unidentified},
      {"present, the desktop's program", std::nullopt, false, {true, 4242}, holderOther, product::desktop},
      {"present, our program", std::nullopt, false, {true, 4343}, holderThis, product::cli},
      {"present, same product elsewhere", std::nullopt, false, {true, 4444}, holderUnidentified, product::unidentified},
      {"present without a pid", std::nullopt, false, {true, 0}, holderUnidentified, product::unidentified},
      {"present, program unreadable", std::nullopt, false, {true, 4545}, holderUnidentified, product::unidentified},
      // Gone between the presence test and the look-up of its program.
      {"present, ended since", std::nullopt, false, {true, 4646}, holderNobody, product::unidentified},
      {"present, ended since, port busy with artifacts",
       std::nullopt,
       true,
       {true, 4646},
       holderUnidentified,
       product::unidentified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is rebuilt for each case because a snapshot or wg.iface left by the previous
    // one would count as evidence.
    fs::remove_all(state.Path());
    fs::create_directories(state.Path());
    if (c.snap) {
      WriteAll(state / clientstate::kSnapshotFile, clientstate::MarshalSnapshot(*c.snap));
    }
    if (c.artifacts) WriteAll(state / "wg.iface", "za0");
    // Read here, or handed the snapshot its caller read: the same answer.
    for (bool handed : {false, true}) {
      SCOPED_TRACE(handed ? "snapshot handed" : "snapshot read");
      auto own =
          handed ? ownershipFor(
                       state.Path(), [&] { return c.presence; }, snapshotStore(state.Path()).ReadFresh(core::WallNow()))
                 : ownershipFor(state.Path(), [&] { return c.presence; });
      EXPECT_EQ(own.daemonHolder, c.h);
      EXPECT_EQ(own.daemonProduct, c.p);
      EXPECT_EQ(own.bootHolder, holderNobody);
      const bool fresh = c.snap && c.snap->written_at_unix == now;
      EXPECT_EQ(own.ownerProgram, fresh ? c.snap->owner_program : "");
    }
  }
  // The same stale snapshot with a free port is nobody's.
  listener.Close();
  fs::remove_all(state.Path());
  fs::create_directories(state.Path());
  WriteAll(state / clientstate::kSnapshotFile,
           clientstate::MarshalSnapshot({.written_at_unix = now - 60, .owner_product = "cli"}));
  EXPECT_EQ(ownershipFor(state.Path(), [] { return daemonPresence{}; }).daemonHolder, holderNobody);
}

// A daemon killed outright leaves its last snapshot, still fresh, behind:
// connect must start a tunnel rather than attach to the dead one, also when
// the dead daemon's pid has since been given to another process. The engine
// port is free, as it is once that daemon has gone.
TEST_F(OwnershipFiles, SnapshotOfAnEndedDaemonCountsAsNone) {
  TempDir state, unit_dir;
  core::ScopedOverride self(selfPath, [this] { return cli_; });
  core::ScopedOverride openwrt(IsOpenWrt, [] { return false; });
  core::ScopedOverride unit(SystemdUnitPath, [&] { return unit_dir / "zanthera-tunnel.service"; });
  core::ScopedOverride ctl(systemctl, [](const std::vector<std::string>&) -> core::Result<std::string> {
    return core::Fail("systemctl: not found");
  });
  // The probe socket is bound to learn a port number and closed at the end of the inner block, so
  // nothing of this test listens there while the cases run.
  int free_port = 0;
  {
    core::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    free_port = ntohs(addr.sin_port);
  }
  core::ScopedOverride port(detail::EnginePort, [&] { return free_port; });

  // One child reaped (gone), and a zombie that is not ours to reap: the
  // child of a parent that never waits for it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  testutil::Zombie zombie_process;
  const pid_t zombie = zombie_process.pid();
  ASSERT_GT(zombie, 0);

  // A process that looks like a tunnel daemon of some program: its command
  // line holds connect and --foreground.
  const pid_t daemon = ::fork();
  // The child leads its own process group, so the group kill in ReapDaemon reaches the shell and
  // its sleep but not the test. With sleep in the background and a wait, the shell stays the
  // running process, and the words after the script remain on its command line.
  if (daemon == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30 & wait", "zanthera", "connect", "--foreground", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(daemon, 0);
  // The destructor also runs when an ASSERT leaves the test early, so neither the shell nor a
  // zombie of it stays behind.
  struct ReapDaemon {
    pid_t pid;
    ~ReapDaemon() {
      ::kill(-pid, SIGKILL);  // its sleep too
      ::waitpid(pid, nullptr, 0);
    }
  } reap_daemon{daemon};
  // Until it has exec'd, its command line is this test's.
  const std::string self_program = clientdaemon::ProgramOfPID(::getpid());
  // Polls up to 200 times, 10 ms apart, about 2 s in all. If the exec has not happened by then,
  // the ASSERT_NE below ends the test, since the cases need the daemon's own program path.
  for (int i = 0; i < 200 && clientdaemon::ProgramOfPID(daemon) == self_program; ++i) ::usleep(10'000);
  const std::string daemon_program = clientdaemon::ProgramOfPID(daemon);
  ASSERT_NE(daemon_program, self_program);

  // The same digest goes into the snapshot and into decideConnect, as does version 9.9.9, so a
  // mismatch of configuration cannot be what rules a snapshot out.
  const std::string digest = localRunConfigDigest(state.Path(), "za0");
  struct Case {
    std::string name;
    pid_t pid;
    std::string program;     // the snapshot's owner_program
    int written_ago = 0;     // seconds before now the snapshot was written
    pid_t instance_pid = 0;  // the pid its instance id names; 0: `pid`
    bool kept = false;
    holder h = holderNobody;
    connectAction action = connectStart;
  } cases[] = {
      {"running daemon", daemon, daemon_program, 0, 0, true, holderThis, connectAttach},
      {"no process named", 0, cli_, 0, 0, true, holderThis, connectAttach},
      {"ended and reaped", gone, cli_},
      {"ended, not yet reaped", zombie, cli_},
      // The record's pid now belongs to a process that started after the
      // daemon last wrote it, or that is no daemon at all.
      {"pid taken by a later process", daemon, daemon_program, 10},
      {"pid taken by a process that is no daemon", ::getpid(), self_program},
      {"pid taken by a daemon of another program", daemon, "/opt/other/zanthera"},
      {"instance of another pid", daemon, daemon_program, 0, daemon + 1},
  };
  // Each rejected row breaks a link between record and process. The test's own pid comes with a
  // matching program, so the missing connect and --foreground rule it out; /opt/other/zanthera is
  // not the program the daemon runs; daemon + 1 contradicts the pid field. Pid 0 names no process
  // to check, and that snapshot is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientstate::Snapshot snap = Connected(digest, "9.9.9");
    // The write time is taken after the daemon was started, so a row with 0 seconds fits the
    // process. With 10 seconds taken off, the record is older than the process that now has the
    // pid.
    const auto written = core::WallNow() - std::chrono::seconds(c.written_ago);
    snap.written_at_unix = core::UnixSeconds(written);
    snap.owner_product = "cli";
    snap.owner_program = c.program;
    snap.pid = c.pid;
    snap.instance_id = fmt::format("{}-{}", core::UnixNanos(written), c.instance_pid ? c.instance_pid : c.pid);
    WriteAll(state / clientstate::kSnapshotFile, clientstate::MarshalSnapshot(snap));
    const auto live = liveDaemonSnapshot(state.Path());
    EXPECT_EQ(live.has_value(), c.kept);
    // A snapshot the caller has read goes through the same process check as one read from the
    // directory, both in liveDaemonSnapshot and in ownershipFor.
    const auto read = snapshotStore(state.Path()).ReadFresh(core::WallNow());
    EXPECT_EQ(liveDaemonSnapshot(read).has_value(), c.kept);
    const auto own = ownershipFor(state.Path(), [] { return daemonPresence{}; });
    EXPECT_EQ(own.daemonHolder, c.h);
    EXPECT_EQ(ownershipFor(
                  state.Path(), [] { return daemonPresence{}; }, read)
                  .daemonHolder,
              c.h);
    EXPECT_EQ(decideConnect(live, false, "9.9.9", digest, own.daemonHolder).action, c.action);
  }
}

// A claim passes when the slot is free, already this installation's or forced; otherwise the error
// names the holder and, where known, the program it starts.
TEST(Ownership, BootSlot) {
  struct Case {
    std::string name;
    ownership own;
    bool force;
    std::string err;
  } cases[] = {
      {"nobody's", {.bootHolder = holderNobody}, false, ""},
      {"ours", {.bootHolder = holderThis}, false, ""},
      {"forced", {.bootHolder = holderOther, .bootProduct = product::desktop}, true, ""},
      {"the desktop's",
       {.bootHolder = holderOther, .bootProduct = product::desktop, .bootProgram = "/usr/bin/zd"},
       false,
       "the boot registration on this machine belongs to the Zanthera desktop app (it starts /usr/bin/zd)"},
      {"unreadable",
       {.bootHolder = holderUnidentified},
       false,
       "the boot registration on this machine belongs to an installation this one cannot identify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bootSlotClaimRefusal(c.force, c.own);
    if (c.err.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* rec = domain::Find(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, 2);
    EXPECT_EQ(rec->Msg, c.err);
    EXPECT_EQ(rec->Hint, "change it there, or pass --force to take the machine's boot tunnel over from it");
  }
  // A slot that is already ours needs no claim, even on a replace. For one held by another, with
  // the flag false, attaching leaves it alone and replacing claims it. With the flag true,
  // attaching claims it from an older holder.
  EXPECT_FALSE(claimsBootSlot({.bootHolder = holderThis}, true, connectReplace));
  EXPECT_FALSE(claimsBootSlot({.bootHolder = holderOther}, false, connectAttach));
  EXPECT_TRUE(claimsBootSlot({.bootHolder = holderOther}, false, connectReplace));
  EXPECT_TRUE(claimsBootSlot({.bootHolder = holderOlder}, true, connectAttach));
}

// The uid override makes the take-over fail for want of root even when the tests run as root. The
// message puts the cause after the holder's name, and the hint follows daemonHolder, the one value
// that differs between the two turns.
TEST(Ownership, FailedTakeOver) {
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  for (holder daemon : {holderNobody, holderOther}) {
    auto r = claimBootRegistration(
        "/root/.zanthera", {.daemonHolder = daemon, .bootHolder = holderOther, .bootProduct = product::desktop});
    ASSERT_FALSE(r);
    const auto* rec = domain::Find(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, 5);
    EXPECT_EQ(rec->Msg,
              "could not take over the boot registration from the Zanthera desktop app: repairing the boot service "
              "needs root (re-run with sudo)");
    EXPECT_EQ(rec->Hint, daemon == holderNobody ? "nothing was changed — no tunnel was running"
                                                : "nothing was changed — the tunnel is still running as it was");
  }
}

// A tunnel kept running, a boot registration held elsewhere or another program on disk each block
// a purge. The last case ranks two of them: the search would find a program, yet the registration
// is reported. With ownsBoot set, the search result is reported instead.
TEST(Ownership, PurgeBlocker) {
  auto none = [] { return std::optional<std::string>(); };
  auto found = [] { return std::optional<std::string>("/usr/bin/zanthera-desktop"); };
  struct Case {
    std::string name;
    uninstallPlan plan;
    std::function<std::optional<std::string>()> search;
    std::optional<std::string> want;
  } cases[] = {
      {"tunnel kept",
       {.stopsTunnel = false, .tunnelHolderLabel = "the Zanthera desktop app"},
       none,
       "the Zanthera desktop app, which is running the tunnel"},
      {"free", {.own = {.bootHolder = holderNobody}, .stopsTunnel = true}, none, std::nullopt},
      {"another install",
       {.own = {.bootHolder = holderOther}, .stopsTunnel = true, .ownsBoot = true},
       found,
       "another Zanthera install (/usr/bin/zanthera-desktop)"},
      {"boot held elsewhere",
       {.own = {.bootHolder = holderOther, .bootProduct = product::desktop}, .stopsTunnel = true},
       found,
       "the Zanthera desktop app, which holds the boot registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(purgeBlockerFrom(c.plan, c.search), c.want);
  }
  // Each product looks for the other one's program; an unidentified one cannot rule out either, so
  // it gets four paths, beginning with a CLI one.
  EXPECT_EQ(otherInstallCandidates(product::cli),
            (std::vector<std::string>{"/usr/bin/zanthera-desktop", "/usr/local/bin/zanthera-desktop"}));
  EXPECT_EQ(otherInstallCandidates(product::desktop),
            (std::vector<std::string>{"/usr/local/bin/zanthera", "/usr/bin/zanthera"}));
  EXPECT_EQ(otherInstallCandidates(product::unidentified).size(), 4u);
  EXPECT_EQ(otherInstallCandidates(product::unidentified)[0], "/usr/local/bin/zanthera");
}

}  // namespace
}  // namespace zanthera::cmd

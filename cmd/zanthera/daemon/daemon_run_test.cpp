#include "cmd/zanthera/daemon/daemon_run.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_engine_config.h"
#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/format.h"
#include "device/capture/preflight.h"
#include "device/daemon/artifacts.h"
#include "device/doctor/egress_canary.h"
#include "device/state/snapshot.h"
#include "device/statefile/statefile.h"
#include "foundations/securefile/securefile.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text has no trailing newline, and ownership of wg.pid is decided by comparing exactly this
// text: the same digits followed by a newline count as someone else's file.
std::string SelfPID() { return std::to_string(::getpid()); }

// Counts what the way out does to the capture.
class RecordingCapture : public loopCapture {
 public:
  core::Result<void> Sync(v1::TakeoverMode) override { return core::Ok(); }
  void Release() override { ++*releases; }
  // Shared because the daemon receives the capture as a unique_ptr and may destroy it before the
  // test reads the count; the rig keeps its own reference to the counter.
  std::shared_ptr<std::atomic<int>> releases = std::make_shared<std::atomic<int>>(0);
};

// An engine part that carries its own recorder, so the view that buildEngine points at `rec` stays
// valid as long as the part itself. The stop counter is shared for the same reason as the
// capture's: it has to outlive the part.
struct RecordingEnginePart : daemonEngine {
  testfx::RecordingEngine rec;
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
};

// runDeviceLoopWith on a temporary state directory, the fake control plane
// answering with this device's document, and stand-ins for everything that
// needs the system. `inLoop` is what the main loop does (default: return at
// once, as after a stop request).
struct SetupRig {
  testsupport::TempDir dir;
  testfx::ControlPlane plane;
  std::shared_ptr<zantheraclient::Identity> id = testfx::DeviceIdentity();
  testfx::RecordingApplier applier;
  // The overrides are members, so they last as long as the rig. A test that needs another
  // behaviour for the same step declares its own override after the rig, which then goes away
  // before the rig's does.
  core::ScopedOverride<core::Result<void>()> no_cleanup{retireExternalProxyBypassStep, [] { return core::Ok(); }};
  core::ScopedOverride<std::string()> line{lineFingerprint, [] { return std::string("0123456789abcdef"); }};
  // The default verdict is a verified, healthy path, so a start that is not about the probe gets
  // through its first check without touching the network.
  core::ScopedOverride<clientrecovery::ServicePathResult(
      const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
      std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
      probe{ProbeServicePathStep, [](auto&&...) {
              return clientrecovery::ServicePathResult{.Verified = true, .EgressHealth = "healthy", .Latency = 10ms};
            }};

  core::Context ctx;
  std::function<void()> cancel;
  deviceLoopArgs args;
  daemonPartsSet parts;

  int teardowns = 0;
  int exitStarts = 0;
  // Starts at a value no accepted capacity can have, so a start that never reached the exit is
  // distinguishable from one that passed a number.
  int maxConnsSeen = -1;
  std::vector<std::string> udpProbes;
  std::vector<std::string> adopted;
  // Three outcomes can be told apart: this initial text when the lock was never released, "(none)"
  // when it was released before wg.pid existed, and otherwise the content of wg.pid at that
  // moment.
  std::string pidAtLockRelease = "(not released)";
  // Both counters stay null until buildCapture and buildEngine have run. A test may dereference
  // them only if its start gets that far, which one cancelled at entry or failing on the exit
  // capacity need not do.
  std::shared_ptr<std::atomic<int>> captureReleases;
  std::shared_ptr<std::atomic<int>> engineStops;
  std::function<core::Result<void>(deviceLoopState&)> inLoop = [](deviceLoopState&) { return core::Ok(); };

  // The callbacks set here capture `this`, so the rig must stay at its address until Run has
  // returned; copying or moving it would leave them pointing at the old object.
  SetupRig() {
    auto [c, k] = core::WithCancel(core::Background());
    ctx = c;
    cancel = k;
    plane.AnswerConfig(testfx::ConfigReply());
    args.ctx = ctx;
    args.client = plane.NewClient(id);
    args.identity = id.get();
    args.applier = &applier;
    args.stateDir = dir.Path();
    // Linux limits interface names to 15 characters. The remainder keeps this one to at most 8:
    // pid 1234567 gives "zat34567". Using the pid also keeps test processes running side by side
    // from normally sharing a name.
    args.interfaceName = "zat" + std::to_string(::getpid() % 100000);
    // Looks at the file at the instant of the release, because the order of the two steps cannot
    // be recovered once Run has returned.
    args.releaseTunnelActionLock = [this] {
      pidAtLockRelease = fs::exists(PIDFile()) ? testsupport::ReadAll(PIDFile()) : "(none)";
    };
    // Starts from the daemon's real parts and then replaces some of them. What is not replaced
    // below, such as the poll, runs as in the daemon, against the fake control plane.
    parts = daemonParts(args);
    // Opens the directory without the daemon's own claim; StartClaimsTheStateDirectory puts the
    // real claim back to test it.
    parts.claimDir = [](const std::string& d) { return clientstatefile::StateDir::Open(d); };
    parts.configureLog = {};
    parts.startExit = [this](const core::Context&, int max_conns,
                             core::Wakeup*) -> core::Result<std::unique_ptr<daemonExit>> {
      ++exitStarts;
      maxConnsSeen = max_conns;
      auto e = std::make_unique<daemonExit>();
      e->takeObservation = [] { return std::optional<v1::InternetExitObserved>(); };
      return e;
    };
    parts.buildEngine = [this](const core::Context&) -> std::unique_ptr<daemonEngine> {
      auto e = std::make_unique<RecordingEnginePart>();
      e->view = &e->rec;
      engineStops = e->stops;
      // Captures the counter by value and not the part, so the callback holds no pointer back into
      // the object that owns it.
      e->stop = [stops = e->stops] { ++*stops; };
      return e;
    };
    // Failing here is a supported outcome: the daemon logs it, leaves its lanes null and carries
    // on with lane zero, which RunsInOrderAndRemovesOnlyItsOwnFiles checks.
    parts.buildLanes = [](const core::Context&,
                          const zantheraclient::Identity*) -> core::Result<std::unique_ptr<daemonLanes>> {
      return core::Fail("private lanes: no overlay here");
    };
    parts.buildCapture = [this](const std::string&, std::function<void()>) -> std::unique_ptr<loopCapture> {
      auto c = std::make_unique<RecordingCapture>();
      captureReleases = c->releases;
      return c;
    };
    parts.portalProbe = [](const core::Context&) { return clientstate::PortalProbeResult{.State = "online"}; };
    parts.adoptIntent = [this](const std::string& d, const std::string& iface) { adopted = {d, iface}; };
    // Records the arguments as one line of text, so a test can compare endpoint, size and time
    // limit in a single expectation, and reports the endpoint as reached.
    parts.udpProbe = [this](std::string_view endpoint, size_t size, std::chrono::nanoseconds limit) {
      udpProbes.push_back(fmt::format("{} {} {}", endpoint, size, core::FormatDuration(limit)));
      return true;
    };
    parts.supervisedPID = [](const core::Context&) { return pid_t{0}; };
    // A watcher that cannot start does not end the daemon, which logs the reason and falls back to
    // periodic polling.
    parts.startWatcher = []() -> core::Result<std::unique_ptr<clientnetwork::Watcher>> {
      return core::Fail("netlink refused");
    };
    // Looks up `inLoop` when the loop is entered, not now, so a test can still assign it after the
    // rig is built.
    parts.mainLoop = [this](const core::Context&, deviceLoopState& st, const mainLoopSources&) { return inLoop(st); };
    parts.teardown = [this](const std::string& iface) {
      EXPECT_EQ(iface, args.interfaceName);
      ++teardowns;
    };
    parts.bootRegistered = [] { return bootRegistration{}; };
    parts.bootStop = [](const std::string&) { return bootDaemonStopResult{}; };
  }
  std::string PIDFile() const { return clientdaemon::PIDPath(dir.Path()); }
  std::string IfaceFile() const { return clientdaemon::InterfacePath(dir.Path()); }
  std::string SnapshotFile() const { return daemonSnapshotStore(dir.Path()).Path(); }
  core::Result<void> Run() { return runDeviceLoopWith(args, parts); }
};

// A stop requested before the start still has to remove the tunnel interface and counts as
// success, yet it must end before the exit is started and before wg.pid is written.
TEST(DaemonSetup, CancelledAtEntryTearsDownWithoutWritingThePID) {
  testfx::LogCapture log;
  SetupRig rig;
  rig.cancel();
  ASSERT_TRUE(rig.Run());
  EXPECT_EQ(rig.teardowns, 1);
  EXPECT_EQ(rig.exitStarts, 0);
  EXPECT_FALSE(fs::exists(rig.PIDFile()));
  EXPECT_EQ(log.Count("stopping before daemon initialization completed: removing tunnel"), 1u);
}

// The daemon's start claims its state directory with the daemon's own
// claim: a directory others may enter is refused before anything is
// written, and temporaries that interrupted writes left behind are removed
// while fresh ones (a write in flight) stay.
TEST(DaemonSetup, StartClaimsTheStateDirectory) {
  // Makes the claim believe it runs as root, and the next line clears the variables that sudo and
  // pkexec set, so the result does not depend on how the tests were launched.
  core::ScopedOverride<uid_t()> root(clientstatefile::EffectiveUID, [] { return uid_t{0}; });
  testsupport::ScopedEnv env({{"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}, {"PKEXEC_UID", std::nullopt}});
  SetupRig rig;
  rig.parts.claimDir = daemonParts(rig.args).claimDir;
  const std::string stale = rig.dir / ".intent.json.tmp-0123456789abcdef01234567";
  const std::string fresh = rig.dir / ".session.json.tmp-aaaaaaaaaaaaaaaaaaaaaaaa";
  testsupport::WriteAll(stale, "half written");
  testsupport::WriteAll(fresh, "in flight");
  // Ten minutes old is enough for the claim to treat the temporary as abandoned. The other file
  // keeps the time of its creation just above and so counts as a write in flight.
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 10min);
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);

  // Mode 0750 gives the group read and search access, which is enough for the claim to refuse the
  // directory.
  ASSERT_EQ(::chmod(rig.dir.Path().c_str(), 0750), 0);
  auto refused = rig.Run();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("must not be accessible by group or other users (mode 0750)"),
            std::string::npos)
      << refused.error().Message();
  // The stale temporary is still there, which shows that the permission check comes before the
  // clean-up: a refused directory is left untouched.
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(rig.exitStarts, 0);

  ASSERT_EQ(::chmod(rig.dir.Path().c_str(), 0700), 0);
  // The claim comes before the daemon looks at its context, so a cancelled run still does the
  // clean-up and spares the test the rest of the start.
  rig.cancel();
  ASSERT_TRUE(rig.Run());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  securefile::ReleaseAnchors();
}

// Checks the limit twice, by reading it directly and through a whole start. Unset and empty both
// mean the default of 16384; anything else must be a positive number in full, so "12x" is refused
// and not read as 12.
TEST(DaemonSetup, ExitCapacityFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    int want;  // 0: the capacity error
  };
  const Case cases[] = {
      {"unset", std::nullopt, 16384}, {"empty", "", 16384}, {"twelve", "12", 12},        {"zero", "0", 0},
      {"negative", "-1", 0},          {"text", "x", 0},     {"trailing text", "12x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env({{kExitMaxConnsEnv, c.value}});
    auto direct = deviceExitMaxConnections();
    SetupRig rig;
    auto r = rig.Run();
    if (c.want > 0) {
      ASSERT_TRUE(direct);
      EXPECT_EQ(*direct, c.want);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(rig.maxConnsSeen, c.want);
    } else {
      ASSERT_FALSE(direct);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "ZANTHERA_CLIENT_EXIT_MAX_CONNS must be a positive integer");
      // The refusal comes before the exit is started and before wg.pid is written, so a bad
      // setting leaves nothing behind that would look like a running daemon.
      EXPECT_EQ(rig.exitStarts, 0);
      EXPECT_FALSE(fs::exists(rig.PIDFile()));
    }
    EXPECT_EQ(rig.teardowns, 1);  // the failure and the orderly stop both remove the interface
  }
}

// The full path of a healthy start: files are written, the first document is applied, the worker
// path is warmed up, the loop runs and everything is taken down again. Two parts fail on purpose,
// the lanes and the network watcher, and neither may stop it.
TEST(DaemonSetup, RunsInOrderAndRemovesOnlyItsOwnFiles) {
  testfx::LogCapture log;
  SetupRig rig;
  std::string pid_in_loop, iface_in_loop;
  bool snapshot_in_loop = false;
  // The files are read here because the way out deletes them before Run returns.
  rig.inLoop = [&](deviceLoopState& st) {
    pid_in_loop = testsupport::ReadAll(rig.PIDFile());
    iface_in_loop = testsupport::ReadAll(rig.IfaceFile());
    snapshot_in_loop = fs::exists(rig.SnapshotFile());
    EXPECT_EQ(st.recordedInterface, rig.args.interfaceName);
    EXPECT_NE(st.publisher, nullptr);
    EXPECT_EQ(st.lanes, nullptr);
    return core::Ok();
  };
  ASSERT_TRUE(rig.Run());

  // wg.pid holds the pid without a newline and was there before the lock went.
  EXPECT_EQ(pid_in_loop, SelfPID());
  EXPECT_EQ(rig.pidAtLockRelease, SelfPID());
  EXPECT_EQ(iface_in_loop, rig.args.interfaceName);
  EXPECT_TRUE(snapshot_in_loop);
  EXPECT_EQ(rig.adopted, (std::vector<std::string>{rig.dir.Path(), rig.args.interfaceName}));
  EXPECT_EQ(rig.applier.applied.size(), 1u);  // the first poll's document
  EXPECT_EQ(rig.udpProbes, std::vector<std::string>{"10.20.30.11:1080 64 8s"});
  EXPECT_EQ(log.Count("event=path.warmup worker path reached=true elapsed="), 1u);
  EXPECT_EQ(log.Count("private_lane.runtime_unavailable private lanes: no overlay here (lane zero remains active)"),
            1u);
  EXPECT_EQ(log.Count("watch network changes: netlink refused (continuing with periodic polling)"), 1u);
  EXPECT_EQ(log.Count("shutting down: removing tunnel"), 1u);

  // The way out.
  EXPECT_FALSE(fs::exists(rig.PIDFile()));
  EXPECT_FALSE(fs::exists(rig.IfaceFile()));
  EXPECT_FALSE(fs::exists(rig.SnapshotFile()));
  EXPECT_EQ(rig.teardowns, 1);
  // Releasing the capture may happen more than once on the way out, so this is a lower bound,
  // while the interface teardown and the engine stop must happen exactly once.
  EXPECT_GE(rig.captureReleases->load(), 1);
  EXPECT_EQ(rig.engineStops->load(), 1);
}

// The daemon's own set-up connects the TUN safety check after the first
// apply (another tunnel is reported, the TUN stays) and the control plane's
// health endpoints as egress canaries before the public one.
TEST(DaemonSetup, WiresTheTUNCheckAndTheControlPlaneCanaries) {
  testfx::LogCapture log;
  SetupRig rig;
  rig.args.controlBaseURLs = {"https://control.test:8443"};
  // The saved profile is what makes the daemon come up in TUN mode, which the loop below reads
  // back as "tun".
  testfx::SaveProfile(rig.dir.Path(), v1::TAKEOVER_MODE_TUN);
  core::ScopedOverride ts(CurrentTailscaleInterface, [] { return core::Result<std::string>(""); });
  core::ScopedOverride v6(DefaultInterfaceHasPublicIPv6, [] { return true; });
  // Presents one foreign interface that is up, point-to-point and has an address, the shape the
  // check reports as another active tunnel.
  core::ScopedOverride<core::Result<std::vector<clientcapture::InterfaceSnapshot>>()> ifaces{
      clientcapture::SnapshotInterfaces, []() -> core::Result<std::vector<clientcapture::InterfaceSnapshot>> {
        return std::vector<clientcapture::InterfaceSnapshot>{
            {.name = "wg9", .flags = IFF_UP | IFF_POINTOPOINT, .addrs = {*core::IPPrefix::Parse("10.99.0.2/32")}}};
      }};
  std::vector<clientdoctor::EgressCanary> canaries;
  // Covers the rig's own probe override for the rest of this test and keeps the canary list, which
  // can be seen only in the probe's arguments.
  core::ScopedOverride<clientrecovery::ServicePathResult(
      const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
      std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
      probe{ProbeServicePathStep,
            [&](const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
                std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>& seen) {
              canaries = seen;
              return clientrecovery::ServicePathResult{.Verified = true, .EgressHealth = "healthy", .Latency = 10ms};
            }};
  std::string conflict, mode;
  rig.inLoop = [&](deviceLoopState& st) {
    conflict = st.tunConflict;
    mode = st.captureMode;
    return core::Ok();
  };
  ASSERT_TRUE(rig.Run());

  EXPECT_EQ(mode, "tun");
  EXPECT_NE(conflict.find("another active tunnel \"wg9\""), std::string::npos) << conflict;
  EXPECT_EQ(log.Count("(Zanthera TUN remains active to avoid fail-open"), 1u);
  // The order matters: the configured base URL comes first, split into host control.test and port
  // 8443 with the health path added, and the public canary comes last.
  ASSERT_EQ(canaries.size(), 2u);
  EXPECT_EQ(canaries[0].Host, "control.test");
  EXPECT_EQ(canaries[0].Port, 8443);
  EXPECT_EQ(canaries[0].Path, "/healthz");
  EXPECT_EQ(canaries[1].Host, clientdoctor::kPublicCanaryHost);
}

// The Worker's first completed handshake is published while the first
// service-path probe still runs: the snapshot the probe finds already reads
// "connected", unverified. Without a handshake the probe's verdict decides,
// as before.
TEST(DaemonSetup, TheFirstHandshakeIsPublishedBeforeTheProbesVerdict) {
  struct Case {
    const char* name;
    bool handshake;
    // An upper bound, not a fixed delay. With a handshake the wait ends as soon as a snapshot
    // appears; without one the full 500 ms must pass to show that nothing was published.
    std::chrono::milliseconds wait;  // how long the probe waits for a snapshot
    const char* seen;                // the state the probe finds published; "": none
    const char* transition;          // why the tracker moved to "connected"
    int portal_probes;               // before the tracker's first move
  } cases[] = {
      {"handshake", true, 10s, "connected", "connecting -> connected (first handshake with the Worker completed)", 0},
      {"no handshake", false, 500ms, "", "connecting -> connected (private link verified)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfx::LogCapture log;
    SetupRig rig;
    std::string worker_key;
    const v1::NetworkConfig doc = testfx::Doc();
    // Takes the Worker's key from the same document the fake control plane serves, since the
    // handshake is matched to the Worker by its public key. The length check guards against a
    // missing peer, which would leave the key empty.
    for (const auto& p : doc.peers())
      if (p.node_ref() == testfx::kWorker) worker_key = p.wg_public_key();
    ASSERT_EQ(worker_key.size(), 32u);
    core::ScopedOverride<core::Result<std::vector<zantheraclient::PeerStat>>(zantheraclient::Applier*,
                                                                             const std::string&)>
        peers{tunnelPeerStats, [&](zantheraclient::Applier*, const std::string&) {
                // A peer with a different key and a fresh handshake is present in both cases. In
                // the "no handshake" case it is the only one, so the test fails if a handshake
                // with just anybody counts as the Worker's.
                std::vector<zantheraclient::PeerStat> out{{.PublicKey = std::vector<uint8_t>(32, 0x77),
                                                           .LastHandshakeUnix = core::UnixSeconds(core::WallNow())}};
                if (c.handshake)
                  out.push_back({.PublicKey = std::vector<uint8_t>(worker_key.begin(), worker_key.end()),
                                 .LastHandshakeUnix = core::UnixSeconds(core::WallNow())});
                return core::Result<std::vector<zantheraclient::PeerStat>>(out);
              }};
    std::optional<clientstate::Snapshot> seen;
    int probes = 0;
    // The portal check comes after the handshake's publication: it finds the
    // tracker connected and probes nothing.
    int portal_probes = 0;
    rig.parts.portalProbe = [&](const core::Context&) {
      if (probes == 0) ++portal_probes;
      return clientstate::PortalProbeResult{.State = "online"};
    };
    core::ScopedOverride<clientrecovery::ServicePathResult(
        const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
        std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
        probe{ProbeServicePathStep, [&](auto&&...) {
                if (probes++ == 0) {
                  const auto until = std::chrono::steady_clock::now() + c.wait;
                  // Reads the snapshot back from disk as another process would. `seen` is assigned
                  // on each turn, so it stays empty if the deadline passes first.
                  while (!(seen = daemonSnapshotStore(rig.dir.Path()).ReadFresh(core::WallNow())) &&
                         std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(20ms);
                  }
                }
                return clientrecovery::ServicePathResult{.Verified = true, .EgressHealth = "healthy", .Latency = 10ms};
              }};
    std::optional<clientstate::Snapshot> after;
    rig.inLoop = [&](deviceLoopState&) {
      after = daemonSnapshotStore(rig.dir.Path()).ReadFresh(core::WallNow());
      return core::Ok();
    };
    ASSERT_TRUE(rig.Run());

    EXPECT_EQ(seen ? seen->connection_state : "", c.seen);
    if (seen) {
      // A handshake proves the link but not the service path, so the early snapshot must say
      // "connected" with no success time and no egress health.
      EXPECT_EQ(seen->last_link_success_unix, 0) << "published as verified before the probe's verdict";
      EXPECT_EQ(seen->egress_health, "");
    }
    EXPECT_EQ(log.Count(c.transition), 1u);
    EXPECT_EQ(portal_probes, c.portal_probes);
    // The probe's verdict follows: verified.
    ASSERT_TRUE(after);
    EXPECT_EQ(after->connection_state, "connected");
    EXPECT_GT(after->last_link_success_unix, 0);
    EXPECT_EQ(after->egress_health, "healthy");
  }
}

// A stop while the first probe runs reaches the probe through the daemon's
// context: the probe ends, its verdict counts for nothing, and the daemon
// stops and removes its files at once instead of after the probe's budget.
TEST(DaemonSetup, AStopDuringTheFirstProbeEndsItAndTheDaemon) {
  testfx::LogCapture log;
  SetupRig rig;
  // Atomic because the stopper thread reads it while the probe sets it. `ended_by_stop` is a plain
  // bool, as the test reads it only after Run has returned.
  std::atomic<bool> probing{false};
  bool ended_by_stop = false;
  core::ScopedOverride<clientrecovery::ServicePathResult(
      const core::Context&, const v1::NetworkConfig*, const zantheraclient::Identity&, std::string_view,
      std::chrono::nanoseconds, const std::vector<clientdoctor::EgressCanary>&)>
      probe{ProbeServicePathStep, [&](const core::Context& ctx, auto&&...) {
              probing = true;
              // SleepFor returns false when the context is cancelled before the time is up. Its 20
              // s lie well above the 10 s limit checked below, so a daemon that sat out the probe
              // would fail the test on time as well.
              ended_by_stop = !ctx.SleepFor(20s);
              // What a probe that ignored the stop would say.
              return clientrecovery::ServicePathResult{.Verified = true, .EgressHealth = "healthy", .Latency = 10ms};
            }};
  std::thread stopper([&] {
    // Waits at most 1000 times 10 ms, about ten seconds, and then cancels in any case, so a start
    // that never probes fails the expectations instead of hanging.
    for (int i = 0; i < 1000 && !probing; ++i) std::this_thread::sleep_for(10ms);
    rig.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.Run());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(ended_by_stop);
  EXPECT_LT(took, 10s);
  // The probe returned a verified result after the stop, and this line would appear in the log had
  // the daemon still acted on it.
  EXPECT_EQ(log.Count("(private link verified)"), 0u);
  EXPECT_FALSE(fs::exists(rig.PIDFile()));
  EXPECT_FALSE(fs::exists(rig.IfaceFile()));
  EXPECT_FALSE(fs::exists(rig.SnapshotFile()));
}

// The way out compares each file's content with what this daemon wrote and removes it only on a
// match, so a successor that has taken over the directory keeps its files.
TEST(DaemonSetup, FilesRewrittenByAnotherDaemonStay) {
  SetupRig rig;
  rig.inLoop = [&](deviceLoopState&) {
    testsupport::WriteAll(rig.PIDFile(), "424242");
    testsupport::WriteAll(rig.IfaceFile(), "za9");
    return core::Ok();
  };
  ASSERT_TRUE(rig.Run());
  EXPECT_EQ(testsupport::ReadAll(rig.PIDFile()), "424242");
  EXPECT_EQ(testsupport::ReadAll(rig.IfaceFile()), "za9");
}

TEST(DaemonSetup, UnwritablePIDFileLeavesTheInterfaceUp) {
  SetupRig rig;
  // A directory in the place of wg.pid makes the write fail even for root, whom file permissions
  // would not stop.
  ASSERT_EQ(::mkdir(rig.PIDFile().c_str(), 0700), 0);
  auto r = rig.Run();
  ASSERT_FALSE(r);
  // Unlike the failure on the exit capacity, this one must not remove the interface. The capture
  // and the engine were already built and are still wound down once each.
  EXPECT_EQ(rig.teardowns, 0);
  EXPECT_EQ(rig.captureReleases->load(), 1);
  EXPECT_EQ(rig.engineStops->load(), 1);
  EXPECT_TRUE(fs::is_directory(rig.PIDFile()));
}

// The start record stays until the first snapshot is out, so that a second
// connect in between sees a daemon that is starting, not one that
// publishes nothing.
TEST(DaemonSetup, TheStartRecordLastsUntilTheFirstSnapshot) {
  SetupRig rig;
  const auto attempt = startAttemptStore(rig.dir.Path());
  ASSERT_TRUE(attempt.Begin(core::WallNow(), clientdaemon::kPhaseBringingUpTunnel));
  // Each flag starts at the value that fails its expectation, so a callback that never runs cannot
  // let the test pass.
  bool recorded_at_poll = false, recorded_in_loop = true, snapshot_in_loop = false;
  // Keeps the daemon's real poll, so the wrapper below only looks at the directory and then lets
  // the start go on as usual.
  auto poll = rig.parts.poll;
  rig.parts.poll = [&](deviceLoopState& st, const core::Context& ctx) -> core::Result<bool> {
    const auto record = attempt.Read();
    recorded_at_poll =
        record && record->pid == ::getpid() && fs::exists(rig.PIDFile()) && !fs::exists(rig.SnapshotFile());
    return poll(st, ctx);
  };
  rig.inLoop = [&](deviceLoopState&) {
    recorded_in_loop = attempt.Read().has_value();
    snapshot_in_loop = fs::exists(rig.SnapshotFile());
    return core::Ok();
  };
  ASSERT_TRUE(rig.Run());
  EXPECT_TRUE(recorded_at_poll) << "wg.pid was written and no snapshot published, yet the start record was gone";
  EXPECT_TRUE(snapshot_in_loop);
  EXPECT_FALSE(recorded_in_loop);
}

// The poll itself succeeds and the stop arrives during it, so the daemon has to look at its
// context again before it enters the main loop. By then wg.pid exists and must be removed, unlike
// after a stop at entry.
TEST(DaemonSetup, StopDuringInitializationRemovesThePID) {
  testfx::LogCapture log;
  SetupRig rig;
  bool looped = false;
  rig.parts.poll = [&](deviceLoopState&, const core::Context&) -> core::Result<bool> {
    EXPECT_EQ(testsupport::ReadAll(rig.PIDFile()), SelfPID());
    rig.cancel();
    return true;
  };
  rig.inLoop = [&](deviceLoopState&) {
    looped = true;
    return core::Ok();
  };
  ASSERT_TRUE(rig.Run());
  EXPECT_FALSE(looped);
  EXPECT_FALSE(fs::exists(rig.PIDFile()));
  EXPECT_EQ(rig.teardowns, 1);
  EXPECT_EQ(rig.engineStops->load(), 1);
  EXPECT_EQ(log.Count("stopping during daemon initialization: removing tunnel"), 1u);
}

// A terminal failure normally comes back from Run as the error. With a boot registration the
// daemon asks the supervisor to stop it, and Run succeeds only if the supervisor reports having
// stopped this very process; another pid or a failed stop leaves the original error standing.
TEST(DaemonSetup, TerminalFailureWithAndWithoutBootRegistration) {
  struct Case {
    const char* name;
    bool registered;
    bootDaemonStopResult stop;
    bool inLoop;  // the failure comes from a pass, not the first poll
    bool want_ok;
    const char* line;
  };
  const pid_t self = ::getpid();
  const Case cases[] = {
      {"no registration", false, {}, false, false, nullptr},
      {"no registration, from a pass", false, {}, true, false, nullptr},
      {"the supervisor stopped this process",
       true,
       {.wasRunning = true, .stopped = true, .pid = self},
       false,
       true,
       nullptr},
      {"the supervisor stopped another",
       true,
       {.wasRunning = true, .stopped = true, .pid = self + 1},
       true,
       false,
       nullptr},
      {"the stop failed",
       true,
       {.err = core::Err("unit not loaded")},
       false,
       false,
       "after terminal daemon failure: unit not loaded"},
  };
  const core::Err gone("the control plane no longer recognizes this device: unknown node");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfx::LogCapture log;
    SetupRig rig;
    int stops = 0;
    rig.parts.bootRegistered = [&] { return bootRegistration{.installed = c.registered, .active = c.registered}; };
    rig.parts.bootStop = [&](const std::string& d) {
      EXPECT_EQ(d, rig.dir.Path());
      ++stops;
      return c.stop;
    };
    if (c.inLoop) {
      rig.inLoop = [&](deviceLoopState&) -> core::Result<void> { return core::Fail(gone); };
    } else {
      rig.parts.poll = [&](deviceLoopState&, const core::Context&) -> core::Result<bool> { return core::Fail(gone); };
    }
    auto r = rig.Run();
    EXPECT_EQ(r.has_value(), c.want_ok);
    if (!r) {
      // The caller gets the original failure even when the stop fails too; the stop's own error
      // goes only to the log.
      EXPECT_EQ(r.error().Message(), gone.Message());
    }
    EXPECT_EQ(stops, c.registered ? 1 : 0);
    EXPECT_EQ(rig.teardowns, 1);
    EXPECT_FALSE(fs::exists(rig.PIDFile()));
    EXPECT_FALSE(fs::exists(rig.SnapshotFile()));
    // The advice on how to register again is logged once in every case, including the one in which
    // Run reports success.
    EXPECT_EQ(log.Count("`zanthera login` and `sudo zanthera connect` re-register it"), 1u);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
  }
}

TEST(DaemonArtifacts, EachStageRemovesItsFilesWhileTheyAreOurs) {
  struct Case {
    int stage;
    bool pid, iface, refresh, snapshot;  // whether each is left
  };
  // Stage 0 removes nothing and stage 1 only the pid file. Stage 2 adds the interface file and the
  // refresh request. Stage 3 removes the pid, the interface file and the snapshot but leaves the
  // refresh request, so the stages are not simply cumulative.
  const Case cases[] = {
      {0, true, true, true, true},
      {1, false, true, true, true},
      {2, false, false, false, true},
      {3, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    testsupport::TempDir dir;
    deviceLoopState st;
    st.stateDir = dir.Path();
    st.dir = *clientstatefile::StateDir::Open(dir.Path());
    st.recordedInterface = "za0";
    const std::string pid = SelfPID();
    testsupport::WriteAll(clientdaemon::PIDPath(dir.Path()), pid);
    testsupport::WriteAll(clientdaemon::InterfacePath(dir.Path()), "za0");
    testsupport::WriteAll(clientdaemon::ExitRefreshRequestPath(dir.Path()), pid);
    clientstate::Snapshot snap;
    // The instance id ties the snapshot to its writer, as the pid text does for wg.pid and the
    // refresh request; the same id is passed to the removal below.
    snap.instance_id = "1-" + pid;
    ASSERT_TRUE(daemonSnapshotStore(dir.Path()).Write(snap));
    removeDaemonArtifacts(st, {.stage = c.stage, .pidText = pid, .instanceID = "1-" + pid});
    EXPECT_EQ(fs::exists(clientdaemon::PIDPath(dir.Path())), c.pid);
    EXPECT_EQ(fs::exists(clientdaemon::InterfacePath(dir.Path())), c.iface);
    EXPECT_EQ(fs::exists(clientdaemon::ExitRefreshRequestPath(dir.Path())), c.refresh);
    EXPECT_EQ(fs::exists(daemonSnapshotStore(dir.Path()).Path()), c.snapshot);
  }
}

TEST(DaemonArtifacts, OthersContentStays) {
  testsupport::TempDir dir;
  deviceLoopState st;
  st.stateDir = dir.Path();
  st.dir = *clientstatefile::StateDir::Open(dir.Path());
  st.recordedInterface = "za0";
  // The right pid with a newline after it is a near miss on purpose: the comparison is exact, so
  // even this file counts as foreign and stays.
  testsupport::WriteAll(clientdaemon::PIDPath(dir.Path()), SelfPID() + "\n");
  testsupport::WriteAll(clientdaemon::ExitRefreshRequestPath(dir.Path()), "1");
  clientstate::Snapshot snap;
  snap.instance_id = "2-other";
  ASSERT_TRUE(daemonSnapshotStore(dir.Path()).Write(snap));
  // Stages 2 and 3 are both needed, since the refresh request is touched only by the first and the
  // snapshot only by the second.
  removeDaemonArtifacts(st, {.stage = 2, .pidText = SelfPID(), .instanceID = "1-self"});
  removeDaemonArtifacts(st, {.stage = 3, .pidText = SelfPID(), .instanceID = "1-self"});
  EXPECT_TRUE(fs::exists(clientdaemon::PIDPath(dir.Path())));
  EXPECT_TRUE(fs::exists(clientdaemon::ExitRefreshRequestPath(dir.Path())));
  EXPECT_TRUE(fs::exists(daemonSnapshotStore(dir.Path()).Path()));
}

// A closer runs its close function once, however often it is waited for. After the first wait has
// seen it finish, even a wait of zero time reports success.
TEST(BoundedCloser, SecondWaitReturnsAtOnceWithoutClosingAgain) {
  std::atomic<int> runs{0};
  boundedCloser closer([&] { ++runs; });
  EXPECT_TRUE(closer.Wait(5s));
  EXPECT_TRUE(closer.Wait(0s));
  EXPECT_EQ(runs.load(), 1);

  // A close that overruns reports the time-out and keeps running.
  std::atomic<bool> release{false};
  // The close function refers to `release`, so that flag is declared before the closer and must be
  // set before the test ends, or the close would never finish.
  boundedCloser slow([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(slow.Wait(20ms));
  release = true;
  // The second wait picks up the same close that overran the first one; a time-out neither cancels
  // nor restarts it.
  EXPECT_TRUE(slow.Wait(5s));
}

// Writes `path` and sets its modification time to `age` before now.
void TouchAged(const std::string& path, std::chrono::nanoseconds age) {
  // The file is written first because writing sets the modification time to now and would undo the
  // aged one.
  testsupport::WriteAll(path, "");
  const auto at = std::chrono::system_clock::now() - age;
  // utimensat wants seconds and nanoseconds apart: 1500000000 ns becomes 1 s and 500000000 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const timespec t{.tv_sec = static_cast<time_t>(ns / 1000000000), .tv_nsec = static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {t, t};
  // A failed ASSERT leaves only this helper, not the test that called it, which goes on with the
  // failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(TrafficPublisher, WritesOnlyWhileTheViewIsOpenAndWakesWhenItOpens) {
  testsupport::TempDir dir;
  const std::string view = dir / kDesktopTrafficMonitorFile;
  // Guards `writes`, which the publisher's callback increments while the test thread is sleeping
  // or reading it.
  std::mutex mu;
  size_t writes = 0;
  const auto count = [&] {
    std::lock_guard l(mu);
    return writes;
  };
  trafficPublisherTask task(dir.Path(), [&](core::WallTime) {
    std::lock_guard l(mu);
    ++writes;
  });
  // Slightly longer than the one-second interval between writes, so a task that ignored the
  // missing view would have written by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count(), 0u) << "no view, no write";

  // Opened while the task sleeps, with half a second of its window left.
  TouchAged(view, 4500ms);
  for (int i = 0; i < 300 && count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(count(), 1u) << "the touch must wake the task";
  // Outlasts the half second that was left. One write comes from the wake-up and at most one more
  // fits in before the view closes, hence the limit of two.
  std::this_thread::sleep_for(1500ms);
  const size_t closed = count();
  EXPECT_LE(closed, 2u);

  // Other files of the directory do not wake it and nothing is written.
  testsupport::WriteAll(dir / "daemon-status.json", "{}");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count(), closed);

  // Open: a write at every second.
  TouchAged(view, 0s);
  // Two and a half seconds have room for writes at about 0, 1 and 2 s; asking for two leaves slack
  // on a slow machine.
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(count() - closed, 2u);
  task.Stop();
  // The count is taken after Stop has returned, and the sleep covers one more interval, so a write
  // that came after the stop would show up.
  const size_t stopped = count();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(count(), stopped);
}

TEST(WorkerWarmup, OnlyWhenTheDocumentNamesThisDevicesEgress) {
  int probes = 0;
  const udpProbeFunc probe = [&](std::string_view, size_t, std::chrono::nanoseconds) {
    ++probes;
    return false;
  };
  auto id = testfx::DeviceIdentity();
  const v1::NetworkConfig doc = testfx::Doc();
  EXPECT_FALSE(warmInitialWorkerPath(nullptr, id.get(), probe).attempted);
  EXPECT_FALSE(warmInitialWorkerPath(&doc, nullptr, probe).attempted);
  // Works on a copy, because the last call needs the document with its ports intact. A port of
  // zero on each peer means there is no egress to warm up.
  v1::NetworkConfig bare = doc;
  for (auto& peer : *bare.mutable_peers()) peer.set_egress_socks_port(0);
  EXPECT_FALSE(warmInitialWorkerPath(&bare, id.get(), probe).attempted);
  EXPECT_EQ(probes, 0);
  // The probe fails here, which keeps the two flags apart: the warm-up was attempted but did not
  // reach the Worker, and it is not tried a second time.
  const warmupResult w = warmInitialWorkerPath(&doc, id.get(), probe);
  EXPECT_TRUE(w.attempted);
  EXPECT_FALSE(w.reached);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace zanthera::cmd

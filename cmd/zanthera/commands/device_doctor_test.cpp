/*
 * Runs the doctor's checks one by one against throwaway directories and compares the rows they
 * return, often as whole strings. A test sets up its case either by writing the files a check
 * reads, such as the session, the routing profile or wg.pid, or by passing observations and
 * snapshots straight in. The order of writes, deletions and daemon starts within a test therefore
 * decides what each check sees. DoctorTest holds the directories and keeps the host's own service
 * setup out of the results; RelayTest adds a fake control plane for the tests that replace the
 * ping.
 */
#include "cmd/zanthera/commands/device_doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_stand_in_test.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/services.h"
#include "packages/clientcapture/preflight.h"
#include "packages/clientengine/resolver.h"
#include "packages/clientsession/session.h"
#include "packages/clientstate/snapshot_store.h"
#include "packages/core/process.h"
#include "packages/networkpolicy/builtin_rules.h"
#include "packages/networkpolicy/ruleset_install.h"
#include "packages/zantheraclient/control/identity.h"
#include "packages/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using fakecontrol::Reply;

// A state directory, no boot registration, no supervisor.
class DoctorTest : public ::testing::Test {
 protected:
  // state_ is the client's state directory, host_ the part of the machine outside it, such as the
  // unit file. Both are declared before the overrides, whose lambdas read host_, and so outlive
  // them.
  testsupport::TempDir state_;
  testsupport::TempDir host_;
  // Pinned, so the tests take the same path when they run on an OpenWrt host.
  core::ScopedOverride<bool()> openwrt_{IsOpenWrt, [] { return false; }};
  core::ScopedOverride<std::string()> unit_{SystemdUnitPath, [this] { return host_.Path() + "/tunnel.service"; }};
  // The directory does not exist at first, which reads as a machine without systemd.
  // EngineWithProxyCapture creates it to switch systemd on.
  core::ScopedOverride<std::string()> systemd_{detail::SystemdRuntimeDir,
                                               [this] { return host_.Path() + "/no-systemd"; }};

  const std::string& dir() const { return state_.Path(); }

  // Writes a unit file whose ExecStart runs `program` on this fixture's state directory. A second
  // call overwrites the first, so a test can move the registration to another program.
  void Register(const std::string& program) {
    testsupport::WriteAll(host_.Path() + "/tunnel.service",
                          "[Service]\nExecStart=" + program + " connect --foreground --state " + dir() + "\n");
  }

  // `more` edits the profile just before it is saved. A failed ASSERT in here leaves only this
  // helper and not the test that called it.
  void SaveProfile(v1::RoutingMode mode, v1::TakeoverMode takeover,
                   const std::function<void(v1::RoutingProfile&)>& more = {}) {
    v1::RoutingProfile p;
    p.set_mode(mode);
    p.set_takeover(takeover);
    if (more) more(p);
    auto saved = routeProfileStore(dir()).Save(p);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  }
};

// ---- Account -----------------------------------------------------------------

TEST_F(DoctorTest, AccountReadsIdentityAndSessionWithoutCreatingThem) {
  // Must come before anything is written: this is the row for an empty state directory.
  Check fresh = accountCheck(dir());
  EXPECT_EQ(fresh.name(), "account");
  EXPECT_EQ(fresh.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(fresh.detail(), "not logged in; this machine is not registered as a device");
  EXPECT_EQ(fresh.hint(),
            "`zanthera login` — the tunnel itself keeps running without it; `sudo zanthera connect` registers it and "
            "brings the tunnel up");
  // A diagnosis has to leave the directory as it found it. LoadOrCreate, used below to make the
  // identity, would have created this file.
  struct stat st {};
  EXPECT_NE(::stat((dir() + "/identity.json").c_str(), &st), 0) << "the doctor created an identity";

  auto id = zantheraclient::LoadOrCreate(dir());
  ASSERT_TRUE(id.has_value());
  id->WorkerID = "dev_01";
  id->OverlayIP = "100.64.0.7";
  ASSERT_TRUE(id->Save(dir()).has_value());
  clientsession::Session s{.ControlURL = "https://control.example", .Email = "a@example.com"};
  // One hour ahead, so the login counts as current.
  s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
  testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
  Check ok = accountCheck(dir());
  EXPECT_EQ(ok.status(), CHECK_STATUS_OK);
  EXPECT_EQ(ok.detail(), "logged in as a@example.com; device dev_01, overlay address 100.64.0.7");
  EXPECT_EQ(ok.hint(), "");

  // Spoils the identity and leaves the session alone. The broken half decides the status, yet the
  // detail still begins with the login that was read.
  testsupport::WriteAll(dir() + "/identity.json", "{not json");
  Check broken = accountCheck(dir());
  EXPECT_EQ(broken.status(), CHECK_STATUS_FAIL);
  EXPECT_TRUE(broken.detail().starts_with("logged in as a@example.com; zantheraclient: identity file is corrupt"))
      << broken.detail();
}

// ---- Daemon, boot registration, installs ----------------------------------------

TEST_F(DoctorTest, DaemonRows) {
  clientstate::Snapshot connected;
  connected.connection_state = "connected";
  struct Case {
    std::string name;
    // Handed to the check as it is, so the pid inside is just a number to print and no such
    // process has to run.
    runtimeObservation obs;
    agent::v1::CheckStatus status;
    std::string detail, hint;
  };
  // Where flags are combined, the row shows which one wins: a stray that is also degraded is
  // reported as a stray. The two degraded rows differ only in the snapshot, which turns "remains
  // resident" into "the connection is verified".
  std::vector<Case> cases = {
      {"stray that is also degraded",
       {.running = true, .stray = true, .pid = 812, .trackingDegraded = true},
       CHECK_STATUS_WARN,
       "a tunnel daemon is running (pid 812), but the pidfile lost track of it",
       "it still carries traffic; `sudo zanthera connect` re-adopts it (stops the stray, starts a tracked daemon)"},
      {"starting",
       {.running = true, .pid = 812, .starting = true},
       CHECK_STATUS_WARN,
       "the tunnel daemon is starting under systemd (pid 812)",
       "startup fetches your config over the network; give it ~30s and re-run doctor; its log is " + dir() +
           "/boot.log"},
      {"degraded, connected",
       {.running = true, .pid = 812, .trackingDegraded = true, .snapshot = connected},
       CHECK_STATUS_WARN,
       "runtime tracking is degraded (supervisor pid 812); the connection is verified",
       "traffic remains protected; the next tunnel restart recreates the missing local runtime artifact"},
      {"degraded",
       {.running = true, .pid = 812, .trackingDegraded = true},
       CHECK_STATUS_WARN,
       "runtime tracking is degraded (supervisor pid 812); the tunnel remains resident",
       "traffic remains protected; the next tunnel restart recreates the missing local runtime artifact"},
      {"resident",
       {.running = true, .pid = 812},
       CHECK_STATUS_OK,
       "resident (pid 812), log " + dir() + "/connect.log",
       ""},
      {"stopped cleanly", {}, CHECK_STATUS_FAIL, "no tunnel daemon is running", "`sudo zanthera connect` starts it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check d = daemonCheck(dir(), c.obs);
    EXPECT_EQ(d.name(), "daemon");
    EXPECT_EQ(d.status(), c.status);
    EXPECT_EQ(d.detail(), c.detail);
    EXPECT_EQ(d.hint(), c.hint);
  }

  // Killed: wg.pid names a process that is gone; the log named depends on
  // whether a boot registration exists.
  testsupport::WriteAll(dir() + "/wg.pid", "999999\n");
  // The observation is as empty as in the "stopped cleanly" row. The leftover pidfile alone turns
  // "not running" into "died without cleaning up".
  Check killed = daemonCheck(dir(), {});
  EXPECT_EQ(killed.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(killed.detail(), "the tunnel daemon died without cleaning up");
  EXPECT_EQ(killed.hint(), "`sudo zanthera connect` restarts it; recent errors are in " + dir() + "/connect.log");
  // Now the daemon may have been started at boot as well, so the hint has to name both logs.
  Register("/usr/bin/zanthera");
  EXPECT_EQ(daemonCheck(dir(), {}).hint(), "`sudo zanthera connect` restarts it; recent errors are in " + dir() +
                                               "/connect.log or " + dir() + "/boot.log");
}

TEST_F(DoctorTest, AutostartOnlyForABrokenRegistration) {
  // An empty optional means no row. Neither a machine without a registration nor one whose
  // registered program exists has anything to report.
  EXPECT_FALSE(bootRegistrationCheck().has_value());
  Register("/bin/sh");
  EXPECT_FALSE(bootRegistrationCheck().has_value());
  // Never created, so the unit points at a program that is not there.
  const std::string gone = host_.Path() + "/deleted/zanthera";
  Register(gone);
  auto c = bootRegistrationCheck();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name(), "autostart");
  EXPECT_EQ(c->status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(c->detail(), "systemd is registered to run " + gone + ", which is not installed any more");
  EXPECT_EQ(c->hint(),
            "`sudo zanthera connect` re-points it at this binary; `sudo zanthera autostart on` also rewrites it");
  // The advice is given in the hint only; no remedy is set for a client to act on.
  EXPECT_EQ(c->remedy(), agent::v1::REMEDY_UNSPECIFIED);
}

TEST_F(DoctorTest, InstallsEvidenceAndRemedies) {
  struct Case {
    std::string name;
    pid_t pid;
    // Passed in ready-made, so the cases need no real process, unit file or second installation.
    ownership own;
    agent::v1::CheckStatus status;
    agent::v1::Remedy remedy;
    std::string evidence, hint;
  };
  // Ends each expected detail, so the table holds only the part before it.
  const std::string state = " · state " + dir();
  // The remedy follows what is held elsewhere: a tunnel, alone or together with the boot slot,
  // gives TAKEOVER_TUNNEL, and the boot slot alone gives TAKEOVER_BOOT. A registration that cannot
  // start belongs to no other install, so this row stays OK and the autostart row reports it.
  std::vector<Case> cases = {
      {"nothing",
       0,
       {},
       CHECK_STATUS_OK,
       agent::v1::REMEDY_UNSPECIFIED,
       "tunnel: not running · boot: nothing is registered",
       ""},
      {"a desktop-run daemon",
       4242,
       {.daemonHolder = holderOther,
        .daemonProduct = product::desktop,
        .ownerProgram = "/opt/zanthera/desktop/zanthera",
        .ownerVersion = "0.2.170"},
       CHECK_STATUS_WARN,
       agent::v1::REMEDY_TAKEOVER_TUNNEL,
       "tunnel: the Zanthera desktop app (pid 4242, /opt/zanthera/desktop/zanthera, 0.2.170) · boot: nothing is "
       "registered",
       "`sudo zanthera connect --restart` moves it to this install"},
      {"both elsewhere",
       0,
       {.daemonHolder = holderOlder, .bootHolder = holderUnidentified, .bootProgram = "/usr/local/bin/zanthera"},
       CHECK_STATUS_WARN,
       agent::v1::REMEDY_TAKEOVER_TUNNEL,
       "tunnel: an older Zanthera (it publishes no install path) · boot: an installation this one cannot identify "
       "(/usr/local/bin/zanthera)",
       "change it there, or `sudo zanthera connect --restart` moves both to this install"},
      {"only the boot slot elsewhere",
       812,
       {.daemonHolder = holderThis,
        .bootHolder = holderOther,
        .bootProduct = product::cli,
        .ownerProgram = "/usr/bin/zanthera"},
       CHECK_STATUS_WARN,
       agent::v1::REMEDY_TAKEOVER_BOOT,
       "tunnel: this install (pid 812, /usr/bin/zanthera) · boot: the command-line client",
       "`sudo zanthera autostart on --force` moves the boot registration to this install"},
      {"a broken registration",
       0,
       {.bootProgram = "/gone/zanthera"},
       CHECK_STATUS_OK,
       agent::v1::REMEDY_UNSPECIFIED,
       "tunnel: not running · boot: names /gone/zanthera, which cannot start",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check i = installsCheck(c.pid, dir(), c.own);
    EXPECT_EQ(i.name(), "installs");
    EXPECT_EQ(i.status(), c.status);
    EXPECT_EQ(i.remedy(), c.remedy);
    EXPECT_EQ(i.detail(), c.evidence + state);
    EXPECT_EQ(i.hint(), c.hint);
  }
}

// ---- Engine ----------------------------------------------------------------------

TEST_F(DoctorTest, EngineWithCaptureOffOrTUN) {
  testsupport::LoopbackListener busy;
  // The counterpart of `busy`: one port has a live listener, the other has none. Each state below
  // is tried against one or both.
  const uint16_t free_port = testsupport::SilentPort();
  clientdoctor::DocumentGetter no_document = [] { return clientdoctor::Document{}; };

  // With capture off and no daemon, a quiet port is the expected state and a listener is the
  // oddity, but only worth a warning because it may belong to another program.
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF);
  Check idle = engineCheck(core::Background(), dir(), free_port, no_document);
  EXPECT_EQ(idle.name(), "engine");
  EXPECT_EQ(idle.status(), CHECK_STATUS_OK);
  EXPECT_EQ(idle.detail(), "network capture is off and the tunnel is down; no engine expected");
  Check other = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(other.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(other.detail(), fmt::format("the tunnel is down, yet something is listening on 127.0.0.1:{}", busy.port));
  EXPECT_EQ(other.hint(), fmt::format("`lsof -nP -iTCP:{} -sTCP:LISTEN` names the owner — a leftover zanthera daemon "
                                      "should be killed; another proxy app on this port is fine",
                                      busy.port));

  // With TUN selected it is the daemon that counts: the listener on busy.port does not make up for
  // a missing one.
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_TUN);
  Check none = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(none.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(none.detail(), "TUN capture is selected but no daemon is running the engine");
  EXPECT_EQ(none.hint(), "`sudo zanthera connect` starts it");

  // From here on a process runs for this state directory with its pid in wg.pid, so the checks
  // below find a tracked daemon.
  testutil::DaemonStandIn daemon(dir());
  daemon.Start();
  Check tracked = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(tracked.status(), CHECK_STATUS_OK);
  EXPECT_EQ(tracked.detail(), fmt::format("TUN capture is active (daemon pid {}); manual proxy listening on "
                                          "127.0.0.1:{}",
                                          daemon.pid(), busy.port));
  // Under TUN capture the manual proxy is an extra, so a silent port is mentioned in the detail
  // and the row stays OK.
  Check converging = engineCheck(core::Background(), dir(), free_port, no_document);
  EXPECT_EQ(converging.status(), CHECK_STATUS_OK);
  EXPECT_EQ(converging.detail(), fmt::format("TUN capture is active (daemon pid {}); manual proxy on 127.0.0.1:{} not "
                                             "up yet (engine starting or converging)",
                                             daemon.pid(), free_port));
  // Takes away the pidfile while the process lives on. The daemon can still be found but is no
  // longer tracked, which makes it a stray.
  ASSERT_EQ(::unlink((dir() + "/wg.pid").c_str()), 0);
  Check stray = engineCheck(core::Background(), dir(), busy.port, no_document);
  EXPECT_EQ(stray.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(stray.detail(), fmt::format("TUN capture is active under a stray daemon (pid {})", daemon.pid()));
  EXPECT_EQ(stray.hint(), "`sudo zanthera connect` re-adopts it (stops the stray, starts a tracked daemon)");
}

TEST_F(DoctorTest, EngineWithProxyCapture) {
  const uint16_t free_port = testsupport::SilentPort();
  // A config whose single peer is a Worker with a SOCKS egress port, so the forwarding probe would
  // have a target. The getter below is the opposite: no config, just a reason.
  auto egress_doc = [] {
    auto config = std::make_shared<v1::NetworkConfig>();
    auto* w = config->add_peers();
    w->set_node_ref("wkr_1");
    w->set_overlay_ip("100.64.0.1");
    w->set_egress_socks_port(1080);
    return clientdoctor::Document{.Config = config, .Self = "dev_1"};
  };
  int fetched = 0;
  // Counts its calls, to show when the check asks for the document at all.
  clientdoctor::DocumentGetter why_doc = [&] {
    ++fetched;
    return clientdoctor::Document{.Why = "this device is not registered"};
  };
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_SYSTEM_PROXY);

  Check nothing = engineCheck(core::Background(), dir(), free_port, why_doc);
  EXPECT_EQ(nothing.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(nothing.detail(), fmt::format("nothing is listening on 127.0.0.1:{}", free_port));
  EXPECT_EQ(nothing.hint(), "`sudo zanthera connect` starts the daemon and its engine");

  {
    // Listening, but the document names no egress: the reason is quoted.
    testsupport::LoopbackListener engine;
    Check skipped = engineCheck(core::Background(), dir(), engine.port, why_doc);
    EXPECT_EQ(skipped.status(), CHECK_STATUS_WARN);
    EXPECT_EQ(skipped.detail(), fmt::format("the proxy is listening on 127.0.0.1:{}, but the forwarding probe was "
                                            "skipped: this device is not registered",
                                            engine.port));
    // Still one after two checks: the first found nothing listening and returned without asking
    // for the document.
    EXPECT_EQ(fetched, 1);
  }

  testutil::DaemonStandIn daemon(dir());
  daemon.Start();
  {
    // A stale listener holds the port beside the tracked daemon: this test
    // process is the one lsof names.
    testsupport::LoopbackListener stale;
    Check held = engineCheck(core::Background(), dir(), stale.port, egress_doc);
    // Something does listen, but its pid is not the daemon's, and that alone makes the row fail
    // even though the document names an egress.
    EXPECT_EQ(held.status(), CHECK_STATUS_FAIL);
    EXPECT_EQ(held.detail(), fmt::format("127.0.0.1:{} is held by pid {}, not the tunnel daemon (pid {}) — a stale "
                                         "instance survived",
                                         stale.port, ::getpid(), daemon.pid()));
    EXPECT_TRUE(held.hint().starts_with(fmt::format("`kill {}` then `sudo zanthera connect`; ", ::getpid())))
        << held.hint();
  }

  // The same daemon with a silent port. Unlike under TUN, applications reach the engine through
  // this port here, so nothing listening is a failure.
  Check dead = engineCheck(core::Background(), dir(), free_port, egress_doc);
  EXPECT_EQ(dead.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(dead.detail(), fmt::format("the tunnel daemon is running (pid {}) but nothing is listening on 127.0.0.1:{}",
                                       daemon.pid(), free_port));
  EXPECT_EQ(dead.hint(),
            "the engine failed to start (or a profile change is still converging, ~30s); recent errors "
            "are in " +
                dir() + "/connect.log");

  // The boot supervisor's daemon before it wrote wg.pid: still starting.
  ASSERT_EQ(::mkdir((host_.Path() + "/no-systemd").c_str(), 0755), 0);
  // The override below reports this live process as the unit's main pid. Together with the
  // directory just created it makes the daemon look started by systemd.
  const pid_t supervised = daemon.pid();
  // Only systemctl is answered here; other commands run for real. A systemctl verb the test does
  // not know fails, so a new call in the code cannot pass unnoticed with a made-up answer.
  core::ScopedOverride systemctl(
      core::RunCommand, [supervised](const core::Context& ctx, const core::Command& c) -> core::Result<std::string> {
        if (c.argv.at(0) != "systemctl") return core::RunCombinedOutput(ctx, c);
        // `is-active` answers through its exit status, so success with no output is enough.
        if (c.argv.at(1) == "is-active") return std::string();
        if (c.argv.at(1) == "show") return std::to_string(supervised) + "\n";
        return core::Fail("unexpected systemctl call");
      });
  // In the TUN test a missing pidfile made the daemon a stray. Here systemd vouches for the pid,
  // so the same state reads as still starting.
  ASSERT_EQ(::unlink((dir() + "/wg.pid").c_str()), 0);
  Check starting = engineCheck(core::Background(), dir(), free_port, egress_doc);
  EXPECT_EQ(starting.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(starting.detail(), fmt::format("the tunnel daemon is still starting; its engine has not bound "
                                           "127.0.0.1:{} yet",
                                           free_port));
  EXPECT_EQ(starting.hint(), "re-run doctor in ~30s");
}

TEST_F(DoctorTest, EngineWithAnUnreadableProfile) {
  testsupport::WriteAll(dir() + "/route-profile.json", "{broken");
  // The getter is empty on purpose: an unreadable profile must end the check before a document is
  // wanted.
  Check c = engineCheck(core::Background(), dir(), testsupport::SilentPort(), {});
  EXPECT_EQ(c.status(), CHECK_STATUS_WARN);
  EXPECT_TRUE(c.detail().starts_with("cannot read the routing profile: ")) << c.detail();
  EXPECT_EQ(c.hint(), "fix or delete " + dir() + "/route-profile.json");
}

// ---- Policy and flows ----------------------------------------------------------

void WriteSmartPolicy(const std::string& dir, int64_t refresh_after) {
  // In a fmt string doubled braces print as single ones, so refresh_after is the only value filled
  // in. updated_unix is fixed because the test compares the time printed from it.
  testsupport::WriteAll(dir + "/smart-policy.json",
                        fmt::format(R"({{"policy_id":"smart-cn-v1","revision":3,"access_region":"CN",)"
                                    R"("strategy":"cn_split","selection_reason":"observed",)"
                                    R"("refresh_after_unix":{},"updated_unix":1800000000}})",
                                    refresh_after));
  ::chmod((dir + "/smart-policy.json").c_str(), 0600);
}

TEST_F(DoctorTest, SmartPolicyFreshnessKeepsItsDetail) {
  SaveProfile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_OFF);
  EXPECT_EQ(smartPolicyCheck(dir()).detail(), "Smart routing is not active");
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF);
  // Smart mode without a cached descriptor is a valid state and not an error, hence OK.
  Check legacy = smartPolicyCheck(dir());
  EXPECT_EQ(legacy.status(), CHECK_STATUS_OK);
  EXPECT_EQ(legacy.detail(), "legacy CN Smart behavior; no policy descriptor confirmed");

  // The time is updated_unix, 1800000000, written in UTC. The fresh and the overdue row must both
  // print this text; only status and hint may differ.
  const std::string detail = "smart-cn-v1 r3; access CN; observed; refreshed 2027-01-15T08:00:00Z";
  WriteSmartPolicy(dir(), core::UnixSeconds(core::WallNow()) + 3600);
  Check fresh = smartPolicyCheck(dir());
  EXPECT_EQ(fresh.name(), "smart-policy");
  EXPECT_EQ(fresh.status(), CHECK_STATUS_OK);
  EXPECT_EQ(fresh.detail(), detail);
  // A minute past its refresh time. The policy stays in force, so being overdue is a warning and
  // not a failure.
  WriteSmartPolicy(dir(), core::UnixSeconds(core::WallNow()) - 60);
  Check stale = smartPolicyCheck(dir());
  EXPECT_EQ(stale.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(stale.detail(), detail);
  EXPECT_EQ(stale.hint(), "the last valid policy remains active; reconnect to refresh its descriptor");

  // Valid JSON, but an array where an object is needed, so the check has to look at the shape and
  // not just at whether the text parses.
  testsupport::WriteAll(dir() + "/smart-policy.json", "[]");
  Check bad = smartPolicyCheck(dir());
  EXPECT_EQ(bad.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(bad.detail(), "the cached Smart policy is unreadable");
}

// A snapshot whose published route policy is what the files ask for.
clientstate::Snapshot ConfirmedSnapshot(const std::string& dir) {
  clientstate::Snapshot s;
  // Set before the next call, because the desired policy is worked out from the snapshot as well
  // as from the files.
  s.route_public_ipv6 = false;
  auto desired = desiredRoutePolicyFor(dir, s);
  EXPECT_TRUE(desired.has_value());
  // The EXPECT above does not leave the function, so a missing value needs a fallback here;
  // dereferencing an empty result would end the whole run.
  appliedRoutePolicy applied = desired ? *desired : appliedRoutePolicy{};
  applied.state = "normal";
  // Copies the policy into the snapshot. The two agree until a test changes the files, so a
  // snapshot has to be made anew after each change.
  applied.publish(s);
  return s;
}

TEST_F(DoctorTest, ManagedServiceRoutes) {
  // Installed first, since the last case below shows that the check gives no verdict without this
  // data.
  ASSERT_TRUE(networkpolicy::InstallBundledRulesets(dir() + "/rulesets").has_value());
  SaveProfile(v1::ROUTING_MODE_GLOBAL, v1::TAKEOVER_MODE_OFF);
  // Two ways to get no row: a mode without Smart routing, and no snapshot to compare with.
  EXPECT_FALSE(managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir())).has_value());
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF);
  EXPECT_FALSE(managedServiceRouteCheck(dir(), std::nullopt).has_value());

  Check all = *managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir()));
  EXPECT_EQ(all.name(), "managed-service-routes");
  EXPECT_EQ(all.status(), CHECK_STATUS_OK) << all.detail();
  EXPECT_EQ(all.detail(),
            "all 7 managed-service domain-aware routes select Worker, including TUN metadata with a geoip-cn address");

  // Nothing has been published in this one, so the files may be right while the daemon still runs
  // something else.
  clientstate::Snapshot unconfirmed;
  Check waiting = *managedServiceRouteCheck(dir(), unconfirmed);
  EXPECT_EQ(waiting.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(waiting.detail(), "the daemon has not confirmed that the policy on disk is active");
  clientstate::Snapshot closed;
  // Otherwise as empty as the snapshot above, yet it fails: a blocked engine outranks a missing
  // confirmation.
  closed.route_engine_state = "fail_closed";
  Check blocked = *managedServiceRouteCheck(dir(), closed);
  EXPECT_EQ(blocked.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(blocked.detail(), "the live route engine is fail-closed; managed-service traffic is blocked");

  // One probe host of one service, so the user rule below takes away exactly one of the seven
  // domains and leaves six.
  const std::string probe(networkpolicy::ManagedServices().front().ProbeHosts.front());
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_OFF, [&](v1::RoutingProfile& p) {
    auto* r = p.add_user_rules();
    r->mutable_match()->add_domains(probe);
    r->set_action(v1::ROUTE_ACTION_DIRECT);
  });
  Check overridden = *managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir()));
  EXPECT_EQ(overridden.status(), CHECK_STATUS_WARN) << overridden.detail();
  EXPECT_EQ(overridden.detail(),
            "1 managed-service domains are intentionally overridden by user rules; 6 still select Worker");
  EXPECT_EQ(overridden.hint(), "remove the explicit Direct or Block rule to restore the managed-service Worker route");

  // Without the rule-set data the attribution cannot be trusted.
  std::filesystem::remove_all(dir() + "/rulesets");
  // The snapshot is confirmed again, so the missing data is what causes the warning and not a
  // mismatch with the files.
  Check missing = *managedServiceRouteCheck(dir(), ConfirmedSnapshot(dir()));
  EXPECT_EQ(missing.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(missing.detail(), "the active route table's geographic rule-set data is not available to diagnostics");
}

TEST_F(DoctorTest, AGeoIPRuleBeforeTheBlockFailsEveryDomain) {
  ASSERT_TRUE(networkpolicy::InstallBundledRulesets(dir() + "/rulesets").has_value());
  v1::RoutingProfile profile;
  profile.set_mode(v1::ROUTING_MODE_REGION_SMART);
  // Taken from the library directly and not through a saved profile, which lets the test put a
  // rule in a place of its choosing.
  auto rules = networkpolicy::EffectiveRulesForSmartPolicy(profile, {}, v1::SMART_POLICY_STRATEGY_CN_SPLIT);
  ASSERT_TRUE(rules.has_value());
  std::vector<std::string> probes;
  // Joins the probe hosts of all services into one list; it comes to the seven that the counts
  // below start with.
  for (const auto& row : networkpolicy::ManagedServices()) {
    for (auto h : row.ProbeHosts) probes.emplace_back(h);
  }
  auto resolver = clientengine::LoadResolver(dir() + "/rulesets");
  // An address inside the cn set, as the second inspection proves: without a match there, the
  // added rule would divert nothing.
  const core::IPAddr cn = *core::IPAddr::Parse("36.1.2.3");
  // The first number is how many domains were looked at, the second how many went astray: none of
  // 7 here, all 7 once the geoip rule stands in front.
  EXPECT_EQ(inspectManagedServiceRoutes(*rules, v1::ROUTE_ACTION_WORKER_EGRESS, 0, 0, probes, cn, &resolver),
            (managedRouteCounts{7, 0, 0}));
  v1::RouteRule geoip;
  geoip.mutable_match()->add_geoips("cn");
  geoip.set_action(v1::ROUTE_ACTION_DIRECT);
  // Position 2 is ahead of the managed-service block. The first matching rule wins, so a probe
  // with a cn address is sent Direct before its own domain rule is reached.
  rules->insert(rules->begin() + 2, geoip);
  EXPECT_EQ(inspectManagedServiceRoutes(*rules, v1::ROUTE_ACTION_WORKER_EGRESS, 0, 0, probes, cn, &resolver),
            (managedRouteCounts{7, 7, 0}));
}

TEST(RefreshHealthCheck, CountsBothKinds) {
  // Neither a missing snapshot nor one without failures gives a row.
  EXPECT_FALSE(refreshHealthCheck(std::nullopt).has_value());
  clientstate::Snapshot s;
  EXPECT_FALSE(refreshHealthCheck(s).has_value());
  // Two different numbers, so mixing up the counters would show in the text.
  s.config_refresh_failures = 2;
  s.policy_refresh_failures = 5;
  auto c = refreshHealthCheck(s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name(), "policy-refresh");
  EXPECT_EQ(c->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(c->detail(),
            "last-known-good remains active; 2 configuration fetch and 5 route-policy refresh failures are unresolved");
}

TEST(RecentProxyFlowCheck, JudgesRealFlows) {
  // A fixed time, so the age in the last case comes out exactly.
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  struct Case {
    std::string name;
    clientstate::ProxyFlowSummary f;
    // Empty when the check should return no row at all.
    std::optional<agent::v1::CheckStatus> status;
    std::string detail;
  };
  // Keeps the totals in step with the parts: flows(10, 3, 0, 1) has 3 failures and 13 attempts.
  // The last argument is the number of different destinations behind the path failures.
  auto flows = [](uint64_t successes, uint64_t timeouts, uint64_t unreachable, uint64_t distinct) {
    clientstate::ProxyFlowSummary f;
    // Needed even for the idle case. A summary whose window is zero gives no row, as the first
    // case shows, while a 600 s window without attempts gives an OK one.
    f.WindowSeconds = 600;
    f.Successes = successes;
    f.ConnectionTimeout = timeouts;
    f.NetworkUnreachable = unreachable;
    f.Failures = timeouts + unreachable;
    f.Attempts = successes + f.Failures;
    f.DistinctPathFailures = distinct;
    return f;
  };
  // Starts from one unreachable destination and then sets by hand what the helper has no arguments
  // for. The 1 unreachable, 2 refused and 3 while disconnected make up the 6 failures, with no
  // success.
  clientstate::ProxyFlowSummary detailed = flows(4, 0, 1, 1);
  detailed.Successes = 0;
  detailed.Attempts = 6;
  detailed.Failures = 6;
  detailed.ConnectionRefused = 2;
  detailed.WhileDisconnected = 3;
  detailed.LastFailure = "network_unreachable";
  // 42 s before `now`, which the detail must print as `42s ago`.
  detailed.LastFailureUnix = 1'800'000'000 - 42;
  // Three failures at one destination are put down to that destination, so the row is OK. Spread
  // over three destinations, the successes decide: 2 against 3 failures is a FAIL, 5 against 3
  // only a WARN.
  std::vector<Case> cases = {
      {"no window", {}, std::nullopt, ""},
      {"idle", flows(0, 0, 0, 0), CHECK_STATUS_OK, "no application used the local proxy in the last 600s"},
      {"one destination", flows(10, 3, 0, 1), CHECK_STATUS_OK,
       "real proxy flows in the last 600s: 10 succeeded, 3 failed (all 3 path-class failures were one destination "
       "that never answered, while other traffic kept working; `za traffic --failures-only` inside the Worker names "
       "it)"},
      {"several destinations", flows(2, 0, 3, 3), CHECK_STATUS_FAIL,
       "real proxy flows in the last 600s: 2 succeeded, 3 failed"},
      {"more successes", flows(5, 0, 3, 3), CHECK_STATUS_WARN,
       "real proxy flows in the last 600s: 5 succeeded, 3 failed"},
      {"every clause", detailed, CHECK_STATUS_WARN,
       "real proxy flows in the last 600s: 0 succeeded, 6 failed (2 of them the destination's own refusal or "
       "absence, which is not a connection fault) (3 of them while the private network was down); latest failure "
       "network unreachable 42s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientstate::Snapshot s;
    s.proxy_flows = c.f;
    auto check = recentProxyFlowCheck(s, now);
    if (!c.status) {
      EXPECT_FALSE(check.has_value());
      continue;
    }
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->name(), "proxy-flows");
    EXPECT_EQ(check->status(), *c.status);
    EXPECT_EQ(check->detail(), c.detail);
  }
}

TEST_F(DoctorTest, TUNConflicts) {
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_SYSTEM_PROXY);
  // Only TUN capture can clash with another tunnel interface, so the system-proxy mode gives no
  // row.
  EXPECT_FALSE(tunConflictCheck(dir()).has_value());
  SaveProfile(v1::ROUTING_MODE_REGION_SMART, v1::TAKEOVER_MODE_TUN);
  {
    // Kept in a block of its own, so this failing version is gone before the next override is
    // installed.
    core::ScopedOverride fail(clientcapture::SnapshotInterfaces,
                              []() -> core::Result<std::vector<clientcapture::InterfaceSnapshot>> {
                                return core::Fail("list network interfaces: permission denied");
                              });
    auto c = tunConflictCheck(dir());
    ASSERT_TRUE(c.has_value());
    // A list that cannot be read is neither a conflict nor an all-clear, so the row warns and
    // quotes the cause.
    EXPECT_EQ(c->status(), CHECK_STATUS_WARN);
    EXPECT_EQ(c->detail(), "cannot inspect other tunnel interfaces: list network interfaces: permission denied");
  }
  // The host's own interfaces are not this test's to judge.
  core::ScopedOverride quiet(clientcapture::SnapshotInterfaces,
                             []() -> core::Result<std::vector<clientcapture::InterfaceSnapshot>> {
                               return std::vector<clientcapture::InterfaceSnapshot>{};
                             });
  auto c = tunConflictCheck(dir());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name(), "tun-conflict");
  EXPECT_EQ(c->status(), CHECK_STATUS_OK) << c->detail();
  EXPECT_EQ(c->detail(), "no conflicting third-party VPN/TUN is active");
}

// ---- Relay and control -------------------------------------------------------------

// The control plane's device list and the ping of each address, both
// programmed by the test.
class RelayTest : public DoctorTest {
 protected:
  // DoctorTest prepares itself through its members and has no SetUp of its own, so there is none
  // to call from here. The token written here is the one looked for later in the Authorization
  // header.
  void SetUp() override {
    clientsession::Session s{.ControlURL = cp_->BaseURL(), .Email = "a@example.com", .AccessToken = "acc"};
    s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
    testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
    ::chmod((dir() + "/session.json").c_str(), 0600);
  }

  // A row is an address, a platform and the seconds since the device was last seen, counted back
  // from the real clock. Calling it again replaces the list.
  void Devices(const std::vector<std::tuple<std::string, std::string, int64_t>>& rows) {
    v1::ListDevicesResponse res;
    for (const auto& [ip, platform, ago] : rows) {
      auto* d = res.add_devices();
      d->set_overlay_ip(ip);
      d->set_platform(platform);
      d->set_last_seen_unix(core::UnixSeconds(core::WallNow()) - ago);
    }
    cp_->On(std::string(zantherav1connect::kDeviceServiceListDevicesProcedure), Reply::Message(res));
  }

  // A document with a Worker and fellow devices .11, .12, ...
  static clientdoctor::Document Document(int fellows) {
    auto config = std::make_shared<v1::NetworkConfig>();
    // This device and the Worker are peers as well and must not be taken for fellows: with
    // Document(0) the relay check has nothing to report.
    auto* self = config->add_peers();
    self->set_node_ref("dev_self");
    self->set_overlay_ip("100.64.0.2");
    auto* worker = config->add_peers();
    worker->set_node_ref("wkr_1");
    worker->set_overlay_ip("100.64.0.1");
    worker->add_endpoints()->set_host("203.0.113.9");
    for (int i = 0; i < fellows; ++i) {
      auto* f = config->add_peers();
      f->set_node_ref(fmt::format("dev_{}", 11 + i));
      f->set_overlay_ip(fmt::format("100.64.0.{}", 11 + i));
    }
    return {.Config = config, .Self = "dev_self"};
  }

  // Started as the fixture is built, so its address is known when SetUp writes the session.
  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
  // Guards pinged_, which the ping override fills from several probe threads at once.
  std::mutex mu_;
  std::vector<std::string> pinged_;
};

TEST_F(RelayTest, ProbesThreeRecentFellowsInParallel) {
  // In order of age. The three seen last, .11 to .13, are probed, and the other two end up as "not
  // probed".
  Devices({{"100.64.0.11", "linux", 10},
           {"100.64.0.12", "linux", 20},
           {"100.64.0.13", "linux", 30},
           {"100.64.0.14", "linux", 40},
           {"100.64.0.15", "linux", 50}});
  std::condition_variable cv;
  // in_flight is the number of probes running now, `most` the highest it has reached.
  int in_flight = 0, most = 0;
  core::ScopedOverride ping(detail::PingPeer, [&](const core::Context&, const core::IPAddr& ip) -> core::Result<void> {
    std::unique_lock lock(mu_);
    pinged_.push_back(ip.String());
    most = std::max(most, ++in_flight);
    // Every probe waits for the others: only parallel probes get past here
    // before the limit.
    cv.notify_all();
    // Tests `most`, which never falls, and not in_flight. A probe that wakes late still gets past
    // after the others have left, and so does the second ping of a silent device.
    cv.wait_for(lock, 5s, [&] { return most >= 3; });
    --in_flight;
    // One answer is enough for an OK row: it proves that the relay works, and the silent ones may
    // simply be switched off.
    if (ip.String() == "100.64.0.11") return core::Ok();
    return core::Fail("exit status 1");
  });
  // All five have routes, so it is the limit of three probes that leaves two out and not a missing
  // route.
  std::vector<std::string> routed;
  for (int i = 11; i <= 15; ++i) routed.push_back(fmt::format("100.64.0.{}", i));
  auto c = relayCheck(core::Background(), dir(), routed, false, Document(5));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->status(), CHECK_STATUS_OK);
  EXPECT_EQ(c->detail(),
            "100.64.0.11 answers through the worker relay; 2 fellow device(s) stayed silent (likely offline); 2 not "
            "probed");
  EXPECT_EQ(most, 3);
  // Each silent one was pinged twice, the answering one once.
  EXPECT_EQ(pinged_.size(), 5u);
  auto sent = cp_->Requests(zantherav1connect::kDeviceServiceListDevicesProcedure);
  // The list is fetched once for the whole check and not once for each fellow.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer acc");
}

TEST_F(RelayTest, UnreachableControlPlaneProbesNobody) {
  // The session still holds the server's address, so the listing is tried and fails instead of
  // being skipped for want of a login.
  cp_->Stop();
  // Would succeed if called, so an unwanted probe would show up both in pinged_ and in the detail.
  core::ScopedOverride ping(detail::PingPeer, [&](const core::Context&, const core::IPAddr& ip) -> core::Result<void> {
    pinged_.push_back(ip.String());
    return core::Ok();
  });
  auto c = relayCheck(core::Background(), dir(), {"100.64.0.11"}, false, Document(1));
  ASSERT_TRUE(c.has_value());
  // Not knowing who is online proves no fault, so the row stays OK and gives the reason in
  // brackets.
  EXPECT_EQ(c->status(), CHECK_STATUS_OK);
  EXPECT_EQ(c->detail(),
            "no fellow device answered through the relay; they may simply be offline (device liveness unavailable: "
            "cannot list devices from the control plane)");
  EXPECT_TRUE(pinged_.empty());
}

TEST_F(RelayTest, WindowsPeerAndUnroutedFellows) {
  // Seen 15 s ago, so the device counts as online and its silence needs an explanation.
  Devices({{"100.64.0.11", "Windows", 15}});
  core::ScopedOverride ping(detail::PingPeer, [](const core::Context&, const core::IPAddr&) -> core::Result<void> {
    return core::Fail("exit status 1");
  });
  auto win = relayCheck(core::Background(), dir(), {"100.64.0.11"}, false, Document(1));
  ASSERT_TRUE(win.has_value());
  // A device that is online but silent would speak against the relay, were it not for the
  // platform: the row blames the ICMP filter and stays OK.
  EXPECT_EQ(win->status(), CHECK_STATUS_OK);
  EXPECT_TRUE(
      win->detail().starts_with("100.64.0.11 (dev_11) is online but did not answer ping through the relay; "
                                "Windows filters ICMP"))
      << win->detail();

  // Only the Worker's address is routed while the document names a fellow, so the tunnel itself is
  // out of date and the result of a ping no longer matters.
  auto unrouted = relayCheck(core::Background(), dir(), {"100.64.0.1"}, false, Document(1));
  ASSERT_TRUE(unrouted.has_value());
  EXPECT_EQ(unrouted->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(unrouted->detail(), "the workspace has fellow devices, but the running tunnel carries no routes to them");
  EXPECT_EQ(unrouted->hint(), "the daemon predates device relay; `sudo zanthera connect` refreshes the tunnel");

  // No fellows, or no document to name them, means there is no relay to judge and so no row.
  EXPECT_FALSE(relayCheck(core::Background(), dir(), {"100.64.0.1"}, false, Document(0)).has_value());
  EXPECT_FALSE(relayCheck(core::Background(), dir(), {"100.64.0.11"}, false, clientdoctor::Document{}).has_value());
}

TEST_F(DoctorTest, DeviceLivenessReasons) {
  EXPECT_EQ(deviceLastSeen(core::Background(), dir()).reason, "not logged in");
  // Valid JSON, but an e-mail address alone does not make a session that can be loaded.
  testsupport::WriteAll(dir() + "/session.json", "{\"email\":\"a@example.com\"}");
  EXPECT_EQ(deviceLastSeen(core::Background(), dir()).reason, "the session file is unreadable (`zanthera login`)");
  // AccessExpiresUnix is left unset, so a session that loads well is still turned down as expired.
  clientsession::Session s{.ControlURL = "http://127.0.0.1:1", .AccessToken = "acc"};
  testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
  EXPECT_EQ(deviceLastSeen(core::Background(), dir()).reason, "the login session is expired (`zanthera login`)");
}

TEST_F(DoctorTest, ControlPlaneAnswersWithAnyStatus) {
  Check none = controlCheck(core::Background(), dir());
  EXPECT_EQ(none.name(), "control");
  EXPECT_EQ(none.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(none.detail(), "no session on file, control plane unknown");

  // A session file that loads as JSON but names no URL; this is told apart from having no file at
  // all.
  testsupport::WriteAll(dir() + "/session.json", "{}");
  EXPECT_EQ(controlCheck(core::Background(), dir()).detail(),
            "cannot determine the control plane URL from the session file");
  // The bracket around the IPv6 host is never closed, so there is a URL in the file but it cannot
  // be parsed.
  testsupport::WriteAll(dir() + "/session.json", "{\"control_url\":\"http://[::1\"}");
  EXPECT_EQ(controlCheck(core::Background(), dir()).detail(), "the stored control plane URL is malformed");

  auto cp = fakecontrol::Server::StartHTTP();
  // Any HTTP reply shows that the host can be reached, so even this error page must give an OK
  // row.
  cp->On("/healthz", Reply::Raw(503, "text/html", "<h1>maintenance</h1>"));
  clientsession::Session s{.ControlURL = cp->BaseURL()};
  testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
  Check up = controlCheck(core::Background(), dir());
  EXPECT_EQ(up.status(), CHECK_STATUS_OK);
  EXPECT_EQ(up.detail(), "the control plane answers");
  // The same URL with nobody behind it. This stays a warning, because the tunnel does not need the
  // control plane to keep running.
  cp->Stop();
  Check down = controlCheck(core::Background(), dir());
  EXPECT_EQ(down.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(down.detail(), "cannot reach the control plane");
  EXPECT_EQ(down.hint(), "the tunnel keeps running without it; config updates resume when it is back");
}

TEST(AgentCheck, ConvertsThePlainCheck) {
  // The plain check is given no remedy, so the converted one must leave its remedy unspecified
  // while the four values set here carry over.
  Check c = agentCheck({.name = "tunnel", .status = kCheckFail, .detail = "za0 is down", .hint = "run it"});
  EXPECT_EQ(c.name(), "tunnel");
  EXPECT_EQ(c.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(c.detail(), "za0 is down");
  EXPECT_EQ(c.hint(), "run it");
  EXPECT_EQ(c.remedy(), agent::v1::REMEDY_UNSPECIFIED);
}

}  // namespace
}  // namespace zanthera::cmd

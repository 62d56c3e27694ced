/*
 * Exercises the doctor's single checks, one function at a time, and compares the exact wording
 * that a user would read. The tests feed them either hand-built values, such as an observation or
 * an ownership, or files written into a temporary state directory, and the checks read those files
 * afresh on each call. Many tests therefore walk through several stages by rewriting a file
 * between two calls, and the order of those stages matters. The relay and control tests add a fake
 * control plane, and the relay ones also replace the ping.
 */
#include "cmd/zanthera/commands/device/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor_fixture_test.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/services.h"
#include "device/session/session.h"
#include "device/state/snapshot_store.h"
#include "device/tunnel/control/identity.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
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
using testutil::DoctorTest;

// ---- Account -----------------------------------------------------------------

TEST_F(DoctorTest, AccountReadsIdentityAndSessionWithoutCreatingThem) {
  // The state directory is still empty here. Missing files give a warning and not a failure, as
  // the hint says that the tunnel runs without a login.
  Check fresh = accountCheck(dir());
  EXPECT_EQ(fresh.name(), "account");
  EXPECT_EQ(fresh.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(fresh.detail(), "not logged in; this machine is not registered as a device");
  EXPECT_EQ(fresh.hint(),
            "`zanthera login` — the tunnel itself keeps running without it; `sudo zanthera connect` registers it and "
            "brings the tunnel up");
  struct stat st {};
  // stat has to fail: LoadOrCreate, used a few lines below, would write this file, so the check
  // must read the identity by another way.
  EXPECT_NE(::stat((dir() + "/identity.json").c_str(), &st), 0) << "the doctor created an identity";

  auto id = zantheraclient::LoadOrCreate(dir());
  ASSERT_TRUE(id.has_value());
  // Both fields are needed for the registered wording; they reappear in the detail as the device
  // and its overlay address.
  id->WorkerID = "dev_01";
  id->OverlayIP = "100.64.0.7";
  ASSERT_TRUE(id->Save(dir()).has_value());
  clientsession::Session s{.ControlURL = "https://control.example", .Email = "a@example.com"};
  // One hour ahead of the real clock, so the session counts as current however long the test
  // takes.
  s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
  testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
  Check ok = accountCheck(dir());
  EXPECT_EQ(ok.status(), CHECK_STATUS_OK);
  EXPECT_EQ(ok.detail(), "logged in as a@example.com; device dev_01, overlay address 100.64.0.7");
  EXPECT_EQ(ok.hint(), "");

  // Damages the identity but leaves the session alone. The detail must still open with the login,
  // which shows that the two halves are read independently, while the status becomes FAIL.
  testsupport::WriteAll(dir() + "/identity.json", "{not json");
  Check broken = accountCheck(dir());
  EXPECT_EQ(broken.status(), CHECK_STATUS_FAIL);
  // Compares the beginning only; the text after it is left open and printed if the comparison
  // fails.
  EXPECT_TRUE(broken.detail().starts_with("logged in as a@example.com; zantheraclient: identity file is corrupt"))
      << broken.detail();
}

// ---- Daemon, boot registration, installs ----------------------------------------

TEST_F(DoctorTest, DaemonRows) {
  clientstate::Snapshot connected;
  connected.connection_state = "connected";
  // This timestamp is the whole difference between the two snapshots. With it a degraded daemon's
  // row says "the connection is verified"; without it "connected" rests on the handshake, and the
  // row says no more than that the tunnel is resident.
  connected.last_link_success_unix = 1'800'000'000;
  clientstate::Snapshot handshake_only;
  handshake_only.connection_state = "connected";
  struct Case {
    std::string name;
    runtimeObservation obs;
    agent::v1::CheckStatus status;
    std::string detail, hint;
  };
  // Covers precedence as well as wording: the first observation is both stray and degraded, and
  // the stray text wins because it comes with a way to fix it. The last one is a default
  // observation in a directory without a pidfile, which reads as a clean stop.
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
      {"degraded, connected by the handshake alone",
       {.running = true, .pid = 812, .trackingDegraded = true, .snapshot = handshake_only},
       CHECK_STATUS_WARN,
       "runtime tracking is degraded (supervisor pid 812); the tunnel remains resident",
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
    // The directory passed in also supplies the log paths in the details and hints, hence the
    // dir() in the expected texts.
    Check d = daemonCheck(dir(), c.obs);
    EXPECT_EQ(d.name(), "daemon");
    EXPECT_EQ(d.status(), c.status);
    EXPECT_EQ(d.detail(), c.detail);
    EXPECT_EQ(d.hint(), c.hint);
  }

  // Killed: wg.pid names a process that is gone; the log named depends on
  // whether a boot registration exists.
  testsupport::WriteAll(dir() + "/wg.pid", "999999\n");
  Check killed = daemonCheck(dir(), {});
  EXPECT_EQ(killed.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(killed.detail(), "the tunnel daemon died without cleaning up");
  EXPECT_EQ(killed.hint(), "`sudo zanthera connect` restarts it; recent errors are in " + dir() + "/connect.log");
  // A boot registration means that the daemon may have been started by systemd, which logs to
  // boot.log, so the hint now names both logs.
  Register("/usr/bin/zanthera");
  EXPECT_EQ(daemonCheck(dir(), {}).hint(), "`sudo zanthera connect` restarts it; recent errors are in " + dir() +
                                               "/connect.log or " + dir() + "/boot.log");
}

TEST_F(DoctorTest, AutostartOnlyForABrokenRegistration) {
  // Nothing is registered yet, and that gives no row: running without autostart is not a problem
  // to report.
  EXPECT_FALSE(bootRegistrationCheck().has_value());
  // Any program that exists will do; the check stays silent although this is not the client's own
  // binary.
  Register("/bin/sh");
  EXPECT_FALSE(bootRegistrationCheck().has_value());
  // Neither the directory nor the file is created, so the registration names a program that is
  // missing.
  const std::string gone = host_.Path() + "/deleted/zanthera";
  Register(gone);
  auto c = bootRegistrationCheck();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name(), "autostart");
  EXPECT_EQ(c->status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(c->detail(), "systemd is registered to run " + gone + ", which is not installed any more");
  EXPECT_EQ(c->hint(),
            "`sudo zanthera connect` re-points it at this binary; `sudo zanthera autostart on` also rewrites it");
  // The fix is described in the hint only; no remedy code is attached to this row.
  EXPECT_EQ(c->remedy(), agent::v1::REMEDY_UNSPECIFIED);
}

TEST_F(DoctorTest, InstallsEvidenceAndRemedies) {
  struct Case {
    std::string name;
    // 0 stands for no known process, and the evidence then leaves the pid out.
    pid_t pid;
    ownership own;
    agent::v1::CheckStatus status;
    // Names the one action to offer. When tunnel and boot slot are both held elsewhere it is the
    // tunnel takeover, whose command moves both; the boot takeover is for the case where the
    // tunnel is already this install's.
    agent::v1::Remedy remedy;
    std::string evidence, hint;
  };
  // The evidence of each row ends with the state directory, so the suffix is kept here and added
  // in the loop.
  const std::string state = " · state " + dir();
  // The holders decide the status and the programs only fill in the evidence. The last case shows
  // it: a registration that cannot start is mentioned but stays OK here, because
  // bootRegistrationCheck is the one that fails for it.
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

// ---- Relay and control -------------------------------------------------------------

// The control plane's device list and the ping of each address, both
// programmed by the test.
class RelayTest : public DoctorTest {
 protected:
  // cp_ is a member with an initializer, so the server already runs when its address goes into the
  // session. The token "acc" is looked for again in the request's Authorization header.
  void SetUp() override {
    clientsession::Session s{.ControlURL = cp_->BaseURL(), .Email = "a@example.com", .AccessToken = "acc"};
    // Without a future expiry the session would be taken as expired, and the device list would not
    // be requested.
    s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
    testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
    ::chmod((dir() + "/session.json").c_str(), 0600);
  }

  // Each row is overlay address, platform and seconds since the device was last seen. The age is
  // turned into a timestamp here, so call this shortly before the check.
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
    auto* self = config->add_peers();
    self->set_node_ref("dev_self");
    self->set_overlay_ip("100.64.0.2");
    auto* worker = config->add_peers();
    worker->set_node_ref("wkr_1");
    worker->set_overlay_ip("100.64.0.1");
    // The Worker is the one entry with an endpoint; fellow devices have none, as they are reached
    // through it.
    worker->add_endpoints()->set_host("203.0.113.9");
    for (int i = 0; i < fellows; ++i) {
      auto* f = config->add_peers();
      f->set_node_ref(fmt::format("dev_{}", 11 + i));
      f->set_overlay_ip(fmt::format("100.64.0.{}", 11 + i));
    }
    return {.Config = config, .Self = "dev_self"};
  }

  std::unique_ptr<fakecontrol::Server> cp_ = fakecontrol::Server::StartHTTP();
  // Guards pinged_ and the counters in the parallel test, because the replaced ping runs on
  // several threads at once.
  std::mutex mu_;
  std::vector<std::string> pinged_;
};

TEST_F(RelayTest, ProbesThreeRecentFellowsInParallel) {
  // Five candidates, newest first, against a limit of three probes: .11, .12 and .13 are pinged
  // and the remaining two end up as "2 not probed".
  Devices({{"100.64.0.11", "linux", 10},
           {"100.64.0.12", "linux", 20},
           {"100.64.0.13", "linux", 30},
           {"100.64.0.14", "linux", 40},
           {"100.64.0.15", "linux", 50}});
  // Both counters are changed under mu_. `most` keeps the highest number of pings seen at the same
  // moment.
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  core::ScopedOverride ping(detail::PingPeer, [&](const core::Context&, const core::IPAddr& ip) -> core::Result<void> {
    std::unique_lock lock(mu_);
    pinged_.push_back(ip.String());
    // Counts this ping in before it waits, so the third arrival raises `most` to 3 and releases
    // the other two.
    most = std::max(most, ++in_flight);
    // Every probe waits for the others: only parallel probes get past here
    // before the limit.
    cv.notify_all();
    // Once `most` is 3 it stays there, so the second pings of the silent devices pass without
    // waiting. The 5 s limit lets a run that pings one after another end with a failed expectation
    // instead of hanging.
    cv.wait_for(lock, 5s, [&] { return most >= 3; });
    --in_flight;
    // One device answers and the others fail, which is enough for OK: a single answer proves that
    // the relay works, and silence may just mean offline.
    if (ip.String() == "100.64.0.11") return core::Ok();
    return core::Fail("exit status 1");
  });
  std::vector<std::string> routed;
  for (int i = 11; i <= 15; ++i) routed.push_back(fmt::format("100.64.0.{}", i));
  // All five addresses are routed, so the choice of three comes from the check's own limit and not
  // from missing routes.
  auto c = relayCheck(core::Background(), dir(), routed, false, Document(5));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->status(), CHECK_STATUS_OK);
  EXPECT_EQ(c->detail(),
            "100.64.0.11 answers through the worker relay; 2 fellow device(s) stayed silent (likely offline); 2 not "
            "probed");
  // Exactly 3: fewer would mean the probes were not parallel, more that the limit was not kept.
  EXPECT_EQ(most, 3);
  // Each silent one was pinged twice, the answering one once.
  EXPECT_EQ(pinged_.size(), 5u);
  // One list request serves all the probes, and it carries the token from the session file.
  auto sent = cp_->Requests(zantherav1connect::kDeviceServiceListDevicesProcedure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer acc");
}

TEST_F(RelayTest, UnreachableControlPlaneProbesNobody) {
  // SetUp has already stored the server's address, so the check has a valid session and fails only
  // when it calls.
  cp_->Stop();
  // This ping would succeed, so an empty pinged_ at the end shows that nobody was probed, not that
  // nobody answered.
  core::ScopedOverride ping(detail::PingPeer, [&](const core::Context&, const core::IPAddr& ip) -> core::Result<void> {
    pinged_.push_back(ip.String());
    return core::Ok();
  });
  auto c = relayCheck(core::Background(), dir(), {"100.64.0.11"}, false, Document(1));
  ASSERT_TRUE(c.has_value());
  // Not knowing who is online is no evidence against the relay, so the status stays OK and the
  // reason goes into the detail.
  EXPECT_EQ(c->status(), CHECK_STATUS_OK);
  EXPECT_EQ(c->detail(),
            "no fellow device answered through the relay; they may simply be offline (device liveness unavailable: "
            "cannot list devices from the control plane)");
  EXPECT_TRUE(pinged_.empty());
}

TEST_F(RelayTest, WindowsPeerAndUnroutedFellows) {
  // Seen 15 s ago, so the device counts as online and its silence needs an explanation. The
  // platform supplies one, and the row stays OK.
  Devices({{"100.64.0.11", "Windows", 15}});
  core::ScopedOverride ping(detail::PingPeer, [](const core::Context&, const core::IPAddr&) -> core::Result<void> {
    return core::Fail("exit status 1");
  });
  auto win = relayCheck(core::Background(), dir(), {"100.64.0.11"}, false, Document(1));
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(win->status(), CHECK_STATUS_OK);
  EXPECT_TRUE(
      win->detail().starts_with("100.64.0.11 (dev_11) is online but did not answer ping through the relay; "
                                "Windows filters ICMP"))
      << win->detail();

  auto unrouted = relayCheck(core::Background(), dir(), {"100.64.0.1"}, false, Document(1));
  ASSERT_TRUE(unrouted.has_value());
  EXPECT_EQ(unrouted->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(unrouted->detail(), "the workspace has fellow devices, but the running tunnel carries no routes to them");
  EXPECT_EQ(unrouted->hint(), "the daemon predates device relay; `sudo zanthera connect` refreshes the tunnel");

  // No row at all in two cases: a workspace without fellow devices, and a document without a
  // configuration, even though an address is routed in the second.
  EXPECT_FALSE(relayCheck(core::Background(), dir(), {"100.64.0.1"}, false, Document(0)).has_value());
  EXPECT_FALSE(relayCheck(core::Background(), dir(), {"100.64.0.11"}, false, clientdoctor::Document{}).has_value());
}

TEST_F(DoctorTest, DeviceLivenessReasons) {
  // The three stages follow the order in which a session can fall short: no file, a file that
  // lacks what is needed, and a complete one whose token is out of date.
  EXPECT_EQ(deviceLastSeen(core::Background(), dir()).reason, "not logged in");
  // Valid JSON, but with an email alone it is reported like a file that cannot be read, and the
  // advice is to log in again.
  testsupport::WriteAll(dir() + "/session.json", "{\"email\":\"a@example.com\"}");
  EXPECT_EQ(deviceLastSeen(core::Background(), dir()).reason, "the session file is unreadable (`zanthera login`)");
  // AccessExpiresUnix is left unset, which counts as expired. The reason given is the expiry and
  // not a failed connection to the address.
  clientsession::Session s{.ControlURL = "http://127.0.0.1:1", .AccessToken = "acc"};
  testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
  EXPECT_EQ(deviceLastSeen(core::Background(), dir()).reason, "the login session is expired (`zanthera login`)");
}

TEST_F(DoctorTest, ControlPlaneAnswersWithAnyStatus) {
  // Without a session there is no address to try, so the row is a warning that says "unknown" and
  // does not claim an outage.
  Check none = controlCheck(core::Background(), dir());
  EXPECT_EQ(none.name(), "control");
  EXPECT_EQ(none.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(none.detail(), "no session on file, control plane unknown");

  // The file exists and parses but has no URL, which gets a different detail from a missing file.
  testsupport::WriteAll(dir() + "/session.json", "{}");
  EXPECT_EQ(controlCheck(core::Background(), dir()).detail(),
            "cannot determine the control plane URL from the session file");
  // The bracket of the IPv6 host is not closed, so the URL is present but cannot be parsed.
  testsupport::WriteAll(dir() + "/session.json", "{\"control_url\":\"http://[::1\"}");
  EXPECT_EQ(controlCheck(core::Background(), dir()).detail(), "the stored control plane URL is malformed");

  auto cp = fakecontrol::Server::StartHTTP();
  // A 503 with an HTML page is still an answer. The check asks whether the control plane can be
  // reached, not whether it is in good health, so this gives OK.
  cp->On("/healthz", Reply::Raw(503, "text/html", "<h1>maintenance</h1>"));
  // The address is all this check needs; the session has no token and no expiry, and the row is OK
  // all the same.
  clientsession::Session s{.ControlURL = cp->BaseURL()};
  testsupport::WriteAll(dir() + "/session.json", clientsession::EncodeSession(s));
  Check up = controlCheck(core::Background(), dir());
  EXPECT_EQ(up.status(), CHECK_STATUS_OK);
  EXPECT_EQ(up.detail(), "the control plane answers");
  // Same session file, but nobody listens any more. That is a warning and not a failure, because
  // the tunnel runs on without the control plane.
  cp->Stop();
  Check down = controlCheck(core::Background(), dir());
  EXPECT_EQ(down.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(down.detail(), "cannot reach the control plane");
  EXPECT_EQ(down.hint(), "the tunnel keeps running without it; config updates resume when it is back");
}

// Some sources return a plain doctorCheck with an integer status, and this conversion turns it
// into the message type used in the response. The remedy stays unspecified here, as the plain
// check was given none.
TEST(AgentCheck, ConvertsThePlainCheck) {
  Check c = agentCheck({.name = "tunnel", .status = kCheckFail, .detail = "za0 is down", .hint = "run it"});
  EXPECT_EQ(c.name(), "tunnel");
  EXPECT_EQ(c.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(c.detail(), "za0 is down");
  EXPECT_EQ(c.hint(), "run it");
  EXPECT_EQ(c.remedy(), agent::v1::REMEDY_UNSPECIFIED);
}

}  // namespace
}  // namespace zanthera::cmd

// The doctor run's frame: which checks run in which state, in which order,
// what the blocking condition and the final verdict do to them, and the
// command's output.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/commands/shared/status_doctor.h"
#include "cmd/zanthera/program/program.h"
#include "core/clock.h"
#include "core/output.h"
#include "device/doctor/runtime.h"
#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;
using clientdoctor::MakeCheck;

// Fixed present for the file: the fixture's clock starts here and SnapshotIn counts its ages back
// from it, so boundaries such as 119 s against 120 s come out exact.
constexpr int64_t kNow = 1'800'000'000;

// A machine made of canned checks: each returns OK with its name as detail
// unless `status` says otherwise; `slow` makes one take that long.
struct FakeMachine {
  // Empty stands for a run without published state, which selects a different list of checks than
  // any snapshot does.
  std::optional<clientstate::Snapshot> snapshot;
  // Keyed by check name. For "autostart" the mere presence of a key matters too, because the boot
  // registration source returns no row without one.
  std::map<std::string, agent::v1::CheckStatus> status;
  // The delay is added to the fake clock and not slept, so a 3 s check costs the test no real
  // time.
  std::map<std::string, std::chrono::milliseconds> slow;
  // Handed out by the tunnel source while the tunnel check does not fail. The Worker's address is
  // the second entry, so a run that simply took the first peer would be told apart from one that
  // looked for the Worker.
  std::vector<std::string> peers = {"100.64.0.1", "100.64.0.2"};
  std::string egress = "100.64.0.2";
  // The recorded interface name, and a flag that the tests set to true for a record the doctor
  // cannot read.
  std::pair<std::string, bool> recorded = {"za7", false};
  std::vector<clientstate::Condition> conditions;
  // Counts real document fetches. Several sources ask for the document within one run, so a count
  // of 1 shows that they shared it.
  int fetches = 0;
  // These keep the arguments of the latest call and are not cleared between runs; a source that is
  // not called leaves the older values standing.
  std::string tunnelInterface, probeInterface, probeTarget;
  bool probeWorker = false;
  bool engineReachedWorker = false;  // the engine's forwarding probe got through
  // A list rather than a bool, so that "relay not called" (empty) differs from "called without
  // grace" (one false). It grows over runs, so a test clears it before it compares a second run.
  std::vector<bool> relayGrace;
  // Must be set before a check listed in `slow` runs, as Make dereferences it then; the fixture's
  // SetUp does this.
  core::FakeClock* clock = nullptr;

  // Spends the check's time first and builds the row afterwards, so the delay falls inside the
  // call that the run measures. The hint is filled in even for OK, which lets the text form test
  // show that hints of OK rows are not printed.
  Check Make(const std::string& name) {
    if (auto s = slow.find(name); s != slow.end()) clock->Advance(s->second);
    auto st = status.find(name);
    return MakeCheck(name, st == status.end() ? CHECK_STATUS_OK : st->second, name + " says", name + " hint");
  }

  // The lambdas hold `this`, so the machine must outlive the returned sources, and a field changed
  // after this call still takes effect in the next run.
  doctorSources Sources() {
    doctorSources s;
    // Sets nothing but the snapshot; the other fields keep their defaults, since the canned daemon
    // check ignores the observation.
    s.observe = [this](const core::Context&, const std::string&) {
      runtimeObservation o;
      o.snapshot = snapshot;
      return o;
    };
    s.account = [this](const std::string&) { return Make("account"); };
    s.daemon = [this](const std::string&, const runtimeObservation&) { return Make("daemon"); };
    // Without a status entry there is no row at all, which is why "autostart" is absent from the
    // expected orders. A test that wants the row must set a status, even if it is OK.
    s.bootRegistration = [this]() -> std::optional<Check> {
      if (!status.contains("autostart")) return std::nullopt;
      return Make("autostart");
    };
    // Calls the presence test and drops its answer, so the callable that the run passes in is
    // exercised although ownership stays empty.
    s.owners = [](const std::string&, const presenceTest& p) {
      (void)p();
      return ownership{};
    };
    s.installs = [this](pid_t, const std::string&, const ownership&) { return Make("installs"); };
    s.smartPolicy = [this](const std::string&) { return Make("smart-policy"); };
    // The three optional checks here report nothing, so they add no rows to the expected orders.
    s.managedRoutes = [](const std::string&, const std::optional<clientstate::Snapshot>&) { return std::nullopt; };
    s.refreshHealth = [](const std::optional<clientstate::Snapshot>&) { return std::nullopt; };
    s.recentFlows = [](const std::optional<clientstate::Snapshot>&, core::WallTime) { return std::nullopt; };
    s.recordedInterface = [this](const std::string&) { return recorded; };
    // Returns the row together with the peers to probe. A failed tunnel yields an empty list, and
    // with it the run has no peer row.
    s.tunnel = [this](const std::string& iface) {
      tunnelInterface = iface;
      Check c = Make("tunnel");
      const bool failed = c.status() == CHECK_STATUS_FAIL;
      return std::pair{doctorCheck{.name = "tunnel", .status = int(c.status()), .detail = c.detail()},
                       failed ? std::vector<std::string>{} : peers};
    };
    s.connection = [this](const clientstate::Snapshot&, core::WallTime, std::chrono::seconds) {
      return Make("connection");
    };
    s.fetchDocument = [this](const core::Context&, const std::string&) {
      ++fetches;
      return clientdoctor::Document{.Self = "node-self"};
    };
    // An `egress` that does not parse leaves the address at its default. The empty string beside
    // it is returned in both cases.
    s.workerEgress = [this](const clientdoctor::Document&) {
      networkpolicy::AddrPort a;
      if (auto p = core::IPAddr::Parse(egress)) a.Addr = *p;
      return std::pair{a, std::string()};
    };
    // Stores what the run decided (interface, target, and whether the target is the Worker), so
    // the tests can check the choice apart from the probe's result.
    s.probe = [this](const core::Context&, const std::string& iface, const core::IPAddr& target, bool worker) {
      probeInterface = iface;
      probeTarget = target.String();
      probeWorker = worker;
      return Make("peer");
    };
    s.relay = [this](const core::Context&, const std::string&, const std::vector<std::string>&, bool grace,
                     const clientdoctor::Document&) -> std::optional<Check> {
      relayGrace.push_back(grace);
      return Make("relay");
    };
    // Asks for the document before it looks at the snapshot, so each call to this source counts as
    // a need for the document.
    s.transport = [this](const std::string&, const clientdoctor::DocumentGetter& doc) -> std::optional<Check> {
      (void)doc();
      if (!snapshot) return std::nullopt;
      return Make("transport");
    };
    // The flag travels beside the check because an OK status alone does not say that a probe went
    // through; the run needs that difference to judge a silent peer. The row is called "engine"
    // here, and the run renames it to "proxy" while the connection is not up.
    s.engine = [this](const core::Context&, const std::string&, int, const clientdoctor::DocumentGetter& doc) {
      (void)doc();
      return engineOutcome(Make("engine"), engineReachedWorker);
    };
    s.systemProxy = [this](const std::string&, int, bool) -> std::optional<doctorCheck> {
      Check c = Make("system-proxy");
      return doctorCheck{.name = "system-proxy", .status = int(c.status()), .detail = c.detail()};
    };
    s.tunConflict = [](const std::string&) { return std::nullopt; };
    s.envProxy = [this](bool, bool) { return Make("env-proxy"); };
    // Both answers are fixed to false, so the result does not depend on the shell or terminal that
    // the tests are started from.
    s.shellHookInstalled = [] { return false; };
    s.terminal = [] { return false; };
    s.outbound = [this](const std::string&, int) { return Make("outbound"); };
    s.control = [this](const core::Context&, const std::string&) { return Make("control"); };
    // Returns success with whatever `conditions` holds, by default an empty list. The failing
    // variant is built in the blocking condition test.
    s.conditions = [this](const core::Context&, std::string_view) {
      return core::Result<std::vector<clientstate::Condition>>(conditions);
    };
    return s;
  }
};

// Runs the whole collection against FakeMachine. The state directory is a temporary one, and what
// a test changes in m_ stays changed for later runs within the same test.
class DoctorRun : public ::testing::Test {
 protected:
  testsupport::TempDir state_;
  core::FakeClock clock_{core::FromUnixSeconds(kNow)};
  FakeMachine m_;

  void SetUp() override { m_.clock = &clock_; }

  // "za0" plays the --device argument and differs from the recorded "za7" and the snapshot's
  // "za3", so each test can tell which source of the name won.
  agent::v1::DoctorResponse Run() {
    auto r = collectDeviceDoctorFrom(core::Background(), state_.Path(), "za0", m_.Sources());
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a successful result. A failed run goes on with an empty response, and lookups in it then
    // return null.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : agent::v1::DoctorResponse{};
  }

  static std::vector<std::string> Names(const agent::v1::DoctorResponse& r) {
    std::vector<std::string> out;
    for (const Check& c : r.checks()) out.push_back(c.name());
    return out;
  }

  // Returns the first row of that name, or null if there is none. The pointer refers into `r`, so
  // it must not be used after `r` is assigned a new run.
  static const Check* Find(const agent::v1::DoctorResponse& r, const std::string& name) {
    for (const Check& c : r.checks())
      if (c.name() == name) return &c;
    return nullptr;
  }
};

// A "connected" snapshot is verified (its last check passed 5 s ago)
// unless `verified` says otherwise.
clientstate::Snapshot SnapshotIn(const std::string& state, int64_t since = kNow - 600, bool verified = true) {
  // The default age of 600 s lies beyond the 120 s recovery window, so a test of softening has to
  // pass its own `since`.
  clientstate::Snapshot s;
  s.connection_state = state;
  s.connection_since_unix = since;
  s.interface = "za3";
  if (state == "connected" && verified) s.last_link_success_unix = kNow - 5;
  return s;
}

// Without state the run tests the path itself through peer and engine. With a verified connection
// those two give way to connection and transport. While the connection is not verified the engine
// check appears as "proxy", and relay and outbound are left out.
TEST_F(DoctorRun, OrderOfChecksByPublishedState) {
  struct Case {
    std::string name;
    std::optional<clientstate::Snapshot> snapshot;
    std::vector<std::string> want;
    int fetches;
  };
  const std::vector<Case> cases = {
      {"no snapshot",
       std::nullopt,
       {"account", "daemon", "installs", "smart-policy", "tunnel", "peer", "relay", "engine", "system-proxy",
        "env-proxy", "outbound", "control"},
       1},
      {"connected",
       SnapshotIn("connected"),
       {"account", "daemon", "installs", "smart-policy", "connection", "relay", "transport", "system-proxy",
        "env-proxy", "outbound", "control"},
       1},
      {"connecting",
       SnapshotIn("connecting"),
       {"account", "daemon", "installs", "smart-policy", "connection", "transport", "proxy", "system-proxy",
        "env-proxy", "control"},
       1},
      // Connected by the Worker's handshake, no check passed yet: the proxy
      // path is the doctor's to probe, as while connecting.
      {"connected, not yet verified",
       SnapshotIn("connected", kNow - 3, false),
       {"account", "daemon", "installs", "smart-policy", "connection", "transport", "proxy", "system-proxy",
        "env-proxy", "control"},
       1},
  };
  // The cases share one machine, so the fetch counter and the grace list are reset before each
  // run; otherwise the second case would count 2 fetches.
  for (const Case& tc : cases) {
    m_.snapshot = tc.snapshot;
    m_.fetches = 0;
    m_.relayGrace.clear();
    auto r = Run();
    EXPECT_EQ(Names(r), tc.want) << tc.name;
    // In the case without a snapshot both relay and engine work on the document, and in the
    // connected case relay and transport do; one fetch serves them all.
    EXPECT_EQ(m_.fetches, tc.fetches) << tc.name;
    EXPECT_TRUE(r.healthy()) << tc.name;
  }
}

TEST_F(DoctorRun, PeerProbeTargetsTheWorkerAndUsesTheDeviceName) {
  auto r = Run();
  EXPECT_EQ(m_.tunnelInterface, "za7");  // wg.iface
  EXPECT_EQ(m_.probeInterface, "za0");   // the --device argument
  EXPECT_EQ(m_.probeTarget, "100.64.0.2");
  EXPECT_TRUE(m_.probeWorker);
  // Without a snapshot there is no recent reconnect to allow for, so the relay check runs once and
  // without grace.
  EXPECT_EQ(m_.relayGrace, std::vector<bool>{false});

  // Without the egress among the peers: the first peer, no relay check.
  m_.egress = "100.64.9.9";
  m_.relayGrace.clear();
  r = Run();
  EXPECT_EQ(m_.probeTarget, "100.64.0.1");
  EXPECT_FALSE(m_.probeWorker);
  EXPECT_EQ(Find(r, "relay"), nullptr);

  // The snapshot's interface wins over wg.iface, a blank wg.iface falls back.
  m_.snapshot = SnapshotIn("connecting");
  (void)Run();
  // "za3" comes from SnapshotIn, while "za7" is still recorded; the snapshot is asked first.
  EXPECT_EQ(m_.tunnelInterface, "za3");
  m_.snapshot.reset();
  m_.recorded = {"", false};
  (void)Run();
  // With neither a snapshot nor a recorded name, the --device argument is what remains.
  EXPECT_EQ(m_.tunnelInterface, "za0");
}

// A silent peer is softened to a warning only when the engine check really
// carried a probe to that same Worker (above); an OK engine check that
// probed nothing ("no engine expected") or a peer check of a fellow device
// leaves the FAIL.
TEST_F(DoctorRun, SilentPeerIsSoftenedOnlyByAnEngineProbeOfThatWorker) {
  struct Case {
    const char* name;
    std::string egress;
    bool engineReached;
    agent::v1::CheckStatus want;
  };
  for (const Case& tc :
       std::vector<Case>{{"engine OK without a probe", "100.64.0.2", false, CHECK_STATUS_FAIL},
                         {"the peer pinged was a fellow device", "100.64.9.9", true, CHECK_STATUS_FAIL}}) {
    SCOPED_TRACE(tc.name);
    m_.status["peer"] = CHECK_STATUS_FAIL;
    m_.egress = tc.egress;
    m_.engineReachedWorker = tc.engineReached;
    auto r = Run();
    const Check* peer = Find(r, "peer");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->status(), tc.want);
    EXPECT_EQ(r.healthy(), tc.want != CHECK_STATUS_FAIL);
  }
}

TEST_F(DoctorRun, DocumentIsNotFetchedWithoutNeed) {
  // Connected without peers: no relay, no engine; transport does not ask.
  m_.snapshot = SnapshotIn("connected");
  // The tunnel still passes, but with no peer addresses there is nothing to relay to, so that
  // reason for a fetch is gone.
  m_.peers.clear();
  int fetched = 0;
  auto src = m_.Sources();
  // The machine's own transport source calls the getter and would force a fetch, so it is replaced
  // by one that leaves the getter alone.
  src.transport = [](const std::string&, const clientdoctor::DocumentGetter&) { return std::nullopt; };
  src.fetchDocument = [&](const core::Context&, const std::string&) {
    ++fetched;
    return clientdoctor::Document{};
  };
  auto r = collectDeviceDoctorFrom(core::Background(), state_.Path(), "za0", src);
  ASSERT_TRUE(r.has_value());
  // Zero shows that the getter is lazy: handing it to a check costs nothing until the check calls
  // it.
  EXPECT_EQ(fetched, 0);
}

// 30 s after connecting the relay check is told to allow for a reconnect; compare the run without
// a snapshot, which passes false.
TEST_F(DoctorRun, RelayWhileConnectedTakesTheReconnectGrace) {
  m_.snapshot = SnapshotIn("connected", kNow - 30);
  (void)Run();
  EXPECT_EQ(m_.relayGrace, std::vector<bool>{true});
}

TEST_F(DoctorRun, ProxyFailureIsSoftenedOnlyWithinTheRecoveryWindow) {
  m_.status["engine"] = CHECK_STATUS_FAIL;
  // One second inside the window: 119 s in the state still gives a warning, 120 s below gives the
  // failure, so the window's end is exclusive.
  m_.snapshot = SnapshotIn("reconnecting", kNow - 119);
  auto r = Run();
  const Check* proxy = Find(r, "proxy");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->status(), CHECK_STATUS_WARN);
  // Softening keeps the engine's own detail and replaces the hint, since advice to repair
  // something would be premature during recovery.
  EXPECT_EQ(proxy->detail(), "engine says");
  EXPECT_EQ(proxy->hint(),
            "automatic recovery is still within its normal window; re-run doctor if it does not connect");
  // With the tunnel still reconnecting the run has no outbound row, not even a softened one.
  EXPECT_EQ(Find(r, "outbound"), nullptr);

  m_.snapshot = SnapshotIn("reconnecting", kNow - 120);
  r = Run();
  EXPECT_EQ(Find(r, "proxy")->status(), CHECK_STATUS_FAIL);
  EXPECT_FALSE(r.healthy());

  // Without state the engine keeps its name and its FAIL.
  m_.snapshot.reset();
  r = Run();
  EXPECT_EQ(Find(r, "engine")->status(), CHECK_STATUS_FAIL);
}

TEST_F(DoctorRun, UnreadableInterfaceFileGivesTheSudoWarning) {
  // The warning needs both parts: a failed tunnel check and the unreadable flag. The second half
  // of the test drops the flag and the failure stands.
  m_.status["tunnel"] = CHECK_STATUS_FAIL;
  m_.recorded = {"", true};
  auto r = Run();
  const Check* tunnel = Find(r, "tunnel");
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(tunnel->detail(), "the daemon recorded its interface in a root-owned file this doctor cannot read");
  EXPECT_EQ(tunnel->hint(),
            "re-run as `sudo zanthera doctor` for the tunnel checks; the daemon fixes the file's ownership on its "
            "next restart");
  EXPECT_EQ(Find(r, "peer"), nullptr);

  // Readable but failing: the tunnel FAIL stands, and no peer probe either.
  m_.recorded = {"za7", false};
  r = Run();
  EXPECT_EQ(Find(r, "tunnel")->status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(Find(r, "peer"), nullptr);
}

// Covers three effects of a blocking condition: an extra connection row, softened failures for the
// checks it covers, and untouched failures for the rest.
TEST_F(DoctorRun, BlockingConditionSoftensCoveredChecksAndInsertsTheConnection) {
  m_.status = {{"daemon", CHECK_STATUS_FAIL},
               {"installs", CHECK_STATUS_FAIL},
               {"autostart", CHECK_STATUS_FAIL},
               {"control", CHECK_STATUS_FAIL},
               {"outbound", CHECK_STATUS_FAIL}};
  // The degraded entry comes first on purpose of the check order: a run that took the first
  // condition without looking at its severity would show "not this one".
  m_.conditions = {{.code = "capture-degraded", .severity = "degraded", .title = "not this one"},
                   {.code = "session-rejected",
                    .severity = "blocking",
                    .title = "Signed out",
                    .detail = "sign in again",
                    .command = "zanthera login"}};
  auto r = Run();
  // Fatal, because the lines below read the row at index 1 directly.
  ASSERT_GE(r.checks_size(), 2);
  // Index 1 is right behind the account row and ahead of the daemon, so the cause is read before
  // the symptoms.
  EXPECT_EQ(r.checks(1).name(), "connection");
  EXPECT_EQ(r.checks(1).status(), CHECK_STATUS_FAIL);
  // Title and detail are joined by a dash, and the condition's command becomes the hint.
  EXPECT_EQ(r.checks(1).detail(), "Signed out — sign in again");
  EXPECT_EQ(r.checks(1).hint(), "zanthera login");
  EXPECT_EQ(r.checks(1).remedy(), agent::v1::REMEDY_SIGN_IN);
  EXPECT_EQ(Find(r, "daemon")->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(Find(r, "daemon")->detail(), "daemon says — not checked while Signed out");
  EXPECT_EQ(Find(r, "outbound")->status(), CHECK_STATUS_WARN);
  // These three keep their FAIL because being signed out does not explain them; daemon and
  // outbound above are softened.
  for (const char* name : {"installs", "autostart", "control"}) EXPECT_EQ(Find(r, name)->status(), CHECK_STATUS_FAIL);
  EXPECT_FALSE(r.healthy());

  // A failed status collection changes nothing.
  auto src = m_.Sources();
  // An error from this source must not fail the run. The same machine then gives the plain result:
  // the daemon keeps its FAIL and sits at index 1 again, with no connection row inserted.
  src.conditions = [](const core::Context&, std::string_view) -> core::Result<std::vector<clientstate::Condition>> {
    return core::Fail(core::ErrnoErr(ENOENT, "open", "state"));
  };
  auto plain = collectDeviceDoctorFrom(core::Background(), state_.Path(), "za0", src);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Find(*plain, "daemon")->status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(plain->checks(1).name(), "daemon");
}

// The counterpart of the two cases above: the default egress makes the pinged peer the Worker, and
// the engine did reach it. The row becomes a warning, and warnings do not make a run unhealthy.
TEST_F(DoctorRun, SilentPeerWithAWorkingEngineIsAWarning) {
  m_.status["peer"] = CHECK_STATUS_FAIL;
  m_.engineReachedWorker = true;
  auto r = Run();
  EXPECT_EQ(Find(r, "peer")->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(Find(r, "relay"), nullptr);  // no relay after a failed peer probe
  EXPECT_TRUE(r.healthy());
}

TEST_F(DoctorRun, SlowChecksShowTheirTime) {
  // 490 ms and 500 ms sit on both sides of the limit for showing a time; 500 ms prints as 0.5s and
  // 2400 ms as 2.4s. The daemon's 3 s is far over the limit, yet that row carries no time.
  m_.slow = {{"control", 490ms}, {"outbound", 500ms}, {"tunnel", 2400ms}, {"daemon", 3s}};
  auto r = Run();
  EXPECT_EQ(Find(r, "control")->detail(), "control says");
  EXPECT_EQ(Find(r, "outbound")->detail(), "outbound says (0.5s)");
  EXPECT_EQ(Find(r, "tunnel")->detail(), "tunnel says (2.4s)");
  EXPECT_EQ(Find(r, "daemon")->detail(), "daemon says");  // not annotated
}

// The command: the text form or the JSON envelope, printed in full before
// an unhealthy run ends with code 5.
class DoctorCommand : public DoctorRun {
 protected:
  // Hides DoctorRun::Run: this one goes through the argument parser and the printing. Each call
  // builds a new root command and clears out_, so no flags or text carry over from an earlier
  // call; err_ keeps collecting.
  core::Result<void> Run(const std::vector<std::string>& args) {
    out_.clear();
    auto root = newRoot();
    root->SetOut(core::StringOutput(&out_));
    root->SetErr(core::StringOutput(&err_));
    std::vector<std::string> all = args;
    // Points the command at the temporary directory instead of the machine's real state.
    all.insert(all.end(), {"--state", state_.Path()});
    return root->Execute(core::Background(), all);
  }

  std::string out_, err_;
  // The three overrides last as long as the fixture. They are members of the derived class, so
  // they are undone before m_, which the sources lambda uses, is destroyed.
  core::ScopedOverride<bool()> side_{OnWorker, [] { return false; }};
  core::ScopedOverride<deviceDoctorMode> doctor_{runDeviceDoctor, runDeviceDoctorCommand};
  core::ScopedOverride<doctorSources()> sources_{DoctorSources, [this] { return m_.Sources(); }};
};

// One warning leaves the run healthy, so the command succeeds. The hint stands on its own line
// under the detail column, and it appears for the warning alone although Make gives the OK rows
// hints as well.
TEST_F(DoctorCommand, TextFormOfAHealthyRun) {
  m_.status["daemon"] = CHECK_STATUS_WARN;
  ASSERT_TRUE(Run({"doctor"}));
  EXPECT_EQ(out_,
            "ok   account          account says\n"
            "warn daemon           daemon says\n"
            "                      → daemon hint\n"
            "ok   installs         installs says\n"
            "ok   smart-policy     smart-policy says\n"
            "ok   tunnel           tunnel says\n"
            "ok   peer             peer says\n"
            "ok   relay            relay says\n"
            "ok   engine           engine says\n"
            "ok   system-proxy     system-proxy says\n"
            "ok   env-proxy        env-proxy says\n"
            "ok   outbound         outbound says\n"
            "ok   control          control says\n");
}

TEST_F(DoctorCommand, JSONOfAnUnhealthyRunIsPrintedThenFails) {
  m_.status["control"] = CHECK_STATUS_FAIL;
  auto r = Run({"doctor", "--json"});
  // The failure is the command's result, not a sign that output is missing: out_ is parsed below
  // and must hold the complete document.
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::CodeOf(r), 5);
  EXPECT_EQ(r.error().Message(), "one or more checks failed");
  // With exceptions turned off, bad JSON gives a discarded value, which the next line reports
  // together with the raw output.
  auto doc = nlohmann::json::parse(out_, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out_;
  EXPECT_EQ(doc.value("schema", ""), "zanthera.cli.doctor.device/v1") << out_;
  const auto& data = doc["data"];
  EXPECT_EQ(data["healthy"], false);
  // Twelve is the length of the order without a snapshot, from account to control.
  ASSERT_EQ(data["checks"].size(), 12u) << out_;
  // The keys must be present even when they have nothing to say, so a reader of the JSON need not
  // test for them.
  for (const auto& c : data["checks"]) {
    for (const char* key : {"name", "status", "detail", "hint", "remedy"}) EXPECT_TRUE(c.contains(key)) << key;
  }
  const auto& control = data["checks"].back();
  EXPECT_EQ(control["name"], "control");
  EXPECT_EQ(control["status"], "CHECK_STATUS_FAIL");
  // Enums are written by name, and an unset remedy is spelled out instead of being left out.
  EXPECT_EQ(control["remedy"], "REMEDY_UNSPECIFIED");
  EXPECT_EQ(data["checks"][0]["status"], "CHECK_STATUS_OK");
}

}  // namespace
}  // namespace zanthera::cmd

/*
 * Checks the device status code at three levels: the built program run against an empty state
 * directory, the collection with its observation, ownership and process liveness replaced, and the
 * pure functions that turn a snapshot, carrier dials or a finished record into fields and text.
 * Tables fix the clock and compare exact strings and ages, so a changed wording or limit shows up
 * as a named case. The collection tests share a fixture whose members are edited between calls,
 * each call reading the values as they then stand. Seams stand in for interface statistics and for
 * the system proxy, and scoped overrides put them back when they leave scope.
 */
#include "cmd/zanthera/commands/device/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/clock.h"
#include "device/session/session.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using clientstate::CarrierDial;
using clientstate::Snapshot;
using fakecontrol::Reply;
using zantheraclient::PeerStatSummary;

// Keeps the order of the conditions, so a code's place in the result is its condition's place in
// the record.
std::vector<std::string> Codes(const std::vector<clientstate::Condition>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.code);
  return out;
}

bool Has(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The program under a name of its own (a hard link beside it), so that the
// daemons other programs of the same name run on this machine are not
// taken for this state directory's.
class OwnProgram {
 public:
  // The process id in the name keeps test processes running at the same time from sharing a link.
  // A leftover of that name is removed first, because creating a hard link fails when the target
  // exists. The error_code form keeps a refused link from throwing, and the program is then copied
  // instead.
  OwnProgram() : path_(std::string(ZANTHERA_BINARY) + "-st" + std::to_string(::getpid())) {
    std::filesystem::remove(path_);
    std::error_code ec;
    std::filesystem::create_hard_link(ZANTHERA_BINARY, path_, ec);
    if (ec) std::filesystem::copy_file(ZANTHERA_BINARY, path_);
  }
  // The object has to outlive the runs that use its path, since the file goes away with it.
  ~OwnProgram() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the same directory twice, once for the JSON record and once for the text report, so both
// are pinned for a device that has neither session nor registration nor daemon.
TEST(DeviceStatusProgram, EmptyStateDirectoryGivesTheDefaultRecord) {
  testsupport::TempDir tmp;
  const std::string state = tmp / "state";
  // Private, as root requires of a state directory.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  OwnProgram program;
  auto run = testutil::RunProgram(program.path(), {"--json", "status", "--local", "--state", state}, "",
                                  std::vector<std::string>{"HOME=" + tmp.Path(), "PATH=/usr/bin:/bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  // ordered_json keeps the keys in the order the program wrote them. The plain json type would
  // sort them, and the comparison of the dump below would no longer check the order of the record.
  auto j = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(j["schema"], "zanthera.cli.device-status/v1");
  // The three kinds of age are -1 here, which means never, not zero seconds ago. The version and
  // the state directory are spliced in because they differ between builds and runs; the path goes
  // in unescaped, so it must hold no character that JSON would escape.
  const std::string golden =
      R"({"logged_in":false,"registered":false,"tunnel_running":false,"tunnel_stray":false,)"
      R"("tunnel_starting":false,"lifecycle_state":"stopped","peers":0,)"
      R"("last_handshake_age_seconds":-1,"connection_state":"disconnected",)"
      R"("last_link_success_age_seconds":-1,"last_data_success_age_seconds":-1,)"
      R"("egress_observed_age_seconds":-1,"network":"off","capture_ok":false,)"
      R"("proxy_address":"127.0.0.1:9918","profile_revision":"24f50bb1ed5e2abaace218fc207f5203",)"
      R"("routing":"smart","rules":0,"workers":[],"conditions":[{"code":"not-signed-in",)"
      R"("severity":"info","title":"Sign in to use your workspace","remedy":"SIGN_IN",)"
      R"("command":"zanthera login"}],"version":")" +
      programVersion() + R"(","state_dir":")" + state + R"("})";
  EXPECT_EQ(j["data"].dump(), golden);

  // Just the head and the last line of the text are pinned; what stands between them may change
  // without failing this test.
  auto text = testutil::RunProgram(program.path(), {"status", "--local", "--state", state}, "",
                                   std::vector<std::string>{"HOME=" + tmp.Path(), "PATH=/usr/bin:/bin"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(
      text.out.starts_with("account    not logged in — `zanthera login`\n"
                           "device     not registered yet — `sudo zanthera connect` does it\n"
                           "connection not connected — `sudo zanthera connect`\n"
                           "network    off"))
      << text.out;
  EXPECT_TRUE(text.out.ends_with("version    " + programVersion() + "\n")) << text.out;
}

// A running daemon's observation at `now` with `snapshot`.
runtimeObservation Running(core::WallTime now, std::optional<Snapshot> snapshot) {
  // Leaves `starting` unset and takes the snapshot as given, so passing nullopt describes a daemon
  // that runs without a usable snapshot.
  runtimeObservation obs;
  obs.at = now;
  obs.running = true;
  obs.pid = 4242;
  obs.lifecycle = "running";
  obs.snapshot = std::move(snapshot);
  return obs;
}

TEST(DeviceStatusDaemon, HandshakeAgeAndStatisticsDecideTheConnection) {
  // A fixed time instead of the wall clock makes the ages exact: a handshake at t - 10 must read
  // as 10, however slowly the test runs.
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  const int64_t t = core::UnixSeconds(now);
  Snapshot live;  // the daemon saw its device: network_up
  live.network_up = true;
  live.peers = 2;
  live.last_handshake_unix = t - 10;
  // Zero stands for no handshake. It has to come out as age -1, not as the 1,800,000,000 seconds
  // that subtracting it from the clock would give.
  Snapshot live_never = live;
  live_never.last_handshake_unix = 0;
  Snapshot told;  // the daemon decided itself
  told.connection_state = "reconnecting";
  // A failed reading makes the code fall back to the snapshot, which helps just when the snapshot
  // says network_up.
  const core::Result<PeerStatSummary> failed = core::Fail("open WireGuard state: no such device");
  // A negative age is how the statistics say that no peer ever shook hands; the cases below expect
  // it as -1 in the record.
  auto stat = [](int peers, std::chrono::nanoseconds age) -> core::Result<PeerStatSummary> {
    return PeerStatSummary{.peers = peers, .since_handshake = age};
  };
  struct Case {
    const char* name;
    core::Result<PeerStatSummary> stat;
    std::optional<Snapshot> snapshot;
    bool starting;
    std::string state;
    int64_t peers, age;
    // The expected return value of applyRunningDaemon: whether statistics came from the interface
    // or, failing that, from the snapshot.
    bool statOK;
  };
  // The limit of 180 seconds is inclusive and applies to whole seconds: 180.9 s is cut to 180 and
  // still connected, 181 is reconnecting. With failed statistics the live snapshot gives 2 peers
  // and t - (t - 10) = 10 seconds, while a snapshot without network_up leaves 0 peers, age -1 and
  // a false result. The last case has a handshake 1 s old, which alone would read as connected,
  // yet the snapshot's "reconnecting" stands.
  const std::vector<Case> cases = {
      {"handshake 180 s ago", stat(2, 180s), std::nullopt, false, "connected", 2, 180, true},
      {"handshake 180.9 s ago rounds down", stat(2, 180s + 900ms), std::nullopt, false, "connected", 2, 180, true},
      {"handshake 181 s ago", stat(2, 181s), std::nullopt, false, "reconnecting", 2, 181, true},
      {"peers that never shook hands", stat(2, -1s), std::nullopt, false, "connecting", 2, -1, true},
      {"no peers", stat(0, -1s), std::nullopt, false, "connecting", 0, -1, true},
      {"still starting", stat(2, 5s), std::nullopt, true, "connecting", 2, 5, true},
      {"statistics failed, snapshot live", failed, live, false, "connected", 2, 10, true},
      {"statistics failed, snapshot live, never shook hands", failed, live_never, false, "connecting", 2, -1, true},
      {"statistics failed, no live snapshot", failed, Snapshot{}, false, "connecting", 0, -1, false},
      {"statistics failed, no snapshot", failed, std::nullopt, false, "connecting", 0, -1, false},
      {"the snapshot's own state wins", stat(2, 1s), told, false, "reconnecting", 2, 1, true},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, as applyRunningDaemon writes into the one it is given and
    // values of the previous case could hide a field it leaves alone.
    deviceStatus st;
    auto obs = Running(now, c.snapshot);
    obs.starting = c.starting;
    const bool ok = applyRunningDaemon(st, obs, c.stat, now);
    EXPECT_EQ(st.connection_state, c.state) << c.name;
    EXPECT_EQ(st.peers, c.peers) << c.name;
    EXPECT_EQ(st.last_handshake_age_seconds, c.age) << c.name;
    EXPECT_EQ(ok, c.statOK) << c.name;
  }
}

// Goes through the same snapshot twice: first with optional parts that lack the field that makes
// them valid, then with those fields filled in, so the difference comes from these fields alone.
TEST(DeviceStatusDaemon, SnapshotFieldsFollowTheirConditions) {
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  const int64_t t = core::UnixSeconds(now);
  Snapshot s;
  s.connection_state = "connected";
  s.owner_version = "0.2.170+1";
  s.transport = "wg_tls";
  s.endpoint_host = "2001:db8::1";
  s.endpoint_port = 443;
  s.last_link_success_unix = t + 10;  // a clock step: never a negative age
  s.egress_observed_unix = t - 30;
  s.internet_exit.via = "edge";     // no status: left out
  s.proxy_flows.LastFailure = "x";  // no window: left out
  s.captive_portal_url = "http://user@portal.example/";
  deviceStatus st;
  applyRunningDaemon(st, Running(now, s), PeerStatSummary{.peers = 1, .since_handshake = 3s}, now);
  EXPECT_EQ(st.tunnel_version, "0.2.170+1");
  // Masking an IPv6 host leaves just its last group; the brackets keep the port apart from the
  // address.
  EXPECT_EQ(st.endpoint, "[*:*:1]:443");
  EXPECT_EQ(st.last_link_success_age_seconds, 0);
  // The snapshot never set this time, so the age stays at -1, in contrast to the link success
  // above, whose future time is clamped to 0.
  EXPECT_EQ(st.last_data_success_age_seconds, -1);
  EXPECT_EQ(st.egress_observed_age_seconds, 30);
  EXPECT_FALSE(st.internet_exit);
  EXPECT_FALSE(st.proxy_flows);
  EXPECT_FALSE(st.captive_portal_available) << "an address with user information is no sign-in page";
  auto j = ToJSON(st);
  EXPECT_FALSE(j.contains("internet_exit"));
  EXPECT_FALSE(j.contains("proxy_flows"));

  // The status, the window and an address without user information are what the first round
  // lacked.
  s.internet_exit.status = "ready";
  s.proxy_flows.WindowSeconds = 60;
  s.captive_portal_url = "http://portal.example/login";
  // A new record, so that nothing found below can be left over from the first round.
  deviceStatus again;
  applyRunningDaemon(again, Running(now, s), PeerStatSummary{.peers = 1, .since_handshake = 3s}, now);
  ASSERT_TRUE(again.internet_exit);
  // The dump also pins that exit fields left empty, such as the regions and the message, do not
  // appear as keys.
  EXPECT_EQ(ToJSON(again)["internet_exit"].dump(), R"({"via":"edge","status":"ready"})");
  EXPECT_TRUE(again.proxy_flows);
  EXPECT_TRUE(again.captive_portal_available);
}

TEST(DeviceStatusOutage, EvidenceNamesTheFailedRoutes) {
  const core::WallTime now = core::FromUnixSeconds(1'800'000'000);
  const int64_t t = core::UnixSeconds(now);
  // Builds a route that is not connected and last carried 600 seconds ago, well past the two
  // minutes the evidence text speaks of. Without failures the last attempt stays 0, so the route
  // counts as idle, not as failed.
  auto dial = [&](std::string route, std::string carrier, int64_t failures, std::string error) {
    return CarrierDial{.route = std::move(route),
                       .carrier = std::move(carrier),
                       .failures = failures,
                       .last_error = std::move(error),
                       .last_attempt_unix = failures > 0 ? t - 5 : 0,
                       .not_carrying_since_unix = t - 600};
  };
  struct Case {
    const char* name;
    std::vector<CarrierDial> carriers;
    bool outage;
    std::string text;
  };
  // A single connected carrier rules out an outage, even beside one with 3 failures. Otherwise the
  // text counts failed routes, not attempts: 4 failures on one of three routes read "1 of 3 routes
  // failed" and "after 4 attempts". An empty error drops the part after the colon, and an address
  // that cannot be masked is left out instead of shown raw. In the IPv6 case both routes failed at
  // the same second, and the quic one must be named.
  const std::vector<Case> cases = {
      {"no carriers", {}, false, ""},
      {"one connected",
       {dial("tls://a/b/198.51.100.7:443", "wg_tls", 3, "refused"),
        CarrierDial{.route = "udp", .carrier = "wg_udp", .connected = true}},
       false,
       ""},
      {"the only route",
       {dial("tls://a/b/198.51.100.7:443", "wg_tls", 1, "refused")},
       true,
       "the only route failed, last *.*.*.7:443 after 1 attempt: refused"},
      {"one of three",
       {dial("tls://a/b/198.51.100.7:443", "wg_tls", 4, ""), dial("quic://a/b/198.51.100.8:443", "wg_quic", 0, ""),
        dial("udp:1", "wg_udp", 0, "")},
       true,
       "1 of 3 routes failed, none connected, last *.*.*.7:443 after 4 attempts"},
      {"an IPv6 route",
       {dial("udp:1", "wg_udp", 2, ""), dial("quic://a/b/[2001:db8::1]:8443", "wg_quic", 2, "timeout")},
       true,
       "2 of 2 routes failed, none connected, last [*:*:1]:8443 after 2 attempts: timeout"},
      {"nothing failed, nothing carries",
       {dial("udp:1", "wg_udp", 0, ""), dial("udp:2", "wg_udp", 0, "")},
       true,
       "no route has carried for over 2 minutes"},
      {"a route that cannot be masked",
       {dial("tls://a/b/no-port", "wg_tls", 1, "")},
       true,
       "the only route failed after 1 attempt"},
  };
  for (const auto& c : cases) {
    auto got = carrierOutageEvidence(c.carriers, now);
    EXPECT_EQ(got.outage, c.outage) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// The product matters just for holderOther; the other holders give the same kind of text whatever
// product is passed. The cast value 7 checks that a product without a text of its own falls back
// to the unidentified installation, which differs from the text of product::unidentified.
TEST(DeviceStatusOwner, HolderTexts) {
  EXPECT_EQ(ownerText(holderNobody, product::cli), "");
  EXPECT_EQ(ownerText(holderThis, product::desktop), "");
  EXPECT_EQ(ownerText(holderOther, product::cli), "the command-line client");
  EXPECT_EQ(ownerText(holderOther, product::desktop), "the Zanthera desktop app");
  EXPECT_EQ(ownerText(holderOther, product::unidentified), "the other client");
  EXPECT_EQ(ownerText(holderOther, static_cast<product>(7)), "an installation this one cannot identify");
  EXPECT_EQ(ownerText(holderOlder, product::cli), "an older Zanthera");
  EXPECT_EQ(ownerText(holderUnidentified, product::cli), "an installation this one cannot identify");
}

// The collection over a state directory with the daemon's observation, the
// ownership and the liveness of processes given.
class DeviceStatusCollect : public ::testing::Test {
 protected:
  // Private, as root requires of a state directory.
  void SetUp() override { ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0); }

  // The lambdas read the members when the collection calls them, so a test changes obs_, own_ or
  // live_ and calls again without building new sources. A failed collection is recorded and yields
  // an empty view, which keeps the caller from dereferencing an error; ASSERT cannot be used in a
  // function that returns a value.
  deviceStatusView Collect(bool withWorkers) {
    deviceStatusSources src{.observe = [this](const core::Context&, const std::string&) { return obs_; },
                            .owners = [this](const std::string&, const presenceTest&,
                                             const std::optional<clientstate::Snapshot>&) { return own_; },
                            .alive = [this](pid_t pid) { return live_.contains(pid); }};
    auto v = collectDeviceStatusFrom(core::Background(), state_, withWorkers, src);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : deviceStatusView{};
  }

  // Replaces any earlier session file, so a test can switch sessions midway. The expiry lies an
  // hour past the real clock to keep the token from counting as expired, and an empty token gives
  // a session that is signed in but cannot make requests.
  void SignIn(const std::string& token, const std::string& url) {
    clientsession::Session s{.ControlURL = url,
                             .Email = "ada@example.com",
                             .AccountID = "acc_1",
                             .AccessToken = token,
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    testsupport::WriteAll(state_ + "/session.json", clientsession::EncodeSession(s));
  }

  // Must stay declared before state_, whose initializer uses it; members are initialized in
  // declaration order.
  testsupport::TempDir tmp_;
  std::string state_ = tmp_ / "state";
  // Uses the real clock, because the session file written by SignIn is dated by it too.
  runtimeObservation obs_{.at = core::WallNow()};
  ownership own_;
  // The process ids that count as alive; a pid that is not in the set is dead, whatever runs on
  // the machine.
  std::set<pid_t> live_;
  // Makes the statistics fail by default, so a za0 that happens to exist on the test machine
  // cannot influence a result. A test that needs numbers puts its own override on top.
  core::ScopedOverride<core::Result<PeerStatSummary>()> stat_{
      StatusInterfaceStat, []() -> core::Result<PeerStatSummary> { return core::Fail("no device"); }};
};

// Moves one attempt through its outcomes: too old, in progress, died silently, and failed with a
// reason. The order matters little, but obs_ and live_ carry over, so each step restores what the
// one before it changed.
TEST_F(DeviceStatusCollect, StartAttemptsWhileNoDaemonRuns) {
  const int64_t t = core::UnixSeconds(obs_.at);
  live_ = {777};
  clientdaemon::StartAttempt base{
      .pid = 777, .started_at_unix = t - 20, .updated_at_unix = t - 10, .phase = "fetching-config"};

  obs_.startAttempt = base;
  // After 301 seconds without an update the attempt is ignored altogether, although its process
  // 777 is alive: no phase, no start time, and no connecting state.
  obs_.startAttempt->updated_at_unix = t - 301;
  auto stale = Collect(false).st;
  EXPECT_EQ(stale.connection_state, "disconnected");
  EXPECT_EQ(stale.start_phase, "");
  EXPECT_EQ(stale.start_since_unix, 0);

  obs_.startAttempt = base;
  auto living = Collect(false).st;
  EXPECT_EQ(living.connection_state, "connecting");
  EXPECT_EQ(living.start_phase, "fetching-config");
  EXPECT_EQ(living.start_since_unix, t - 20);
  EXPECT_EQ(living.last_start_error, "");

  // The attempt itself is unchanged; taking away its process is enough to turn "connecting" into
  // an error, since a start that ended without recording a failure has no message of its own.
  live_.clear();
  auto died = Collect(false).st;
  EXPECT_EQ(died.connection_state, "disconnected");
  EXPECT_EQ(died.start_phase, "");
  EXPECT_EQ(died.last_start_error, "the tunnel daemon stopped while starting up without reporting why");
  EXPECT_TRUE(Has(Codes(died.conditions), "start-failed"));

  obs_.startAttempt = base;
  obs_.startAttempt->failed = true;
  obs_.startAttempt->message = "this version is no longer accepted";
  obs_.startAttempt->reason = "client-outdated";
  // The process is alive again, so the empty phase below comes from the failed flag and not from a
  // dead process.
  live_ = {777};
  auto outdated = Collect(false).st;
  EXPECT_EQ(outdated.start_phase, "") << "a failed attempt's process is not asked";
  EXPECT_EQ(outdated.last_start_reason, "client-outdated");
  // The specific code takes the place of the general one. Both together would report one failure
  // twice.
  const auto codes = Codes(outdated.conditions);
  EXPECT_TRUE(Has(codes, "client-outdated"));
  EXPECT_FALSE(Has(codes, "start-failed"));
  // Stops the test before the index below if the list is empty. Position 0 also pins that this
  // condition comes first, with the attempt's message as its detail.
  ASSERT_FALSE(outdated.conditions.empty());
  EXPECT_EQ(outdated.conditions[0].detail, "this version is no longer accepted");
}

// Counts requests at a fake control plane in four situations: not asked, asked, asked with an
// error reply, and asked without a token.
TEST_F(DeviceStatusCollect, WorkerListOnlyWhenAskedAndSignedInWithAToken) {
  auto cp = fakecontrol::Server::StartHTTP();
  v1::ListWorkersResponse list;
  auto* a = list.add_workers();
  a->set_id("wkr_a");
  a->set_state(v1::WORKER_STATE_READY);
  a->set_overlay_ip("10.20.30.11");
  auto* b = list.add_workers();
  b->set_id("wkr_b");
  // A number outside the enum, as a newer server might send. The worker must still be listed, with
  // its state shown as "unknown".
  b->set_state(static_cast<v1::WorkerState>(99));
  b->set_overlay_ip("10.20.30.12");
  const std::string path(zantherav1connect::kWorkerServiceListWorkersProcedure);
  cp->On(path, Reply::Message(list));
  SignIn("tok", cp->BaseURL());

  auto local = Collect(false).st;
  EXPECT_TRUE(local.workers.empty());
  EXPECT_FALSE(local.workers_unavailable);
  EXPECT_EQ(ToJSON(local)["workers"].dump(), "[]");
  EXPECT_EQ(cp->RequestCount(), 0u) << "--local asks nothing";

  auto listed = Collect(true).st;
  EXPECT_EQ(listed.workers,
            (std::vector<deviceStatusWorker>{{"wkr_a", "ready", "10.20.30.11"}, {"wkr_b", "unknown", "10.20.30.12"}}));
  ASSERT_EQ(cp->Requests(path).size(), 1u);
  EXPECT_EQ(cp->Requests(path)[0].headers.Get("Authorization"), "Bearer tok");

  // Replaces the reply for the same path. A failed call does not fail the collection; it sets
  // workers_unavailable, which tells an unreachable list from an empty one.
  cp->On(path, Reply::Error(connect::Code::kUnavailable, "down"));
  auto failed = Collect(true).st;
  EXPECT_TRUE(failed.workers_unavailable);
  EXPECT_TRUE(Has(Codes(failed.conditions), "worker-unreachable"));

  // Drops the requests of the steps above, so the zero expected below speaks for the session
  // without a token alone.
  cp->ClearRequests();
  SignIn("", cp->BaseURL());
  auto tokenless = Collect(true).st;
  EXPECT_TRUE(tokenless.workers_unavailable);
  EXPECT_EQ(cp->RequestCount(), 0u) << "no token, no request";
}

TEST_F(DeviceStatusCollect, TextReportLines) {
  // The address needs no server behind it, because the collections in this test leave the Worker
  // list out.
  SignIn("tok", "http://127.0.0.1:1");
  Snapshot s;
  s.connection_state = "reconnecting";
  s.connection_reason = "searching_path";
  s.transport = "wg_tls";
  s.endpoint_host = "198.51.100.7";
  s.endpoint_port = 443;
  s.edge_region = "hk";
  obs_ = Running(obs_.at, s);
  // Covers the fixture's failing override for this test. Being a local it is undone first, which
  // leaves the two overrides unwound in reverse order.
  core::ScopedOverride<core::Result<PeerStatSummary>()> stat{StatusInterfaceStat,
                                                             []() -> core::Result<PeerStatSummary> {
                                                               // A handshake 12 s old supplies the transport line,
                                                               // while the connection line still says reconnecting
                                                               // because the snapshot's own state wins.
                                                               return PeerStatSummary{2, 12s};
                                                             }};
  own_.daemonHolder = holderOther;
  own_.daemonProduct = product::desktop;
  auto view = Collect(false);
  const std::string text = deviceStatusText(view);
  EXPECT_TRUE(
      text.starts_with("account    ada@example.com\n"
                       "device     not registered yet — `sudo zanthera connect` does it\n"
                       "connection reconnecting — restoring the private network (trying another network path)\n"))
      << text;
  EXPECT_NE(text.find("transport  WG_TLS via HK Edge (*.*.*.7:443); handshake 12s ago\n"), std::string::npos) << text;
  EXPECT_NE(text.find("run by     the Zanthera desktop app (not this install)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("The tunnel is run by another"), std::string::npos) << "info conditions are not printed";
  // Shows that the condition is in the record, so its absence from the text above is a matter of
  // printing and not of a condition that was never raised.
  ASSERT_TRUE(Has(Codes(view.st.conditions), "tunnel-owned-elsewhere"));

  // Not connected: the first blocking condition names the connection, and
  // only its detail and command follow.
  obs_ = runtimeObservation{.at = obs_.at};
  // Failed at the observation's own time, so it is fresh enough to count. No daemon runs now,
  // which makes the failed start the reason shown.
  obs_.startAttempt = clientdaemon::StartAttempt{.pid = 9,
                                                 .started_at_unix = core::UnixSeconds(obs_.at),
                                                 .updated_at_unix = core::UnixSeconds(obs_.at),
                                                 .failed = true,
                                                 .message = "bind: address in use"};
  // Clears the desktop app as holder, which would otherwise carry over from the first half.
  own_ = ownership{};
  const std::string down = deviceStatusText(Collect(false));
  EXPECT_NE(down.find("connection not connected — The tunnel could not start\n"
                      "           bind: address in use\n"
                      "           `sudo zanthera connect`\n"),
            std::string::npos)
      << down;
  // The condition already named on the connection line must not appear again as a blocked line of
  // its own.
  EXPECT_EQ(down.find("blocked    The tunnel could not start"), std::string::npos) << down;
}

TEST(DeviceStatusText, ConnectionAndExitLines) {
  struct Case {
    const char* name;
    std::function<void(deviceStatus&)> set;
    std::string line;
  };
  // The exit cases show how the region is chosen: with an empty actual region the desired one is
  // shown, "(us) → jp" while a move is pending, and with an actual region that one is shown, "(hk)
  // · jp failed" after a move failed. The slow-link case puts the age of the last verification, 40
  // s, inside its own phrase instead of the usual "verified" wording.
  const std::vector<Case> cases = {
      {"connected, never verified", [](deviceStatus& st) { st.connection_state = "connected"; },
       "connection connected\n"},
      {"connected, verified",
       [](deviceStatus& st) {
         st.connection_state = "connected";
         st.last_link_success_age_seconds = 7;
       },
       "connection connected — private Worker link verified 7s ago\n"},
      {"connected on a slow link",
       [](deviceStatus& st) {
         st.connection_state = "connected";
         st.connection_reason = "link_slow";
         st.last_link_success_age_seconds = 40;
       },
       "connection connected — this network is slow right now — your traffic is still going through (last verified "
       "40s ago)\n"},
      {"connecting", [](deviceStatus& st) { st.connection_state = "connecting"; },
       "connection connecting — establishing the private network\n"},
      {"exit unknown", [](deviceStatus& st) { st.internet_exit = clientstate::InternetExit{.status = "unknown"}; },
       "internet   status unknown — waiting for a fresh control-plane report\n"},
      {"exit connecting",
       [](deviceStatus& st) {
         st.internet_exit = clientstate::InternetExit{.via = "edge", .status = "connecting", .message = "dialing"};
       },
       "internet   connecting via edge — dialing\n"},
      {"exit ready, moving",
       [](deviceStatus& st) {
         st.internet_exit = clientstate::InternetExit{
             .desired_region = "us", .actual_region = "", .pending_region = "jp", .via = "edge", .status = "ready"};
       },
       "internet   ready via edge (us) → jp\n"},
      {"exit ready, move failed",
       [](deviceStatus& st) {
         st.internet_exit = clientstate::InternetExit{.desired_region = "us",
                                                      .actual_region = "hk",
                                                      .pending_region = "jp",
                                                      .pending_failed = true,
                                                      .via = "worker",
                                                      .status = "ready"};
       },
       "internet   ready via worker (hk) · jp failed\n"},
      {"captive with a page",
       [](deviceStatus& st) {
         st.network_access = "captive";
         st.captive_portal_available = true;
       },
       "internet   Wi-Fi sign-in required — Zanthera temporarily paused automatic capture\n"
       "           `zanthera portal open` opens the sign-in page\n"},
      {"workers",
       [](deviceStatus& st) {
         st.workers = {{"wkr_a", "ready", "10.20.30.11"}};
       },
       "worker     wkr_a ready (10.20.30.11)\n"},
  };
  // Builds the view by hand, without a collection, so a case sets just the fields its line depends
  // on. The line is searched for anywhere in the report, as other lines surround it.
  for (const auto& c : cases) {
    deviceStatusView view;
    view.st.version = "1";
    c.set(view.st);
    const std::string text = deviceStatusText(view);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
  }
}

// Two reasons share one phrase, and an unrecognized reason gets the general phrase for connecting
// instead of being printed raw.
TEST(DeviceStatusText, ReasonPhrases) {
  EXPECT_EQ(connectionReasonPhrase("starting"), "starting the local network engine");
  EXPECT_EQ(connectionReasonPhrase("starting_engine"), "starting the local network engine");
  EXPECT_EQ(connectionReasonPhrase("client.portal_pending"), "sign in to this Wi-Fi to continue");
  EXPECT_EQ(connectionReasonPhrase("something new"), "establishing the private network");
}

// While no daemon runs, the status names the system proxy left pointing at
// one of our ports; nothing when it points elsewhere or the daemon runs.
TEST(SystemProxyResidue, IsTheFailingSystemProxyCheck) {
  // Fixes the platform and the presence of a desktop session, so the outcome does not depend on
  // the machine the test runs on.
  core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return false; });
  core::ScopedOverride session(desktopSessionPresent, [](const std::string&) { return true; });
  // The port the pretended system proxy points at. The override captures it by reference, so
  // assigning it later changes the answers of calls that follow; 0 matches none of the ports that
  // get checked.
  int pointsAt = 0;
  core::ScopedOverride points(systemProxyPointsAt,
                              [&](const std::string&, int port) -> core::Result<bool> { return port == pointsAt; });
  testsupport::TempDir dir;
  // The stored profile takes over by TUN, and the proxy left at 7890 is reported under it all the
  // same.
  testsupport::WriteAll(dir.Path() + "/route-profile.json",
                        R"({"mode": "ROUTING_MODE_GLOBAL", "takeover": "TAKEOVER_MODE_TUN"})");
  runtimeObservation stopped;
  EXPECT_TRUE(systemProxyResidue(dir.Path(), stopped).empty());
  pointsAt = 7890;
  // The answer is true for one port alone, hence exactly one text, and that text must name the
  // port.
  auto left = systemProxyResidue(dir.Path(), stopped);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("7890"), std::string::npos) << left[0];
  // The proxy still points at 7890 here, so the empty result is due to the running daemon and
  // nothing else.
  runtimeObservation running;
  running.running = true;
  EXPECT_TRUE(systemProxyResidue(dir.Path(), running).empty());
}

}  // namespace
}  // namespace zanthera::cmd

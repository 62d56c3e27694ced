// `doctor --enhanced`: the plan's bounds and candidates, the trace targets,
// the stored run, and the whole command in this process against the fake
// control plane and the project's carrier servers on loopback.

#include "cmd/zanthera/commands/device/doctor_enhanced.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor_enhanced_fixture_test.h"
#include "core/format.h"
#include "core/log.h"
#include "foundations/domain/error.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecontrol::Reply;
using testutil::EnhancedCommand;

// The instant at which plans are validated; expiries are given relative to it, so the real clock
// plays no part.
constexpr int64_t kPlanNow = 1'750'000'000;

// A candidate with every required field filled, so that a test spoils just the one it is about.
// The Salamander password stays unset, which validation accepts.
v1::EnhancedDiagnosticCandidate Candidate(std::string profile, v1::Transport transport,
                                          std::string server = "203.0.113.10:443") {
  v1::EnhancedDiagnosticCandidate c;
  // Must come before the move below, which may leave profile empty.
  c.set_id("cand_" + profile);
  c.set_transport(transport);
  c.set_profile_id(std::move(profile));
  c.set_server(std::move(server));
  c.set_server_name("edge.example");
  c.set_carrier_password("pw");
  c.set_route_ticket("ticket");
  return c;
}

// A plan that passes validation: each case changes one thing in it, so a refusal can be laid to
// that change.
v1::GetEnhancedDiagnosticPlanResponse Plan() {
  v1::GetEnhancedDiagnosticPlanResponse p;
  p.set_plan_id("plan_1");
  p.set_expires_unix(kPlanNow + 300);
  p.set_duration_seconds_per_candidate(10);
  p.set_packet_bytes(512);
  p.set_packets_per_second(50);
  p.set_logical_flows(4);
  *p.add_candidates() = Candidate("anytls-v2", v1::TRANSPORT_WG_TLS);
  return p;
}

// Every bound at its limit is accepted, one step beyond it is refused with
// code 7 and the bounds message.
TEST(EnhancedPlan, BoundsAtAndBeyondEveryLimit) {
  using Change = std::function<void(v1::GetEnhancedDiagnosticPlanResponse&)>;
  // Fills the plan with n copies of one candidate. The six copies that pass also show that a
  // profile may appear more than once.
  auto candidates = [](int n) -> Change {
    return [n](auto& p) {
      p.clear_candidates();
      for (int i = 0; i < n; ++i) *p.add_candidates() = Candidate("stls-go-v1", v1::TRANSPORT_WG_TLS);
    };
  };
  struct Case {
    const char* name;
    Change change;
    bool ok;
  };
  // Limits come in pairs, the last accepted value and the first refused: an expiry of
  // 1'750'000'600 passes and 1'750'000'601 does not, while an expiry equal to now is already too
  // late.
  const std::vector<Case> cases = {
      {"6 candidates", candidates(6), true},
      {"7 candidates", candidates(7), false},
      {"no candidates", candidates(0), false},
      {"no plan id", [](auto& p) { p.clear_plan_id(); }, false},
      {"expiry 600 s ahead", [](auto& p) { p.set_expires_unix(kPlanNow + 600); }, true},
      {"expiry 601 s ahead", [](auto& p) { p.set_expires_unix(kPlanNow + 601); }, false},
      {"expiry 1 s ahead", [](auto& p) { p.set_expires_unix(kPlanNow + 1); }, true},
      {"expiry now", [](auto& p) { p.set_expires_unix(kPlanNow); }, false},
      {"5 s", [](auto& p) { p.set_duration_seconds_per_candidate(5); }, true},
      {"30 s", [](auto& p) { p.set_duration_seconds_per_candidate(30); }, true},
      {"4 s", [](auto& p) { p.set_duration_seconds_per_candidate(4); }, false},
      {"31 s", [](auto& p) { p.set_duration_seconds_per_candidate(31); }, false},
      {"64 bytes", [](auto& p) { p.set_packet_bytes(64); }, true},
      {"2048 bytes", [](auto& p) { p.set_packet_bytes(2048); }, true},
      {"63 bytes", [](auto& p) { p.set_packet_bytes(63); }, false},
      {"2049 bytes", [](auto& p) { p.set_packet_bytes(2049); }, false},
      {"1 packet/s", [](auto& p) { p.set_packets_per_second(1); }, true},
      {"512 packets/s", [](auto& p) { p.set_packets_per_second(512); }, true},
      {"0 packets/s", [](auto& p) { p.set_packets_per_second(0); }, false},
      {"513 packets/s", [](auto& p) { p.set_packets_per_second(513); }, false},
      {"1 flow", [](auto& p) { p.set_logical_flows(1); }, true},
      {"32 flows", [](auto& p) { p.set_logical_flows(32); }, true},
      {"0 flows", [](auto& p) { p.set_logical_flows(0); }, false},
      {"33 flows", [](auto& p) { p.set_logical_flows(33); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = Plan();
    c.change(plan);
    auto r = validateEnhancedDiagnosticPlan(&plan, core::FromUnixSeconds(kPlanNow));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "the enhanced diagnostic plan is missing or outside its safety bounds");
      EXPECT_EQ(domain::CodeOf(r.error()), 7);
    }
  }
  // A null pointer is a refusal with the same code, not a crash.
  auto absent = validateEnhancedDiagnosticPlan(nullptr, core::FromUnixSeconds(kPlanNow));
  ASSERT_FALSE(absent);
  EXPECT_EQ(domain::CodeOf(absent.error()), 7);
}

// A candidate must run over the transport its profile belongs to and carry
// every field but the Salamander password.
TEST(EnhancedPlan, CandidateTable) {
  using Change = std::function<void(v1::EnhancedDiagnosticCandidate&)>;
  struct Case {
    std::string profile;
    v1::Transport transport;
    Change change;
    bool ok;
  };
  const Change none = [](auto&) {};
  // The first seven rows pair each profile with its own transport, five over TLS and two over
  // QUIC. The next four cross them or name an unknown profile, and the rest clear one field each.
  const std::vector<Case> cases = {
      {"anytls-v2", v1::TRANSPORT_WG_TLS, none, true},
      {"stls-go-v1", v1::TRANSPORT_WG_TLS, none, true},
      {"stls-chromium-v1", v1::TRANSPORT_WG_TLS, none, true},
      {"naive-h2-v1", v1::TRANSPORT_WG_TLS, none, true},
      {"reality-vision-v1", v1::TRANSPORT_WG_TLS, none, true},
      {"hy2-h3-v1", v1::TRANSPORT_WG_QUIC, none, true},
      {"hy2-salamander-v1", v1::TRANSPORT_WG_QUIC, none, true},
      {"hy2-h3-v1", v1::TRANSPORT_WG_TLS, none, false},
      {"anytls-v2", v1::TRANSPORT_WG_QUIC, none, false},
      {"stls-go-v1", v1::TRANSPORT_WG_UDP, none, false},
      {"wireguard-v9", v1::TRANSPORT_WG_TLS, none, false},
      {"anytls-v2", v1::TRANSPORT_WG_TLS, [](auto& c) { c.clear_id(); }, false},
      {"anytls-v2", v1::TRANSPORT_WG_TLS, [](auto& c) { c.clear_server(); }, false},
      {"anytls-v2", v1::TRANSPORT_WG_TLS, [](auto& c) { c.clear_server_name(); }, false},
      {"anytls-v2", v1::TRANSPORT_WG_TLS, [](auto& c) { c.clear_carrier_password(); }, false},
      {"anytls-v2", v1::TRANSPORT_WG_TLS, [](auto& c) { c.clear_route_ticket(); }, false},
      {"hy2-salamander-v1", v1::TRANSPORT_WG_QUIC, [](auto& c) { c.clear_salamander_password(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + v1::Transport_Name(c.transport));
    auto plan = Plan();
    // The case goes in second place behind a valid candidate, so a refusal shows that the check
    // goes on past the first.
    auto* second = plan.add_candidates();
    *second = Candidate(c.profile, c.transport);
    c.change(*second);
    auto r = validateEnhancedDiagnosticPlan(&plan, core::FromUnixSeconds(kPlanNow));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "the enhanced diagnostic plan contains an invalid carrier candidate");
      EXPECT_EQ(domain::CodeOf(r.error()), 7);
      // The x stands in when no domain error is found, so its absence fails the comparison instead
      // of passing for an empty hint.
      EXPECT_EQ(domain::Find(r.error()) ? domain::Find(r.error())->Hint : "x", "");
    }
  }
}

// Targets come from literal server addresses in plan order: the first address of a network stands,
// later ones of the same network are dropped, and the list stops at two.
TEST(EnhancedPlan, TraceTargets) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one per /24, at most two",
       {"203.0.113.10:443", "203.0.113.20:443", "198.51.100.5:443", "192.0.2.1:443"},
       {"203.0.113.10", "198.51.100.5"}},
      {"host names and servers without a port are skipped",
       {"edge.example:443", "203.0.113.9", "bad", "198.51.100.5:8443"},
       {"198.51.100.5"}},
      {"IPv6 by /48, mapped IPv4 as IPv4",
       {"[2001:db8:1:2::1]:443", "[2001:db8:1:ffff::2]:443", "[::ffff:203.0.113.7]:443"},
       {"2001:db8:1:2::1", "203.0.113.7"}},
      {"a second /48", {"[2001:db8:1::1]:443", "[2001:db8:2::1]:443"}, {"2001:db8:1::1", "2001:db8:2::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::GetEnhancedDiagnosticPlanResponse plan;
    for (const auto& s : c.servers) *plan.add_candidates() = Candidate("anytls-v2", v1::TRANSPORT_WG_TLS, s);
    EXPECT_EQ(enhancedDiagnosticTraceTargets(plan.candidates()), c.want);
  }
}

// The stored run: keys in order, route traces only when there are any, and
// read back the same.
TEST(EnhancedRunRecord, EncodesAndDecodes) {
  enhancedDiagnosticRun run{.started_unix_ms = 1, .completed_unix_ms = 2};
  run.results.push_back({.profile_id = "anytls-v2", .transport = "TRANSPORT_WG_TLS", .status = "passed", .sent = 5});
  std::string text = encodeEnhancedDiagnosticRun(run);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find("route_traces"), std::string::npos);
  // Order is read off the positions in the text, where one key must be found before the next.
  EXPECT_LT(text.find("\"schema\": \"zanthera.enhanced-diagnostics/v1\""), text.find("\"started_unix_ms\": 1"));
  // The run above names no platform, yet the encoded text must carry one.
  EXPECT_LT(text.find("\"completed_unix_ms\": 2"), text.find("\"platform\": \"linux/amd64\""));
  EXPECT_LT(text.find("\"platform\""), text.find("\"results\": ["));
  run.route_traces.push_back({.TargetIP = "203.0.113.10", .Status = "failed", .Failure = "tool_unavailable"});
  text = encodeEnhancedDiagnosticRun(run);
  EXPECT_LT(text.find("\"results\""), text.find("\"route_traces\""));
  auto back = decodeEnhancedDiagnosticRun(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the two texts spares a field by field check: a value lost in decoding would be
  // missing from the second.
  EXPECT_EQ(encodeEnhancedDiagnosticRun(*back), text);
  // Valid JSON of the wrong shape is refused, both at the top and within a known key.
  EXPECT_FALSE(decodeEnhancedDiagnosticRun("[1]"));
  EXPECT_FALSE(decodeEnhancedDiagnosticRun(R"({"results": {"a": 1}})"));
}

// Three carriers through their servers: the request names the device and
// what it can run, every candidate passes, the stored file is the output's
// data, 0600, and no secret of the plan is in either.
TEST_F(EnhancedCommand, RunsEveryCandidateAndStoresTheRun) {
  // Two more that fail their set-up, so that the failure paths' texts and
  // log lines are looked at too.
  auto plan = PlanFor({"stls-go-v1", "hy2-salamander-v1", "anytls-v2", "stls-go-v1", "hy2-salamander-v1"});
  // Distinct from the servers' real password, so that the search for secrets below can also find a
  // refused one in an error text or log line.
  constexpr char kWrongPassword[] = "wrong-secret-3e9d";
  plan.mutable_candidates(3)->set_carrier_password(kWrongPassword);
  plan.mutable_candidates(4)->set_carrier_password(kWrongPassword);
  Serve(plan);
  std::mutex log_mu;
  std::string logged;
  auto saved = core::SetLogSink([&](std::string_view line) {
    std::lock_guard l(log_mu);
    logged.append(line).append("\n");
  });
  auto r = Run({"--json", "doctor", "--enhanced"});
  // The old sink goes back before the first assertion: a failed ASSERT returns at once, and the
  // sink holds references to logged and log_mu on this stack frame.
  core::SetLogSink(std::move(saved));
  // Two candidates fail, yet the command succeeds: a failed carrier is a result, not an error of
  // the run.
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The failed datagram dial was logged, so the log is worth searching.
  EXPECT_NE(logged.find("dial failed"), std::string::npos) << logged;

  auto sent = cp_->Requests(zantherav1connect::kDeviceServiceGetEnhancedDiagnosticPlanProcedure);
  ASSERT_EQ(sent.size(), 1u);
  // The token of the fixture's session, which has an hour left and is sent as stored.
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer access-1");
  const auto req = sent[0].Decode<v1::GetEnhancedDiagnosticPlanRequest>();
  EXPECT_EQ(req.device_id(), "dev_1");
  EXPECT_FALSE(req.client_version().empty());
  EXPECT_EQ(std::vector<std::string>(req.supported_profile_ids().begin(), req.supported_profile_ids().end()),
            zantheraclient::SupportedEnhancedDiagnosticProfileIDs());

  // The whole of stdout must be one JSON document; its envelope has a schema of its own, apart
  // from that of the run inside data.
  auto envelope = core::ParseJSON(r.out);
  ASSERT_TRUE(envelope) << r.out;
  EXPECT_EQ((*envelope)["schema"], "zanthera.cli.enhanced-diagnostics/v1");
  const auto& data = (*envelope)["data"];
  EXPECT_EQ(data["schema"], "zanthera.enhanced-diagnostics/v1");
  EXPECT_EQ(data["platform"], "linux/amd64");
  ASSERT_EQ(data["results"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data["results"][i]["profile_id"], plan.candidates(int(i)).profile_id());
    // Results keep the order of the candidates, so the index separates the three good ones from
    // the two with the wrong password.
    EXPECT_EQ(data["results"][i]["status"], i < 3 ? "passed" : "failed") << data["results"][i].dump();
  }
  EXPECT_EQ(data["results"][3]["failure_stage"], "dial");
  EXPECT_EQ(data["results"][4]["failure_stage"], "dial");
  EXPECT_LE(data["started_unix_ms"].get<int64_t>(), data["completed_unix_ms"].get<int64_t>());
  // All three servers are on 127.0.0.1: one network, one trace.
  EXPECT_EQ(traced_, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(data["route_traces"].size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(ResultPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = testsupport::ReadAll(ResultPath());
  auto stored = decodeEnhancedDiagnosticRun(file);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Decoding and encoding again must give the same bytes, so the file holds nothing that the
  // decoder ignores.
  EXPECT_EQ(file, encodeEnhancedDiagnosticRun(*stored));
  EXPECT_EQ(enhancedDiagnosticRunJSON(*stored), data);
  // The plan's passwords and route tickets, then the wrong password: each is looked for in the
  // log, both output streams and the stored file.
  for (const std::string secret : {zantheraclient::testutil::EnhancedEchoServers::kPassword,
                                   zantheraclient::testutil::EnhancedEchoServers::kSalamander,
                                   zantheraclient::testutil::EnhancedEchoServers::kTicket,
                                   zantheraclient::testutil::EnhancedEchoServers::kQUICTicket, kWrongPassword}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    EXPECT_EQ(file.find(secret), std::string::npos);
  }
  // No temporary file is left beside it.
  int entries = 0;
  // Counts names that start with a dot; the iterator itself leaves out the entries for the
  // directory and its parent.
  for (const auto& e : fs::directory_iterator(state_)) entries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 0);
}

// The plan expires during the second of three candidates: the second is
// cut short, the third cannot start, and all three still have a result.
TEST_F(EnhancedCommand, ExpiryMidPlanStillYieldsEveryResult) {
  // At 5 s for each candidate three need at least 15 s, so a plan that lives for 12 s cannot see
  // them all through.
  Serve(PlanFor({"anytls-v2", "stls-go-v1", "hy2-h3-v1"}, 12));
  auto r = Run({"doctor", "--enhanced"});
  // An expiry on the way is not an error of the command, so the run is still stored.
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  auto stored = decodeEnhancedDiagnosticRun(testsupport::ReadAll(ResultPath()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->results.size(), 3u);
  EXPECT_EQ(stored->results[0].status, "passed");
  EXPECT_EQ(stored->results[1].failure_stage, "cancelled");
  // Packets sent tell a candidate cut short from one that never started, whose line below reads
  // 0/0.
  EXPECT_GT(stored->results[1].sent, 0u);
  EXPECT_EQ(stored->results[2].status, "failed");
  EXPECT_EQ(stored->results[2].failure_stage, "dial");
  const auto& a = stored->results[0];
  const auto& b = stored->results[1];
  const auto& c = stored->results[2];
  // Counts and gaps differ from run to run and are taken from the stored file, while 100.00% is
  // fixed for the one that passed. The format 6.2f pads to six columns, so 97.5 prints as a space
  // and 97.50.
  const std::string want = "enhanced diagnostics completed: 3 profiles, 1 route traces\n" +
                           fmt::format("  anytls-v2            passed   100.00% ({}/{}), max gap {} ms\n", a.received,
                                       a.sent, a.longest_gap_ms) +
                           fmt::format("  stls-go-v1           failed   {:6.2f}% ({}/{}), max gap {} ms\n",
                                       b.delivery_pct, b.received, b.sent, b.longest_gap_ms) +
                           fmt::format("  hy2-h3-v1            failed     0.00% (0/0), max gap 0 ms\n") +
                           "results remain local until you choose Send diagnostics\n";
  EXPECT_EQ(r.out, want);
  (void)c;
}

// Refusals come before any carrier runs, and nothing is written.
TEST_F(EnhancedCommand, RefusalsWriteNothing) {
  auto plan = PlanFor({"anytls-v2"});
  // The first refusal is one step over a bound: 513 packets per second where 512 is the most.
  plan.set_packets_per_second(513);
  Serve(plan);
  auto r = Run({"doctor", "--enhanced"});
  // The exit status is the code of the validation error.
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "zanthera: the enhanced diagnostic plan is missing or outside its safety bounds\n");
  EXPECT_FALSE(fs::exists(ResultPath()));

  plan = PlanFor({"anytls-v2"});
  // The second breaks a candidate instead: anytls-v2 belongs to TRANSPORT_WG_TLS.
  plan.mutable_candidates(0)->set_transport(v1::TRANSPORT_WG_QUIC);
  Serve(plan);
  r = Run({"--json", "doctor", "--enhanced"});
  EXPECT_EQ(r.status, 7);
  // With --json the message is looked for on stdout, in place of stderr.
  EXPECT_NE(r.out.find("the enhanced diagnostic plan contains an invalid carrier candidate"), std::string::npos);
  EXPECT_FALSE(fs::exists(ResultPath()));

  // This reply takes the place of the served plan, so the command gets an error and no plan to
  // validate.
  cp_->On(std::string(zantherav1connect::kDeviceServiceGetEnhancedDiagnosticPlanProcedure),
          Reply::Error(connect::Code::kPermissionDenied, "not for this device"));
  r = Run({"doctor", "--enhanced"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "zanthera: not for this device\n");
  EXPECT_FALSE(fs::exists(ResultPath()));
  // Checked once at the end, as traced_ gathers the targets of all three runs.
  EXPECT_TRUE(traced_.empty());
}

TEST_F(EnhancedCommand, NeedsARegisteredDevice) {
  auto identity = zantheraclient::LoadOrCreate(state_);
  ASSERT_TRUE(identity);
  identity->WorkerID.clear();
  ASSERT_TRUE(identity->Save(state_));
  auto r = Run({"doctor", "--enhanced"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zanthera: enhanced diagnostics requires a registered device (connect this device once, then retry)\n");
  // The check comes before the plan is asked for: the control plane saw no request.
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

}  // namespace
}  // namespace zanthera::cmd

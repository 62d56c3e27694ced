#include "device/tunnel/diagnostic/enhanced_run.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/tunnel/diagnostic/enhanced_echo_servers_test.h"
#include "device/tunnel/diagnostic/enhanced_result_json.h"
#include "testing/support/loopback_listener.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using carrierprofile::Transport;

EnhancedCandidateRun Valid() {
  return {.Transport = Transport::kWGTLS,
          .ProfileID = "stls-go-v1",
          .Server = "127.0.0.1:1",
          .ServerName = "localhost",
          .CarrierPassword = "pw",
          .RouteTicket = "t",
          .Duration = 1s,
          .PacketBytes = 64,
          .PacketsPerSecond = 10,
          .LogicalFlows = 1};
}

// Numbers out of range, a transport that is neither stream nor datagram,
// and an unusable datagram configuration stop before anything is dialled,
// with zero counters.
TEST(EnhancedRun, PlanFailuresRunNothing) {
  struct Case {
    const char* name;
    std::function<void(EnhancedCandidateRun&)> change;
  };
  const std::vector<Case> cases = {
      {"63-byte packets", [](auto& r) { r.PacketBytes = 63; }},
      {"2049-byte packets", [](auto& r) { r.PacketBytes = 2049; }},
      {"0 packets per second", [](auto& r) { r.PacketsPerSecond = 0; }},
      {"513 packets per second", [](auto& r) { r.PacketsPerSecond = 513; }},
      {"0 flows", [](auto& r) { r.LogicalFlows = 0; }},
      {"33 flows", [](auto& r) { r.LogicalFlows = 33; }},
      {"zero duration", [](auto& r) { r.Duration = 0s; }},
      {"over 35 minutes", [](auto& r) { r.Duration = 2100s + 1ns; }},
      {"WG_UDP", [](auto& r) { r.Transport = Transport::kWGUDP; }},
      {"unspecified", [](auto& r) { r.Transport = Transport::kUnspecified; }},
      {"datagram ticket without .zaq",
       [](auto& r) {
         r.Transport = Transport::kWGQUIC;
         r.ProfileID = "hy2-h3-v1";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnhancedCandidateRun r = Valid();
    c.change(r);
    const auto res = RunEnhancedDiagnosticCandidate(core::Background(), r);
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.failure_stage, "plan");
    EXPECT_EQ(res.profile_id, r.ProfileID);
    EXPECT_EQ(res.duration_ms, 0);
    EXPECT_EQ(res.sent, 0u);
    EXPECT_EQ(res.received, 0u);
  }
  EXPECT_EQ(RunEnhancedDiagnosticCandidate(core::Background(),
                                           [] {
                                             auto r = Valid();
                                             r.Transport = Transport::kWGUDP;
                                             return r;
                                           }())
                .transport,
            "TRANSPORT_WG_UDP");
}

// Dials that cannot succeed are "dial": the platform's refusal of the
// browser carrier, a port nobody listens on, a stream carrier that never
// answers its handshake within the set-up limit of the plan's context.
TEST(EnhancedRun, DialFailures) {
  const uint16_t refused = [] {
    testsupport::LoopbackListener l;
    return l.port;
  }();
  testsupport::LoopbackListener silent;  // accepts in the kernel, never answers
  struct Case {
    const char* name;
    std::function<void(EnhancedCandidateRun&)> change;
  };
  const std::vector<Case> cases = {
      {"naive-h2-v1", [](auto& r) { r.ProfileID = "naive-h2-v1"; }},
      {"refused stls", [&](auto& r) { r.Server = fmt::format("127.0.0.1:{}", refused); }},
      {"refused anytls",
       [&](auto& r) {
         r.ProfileID = "anytls-v2";
         r.Server = fmt::format("127.0.0.1:{}", refused);
       }},
      {"silent server", [&](auto& r) { r.Server = fmt::format("127.0.0.1:{}", silent.port); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnhancedCandidateRun r = Valid();
    c.change(r);
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 1500ms);
    const auto began = core::MonoNow();
    const auto res = RunEnhancedDiagnosticCandidate(ctx, r);
    cancel();
    EXPECT_LT(core::MonoNow() - began, 5s);
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.failure_stage, "dial");
    EXPECT_EQ(res.duration_ms, 0);
    EXPECT_EQ(res.sent, 0u);
  }
}

TEST(EnhancedTLSConfig, MinimumTLS13UnlessSet) {
  EXPECT_EQ(enhancedTLSConfig(std::nullopt).MinVersion, net::kVersionTLS13);
  const auto copy = enhancedTLSConfig(net::TLSConfig{.ServerName = "x", .RootCAs = "pem"});
  EXPECT_EQ(copy.MinVersion, net::kVersionTLS13);
  EXPECT_EQ(copy.RootCAs, "pem");
  EXPECT_EQ(copy.ServerName, "x");
  EXPECT_EQ(enhancedTLSConfig(net::TLSConfig{.MinVersion = net::kVersionTLS12}).MinVersion, net::kVersionTLS12);
}

// The datagram loop hands every non-empty packet on, skips empty ones and
// stops at the receive function's first failure.
TEST(ReceiveEnhancedPackets, UntilTheFirstFailure) {
  const auto start = core::MonoNow();
  std::deque<std::vector<uint8_t>> queue = {makeEnhancedDiagnosticPacket(64, 0, 0, start),
                                            {},
                                            makeEnhancedDiagnosticPacket(64, 1, 1, start),
                                            makeEnhancedDiagnosticPacket(64, 1, 1, start)};
  int calls = 0;
  platform::wireguard::ReceiveFunc receive = [&](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                 std::span<platform::wireguard::EndpointPtr>) -> core::Result<size_t> {
    ++calls;
    if (queue.empty()) return core::Fail(core::NetClosed());
    EXPECT_EQ(bufs[0].size(), 2048u);
    auto p = std::move(queue.front());
    queue.pop_front();
    std::copy(p.begin(), p.end(), bufs[0].begin());
    sizes[0] = p.size();
    return size_t{1};
  };
  enhancedReceiver rx(10, 2);
  rx.MarkSent(2);
  receiveEnhancedPackets(receive, rx);
  EXPECT_EQ(calls, 5);
  const auto c = rx.Snapshot();
  EXPECT_EQ(c.received, 2u);
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.flowsSeen, 2);
}

TEST(EnhancedResultJSON, KeysInOrderAndBack) {
  EnhancedDiagnosticResult r{.profile_id = "anytls-v2",
                             .transport = "TRANSPORT_WG_TLS",
                             .status = "degraded",
                             .duration_ms = 12034,
                             .sent = 1000,
                             .received = 989,
                             .duplicates = 3,
                             .delivery_pct = 98.9,
                             .longest_gap_ms = 40,
                             .flows_seen = 4};
  auto j = EnhancedResultToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"profile_id", "transport", "status", "duration_ms", "sent", "received",
                                            "duplicates", "delivery_pct", "longest_gap_ms", "flows_seen"}));
  r.failure_stage = "cancelled";
  j = EnhancedResultToJSON(r);
  EXPECT_EQ(std::next(j.begin(), 3).key(), "failure_stage");
  auto back = EnhancedResultFromJSON(j);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EnhancedResultToJSON(*back), j);
  j["sent"] = "many";
  EXPECT_FALSE(EnhancedResultFromJSON(j));
}

// The project's own carrier servers with echoes behind them, on loopback.
class EnhancedRunEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = world_.Start();
    ASSERT_TRUE(r) << r.error().Message();
  }
  testutil::EnhancedEchoServers world_;
};

// Each carrier the client can run carries the whole schedule there and
// back: every packet once, every flow, nothing lost.
TEST_F(EnhancedRunEcho, EveryCarrierPasses) {
  for (const auto& profile : SupportedEnhancedDiagnosticProfileIDs()) {
    SCOPED_TRACE(profile);
    auto run = world_.Candidate(profile);
    const auto res = RunEnhancedDiagnosticCandidate(core::Background(), run);
    EXPECT_EQ(res.status, "passed") << res.failure_stage;
    EXPECT_EQ(res.failure_stage, "");
    EXPECT_EQ(res.profile_id, profile);
    EXPECT_EQ(res.transport, profile.starts_with("hy2") ? "TRANSPORT_WG_QUIC" : "TRANSPORT_WG_TLS");
    // One tick every 20 ms for 1 s. A loaded machine drops the ticks it
    // wakes too late for (36 of 50 seen); a schedule that stops or starts
    // over at a late wake-up sends only a handful.
    EXPECT_GE(res.sent, 25u);
    EXPECT_LE(res.sent, 50u);
    EXPECT_EQ(res.received, res.sent);
    EXPECT_EQ(res.duplicates, 0u);
    EXPECT_EQ(res.delivery_pct, 100);
    EXPECT_EQ(res.flows_seen, 4);
    // The schedule, then 2 s for late echoes.
    EXPECT_GE(res.duration_ms, 3000);
    EXPECT_LT(res.duration_ms, 8000);
  }
}

// Full-size packets of the largest plan fit both carriers.
TEST_F(EnhancedRunEcho, LargestPacketsCrossBothKinds) {
  for (const char* profile : {"stls-go-v1", "hy2-salamander-v1"}) {
    SCOPED_TRACE(profile);
    auto run = world_.Candidate(profile);
    run.PacketBytes = 2048;
    run.PacketsPerSecond = 100;
    run.LogicalFlows = 32;
    const auto res = RunEnhancedDiagnosticCandidate(core::Background(), run);
    EXPECT_EQ(res.status, "passed") << res.failure_stage;
    EXPECT_EQ(res.received, res.sent);
    EXPECT_EQ(res.flows_seen, 32);
  }
}

// An echo that answers twice and forges sequence numbers and flows: the
// copies count as duplicates, the forgeries for nothing.
TEST_F(EnhancedRunEcho, HostileEchoCannotInflateDelivery) {
  auto run = world_.Candidate("stls-go-v1");
  run.RouteTicket = "ticket-hostile";
  const auto res = RunEnhancedDiagnosticCandidate(core::Background(), run);
  EXPECT_EQ(res.status, "passed") << res.failure_stage;
  ASSERT_GT(res.sent, 0u);
  EXPECT_EQ(res.received, res.sent);
  EXPECT_LE(res.delivery_pct, 100);
  EXPECT_EQ(res.delivery_pct, 100);
  // Every packet came back twice; a forged next number that arrived after
  // its packet went out takes that packet's place and makes its echo a copy.
  EXPECT_GE(res.duplicates, res.sent);
  EXPECT_LE(res.duplicates, 2 * res.sent);
  EXPECT_EQ(res.flows_seen, 4);
}

TEST_F(EnhancedRunEcho, NothingBackIsNoEcho) {
  auto run = world_.Candidate("stls-go-v1");
  run.RouteTicket = "ticket-silent";
  const auto res = RunEnhancedDiagnosticCandidate(core::Background(), run);
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.failure_stage, "no_echo");
  EXPECT_GE(res.sent, 25u);  // the whole schedule, less what a loaded machine drops
  EXPECT_LE(res.sent, 50u);
  EXPECT_EQ(res.received, 0u);
  EXPECT_EQ(res.delivery_pct, 0);
}

// The plan's end in the middle of the schedule: "cancelled", with what was
// counted until then, and no wait for late echoes.
TEST_F(EnhancedRunEcho, CancelledMidScheduleKeepsItsCounters) {
  for (const char* profile : {"anytls-v2", "hy2-h3-v1"}) {
    SCOPED_TRACE(profile);
    auto run = world_.Candidate(profile);
    run.Duration = 10s;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 1500ms);
    const auto res = RunEnhancedDiagnosticCandidate(ctx, run);
    cancel();
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.failure_stage, "cancelled");
    EXPECT_GT(res.sent, 10u);
    EXPECT_LT(res.sent, 80u);
    EXPECT_GT(res.received, 0u);
    EXPECT_LE(res.received, res.sent);
    EXPECT_LT(res.duration_ms, 4000);
  }
}

// A wrong carrier password fails the set-up where the handshake proves
// the password (ShadowTLS, Hysteria2). An AnyTLS server drops the
// connection without a word, which the client learns at its first send.
TEST_F(EnhancedRunEcho, WrongPassword) {
  for (const char* profile : {"stls-go-v1", "anytls-v2", "hy2-h3-v1"}) {
    SCOPED_TRACE(profile);
    auto run = world_.Candidate(profile);
    run.CarrierPassword = "wrong";
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
    const auto res = RunEnhancedDiagnosticCandidate(ctx, run);
    cancel();
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.received, 0u);
    if (std::string_view(profile) == "anytls-v2") {
      EXPECT_TRUE(res.failure_stage == "closed" || res.failure_stage == "write") << res.failure_stage;
    } else {
      EXPECT_EQ(res.failure_stage, "dial");
      EXPECT_EQ(res.sent, 0u);
    }
  }
}

}  // namespace
}  // namespace zanthera::zantheraclient

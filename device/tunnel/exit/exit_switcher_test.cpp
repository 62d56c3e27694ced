/*
 * Steps the switcher through generations against scripted carriers, chosen by endpoint host, and a
 * fake clock. A Grant becomes a config response, ApplyResponse takes it, and the tests read the
 * outcome from the observations, the dialers' authorities and the carriers' counters. Probes and
 * retirements run on real threads, so a test waits until the thread sleeps on the clock before it
 * advances time, and polls for what the thread does next.
 */
#include "device/tunnel/exit/exit_switcher.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "device/tunnel/exit/exit_fake_carrier_test.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using namespace exittest;

// Base for ticket expiry, which ToProto sets one hour later, at 1,700,003,600.
constexpr int64_t kStart = 1'700'000'000;

// The defaults describe a working generation 7 on host g7; tests override just what they are
// about. An empty password makes the dialer refuse the grant.
struct Grant {
  uint64_t generation = 7;
  std::string host = "g7";  // the one endpoint
  std::string status = "ready";
  std::string password = "pw";
  std::string desired_region, actual_region;
  int mode = kExitModeWorker;
  std::string message;
};

// Desired and actual mode are always equal here, while the two regions are set separately so a
// test can make them differ.
v1::InternetExitAuthority ToProto(const Grant& g) {
  v1::InternetExitAuthority m;
  m.set_desired_mode(static_cast<v1::InternetExitMode>(g.mode));
  m.set_actual_mode(static_cast<v1::InternetExitMode>(g.mode));
  m.set_desired_region(g.desired_region);
  m.set_actual_region(g.actual_region);
  m.set_generation(g.generation);
  m.set_status(g.status);
  m.set_status_message(g.message);
  // Generic because the edge and worker routes are different message types with the same setters.
  auto fill = [&](auto* r) {
    *r->add_endpoints() = TLSEndpoint(g.host);
    r->set_route_ticket("ticket");
    r->set_expires_unix(kStart + 3600);
    r->set_carrier_password(g.password);
  };
  // Exactly one route is filled, the one matching the mode; a mode other than edge gets the worker
  // route.
  if (g.mode == kExitModeEdge) {
    m.mutable_edge()->set_edge_node_id("edge_1");
    fill(m.mutable_edge());
  } else {
    m.mutable_worker()->set_worker_id("wkr_1");
    fill(m.mutable_worker());
  }
  return m;
}

// Without a candidate the field stays unset, which ApplyResponse treats as an offer withdrawn.
v1::GetNetworkConfigResponse Response(const Grant& inforce, std::optional<Grant> candidate = std::nullopt) {
  v1::GetNetworkConfigResponse r;
  *r.mutable_internet_exit_authority() = ToProto(inforce);
  if (candidate) *r.mutable_internet_exit_candidate_authority() = ToProto(*candidate);
  return r;
}

// The dialer factory captures this, so a world must stay where it was built and must outlive the
// switcher's threads.
struct SwitcherWorld {
  core::FakeClock clock;
  net::Runtime rt{1};
  FakeCarrierWorld carriers;
  std::shared_ptr<ExitSwitcher> sw;

  SwitcherWorld() {
    // Response code 0 accepts the flow. The qualified name is needed because plain Response finds
    // the function above, which builds a config response.
    carriers.repeat_by_host["g7"] = Opening{.response = exittest::Response(0)};
    // The timeouts keep their defaults of 15 s, 500 ms and 30 s; the clock steps in the tests
    // depend on them.
    sw = NewExitSwitcher({.readinessAddress = "ready.test:443",
                          .newDialer = [this] { return NewExitDialer({.newProvider = carriers.Factory()}); },
                          .executor = rt.Executor()});
  }
  // Joins the probe and drain threads while the clock, runtime and carriers they use still exist.
  ~SwitcherWorld() { sw->Close(); }
  // Does not wait, so it fits outcomes queued by ApplyResponse itself; for a probe's outcome use
  // NextObservation.
  std::vector<v1::InternetExitObserved> Drain() {
    std::vector<v1::InternetExitObserved> out;
    while (auto o = sw->TakeObservation()) out.push_back(*o);
    return out;
  }
  // If nothing arrives in time the test is marked failed and gets an empty message, so the
  // caller's checks still run.
  v1::InternetExitObserved NextObservation() {
    std::optional<v1::InternetExitObserved> o;
    EXPECT_TRUE(testsupport::WaitFor([&] { return (o = sw->TakeObservation()).has_value(); }));
    return o.value_or(v1::InternetExitObserved{});
  }
};

TEST(ExitSwitcher, SameGenerationCandidateIsDiscardedUnprobed) {
  SwitcherWorld w;
  // A null response still reaches the active dialer, as an authority that gives no exit.
  ASSERT_TRUE(w.sw->ApplyResponse(nullptr).error().Is(ExitUnavailableError()));
  EXPECT_EQ(w.sw->State(), std::make_tuple(std::string("worker"), std::string(), std::string("unavailable")));
  Grant g7;
  auto plain = Response(g7);
  // Applied first so that 7 is already active when it is also offered as the candidate.
  ASSERT_TRUE(w.sw->ApplyResponse(&plain));
  auto resp = Response(g7, g7);
  ASSERT_TRUE(w.sw->ApplyResponse(&resp));
  EXPECT_EQ(w.sw->Candidate(), nullptr);
  EXPECT_EQ(w.carriers.made, 1);  // only the active dialer's provider
  // Each opened stream adds a budget, so an empty list shows that no probe dialed.
  EXPECT_TRUE(w.carriers.At("g7")->budgets.empty());
  EXPECT_TRUE(w.Drain().empty());
  EXPECT_EQ(std::get<2>(w.sw->State()), "ready");
}

TEST(ExitSwitcher, FailingCandidateIsReportedOnceAndNotRetried) {
  SwitcherWorld w;
  w.carriers.repeat_by_host["g8"] = Opening{.error = "carrier g8 unreachable"};
  Grant g7, g8{.generation = 8, .host = "g8"};
  auto resp = Response(g7, g8);
  ASSERT_TRUE(w.sw->ApplyResponse(&resp));
  ASSERT_NE(w.sw->Candidate(), nullptr);
  // The probe retries every 500 ms until its 15 s are over.
  auto g8p = w.carriers.At("g8");
  // Takes the provider's mutex because the probe's thread opens streams while the test counts
  // them.
  auto opens = [&] {
    std::lock_guard l(g8p->mu);
    return g8p->budgets.size();
  };
  for (size_t i = 1; i <= 30; ++i) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return opens() >= i; })) << i;
    // Advancing before the probe sleeps would start its wait from the later time and break the
    // count. Thirty steps of 500 ms make up the 15 s.
    ASSERT_TRUE(w.clock.AwaitSleepers(1)) << i;
    w.clock.Advance(500ms);
  }
  const auto o = w.NextObservation();
  EXPECT_EQ(o.generation(), 8u);
  EXPECT_EQ(o.status(), "unavailable");
  EXPECT_NE(o.status_message().find("carrier g8 unreachable"), std::string::npos) << o.status_message();
  EXPECT_EQ(opens(), 30u);  // at 0, 0.5, ... 14.5 s
  EXPECT_EQ(w.sw->Candidate(), nullptr);
  EXPECT_EQ(w.sw->Active()->Authority().Generation, 7u);
  // An unchanged count shows that no dialer with a provider was built for the refused generation.
  const int made = w.carriers.made;
  ASSERT_TRUE(w.sw->ApplyResponse(&resp));  // the failed generation again
  EXPECT_EQ(w.sw->Candidate(), nullptr);
  EXPECT_EQ(w.carriers.made, made);
  // The refusal covers generation 8 alone, so 9 is tried.
  Grant g9{.generation = 9, .host = "g9"};
  auto newer = Response(g7, g9);
  ASSERT_TRUE(w.sw->ApplyResponse(&newer));
  EXPECT_NE(w.sw->Candidate(), nullptr);
  EXPECT_TRUE(w.Drain().empty());
}

TEST(ExitSwitcher, CutoverHoldsUntilConfirmedAndDrainsTheOld) {
  SwitcherWorld w;
  w.carriers.repeat_by_host["g8"] = Opening{.response = exittest::Response(0)};
  Grant g7, g8{.generation = 8, .host = "g8"};
  auto first = Response(g7);
  ASSERT_TRUE(w.sw->ApplyResponse(&first));
  auto old = w.sw->Active();
  // Opened through generation 7 before the cutover, to check that the drain leaves it open.
  auto flow = Drive(w.sw->DialContext(core::Background(), "tcp", "long.test:80"));
  ASSERT_TRUE(flow);
  auto offer = Response(g7, g8);
  ASSERT_TRUE(w.sw->ApplyResponse(&offer));
  // The outcome is published after the swap, so once it is here the active dialer is already the
  // new one.
  const auto o = w.NextObservation();
  EXPECT_EQ(o.status(), "ready");
  EXPECT_EQ(o.status_message(), "");
  EXPECT_EQ(o.generation(), 8u);
  // The probe's request: version 1, TCP, address type 3 for a name, and length 10 for ready.test.
  EXPECT_EQ(w.carriers.At("g8")->streams.at(0)->written.substr(0, 4), std::string("\x01\x01\x03\x0a", 4));
  ASSERT_EQ(w.sw->Active()->Authority().Generation, 8u);
  // Responses still naming 7 leave the committed 8 in place.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.sw->ApplyResponse(&first));
    EXPECT_EQ(w.sw->Active()->Authority().Generation, 8u);
  }
  // The old generation drains for 30 s; its flow goes on meanwhile.
  auto g7p = w.carriers.At("g7");
  // The retirement thread must be asleep before time moves; then 29 s falls just short of the
  // drain time and one more second reaches it.
  ASSERT_TRUE(w.clock.AwaitSleepers(1));
  w.clock.Advance(29s);
  EXPECT_EQ(g7p->closes, 0);
  EXPECT_FALSE(w.carriers.At("g7")->streams.at(0)->closed);
  EXPECT_EQ(old->Authority().Status, "ready");
  w.clock.Advance(1s);
  // The retirement happens on another thread, so its effect is polled for.
  EXPECT_TRUE(testsupport::WaitFor([&] { return old->Authority().Status == "unavailable"; }));
  EXPECT_EQ(g7p->closes, 1);
  EXPECT_EQ(old->Authority().StatusMessage, "Internet Exit generation retired after cutover");
  // Once 8 is confirmed, later responses apply again.
  auto confirmed = Response(g8);
  ASSERT_TRUE(w.sw->ApplyResponse(&confirmed));
  // Generations are compared for equality, not order, so the lower 7 applies once the hold on 8 is
  // gone.
  ASSERT_TRUE(w.sw->ApplyResponse(&first));
  EXPECT_EQ(w.sw->Active()->Authority().Generation, 7u);
}

// The empty password makes each candidate fail while it is applied, so the outcome is queued on
// this thread, with no probe or clock step. Five failures, 8 to 12, go into a queue of four, and
// m8 is lost.
TEST(ExitSwitcher, ObservationQueueKeepsTheLastFour) {
  SwitcherWorld w;
  Grant g7;
  for (uint64_t gen = 8; gen <= 12; ++gen) {
    Grant bad{
        .generation = gen, .host = "g" + std::to_string(gen), .password = "", .message = "m" + std::to_string(gen)};
    auto resp = Response(g7, bad);
    ASSERT_TRUE(w.sw->ApplyResponse(&resp));
  }
  std::vector<std::string> got;
  for (const auto& o : w.Drain()) got.push_back(o.status() + " " + o.status_message());
  EXPECT_EQ(got, (std::vector<std::string>{"unavailable m9", "unavailable m10", "unavailable m11", "unavailable m12"}));
}

// Covers the three readings of a region: a candidate under way, a wanted region with nothing being
// tried, and no difference at all. Each case gets a new world so no generation carries over.
TEST(ExitSwitcher, PendingRegion) {
  struct Case {
    const char* name;
    Grant active;
    std::optional<Grant> candidate;
    std::string pending;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"candidate aims elsewhere",
       {.desired_region = "B", .actual_region = "B", .mode = kExitModeEdge},
       Grant{.generation = 8, .host = "g8", .desired_region = "A", .actual_region = "A", .mode = kExitModeEdge},
       "A",
       false},
      {"asked for A, running B, nothing tried",
       {.desired_region = "A", .actual_region = "B", .mode = kExitModeEdge},
       std::nullopt,
       "A",
       true},
      {"asked for and running B",
       {.desired_region = "B", .actual_region = "B", .mode = kExitModeEdge},
       std::nullopt,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitcherWorld w;
    // The clock stands still, so the probe cannot reach its timeout and the candidate is still
    // there when the state is read.
    w.carriers.repeat_by_host["g8"] = Opening{.error = "slow"};  // the probe keeps trying
    auto resp = Response(c.active, c.candidate);
    ASSERT_TRUE(w.sw->ApplyResponse(&resp));
    const auto ie = w.sw->InternetExit();
    EXPECT_EQ(ie.status, "ready");
    EXPECT_EQ(ie.via, "edge");
    EXPECT_EQ(ie.pending_region, c.pending);
    EXPECT_EQ(ie.pending_failed, c.failed);
  }
}

// Close retires the active dialer before it returns, so the old authority and the close count are
// checked without waiting. The fixture's destructor then closes a second time, which must not
// close the provider again.
TEST(ExitSwitcher, CloseRefusesEveryFlow) {
  SwitcherWorld w;
  Grant g7;
  auto resp = Response(g7);
  ASSERT_TRUE(w.sw->ApplyResponse(&resp));
  auto old = w.sw->Active();
  ASSERT_TRUE(Drive(w.sw->DialContext(core::Background(), "tcp", "a.test:80")));
  w.sw->Close();
  EXPECT_EQ(old->Authority().StatusMessage, "Internet Exit switcher closed");
  EXPECT_EQ(w.carriers.At("g7")->closes, 1);
  // This dial goes to the replacement dialer that Close put in place, which has no authority.
  auto r = Drive(w.sw->DialContext(core::Background(), "tcp", "a.test:80"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ExitUnavailableError()));
}

}  // namespace
}  // namespace zanthera::zantheraclient

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using namespace exittest;

asio::awaitable<core::Result<std::string>> DatagramRoundTrip(std::shared_ptr<ExitFlowDialer> d) {
  // A literal address, so DialUDP can parse it and the reply carries it as its sender. The last
  // argument is not used by the dialer.
  auto dial = d->DialUDP(core::Background(), "[2001:db8::1]:53", "127.0.0.1:5000");
  auto conn = co_await std::move(dial);
  if (!conn) co_return core::Fail(conn.error());
  const std::string q = "abc";
  if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(q))); !w) co_return core::Fail(w.error());
  // Must hold the whole datagram: a longer one is an error, not a truncated read.
  std::array<std::byte, 16> buf{};
  auto got = co_await (*conn)->Read(buf);
  if (!got) co_return core::Fail(got.error());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), got->n) + " from " + got->from.String();
}

TEST(ExitFlowDialer, CarriesDatagramsAndRefusesWithoutAuthority) {
  SwitcherWorld w;
  auto flows = std::make_shared<ExitFlowDialer>(w.sw);
  // No response has been applied yet, so the active dialer has no authority to dial with.
  auto refused = Drive(flows->DialTCP(core::Background(), "example.com:443", "127.0.0.1:5000"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ExitUnavailableError()));
  // Replaces the fixture's script for g7: acceptance, then one datagram of length 2. The explicit
  // size is needed because the literal begins with a zero byte.
  w.carriers.repeat_by_host["g7"] = Opening{.response = exittest::Response(0) + std::string("\x00\x02hi", 4)};
  Grant g7;
  auto resp = Response(g7);
  ASSERT_TRUE(w.sw->ApplyResponse(&resp));
  auto r = Drive(DatagramRoundTrip(flows));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "hi from [2001:db8::1]:53");
  const std::string written = w.carriers.At("g7")->streams.at(0)->written;
  EXPECT_EQ(written.substr(0, 2), std::string("\x01\x02", 2));  // the UDP exit request
  // The sent frame is the length 3 and then abc. The literal is split because a, b and c are hex
  // digits and would be read as part of the \x03 escape.
  EXPECT_EQ(written.substr(written.size() - 5), std::string("\x00\x03"
                                                            "abc",
                                                            5));
}

}  // namespace
}  // namespace zanthera::zantheraclient

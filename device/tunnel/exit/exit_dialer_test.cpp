/*
 * Drives the exit dialer through scripted carriers and a fake clock, so that budgets, expiry and
 * failure timing can be checked to the exact value without a network. A test usually applies an
 * authority, which makes the dialer ask the factory for providers, then looks up a provider by
 * host, scripts its answers and dials. The dial's result is compared with what the fake recorded:
 * opens, bytes written, closes and discards. The authority must be applied before a provider is
 * looked up, because the lookup throws for a host that has none yet.
 */
#include "device/tunnel/exit/exit_dialer.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "device/tunnel/carriers/route_ticket.h"
#include "device/tunnel/exit/exit_fake_carrier_test.h"
#include "device/tunnel/exit/exit_wire.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using namespace exittest;

constexpr int64_t kStart = 1'700'000'000;  // the fake clock's first second

// Built anew for each table row, so no flow outcome or provider leaks from one case into the next.
// The factory given to the dialer points into carriers, so carriers must stay declared before
// dialer: members are destroyed in reverse order and the dialer goes first.
struct DialerWorld {
  core::FakeClock clock;
  FakeCarrierWorld carriers;
  std::shared_ptr<ExitDialer> dialer;

  // The budget rows below count on these defaults: 3 s for a Worker exit and 12 s when the actual
  // mode is edge.
  explicit DialerWorld(std::chrono::nanoseconds budget = 3s, std::chrono::nanoseconds edge = 12s) {
    dialer = NewExitDialer({.dialTimeout = budget, .managedEdgeDialTimeout = edge, .newProvider = carriers.Factory()});
  }
  // Runs the dial to its end on a private io_context. A held opening would block here for good, so
  // a test that holds one must drive its own io_context.
  core::Result<std::unique_ptr<net::Stream>> Dial(std::string network = "tcp", std::string addr = "example.com:443") {
    return Drive(dialer->DialContext(core::Background(), std::move(network), std::move(addr)));
  }
};

using StateTuple = std::tuple<std::string, std::string, std::string>;

// Each row damages one part of a complete authority and checks four things together: the error
// returned by Apply, the reported state, the stored message, and whether the route survives. A
// refused authority is still recorded in a reduced form, so its status and message can be read
// although nothing can be dialed.
TEST(ExitDialerApply, InstallsOrReducesTheAuthority) {
  struct Case {
    const char* name;
    std::function<void(ExitAuthority&)> change;  // of a complete ready authority; null: a new dialer
    std::string error;
    // Desired place, actual place and status, in that order. The actual place is empty unless the
    // status is "ready", while the desired one stays filled in.
    StateTuple state;
    std::string message;
    bool keeps_route;  // endpoints, ticket and password stay installed
  };
  // Returned as the error for a status other than ready, and also used as the stored message when
  // the authority brings none.
  const std::string blocked = "protected Internet Exit is unavailable; traffic is blocked";
  const std::string incomplete = "device Internet Exit: ready route has incomplete authority";
  const std::vector<Case> cases = {
      {"a new dialer", nullptr, "", {"worker", "", "unavailable"}, "waiting for Internet Exit authority", false},
      {"ready and complete",
       [](ExitAuthority& a) { a.StatusMessage = "ok"; },
       "",
       {"worker", "worker", "ready"},
       "ok",
       true},
      {"ready in a region",
       [](ExitAuthority& a) {
         // With a region set, the state shows the region in place of the mode name, hence "eu"
         // twice and no mention of the edge mode.
         a.DesiredMode = kExitModeEdge;
         a.ActualMode = kExitModeEdge;
         a.DesiredRegion = "eu";
         a.ActualRegion = "eu";
       },
       "",
       {"eu", "eu", "ready"},
       "",
       true},
      {"ready without a password",
       [](ExitAuthority& a) { a.CarrierPassword.clear(); },
       incomplete,
       {"worker", "", "unavailable"},
       incomplete + "; traffic is blocked",
       false},
      {"ready without an owner",
       [](ExitAuthority& a) { a.OwnerID.clear(); },
       incomplete,
       {"worker", "", "unavailable"},
       incomplete + "; traffic is blocked",
       false},
      {"ready but expiring this second",
       [](ExitAuthority& a) { a.ExpiresUnix = kStart; },
       incomplete,
       {"worker", "", "unavailable"},
       incomplete + "; traffic is blocked",
       false},
      {"ready with a message of its own",
       [](ExitAuthority& a) {
         // The missing ticket makes the authority incomplete, but its own message wins over the
         // generated "...; traffic is blocked" text. The returned error still names the real
         // cause.
         a.RouteTicket.clear();
         a.StatusMessage = "m";
       },
       incomplete,
       {"worker", "", "unavailable"},
       "m",
       false},
      {"ready with only QUIC endpoints",
       [](ExitAuthority& a) {
         // Ticket, owner, password and expiry are all still good here, so this row reaches the
         // endpoint check and gets its separate error instead of the "incomplete authority" one.
         a.Endpoints[0].set_transport(v1::TRANSPORT_WG_QUIC);
         a.Endpoints[0].clear_profile_id();
       },
       "device Internet Exit: ready route has no usable TLS endpoint",
       {"worker", "", "unavailable"},
       "device Internet Exit: ready route has no usable TLS endpoint; traffic is blocked",
       false},
      {"connecting without a message",
       [](ExitAuthority& a) { a.Status = "connecting"; },
       blocked,
       {"worker", "", "connecting"},
       blocked,
       false},
      {"an unknown status",
       [](ExitAuthority& a) {
         // An unrecognised status is reported as "unavailable" and not passed through, unlike
         // "connecting", which keeps its name. The message "why" is kept for display.
         a.Status = "paused";
         a.StatusMessage = "why";
       },
       blocked,
       {"worker", "", "unavailable"},
       "why",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerWorld w;
    // Without a change function Apply is skipped entirely, so the row sees the dialer as
    // constructed, before it has had any authority.
    if (c.change) {
      ExitAuthority a = ReadyAuthority(kStart, {TLSEndpoint("e1")});
      c.change(a);
      auto r = w.dialer->Apply(a);
      EXPECT_EQ(r ? "" : r.error().Message(), c.error);
    }
    EXPECT_EQ(w.dialer->State(), c.state);
    const ExitAuthority in = w.dialer->Authority();
    EXPECT_EQ(in.StatusMessage, c.message);
    // The expression is true only when all three parts are still installed, since a flow needs
    // each of them.
    EXPECT_EQ(!in.Endpoints.empty() && !in.RouteTicket.empty() && !in.CarrierPassword.empty(), c.keeps_route);
    EXPECT_EQ(w.dialer->Providers().size(), c.keeps_route ? 1u : 0u);
    // Nothing is scripted, so in the ready rows the fake fails with "carrier unreachable". That is
    // accepted: the point is that the dialer tried a carrier and did not refuse with the
    // unavailable error, which the other rows must get.
    auto flow = w.Dial();
    if (std::get<2>(c.state) == "ready") {
      EXPECT_TRUE(flow || !flow.error().Is(ExitUnavailableError()));
    } else {
      ASSERT_FALSE(flow);
      EXPECT_TRUE(flow.error().Is(ExitUnavailableError())) << flow.error().Message();
    }
  }
}

TEST(ExitDialerApply, ExpiryRefusesLaterFlows) {
  DialerWorld w;
  ExitAuthority a = ReadyAuthority(kStart, {TLSEndpoint("e1")});
  // One second of validity. The first dial at kStart succeeds; after the clock moves one second,
  // now equals the expiry and the dial is refused. The expiry second itself is therefore already
  // outside the valid time, and no new Apply is needed for it to take effect.
  a.ExpiresUnix = kStart + 1;
  ASSERT_TRUE(w.dialer->Apply(a));
  w.carriers.At("e1")->repeat = Opening{.response = Response(0)};
  EXPECT_TRUE(w.Dial());
  w.clock.Advance(1s);  // the current second equals the expiry
  auto r = w.Dial();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ExitUnavailableError()));
  EXPECT_EQ(w.dialer->State(), StateTuple("worker", "", "unavailable"));
  EXPECT_EQ(w.dialer->InternetExit().status, "unavailable");
}

// The first usable endpoint fixes the profile, and later endpoints with another profile are left
// out. With a (stls), b (anytls) and c (stls) the result is a, c; with b first it is b, c. The
// order given is the order kept.
TEST(ExitStreamEndpoints, KeepsTheFirstProfileInOrder) {
  auto quic = TLSEndpoint("q", 443, "");
  quic.set_transport(v1::TRANSPORT_WG_QUIC);
  auto no_sni = TLSEndpoint("n");
  no_sni.mutable_wg_tls()->clear_server_name();
  auto no_port = TLSEndpoint("p", 0);
  // An empty profile counts as the ShadowTLS one, so d both passes as usable and lets a, which
  // names that profile, stay in the list.
  auto no_profile = TLSEndpoint("d", 443, "");
  struct Case {
    const char* name;
    std::vector<v1::Endpoint> eps;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"stls, anytls, stls", {TLSEndpoint("a"), TLSEndpoint("b", 443, "anytls-v2"), TLSEndpoint("c")}, {"a", "c"}},
      {"anytls first",
       {TLSEndpoint("b", 443, "anytls-v2"), TLSEndpoint("a"), TLSEndpoint("c", 443, "anytls-v2")},
       {"b", "c"}},
      {"QUIC is never usable", {quic, TLSEndpoint("a")}, {"a"}},
      {"incomplete ones are skipped", {no_sni, no_port, TLSEndpoint("", 443), TLSEndpoint("a")}, {"a"}},
      {"no profile means ShadowTLS", {no_profile, TLSEndpoint("a")}, {"d", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitAuthority a;
    a.Endpoints = c.eps;
    std::vector<std::string> got;
    for (const auto& ep : ExitStreamEndpoints(a)) got.push_back(ep.host());
    EXPECT_EQ(got, c.hosts);
  }
}

// The rows fit a floor of 1.5 s per try: the budget limits how many endpoints are tried, and the
// tries share it evenly. 3 s over five endpoints gives two tries of 1.5 s, 12 s over ten gives
// eight of 1.5 s, and 12 s over three gives three of 4 s.
TEST(ExitDialerBudget, SplitsTheBudgetOverTries) {
  struct Case {
    const char* name;
    int endpoints;
    bool edge;
    int tries;
    std::chrono::nanoseconds each;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3 s over five endpoints", 5, false, 2, 1500ms,
       "device Worker exit: all 2 of 5 endpoint(s) failed, 1.5s each of a 3s budget: carrier unreachable"},
      {"3 s on one endpoint", 1, false, 1, 3s,
       "device Worker exit: all 1 of 1 endpoint(s) failed, 3s each of a 3s budget: carrier unreachable"},
      {"12 s for an edge over ten", 10, true, 8, 1500ms,
       "device Worker exit: all 8 of 10 endpoint(s) failed, 1.5s each of a 12s budget: carrier unreachable"},
      {"12 s for an edge over three", 3, true, 3, 4s,
       "device Worker exit: all 3 of 3 endpoint(s) failed, 4s each of a 12s budget: carrier unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerWorld w;
    std::vector<v1::Endpoint> eps;
    for (int i = 0; i < c.endpoints; ++i) eps.push_back(TLSEndpoint("e" + std::to_string(i)));
    ExitAuthority a = ReadyAuthority(kStart, eps);
    // Only the actual mode changes and the desired mode stays Worker, so this also shows that the
    // actual mode picks both the budget and the route kind.
    if (c.edge) a.ActualMode = kExitModeEdge;
    ASSERT_TRUE(w.dialer->Apply(a));
    // Every unscripted open fails at once with "carrier unreachable", which pushes the dialer
    // through all the tries it allows itself.
    auto r = w.Dial();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    for (int i = 0; i < c.endpoints; ++i) {
      auto p = w.carriers.At("e" + std::to_string(i));
      if (i < c.tries) {
        ASSERT_EQ(p->budgets.size(), 1u) << i;
        // Exact equality is possible because the fake clock stands still during the dial, so no
        // time is lost between setting the deadline and recording what remains of it.
        EXPECT_EQ(p->budgets[0], c.each) << i;
        EXPECT_EQ(p->kinds[0], c.edge ? kRouteKindEdgeExit : kRouteKindWorkerExit);
      } else {
        // Endpoints beyond the allowed number of tries must not be touched at all, since an extra
        // open would exceed the budget.
        EXPECT_TRUE(p->budgets.empty()) << i;
      }
    }
  }
}

// Ports must be decimal and within 1 to 65535, so 0, 65536 and the service name "http" all fail.
// An IPv6 address without brackets is refused because its last colon cannot be told from the port
// separator.
TEST(ExitDialerBudget, RefusesBadDestinations) {
  struct Case {
    std::string network, address, error;
  };
  const std::vector<Case> cases = {
      {"tcp", "example.com:0", "device exit: invalid destination port \"0\""},
      {"tcp", "example.com:65536", "device exit: invalid destination port \"65536\""},
      {"tcp", "example.com:http", "device exit: invalid destination port \"http\""},
      {"tcp6", "example.com:443", "device exit: unsupported network \"tcp6\""},
      {"tcp", "example.com", "device exit: invalid destination \"example.com\": "},
      {"tcp", "2001:db8::1:443", "device exit: invalid destination \"2001:db8::1:443\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    DialerWorld w;
    ASSERT_TRUE(w.dialer->Apply(ReadyAuthority(kStart, {TLSEndpoint("e1")})));
    auto r = w.Dial(c.network, c.address);
    ASSERT_FALSE(r);
    // Only the beginning is compared: the messages that end in ": " go on with a detail that the
    // test does not pin down.
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
    // The destination is checked before any carrier is opened, so a bad address costs no
    // connection.
    EXPECT_TRUE(w.carriers.At("e1")->budgets.empty());
  }
}

// Separates refusals about the destination from faults of the carrier. Codes 1, 2, 5 and 6 close
// one stream and leave no outcome for the exit; code 7, an unknown code or a malformed answer
// discards the carrier and is recorded against it.
TEST(ExitDialerFlow, AnswersDecideWhatEnds) {
  struct Case {
    const char* name;
    // A full answer is five bytes, four fixed ones and the code. "HTTP/" has the right length but
    // the wrong start, while "\x01Z" stops after two bytes, so the two rows reach different
    // failures.
    std::string response;
    bool ok;
    int discards;        // whole carrier dropped
    bool stream_closed;  // the flow's own stream closed
    bool recorded;       // the flow's outcome counts for the exit
    // An empty prefix matches whatever message comes back, so those rows do not check the text.
    std::string error;   // prefix
  };
  const std::vector<Case> cases = {
      {"code 0 carries the flow", Response(0), true, 0, false, true, ""},
      {"code 1 ends only the stream", Response(1), false, 0, true, false, ""},
      {"code 2 ends only the stream", Response(2), false, 0, true, false, ""},
      {"code 5 ends only the stream", Response(5), false, 0, true, false, ""},
      {"code 6 ends only the stream", Response(6), false, 0, true, false, ""},
      {"code 7 drops the carrier", Response(7), false, 1, true, true, ""},
      {"an unknown code drops the carrier", Response(9), false, 1, true, true,
       "device Worker exit: all 1 of 1 endpoint(s) failed, 3s each of a 3s budget: edge exit: unknown response code 9"},
      {"a garbled answer drops the carrier", "HTTP/", false, 1, true, true,
       "device Worker exit: all 1 of 1 endpoint(s) failed, 3s each of a 3s budget: edge exit: invalid response"},
      {"a short answer drops the carrier", "\x01Z", false, 1, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerWorld w;
    ASSERT_TRUE(w.dialer->Apply(ReadyAuthority(kStart, {TLSEndpoint("e1")})));
    auto p = w.carriers.At("e1");
    p->repeat = Opening{.response = c.response};
    auto r = w.Dial("tcp", "example.com:443");
    EXPECT_EQ(r.has_value(), c.ok);
    ASSERT_EQ(p->streams.size(), 1u);
    // The expected request is 4 + 11 + 2 = 17 bytes: 0x0b is the length of "example.com" and
    // 0x01bb is port 443. The literal is split after \x0b because the "e" that follows is a hex
    // digit and would otherwise be read into the escape.
    EXPECT_EQ(p->streams[0]->written, std::string("\x01\x01\x03\x0b"
                                                  "example.com\x01\xbb",
                                                  17));
    EXPECT_EQ(p->discards, c.discards);
    EXPECT_EQ(p->streams[0]->closed, c.stream_closed);
    EXPECT_EQ(w.dialer->Observed().has_value(), c.recorded);
    if (!r) {
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
      // For codes 1 to 7 the caller must still be able to match the exact code, even where the
      // error has been wrapped in the text about tries and budget.
      for (uint8_t code = 1; code <= 7; ++code)
        if (c.response == Response(code)) {
          EXPECT_TRUE(r.error().Is(ExitResponseError(code)));
        }
    }
  }
}

TEST(ExitDialerFlow, WorkerTCPFlowsSpeakFrames) {
  DialerWorld w;
  ASSERT_TRUE(w.dialer->Apply(ReadyAuthority(kStart, {TLSEndpoint("e1")})));
  w.carriers.At("e1")->repeat = Opening{.response = Response(0)};
  auto tcp = w.Dial("tcp", "example.com:80");
  ASSERT_TRUE(tcp);
  EXPECT_NE(dynamic_cast<WorkerExitTCPConn*>(tcp->get()), nullptr);
  auto udp = w.Dial("udp", "[2001:db8::1]:53");
  ASSERT_TRUE(udp);
  // UDP flows come back as another stream type, so the cast yields null for them.
  EXPECT_EQ(dynamic_cast<WorkerExitTCPConn*>(udp->get()), nullptr);
  // The second byte is 2 here against 1 in a TCP request, and the third is 4 for an IPv6 address
  // against 3 for a name. 0x20 is already the first byte of 2001:db8::1, so an address carries no
  // length byte in front.
  EXPECT_EQ(w.carriers.At("e1")->streams[1]->written.substr(0, 4), std::string("\x01\x02\x04\x20", 4));
}

// An empty answer on a reused session may only mean that the session had gone stale, so one fresh
// open is allowed. The same failure on a new session, or a real refusal by the destination, is
// final.
TEST(ExitDialerFlow, ReusedSessionFailureRetriesOnce) {
  struct Case {
    const char* name;
    // One entry is used per open. The rows that must not retry still have a success waiting in
    // second place, so a wrong retry would turn the dial into a success.
    std::vector<Opening> script;
    bool ok;
    size_t opens;
  };
  const std::vector<Case> cases = {
      {"reused and broken: a fresh stream carries it",
       {{.response = "", .reused = true}, {.response = Response(0)}},
       true,
       2},
      {"reused and broken twice: the second failure is final",
       {{.response = "", .reused = true}, {.response = "", .reused = true}},
       false,
       2},
      {"a new session that breaks is not retried", {{.response = ""}, {.response = Response(0)}}, false, 1},
      {"a destination refusal on a reused stream is not retried",
       {{.response = Response(5), .reused = true}, {.response = Response(0)}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerWorld w;
    ASSERT_TRUE(w.dialer->Apply(ReadyAuthority(kStart, {TLSEndpoint("e1", 443, "anytls-v2")})));
    auto p = w.carriers.At("e1");
    p->script.assign(c.script.begin(), c.script.end());
    auto r = w.Dial();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    // The fake records a budget on every open, even a failing one, so the size of this list is the
    // number of opens.
    EXPECT_EQ(p->budgets.size(), c.opens);
  }
}

// A failed flow is reported by Observed at once, but State turns to unavailable only when the
// failure is 12 s old. The steps are 6 s, a second failure, 5.999 s (11.999 s in total, still
// ready) and 1 ms (12 s, unavailable).
TEST(ExitDialerFlow, FailedLatestFlowMaturesAfterTwelveSeconds) {
  DialerWorld w;
  ExitAuthority a = ReadyAuthority(kStart, {TLSEndpoint("e1")});
  a.ActualRegion = "eu";
  ASSERT_TRUE(w.dialer->Apply(a));
  auto p = w.carriers.At("e1");
  p->repeat = Opening{.error = "dial tcp: connection refused"};
  ASSERT_FALSE(w.Dial());
  auto obs = w.dialer->Observed();
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->status(), "unavailable");
  EXPECT_EQ(obs->generation(), 7u);
  EXPECT_NE(obs->status_message().find("dial tcp: connection refused"), std::string::npos);
  EXPECT_EQ(std::get<2>(w.dialer->State()), "ready");
  w.clock.Advance(6s);
  ASSERT_FALSE(w.Dial());  // a second failure keeps the first one's time
  w.clock.Advance(5999ms);
  EXPECT_EQ(std::get<2>(w.dialer->State()), "ready");
  w.clock.Advance(1ms);
  EXPECT_EQ(w.dialer->State(), StateTuple("worker", "", "unavailable"));
  const auto ie = w.dialer->InternetExit();
  EXPECT_EQ(ie.status, "unavailable");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // underlying cause after it free.
  EXPECT_EQ(ie.message.rfind("the latest Internet Exit application flow failed; public traffic remains blocked: ", 0),
            0u);
  // A destination's refusal neither heals nor hurts the exit.
  p->repeat = Opening{.response = Response(5)};
  ASSERT_FALSE(w.Dial());
  EXPECT_EQ(std::get<2>(w.dialer->State()), "unavailable");
  p->repeat = Opening{.response = Response(0)};
  // Unlike an expired authority, a matured failure does not stop dials from reaching the carrier.
  // It could not clear otherwise, since only a flow that works brings the state back to ready.
  ASSERT_TRUE(w.Dial());
  EXPECT_EQ(w.dialer->State(), StateTuple("worker", "eu", "ready"));
  EXPECT_EQ(w.dialer->Observed()->status(), "ready");
}

// Outcomes are ranked by when a flow began and not by when it ended. The first flow fails after
// the second has succeeded, and that late failure must not replace the newer success.
TEST(ExitDialerFlow, OnlyTheLatestBegunFlowCounts) {
  DialerWorld w;
  ASSERT_TRUE(w.dialer->Apply(ReadyAuthority(kStart, {TLSEndpoint("e1")})));
  auto p = w.carriers.At("e1");
  p->script = {{.error = "carrier reset", .hold = true}, {.response = Response(0)}};
  // The waiting timer of the held open counts as outstanding work, so the context does not stop
  // between the polls and can be run again after the release.
  asio::io_context io;
  auto first = asio::co_spawn(io, w.dialer->DialContext(core::Background(), "tcp", "a.test:80"), asio::use_future);
  io.poll();  // the first flow waits inside its open
  auto second = asio::co_spawn(io, w.dialer->DialContext(core::Background(), "tcp", "b.test:80"), asio::use_future);
  io.poll();
  // The second flow finished during the poll above, so get returns at once. Had it not, this would
  // hang, since no other thread runs the context.
  ASSERT_TRUE(second.get());
  p->Release();
  io.run();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(w.dialer->Observed()->status(), "ready");
  // Past the 12 s limit, so a failure recorded for the first flow would have matured and would
  // show here.
  w.clock.Advance(13s);
  EXPECT_EQ(std::get<2>(w.dialer->State()), "ready");
}

// A new ticket for the same route goes to the existing provider through Update, and the last
// outcome stays valid. A new generation is a new route, so an outcome learned on the old one must
// not speak for it.
TEST(ExitDialerFlow, TicketChangeKeepsTheOutcomeRouteChangeResetsIt) {
  DialerWorld w;
  ExitAuthority a = ReadyAuthority(kStart, {TLSEndpoint("e1")});
  ASSERT_TRUE(w.dialer->Apply(a));
  w.carriers.At("e1")->repeat = Opening{.response = Response(0)};
  ASSERT_TRUE(w.Dial());
  a.RouteTicket = "ticket-2";
  ASSERT_TRUE(w.dialer->Apply(a));
  EXPECT_TRUE(w.dialer->Observed());
  EXPECT_EQ(w.carriers.made, 1);  // the provider stays, with the new ticket
  EXPECT_EQ(w.carriers.At("e1")->updates.back(), (std::pair<std::string, std::string>("ticket-2", "pw-1")));
  a.Generation = 8;
  ASSERT_TRUE(w.dialer->Apply(a));
  EXPECT_FALSE(w.dialer->Observed());
  EXPECT_EQ(ExitDialer(ExitDialerOptions{}).Observed(), std::nullopt);
}

// Providers are shared by key and not by position in the endpoint list. Host, port, server name
// and strict mode each take part in the key, so a difference in just one of them gives a second
// provider.
TEST(ExitDialerProviders, KeysDecideSharing) {
  struct Case {
    const char* name;
    std::vector<v1::Endpoint> eps;
    size_t providers;
  };
  const std::vector<Case> cases = {
      {"equal keys share", {TLSEndpoint("a"), TLSEndpoint("a")}, 1},
      {"strict mode splits", {TLSEndpoint("a"), TLSEndpoint("a", 443, "stls-go-v1", "exit.test", true)}, 2},
      {"another port splits", {TLSEndpoint("a"), TLSEndpoint("a", 8443)}, 2},
      {"another name splits", {TLSEndpoint("a"), TLSEndpoint("a", 443, "stls-go-v1", "other.test")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerWorld w;
    ASSERT_TRUE(w.dialer->Apply(ReadyAuthority(kStart, c.eps)));
    EXPECT_EQ(w.dialer->Providers().size(), c.providers);
    EXPECT_EQ(w.carriers.made, static_cast<int>(c.providers));
  }
}

TEST(ExitDialerProviders, ConnectingClosesAllReadyBuildsAgain) {
  DialerWorld w;
  ExitAuthority a = ReadyAuthority(kStart, {TLSEndpoint("a"), TLSEndpoint("b")});
  ASSERT_TRUE(w.dialer->Apply(a));
  // The pointers are saved now because the lookup returns the newest provider for a host, and the
  // second ready authority will replace both.
  auto pa = w.carriers.At("a");
  auto pb = w.carriers.At("b");
  ExitAuthority c = a;
  c.Status = "connecting";
  // Apply returns an error for any status but ready, yet it has taken effect: the checks below
  // find both providers closed and removed.
  EXPECT_FALSE(w.dialer->Apply(c));
  EXPECT_EQ(pa->closes, 1);
  EXPECT_EQ(pb->closes, 1);
  EXPECT_TRUE(w.dialer->Providers().empty());
  ASSERT_TRUE(w.dialer->Apply(a));
  // Two from the first Apply and two from this one. Closed providers are not brought back, even
  // though the keys are the same.
  EXPECT_EQ(w.carriers.made, 4);
  // A dropped endpoint's provider closes, a kept one stays.
  a.Endpoints.pop_back();
  auto pb2 = w.carriers.At("b");
  ASSERT_TRUE(w.dialer->Apply(a));
  EXPECT_EQ(pb2->closes, 1);
  EXPECT_EQ(w.carriers.At("a")->closes, 0);
}

}  // namespace
}  // namespace zanthera::zantheraclient

// The datagram carrier: its checks, and its sessions against our Hysteria2
// test server on loopback relaying to a UDP echo.
#include "device/tunnel/carriers/quic_carrier.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "platform/hysteria2/client.h"
#include "platform/hysteria2/udp.h"
#include "platform/net/packet.h"
#include "platform/net/stream.h"
#include "testing/hysteria2/server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

// Passes validation as it stands, with an empty profile, so the error in each case below comes
// from that case's edit alone.
WGQUICConfig Valid() {
  return {.Server = "127.0.0.1:443", .ServerName = "hy2.test", .CarrierPassword = "pw", .RouteTicket = "r1.zaq"};
}

// Cases with two faults at once fix the order of the checks: with both the ticket missing and the
// profile unsupported, the error must be the ticket's. Reordering validateWGQUICConfig breaks
// these cases even if every check is kept.
TEST(WGQUICConfigTest, ValidationInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(WGQUICConfig&)> edit;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](WGQUICConfig&) {}, ""},
      {"no server", [](WGQUICConfig& c) { c.Server.clear(); }, "wgquic: server and TLS server name are required"},
      {"no server name before no password",
       [](WGQUICConfig& c) {
         c.ServerName.clear();
         c.CarrierPassword.clear();
       },
       "wgquic: server and TLS server name are required"},
      {"no password", [](WGQUICConfig& c) { c.CarrierPassword.clear(); },
       "wgquic: carrier password and route ticket are required"},
      {"no ticket before bad profile",
       [](WGQUICConfig& c) {
         c.RouteTicket.clear();
         c.ProfileID = "anytls-v2";
       },
       "wgquic: carrier password and route ticket are required"},
      {"stream profile", [](WGQUICConfig& c) { c.ProfileID = "anytls-v2"; },
       "wgquic: unsupported profile \"anytls-v2\""},
      {"unknown profile", [](WGQUICConfig& c) { c.ProfileID = "hy3"; }, "wgquic: unsupported profile \"hy3\""},
      {"plain profile with salamander",
       [](WGQUICConfig& c) {
         c.ProfileID = "hy2-h3-v1";
         c.SalamanderPassword = "s";
       },
       "wgquic: plain Hysteria2 profile carries a Salamander password"},
      {"salamander profile without password", [](WGQUICConfig& c) { c.ProfileID = "hy2-salamander-v1"; },
       "wgquic: Salamander profile has no obfuscation password"},
      {"profile before server form",
       [](WGQUICConfig& c) {
         c.ProfileID = "hy2-salamander-v1";
         c.Server = ":443";
       },
       "wgquic: Salamander profile has no obfuscation password"},
      {"plain profile", [](WGQUICConfig& c) { c.ProfileID = "hy2-h3-v1"; }, ""},
      {"salamander profile",
       [](WGQUICConfig& c) {
         c.ProfileID = "hy2-salamander-v1";
         c.SalamanderPassword = "s";
       },
       ""},
      {"empty profile with salamander", [](WGQUICConfig& c) { c.SalamanderPassword = "s"; }, ""},
      {"empty host", [](WGQUICConfig& c) { c.Server = ":443"; }, "wgquic: invalid server \":443\""},
      {"empty host in brackets", [](WGQUICConfig& c) { c.Server = "[]:443"; }, "wgquic: invalid server \"[]:443\""},
      {"host name", [](WGQUICConfig& c) { c.Server = "hy2.example:443"; }, ""},
      {"no port", [](WGQUICConfig& c) { c.Server = "hy2.example"; }, ""},
      {"IPv6", [](WGQUICConfig& c) { c.Server = "[2001:db8::1]:443"; }, ""},
      {"host before ticket",
       [](WGQUICConfig& c) {
         c.Server = ":1";
         c.RouteTicket = "zaq";
       },
       "wgquic: invalid server \":1\""},
      {"upper-case suffix", [](WGQUICConfig& c) { c.RouteTicket = "R1.ZAQ"; }, ""},
      {"bare suffix", [](WGQUICConfig& c) { c.RouteTicket = ".ZAQ"; }, ""},
      {"mixed-case suffix", [](WGQUICConfig& c) { c.RouteTicket = "a.ZaQ"; }, ""},
      {"dot after suffix", [](WGQUICConfig& c) { c.RouteTicket = "x.zaq."; },
       "wgquic: route ticket is not a DNS-safe QUIC route"},
      {"no dot", [](WGQUICConfig& c) { c.RouteTicket = "zaq"; }, "wgquic: route ticket is not a DNS-safe QUIC route"},
      {"other suffix", [](WGQUICConfig& c) { c.RouteTicket = "r1.zat"; },
       "wgquic: route ticket is not a DNS-safe QUIC route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Valid();
    c.edit(cfg);
    auto v = validateWGQUICConfig(cfg);
    // The bind must fail with the very text the validator gives, so both are held against the same
    // expected string.
    auto b = NewWGQUICBind(cfg);
    if (*c.error == 0) {
      EXPECT_TRUE(v) << v.error().Message();
      ASSERT_TRUE(b);
      EXPECT_EQ((*b)->Remote(), cfg.Server);
      EXPECT_EQ((*b)->BatchSize(), 1u);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), c.error);
    }
  }
}

TEST(WGQUICPreflightTest, RequestsAndReplies) {
  auto req = NewWGQUICPreflightRequest();
  ASSERT_TRUE(req);
  ASSERT_EQ(req->size(), 32u);
  // The length 16 is needed to bring the zero byte into the comparison; without it the string
  // would end after 15 characters.
  EXPECT_EQ(std::string(req->begin(), req->begin() + 16), std::string("ZAQ-PREFLIGHT-1\0", 16));
  // Serves twice: its nonce must differ from the first one, and its reply is later offered as an
  // answer to the wrong request.
  auto other = NewWGQUICPreflightRequest();
  EXPECT_NE(*req, *other) << "nonces repeat";
  auto reply = WGQUICPreflightResponse(*req);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 35u);
  EXPECT_EQ(std::string(reply->begin(), reply->begin() + 19), std::string("ZAQ-PREFLIGHT-OK-1\0", 19));
  EXPECT_TRUE(std::equal(req->begin() + 16, req->end(), reply->begin() + 19));
  EXPECT_TRUE(VerifyWGQUICPreflightResponse(*req, *reply));

  struct BadRequest {
    const char* name;
    std::vector<uint8_t> request;
  };
  // Byte 3 is the first hyphen of the header, and the flipped bit turns 0x2d into 0x0d. Length and
  // nonce stay right, so only the header comparison can refuse it.
  auto changed = *req;
  changed[3] ^= 0x20;
  auto zero = *req;
  // Byte 15 is the zero that ends the header. Changing it checks that the comparison covers the
  // terminator and not just the visible text.
  zero[15] = 1;
  const BadRequest bad[] = {
      {"31 bytes", std::vector<uint8_t>(req->begin(), req->end() - 1)},
      {"33 bytes",
       [&] {
         auto r = *req;
         r.push_back(0);
         return r;
       }()},
      {"header byte changed", changed},
      {"no zero byte", zero},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(WGQUICPreflightResponse(b.request));
    // The reply offered is the right one for the unchanged request, so the refusal has to come
    // from the request's own form.
    EXPECT_FALSE(VerifyWGQUICPreflightResponse(b.request, *reply));
  }

  struct BadReply {
    const char* name;
    std::vector<uint8_t> reply;
  };
  auto nonce = *reply;
  // Index 34 is the last of the 35 bytes, and index 0 below is the first. Single-bit changes at
  // both ends would show a comparison that starts late or stops early.
  nonce[34] ^= 1;
  auto head = *reply;
  head[0] ^= 1;
  const BadReply replies[] = {
      {"34 bytes", std::vector<uint8_t>(reply->begin(), reply->end() - 1)},
      {"36 bytes",
       [&] {
         auto r = *reply;
         r.push_back(0);
         return r;
       }()},
      {"nonce byte changed", nonce},
      {"header byte changed", head},
      {"another request's reply", *WGQUICPreflightResponse(*other)},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(VerifyWGQUICPreflightResponse(*req, r.reply));
  }
}

// The replaced dial fails at once, so no network is needed. The stage must be readable as a
// payload and the dial's own error must remain as the only cause, not just as part of the text.
TEST(WGQUICPreflightTest, ErrorCarriesItsStage) {
  auto b = NewWGQUICBind(Valid());
  ASSERT_TRUE(b);
  (*b)->SetDialForTest([](const core::Context&, const core::Context&,
                          const WGQUICConfig&) -> core::Result<WGQUICSession> { return core::Fail("no route"); },
                       10s);
  auto r = (*b)->Prepare(core::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wgquic preflight dial: no route");
  ASSERT_NE(r.error().Find<WGQUICPreflightError>(), nullptr);
  EXPECT_EQ(r.error().Find<WGQUICPreflightError>()->Stage, "dial");
  ASSERT_EQ(r.error().Causes().size(), 1u);
  EXPECT_EQ(r.error().Causes()[0].Message(), "no route");
}

struct Received {
  // Starts as a failure, so a result that was never filled in cannot pass for a received packet.
  core::Result<size_t> n = core::Fail("not called");
  std::string packet;
  std::string from;
};

// Offers a batch of one slot and blocks until a packet arrives or the receive fails. Callers that
// may get nothing need another thread to close the carrier.
Received ReceiveOne(const platform::wireguard::ReceiveFunc& rf) {
  // As large as the biggest packet the relay accepts, 65,535 bytes, so no packet is cut short
  // here.
  std::vector<uint8_t> buf(65535);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  platform::wireguard::EndpointPtr eps[1];
  Received out;
  out.n = rf(bufs, sizes, eps);
  if (out.n && *out.n == 1) {
    out.packet.assign(buf.begin(), buf.begin() + sizes[0]);
    out.from = eps[0] ? eps[0]->DstToString() : "";
  }
  return out;
}

core::Result<void> SendOne(datagramCarrier& c, const std::string& packet) {
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  std::span<const uint8_t> bufs[1] = {p};
  // No endpoint is needed, since the session itself is fixed to one route ticket.
  return c.Send(bufs, nullptr);
}

// Counts the dials of a carrier and can hold them at their start.
struct DialCounter {
  std::mutex mu;
  std::vector<core::MonoTime> times;
  std::function<bool(int)> fail;  // dial number (from 1) -> fail it
  std::function<void(int)> hold;

  // The returned function keeps a pointer to this counter, so the counter must outlive the
  // carriers that use it. The fixture holds it as a member while the binds are locals of the
  // tests.
  WGQUICDialFunc Wrap() {
    return
        [this](const core::Context& s, const core::Context& d, const WGQUICConfig& cfg) -> core::Result<WGQUICSession> {
          int n;
          {
            std::lock_guard l(mu);
            // Recorded before hold and fail, so held and refused dials count too. The lock is
            // released before hold runs, which lets a test call Dials while a dial is waiting.
            times.push_back(core::MonoNow());
            n = int(times.size());
          }
          if (hold) hold(n);
          if (fail && fail(n)) return core::Fail("refused by the test");
          return dialWGQUIC(s, d, cfg);
        };
  }
  int Dials() {
    std::lock_guard l(mu);
    return int(times.size());
  }
};

class WGQUICBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hy2test::MakeTestCA(dir_.Path(), "ca"));
    ASSERT_TRUE(hy2test::MakeTestServerCert(dir_.Path(), "ca"));
  }

  // Certificate, password and route are overwritten whatever the caller passed. Tests choose only
  // the server's behaviour, such as salamander, preflight or silent.
  void StartServer(hy2test::ServerConfig cfg = {}) {
    cfg.cert_file = dir_ / "server.pem";
    cfg.key_file = dir_ / "server.key";
    cfg.password = "right";
    // The route is in lower case while Config asks for "R1.zaq", so every session that reaches the
    // echo also shows that the ticket's case does not matter.
    cfg.routes = {{"r1.zaq", echo_.Addr()}};
    auto s = hy2test::Server::Start(std::move(cfg));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // Reads the address of the running server, so StartServer has to come first.
  WGQUICConfig Config(std::string salamander = "") {
    return {.ProfileID = salamander.empty() ? "hy2-h3-v1" : "hy2-salamander-v1",
            .Server = server_->Addr(),
            .ServerName = "hy2.test",
            .CarrierPassword = "right",
            .SalamanderPassword = std::move(salamander),
            .RouteTicket = "R1.zaq",
            .TLSConfig = WGQUICTLSConfig{.RootCAFile = dir_ / "ca.pem"}};
  }

  std::shared_ptr<WGQUICBind> NewBind(const WGQUICConfig& cfg) {
    // Goes in before the bind is used, so dc_ sees every dial, including those started in the
    // background by Send or by the receive loop.
    auto b = NewWGQUICBind(cfg);
    EXPECT_TRUE(b) << b.error().Message();
    (*b)->SetDialForTest(dc_.Wrap(), 10s);
    return *b;
  }

  // Gives Prepare a deadline. With a server that answers nothing, that is what ends the wait for
  // the preflight reply.
  core::Result<void> PrepareFor(WGQUICBind& b, std::chrono::seconds limit = 10s) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
    auto r = b.Prepare(ctx);
    cancel();
    return r;
  }

  testsupport::TempDir dir_;
  hy2test::UDPEcho echo_;
  DialCounter dc_;
  std::unique_ptr<hy2test::Server> server_;
};

// Prepare brings the session up with the preflight; packets then cross to
// the echo and back, one datagram or fragmented, with and without Salamander.
TEST_F(WGQUICBindTest, PreparedSessionCarriesPackets) {
  for (const char* obfs : {"", "obfs"}) {
    SCOPED_TRACE(*obfs ? "salamander" : "plain");
    ASSERT_NO_FATAL_FAILURE(StartServer({.salamander = obfs}));
    auto bind = NewBind(Config(obfs));
    ASSERT_TRUE(PrepareFor(*bind)) << PrepareFor(*bind).error().Message();
    EXPECT_TRUE(bind->HasSession());
    auto d = bind->dialReport("quic://r");
    EXPECT_TRUE(d.connected);
    EXPECT_EQ(d.carrier, "wg_quic");
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->receivers.size(), 1u);
    EXPECT_EQ(opened->port, 0);
    // The smallest size fits one datagram and the other two are split, which is why the fragment
    // counter below must read 2. Each size has its own fill letter (1280 % 26 = 6 gives 'g'), so a
    // packet left over from an earlier round would not match.
    for (size_t size : {1280u, 1420u, 1452u}) {
      SCOPED_TRACE(size);
      std::string p(size, char('a' + size % 26));
      ASSERT_TRUE(SendOne(*bind, p));
      auto got = ReceiveOne(opened->receivers[0]);
      ASSERT_TRUE(got.n) << got.n.error().Message();
      EXPECT_EQ(got.packet, p);
      // The source reported is the server's address, not the route ticket the packet was relayed
      // through.
      EXPECT_EQ(got.from, server_->Addr());
    }
    // Prepare's session is the one Open and Send go on using, so neither of them dials again.
    EXPECT_EQ(dc_.Dials(), 1);
    EXPECT_EQ(server_->Counters().fragmented, 2u);
    EXPECT_EQ(server_->Counters().preflights, 1u);
    ASSERT_TRUE(bind->Close());
    // A receive function obtained before Close must end with the closed error afterwards;
    // redialling here would keep the device's receive thread alive.
    auto closed = ReceiveOne(opened->receivers[0]);
    ASSERT_FALSE(closed.n);
    EXPECT_TRUE(closed.n.error().Is(core::NetClosed()));
    server_->Stop();
    // The counter is shared by both rounds, and the second one expects a count of 1 again.
    dc_.times.clear();
  }
}

// Packets that have arrived while nobody read come out of one receive
// together, in order, as many as the batch holds; the rest in the next.
TEST_F(WGQUICBindTest, AReceiveTakesWhatHasArrivedInOneBatch) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.salamander = "obfs"}));
  auto bind = NewBind(Config("obfs"));
  ASSERT_TRUE(PrepareFor(*bind)) << PrepareFor(*bind).error().Message();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  constexpr size_t kSent = 6, kBatch = 4;
  // The count is taken after Prepare, so that only the six packets sent below are waited for.
  const uint64_t returned = server_->Counters().returned;
  for (size_t i = 0; i < kSent; ++i) ASSERT_TRUE(SendOne(*bind, std::string(1280, char('a' + i))));
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Counters().returned == returned + kSent; }));
  // The server has sent them; the client has them long before this ends.
  std::this_thread::sleep_for(200ms);

  // Each slot has its own buffer, because the packets of one batch must not overwrite each other.
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(65535));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<std::string> got;
  std::vector<size_t> per_call;
  // The second condition bounds the loop at six calls, so receives that return no packets cannot
  // keep it going forever.
  while (got.size() < kSent && per_call.size() < kSent) {
    size_t sizes[kBatch] = {};
    platform::wireguard::EndpointPtr eps[kBatch];
    auto n = opened->receivers[0](spans, sizes, eps);
    ASSERT_TRUE(n) << n.error().Message();
    per_call.push_back(*n);
    for (size_t i = 0; i < *n; ++i) {
      got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
      EXPECT_EQ(eps[i] ? eps[i]->DstToString() : "", server_->Addr());
    }
  }
  ASSERT_EQ(got.size(), kSent);
  for (size_t i = 0; i < kSent; ++i) EXPECT_EQ(got[i], std::string(1280, char('a' + i))) << "packet " << i;
  // Six packets into four slots must come as 4 and then 2. A receive that handed out one packet
  // per call would deliver the same data but give six entries of 1.
  EXPECT_EQ(per_call, (std::vector<size_t>{kBatch, kSent - kBatch}));
  ASSERT_TRUE(bind->Close());
}

TEST_F(WGQUICBindTest, BadPreflightReplyFailsAtAckAndDropsTheSession) {
  // A reply of the wrong length and one with altered bytes are refused by different checks but
  // must look the same from outside. Each mode gets a new server and a new bind, so no session is
  // carried over.
  for (auto mode : {hy2test::PreflightMode::kShort, hy2test::PreflightMode::kAltered}) {
    SCOPED_TRACE(int(mode));
    ASSERT_NO_FATAL_FAILURE(StartServer({.preflight = mode}));
    auto bind = NewBind(Config());
    auto r = PrepareFor(*bind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "wgquic preflight ack: invalid response");
    ASSERT_NE(r.error().Find<WGQUICPreflightError>(), nullptr);
    EXPECT_EQ(r.error().Find<WGQUICPreflightError>()->Stage, "ack");
    // The connection itself still works at this point. It is dropped because the route behind it
    // was not proven.
    EXPECT_FALSE(bind->HasSession());
    EXPECT_FALSE(bind->dialReport("r").connected);
    server_->Stop();
  }
}

// The server accepts the connection and then stays quiet, so the dial succeeds and the failure
// belongs to the "ack" stage. The 2 s limit is well under the 10 s dial limit, so it is Prepare's
// deadline that ends the wait.
TEST_F(WGQUICBindTest, SilentRouteFailsThePreflightAtTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.silent = true}));
  auto bind = NewBind(Config());
  auto r = PrepareFor(*bind, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find<WGQUICPreflightError>()->Stage, "ack");
  EXPECT_FALSE(bind->HasSession());
}

// A refused password is a dial failure, recorded once with its text.
TEST_F(WGQUICBindTest, RefusedAuthenticationIsRecordedInTheDialState) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto cfg = Config();
  // Validation only asks for a password that is not empty, so the wrong one gets as far as the
  // server.
  cfg.CarrierPassword = "wrong";
  auto bind = NewBind(cfg);
  auto r = PrepareFor(*bind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find<WGQUICPreflightError>()->Stage, "dial");
  // The wrapping done by Prepare must leave the original error recognisable, since a caller can
  // tell a wrong password from an unreachable server only this way.
  EXPECT_TRUE(r.error().Is(hysteria2::AuthFailed())) << r.error().Message();
  auto d = bind->dialReport("r");
  EXPECT_EQ(d.failures, 1);
  EXPECT_FALSE(d.connected);
  EXPECT_NE(d.last_error.find("authentication failed: server answered status 404"), std::string::npos) << d.last_error;
  // Exactly one refusal: Prepare does not try the same password again by itself.
  EXPECT_EQ(server_->Counters().auth_refused, 1u);
}

TEST_F(WGQUICBindTest, UpdateConfigKeepsTheServerAndTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto bind = NewBind(Config());
  ASSERT_TRUE(PrepareFor(*bind));
  auto other = Config();
  other.Server = "127.0.0.1:1";
  auto r = bind->UpdateConfig(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wgquic: server changed from \"" + server_->Addr() + "\" to \"127.0.0.1:1\"");
  // A refused update must leave the old configuration in place for the next dial, and the running
  // session as it was.
  EXPECT_EQ(bind->ConfigForTest().Server, server_->Addr());
  EXPECT_TRUE(bind->HasSession());
  auto invalid = Config();
  invalid.RouteTicket = "x.zaq.";
  EXPECT_EQ(bind->UpdateConfig(invalid).error().Message(), "wgquic: route ticket is not a DNS-safe QUIC route");
  auto fresh = Config();
  // The server has no route for this ticket. The echo received further down can therefore only
  // have come through the old session.
  fresh.RouteTicket = "r2.zaq";
  ASSERT_TRUE(bind->UpdateConfig(fresh));
  EXPECT_EQ(bind->ConfigForTest().RouteTicket, "r2.zaq");
  EXPECT_TRUE(bind->HasSession());
  // The running session still goes to the old ticket.
  auto opened = bind->Open(0);
  ASSERT_TRUE(SendOne(*bind, "still r1"));
  auto got = ReceiveOne(opened->receivers[0]);
  ASSERT_TRUE(got.n);
  EXPECT_EQ(got.packet, "still r1");
  EXPECT_EQ(dc_.Dials(), 1);
  (void)bind->Close();
}

// The dial is held inside hold, so the whole "still connecting" period is under the test's
// control. Forty Sends in that time must share a single dial.
TEST_F(WGQUICBindTest, SendsBeforeTheFirstSessionStartOneBackgroundDial) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto bind = NewBind(Config());
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  dc_.hold = [&](int) {
    entered.count_down();
    // The limit keeps a test that stops early from leaving the dial blocked for good.
    released.wait_for(5s);
  };
  for (int i = 0; i < 20; ++i) {
    auto r = SendOne(*bind, "early");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "wgquic: carrier is still connecting");
  }
  // From here on the dial is known to be running, so the next round of Sends cannot have been the
  // one that started it.
  entered.wait();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(SendOne(*bind, "early"));
  release.set_value();
  ASSERT_TRUE(testsupport::WaitFor([&] { return bind->HasSession(); }));
  EXPECT_EQ(dc_.Dials(), 1);
  // Once the session is up the same call succeeds, without another dial in between.
  EXPECT_TRUE(SendOne(*bind, "now"));
  (void)bind->Close();
}

// What Send is handed while the first dial runs is not lost: the newest
// four packets cross once the session is up (here to the echo and back),
// oldest first, whether Send or Prepare started the dial (then after the
// route's check).
TEST_F(WGQUICBindTest, PacketsSentDuringTheFirstDialCrossOnceItIsUp) {
  for (const bool by_prepare : {false, true}) {
    SCOPED_TRACE(by_prepare ? "dial by Prepare" : "dial by Send");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    auto bind = NewBind(Config());
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened);
    std::latch entered(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    dc_.hold = [&](int) {
      entered.count_down();
      released.wait_for(5s);
    };
    std::future<core::Result<void>> prepared;
    // Prepare blocks until the held dial is released, so it needs a thread of its own while this
    // one goes on sending.
    if (by_prepare) prepared = std::async(std::launch::async, [&] { return PrepareFor(*bind); });
    for (int i = 1; i <= 6; ++i) {
      EXPECT_FALSE(SendOne(*bind, "early " + std::to_string(i)));
      // Waits until a dial is inside hold, so packets 2 to 6 are certain to be handed over while
      // it runs. Six packets into four places push out the two oldest, leaving 3 to 6.
      if (i == 1) entered.wait();
    }
    release.set_value();
    if (by_prepare) {
      auto r = prepared.get();
      ASSERT_TRUE(r) << r.error().Message();
    }
    // Without them nothing would come back: the receiving ends with Close.
    auto echoed = std::async(std::launch::async, [&] {
      std::vector<std::string> out;
      for (int i = 0; i < 4; ++i) {
        auto got = ReceiveOne(opened->receivers[0]);
        if (!got.n) break;
        out.push_back(got.packet);
      }
      return out;
    });
    // If fewer than four packets come back, the receiver would block forever. Close makes its
    // receive fail, the loop ends, and the comparison below shows what is missing.
    if (echoed.wait_for(10s) != std::future_status::ready) (void)bind->Close();
    EXPECT_EQ(echoed.get(), (std::vector<std::string>{"early 3", "early 4", "early 5", "early 6"}));
    EXPECT_EQ(dc_.Dials(), 1);
    (void)bind->Close();
    server_->Stop();
    dc_.times.clear();
  }
}

// A held packet the proven session cannot carry drops that session, so the
// Prepare that wrote it fails rather than report a session it no longer has.
TEST_F(WGQUICBindTest, HeldPacketTheSessionCannotWriteFailsThePrepare) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto bind = NewBind(Config());
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  dc_.hold = [&](int) {
    entered.count_down();
    released.wait_for(5s);
  };
  auto prepared = std::async(std::launch::async, [&] { return PrepareFor(*bind); });
  entered.wait();
  // One byte over the relay's limit. With no session yet there is nothing to write to, so Send
  // gives its usual error and the packet's size matters only when it is written later.
  EXPECT_FALSE(SendOne(*bind, std::string(hysteria2::kMaxUDPPacket + 1, 'x')));
  release.set_value();
  auto r = prepared.get();
  ASSERT_FALSE(r);
  // The route check itself has passed by now. The failure comes from writing the held packet
  // afterwards, so the stage is "write" and not "ack".
  EXPECT_EQ(r.error().Message(), "wgquic preflight write: hysteria2: udp packet of 65536 bytes is too large");
  ASSERT_NE(r.error().Find<WGQUICPreflightError>(), nullptr);
  EXPECT_EQ(r.error().Find<WGQUICPreflightError>()->Stage, "write");
  EXPECT_FALSE(bind->HasSession());
  (void)bind->Close();
  server_->Stop();
}

TEST_F(WGQUICBindTest, SendOnAClosedCarrierStartsNoDial) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto bind = NewBind(Config());
  // Closed before anything was sent. Prepare reopens a closed bind, but Send must not, or a late
  // packet from the device would bring the connection back.
  ASSERT_TRUE(bind->Close());
  auto r = SendOne(*bind, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wgquic: carrier is still connecting");
  // A dial would start in the background, so it gets a moment to show up before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dc_.Dials(), 0);
}

// A server that never answers holds the dial; Close ends it with the closed
// connection error, promptly.
TEST_F(WGQUICBindTest, CloseDuringADialGivesTheClosedError) {
  net::Runtime rt(1);
  // A bound socket that nobody reads takes the handshake packets without answering. An unused port
  // could instead be refused at once by the system, and the dial would end before Close is tried.
  auto sink = net::ListenPacket(rt.Executor(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(sink);
  auto cfg = Valid();
  cfg.Server = (*sink)->LocalAddr().String();
  auto bind = NewBind(cfg);
  std::latch entered(1);
  dc_.hold = [&](int) { entered.count_down(); };
  // With no deadline in the context, only Close or the 10 s dial limit can end this call.
  auto prepared = std::async(std::launch::async, [&] { return bind->Prepare(core::Background()); });
  entered.wait();
  // hold runs before dialWGQUIC, so the pause lets the dial get into its handshake before Close
  // interrupts it.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bind->Close());
  ASSERT_EQ(prepared.wait_for(5s), std::future_status::ready);
  // Far below the 10 s dial limit, which shows that Close ended the dial and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto r = prepared.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Find<WGQUICPreflightError>()->Stage, "dial");
  EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
  EXPECT_FALSE(bind->HasSession());
  EXPECT_EQ(bind->dialReport("r").failures, 0);  // a closed carrier records nothing
}

// A server gone quiet: the receive loop drops the session at the read
// timeout and redials after 1 s; failed redials wait 2, 4, 8, 8 s.
TEST_F(WGQUICBindTest, SilentServerIsDroppedThenBackoff) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.silent = true}));
  // The waits between dials run on this clock, so the test does not spend their 23 s in real time.
  core::FakeClock clock;
  // The first dial is real and gives the session that goes silent. The later ones fail at once, so
  // the gaps between them are the backoff alone.
  dc_.fail = [](int n) { return n >= 2; };
  auto bind = NewBind(Config());
  bind->SetReadTimeout(300ms);
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  // Redialling happens inside the receive function, so a thread has to sit in it for the whole
  // test. It returns when Close ends the receive.
  std::thread reader([rf = opened->receivers[0]] { (void)ReceiveOne(rf); });
  for (int i = 0; i < 60 && dc_.Dials() < 6; ++i) {
    // Moves time only once something is sleeping on the clock. An advance made before the sleep
    // began would be missed, and the recorded gaps would come out wrong.
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(bind->Close());
  reader.join();
  std::vector<int64_t> gaps;
  {
    std::lock_guard l(dc_.mu);
    // Six dials give five gaps. The cast drops fractions of a second, so only whole seconds are
    // compared.
    for (size_t i = 1; i < dc_.times.size() && i < 6; ++i)
      gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(dc_.times[i] - dc_.times[i - 1]).count());
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 8}));
  auto d = bind->dialReport("r");
  EXPECT_FALSE(d.connected);
  // The most recent refusal is what the report shows, not the read timeout that ended the first
  // session.
  EXPECT_EQ(d.last_error, "refused by the test");
}

// After a change of the device's network the session is gone; the next use
// dials a new one.
TEST_F(WGQUICBindTest, RebindUnderlayDialsAfresh) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto bind = NewBind(Config());
  ASSERT_TRUE(PrepareFor(*bind));
  bind->RebindUnderlay();
  EXPECT_FALSE(bind->HasSession());
  EXPECT_FALSE(bind->dialReport("r").connected);
  // The packet is not sent at once, but the call starts the background dial that the next line
  // waits for.
  EXPECT_FALSE(SendOne(*bind, "x"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return bind->HasSession(); }));
  EXPECT_EQ(dc_.Dials(), 2);
  // Checked on the server as well: the second session is a new connection and not the old one
  // taken up again.
  EXPECT_EQ(server_->Counters().connections, 2u);
  (void)bind->Close();
}

TEST(WGQUICFactoryTest, BothDatagramProfilesBuildTheCarrier) {
  // Begins with empty tables, so a carrier built below can only come from the registration on the
  // next line.
  ScopedCarrierFactories none({}, {});
  RegisterWGQUICCarriers();
  auto plain = Valid();
  plain.ProfileID = "hy2-h3-v1";
  auto c = newDatagramCarrier(plain);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_NE(dynamic_cast<WGQUICBind*>(c->get()), nullptr);
  auto obfs = Valid();
  obfs.ProfileID = "hy2-salamander-v1";
  // A factory exists for this profile, so the error must be the carrier's own validation passed
  // through unchanged.
  EXPECT_EQ(newDatagramCarrier(obfs).error().Message(), "wgquic: Salamander profile has no obfuscation password");
  auto dflt = Valid();  // empty profile: the Salamander profile's factory, the carrier's own check
  ASSERT_TRUE(newDatagramCarrier(dflt));
}

}  // namespace
}  // namespace zanthera::zantheraclient

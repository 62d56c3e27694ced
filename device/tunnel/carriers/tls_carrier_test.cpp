/*
 * Tests the TLS carrier at three levels: the configuration checks alone, single dials against a
 * local ShadowTLS server, and the bind with its sessions and the profile table. The server records
 * each preface it reads, and the tests use those records to tell which route kind and ticket a
 * dial used. Traffic passes to an echo backend, so a packet that comes back proves the path in
 * both directions. The fixture starts the servers afresh for each test, which lets a test count
 * prefaces from zero.
 */
#include "device/tunnel/carriers/tls_carrier.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "device/tunnel/carriers/carrier_internal.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "platform/net/stream.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"
#include "testing/support/temp_dir.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace st = zanthera::shadowtls;

constexpr char kPassword[] = "carrier-password";

TEST(WGTLSConfigCheck, ChecksInOrder) {
  // Passes each check, so a case that changes one field can fail only because of that field.
  const WGTLSConfig good{
      .Server = "edge.example:443", .ServerName = "www.example.com", .CarrierPassword = "pw", .RouteTicket = "tk"};
  struct Case {
    const char* name;
    std::function<void(WGTLSConfig&)> change;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"complete", [](WGTLSConfig&) {}, ""},
      {"empty profile is the default", [](WGTLSConfig& c) { c.ProfileID = ""; }, ""},
      {"own profile", [](WGTLSConfig& c) { c.ProfileID = "stls-go-v1"; }, ""},
      {"another carrier's profile", [](WGTLSConfig& c) { c.ProfileID = "anytls-v2"; },
       "wgtls: unsupported profile \"anytls-v2\""},
      {"profile before everything", [](WGTLSConfig& c) { c = WGTLSConfig{.ProfileID = "x"}; },
       "wgtls: unsupported profile \"x\""},
      {"no server", [](WGTLSConfig& c) { c.Server = ""; }, "wgtls: server is empty"},
      {"no server name", [](WGTLSConfig& c) { c.ServerName = ""; }, "wgtls: TLS server name is empty"},
      {"no password and no ticket: the password first",
       [](WGTLSConfig& c) {
         // Both fields are cleared so that the message shows which check comes first.
         c.CarrierPassword = "";
         c.RouteTicket = "";
       },
       "wgtls: carrier password is empty"},
      {"no ticket", [](WGTLSConfig& c) { c.RouteTicket = ""; }, "wgtls: route ticket is empty"},
      {"route kind 1", [](WGTLSConfig& c) { c.RouteKind = 1; }, ""},
      {"route kind 2", [](WGTLSConfig& c) { c.RouteKind = 2; }, ""},
      {"route kind 3", [](WGTLSConfig& c) { c.RouteKind = 3; }, "wgtls: unsupported route kind 3"},
      {"route kind before the server form",
       [](WGTLSConfig& c) {
         // Both values are wrong: 255 is above the highest route kind and "noport" has no colon.
         // The expected message proves that the kind is checked before the server is split.
         c.RouteKind = 255;
         c.Server = "noport";
       },
       "wgtls: unsupported route kind 255"},
      {"server without a port", [](WGTLSConfig& c) { c.Server = "edge.example"; },
       "wgtls: invalid server \"edge.example\""},
      {"server with an empty host", [](WGTLSConfig& c) { c.Server = ":443"; }, "wgtls: invalid server \":443\""},
      {"unbracketed IPv6", [](WGTLSConfig& c) { c.Server = "2001:db8::1:443"; },
       "wgtls: invalid server \"2001:db8::1:443\""},
      {"bracketed IPv6", [](WGTLSConfig& c) { c.Server = "[2001:db8::1]:443"; }, ""},
      {"IPv4", [](WGTLSConfig& c) { c.Server = "192.0.2.7:443"; }, ""},
      {"port text is not checked here", [](WGTLSConfig& c) { c.Server = "edge.example:https"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so changes don't add up from one case to the next.
    WGTLSConfig cfg = good;
    c.change(cfg);
    auto r = validateWGTLSConfig(cfg);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a good result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(WGTLSConfigCheck, TLSSettings) {
  // An absent base stands for a configuration without TLS settings; the others show which of the
  // caller's fields survive.
  struct Case {
    const char* name;
    std::optional<net::TLSConfig> base;
    uint16_t want_min;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, net::kVersionTLS13},
      {"no minimum", net::TLSConfig{.ServerName = "other", .RootCAs = "PEM"}, net::kVersionTLS13},
      {"TLS 1.2 minimum kept", net::TLSConfig{.MinVersion = net::kVersionTLS12}, net::kVersionTLS12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, password and ticket stay unset, which is fine because wgtlsTLSSettings checks
    // nothing.
    WGTLSConfig cfg{.ServerName = "www.example.com", .TLSConfig = c.base};
    net::TLSConfig tls = wgtlsTLSSettings(cfg);
    // The second case sets the base's own name to "other", so this also shows that the carrier's
    // ServerName wins over it.
    EXPECT_EQ(tls.ServerName, "www.example.com");
    EXPECT_EQ(tls.MinVersion, c.want_min);
    EXPECT_EQ(tls.RootCAs, c.base ? c.base->RootCAs : "");
  }
}

// openssl s_server as handshake target, our ShadowTLS server in front of
// it, an echo backend behind it.
class TLSCarrierTest : public ::testing::Test {
 protected:
  // The TLS target and the echo backend start first because the ShadowTLS server is given their
  // addresses.
  void SetUp() override {
    fakecontrol::WriteTestFile(dir_ / "server.pem", pki_.server_cert_pem);
    fakecontrol::WriteTestFile(dir_ / "server.key", pki_.server_key_pem);
    auto t = st::OpensslServer::Start({.cert = dir_ / "server.pem", .key = dir_ / "server.key", .extra = {"-tls1_3"}});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    target_ = std::move(*t);
    auto e = st::BackendServer::Start(st::BackendServer::kEcho);
    ASSERT_TRUE(e.has_value());
    echo_ = std::move(*e);
    // Both tickets lead to the same backend, so an echo alone can't show which ticket was sent;
    // the tests read the recorded preface for that.
    auto s = st::ShadowTLSServer::Start({.handshake_target = target_->Addr(),
                                         .password = kPassword,
                                         .routes = {{"ticket-a", echo_->Addr()}, {"ticket-b", echo_->Addr()}}});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
  }

  // A complete configuration for the local server. Tests alter the returned copy to produce one
  // particular fault.
  WGTLSConfig Config(std::string ticket = "ticket-a") const {
    return WGTLSConfig{.Server = srv_->Addr(),
                       .ServerName = "localhost",
                       .CarrierPassword = kPassword,
                       .RouteTicket = std::move(ticket),
                       .TLSConfig = net::TLSConfig{.RootCAs = pki_.ca_cert_pem},
                       .Dialer = std::make_shared<const net::Dialer>(rt_.Executor())};
  }

  // Runs the dial on the runtime's threads and blocks the test thread until it ends. With validate
  // false the dial goes straight to dialWGTLS, past the configuration checks.
  core::Result<std::unique_ptr<net::Stream>> Dial(WGTLSConfig cfg, bool validate = true) {
    return detail::Block(rt_.Executor(), validate ? DialWGTLSStream(core::Background(), std::move(cfg))
                                                  : dialWGTLS(core::Background(), std::move(cfg)));
  }

  // The newest preface as "magic/ticket", for example "ZATLS1/ticket-a", or an empty text when the
  // server has read none.
  std::string Last() const {
    auto p = srv_->Prefaces();
    return p.empty() ? "" : p.back().magic + "/" + p.back().ticket;
  }
  // The last preface once the server has read `n` of them (its reading
  // runs after the dial has returned).
  std::string LastOf(size_t n) const {
    // Polls for up to 300 times 10 ms, about 3 seconds. The count must then be exactly n: a
    // surplus dial fails as well, and the returned text tells how many prefaces there were.
    for (int i = 0; i < 300 && srv_->Prefaces().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return srv_->Prefaces().size() == n ? Last() : "after " + std::to_string(srv_->Prefaces().size()) + " prefaces";
  }

  // Members are destroyed in reverse order, so the servers go before the directory with their
  // certificate files, and the runtime goes last.
  net::Runtime rt_{2};
  testsupport::TempDir dir_;
  fakecontrol::TestPKI pki_ = fakecontrol::GenerateTestPKI();
  std::unique_ptr<st::OpensslServer> target_;
  std::unique_ptr<st::BackendServer> echo_;
  std::unique_ptr<st::ShadowTLSServer> srv_;
};

TEST_F(TLSCarrierTest, DialWritesThePrefaceOfTheRouteKind) {
  // Kinds 0 and 1 share one preface magic and kind 2 has its own; the ticket after it is the same
  // in each case.
  const std::vector<std::pair<HostRouteKind, std::string>> cases = {
      {0, "ZATLS1/ticket-a"}, {1, "ZATLS1/ticket-a"}, {2, "ZAWEX2/ticket-a"}};
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind);
    WGTLSConfig cfg = Config();
    cfg.RouteKind = kind;
    auto s = Dial(cfg);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // What follows the preface reaches the backend and comes back.
    ASSERT_TRUE(detail::Block(rt_.Executor(), (*s)->Write(std::as_bytes(std::span("hello", 5)))).has_value());
    // Larger than the five bytes expected, so extra bytes from the server would show up in the
    // comparison.
    std::vector<std::byte> buf(16);
    auto n = detail::Block(rt_.Executor(), (*s)->ReadSome(buf));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "hello");
    // No waiting is needed here: the echo has come back, so the server must already have read the
    // preface and chosen a route. Last() takes the newest record, so those of earlier cases don't
    // matter.
    EXPECT_EQ(Last(), want);
    (*s)->Close();
  }
}

// Every failure is a clear error within the dial's limit, and a refused
// configuration dials nothing.
TEST_F(TLSCarrierTest, DialFailures) {
  // The kernel completes the TCP connection for a listening socket by itself, so this dial gets
  // past connecting and then hangs in the TLS handshake.
  testutil::Listener silent;  // accepts in the kernel, never answers
  // A port with no listener makes the kernel refuse the connection at once, which tests the dial
  // error without any timeout.
  const int refused_port = st::FreeLoopbackPort();
  struct Case {
    const char* name;
    std::function<void(WGTLSConfig&)> change;
    // Only the start of the message is compared, because some errors go on with details that the
    // test does not fix.
    std::string want_prefix;
    bool validate = true;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](WGTLSConfig& c) { c.CarrierPassword = "wrong"; },
       "shadowtls: server failed the HMAC check: wrong password or not a ShadowTLS v3 server"},
      {"wrong password, strict",
       [](WGTLSConfig& c) {
         c.CarrierPassword = "wrong";
         c.StrictMode = true;
       },
       "shadowtls: server failed the HMAC check: wrong password or not a ShadowTLS v3 server"},
      {"wrong server name", [](WGTLSConfig& c) { c.ServerName = "other.test"; },
       "tls13: certificate verification failed: "},
      {"settings without TLS 1.3", [](WGTLSConfig& c) { c.TLSConfig->MaxVersion = net::kVersionTLS12; },
       "wgtls: create ShadowTLS client: shadowtls: the TLS settings rule out TLS 1.3"},
      {"silent server",
       [&](WGTLSConfig& c) {
         // The short limit lets the case end well within the 3 seconds allowed below; the
         // carrier's 10-second default would not.
         c.Server = silent.Addr();
         c.DialTimeout = 300ms;
       },
       "tls13: handshake: context deadline exceeded"},
      {"nothing listening", [&](WGTLSConfig& c) { c.Server = "127.0.0.1:" + std::to_string(refused_port); },
       "dial tcp 127.0.0.1:" + std::to_string(refused_port) + ": connect: connection refused"},
      {"route kind 3", [](WGTLSConfig& c) { c.RouteKind = 3; }, "wgtls: unsupported route kind 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because earlier cases such as the wrong password do connect to
    // this server.
    const int accepted = srv_->Counts().accepted;
    WGTLSConfig cfg = Config();
    c.change(cfg);
    const auto t0 = std::chrono::steady_clock::now();
    auto s = Dial(cfg, c.validate);
    ASSERT_FALSE(s.has_value());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with the prefix.
    EXPECT_EQ(s.error().Message().rfind(c.want_prefix, 0), 0u) << s.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // This configuration fails validation, so the server must not have seen a new connection. The
    // other cases are not held to this, since some have to connect in order to fail.
    if (std::string(c.name) == "route kind 3") {
      EXPECT_EQ(srv_->Counts().accepted, accepted) << "dialled anyway";
    }
  }
}

TEST_F(TLSCarrierTest, BindCarriesFramesAndTakesNewTickets) {
  auto bind = NewWGTLSBind(Config("ticket-a"));
  ASSERT_TRUE(bind.has_value()) << bind.error().Message();
  auto opened = (*bind)->Open(0);
  ASSERT_TRUE(opened.has_value());
  // One limit of 10 seconds covers the first session and both refreshes, so a stuck dial ends the
  // test instead of hanging it.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
  ASSERT_TRUE((*bind)->Prepare(ctx).has_value());
  // Sends one packet and returns the one that comes back. A send error is returned as text, so it
  // appears in the failed comparison rather than being lost.
  auto roundtrip = [&](const std::string& packet) {
    std::span<const uint8_t> one(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    auto sent = (*bind)->Send(std::span(&one, 1), nullptr);
    if (!sent) return std::string("send: ") + sent.error().Message();
    return testutil::ReceiveOne(opened->receivers[0]).packet;
  };
  // A large packet has to come back as a single packet of the same length, which shows that the
  // framing keeps packet boundaries over the byte stream.
  EXPECT_EQ(roundtrip(std::string(1420, 'w')), std::string(1420, 'w'));
  EXPECT_EQ(Last(), "ZATLS1/ticket-a");
  auto report = (*bind)->dialReport("tls://route");
  EXPECT_EQ(report.carrier, "wg_tls");
  EXPECT_TRUE(report.connected);
  EXPECT_EQ((*bind)->Remote(), srv_->Addr());

  // Another server is refused; the next session still dials the old one.
  WGTLSConfig moved = Config("ticket-b");
  // The refused configuration differs in both server and ticket. Seeing "ticket-a" after the
  // refresh proves that UpdateConfig took over neither of them.
  moved.Server = "127.0.0.1:1";
  auto r = (*bind)->UpdateConfig(moved);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wgtls: server changed from \"" + srv_->Addr() + "\" to \"127.0.0.1:1\"");
  auto refreshed = (*bind)->RefreshSession(ctx);
  ASSERT_FALSE(refreshed.error.has_value()) << refreshed.error->Message();
  // The first session sent one preface and the refresh a second. LastOf waits because
  // RefreshSession can return before the server has read it.
  EXPECT_EQ(LastOf(2), "ZATLS1/ticket-a");

  // The same server with a new ticket: the session goes on, the next one
  // sends the new ticket.
  const uint64_t gen = (*bind)->SessionGeneration();
  // An accepted update must leave the live session alone: the generation stays the same, packets
  // still pass and the server sees no third preface.
  ASSERT_TRUE((*bind)->UpdateConfig(Config("ticket-b")).has_value());
  EXPECT_EQ((*bind)->SessionGeneration(), gen);
  EXPECT_EQ(roundtrip("still here"), "still here");
  EXPECT_EQ(srv_->Prefaces().size(), 2u) << "a dial without a refresh";
  refreshed = (*bind)->RefreshSession(ctx);
  ASSERT_FALSE(refreshed.error.has_value()) << refreshed.error->Message();
  // The refresh replaces the session exactly once, so the generation rises by one, and the third
  // preface carries the ticket that was stored earlier.
  EXPECT_EQ(refreshed.after, gen + 1);
  EXPECT_EQ(LastOf(3), "ZATLS1/ticket-b");
  EXPECT_EQ(roundtrip("new session"), "new session");

  // A bad configuration is refused with the check's own text.
  WGTLSConfig bad = Config();
  // The server is unchanged here, so the refusal can only come from the validation that
  // UpdateConfig runs before it compares servers.
  bad.RouteKind = 3;
  r = (*bind)->UpdateConfig(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wgtls: unsupported route kind 3");
  cancel();
  ASSERT_TRUE((*bind)->Close().has_value());
}

// The profile table reaches the carrier; the carrier's own check decides.
TEST_F(TLSCarrierTest, ProfileTable) {
  // Registers the factory for this scope only, so the test does not depend on RegisterWGTLSCarrier
  // having been called.
  ScopedCarrierFactories use({{"stls-go-v1", newWGTLSStreamCarrier}}, {});
  auto c = newStreamCarrier(Config());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The table hands out the general interface, so the cast is what shows that this carrier was the
  // one built.
  EXPECT_NE(dynamic_cast<WGTLSBind*>(c->get()), nullptr);
  WGTLSConfig bad = Config();
  bad.CarrierPassword.clear();
  auto refused = newStreamCarrier(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "wgtls: carrier password is empty");
  bad = Config();
  bad.ProfileID = "anytls-v2";
  // Calls the carrier's own constructor function instead of the table, so the refusal comes from
  // validateWGTLSConfig and not from a failed profile lookup.
  refused = NewWGTLSBind(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "wgtls: unsupported profile \"anytls-v2\"");
}

}  // namespace
}  // namespace zanthera::zantheraclient

/*
 * Tests the AnyTLS carrier from its configuration checks up to frames sent through a bind. The
 * first tests need no network: they build binds from a valid configuration with single changes,
 * and close a stream over a fake that counts. The later ones start a server on loopback through
 * ServerFixture, whose Config points the valid configuration at that server and trusts its
 * certificate. They then dial, look at the tickets the server recorded, at error texts and at open
 * descriptors.
 */
#include "device/tunnel/carriers/anytls_carrier.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/net/test_util.h"
#include "testing/anytls/anytls_server.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;

// Passes every check as it stands, so a case that changes one field fails for that field alone.
// The password matches the one ServerFixture gives its server.
WGTLSConfig Valid() {
  return WGTLSConfig{.ProfileID = "anytls-v2",
                     .Server = "192.0.2.7:443",
                     .ServerName = "anytls.test",
                     .CarrierPassword = "carrier-pw",
                     .RouteTicket = "route-ticket"};
}

TEST(AnyTLSCarrier, ConfigurationChecks) {
  struct Case {
    const char* name;
    std::function<void(WGTLSConfig&)> change;
    std::string want;  // "" accepted
  };
  const Case cases[] = {
      {"valid", [](WGTLSConfig&) {}, ""},
      {"host name", [](WGTLSConfig& c) { c.Server = "edge.example:8443"; }, ""},
      {"worker exit kind", [](WGTLSConfig& c) { c.RouteKind = 2; }, ""},
      {"empty profile", [](WGTLSConfig& c) { c.ProfileID = ""; }, "anytls: unsupported profile \"\""},
      {"other profile", [](WGTLSConfig& c) { c.ProfileID = "stls-go-v1"; },
       "anytls: unsupported profile \"stls-go-v1\""},
      {"empty server", [](WGTLSConfig& c) { c.Server = ""; }, "anytls: server is empty"},
      {"no server name", [](WGTLSConfig& c) { c.ServerName = ""; }, "anytls: TLS server name is empty"},
      {"password before ticket",
       [](WGTLSConfig& c) {
         // Both fields are cleared so that the message shows which check comes first.
         c.CarrierPassword = "";
         c.RouteTicket = "";
       },
       "anytls: carrier password is empty"},
      {"no ticket", [](WGTLSConfig& c) { c.RouteTicket = ""; }, "anytls: route ticket is empty"},
      {"route kind 3", [](WGTLSConfig& c) { c.RouteKind = 3; }, "anytls: unsupported route kind 3"},
      {"no port", [](WGTLSConfig& c) { c.Server = "192.0.2.7"; }, "anytls: invalid server \"192.0.2.7\""},
      {"empty host", [](WGTLSConfig& c) { c.Server = ":443"; }, "anytls: invalid server \":443\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WGTLSConfig cfg = Valid();
    c.change(cfg);
    auto b = NewAnyTLSBind(cfg);
    if (c.want.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      // Building a bind does not dial, so these hold although nothing answers at the configured
      // server.
      EXPECT_EQ((*b)->Remote(), cfg.Server);
      EXPECT_EQ((*b)->dialReport("r").carrier, "wg_tls");
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), c.want);
    }
  }
}

TEST(AnyTLSCarrier, UpdateConfigKeepsTheServer) {
  auto b = NewAnyTLSBind(Valid());
  ASSERT_TRUE(b);
  WGTLSConfig moved = Valid();
  moved.Server = "192.0.2.8:443";
  auto r = (*b)->UpdateConfig(moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "anytls: server changed from \"192.0.2.7:443\" to \"192.0.2.8:443\"");
  WGTLSConfig bad = Valid();
  bad.RouteTicket = "";
  EXPECT_EQ((*b)->UpdateConfig(bad).error().Message(), "anytls: route ticket is empty");
  WGTLSConfig fresh = Valid();
  fresh.RouteTicket = "new-ticket";
  EXPECT_TRUE((*b)->UpdateConfig(fresh));
}

// A stream of nothing, counting its closes.
class NullStream final : public net::Stream {
 public:
  // The counter belongs to the test and must outlive the stream, which keeps a bare pointer to it.
  explicit NullStream(std::atomic<int>* closes) : closes_(closes) {}
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte>) override { co_return size_t{0}; }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte>) override { co_return core::Ok(); }
  asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override { ++*closes_; }
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  std::atomic<int>* closes_;
};

TEST(AnyTLSCarrier, StreamClosedTwiceClosesItsClientOnce) {
  std::atomic<int> stream_closes{0}, client_closes{0};
  {
    // NullStream is not an AnyTLS stream and so yields no error of its own; the client's error is
    // the one that must come back. The inner scope makes the destructor a fourth close, after two
    // CloseResult calls and one Close, before the counters are read.
    anyTLSStream s(std::make_shared<NullStream>(&stream_closes), [&]() -> core::Result<void> {
      ++client_closes;
      return core::Fail("client close failed");
    });
    auto first = s.CloseResult();
    auto second = s.CloseResult();
    s.Close();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error().Message(), "client close failed");
    EXPECT_EQ(second.error().Message(), "client close failed");
  }
  EXPECT_EQ(stream_closes, 1);
  EXPECT_EQ(client_closes, 1);
}

struct ServerFixture {
  std::unique_ptr<anytlsserver::AnyTLSServer> srv;
  // The carrier's sessions live on the process's runtime (its default
  // dialer's), which outlives every test.
  net::Runtime& rt = net::Runtime::Process();
  ServerFixture() {
    // Port 0 lets the system pick a free port; Config reads the real address back from Addr.
    auto s = anytlsserver::AnyTLSServer::Start({.Listen = "127.0.0.1:0", .Relay = "", .Password = "carrier-pw"});
    EXPECT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
  }
  WGTLSConfig Config() {
    WGTLSConfig cfg = Valid();
    cfg.Server = srv->Addr();
    // The server's own certificate is made the root, since the default roots would refuse it;
    // DialFailures removes this to get that refusal.
    cfg.TLSConfig = net::TLSConfig{.RootCAs = srv->CertificatePEM()};
    return cfg;
  }
};

// Returns failures as text, so that a comparison with the expected reply prints the cause. The
// stream and message are taken by value because the coroutine must own them while it is suspended.
asio::awaitable<std::string> Echo(std::shared_ptr<net::Stream> s, std::string msg) {
  auto w = co_await s->Write(std::as_bytes(std::span(msg.data(), msg.size())));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<std::byte> buf(1024);
  s->SetReadTimeout(5s);
  // A read may return part of the reply: the 11 bytes of "frame bytes" can come as 4 and then 7.
  // The loop ends once the full length has arrived or a read fails, at the latest when a read
  // exceeds its 5 s timeout.
  while (got.size() < msg.size()) {
    auto r = co_await s->ReadSome(buf);
    if (!r) co_return "read: " + r.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

TEST(AnyTLSCarrier, DialWritesThePrefaceOfTheRouteKind) {
  ServerFixture f;
  struct Case {
    HostRouteKind kind;
    std::string magic;
  };
  // Kinds 0 and 1 share one magic; kind 2 has its own.
  for (const Case& c : {Case{0, "ZATLS1"}, Case{1, "ZATLS1"}, Case{2, "ZAWEX2"}}) {
    SCOPED_TRACE(int(c.kind));
    WGTLSConfig cfg = f.Config();
    cfg.RouteKind = c.kind;
    auto conn = Await(f.rt, DialAnyTLS(core::Background(), cfg));
    ASSERT_TRUE(conn) << conn.error().Message();
    std::shared_ptr<net::Stream> s(std::move(*conn));
    // The echo comes before the look at Tickets: a reply shows that the server has already read
    // the preface.
    EXPECT_EQ(Await(f.rt, Echo(s, "frame bytes")), "frame bytes");
    auto tickets = f.srv->Tickets();
    ASSERT_FALSE(tickets.empty());
    // One server serves all three cases and its list grows, so the last entry is the one from this
    // dial.
    EXPECT_EQ(tickets.back().Magic, c.magic);
    EXPECT_EQ(tickets.back().Ticket, "route-ticket");
    s->Close();
  }
}

TEST(AnyTLSCarrier, DialFailures) {
  ServerFixture f;
  struct Case {
    const char* name;
    std::function<void(WGTLSConfig&)> change;
    std::string prefix;
  };
  // The first two cases fail in the TLS handshake, while the stream is being created. A ticket of
  // 5000 bytes passes validation, which refuses only an empty one, and fails later, when the
  // preface is written on an open stream.
  const Case cases[] = {
      {"untrusted certificate", [](WGTLSConfig& c) { c.TLSConfig.reset(); },
       "anytls: create stream: failed to create session: tls handshake: "},
      {"wrong name", [](WGTLSConfig& c) { c.ServerName = "other.test"; },
       "anytls: create stream: failed to create session: tls handshake: "},
      {"ticket too long", [](WGTLSConfig& c) { c.RouteTicket = std::string(5000, 't'); },
       "anytls: send route ticket: wgtls route: ticket length 5000 is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WGTLSConfig cfg = f.Config();
    c.change(cfg);
    auto conn = Await(f.rt, DialAnyTLS(core::Background(), cfg));
    ASSERT_FALSE(conn);
    // rfind with position 0 matches only at the start, so the handshake's own wording after the
    // prefix may vary.
    EXPECT_EQ(conn.error().Message().rfind(c.prefix, 0), 0u) << conn.error().Message();
  }
}

// A dial that fails at the route ticket closes its stream, client and TLS
// connection: the process's descriptors come back to where they were.
TEST(AnyTLSCarrier, FailedPrefaceLeavesNoDescriptorOpen) {
  ServerFixture f;
  WGTLSConfig cfg = f.Config();
  cfg.RouteTicket = std::string(5000, 't');
  (void)Await(f.rt, DialAnyTLS(core::Background(), cfg));  // warm up lazily created descriptors
  // The server closes its side of the warm-up's connection a moment later.
  int before = net::testsupport::CountFds();
  // Waits until two counts 200 ms apart agree, for at most 4 s: counts of 14, 12, 12 end the loop
  // with 12. A baseline taken too early would be too high and could hide a leak.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(200ms);
    const int now = net::testsupport::CountFds();
    if (now == before) break;
    before = now;
  }
  // One descriptor leaked per dial would leave the count at before + 3.
  for (int i = 0; i < 3; ++i) {
    auto conn = Await(f.rt, DialAnyTLS(core::Background(), cfg));
    ASSERT_FALSE(conn);
  }
  EXPECT_EQ(net::testsupport::FdsSettleAt(before), before);
}

TEST(AnyTLSCarrier, BindCarriesFramesThroughTheServer) {
  ServerFixture f;
  auto b = NewAnyTLSBind(f.Config());
  ASSERT_TRUE(b) << b.error().Message();
  auto opened = (*b)->Open(0);
  ASSERT_TRUE(opened);
  // Prepare brings the carrier's connection up, so the report says connected before a frame has
  // been sent.
  ASSERT_TRUE((*b)->Prepare(core::Background()));
  EXPECT_TRUE((*b)->dialReport("r").connected);
  const std::vector<uint8_t> pkt = {1, 2, 3, 4, 5};
  std::span<const uint8_t> one(pkt);
  // This is not the server's address, yet the frame still reaches the server over the carrier's
  // stream.
  auto ep = (*b)->ParseEndpoint("127.0.0.1:1");
  ASSERT_TRUE(ep);
  ASSERT_TRUE((*b)->Send(std::span(&one, 1), *ep));
  std::vector<uint8_t> buf(2048);
  // Room for one packet; the receiver writes its length to sizes[0], and the comparison below cuts
  // the 2048-byte buffer to that length, here 5.
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  platform::wireguard::EndpointPtr eps[1];
  auto n = opened->receivers[0](bufs, sizes, eps);  // the server echoes the frame
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + sizes[0]), pkt);
  EXPECT_TRUE((*b)->Close());
}

}  // namespace
}  // namespace zanthera::zantheraclient

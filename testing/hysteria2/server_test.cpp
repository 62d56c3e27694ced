// Our Hysteria2 client against the test server on loopback: authentication,
// Salamander, the relay by route ticket and the preflight answer.
#include "testing/hysteria2/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "device/tunnel/carriers/quic_carrier.h"
#include "platform/hysteria2/client.h"
#include "platform/hysteria2/udp.h"
#include "platform/net/errors.h"
#include "platform/net/stream.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::hy2test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class T>
T RunOn(net::Runtime& rt, asio::awaitable<T> aw, std::chrono::seconds limit = 15s) {
  auto fut = asio::co_spawn(rt.Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish in time";
    std::abort();
  }
  return fut.get();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestCA(dir_.Path(), "ca"));
    ASSERT_TRUE(MakeTestServerCert(dir_.Path(), "ca"));
  }

  void StartServer(ServerConfig cfg) {
    cfg.cert_file = dir_ / "server.pem";
    cfg.key_file = dir_ / "server.key";
    if (cfg.password.empty()) cfg.password = "right";
    if (cfg.routes.empty()) cfg.routes = {{"r1.zaq", echo_.Addr()}};
    auto s = Server::Start(std::move(cfg));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  core::Result<std::unique_ptr<hysteria2::Session>> Dial(std::string password, std::string salamander = "",
                                                         std::chrono::seconds limit = 10s) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
    hysteria2::ClientConfig cfg{.server = server_->Addr(),
                                .server_name = "hy2.test",
                                .ca_file = dir_ / "ca.pem",
                                .password = std::move(password),
                                .salamander = std::move(salamander)};
    auto r = RunOn(rt_, hysteria2::Dial(ctx, dialer_, std::move(cfg)), limit + 5s);
    cancel();
    return r;
  }

  std::unique_ptr<hysteria2::UDPConn> Relay(std::string salamander = "") {
    auto s = Dial("right", std::move(salamander));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return nullptr;
    }
    return hysteria2::OpenUDP(std::shared_ptr<hysteria2::Session>(std::move(*s)));
  }

  core::Result<hysteria2::UDPConn::Received> ReadOne(hysteria2::UDPConn& c, std::vector<std::byte>& buf,
                                                     std::chrono::milliseconds timeout = 5000ms) {
    return RunOn(rt_, c.ReadFrom(buf, timeout));
  }

  testsupport::TempDir dir_;
  UDPEcho echo_;
  net::Runtime rt_{2};
  net::Dialer dialer_{rt_.Executor()};
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AuthenticationAnswers233OnlyForTheRightPassword) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  struct Case {
    const char* password;
    bool ok;
  };
  const Case cases[] = {{"right", true}, {"wrong", false}, {"righ", false}};
  uint64_t ok = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto s = Dial(c.password);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    if (!c.ok) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(hysteria2::AuthFailed()));
      EXPECT_NE(s.error().Message().find("status 404"), std::string::npos) << s.error().Message();
    }
    (c.ok ? ok : refused)++;
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Counters().auth_refused == refused; }));
  EXPECT_EQ(server_->Counters().auth_ok, ok);
  EXPECT_EQ(server_->Counters().connections, std::size(cases));
}

// 1,280 bytes fit one datagram, 1,420 and 1,452 need two; all come back
// whole, with and without Salamander.
TEST_F(ServerTest, RelaysPacketsByRouteTicket) {
  for (const char* obfs : {"", "obfs-pw"}) {
    SCOPED_TRACE(*obfs ? "salamander" : "plain");
    ASSERT_NO_FATAL_FAILURE(StartServer({.salamander = obfs}));
    auto relay = Relay(obfs);
    ASSERT_TRUE(relay);
    std::vector<std::byte> buf(65535);
    // Down again after the large ones: a datagram may go in the buffer of
    // a larger one sent before it.
    for (size_t size : {1u, 1280u, 1420u, 1452u, 4000u, 1280u, 1u, 0u}) {
      SCOPED_TRACE(size);
      std::vector<std::byte> p(size);
      for (size_t i = 0; i < size; ++i) p[i] = std::byte(uint8_t(i * 13 + size));
      // A mixed-case ticket names the same route.
      ASSERT_TRUE(relay->WriteTo(p, size % 2 ? "R1.ZAQ:1" : "r1.zaq:1"));
      auto got = ReadOne(*relay, buf);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->from, echo_.Addr());
      ASSERT_EQ(got->n, size);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
    }
    auto n = server_->Counters();
    EXPECT_EQ(n.relayed, 8u);
    EXPECT_EQ(n.returned, 8u);
    EXPECT_EQ(n.fragmented, 3u);
    EXPECT_EQ(n.dropped, 0u);
    relay->Close();
    server_->Stop();
  }
}

// Waves of packets queued faster than they go out, more than a session
// kept spare buffers for before, of sizes that go up and down: every packet
// that comes back is one of its wave, once, with its own bytes and length,
// whatever buffer it was queued in, with and without Salamander. (A socket
// buffer on the way may overflow when a wave's replies come back at once:
// half of a wave at least, not all of it, must return.)
TEST_F(ServerTest, BurstsComeBackWholeThroughReusedBuffers) {
  constexpr size_t kWave = 100, kWaves = 4;
  const size_t sizes[] = {1280, 4, 700, 1280, 0, 1100, 33, 1279};
  for (const char* obfs : {"", "obfs-pw"}) {
    SCOPED_TRACE(*obfs ? "salamander" : "plain");
    ASSERT_NO_FATAL_FAILURE(StartServer({.salamander = obfs}));
    auto relay = Relay(obfs);
    ASSERT_TRUE(relay);
    // Packet i: its number in its first two bytes (when it has room), then
    // bytes that depend on it.
    auto packet = [&](size_t i) {
      std::vector<std::byte> p(sizes[i % std::size(sizes)]);
      for (size_t j = 0; j < p.size(); ++j) p[j] = std::byte(uint8_t(j < 2 ? i >> (8 * j) : i * 31 + j));
      return p;
    };
    std::vector<std::byte> buf(65535);
    for (size_t w = 0; w < kWaves; ++w) {
      SCOPED_TRACE(w);
      for (size_t i = w * kWave; i < (w + 1) * kWave; ++i) ASSERT_TRUE(relay->WriteTo(packet(i), "r1.zaq:1"));
      std::vector<bool> seen(kWave, false);
      size_t back = 0;
      for (; back < kWave; ++back) {
        auto got = ReadOne(*relay, buf, back == 0 ? 5000ms : 1000ms);
        if (!got && got.error().Is(net::Timeout())) break;  // the rest was lost on the way
        ASSERT_TRUE(got) << got.error().Message();
        // Packets too short for a number are told apart by their length.
        std::optional<size_t> match;
        for (size_t i = w * kWave; i < (w + 1) * kWave && !match; ++i) {
          const auto p = packet(i);
          if (!seen[i - w * kWave] && p.size() == got->n && std::equal(p.begin(), p.end(), buf.begin())) match = i;
        }
        ASSERT_TRUE(match) << "a packet of " << got->n << " bytes matches none sent in the wave and not yet back";
        seen[*match - w * kWave] = true;
      }
      EXPECT_GE(back, kWave / 2);
    }
    EXPECT_EQ(server_->Counters().dropped, 0u);
    relay->Close();
    server_->Stop();
  }
}

TEST_F(ServerTest, UnknownTicketIsNotRelayed) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  auto relay = Relay();
  ASSERT_TRUE(relay);
  std::vector<std::byte> p(100, std::byte{7}), buf(2048);
  ASSERT_TRUE(relay->WriteTo(p, "other.zaq:1"));
  auto got = ReadOne(*relay, buf, 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(net::Timeout())) << got.error().Message();
  EXPECT_EQ(server_->Counters().unrouted, 1u);
  EXPECT_EQ(echo_.Received(), 0);
}

// Under a wrong Salamander password (or none) nothing the client sends is
// QUIC to the server: it drops and counts every packet and makes no
// connection; the client's dial runs out.
TEST_F(ServerTest, WrongSalamanderPasswordIsDroppedAndCounted) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.salamander = "obfs-pw"}));
  for (const char* obfs : {"other-pw", ""}) {
    SCOPED_TRACE(obfs);
    const uint64_t before = server_->Counters().dropped;
    auto s = Dial("right", obfs, 2s);
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().Is(hysteria2::AuthFailed()));
    EXPECT_GT(server_->Counters().dropped, before);
  }
  EXPECT_EQ(server_->Counters().connections, 0u);
  EXPECT_EQ(server_->Counters().auth_ok + server_->Counters().auth_refused, 0u);
}

TEST_F(ServerTest, AnswersThePreflight) {
  struct Case {
    const char* name;
    PreflightMode mode;
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"answer", PreflightMode::kAnswer, 35, true},
      {"short", PreflightMode::kShort, 34, false},
      {"altered", PreflightMode::kAltered, 35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartServer({.preflight = c.mode}));
    auto relay = Relay();
    ASSERT_TRUE(relay);
    auto req = zantheraclient::NewWGQUICPreflightRequest();
    ASSERT_TRUE(req);
    ASSERT_TRUE(relay->WriteTo(std::as_bytes(std::span(*req)), "r1.zaq:1"));
    std::vector<std::byte> buf(64);
    auto got = ReadOne(*relay, buf);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->n, c.size);
    const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
    EXPECT_EQ(zantheraclient::VerifyWGQUICPreflightResponse(*req, std::span(b, got->n)), c.valid);
    EXPECT_EQ(server_->Counters().preflights, 1u);
    EXPECT_EQ(echo_.Received(), 0);  // answered by the server, not relayed
    relay->Close();
    server_->Stop();
  }
}

TEST(ServerStartTest, RefusesMissingCertificateAndBadBackend) {
  auto s = Server::Start({.cert_file = "/nonexistent.pem", .key_file = "/nonexistent.key"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("load certificate"), std::string::npos) << s.error().Message();
  auto b = Server::Start({.routes = {{"r.zaq", "not-an-address"}}});
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("backend of r.zaq"), std::string::npos) << b.error().Message();
}

}  // namespace
}  // namespace zanthera::hy2test

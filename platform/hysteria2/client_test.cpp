// The client against a real QUIC/HTTP/3 server (gtlsserver from Debian's
// ngtcp2-server) on loopback, with certificates the test makes.
#include "platform/hysteria2/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/hysteria2/salamander.h"
#include "platform/hysteria2/udp.h"
#include "testing/gtest_main/skip.h"
#include "testing/hysteria2/server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::hysteria2 {
namespace {

constexpr char kGtlsServer[] = "/usr/sbin/gtlsserver";

// A UDP socket bound to a free port on 127.0.0.1, and that port.
int LoopbackUDP(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t FreeUDPPort() {
  uint16_t port = 0;
  ::close(LoopbackUDP(&port));
  return port;
}

class GtlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kGtlsServer, X_OK) != 0) ZA_SKIP_MISSING() << "gtlsserver (ngtcp2-server) is not installed";
    ASSERT_TRUE(hy2test::MakeTestCA(dir_.Path(), "ca"));
    ASSERT_TRUE(hy2test::MakeTestCA(dir_.Path(), "otherca"));
    ASSERT_TRUE(hy2test::MakeTestServerCert(dir_.Path(), "ca"));
    std::filesystem::create_directory(dir_ / "htdocs");
    port_ = FreeUDPPort();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string port = std::to_string(port_), key = dir_ / "server.key", cert = dir_ / "server.pem",
                  htdocs = "--htdocs=" + dir_ / "htdocs";
      // Its debug output names each frame it receives, with the close codes.
      ::freopen("/dev/null", "w", stdout);
      ::freopen((dir_ / "server.log").c_str(), "w", stderr);
      ::execl(kGtlsServer, kGtlsServer, htdocs.c_str(), "127.0.0.1", port.c_str(), key.c_str(), cert.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once its socket is bound (a loaded machine may take a while).
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port_);
    ASSERT_TRUE(testsupport::WaitFor([&] {
      std::ifstream udp("/proc/net/udp");
      std::string table((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
      return table.find(std::string("0100007F") + local) != std::string::npos;
    })) << "gtlsserver did not bind 127.0.0.1:"
        << port_;
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "gtlsserver exited early";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  core::Result<std::unique_ptr<Session>> DialWith(ClientConfig cfg) {
    cfg.server = "127.0.0.1:" + std::to_string(port_);
    auto fut = asio::co_spawn(rt_.Executor(), Dial(ctx_, dialer_, std::move(cfg)), asio::use_future);
    if (fut.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      ADD_FAILURE() << "dial did not finish within 15 s";
      std::abort();
    }
    return fut.get();
  }

  testsupport::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  net::Runtime rt_{2};
  net::Dialer dialer_{rt_.Executor()};
  core::Context ctx_ = core::Background();
};

// The handshake and the HTTP/3 request complete; an ordinary HTTP/3 server
// answers 404, which is not 233, so authentication fails.
TEST_F(GtlsServerTest, HandshakeAndRequestCompleteButAuthenticationFails) {
  auto s = DialWith({.server_name = "hy2.test", .ca_file = dir_ / "ca.pem", .password = "secret"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(AuthFailed())) << s.error().Message();
  EXPECT_NE(s.error().Message().find("status 404"), std::string::npos) << s.error().Message();
}

TEST_F(GtlsServerTest, RefusesBadCertificates) {
  struct Case {
    const char* name;
    std::string server_name;
    std::string ca;
    std::string reason;  // as the certificate check words it
  };
  const Case cases[] = {
      {"wrong server name", "other.test", "ca.pem", "name in the certificate does not match"},
      {"unknown CA", "hy2.test", "otherca.pem", "issuer is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DialWith({.server_name = c.server_name, .ca_file = dir_ / c.ca, .password = "secret"});
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(s.error().Is(AuthFailed())) << s.error().Message();
    EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << s.error().Message();
  }
  // Each refusal reached the server as CRYPTO_ERROR plus the TLS alert the
  // client raised: 0x100 + bad_certificate (42), which GnuTLS sends for a
  // certificate it does not accept.
  std::string log;
  std::vector<std::string> closes;
  testsupport::WaitFor(
      [&] {
        std::ifstream in(dir_ / "server.log");
        log.assign(std::istreambuf_iterator<char>(in), {});
        std::istringstream lines(log);
        closes.clear();
        for (std::string line; std::getline(lines, line);)
          if (line.find("frm rx") != std::string::npos && line.find("CONNECTION_CLOSE") != std::string::npos)
            closes.push_back(line);
        return closes.size() >= std::size(cases);
      },
      std::chrono::seconds(10));
  ASSERT_GE(closes.size(), std::size(cases)) << log.substr(0, 4000);
  for (const auto& line : closes) EXPECT_NE(line.find("error_code=CRYPTO_ERROR(0x12a)"), std::string::npos) << line;
}

TEST(ClientConfigTest, MissingCAFileFailsBeforeAnyTraffic) {
  net::Runtime rt(1);
  net::Dialer dialer(rt.Executor());
  auto ctx = core::Background();
  auto fut = asio::co_spawn(
      rt.Executor(), Dial(ctx, dialer, {.server = "127.0.0.1:9", .ca_file = "/nonexistent/ca.pem"}), asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto s = fut.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("trusted CAs"), std::string::npos) << s.error().Message();
}

// Which packets of one direction a lossy path drops, counted from 0: the
// first `first`, then every `every`-th (0: none). Changed while it runs.
struct Loss {
  int first = 0;
  int every = 0;
};

// A UDP forwarder between a client and a server that drops packets each
// way as its two Loss patterns say, as a lossy path would. Each client
// socket gets a socket of its own towards the server (the server tells
// connections apart by their address), the last one to send the replies.
class lossyForwarder {
 public:
  lossyForwarder(uint16_t server_port, Loss up, Loss down = {}) : server_port_(server_port) {
    SetLoss(up, down);
    front_ = LoopbackUDP(&port_);
    back_ = BackSocket();
    thread_ = std::thread([this] { Run(); });
  }
  ~lossyForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t Port() const { return port_; }
  // Packets dropped from the client (to the server).
  int Dropped() const { return up_.dropped.load(); }
  int DroppedDown() const { return down_.dropped.load(); }
  void SetLoss(Loss up, Loss down) {
    up_.Set(up);
    down_.Set(down);
  }
  // After each packet of the server's (the client's), a datagram of `down`
  // (`up`) bytes goes to the client (the server) from the same address; -1:
  // none.
  void SetChaff(int down, int up) {
    chaff_ = down;
    chaff_up_ = up;
  }
  int Chaffed() const { return chaffed_.load(); }

 private:
  struct Direction {
    std::atomic<int> first{0}, every{0}, seen{0}, dropped{0};
    void Set(Loss l) {
      first = l.first;
      every = l.every;
    }
    // Whether the next packet is lost.
    bool Drop() {
      const int i = seen++;
      const int e = every.load();
      if (i < first.load() || (e > 0 && i % e == e - 1)) {
        ++dropped;
        return true;
      }
      return false;
    }
  };

  int BackSocket() const {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  void Run() {
    std::vector<char> buf(65536);
    sockaddr_in client{};
    socklen_t client_len = 0;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // A new client socket (a fresh session) reaches the server from a
        // new address, as it would without the forwarder: sharing the old
        // one, its first packets would go to the old session's connection.
        if (n >= 0 && client_len != 0 &&
            (from.sin_port != client.sin_port || from.sin_addr.s_addr != client.sin_addr.s_addr)) {
          ::close(back_);
          back_ = BackSocket();
          fds[1].revents = 0;
        }
        if (n >= 0) {
          client = from;
          client_len = from_len;
        }
        if (n > 0 && !up_.Drop()) ::send(back_, buf.data(), size_t(n), 0);
        // Chaff from the client's address, as anyone who can spoof it may send.
        if (const int c = chaff_up_.load(); n > 0 && c >= 0) {
          std::vector<char> junk(size_t(c), char(0x5a));
          if (::send(back_, junk.data(), junk.size(), 0) >= 0) ++chaffed_;
        }
      }
      if ((fds[1].revents & POLLIN) && client_len != 0) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && !down_.Drop())
          ::sendto(front_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
        // Chaff from the server's address, as anyone who can spoof it may send.
        if (const int c = chaff_.load(); n > 0 && c >= 0) {
          std::vector<char> junk(size_t(c), char(0x5a));
          if (::sendto(front_, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&client), client_len) >= 0)
            ++chaffed_;
        }
      }
    }
  }

  Direction up_, down_;
  const uint16_t server_port_;
  int front_ = -1, back_ = -1;  // back_: the thread's while it runs
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> chaff_{-1}, chaff_up_{-1}, chaffed_{0};
  std::thread thread_;
};

// The client's timer drives its retransmissions: with its first flights
// lost, the handshake and the authentication still complete.
TEST(ClientLossTest, LostFirstFlightsAreSentAgain) {
  testsupport::TempDir dir;
  ASSERT_TRUE(hy2test::MakeTestCA(dir.Path(), "ca"));
  ASSERT_TRUE(hy2test::MakeTestServerCert(dir.Path(), "ca"));
  auto server =
      hy2test::Server::Start({.cert_file = dir / "server.pem", .key_file = dir / "server.key", .password = "pw"});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string addr = (*server)->Addr();
  lossyForwarder path(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))), {.first = 2});
  net::Runtime rt(2);
  net::Dialer dialer(rt.Executor());
  auto ctx = core::Background();
  auto fut = asio::co_spawn(rt.Executor(),
                            Dial(ctx, dialer,
                                 {.server = "127.0.0.1:" + std::to_string(path.Port()),
                                  .server_name = "hy2.test",
                                  .ca_file = dir / "ca.pem",
                                  .password = "pw"}),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the dial never finished";
  auto s = fut.get();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(path.Dropped(), 2);
  EXPECT_EQ((*server)->Counters().auth_ok, 1u);
  (*s)->Close();
}

// Dials the server behind the loopback `port` with the test CA of `dir`
// (`dialer` must outlive the dial).
std::future<core::Result<std::unique_ptr<Session>>> DialVia(net::Runtime& rt, const net::Dialer& dialer,
                                                            const testsupport::TempDir& dir, uint16_t port,
                                                            const std::string& salamander) {
  // The context and the settings live in the coroutine, as long as the dial.
  return asio::co_spawn(
      rt.Executor(),
      [&dialer,
       cfg = ClientConfig{.server = "127.0.0.1:" + std::to_string(port),
                          .server_name = "hy2.test",
                          .ca_file = dir / "ca.pem",
                          .password = "pw",
                          .salamander = salamander}]() -> asio::awaitable<core::Result<std::unique_ptr<Session>>> {
        const auto ctx = core::Background();
        co_return co_await Dial(ctx, dialer, cfg);
      },
      asio::use_future);
}

// Counts in `replies` what `relay` receives, until it is closed.
std::future<void> CountReplies(net::Runtime& rt, std::shared_ptr<UDPConn> relay, std::atomic<int>& replies) {
  return asio::co_spawn(
      rt.Executor(),
      [relay, &replies]() -> asio::awaitable<void> {
        std::vector<std::byte> buf(2048);
        while (co_await relay->ReadFrom(buf, std::chrono::nanoseconds(0))) ++replies;
      },
      asio::use_future);
}

// Relayed packets both ways over a path that loses packets all along (the
// handshake, the authentication, datagrams, ACKs and replies). A session
// lives through it or ends as stalled, when a window of datagrams and the
// ACKs that would free it were all lost, and a new one is dialled; a share
// comes back, and once the loss ends every packet of the next wave makes
// the round trip.
TEST(ClientLossTest, RelayedPacketsSurviveALossyPath) {
  testsupport::TempDir dir;
  ASSERT_TRUE(hy2test::MakeTestCA(dir.Path(), "ca"));
  ASSERT_TRUE(hy2test::MakeTestServerCert(dir.Path(), "ca"));
  struct Case {
    const char* name;
    Loss up, down;
  };
  const Case cases[] = {
      {"a tenth of the client's packets", {.every = 10}, {}},
      {"a tenth of the server's packets", {}, {.every = 10}},
      {"a fifth each way", {.every = 5}, {.every = 5}},
  };
  constexpr int kWaves = 20, kWave = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hy2test::UDPEcho echo;
    auto server = hy2test::Server::Start({.cert_file = dir / "server.pem",
                                          .key_file = dir / "server.key",
                                          .password = "pw",
                                          .salamander = "obfs",
                                          .routes = {{"r1.zaq", echo.Addr()}}});
    ASSERT_TRUE(server) << server.error().Message();
    const std::string addr = (*server)->Addr();
    lossyForwarder path(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))), c.up, c.down);
    net::Runtime rt(2);
    net::Dialer dialer(rt.Executor());
    std::atomic<int> replies{0};
    std::shared_ptr<Session> session;
    std::shared_ptr<UDPConn> relay;
    std::future<void> reader;
    int stalls = 0;
    // A session whose replies the reader counts; a new one once the last
    // has ended, which it may only have done as stalled, here or at the
    // server (which then closes).
    auto ensure = [&] {
      if (session && !session->Err()) return;
      if (session) {
        EXPECT_TRUE(session->Err()->Is(Stalled()) || session->Err()->Is(ClosedByServer())) << session->Err()->Message();
        ++stalls;
        relay->Close();
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      }
      auto fut = DialVia(rt, dialer, dir, path.Port(), "obfs");
      ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the dial never finished";
      auto s = fut.get();
      ASSERT_TRUE(s) << s.error().Message();
      session = std::shared_ptr<Session>(std::move(*s));
      relay = OpenUDP(session);
      reader = CountReplies(rt, relay, replies);
    };
    const std::vector<std::byte> packet(1000, std::byte{0x42});
    // Sends a wave; true once some of it came back within `limit`.
    auto wave = [&](std::chrono::milliseconds limit) {
      const int before = replies.load();
      for (int i = 0; i < kWave; ++i)
        if (!relay->WriteTo(packet, "r1.zaq:1")) break;  // the session just ended
      return testsupport::WaitFor([&] { return replies.load() > before; }, limit);
    };
    for (int w = 0; w < kWaves; ++w) {
      ASSERT_NO_FATAL_FAILURE(ensure());
      (void)wave(std::chrono::milliseconds(500));
    }
    EXPECT_GT(path.Dropped() + path.DroppedDown(), 0);
    // Through the loss, with the stalls' pauses: a wave's worth at least.
    EXPECT_GE(replies.load(), kWave) << stalls << " sessions stalled";

    path.SetLoss({}, {});
    // A stall under way shows within its limit; the wave after it goes whole.
    (void)testsupport::WaitFor([&] { return session->Err().has_value(); }, std::chrono::seconds(3));
    ASSERT_NO_FATAL_FAILURE(ensure());
    const int before = replies.load();
    for (int i = 0; i < kWave; ++i) ASSERT_TRUE(relay->WriteTo(packet, "r1.zaq:1"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return replies.load() >= before + kWave; }))
        << replies.load() - before << " of " << kWave << " came back after the loss ended";
    EXPECT_FALSE(session->Err());
    relay->Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

// Datagrams from the server's address, or to the server from the
// client's, that cannot be QUIC packets (empty ones, and with Salamander
// those no longer than a salt) are dropped: the session lives on and relays
// as before.
TEST(ClientLossTest, ChaffInEitherDirectionIsDropped) {
  testsupport::TempDir dir;
  ASSERT_TRUE(hy2test::MakeTestCA(dir.Path(), "ca"));
  ASSERT_TRUE(hy2test::MakeTestServerCert(dir.Path(), "ca"));
  struct Case {
    const char* name;
    std::string salamander;
    int down, up;
  };
  const Case cases[] = {
      {"empty, plain", "", 0, -1},
      {"a salt alone", "obfs", int(kSalamanderSaltSize), -1},
      {"shorter than a salt", "obfs", int(kSalamanderSaltSize) - 1, -1},
      {"empty, with Salamander", "obfs", 0, -1},
      {"empty to the server, plain", "", -1, 0},
      {"a salt alone to the server", "obfs", -1, int(kSalamanderSaltSize)},
  };
  constexpr int kWave = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hy2test::UDPEcho echo;
    auto server = hy2test::Server::Start({.cert_file = dir / "server.pem",
                                          .key_file = dir / "server.key",
                                          .password = "pw",
                                          .salamander = c.salamander,
                                          .routes = {{"r1.zaq", echo.Addr()}}});
    ASSERT_TRUE(server) << server.error().Message();
    const std::string addr = (*server)->Addr();
    lossyForwarder path(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))), {});
    path.SetChaff(c.down, c.up);
    net::Runtime rt(2);
    net::Dialer dialer(rt.Executor());
    auto fut = DialVia(rt, dialer, dir, path.Port(), c.salamander);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the dial never finished";
    auto s = fut.get();
    ASSERT_TRUE(s) << s.error().Message();
    std::shared_ptr<Session> session(std::move(*s));
    std::shared_ptr<UDPConn> relay = OpenUDP(session);
    std::atomic<int> replies{0};
    auto reader = CountReplies(rt, relay, replies);
    const std::vector<std::byte> packet(1000, std::byte{0x42});
    for (int i = 0; i < kWave; ++i) ASSERT_TRUE(relay->WriteTo(packet, "r1.zaq:1"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return replies.load() >= kWave; }))
        << replies.load() << " of " << kWave << " came back";
    EXPECT_GT(path.Chaffed(), 0);
    EXPECT_FALSE(session->Err()) << session->Err()->Message();
    relay->Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace zanthera::hysteria2

#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "platform/net/listener.h"
#include "platform/net/test_util.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::CountFds;
using testsupport::FdsSettleAt;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A throw-away PKI made with the openssl command: a CA, a server
// certificate it signed for localhost, 127.0.0.1 and ::1, and a second CA
// that signed nothing.
struct Pki {
  std::string ca, other_ca, cert, key, cert_path, key_path;
};

const Pki* MakePki(const std::string& dir) {
  static std::optional<Pki> pki;
  if (pki) return &*pki;
  auto run = [](std::vector<std::string> argv) {
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = std::move(argv)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.has_value();
  };
  const std::string ec = "ec_paramgen_curve:P-256";
  auto d = [&](const char* name) { return dir + "/" + name; };
  bool ok =
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", d("ca.key"), "-out",
           d("ca.pem"), "-days", "2", "-subj", "/CN=net test CA"}) &&
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", d("other.key"), "-out",
           d("other.pem"), "-days", "2", "-subj", "/CN=other test CA"}) &&
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", d("srv.key"), "-out", d("srv.csr"),
           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"}) &&
      run({"openssl", "x509", "-req", "-in", d("srv.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"), "-CAcreateserial",
           "-out", d("srv.pem"), "-days", "2", "-copy_extensions", "copy"});
  if (!ok) return nullptr;
  pki = Pki{ReadAll(d("ca.pem")), ReadAll(d("other.pem")), ReadAll(d("srv.pem")), ReadAll(d("srv.key")), d("srv.pem"),
            d("srv.key")};
  return &*pki;
}

// `openssl s_server` on a loopback port it picks, answering each line with
// the line reversed; stopped and reaped with the value.
class OpensslServer {
 public:
  OpensslServer(const zanthera::testsupport::TempDir& dir, const Pki& pki, std::vector<std::string> extra) {
    std::string out = dir / ("s_server" + std::to_string(++count_) + ".log");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {"openssl",     "s_server", "-accept",    "127.0.0.1:0", "-cert",
                                     pki.cert_path, "-key",     pki.key_path, "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto pid = core::SpawnProcess(
        core::SpawnSpec{.path = core::LookPath("openssl"), .argv = argv, .stdout_fd = fd, .stderr_fd = fd});
    ::close(fd);
    EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().Message());
    if (!pid) return;
    pid_ = *pid;
    zanthera::testsupport::WaitFor([&] {
      std::string log = ReadAll(out);
      auto at = log.find("ACCEPT 127.0.0.1:");
      if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
      port_ = std::stoi(log.substr(at + 17));
      return true;
    });
    EXPECT_NE(port_, 0) << ReadAll(out);
  }
  ~OpensslServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Accepts one connection on `l` and runs the server handshake on it.
asio::awaitable<core::Result<std::unique_ptr<TLSStream>>> AcceptTLS(Listener* l, TLSServerConfig config) {
  auto c = co_await l->Accept();
  if (!c) co_return core::Fail(c.error());
  co_return co_await TLSServer(core::Background(), std::move(*c), config);
}

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::LookPath("openssl").empty()) ZA_SKIP_MISSING() << "needs the openssl command (package openssl)";
    pki = MakePki(Dir().Path());
    ASSERT_TRUE(pki);
  }
  static zanthera::testsupport::TempDir& Dir() {
    static zanthera::testsupport::TempDir dir;
    return dir;
  }

  core::Result<std::unique_ptr<TLSStream>> Client(const std::string& addr, const TLSConfig& config,
                                                  const core::Context& ctx = core::Background()) {
    return Await(rt, DialTLS(ctx, dialer, addr, config));
  }

  // A listener whose accepted connections go through our server handshake.
  struct Served {
    std::unique_ptr<Listener> listener;
    std::future<core::Result<std::unique_ptr<TLSStream>>> accepted;
  };
  Served Serve(const TLSServerConfig& config) {
    auto l = Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    Served s{std::move(*l), {}};
    s.accepted = asio::co_spawn(rt.Executor(), AcceptTLS(s.listener.get(), config), asio::use_future);
    return s;
  }
  TLSServerConfig ServerConfig(std::vector<std::string> protos = {}) {
    return TLSServerConfig{.CertificatePEM = pki->cert, .KeyPEM = pki->key, .NextProtos = std::move(protos)};
  }

  Runtime rt{2};
  std::shared_ptr<const Dialer> dialer = std::make_shared<const Dialer>(rt.Executor());
  const Pki* pki = nullptr;
};

std::string ReadLine(Runtime& rt, Stream& s) {
  std::string line;
  std::vector<std::byte> buf(256);
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    auto n = Await(rt, s.ReadSome(buf));
    if (!n || *n == 0) break;
    line.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return line;
}

// Against openssl s_server: what verifies and what does not, with the
// texts a user sees.
TEST_F(TLS, ClientAgainstOpensslServer) {
  OpensslServer tls13(Dir(), *pki, {"-alpn", "h2,http/1.1"});
  OpensslServer tls12(Dir(), *pki, {"-tls1_2"});
  struct Case {
    const char* name;
    const OpensslServer& server;
    TLSConfig config;
    std::string error;  // empty: the handshake succeeds
    std::string protocol;
    uint16_t version;
  };
  const Case cases[] = {
      {"name", tls13, {.ServerName = "localhost", .NextProtos = {"h2"}, .RootCAs = pki->ca}, "", "h2", kVersionTLS13},
      {"second choice",
       tls13,
       {.ServerName = "localhost", .NextProtos = {"x-none", "http/1.1"}, .RootCAs = pki->ca},
       "",
       "http/1.1",
       kVersionTLS13},
      {"ipv4 address", tls13, {.ServerName = "127.0.0.1", .RootCAs = pki->ca}, "", "", kVersionTLS13},
      {"tls 1.2", tls12, {.ServerName = "localhost", .RootCAs = pki->ca}, "", "", kVersionTLS12},
      {"wrong name",
       tls13,
       {.ServerName = "other.example", .RootCAs = pki->ca},
       "tls handshake: certificate verify failed: hostname mismatch",
       "",
       0},
      {"wrong address",
       tls13,
       {.ServerName = "127.0.0.2", .RootCAs = pki->ca},
       "tls handshake: certificate verify failed: IP address mismatch",
       "",
       0},
      {"unknown CA",
       tls13,
       {.ServerName = "localhost", .RootCAs = pki->other_ca},
       "tls handshake: certificate verify failed: unable to get local issuer certificate",
       "",
       0},
      {"system roots",
       tls13,
       {.ServerName = "localhost"},
       "tls handshake: certificate verify failed: unable to get local issuer certificate",
       "",
       0},
      {"insecure",
       tls13,
       {.ServerName = "other.example", .RootCAs = pki->other_ca, .InsecureSkipVerify = true},
       "",
       "",
       kVersionTLS13},
      {"too old",
       tls12,
       {.ServerName = "localhost", .RootCAs = pki->ca, .MinVersion = kVersionTLS13},
       "tls handshake: tlsv1 alert protocol version",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Client(c.server.Addr(), c.config);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->NegotiatedProtocol(), c.protocol);
    EXPECT_EQ((*s)->Version(), c.version);
    ASSERT_TRUE(Await(rt, (*s)->Write(Bytes("hello\n"))).has_value());
    EXPECT_EQ(ReadLine(rt, **s), "olleh\n");
  }
}

// A dial that fails is reported as the dial's failure, before any handshake.
TEST_F(TLS, DialFailureIsTheDials) {
  // A port bound but not listening refuses, and while it stays bound no
  // other socket (nor this dial's own source port, which could connect to
  // itself) can take it, as a closed listener's port could.
  core::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(bound.valid());
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  auto s = Client(addr, {.ServerName = "localhost", .RootCAs = pki->ca});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(core::IsErrno(s.error(), ECONNREFUSED)) << s.error().Message();
  EXPECT_TRUE(s.error().Message().starts_with("dial tcp " + addr + ": ")) << s.error().Message();
}

TEST_F(TLS, SettingsRefusedBeforeAnythingIsSent) {
  auto l = Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  struct Case {
    const char* name;
    TLSConfig config;
    std::string error;
  };
  const Case cases[] = {
      {"no name", {}, "tls: either ServerName or InsecureSkipVerify must be specified"},
      {"no roots", {.ServerName = "localhost", .RootCAs = "not a certificate"}, "tls: no certificates in RootCAs"},
      {"empty protocol", {.ServerName = "localhost", .NextProtos = {""}}, "tls: invalid ALPN protocol \"\""},
      {"long protocol",
       {.ServerName = "localhost", .NextProtos = {std::string(256, 'p')}},
       "tls: invalid ALPN protocol \"" + std::string(256, 'p') + "\""},
      {"old version", {.ServerName = "localhost", .MinVersion = 0x0301}, "tls: unsupported version 0x0301"},
      {"crossed versions",
       {.ServerName = "localhost", .MinVersion = kVersionTLS13, .MaxVersion = kVersionTLS12},
       "tls: minimum version is above the maximum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = asio::co_spawn(rt.Executor(), (*l)->Accept(), asio::use_future);
    auto s = Client((*l)->Addr().String(), c.config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.error);
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    auto peer = accepted.get();
    ASSERT_TRUE(peer.has_value());
    std::vector<std::byte> buf(16);
    auto n = Await(rt, (*peer)->ReadSome(buf));  // the client closed without a byte
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, 0u);
  }
  struct ServerCase {
    const char* name;
    TLSServerConfig config;
    std::string error;
  };
  const ServerCase server_cases[] = {
      {"no certificate", {.KeyPEM = pki->key}, "tls: no certificate in the certificate PEM"},
      {"no key",
       {.CertificatePEM = pki->cert, .KeyPEM = "-----BEGIN PRIVATE KEY-----\nsecret\n"},
       "tls: no private key in the key PEM"},
  };
  for (const auto& c : server_cases) {
    SCOPED_TRACE(c.name);
    auto s = Serve(c.config);
    auto dialed = Await(rt, dialer->DialContext(core::Background(), "tcp", s.listener->Addr().String()));
    ASSERT_TRUE(dialed.has_value());
    ASSERT_EQ(s.accepted.wait_for(5s), std::future_status::ready);
    auto r = s.accepted.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(c.error.find("secret"), std::string::npos);
  }
}

// Our client and server: data both ways in full, half-close, ALPN by the
// server's preference, and refusal without a common protocol.
TEST_F(TLS, ClientAndServerCarryHalfClosedStreams) {
  for (size_t size : {size_t{1}, size_t{16384}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto served = Serve(ServerConfig({"h2", "http/1.1"}));
    auto c = Client(served.listener->Addr().String(),
                    {.ServerName = "localhost", .NextProtos = {"http/1.1", "h2"}, .RootCAs = pki->ca});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ASSERT_EQ(served.accepted.wait_for(5s), std::future_status::ready);
    auto s = served.accepted.get();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
    EXPECT_EQ((*s)->NegotiatedProtocol(), "h2");
    EXPECT_EQ((*c)->RemoteAddr(), (*s)->LocalAddr());

    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 13 + 5);
    // The server echoes until our close_notify, then sends the rest and ends.
    // Named: the coroutine reads its captures from the closure, which must
    // outlive it.
    auto echo_body = [&]() -> asio::awaitable<core::Result<void>> {
      std::vector<std::byte> buf(32768);
      for (;;) {
        auto n = co_await (*s)->ReadSome(buf);
        if (!n) co_return core::Fail(n.error());
        if (*n == 0) break;
        if (auto w = co_await (*s)->Write(std::span(buf).first(*n)); !w) co_return w;
      }
      if (auto w = co_await (*s)->Write(Bytes("end")); !w) co_return w;
      co_return co_await (*s)->CloseWrite();
    };
    auto echo = asio::co_spawn(rt.Executor(), echo_body(), asio::use_future);
    std::string echoed;
    auto r = Await(rt, [&]() -> asio::awaitable<core::Result<void>> {
      auto read_body = [&]() -> asio::awaitable<core::Result<void>> {
        std::vector<std::byte> buf(8192);
        for (;;) {
          auto n = co_await (*c)->ReadSome(buf);
          if (!n) co_return core::Fail(n.error());
          if (*n == 0) co_return core::Ok();
          echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      };
      auto reader = asio::co_spawn(rt.Executor(), read_body(), asio::use_awaitable);
      if (auto w = co_await (*c)->Write(Bytes(payload)); !w) co_return w;
      if (auto cw = co_await (*c)->CloseWrite(); !cw) co_return cw;
      auto again = co_await (*c)->Write(Bytes("x"));
      EXPECT_TRUE(!again && again.error().Is(ClosedPipe()));
      co_return co_await std::move(reader);
    }());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(echo.wait_for(5s), std::future_status::ready);
    auto e = echo.get();
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    EXPECT_EQ(echoed.size(), payload.size() + 3);
    EXPECT_TRUE(echoed == payload + "end");
  }

  auto served = Serve(ServerConfig({"h2"}));
  auto c = Client(served.listener->Addr().String(),
                  {.ServerName = "localhost", .NextProtos = {"http/1.1"}, .RootCAs = pki->ca});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "tls handshake: tlsv1 alert no application protocol");
  ASSERT_EQ(served.accepted.wait_for(5s), std::future_status::ready);
  auto s = served.accepted.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "tls handshake: no application protocol");
}

// A peer that accepts and never answers: the handshake ends with the
// context, cancelled from another thread or by a deadline on core's clock.
TEST_F(TLS, HandshakeEndsWithTheContext) {
  auto l = Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->Addr().String();
  TLSConfig config{.ServerName = "localhost", .RootCAs = pki->ca};
  auto start = [&](const core::Context& ctx) {
    return asio::co_spawn(rt.Executor(), DialTLS(ctx, dialer, addr, config), asio::use_future);
  };
  {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto fut = start(ctx);
    auto silent = Await(rt, (*l)->Accept());
    ASSERT_TRUE(silent.has_value());
    ASSERT_EQ(fut.wait_for(200ms), std::future_status::timeout) << "the handshake did not wait";
    std::thread([c = cancel] { c(); }).join();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::Canceled()));
    EXPECT_EQ(r.error().Message(), "tls handshake: context canceled");
  }
  {
    core::FakeClock clock;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto fut = start(ctx);
    auto silent = Await(rt, (*l)->Accept());
    ASSERT_TRUE(silent.has_value());
    ASSERT_EQ(fut.wait_for(200ms), std::future_status::timeout);
    clock.Advance(10s);
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "tls handshake: context deadline exceeded");
    // The peer sees the client give up: end of stream after its hello.
    std::vector<std::byte> buf(4096);
    core::Result<size_t> n = size_t{1};
    for (int i = 0; i < 10 && n && *n > 0; ++i) n = Await(rt, (*silent)->ReadSome(buf));
    EXPECT_TRUE(n.has_value() && *n == 0u);
    cancel();
  }
}

// Close from another thread ends a pending TLS read; timeouts are the inner
// stream's idle times and leave the stream usable.
TEST_F(TLS, CloseAndTimeouts) {
  auto served = Serve(ServerConfig());
  auto c = Client(served.listener->Addr().String(), {.ServerName = "localhost", .RootCAs = pki->ca});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(served.accepted.wait_for(5s), std::future_status::ready);
  auto s = served.accepted.get();
  ASSERT_TRUE(s.has_value()) << s.error().Message();

  std::vector<std::byte> buf(64);
  (*c)->SetReadTimeout(50ms);
  auto r = Await(rt, (*c)->ReadSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Timeout())) << r.error().Message();
  ASSERT_TRUE(Await(rt, (*s)->Write(Bytes("after"))).has_value());
  auto n = Await(rt, (*c)->ReadSome(buf));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 5u);

  (*c)->SetReadTimeout(0ns);
  auto pending = asio::co_spawn(rt.Executor(), (*c)->ReadSome(buf), asio::use_future);
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  std::thread([&] { (*c)->Close(); }).join();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto closed = pending.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(core::NetClosed())) << closed.error().Message();
  auto w = Await(rt, (*c)->Write(Bytes("x")));
  EXPECT_TRUE(!w && w.error().Is(core::NetClosed()));
  // The server reads the end of the stream.
  auto end = Await(rt, (*s)->ReadSome(buf));
  EXPECT_TRUE(end.has_value() && *end == 0u);
}

TEST_F(TLS, NoDescriptorLeaks) {
  OpensslServer server(Dir(), *pki, {});
  {  // start the reactor before counting
    auto warm = Client(server.Addr(), {.ServerName = "localhost", .RootCAs = pki->ca});
    ASSERT_TRUE(warm.has_value()) << warm.error().Message();
  }
  std::this_thread::sleep_for(50ms);
  int before = CountFds();
  for (int i = 0; i < 10; ++i) {
    auto ok = Client(server.Addr(), {.ServerName = "localhost", .RootCAs = pki->ca});
    EXPECT_TRUE(ok.has_value());
    ok = core::Fail("closed");  // s_server serves one connection at a time
    auto bad = Client(server.Addr(), {.ServerName = "other.example", .RootCAs = pki->ca});
    EXPECT_FALSE(bad.has_value());
    auto refused = Client(server.Addr(), {});
    EXPECT_FALSE(refused.has_value());
  }
  EXPECT_EQ(FdsSettleAt(before), before);
}

}  // namespace
}  // namespace zanthera::net

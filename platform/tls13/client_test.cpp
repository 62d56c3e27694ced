#include "platform/tls13/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packages/core/context.h"
#include "packages/core/process.h"
#include "platform/net/listener.h"
#include "platform/net/test_util.h"
#include "platform/tls13/keyshare.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/support/temp_dir.h"

namespace zanthera::tls13 {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;

// A port nothing listens on right now.
int FreePort(net::Runtime& rt) {
  auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  int port = l ? (*l)->Addr().port : 0;
  if (l) (*l)->Close();
  return port;
}

// `openssl s_server` on loopback, stopped when the value ends.
class OpensslServer {
 public:
  OpensslServer(net::Runtime& rt, const testsupport::TempDir& dir, std::vector<std::string> extra) : rt_(rt) {
    port_ = FreePort(rt);
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    stdin_ = in[1];
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", dir / "server.pem", "-key", dir / "server.key", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto pid = core::SpawnProcess({.path = "/usr/bin/openssl", .argv = argv, .stdin_fd = in[0]});
    ::close(in[0]);
    EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().Message());
    pid_ = pid.value_or(-1);
    // Ready once it accepts a connection.
    net::Dialer d(rt.Executor());
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      auto s = Await(rt, d.DialContext(core::Background(), "tcp", Addr()));
      if (s) {
        (*s)->Close();
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "openssl s_server did not start";
  }
  ~OpensslServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  net::Runtime& rt_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

struct Pki {
  testsupport::TempDir dir;
  fakecontrol::TestPKI pki = fakecontrol::GenerateTestPKI();
  Pki() {
    fakecontrol::WriteTestFile(dir / "server.pem", pki.server_cert_pem);
    fakecontrol::WriteTestFile(dir / "server.key", pki.server_key_pem);
  }
};

core::Result<std::unique_ptr<Conn>> Dial(net::Runtime& rt, const std::string& addr, const ClientConfig& cfg,
                                          std::chrono::nanoseconds timeout = 5s) {
  return Await(rt, [&]() -> boost::asio::awaitable<core::Result<std::unique_ptr<Conn>>> {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), timeout);
    net::Dialer d(rt.Executor());
    auto s = co_await d.DialContext(ctx, "tcp", addr);
    if (!s) {
      cancel();
      co_return core::Fail(s.error());
    }
    auto c = co_await Handshake(ctx, std::move(*s), cfg);
    cancel();
    co_return c;
  }());
}

std::string ReadLine(net::Runtime& rt, net::Stream& s) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
    auto n = Await(rt, s.ReadSome(buf));
    if (!n) ADD_FAILURE() << n.error().Message();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(Tls13Client, HandshakesWithOpenssl) {
  net::Runtime rt(2);
  Pki pki;
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    uint16_t want_suite;
    bool want_retry;
    std::string server_name = "localhost";
  };
  const std::vector<Case> cases = {
      {"AES-128-GCM", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, 0x1301, false},
      {"AES-256-GCM", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, 0x1302, false},
      {"ChaCha20-Poly1305", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, 0x1303, false},
      {"P-256 only: hello retry", {"-groups", "P-256"}, 0x1301, true},
      {"IP address checked against the certificate", {}, 0x1301, false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-tls1_3", "-rev"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    OpensslServer srv(rt, pki.dir, args);
    auto conn = Dial(rt, srv.Addr(), {.server_name = c.server_name, .root_certificates_pem = pki.pki.ca_cert_pem});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->Info().suite, c.want_suite);
    EXPECT_EQ((*conn)->Info().retried, c.want_retry);
    EXPECT_EQ((*conn)->Info().group, c.want_retry ? kGroupP256 : kGroupX25519);
    // -rev sends each line back reversed: data went both ways.
    // s_server -rev handles lines up to its buffer size.
    std::string big(1000, 'a');
    big += "bcd\n";
    ASSERT_TRUE(Await(rt, (*conn)->Write(net::testsupport::Bytes(big))).has_value());
    std::string line = ReadLine(rt, **conn);
    std::string want(big.rbegin() + 1, big.rend());
    EXPECT_TRUE(line.compare(0, want.size(), want) == 0) << "got " << line.size() << " bytes back";
    (*conn)->Close();
  }
}

TEST(Tls13Client, Refusals) {
  net::Runtime rt(2);
  Pki pki;
  Pki other;  // an unrelated CA
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    ClientConfig cfg;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"wrong server name", {"-tls1_3"}, {.server_name = "other.test", .root_certificates_pem = pki.pki.ca_cert_pem},
       "tls13: certificate verification failed: "},
      {"unknown CA", {"-tls1_3"}, {.server_name = "localhost", .root_certificates_pem = other.pki.ca_cert_pem},
       "tls13: certificate verification failed: "},
      {"TLS 1.2 only", {"-tls1_2"}, {.server_name = "localhost", .root_certificates_pem = pki.pki.ca_cert_pem},
       "tls13: server sent alert protocol_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer srv(rt, pki.dir, c.server_args);
    auto t0 = std::chrono::steady_clock::now();
    auto conn = Dial(rt, srv.Addr(), c.cfg);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message().rfind(c.want_prefix, 0), 0u) << conn.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
}

}  // namespace
}  // namespace zanthera::tls13

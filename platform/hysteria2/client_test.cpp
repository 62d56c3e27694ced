// The client against a real QUIC/HTTP/3 server (gtlsserver from Debian's
// ngtcp2-server) on loopback, with certificates the test makes.
#include "platform/hysteria2/client.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testing/hysteria2/server.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::hysteria2 {
namespace {

constexpr char kGtlsServer[] = "/usr/sbin/gtlsserver";

uint16_t FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class GtlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kGtlsServer, X_OK) != 0) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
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
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execl(kGtlsServer, kGtlsServer, "--quiet", htdocs.c_str(), "127.0.0.1", port.c_str(), key.c_str(),
              cert.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once its socket is bound (a loaded machine may take a while).
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port_);
    ASSERT_TRUE(testsupport::WaitFor([&] {
      std::ifstream udp("/proc/net/udp");
      std::string table((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
      return table.find(std::string("0100007F") + local) != std::string::npos;
    })) << "gtlsserver did not bind 127.0.0.1:" << port_;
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
}

TEST(ClientConfigTest, MissingCAFileFailsBeforeAnyTraffic) {
  net::Runtime rt(1);
  net::Dialer dialer(rt.Executor());
  auto ctx = core::Background();
  auto fut = asio::co_spawn(rt.Executor(),
                            Dial(ctx, dialer, {.server = "127.0.0.1:9", .ca_file = "/nonexistent/ca.pem"}),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto s = fut.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("trusted CAs"), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace zanthera::hysteria2

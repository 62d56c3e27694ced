// DialTCP on loopback: the address forms it takes, and a refused connection
// classified as the network's failure.

#include "platform/ssh/dial.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/ssh/errors.h"

namespace zanthera::ssh {
namespace {

// The IPv4 row shows that the colon added for the port does not trigger brackets; only one inside
// the host does.
TEST(JoinHostPort, BracketsIPv6Only) {
  struct Case {
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"10.64.0.2", 22, "10.64.0.2:22"},
      {"fd00::2", 22, "[fd00::2]:22"},
      {"::1", 9916, "[::1]:9916"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
  }
}

// One socket serves two cases in order: bound only, it refuses connections; after listen, the same
// address accepts them.
TEST(DialTCP, ConnectsAndClassifiesFailures) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back for
  // the address.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Bound but not listening: refused.
  auto refused = DialTCP(core::Background(), addr, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailureOf(refused.error()), Failure::kNetwork);
  EXPECT_EQ(refused.error().Message(), "dial tcp " + addr + ": connection refused");

  // No accept call is needed: the kernel completes the handshake and queues the connection.
  ASSERT_EQ(::listen(listener, 1), 0);
  auto ok = DialTCP(core::Background(), addr, std::chrono::seconds(5));
  EXPECT_TRUE(ok) << ok.error().Message();
  ::close(listener);

  // In order: no port, a name instead of a literal, an unclosed bracket, and a port above 65535.
  for (const char* bad : {"127.0.0.1", "localhost:22", "[::1:22", "127.0.0.1:99999"}) {
    SCOPED_TRACE(bad);
    auto r = DialTCP(core::Background(), bad, std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(FailureOf(r.error()), Failure::kNetwork);
  }

  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto canceled = DialTCP(ctx, "[::1]:1", std::chrono::seconds(5));
  ASSERT_FALSE(canceled);
  // Only the kind is compared, because a cancelled context, a refused connect and a failed socket
  // call all give kNetwork.
  EXPECT_EQ(FailureOf(canceled.error()), Failure::kNetwork);
}

}  // namespace
}  // namespace zanthera::ssh

/*
 * Runs ServeStdio over a socket pair and speaks raw HTTP/1.1 to it from the other end. The server
 * runs in a task whose future carries its result back to the test thread, which plays the client.
 * The tests end it by end of input and by cancellation, and expect success both times.
 */
#include "packages/workerfiles/stdio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "packages/workerfiles/api.h"
#include "packages/workerfiles/store_test.h"

namespace zanthera::workerfiles {
namespace {

using namespace std::chrono_literals;

class StdioTest : public wftest::StoreTest {
 public:
  // ServeStdio on one end of a socket pair, in a task of its own.
  std::future<core::Result<void>> Serve(const core::Context& ctx) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near_ = core::UniqueFd(sv[0]);
    far_ = core::UniqueFd(sv[1]);
    // The task uses members of the fixture. A future from std::async waits in its destructor, so
    // the task is over before the fixture is destroyed.
    return std::async(std::launch::async,
                      [this, ctx] { return ServeStdio(ctx, far_.fd, far_.fd, PrivateHandler(*store_)); });
  }
  void Send(const std::string& s) { ASSERT_EQ(::write(near_.fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Makes a single read, which is enough for the status line but may not hold the whole response.
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = ::read(near_.fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  core::UniqueFd near_, far_;
};

TEST_F(StdioTest, EndsCleanlyAtTheEndOfInputAndKeepsTheDescriptors) {
  auto done = Serve(core::Background());
  Send("GET /v1/list HTTP/1.1\r\nHost: worker\r\n\r\n");
  EXPECT_TRUE(ReadSome().starts_with("HTTP/1.1 200 OK\r\n"));
  ::shutdown(near_.fd, SHUT_WR);
  // Only the write half was shut down: the server sees end of input while its own direction stays
  // open.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().Message();
  // The caller's descriptor is still open.
  EXPECT_NE(::fcntl(far_.fd, F_GETFD), -1);
}

TEST_F(StdioTest, EndsCleanlyWhenCancelledMidRequest) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto done = Serve(ctx);
  // A head, and a body that never comes.
  Send("POST /v1/mkdir HTTP/1.1\r\nHost: worker\r\nContent-Length: 100\r\n\r\n{\"Pa");
  // Gives the server time to read the head and wait for the body, of which 4 of the announced 100
  // bytes were sent.
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_NE(::fcntl(far_.fd, F_GETFD), -1);
}

}  // namespace
}  // namespace zanthera::workerfiles

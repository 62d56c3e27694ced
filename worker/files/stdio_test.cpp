/*
 * Runs ServeStdio on a thread of its own while the test plays the client at the near ends of real
 * descriptors, once over a socket pair and once over two pipes. Serve has to be called first,
 * since it makes the descriptors that the other helpers use. Its future yields the server's result
 * when the connection has ended.
 */
#include "worker/files/stdio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "worker/files/api.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

using namespace std::chrono_literals;

// Both ways a server is reached: one socket (Local) or two pipes, as sshd
// runs a command (its input is then read ahead).
class StdioTest : public wftest::StoreTest, public ::testing::WithParamInterface<bool> {
 public:
  // ServeStdio on the far ends, in a task of its own.
  std::future<core::Result<void>> Serve(const core::Context& ctx) {
    if (GetParam()) {
      int in[2], out[2];
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      far_in_ = core::UniqueFd(in[0]);
      near_out_ = core::UniqueFd(in[1]);
      near_in_ = core::UniqueFd(out[0]);
      far_out_ = core::UniqueFd(out[1]);
    } else {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      near_out_ = core::UniqueFd(sv[0]);
      // Each UniqueFd gets a descriptor of its own; two owners of one number would close it twice.
      near_in_ = core::UniqueFd(::dup(sv[0]));
      far_in_ = core::UniqueFd(sv[1]);
      far_out_ = core::UniqueFd(::dup(sv[1]));
    }
    return std::async(std::launch::async,
                      [this, ctx] { return ServeStdio(ctx, far_in_.fd, far_out_.fd, PrivateHandler(*store_)); });
  }
  void Send(const std::string& s) {
    ASSERT_EQ(::write(near_out_.fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void EndInput() {
    // Closing the pipe's one write end gives the reader its end of input. A socket needs the
    // shutdown, because near_in_ is a duplicate that would keep it open, and answers can still be
    // read afterwards.
    if (GetParam()) {
      near_out_ = core::UniqueFd();
    } else {
      ::shutdown(near_out_.fd, SHUT_WR);
    }
  }
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = ::read(near_in_.fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // The caller's descriptors are still open.
  void ExpectKept() {
    EXPECT_NE(::fcntl(far_in_.fd, F_GETFD), -1);
    EXPECT_NE(::fcntl(far_out_.fd, F_GETFD), -1);
  }

  core::UniqueFd near_in_, near_out_, far_in_, far_out_;
};

INSTANTIATE_TEST_SUITE_P(Transports, StdioTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pipes" : "Socket"; });

TEST_P(StdioTest, EndsCleanlyAtTheEndOfInputAndKeepsTheDescriptors) {
  auto done = Serve(core::Background());
  Send("GET /v1/list HTTP/1.1\r\nHost: worker\r\n\r\n");
  EXPECT_TRUE(ReadSome().starts_with("HTTP/1.1 200 OK\r\n"));
  EndInput();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().Message();
  ExpectKept();
}

TEST_P(StdioTest, EndsCleanlyWhenCancelledMidRequest) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto done = Serve(ctx);
  // A head, and a body that never comes.
  Send("POST /v1/mkdir HTTP/1.1\r\nHost: worker\r\nContent-Length: 100\r\n\r\n{\"Pa");
  // Gives the server time to read the head and wait for the body, of which 4 of 100 bytes have
  // come, so that the cancel falls in the middle of a request.
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().Message();
  ExpectKept();
}

}  // namespace
}  // namespace zanthera::workerfiles

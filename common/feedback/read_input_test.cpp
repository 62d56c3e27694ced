#include "common/feedback/read_input.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/feedback/normalize.h"
#include "core/os_error.h"

namespace zanthera::clientfeedback {
namespace {

// Writes `in` into a pipe from another thread (more than a pipe holds) and
// reads it back through ReadInput and Normalize, as the commands do.
core::Result<std::string> ReadThrough(const std::string& in) {
  int fds[2];
  if (::pipe(fds) != 0) return core::Fail("pipe");
  std::thread writer([&] {
    // The reader may stop early and close its end: the write then fails
    // with EPIPE instead of killing the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    size_t off = 0;
    while (off < in.size()) {
      ssize_t n = ::write(fds[1], in.data() + off, in.size() - off);
      if (n <= 0) break;  // the reader stopped early: the pipe is closed
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto raw = ReadInput(fds[0]);
  ::close(fds[0]);
  writer.join();
  if (!raw) return raw;
  return Normalize(*raw);
}

TEST(ReadInput, MeasuresTheTrimmedTextNeverACutOne) {
  constexpr char kLength[] = "feedback must be between 1 and 4096 bytes";
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // empty when `fail` is set
    const char* fail;
  };
  const std::string max(4096, 'a');
  const Case cases[] = {
      {"the limit with blanks around it is sent whole", std::string(100, ' ') + max + "\n\n", max, nullptr},
      {"the limit followed by more text is refused, not cut", max + " tail", "", kLength},
      {"leading blanks then 4097 bytes", std::string(100, ' ') + max + "a", "", kLength},
      {"5000 bytes", std::string(5000, 'a'), "", kLength},
      {"just under the read cap, almost all blanks", std::string(kMaxFeedbackInputBytes - 2, ' ') + "hi", "hi",
       nullptr},
      {"one byte past the read cap", std::string(kMaxFeedbackInputBytes + 1, ' '), "", kLength},
      {"far past the read cap (the reader stops)", std::string(4 * kMaxFeedbackInputBytes, 'a'), "", kLength},
      {"nothing", "", "", kLength},
  };
  for (const auto& c : cases) {
    auto got = ReadThrough(c.in);
    if (c.fail) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.fail) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ReadInput, AReadErrorIsReported) {
  auto got = ReadInput(-1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read feedback: Bad file descriptor");
  EXPECT_EQ(core::ErrnoOf(got.error()), EBADF);
  // A refused text is no read failure.
  EXPECT_EQ(core::ErrnoOf(ReadThrough(std::string(5000, 'a')).error()), 0);
}

}  // namespace
}  // namespace zanthera::clientfeedback

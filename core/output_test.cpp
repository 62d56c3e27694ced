#include "core/output.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/os_error.h"

namespace zanthera::core {
namespace {

// Both outputs on /dev/full report the failure with its errno text. Runs in
// a child, which alone has its descriptors pointed at the full device.
TEST(Output, WriteFailuresAreReported) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, 1) < 0 || ::dup2(full, 2) < 0) _exit(2);
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::string report;
    for (auto out : {StdoutOutput(), StderrOutput()}) {
      auto r = out("x\n");
      report += r ? std::string("ok") : r.error().Message();
      report += '\n';
    }
    (void)!::write(pipefd[1], report.data(), report.size());
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "write /dev/stdout: no space left on device\nwrite /dev/stderr: no space left on device\n");
}

// More than a pipe holds goes out whole through short writes while the
// reader drains it; a closed reader is reported with the descriptor's name,
// or without one.
TEST(Output, FdOutputWritesEverythingAndReportsAClosedPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data(1 << 20, 'x');
  data += "end\n";
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; got.size() < data.size() && (n = ::read(p[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto w = FdOutput(p[1])(data);
  reader.join();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);

  ::close(p[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto unnamed = FdOutput(p[1])("lost\n");
  auto named = FdOutput(p[1], "/run/x.log")("lost\n");
  std::signal(SIGPIPE, old);
  ::close(p[1]);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_TRUE(IsErrno(unnamed.error(), EPIPE));
  EXPECT_EQ(unnamed.error().Message(), "write: broken pipe");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().Message(), "write /run/x.log: broken pipe");
}

TEST(Output, StringOutputAppends) {
  std::string sink = "a";
  Output out = StringOutput(&sink);
  ASSERT_TRUE(out("b").has_value());
  ASSERT_TRUE(out("").has_value());
  ASSERT_TRUE(out("cd").has_value());
  EXPECT_EQ(sink, "abcd");
}

}  // namespace
}  // namespace zanthera::core

#include "packages/core/output.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zanthera::core

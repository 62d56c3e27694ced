#pragma once
// ScopedStdin: standard input of this process comes from a string while the
// value lives, so in-process command runs read it as piped input.
//
//   ScopedStdin in("value\n");
//   auto r = RunInProcess({"secrets", "set", "K"}, true);
//   EXPECT_GT(in.Consumed(), 0);
//
// Not thread-safe: it swaps descriptor 0 of the whole process.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& input) {
    path_ = dir_ / "stdin";
    testsupport::WriteAll(path_, input);
    saved_ = ::dup(STDIN_FILENO);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;
  // How much of the input the command read.
  off_t Consumed() const { return ::lseek(STDIN_FILENO, 0, SEEK_CUR); }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace zanthera::cmd::testutil

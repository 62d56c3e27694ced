#pragma once
// A process that has ended but that nobody has reaped: the child of a
// parent that never waits for it, so signal 0 still reaches it and this
// process cannot reap it either. The parent is killed (and the zombie with
// it) when the value ends.
//
//   testutil::Zombie z;
//   ASSERT_GT(z.pid(), 0);

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/support/temp_dir.h"

namespace zanthera::testutil {

class Zombie {
 public:
  Zombie() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    parent_ = ::fork();
    if (parent_ == 0) {
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      (void)!::write(fds[1], &child, sizeof child);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (parent_ > 0 && ::read(fds[0], &pid_, sizeof pid_) != static_cast<ssize_t>(sizeof pid_)) pid_ = 0;
    ::close(fds[0]);
    // Until the child has exited it is not a zombie yet.
    for (int i = 0; pid_ > 0 && i < 400; ++i) {
      if (testsupport::ReadAll(fmt::format("/proc/{}/stat", pid_)).find(") Z") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = 0;
  }
  ~Zombie() {
    if (parent_ <= 0) return;
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
  }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;

  // The zombie's id; 0 when it could not be made.
  pid_t pid() const { return pid_; }

 private:
  pid_t parent_ = 0;
  pid_t pid_ = 0;
};

}  // namespace zanthera::testutil

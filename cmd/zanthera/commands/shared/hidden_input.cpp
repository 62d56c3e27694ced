/*
 * Reads one line byte by byte with echo off, checking the context between polls of at most 100 ms;
 * the guard object puts the saved settings back on every return path.
 */
#include "cmd/zanthera/commands/shared/hidden_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace zanthera::cmd {

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // TCSAFLUSH also drops input typed before echo went off. active_ stays false on failure, so the
  // destructor then restores nothing.
  active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

core::Result<std::string> ReadHiddenLine(const core::Context& ctx, int fd, size_t limit, const core::Err& too_long) {
  EchoOff quiet(fd);
  std::string line;
  while (true) {
    if (auto e = ctx.Err()) return core::Fail(*e);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoErr(errno, "read", "/dev/stdin"));
    if (n == 0) continue;
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Fail(core::ErrnoErr(errno, "read", "/dev/stdin"));
    // End of input ends the line too, and what was read so far is returned as a success.
    if (got == 0 || c == '\n') break;
    if (line.size() >= limit) return core::Fail(too_long);
    line.push_back(c);
  }
  return line;
}

}  // namespace zanthera::cmd

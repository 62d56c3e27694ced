#pragma once
// Hidden terminal input: a line typed with echo switched off, for passwords
// and secret values.
//
//   if (::isatty(STDIN_FILENO) == 1) {
//     auto line = ReadHiddenLine(ctx, STDIN_FILENO, 4096,
//                                domain::New(domain::kCodeUser, "the password is longer than 4096 bytes"));
//   }
//
// Not thread-safe: one reader per terminal.

#include <termios.h>

#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/err.h"

namespace zanthera::cmd {

// Echo off (the line break still shows) while it lives; the terminal's
// settings come back when it ends, also after a cancelled read. Nothing
// happens on a descriptor that is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line from a terminal without echo, without its line feed. The read
// waits in short polls so that an interrupt (which cancels `ctx`) ends it
// with the terminal restored (the Context's error). A line longer than
// `limit` bytes fails with `too_long` as soon as the excess is typed; a read
// failure gives "read /dev/stdin: <errno text>".
[[nodiscard]] core::Result<std::string> ReadHiddenLine(const core::Context& ctx, int fd, size_t limit,
                                                       const core::Err& too_long);

}  // namespace zanthera::cmd

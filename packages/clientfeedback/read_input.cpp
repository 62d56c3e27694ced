/*
 * Reads a descriptor to its end into memory, with a bound on the size.
 */
#include "packages/clientfeedback/read_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "packages/clientfeedback/normalize.h"

namespace zanthera::clientfeedback {

core::Result<std::string> ReadInput(int fd) {
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxFeedbackInputBytes) {
    // Asks for up to one byte beyond the limit: input of exactly the limit still reaches end of
    // file, while one byte more ends the loop and fails.
    size_t want = std::min(sizeof buf, kMaxFeedbackInputBytes + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(fmt::format("read feedback: {}", std::strerror(errno)));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
  return core::Fail(fmt::format("feedback must be between 1 and {} bytes", kMaxFeedbackBytes));
}

}  // namespace zanthera::clientfeedback

#include "common/feedback/read_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/feedback/normalize.h"
#include "core/os_error.h"

namespace zanthera::clientfeedback {

core::Result<std::string> ReadInput(int fd) {
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxFeedbackInputBytes) {
    size_t want = std::min(sizeof buf, kMaxFeedbackInputBytes + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      // The errno rides along, so callers tell a failed read from a refused text.
      return core::Fail(core::Err::WithPayload(fmt::format("read feedback: {}", std::strerror(e)),
                                               core::OSError{.errnum = e, .op = "read"}));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
  return core::Fail(fmt::format("feedback must be between 1 and {} bytes", kMaxFeedbackBytes));
}

}  // namespace zanthera::clientfeedback

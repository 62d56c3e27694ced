/*
 * Makes outputs for the two standard streams, one through stdio and one by raw writes, both
 * turning a failed write into an error value.
 */
#include "packages/core/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "packages/core/os_error.h"

namespace zanthera::core {

Output StdoutOutput() {
  return [](std::string_view bytes) -> Result<void> {
    // Buffered bytes may not reach the device until the flush, so a full device can show up only
    // there.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return Fail(ErrnoErr(errno, "write", "/dev/stdout"));
    }
    return Ok();
  };
}

Output StderrOutput() {
  return [](std::string_view bytes) -> Result<void> {
    while (!bytes.empty()) {
      ssize_t n = ::write(2, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoErr(errno, "write", "/dev/stderr"));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
}

}  // namespace zanthera::core

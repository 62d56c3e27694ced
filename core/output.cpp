/*
 * Builds Output callables over a descriptor, a string or stdio; the descriptor ones share the
 * WriteAll loop. Empty input to WriteAll succeeds without a system call.
 */
#include "core/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.h"

namespace zanthera::core {

Result<void> WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno, "write", path));
    }
    // A descriptor that takes nothing would keep the loop spinning.
    if (n == 0) return Fail(ErrnoErr(EIO, "write", path));
    // After a short write only the unwritten tail is left: 10 bytes with 4 taken leaves 6 for the
    // next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Output FdOutput(int fd, std::string path) {
  return [fd, path = std::move(path)](std::string_view bytes) { return WriteAll(fd, bytes, path); };
}

Output StringOutput(std::string* sink) {
  return [sink](std::string_view bytes) -> Result<void> {
    sink->append(bytes);
    return Ok();
  };
}

Output StdoutOutput() {
  return [](std::string_view bytes) -> Result<void> {
    // The flush makes a full device show up in this call, since fwrite alone may succeed by just
    // filling the buffer.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return Fail(ErrnoErr(errno, "write", "/dev/stdout"));
    }
    return Ok();
  };
}

Output StderrOutput() { return FdOutput(2, "/dev/stderr"); }

}  // namespace zanthera::core

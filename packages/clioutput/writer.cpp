/*
 * Builds writers over a file descriptor or a string; each closure holds just the number or the
 * pointer, so the target must outlast it.
 */
#include "packages/clioutput/writer.h"

#include <unistd.h>

#include <cerrno>

#include "packages/core/os_error.h"

namespace zanthera::clioutput {

Writer FdWriter(int fd) {
  return [fd](std::string_view bytes) -> core::Result<void> {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::ErrnoErr(errno, "write"));
      }
      // After a short write, say 3 of 8 bytes, the remaining 5 go round again.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return core::Ok();
  };
}

Writer StringWriter(std::string* sink) {
  return [sink](std::string_view bytes) -> core::Result<void> {
    sink->append(bytes);
    return core::Ok();
  };
}

}  // namespace zanthera::clioutput

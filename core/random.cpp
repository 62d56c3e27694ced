/*
 * Fills a buffer from getrandom(2), looping until every byte has arrived.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/os_error.h"

namespace zanthera::core {

[[nodiscard]] Result<void> FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    // A call may return fewer bytes than asked, so each pass requests only the remainder.
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno, "getrandom"));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace zanthera::core

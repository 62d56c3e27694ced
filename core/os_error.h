#pragma once
// Operating-system failures as Err values.
//
// Every failed system call is turned into an Err here, once, with the errno
// captured at the call. The text uses the lower-case forms users see
// ("open /x/y: no such file or directory"); callers test the payload:
//
//   int fd = ::openat(dir, name, O_RDONLY);
//   if (fd < 0) return Fail(ErrnoErr(errno, "open", path));
//   ...
//   if (IsErrno(err, ENOENT)) ...

#include <string>
#include <string_view>

#include "core/err.h"

namespace zanthera::core {

// The payload of an operating-system failure.
struct OSError {
  int errnum = 0;
  std::string op;    // "open", "rename", "dial", ...
  std::string path;  // may be empty
};

// The sentinel of every operation on a closed connection, socket or bind:
// "use of closed network connection". Test with err.Is(NetClosed()).
const Err& NetClosed();

// The lower-case text of an errno value ("no such file or directory",
// "connection refused"); unknown values read "errno N".
std::string ErrnoText(int errnum);

// An Err for a failed call: "op path: text", or "op: text" without a path.
Err ErrnoErr(int errnum, std::string_view op, std::string_view path = {});

// The errno of the first OSError in the chain, or 0.
int ErrnoOf(const Err& err);

// True when the chain holds an OSError with this errno.
bool IsErrno(const Err& err, int errnum);

}  // namespace zanthera::core

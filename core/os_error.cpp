/*
 * Turns errno numbers into Err values and reads them back. ErrnoErr builds its message with
 * ErrnoText and attaches the raw number as an OSError payload; ErrnoOf and IsErrno test that
 * payload, so callers need not parse the text. The number comes in as an argument and errno itself
 * is not read here, so a caller has to pass it on before another call overwrites it.
 */
#include "core/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zanthera::core {

namespace {

struct ErrnoName {
  int errnum;
  const char* text;
};

// The texts other programs of this system print for these conditions; keep them
// byte for byte.
constexpr ErrnoName kErrnoTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {EPROTO, "protocol error"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ECANCELED, "operation canceled"},
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and not deleted, so the reference stays
// valid even in destructors that run at process exit.
const Err& NetClosed() {
  static const Err& e = *new Err("use of closed network connection");
  return e;
}

// A linear scan in which the first match wins. Names that share a number on Linux, such as EAGAIN
// and EWOULDBLOCK, need one entry between them.
std::string ErrnoText(int errnum) {
  for (const auto& e : kErrnoTexts) {
    if (e.errnum == errnum) return e.text;
  }
  // Zero has no entry either, so ErrnoText(0) gives "errno 0".
  return fmt::format("errno {}", errnum);
}

// ErrnoErr(ENOENT, "open", "/x") reads "open /x: no such file or directory"; with an empty path
// the same call reads "open: no such file or directory".
Err ErrnoErr(int errnum, std::string_view op, std::string_view path) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, ErrnoText(errnum))
                                  : fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
  // The payload copies both views, so the caller's buffers may go away after the call.
  return Err::WithPayload(std::move(text), OSError{errnum, std::string(op), std::string(path)});
}

// Zero stands for "no OSError found", so an OSError built with errnum 0 looks the same as none.
int ErrnoOf(const Err& err) {
  const OSError* os = err.Find<OSError>();
  return os ? os->errnum : 0;
}

// Without the test for zero, asking for errno 0 would match each error that carries no OSError.
bool IsErrno(const Err& err, int errnum) { return errnum != 0 && ErrnoOf(err) == errnum; }

}  // namespace zanthera::core

#pragma once
// Conn: the blocking byte stream an HTTP client connection runs on, and the
// one over a descriptor (a socket, one end of a socket pair).
//
//   auto c = httpclient::FdConn(std::move(fd));
//   ZA_RETURN_IF_ERROR(c->Write(ctx, "GET / HTTP/1.1\r\n..."));
//   auto n = c->Read(ctx, buf);   // 0 at the peer's end; ctx's error when it ends first
//
// Every call blocks until it is done or its Context ends (a test's
// FakeClock ends a deadline without real time passing). One reader and one
// writer at a time; Close from any thread.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/unique_fd.h"

namespace zanthera::httpclient {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into `buf` (not empty); 0 at the end.
  virtual core::Result<size_t> Read(const core::Context& ctx, std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual core::Result<void> Write(const core::Context& ctx, std::span<const char> data) = 0;
  core::Result<void> Write(const core::Context& ctx, std::string_view s) {
    return Write(ctx, std::span<const char>(s.data(), s.size()));
  }
  // Closes the connection; later calls fail with core::NetClosed(). The
  // first call's result; later calls do nothing and succeed.
  virtual core::Result<void> Close() = 0;
};

// A Conn over `fd`, which it switches to non-blocking mode. Close closes
// `fd` unless `on_close` is given, which then does the closing (and gives
// the result).
std::unique_ptr<Conn> FdConn(core::UniqueFd fd, std::function<core::Result<void>()> on_close = {});

// A Conn over a descriptor that the caller keeps (switched to non-blocking
// mode); Close calls `on_close` and never closes `fd` itself.
std::unique_ptr<Conn> BorrowedFdConn(int fd, std::function<core::Result<void>()> on_close);

}  // namespace zanthera::httpclient

#pragma once
// ServeStdio: HTTP/1.1 over two descriptors as one connection, the way
// `files transport` serves the private file API on an SSH session's
// standard input and output.
//
//   auto [ctx, cancel] = core::WithCancel(core::Background());
//   ZA_RETURN_IF_ERROR(workerfiles::ServeStdio(ctx, STDIN_FILENO, STDOUT_FILENO, PrivateHandler(*store)));
//
// Requests are served one after another with keep-alive until the input
// ends, a protocol error, a "Connection: close" (also after an over-long
// body) or the end of `ctx`, which closes the connection even in the middle
// of a request. Heads are limited to 65536 bytes; no time limit applies (an
// SSH session has its own keepalive). The caller keeps both descriptors:
// they are never closed here. Blocks; thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/httpserver/handler.h"

namespace zanthera::workerfiles {

namespace asio = boost::asio;

inline constexpr size_t kStdioHeaderLimit = 65536;

// Ok when the connection ended (the input's end, a close, `ctx`); the
// descriptors' failure otherwise ("dup: bad file descriptor").
[[nodiscard]] core::Result<void> ServeStdio(const core::Context& ctx, int in_fd, int out_fd,
                                            httpserver::Handler handler);

// Where ServeStdio serves: one thread, whose hand-offs between the
// connection's reads and the handler wake nobody else; what blocks goes to
// httpserver::Offload's pool. For callers of ServeStdioAsync too.
asio::any_io_executor StdioExecutor();

// The same as a coroutine, for a caller already on an executor.
asio::awaitable<core::Result<void>> ServeStdioAsync(core::Context ctx, int in_fd, int out_fd,
                                                    httpserver::Handler handler);

}  // namespace zanthera::workerfiles

#include "worker/files/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/httpserver/server.h"
#include "platform/net/descriptor_stream.h"
#include "platform/net/read_ahead_stream.h"
#include "platform/net/stream.h"

namespace zanthera::workerfiles {

namespace {
constexpr int kStdioPipeBytes = 1 << 20;
// What is read ahead of the server from a pipe: a chunk's sync takes a few
// milliseconds, in which the body behind it arrives at several hundred MB/s.
constexpr size_t kStdioReadAhead = 4 << 20;
}  // namespace

asio::awaitable<core::Result<void>> ServeStdioAsync(core::Context ctx, int in_fd, int out_fd,
                                                    httpserver::Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  // Over SSH standard input is a pipe from the server: at its default 64 KiB
  // the sender stalls while a chunk is synced and the reader wakes for every
  // few KiB. A larger pipe lets a PATCH body flow on meanwhile; where the
  // input is no pipe, or the system refuses, it stays as it is. 1 MiB is the
  // most an unprivileged process may ask, which a chunk's sync outlasts: the
  // server would stop taking the body, its SSH window would close and the
  // client would wait. So what comes through a pipe is also read ahead into
  // memory. A socket (Local) has the buffer its owner gave it.
  (void)::fcntl(in_fd, F_SETPIPE_SZ, kStdioPipeBytes);
  auto stream = net::NewDescriptorStream(ex, in_fd, out_fd, "stdio", "ssh");
  if (!stream) co_return core::Fail(stream.error());
  std::unique_ptr<net::Stream> s = std::move(*stream);
  struct stat st {};
  if (::fstat(in_fd, &st) == 0 && S_ISFIFO(st.st_mode)) s = net::NewReadAheadStream(ex, std::move(s), kStdioReadAhead);
  httpserver::Options opts;
  opts.max_header_bytes = kStdioHeaderLimit;
  auto r = co_await httpserver::ServeConn(ctx, *s, std::move(handler), opts);
  s->Close();
  co_return r;
}

asio::any_io_executor StdioExecutor() {
  static net::Runtime& runtime = net::Runtime::Lasting(1);
  return runtime.Executor();
}

core::Result<void> ServeStdio(const core::Context& ctx, int in_fd, int out_fd, httpserver::Handler handler) {
  auto fut = asio::co_spawn(StdioExecutor(), ServeStdioAsync(ctx, in_fd, out_fd, std::move(handler)), asio::use_future);
  return fut.get();
}

}  // namespace zanthera::workerfiles

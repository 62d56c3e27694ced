/*
 * Fills a buffer exactly by repeating ReadSome, and gives Stream's kernel-socket and
 * close-watching operations fallback bodies that answer at once instead of waiting.
 */
#include <boost/asio/post.hpp>

#include "platform/net/stream.h"

namespace zanthera::net {

asio::awaitable<core::Result<void>> ReadFull(Stream& s, std::span<std::byte> out) {
  size_t got = 0;
  while (got < out.size()) {
    // Only the unfilled tail is offered: with 4 of 10 bytes read, the next call gets 6.
    auto n = co_await s.ReadSome(out.subspan(got));
    if (!n) co_return core::Fail(n.error());
    // Zero bytes means the stream ended, cleanly only if nothing was read yet. An empty `out`
    // skips the loop and succeeds without reading.
    if (*n == 0) co_return core::Fail(got == 0 ? EndOfStream() : UnexpectedEndOfStream());
    got += *n;
  }
  co_return core::Ok();
}

namespace {

const core::Err& NotAKernelSocket() {
  static const core::Err& e = *new core::Err("splice: not a kernel socket");
  return e;
}

}  // namespace

asio::awaitable<core::Result<size_t>> Stream::SpliceIn(int, size_t) { co_return core::Fail(NotAKernelSocket()); }
asio::awaitable<core::Result<void>> Stream::WaitReadable() { co_return core::Fail(NotAKernelSocket()); }
asio::awaitable<core::Result<void>> Stream::WaitWritable() { co_return core::Fail(NotAKernelSocket()); }
asio::awaitable<core::Result<void>> Stream::SpliceOut(int, size_t) { co_return core::Fail(NotAKernelSocket()); }
asio::awaitable<core::Result<void>> Stream::SendFile(int, int64_t, size_t) {
  static const core::Err& e = *new core::Err("sendfile: not a kernel socket");
  co_return core::Fail(e);
}
// Returns the failure directly, without blocking, whatever the timeout.
core::Result<size_t> Stream::ReadNow(std::span<std::byte>) { return core::Fail(NotAKernelSocket()); }
core::Result<void> Stream::BlockUntilReadable(std::chrono::nanoseconds) { return core::Fail(NotAKernelSocket()); }
asio::awaitable<core::Result<void>> Stream::WaitClosed() { co_return core::Fail(CloseNotWatched()); }

void Stream::NotifyClosed(asio::any_io_executor ex, std::function<void(bool)> done) {
  // Posting keeps `done` from running inside NotifyClosed, even when the caller is already on
  // `ex`; false matches WaitClosed's CloseNotWatched failure.
  asio::post(ex, [done = std::move(done)] { done(false); });
}

const core::Err& CloseNotWatched() {
  static const core::Err& e = *new core::Err("the stream's close cannot be waited for");
  return e;
}

}  // namespace zanthera::net

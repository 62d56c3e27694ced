#include "platform/httpserver/blocking.h"

#include <future>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace zanthera::httpserver {

asio::any_io_executor BlockingExecutor() {
  // Never freed: handlers may still be finishing on it while statics go.
  static auto* pool = new asio::thread_pool(16);
  return pool->get_executor();
}

std::function<core::Result<size_t>(char*, size_t)> BlockingBody(Request& r) {
  return [&r](char* buf, size_t n) -> core::Result<size_t> {
    if (n == 0) return size_t{0};
    auto f = asio::co_spawn(
        r.executor,
        [&r, buf, n]() -> asio::awaitable<core::Result<size_t>> {
          // Each hop to the connection's executor and back wakes two
          // threads; a large buffer is filled in one instead of one per
          // read of the connection.
          size_t got = 0;
          while (got < n) {
            auto k = co_await r.body->Read({buf + got, n - got});
            if (!k) co_return core::Fail(k.error());
            if (*k == 0) break;
            got += *k;
          }
          co_return got;
        },
        asio::use_future);
    return f.get();
  };
}

std::function<core::Result<void>(std::string_view)> BlockingWrite(Request& r, ResponseWriter& w) {
  return [&r, &w](std::string_view bytes) -> core::Result<void> {
    if (bytes.empty()) return core::Ok();
    auto f = asio::co_spawn(
        r.executor,
        [&w, bytes]() -> asio::awaitable<core::Result<void>> {
          co_return co_await w.Write(std::span<const char>(bytes.data(), bytes.size()));
        },
        asio::use_future);
    return f.get();
  };
}

core::Result<void> GatheredWrite::Write(std::string_view bytes) {
  if (gathered_.empty() && bytes.size() >= piece_) return out_(bytes);
  gathered_.append(bytes);
  if (gathered_.size() < piece_) return core::Ok();
  return Flush();
}

core::Result<void> GatheredWrite::Flush() {
  if (gathered_.empty()) return core::Ok();
  auto w = out_(gathered_);
  gathered_.clear();
  return w;
}

}  // namespace zanthera::httpserver

#pragma once
// Work that blocks, taken off a connection's executor.
//
//   auto up = co_await httpserver::Offload([&] { return store.CommitUpload(id); });
//   auto body = httpserver::BlockingBody(req);   // for code running under Offload
//   store.WriteUpload(req.ctx, id, offset, body);
//
// Offload runs its function on a process-wide pool of threads kept for
// blocking work (16 of them; more calls wait for one) and resumes the caller
// on its own executor with the result. BlockingBody reads the request's body
// from such a thread by handing each read to the connection's executor and
// waiting for it; it must never be called on that executor.

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "packages/core/err.h"
#include "platform/httpserver/handler.h"

namespace zanthera::httpserver {

// The pool's executor.
asio::any_io_executor BlockingExecutor();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Offload(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        BlockingExecutor(),
        [&fn]() -> asio::awaitable<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // optional: the pool's completion wants a default value, which a result
    // type need not have.
    std::optional<R> out = co_await asio::co_spawn(
        BlockingExecutor(), [&fn]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(fn()); },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Fills up to `n` bytes at `buf` from the body, 0 at its end.
std::function<core::Result<size_t>(char* buf, size_t n)> BlockingBody(Request& r);

// Writes each piece to the reply (ResponseWriter::Write on the connection's
// executor), waiting for it; the reply's failure is the write's. The same
// rule as BlockingBody: never called on that executor.
std::function<core::Result<void>(std::string_view bytes)> BlockingWrite(Request& r, ResponseWriter& w);

}  // namespace zanthera::httpserver

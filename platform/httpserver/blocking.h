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

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/err.h"
#include "platform/httpserver/handler.h"

namespace zanthera::httpserver {

// The pool's executor.
asio::any_io_executor BlockingExecutor();

namespace detail {

// Between the caller of Offload and the pool thread. The pool thread sets
// `released` once it let go of the caller's executor: the post that hands
// the result back runs on the pool thread still after the caller may have
// resumed, and the caller's runtime must not be freed under it, so the
// caller waits for `released` before it goes on.
struct Handoff {
  std::exception_ptr error;  // what the function threw, read after Wait
  std::atomic<bool> released{false};
  void Release() {
    released.store(true, std::memory_order_release);
    released.notify_one();
  }
  void Wait() {
    released.wait(false, std::memory_order_acquire);
    if (error) std::rethrow_exception(error);
  }
};

// Runs `fn` on the pool, then `handler` (void(optional<R>), or void() for
// void) on `ex` through a post.
template <class R, class F, class Handler>
void RunOnPool(F& fn, Handler handler, asio::any_io_executor ex, std::shared_ptr<Handoff> handoff) {
  asio::post(BlockingExecutor(),
             [&fn, handler = std::move(handler), ex = std::move(ex), handoff = std::move(handoff)]() mutable {
               if constexpr (std::is_void_v<R>) {
                 try {
                   fn();
                 } catch (...) {
                   handoff->error = std::current_exception();
                 }
                 asio::post(std::exchange(ex, asio::any_io_executor()),
                            [handler = std::move(handler)]() mutable { std::move(handler)(); });
               } else {
                 std::optional<R> out;
                 try {
                   out.emplace(fn());
                 } catch (...) {
                   handoff->error = std::current_exception();
                 }
                 asio::post(std::exchange(ex, asio::any_io_executor()),
                            [handler = std::move(handler), out = std::move(out)]() mutable {
                              std::move(handler)(std::move(out));
                            });
               }
               handoff->Release();
             });
}

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Offload(F fn) {
  using R = std::invoke_result_t<F&>;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<detail::Handoff>();
  auto start = [&fn, &ex, &handoff](auto handler) { detail::RunOnPool<R>(fn, std::move(handler), ex, handoff); };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
    handoff->Wait();
  } else {
    // optional: the completion wants a default value, which a result type
    // need not have; empty when the function threw.
    std::optional<R> out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
        start, asio::use_awaitable);
    handoff->Wait();
    co_return std::move(*out);
  }
}

// A yes-or-no question for the pool whose asker goes on meanwhile and takes
// the answer later, so that its work never waits for the pool unless the
// answer is late:
//
//   auto ask = PendingAnswer::Start([&] { return store.Authorized(id, token); });
//   co_await SendPiece();                 // runs while the pool asks
//   if (!co_await ask.Answer()) Cut();
//
// `fn` runs on the pool (a throw counts as no); it and what it uses must
// stay valid until Answer returned, so an asker awaits Answer before any
// of it goes. Answer may be awaited once, from a coroutine; Ready may be
// asked from anywhere.
class PendingAnswer {
 public:
  static PendingAnswer Start(std::function<bool()> fn);
  // Whether the answer came, without waiting.
  bool Ready() const;
  // The answer: at once when it came; otherwise the pool's thread resumes
  // the caller on its own executor when it does.
  asio::awaitable<bool> Answer();

 private:
  struct State;
  explicit PendingAnswer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Fills `n` bytes at `buf` from the body, fewer only where it ends; 0 at its end.
std::function<core::Result<size_t>(char* buf, size_t n)> BlockingBody(Request& r);

// Writes each piece to the reply (ResponseWriter::Write on the connection's
// executor), waiting for it; the reply's failure is the write's. The same
// rule as BlockingBody: never called on that executor.
std::function<core::Result<void>(std::string_view bytes)> BlockingWrite(Request& r, ResponseWriter& w);

// Gathers many small writes (an archive's headers and small files) into
// pieces of `piece` bytes before each goes to `out` (a BlockingWrite), so
// that they cost one hop to the connection per piece, not one per write.
// A write of a piece or more with nothing gathered goes straight through.
// Flush sends what is gathered; nothing is sent without it. Not
// thread-safe; for code running under Offload.
class GatheredWrite {
 public:
  explicit GatheredWrite(std::function<core::Result<void>(std::string_view bytes)> out, size_t piece = 256 << 10)
      : out_(std::move(out)), piece_(piece) {}
  core::Result<void> Write(std::string_view bytes);
  core::Result<void> Flush();
  // Write as an output function (for zip::Writer); `this` must outlive it.
  std::function<core::Result<void>(std::string_view bytes)> AsOutput() {
    return [this](std::string_view bytes) { return Write(bytes); };
  }

 private:
  std::function<core::Result<void>(std::string_view bytes)> out_;
  size_t piece_;
  std::string gathered_;
};

}  // namespace zanthera::httpserver

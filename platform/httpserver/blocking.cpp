#include "platform/httpserver/blocking.h"

#include <future>
#include <mutex>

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

struct PendingAnswer::State {
  mutable std::mutex mu;
  std::optional<bool> answer;        // under `mu`, set once
  std::function<void()> waiting;     // under `mu`: resumes the asker, when it waits
  asio::any_io_executor waiting_on;  // under `mu`: the asker's executor
  // Set once the pool's thread that resumed a waiting asker let go of its
  // executor: as for Offload, the asker's runtime must not end under it.
  std::atomic<bool> released{false};
};

PendingAnswer PendingAnswer::Start(std::function<bool()> fn) {
  auto st = std::make_shared<State>();
  asio::post(BlockingExecutor(), [st, fn = std::move(fn)] {
    bool ok = false;
    try {
      ok = fn();
    } catch (...) {
      ok = false;  // an owner that cannot tell has not allowed it
    }
    std::function<void()> resume;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(st->mu);
      st->answer = ok;
      if (!st->waiting) return;
      resume = std::move(st->waiting);
      ex = std::move(st->waiting_on);
    }
    asio::post(std::exchange(ex, asio::any_io_executor()), std::move(resume));
    st->released.store(true, std::memory_order_release);
    st->released.notify_one();
  });
  return PendingAnswer(std::move(st));
}

bool PendingAnswer::Ready() const {
  std::lock_guard lock(st_->mu);
  return st_->answer.has_value();
}

asio::awaitable<bool> PendingAnswer::Answer() {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->answer) co_return *st->answer;
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  bool waited = false;  // resumed by the pool's thread
  auto wait = [&st, &ex, &waited](auto handler) {
    std::unique_lock lock(st->mu);
    if (st->answer) {
      lock.unlock();
      asio::post(ex, std::move(handler));
      return;
    }
    waited = true;
    // Shared, since a std::function must be copyable and the
    // coroutine's handler is not.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    st->waiting = [h] { std::move (*h)(); };
    st->waiting_on = ex;
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
  if (waited) st->released.wait(false, std::memory_order_acquire);
  std::lock_guard lock(st->mu);
  co_return *st->answer;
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

#pragma once
// Coroutine wake-ups and a coroutine lock, on Asio channels.
//
//   pipe::Wakeup wake(ex);        // another thread: wake.Notify()
//   co_await wake.Wait(deadline); // returns on a notification or the time
//
//   pipe::AsyncMutex mu(ex);
//   co_await mu.Lock();  ...  mu.Unlock();   // waiters are served in order
//
// Both are thread-safe. A notification before the wait is kept; several count
// as one, so a waiter always re-checks the state it waits for.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zanthera::anytls::pipe {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor ex) : ex_(ex), ch_(ex, 1) {}

  void Notify() { (void)ch_.try_send(boost::system::error_code{}); }

  // Waits for a notification, or until `deadline` when given. Must be owned
  // by a shared_ptr (a timer may outlive the wait).
  asio::awaitable<void> Wait(std::optional<TimePoint> deadline = std::nullopt) {
    // A notification already there costs no suspension: the data path's
    // hand-offs mostly find one.
    if (ch_.try_receive([](boost::system::error_code) {})) co_return;
    if (!deadline) {
      auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return;
    }
    asio::steady_timer timer(ex_);
    timer.expires_at(*deadline);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Notify();
    });
    auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    timer.cancel();
  }

 private:
  asio::any_io_executor ex_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ch_(ex, 1) { (void)ch_.try_send(boost::system::error_code{}); }

  asio::awaitable<void> Lock() {
    if (ch_.try_receive([](boost::system::error_code) {})) co_return;  // uncontended
    auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  void Unlock() { (void)ch_.try_send(boost::system::error_code{}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace zanthera::anytls::pipe

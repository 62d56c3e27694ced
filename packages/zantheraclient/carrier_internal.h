#pragma once
// Private to the carriers: the bridge from the device's blocking threads to
// the data plane's coroutines.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <semaphore>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "packages/core/clock.h"
#include "packages/core/context.h"

namespace zanthera::zantheraclient::detail {

// Runs a coroutine on `ex` and blocks the calling thread (never one of the
// runtime's) until it ends. A semaphore instead of a future: this is the
// per-packet path.
template <class T>
T Block(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> aw) {
  std::binary_semaphore done(0);
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ex, std::move(aw), [&](std::exception_ptr e, T value) {
    if (e) failure = e;
    else out.emplace(std::move(value));
    done.release();
  });
  done.acquire();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Receive loops wait 1, 2, 4, 8, 8, ... s between failed attempts.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{8};
inline std::chrono::nanoseconds NextBackoff(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(d * 2, kMaxBackoff);
}

// Waits `d` on core's clock; false when `close_ctx` (the carrier's close
// signal) ended first.
inline bool WaitBackoff(const core::Context& close_ctx, std::chrono::nanoseconds d) {
  return core::Wait(close_ctx, core::Later(core::MonoNow(), d)) == core::Woke::kDue;
}

}  // namespace zanthera::zantheraclient::detail

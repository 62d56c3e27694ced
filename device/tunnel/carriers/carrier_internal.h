#pragma once
// Private to the carriers: the bridge from the device's blocking threads to
// the data plane's coroutines.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/clock.h"
#include "core/context.h"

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
    if (e)
      failure = e;
    else
      out.emplace(std::move(value));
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

// Open and closed for a bind that Close ends and Open reopens: the closed
// flag and the close signal that the bind's waits (backoffs, dials) watch.
// Each reopen starts a fresh signal, so a wait of an earlier life still ends
// with that life's Close and never outlasts it. Not locked: the bind guards
// it with its own mutex.
class BindLifetime {
 public:
  BindLifetime() { Start(); }

  bool Closed() const { return closed_; }

  // Ends the current signal; a second Close is nothing.
  void Close() {
    if (!closed_) cancel_();
    closed_ = true;
  }

  // A closed bind opens again with a fresh signal; an open one keeps its own.
  void Reopen() {
    if (!closed_) return;
    Start();
    closed_ = false;
  }

  // The current life's signal (ended when Closed), for a wait that runs
  // after the bind's mutex is released; none when closed.
  std::optional<core::Context> Signal() const {
    if (closed_) return std::nullopt;
    return ctx_;
  }

 private:
  void Start() { std::tie(ctx_, cancel_) = core::WithCancel(core::Background()); }

  bool closed_ = false;
  core::Context ctx_;
  std::function<void()> cancel_;
};

// Waits `d` unless `life` closes first (before or during the wait); false
// then. Takes `mu`, which guards `life`, only to read it.
template <class Mutex>
bool WaitBackoffWhileOpen(Mutex& mu, const BindLifetime& life, std::chrono::nanoseconds d) {
  std::optional<core::Context> signal;
  {
    std::lock_guard lock(mu);
    signal = life.Signal();
  }
  return signal && WaitBackoff(*signal, d);
}

// The packets a carrier was handed while its session was still being
// dialled: the newest kMaxHeld, each kept for kHeldFor, then written by the
// dial that brings the session up. Without them the device's first
// handshake initiation is lost to the dial and repeated only after its
// retransmit timeout. Not locked: the carrier guards it.
class HeldPackets {
 public:
  static constexpr size_t kMaxHeld = 4;
  // The device repeats an unanswered initiation after 5 s; an older packet
  // has been superseded.
  static constexpr std::chrono::seconds kHeldFor{5};

  void Hold(std::span<const std::span<const uint8_t>> bufs, core::MonoTime now) {
    for (const auto& b : bufs) {
      if (held_.size() == kMaxHeld) held_.pop_front();
      held_.push_back({now, std::vector<uint8_t>(b.begin(), b.end())});
    }
  }
  // The packets still fresh at `now`, oldest first; none are kept.
  std::vector<std::vector<uint8_t>> Take(core::MonoTime now) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& h : held_)
      if (now - h.at < kHeldFor) out.push_back(std::move(h.packet));
    held_.clear();
    return out;
  }
  void Clear() { held_.clear(); }
  bool Empty() const { return held_.empty(); }

 private:
  struct Held {
    core::MonoTime at;
    std::vector<uint8_t> packet;
  };
  std::deque<Held> held_;
};

}  // namespace zanthera::zantheraclient::detail

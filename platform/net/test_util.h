#pragma once
// Helpers of this package's tests: run a coroutine and wait for it, count
// this process's descriptors.

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/stream.h"

namespace zanthera::net::testsupport {

// Runs a coroutine on the runtime and waits for it (bounded).
template <class T>
T Await(Runtime& rt, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(rt.Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    std::abort();
  }
  return fut.get();
}

inline std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline int CountFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Waits (bounded) for the descriptor count to come back to `before`: closes
// are posted to the runtime. Returns the last count.
inline int FdsSettleAt(int before) {
  int after = CountFds();
  for (int i = 0; i < 200 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = CountFds();
  }
  return after;
}

}  // namespace zanthera::net::testsupport

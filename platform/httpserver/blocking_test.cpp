#include "platform/httpserver/blocking.h"

#include <future>
#include <stdexcept>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/stream.h"

namespace zanthera::httpserver {
namespace {

// The caller's runtime ends as soon as its coroutine returned from Offload:
// the pool thread that handed the result back must already have let go of
// the runtime's executor (it once still held it, and freed memory was used).
TEST(OffloadTest, TheCallersRuntimeMayEndAsSoonAsOffloadReturns) {
  for (int i = 0; i < 300; ++i) {
    net::Runtime rt(1);
    auto got = asio::co_spawn(
        rt.Executor(),
        [i]() -> asio::awaitable<int> {
          int side = 0;
          co_await Offload([&] { side = i; });
          co_return co_await Offload([&] { return side + 1; });
        },
        asio::use_future);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(got.get(), i + 1);
  }
}

TEST(OffloadTest, WhatTheFunctionThrowsReachesTheCaller) {
  net::Runtime rt(1);
  auto got = asio::co_spawn(
      rt.Executor(),
      []() -> asio::awaitable<int> { co_return co_await Offload([]() -> int { throw std::runtime_error("boom"); }); },
      asio::use_future);
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THROW(got.get(), std::runtime_error);
}

}  // namespace
}  // namespace zanthera::httpserver

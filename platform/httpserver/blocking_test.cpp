#include "platform/httpserver/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Small writes reach the output gathered into pieces, a large one with
// nothing gathered goes through as it is, and Flush sends the rest; the
// output's failure is the write's.
// The asker goes on while the pool answers, and takes the answer whether
// it came before Answer was awaited or only after.
TEST(PendingAnswer, AnswersEarlyOrLate) {
  net::Runtime rt(2);
  struct Case {
    const char* name;
    bool answer;
    bool late;  // the answer comes only after Answer is awaited
    bool throws;
  } cases[] = {
      {"early yes", true, false, false}, {"early no", false, false, false},    {"late yes", true, true, false},
      {"late no", false, true, false},   {"a throw is no", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::atomic<bool> ran{false};
    auto ask = PendingAnswer::Start([&, gone]() -> bool {
      if (c.late) gone.wait();
      ran = true;
      if (c.throws) throw std::runtime_error("no store");
      return c.answer;
    });
    if (!c.late) {
      for (int i = 0; i < 2000 && !ask.Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(ask.Ready());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(ask.Ready()) << "no answer before the function returns";
    }
    auto got = asio::co_spawn(rt.Executor(), ask.Answer(), asio::use_future);
    if (c.late) {
      EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "Answer waits";
      go.set_value();
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), c.answer && !c.throws);
    EXPECT_TRUE(ran.load());
  }
}

TEST(GatheredWrite, GathersSmallWritesIntoPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;  // what the output got, Flush included
  } cases[] = {
      {"small ones gathered", {"ab", "cd", "efghij", "k"}, {"abcdefghij", "k"}},
      {"a large one alone", {"0123456789"}, {"0123456789"}},
      {"a large one behind a small one", {"a", "0123456789"}, {"a0123456789"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    GatheredWrite out(
        [&got](std::string_view b) -> core::Result<void> {
          got.emplace_back(b);
          return core::Ok();
        },
        8);
    for (const auto& w : c.writes) ASSERT_TRUE(out.AsOutput()(w));
    ASSERT_TRUE(out.Flush());
    EXPECT_EQ(got, c.want);
  }
  GatheredWrite failing([](std::string_view) -> core::Result<void> { return core::Fail("connection reset"); }, 4);
  EXPECT_TRUE(failing.Write("ab")) << "gathered, not yet sent";
  auto w = failing.Write("cd");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "connection reset");
}

}  // namespace
}  // namespace zanthera::httpserver

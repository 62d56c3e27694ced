#pragma once
// Helpers of this package's tests: run a coroutine and wait for it, and a
// small in-process transport that answers from a table and counts what it
// was asked.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/dns/transport.h"

namespace zanthera::dns::testutil {

// Runs a coroutine on the runtime and waits for it (bounded).
template <class T>
T Await(net::Runtime& rt, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(rt.Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 20 s";
    std::abort();
  }
  return fut.get();
}

// Answers A and AAAA for names in its table with TTL `ttl`, NXDOMAIN for
// other names; counts the questions. With `hold` set, each exchange waits
// (polling, bounded) until the test clears it.
class TableTransport final : public Transport {
 public:
  TableTransport(std::string tag, std::map<std::string, std::vector<std::string>> table, uint32_t ttl = 60)
      : tag_(std::move(tag)), table_(std::move(table)), ttl_(ttl) {}

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  void Close() override {}

  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(query.QuestionName() + "/" + std::to_string(query.QuestionType()));
    }
    ++pending;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && hold.load() && !ctx.Done(); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    --pending;
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    auto it = table_.find(query.QuestionName());
    if (it == table_.end()) co_return query.Reply(kRcodeNXDomain);
    Message reply = query.Reply();
    for (const auto& text : it->second) {
      auto a = *core::IPAddr::Parse(text);
      if ((query.QuestionType() == kTypeA && a.Is4()) || (query.QuestionType() == kTypeAAAA && a.Is6())) {
        reply.AddAddressAnswer(a, ttl_);
      }
    }
    co_return reply;
  }

  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  std::atomic<bool> hold{false};
  std::atomic<int> pending{0};

 private:
  const std::string type_ = "table";
  const std::string tag_;
  const std::map<std::string, std::vector<std::string>> table_;
  const uint32_t ttl_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
};

}  // namespace zanthera::dns::testutil

#include "platform/dns/cache.h"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace zanthera::dns {

namespace {

using Shared = std::shared_ptr<const core::Result<Message>>;
// A joiner's mailbox: the first asker's outcome, or null for "ask again".
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Shared)>;

// How many times a joiner takes over after first askers that gave up.
constexpr int kMaxJoins = 3;

std::string KeyOf(const std::string& server, const Message& q) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", server, q.QuestionName(), q.QuestionType(), q.QuestionClass(),
                     q.DnssecOK() ? 1 : 0);
}

}  // namespace

struct Cache::Flight {
  std::vector<std::shared_ptr<Mailbox>> waiters;  // guarded by Cache::mu_
};

Cache::Cache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
Cache::~Cache() = default;

size_t Cache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

void Cache::Clear() {
  std::lock_guard lock(mu_);
  lru_.clear();
  entries_.clear();
}

std::optional<Message> Cache::LookupLocked(const std::string& key, const Message& query) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto& e = *it->second;
  auto kept = std::chrono::duration_cast<std::chrono::seconds>(core::MonoNow() - e.stored).count();
  if (kept < 0 || kept >= e.ttl) {
    lru_.erase(it->second);
    entries_.erase(it);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  Message m = e.answer;
  m.DecreaseTTL(static_cast<uint32_t>(kept));
  m.SetId(query.Id());
  return m;
}

void Cache::StoreLocked(const std::string& key, const Message& answer) {
  if (answer.Truncated()) return;
  if (answer.Rcode() != kRcodeNoError && answer.Rcode() != kRcodeNXDomain) return;
  auto ttl = answer.MinTTL();
  if (!ttl || *ttl == 0) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    lru_.erase(it->second);
    entries_.erase(it);
  }
  lru_.push_front(Entry{key, answer, core::MonoNow(), *ttl});
  entries_.emplace(key, lru_.begin());
  while (lru_.size() > capacity_) {
    entries_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

asio::awaitable<core::Result<Message>> Cache::Exchange(const core::Context& ctx, const std::string& server,
                                                       const Message& query, const AskFunc& ask) {
  if (query.Opcode() != 0 || query.QuestionCount() != 1) co_return co_await ask(ctx, query);
  const std::string key = KeyOf(server, query);
  auto executor = co_await asio::this_coro::executor;

  for (int joins = 0;; ++joins) {
    std::shared_ptr<Flight> flight;
    std::shared_ptr<Mailbox> mailbox;
    {
      std::lock_guard lock(mu_);
      if (auto hit = LookupLocked(key, query)) co_return std::move(*hit);
      auto it = flights_.find(key);
      if (it == flights_.end()) {
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
      } else if (joins < kMaxJoins) {
        mailbox = std::make_shared<Mailbox>(executor, 1);
        it->second->waiters.push_back(mailbox);
      }
    }
    if (!flight && !mailbox) co_return co_await ask(ctx, query);  // gave up joining

    if (flight) {
      // The first asker. Whatever ends this coroutine (an answer, or its
      // frame being destroyed when the runtime stops) hands the outcome to
      // the joiners, so none waits for a flight that no longer runs.
      struct Land {
        Cache* cache;
        const std::string& key;
        std::shared_ptr<Flight> flight;
        Shared outcome;  // null: the joiners ask again
        ~Land() {
          std::vector<std::shared_ptr<Mailbox>> waiters;
          {
            std::lock_guard lock(cache->mu_);
            if (auto it = cache->flights_.find(key); it != cache->flights_.end() && it->second == flight) {
              cache->flights_.erase(it);
            }
            waiters.swap(flight->waiters);
          }
          for (auto& w : waiters) w->try_send(boost::system::error_code(), outcome);
        }
      } land{this, key, flight, nullptr};
      auto r = co_await ask(ctx, query);
      if (r) {
        std::lock_guard lock(mu_);
        StoreLocked(key, *r);
      }
      // A failure that is only this asker's context ending is not the
      // joiners' answer.
      if (r || !ctx.Done()) land.outcome = std::make_shared<const core::Result<Message>>(r);
      co_return r;
    }

    auto registration = ctx.OnDone([mailbox] { mailbox->try_send(asio::error::operation_aborted, nullptr); });
    auto [ec, outcome] = co_await mailbox->async_receive(asio::as_tuple(asio::use_awaitable));
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    if (ec || !outcome) continue;  // the first asker gave up: ask again
    if (!*outcome) co_return core::Fail(outcome->error());
    Message m = **outcome;
    m.SetId(query.Id());
    co_return m;
  }
}

}  // namespace zanthera::dns

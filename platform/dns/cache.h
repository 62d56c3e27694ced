#pragma once
// Cache: the router's TTL cache of answers, which also joins identical
// questions in flight, so that a burst of the same query costs the server
// one exchange.
//
//   dns::Cache cache(4096);
//   auto r = co_await cache.Exchange(ctx, "dns-local", query,
//       [&](const core::Context& c, const Message& q) { return transport->Exchange(c, q); });
//
// An answer is kept for the least TTL of its records (Message::MinTTL),
// counted on core's monotonic clock (a test's FakeClock moves it), and
// served with its TTLs lowered by the time it was kept and with the asker's
// ID. Only NOERROR and NXDOMAIN answers that are not truncated and have a
// TTL above 0 are kept. Questions are the same when their server, name
// (letter case aside), type, class and EDNS DO bit are.
//
// Thread-safe.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "platform/dns/message.h"

namespace zanthera::dns {

namespace asio = boost::asio;

class Cache {
 public:
  using AskFunc = std::function<asio::awaitable<core::Result<Message>>(const core::Context&, const Message&)>;

  // Keeps at most `capacity` answers (at least 1); the least recently used
  // go first.
  explicit Cache(size_t capacity);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The kept answer to `query` from `server`, else the answer of `ask`,
  // which runs once for all identical questions asked while it runs. Those
  // that join share its answer or its failure; a joiner whose own ctx ends
  // gets ctx's error, and when the first asker's ctx ended the exchange, the
  // joiners still waiting ask again. A query that is not a standard query
  // with one question goes to `ask` directly.
  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const std::string& server,
                                                  const Message& query, const AskFunc& ask);

  // Answers kept now (expired ones may still count until they are asked).
  size_t Size() const;

  // Forgets every kept answer (a network change).
  void Clear();

 private:
  struct Flight;
  struct Entry {
    std::string key;
    Message answer;
    core::MonoTime stored;
    uint32_t ttl;
  };
  std::optional<Message> LookupLocked(const std::string& key, const Message& query);
  void StoreLocked(const std::string& key, const Message& answer);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;                                                 // guarded by mu_; most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;  // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;     // guarded by mu_
};

}  // namespace zanthera::dns

#pragma once
// Private to platform/dns: what the socket transports share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/err.h"
#include "platform/dns/message.h"
#include "platform/net/stream.h"

namespace zanthera::dns::detail {

namespace asio = boost::asio;

// How long one exchange may take on a transport, connecting included.
inline constexpr std::chrono::seconds kExchangeLimit{5};

// The failure an exchange reports: the caller's context error when the
// caller gave up, net::Timeout() when the deadline of the transport's own
// limit (`limited`, a child of `caller`) passed, else `e`; wrapped with
// `what` unless it is the caller's own.
core::Err ExchangeFailure(const core::Context& caller, const core::Context& limited, const core::Err& e,
                          std::string_view what);

// Whether `reply` answers `query`: a response with the same question name,
// type and class (the ID is the caller's to check).
bool Answers(const Message& query, const Message& reply);

// One exchange in RFC 1035 TCP framing (two-byte length, then the message)
// on an open stream: sends `wire`, reads one framed message back.
asio::awaitable<core::Result<Message>> FramedExchange(net::Stream& stream, std::span<const std::byte> wire);

}  // namespace zanthera::dns::detail

namespace zanthera::dns::detail {

// What a transport's pending exchanges hold open, so that Close ends them
// at once. Thread-safe.
class PendingSet {
 public:
  // Registers `close` for CloseAll and returns its key; after CloseAll it
  // runs `close` at once and returns 0.
  uint64_t Add(std::function<void()> close);
  void Remove(uint64_t key);
  void CloseAll();

 private:
  std::mutex mu_;
  bool closed_ = false;                              // guarded by mu_
  uint64_t next_ = 1;                                // guarded by mu_
  std::map<uint64_t, std::function<void()>> items_;  // guarded by mu_
};

}  // namespace zanthera::dns::detail

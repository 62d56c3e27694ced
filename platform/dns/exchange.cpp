/*
 * Sends and reads length-prefixed messages, matches replies to queries, picks the error an
 * exchange reports, and keeps the callbacks that close whatever pending exchanges hold open. An
 * exchange registers its callback with PendingSet::Add and takes it out with Remove; CloseAll runs
 * those still registered and makes the set refuse new ones. DialersFor turns one net::Dialer into
 * callbacks that return coroutines.
 */
#include <array>
#include <vector>

#include "platform/dns/exchange_internal.h"
#include "platform/dns/transport.h"
#include "platform/net/errors.h"
#include "platform/net/packet.h"

namespace zanthera::dns::detail {

namespace {

// Reads exactly `buf.size()` bytes; end of stream before that fails.
asio::awaitable<core::Result<void>> ReadExact(net::Stream& stream, std::span<std::byte> buf) {
  auto r = co_await net::ReadFull(stream, buf);
  // A stream that ends before the first byte and one that ends midway give the same error, since
  // either way the message is incomplete.
  if (!r && (r.error().Is(net::EndOfStream()) || r.error().Is(net::UnexpectedEndOfStream())))
    co_return core::Fail("unexpected end of stream");
  co_return r;
}

}  // namespace

core::Err ExchangeFailure(const core::Context& caller, const core::Context& limited, const core::Err& e,
                          std::string_view what) {
  // The caller comes first: limited is its child, so a caller's deadline shows up there too and
  // would be reported as the transport's timeout.
  if (auto ce = caller.Err()) return *ce;
  // The limit's own deadline, not its cancel (which every exchange ends with).
  if (auto le = limited.Err(); le && le->Is(core::DeadlineExceeded())) return core::Wrap(net::Timeout(), what);
  return core::Wrap(e, what);
}

bool Answers(const Message& query, const Message& reply) {
  return reply.IsResponse() && reply.QuestionCount() == query.QuestionCount() &&
         reply.QuestionName() == query.QuestionName() && reply.QuestionType() == query.QuestionType() &&
         reply.QuestionClass() == query.QuestionClass();
}

asio::awaitable<core::Result<Message>> FramedExchange(net::Stream& stream, std::span<const std::byte> wire) {
  if (wire.size() > kMaxMessageSize) co_return core::Fail("dns: message too large");
  std::vector<std::byte> framed(2 + wire.size());
  // The length goes high byte first: 300 bytes give 0x01 and 0x2c, and the reading side gets 1 *
  // 256 + 44 = 300 back. Length and message share one buffer and so one Write.
  framed[0] = std::byte(wire.size() >> 8);
  framed[1] = std::byte(wire.size() & 0xff);
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  if (auto w = co_await stream.Write(framed); !w) co_return core::Fail(w.error());
  std::array<std::byte, 2> len{};
  if (auto r = co_await ReadExact(stream, len); !r) co_return core::Fail(r.error());
  size_t n = size_t(len[0]) << 8 | size_t(len[1]);
  std::vector<std::byte> body(n);
  if (auto r = co_await ReadExact(stream, body); !r) co_return core::Fail(r.error());
  co_return Message::Parse(body);
}

uint64_t PendingSet::Add(std::function<void()> close) {
  {
    // The lock ends with this block, so close runs without it and may itself call Remove. Keys
    // start at 1, so the 0 returned after CloseAll matches no entry.
    std::lock_guard lock(mu_);
    if (!closed_) {
      uint64_t key = next_++;
      items_.emplace(key, std::move(close));
      return key;
    }
  }
  close();
  return 0;
}

void PendingSet::Remove(uint64_t key) {
  std::lock_guard lock(mu_);
  // Erasing a key that CloseAll has already taken out does nothing.
  items_.erase(key);
}

void PendingSet::CloseAll() {
  std::map<uint64_t, std::function<void()>> items;
  {
    std::lock_guard lock(mu_);
    // Flag and swap share one lock, so a concurrent Add either lands in the swapped map or sees
    // closed_ and closes at once.
    closed_ = true;
    items.swap(items_);
  }
  for (auto& [key, close] : items) close();
}

}  // namespace zanthera::dns::detail

namespace zanthera::dns {

namespace {

// The parameters are taken by value because the coroutine starts only when awaited, when the
// references passed to the dialer callback may be gone.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialStream(net::Dialer d, core::Context ctx,
                                                                       std::string network, std::string address) {
  co_return co_await d.DialContext(ctx, network, address);
}

asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialPacket(net::Dialer d, core::Context ctx,
                                                                           std::string network, std::string address) {
  co_return co_await d.DialUDP(ctx, network, address);
}

}  // namespace

Dialers DialersFor(net::Dialer dialer, asio::any_io_executor executor) {
  Dialers out;
  out.executor = std::move(executor);
  out.stream = [dialer](const core::Context& ctx, const std::string& network, const std::string& address) {
    return DialStream(dialer, ctx, network, address);
  };
  out.packet = [dialer](const core::Context& ctx, const std::string& network, const std::string& address) {
    return DialPacket(dialer, ctx, network, address);
  };
  return out;
}

}  // namespace zanthera::dns

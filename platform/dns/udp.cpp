// The "udp" transport: one connected UDP socket per exchange, a random ID,
// and TCP when the answer comes back truncated.
//
//   send ──> wait 2 s ──> send again ──> wait 2 s ──> net::Timeout()
//              │ answer with our ID and question (others are ignored)
//              v
//          truncated? ──yes──> the same query over TCP (RFC 7766)

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/dns/exchange_internal.h"
#include "platform/dns/transport.h"
#include "platform/net/addr.h"
#include "platform/net/errors.h"
#include "platform/net/packet.h"

namespace zanthera::dns {

namespace {

constexpr std::chrono::seconds kAttemptWait{2};
constexpr int kAttempts = 2;
// Datagrams that are not our answer (late answers to earlier queries,
// spoofing attempts) tolerated per exchange before it gives up.
constexpr int kMaxStrays = 64;

class UDPTransport final : public Transport, public std::enable_shared_from_this<UDPTransport> {
 public:
  UDPTransport(std::string tag, net::AddrPort server, Dialers dialers)
      : tag_(std::move(tag)),
        server_(server.String()),
        what_(fmt::format("exchange udp {}", server_)),
        dialers_(std::move(dialers)) {}

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  void Close() override { pending_.CloseAll(); }

  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) override {
    auto self = shared_from_this();
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    auto [limited, cancel] = core::WithTimeout(ctx, detail::kExchangeLimit);
    auto r = co_await ExchangeLimited(limited, query);
    cancel();
    if (!r) co_return core::Fail(detail::ExchangeFailure(ctx, limited, r.error(), what_));
    r->SetId(query.Id());
    co_return r;
  }

 private:
  asio::awaitable<core::Result<Message>> ExchangeLimited(const core::Context& ctx, const Message& query) {
    // Our own ID, so that an answer has to come from someone who saw the
    // query.
    Message q = query;
    q.SetRandomId();
    auto wire = q.Wire();
    if (!wire) co_return core::Fail(wire.error());

    auto dialed = co_await dialers_.packet(ctx, "udp", server_);
    if (!dialed) co_return core::Fail(dialed.error());
    std::shared_ptr<net::PacketConn> pc(std::move(*dialed));
    uint64_t key = pending_.Add([pc] { pc->Close(); });
    auto registration = ctx.OnDone([pc] { pc->Close(); });
    struct Done {
      detail::PendingSet& set;
      uint64_t key;
      std::shared_ptr<net::PacketConn> pc;
      ~Done() {
        set.Remove(key);
        pc->Close();
      }
    } done{pending_, key, pc};

    std::vector<std::byte> buf(net::kMaxDatagram);
    pc->SetReadTimeout(kAttemptWait);
    int strays = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (auto w = co_await pc->Write(*wire); !w) co_return core::Fail(w.error());
      for (;;) {
        auto d = co_await pc->Read(buf);
        if (!d) {
          if (d.error().Is(net::Timeout()) && attempt + 1 < kAttempts) break;  // send again
          co_return core::Fail(d.error());
        }
        auto reply = Message::Parse(std::span(buf).first(d->n));
        if (!reply || reply->Id() != q.Id() || !detail::Answers(q, *reply)) {
          if (++strays > kMaxStrays) co_return core::Fail("too many unexpected datagrams");
          continue;
        }
        if (reply->Truncated()) co_return co_await OverTCP(ctx, q, *wire);
        co_return std::move(*reply);
      }
    }
    co_return core::Fail(net::Timeout());
  }

  asio::awaitable<core::Result<Message>> OverTCP(const core::Context& ctx, const Message& q,
                                                 const std::vector<std::byte>& wire) {
    auto dialed = co_await dialers_.stream(ctx, "tcp", server_);
    if (!dialed) co_return core::Fail(core::Wrap(dialed.error(), "after a truncated answer"));
    std::shared_ptr<net::Stream> s(std::move(*dialed));
    uint64_t key = pending_.Add([s] { s->Close(); });
    auto registration = ctx.OnDone([s] { s->Close(); });
    auto r = co_await detail::FramedExchange(*s, wire);
    pending_.Remove(key);
    s->Close();
    if (!r) co_return core::Fail(core::Wrap(r.error(), "tcp"));
    if (r->Id() != q.Id() || !detail::Answers(q, *r)) co_return core::Fail("tcp: mismatched answer");
    co_return r;
  }

  const std::string type_ = "udp";
  const std::string tag_;
  const std::string server_;  // "ip:port"
  const std::string what_;
  const Dialers dialers_;
  detail::PendingSet pending_;
};

}  // namespace

core::Result<std::shared_ptr<Transport>> NewUDPTransport(std::string tag, const UDPServerOptions& options,
                                                         Dialers dialers) {
  // "ip", "[v6]" or a bare IPv6 address get port 53.
  std::string text = options.server;
  if (auto bare = core::IPAddr::Parse(text)) {
    text = bare->Is6() ? fmt::format("[{}]:53", text) : fmt::format("{}:53", text);
  } else if (text.starts_with('[') && text.ends_with(']')) {
    text += ":53";
  }
  auto server = net::AddrPort::Parse(text);
  if (!server) return core::Fail(core::Wrap(server.error(), fmt::format("dns server {}", tag)));
  return std::shared_ptr<Transport>(std::make_shared<UDPTransport>(std::move(tag), *server, std::move(dialers)));
}

}  // namespace zanthera::dns

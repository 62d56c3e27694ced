// The UDP ASSOCIATE side of the exit server: a relay socket on 127.0.0.1
// for one local client, one dialed target per destination.

#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "device/exit/dial_failure.h"
#include "device/exit/server_internal.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/packet.h"

namespace zanthera::clientexit {

namespace {

using namespace std::chrono_literals;
using core::Result;
using net::kTuple;
constexpr auto kReplyWriteTimeout = 5s;
// Datagrams one target may have waiting. The queue fills from the first datagram on, so it also
// holds what arrives while the dial is still running.
constexpr size_t kTargetQueue = 64;
// Replies from every target of an association, waiting for the relay.
constexpr size_t kRelayQueue = 256;
// Larger than the biggest UDP payload over IPv4 (65507 bytes), so a whole datagram fits.
constexpr size_t kReadBuffer = 65536;

using Payload = std::vector<std::byte>;
using PayloadChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Payload)>;
// A reply for the client and the length of the payload it carries.
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Payload, size_t)>;

// One destination of an association. It is created by Forward, dialed by OpenTarget, then served
// by a TargetUplink and a Downlink task that share it; whichever stops first ends it for both.
struct Target {
  Target(asio::any_io_executor ex, Destination d) : dst(std::move(d)), key(dst.Key()), send(ex, kTargetQueue) {}

  // Offers one datagram without waiting: dropped when the queue is full or
  // the target has ended.
  void Enqueue(std::span<const std::byte> payload) {
    if (ended.load()) return;
    send.try_send(boost::system::error_code{}, Payload(payload.begin(), payload.end()));
  }

  // Takes the dialed connection; false when the target ended meanwhile.
  bool Attach(std::shared_ptr<net::PacketConn> c) {
    // The ended check and the store share one lock with End: either End finds the connection here
    // and closes it, or Attach returns false and the caller closes it. No connection is left open
    // between the two.
    std::lock_guard lock(mu);
    if (ended.load()) return false;
    conn = std::move(c);
    return true;
  }

  // Ends the target once: its queue and connection close.
  void End() {
    std::shared_ptr<net::PacketConn> c;
    {
      std::lock_guard lock(mu);
      if (ended.exchange(true)) return;
      c = conn;
    }
    send.close();
    if (c) c->Close();
  }

  const Destination dst;
  const std::string key;
  PayloadChannel send;
  std::mutex mu;
  std::shared_ptr<net::PacketConn> conn;  // under mu until the tasks start
  std::atomic<bool> ended{false};
  std::atomic<int64_t> last_tx_ns{0};  // MonoNow of the last write to the target
};

// State shared by the tasks of one UDP ASSOCIATE: Uplink reads the relay, RelayWriter writes it,
// WatchControl follows the control connection, and each target adds its own pair. Each task holds
// a shared_ptr, so the association outlives the last of them.
struct Association {
  Association(std::shared_ptr<Server::State> s, core::Context c, std::function<void()> cancel_fn,
              std::shared_ptr<net::PacketConn> r, core::IPAddr ip)
      : st(std::move(s)),
        ctx(std::move(c)),
        cancel(std::move(cancel_fn)),
        relay(std::move(r)),
        client_ip(std::move(ip)),
        replies(st->executor, kRelayQueue) {}

  // Must stay declared before replies, whose initializer takes the executor from this member;
  // members are initialized in declaration order.
  std::shared_ptr<Server::State> st;
  core::Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<net::PacketConn> relay;
  const core::IPAddr client_ip;
  ReplyChannel replies;  // to the client, written by one task

  std::mutex mu;  // client_addr, targets, pending, closed
  std::optional<net::AddrPort> client_addr;
  // Dialed targets by Destination::Key; pending holds those still being dialed. A key is in at
  // most one of the two maps, and both count towards max_udp.
  std::map<std::string, std::shared_ptr<Target>> targets;
  std::map<std::string, std::shared_ptr<Target>> pending;
  bool closed = false;

  void RemoveTarget(const std::shared_ptr<Target>& t) {
    t->End();
    std::lock_guard lock(mu);
    // The pointer is compared as well as the key, so a late call for an old target can't remove a
    // newer one to the same destination.
    if (auto it = targets.find(t->key); it != targets.end() && it->second == t) targets.erase(it);
  }

  void CloseAll() {
    // The maps are emptied under the lock but the targets are ended after it, so no connection is
    // closed while mu is held.
    std::map<std::string, std::shared_ptr<Target>> open, dialing;
    {
      std::lock_guard lock(mu);
      closed = true;
      open.swap(targets);
      dialing.swap(pending);
    }
    for (auto& [k, t] : open) t->End();
    for (auto& [k, t] : dialing) t->End();
    replies.close();
  }
};

int64_t MonoNanos() { return core::MonoNow().time_since_epoch().count(); }

asio::awaitable<void> TargetUplink(std::shared_ptr<Association> a, std::shared_ptr<Target> t,
                                   std::shared_ptr<net::PacketConn> conn) {
  for (;;) {
    auto [ec, data] = co_await t->send.async_receive(kTuple);
    if (ec) break;
    auto w = co_await conn->Write(data);
    if (!w) break;
    // Counts payload bytes only, as the SOCKS header was taken off before the datagram was queued.
    a->st->tx.fetch_add(data.size());
    t->last_tx_ns.store(MonoNanos());
  }
  a->RemoveTarget(t);
}

asio::awaitable<void> Downlink(std::shared_ptr<Association> a, std::shared_ptr<Target> t,
                               std::shared_ptr<net::PacketConn> conn) {
  const auto idle = a->st->opt.udp_idle;
  std::vector<std::byte> buf(kReadBuffer);
  std::chrono::nanoseconds wait = idle;
  for (;;) {
    conn->SetReadTimeout(wait);
    auto d = co_await conn->Read(buf);
    if (!d) {
      // Traffic towards the target keeps it alive as well.
      const auto since_tx = std::chrono::nanoseconds(MonoNanos() - t->last_tx_ns.load());
      // With an idle limit of 60 s, a read that times out 20 s after the last write waits 40 s
      // more. A target never written to, or one silent both ways for the full limit, ends here.
      if (d.error().Is(net::Timeout()) && t->last_tx_ns.load() != 0 && since_tx < idle) {
        wait = idle - since_tx;
        continue;
      }
      break;
    }
    wait = idle;
    {
      std::lock_guard lock(a->mu);
      if (a->closed || !a->client_addr) break;
    }
    Payload reply;
    // Room for the longest header: 4 bytes of RSV, FRAG and type, 1 for the name length, 255 for
    // the name and 2 for the port, 262 in all before the payload.
    reply.reserve(4 + 1 + 255 + 2 + d->n);
    AppendUDPDatagram(reply, t->dst, std::span(buf).first(d->n));
    // The header is the destination as the client named it.
    // Dropped when the relay is that far behind, as a full socket would.
    a->replies.try_send(boost::system::error_code{}, std::move(reply), d->n);
    if (t->ended.load()) break;
  }
  a->RemoveTarget(t);
}

// The one writer of the relay socket.
asio::awaitable<void> RelayWriter(std::shared_ptr<Association> a) {
  for (;;) {
    auto [ec, reply, payload_len] = co_await a->replies.async_receive(kTuple);
    if (ec) break;
    std::optional<net::AddrPort> to;
    {
      std::lock_guard lock(a->mu);
      // Copied out so that the lock is not held across the co_await below.
      to = a->client_addr;
    }
    if (!to) continue;
    const net::AddrPort dest = *to;
    auto w = co_await a->relay->WriteTo(reply, dest);
    if (!w) break;
    a->st->rx.fetch_add(payload_len);
  }
}

asio::awaitable<void> OpenTarget(std::shared_ptr<Association> a, std::shared_ptr<Target> t) {
  const std::string address = t->dst.Address();
  std::string source;
  {
    std::lock_guard lock(a->mu);
    if (a->client_addr) source = a->client_addr->String();
  }
  auto dialed = co_await a->st->dialer->DialUDP(a->ctx, address, source);
  if (!dialed) {
    // A dial that failed because the association was ending is not recorded as a flow failure.
    if (!a->ctx.Done()) a->st->RecordFlow(core::Fail(dialed.error()), address);
    {
      std::lock_guard lock(a->mu);
      if (auto it = a->pending.find(t->key); it != a->pending.end() && it->second == t) a->pending.erase(it);
    }
    t->End();
    co_return;
  }
  std::shared_ptr<net::PacketConn> conn(std::move(*dialed));
  bool keep = false;
  {
    std::lock_guard lock(a->mu);
    if (auto it = a->pending.find(t->key); it != a->pending.end() && it->second == t) a->pending.erase(it);
    // Leaving pending and entering targets happen under one lock, so Forward can't miss the target
    // in between and dial the same destination twice.
    keep = !a->closed && !a->targets.contains(t->key);
    if (keep) a->targets[t->key] = t;
  }
  // Attach fails when CloseAll ended the target after the lock above was released; the fresh
  // connection is then closed here, since End did not have it yet.
  if (!keep || !t->Attach(conn)) {
    conn->Close();
    t->End();
    a->RemoveTarget(t);
    co_return;
  }
  a->st->RecordFlow(core::Ok(), address);
  asio::co_spawn(a->st->executor, TargetUplink(a, t, conn), asio::detached);
  asio::co_spawn(a->st->executor, Downlink(a, t, conn), asio::detached);
}

// Finds or creates the target for a datagram's destination. At the max_udp limit, or once the
// association is closed, a datagram for a new destination is dropped, while known destinations go
// on working.
void Forward(const std::shared_ptr<Association>& a, const UDPDatagram& d) {
  const std::string key = d.dst.Key();
  std::shared_ptr<Target> t;
  bool fresh = false;
  {
    std::lock_guard lock(a->mu);
    if (auto it = a->targets.find(key); it != a->targets.end()) {
      t = it->second;
    } else if (auto p = a->pending.find(key); p != a->pending.end()) {
      t = p->second;
    } else if (!a->closed && a->targets.size() + a->pending.size() < static_cast<size_t>(a->st->opt.max_udp)) {
      t = std::make_shared<Target>(a->st->executor, d.dst);
      a->pending[key] = t;
      fresh = true;
    }
  }
  if (!t) return;
  // Queued before the dial starts, so the first datagram is waiting when TargetUplink begins.
  // Enqueue copies the payload, because Uplink reuses its buffer for the next read.
  t->Enqueue(d.payload);
  if (fresh) asio::co_spawn(a->st->executor, OpenTarget(a, t), asio::detached);
}

asio::awaitable<void> Uplink(std::shared_ptr<Association> a) {
  std::vector<std::byte> buf(kReadBuffer);
  for (;;) {
    auto d = co_await a->relay->ReadFrom(buf);
    if (!d) co_return;
    if (d->truncated || d->from.ip != a->client_ip) continue;
    {
      std::lock_guard lock(a->mu);
      // The first datagram from the client's IP fixes its port for the whole association. If that
      // was port 5000, one from port 5001 is dropped by the next line.
      if (!a->client_addr) a->client_addr = d->from;
      if (*a->client_addr != d->from) continue;
    }
    auto parsed = ParseUDPDatagram(std::span(buf).first(d->n));
    if (!parsed) continue;
    Forward(a, *parsed);
  }
}

// Reads and discards the control connection; its end ends the association.
asio::awaitable<void> WatchControl(std::shared_ptr<Association> a, std::shared_ptr<net::Stream> ctrl) {
  std::array<std::byte, 512> buf{};
  for (;;) {
    auto n = co_await ctrl->ReadSome(buf);
    if (!n || *n == 0) break;
  }
  // Closing the relay makes Uplink's pending read fail, which lets Associate go on to its cleanup.
  a->cancel();
  a->relay->Close();
}

}  // namespace

asio::awaitable<void> Associate(std::shared_ptr<Server::State> st, std::shared_ptr<net::Stream> ctrl,
                                core::Context serving) {
  ctrl->SetWriteTimeout(kReplyWriteTimeout);
  auto peer = net::AddrPort::Parse(ctrl->RemoteAddr());
  core::IPAddr client_ip;
  // An IPv4 client on a dual-stack socket shows as ::ffff:127.0.0.1. It is unmapped so that it
  // compares equal to the plain IPv4 source of its datagrams on the udp4 relay.
  if (peer) client_ip = peer->ip.Is4In6() ? peer->ip.Unmap() : peer->ip;
  if (!peer || !client_ip.IsLoopback()) {
    // A refusal's reply is best effort: the association ends here either way.
    (void)co_await WriteReply(*ctrl, kReplyNotAllowed);
    co_return;
  }
  auto listened = net::ListenPacket(st->executor, "udp4", "127.0.0.1:0");
  if (!listened) {
    (void)co_await WriteReply(*ctrl, kReplyGeneralFailure);
    co_return;
  }
  std::shared_ptr<net::PacketConn> relay(std::move(*listened));
  // Port 0 above lets the system choose, so the real port is read back for the reply that tells
  // the client where to send.
  const net::AddrPort bound = relay->LocalAddr();
  if (auto w = co_await WriteReply(*ctrl, kReplySucceeded, bound); !w) {
    relay->Close();
    co_return;
  }
  ctrl->SetWriteTimeout(0ns);
  auto [ctx, cancel] = core::WithCancel(serving);
  auto a = std::make_shared<Association>(st, ctx, cancel, relay, client_ip);
  auto registration = ctx.OnDone([relay] { relay->Close(); });
  asio::co_spawn(st->executor, WatchControl(a, ctrl), asio::detached);
  asio::co_spawn(st->executor, RelayWriter(a), asio::detached);
  // Awaited rather than spawned: Associate lasts as long as the relay is read, and the cleanup
  // below runs after that. The cancel stops dials still running, then CloseAll ends the targets
  // and the reply queue.
  co_await Uplink(a);
  a->cancel();
  a->CloseAll();
  relay->Close();
}

}  // namespace zanthera::clientexit

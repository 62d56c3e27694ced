/*
 * Accepts loopback SOCKS5 connections, dials their destinations through the owner's Dialer and
 * copies bytes both ways until both directions end. AcceptLoop takes a slot for each connection
 * and hands it to Handle, or to Reject when none is free; Serve runs the handshake, and Connect
 * dials, records the outcome and bridges. Coroutines share the State by shared_ptr, so they can
 * outlive the Server object. Its counters are atomics, mu guards starting and stopping, and
 * flow_mu guards the event history. Closing cancels a context that ends the accept loop and the
 * bridged flows.
 */
#include "device/exit/server.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/os_error.h"
#include "device/exit/dial_failure.h"
#include "device/exit/server_internal.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/listener.h"

namespace zanthera::clientexit {

namespace {

using namespace std::chrono_literals;
using core::Result;
using net::kTuple;

constexpr auto kHandshakeDeadline = 10s;
constexpr auto kRejectionDeadline = 2s;
constexpr auto kReplyWriteTimeout = 5s;
// A direction that ended on a stream without half-close leaves the other
// going until it ends or stays idle this long.
constexpr auto kHalfOpenIdle = 5min;
// A copy starts with a small buffer, so that idle flows cost little, and
// doubles it whenever a read fills it, up to the large one bulk flows need.
constexpr size_t kCopyBufferStart = 4 * 1024;
// Five doublings lead here from the start size: 4, 8, 16, 32, 64, 128 KiB.
constexpr size_t kCopyBufferMax = 128 * 1024;
// Beyond this the oldest events are dropped, so under heavy traffic a snapshot can cover less than
// the full window.
constexpr size_t kMaxEvents = 2048;

// A counting semaphore taken without waiting.
struct Slots {
  explicit Slots(int cap) : cap(cap) {}
  // A failed exchange reloads n with the current count, so the loop tests the cap again before
  // each attempt and used never passes it.
  bool TryTake() {
    int n = used.load();
    while (n < cap)
      if (used.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void Give() { used.fetch_sub(1); }
  std::atomic<int> used{0};
  const int cap;
};

// Closes a stream when a deadline passes, unless disarmed first.
struct Watchdog {
  // The strand is declared before the timer because the timer is built on it. The stream is held
  // weakly so that a timer still running does not keep a finished connection alive.
  Watchdog(asio::any_io_executor ex, std::shared_ptr<net::Stream> s)
      : strand(asio::make_strand(ex)), timer(strand), stream(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on `strand`
  std::weak_ptr<net::Stream> stream;
};

asio::awaitable<void> RunWatchdog(std::shared_ptr<Watchdog> w) {
  auto [ec] = co_await w->timer.async_wait(kTuple);
  // An error here means the timer was cancelled by Disarm; only a real expiry goes on to close the
  // stream.
  if (ec) co_return;
  if (auto s = w->stream.lock()) s->Close();
}

std::shared_ptr<Watchdog> Arm(asio::any_io_executor ex, std::chrono::nanoseconds d, std::shared_ptr<net::Stream> s) {
  auto w = std::make_shared<Watchdog>(ex, std::move(s));
  w->timer.expires_after(d);
  asio::co_spawn(w->strand, RunWatchdog(w), asio::detached);
  return w;
}

void Disarm(const std::shared_ptr<Watchdog>& w) {
  // A timer must not be touched from two threads at once, so the cancel is posted to the strand
  // the wait runs on. The captured pointer keeps the watchdog alive until then.
  asio::post(w->strand, [w] { w->timer.cancel(); });
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Copies one direction. An error ends both; a clean end half-closes `to`,
// or, where `to` has no half-close, bounds the other direction's idleness.
asio::awaitable<void> CopyDirection(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to,
                                    std::atomic<uint64_t>* counter, std::shared_ptr<DoneChannel> done) {
  std::vector<std::byte> buf(kCopyBufferStart);
  for (;;) {
    auto n = co_await from->ReadSome(buf);
    if (!n) {
      from->Close();
      to->Close();
      break;
    }
    if (*n == 0) {
      auto cw = co_await to->CloseWrite();
      // The opposite direction reads from `to`, so this read timeout is what bounds it.
      if (!cw) to->SetReadTimeout(kHalfOpenIdle);
      break;
    }
    auto w = co_await to->Write(std::span(buf).first(*n));
    if (!w) {
      from->Close();
      to->Close();
      break;
    }
    // Counted after the write, so bytes that were read but not delivered stay out of the traffic
    // totals.
    counter->fetch_add(*n);
    // Grows only after the write, because resizing would invalidate the span being written. A
    // 4096-byte read into the first buffer makes the next one 8192; a shorter read leaves the size
    // alone.
    if (*n == buf.size() && buf.size() < kCopyBufferMax) buf.resize(buf.size() * 2);
  }
  done->try_send(boost::system::error_code{});
}

asio::awaitable<void> Bridge(std::shared_ptr<Server::State> st, core::Context serving,
                             std::shared_ptr<net::Stream> client, std::shared_ptr<net::Stream> upstream) {
  // Room for two signals, one from each direction, so try_send finds space even if both end before
  // this coroutine starts to receive.
  auto done = std::make_shared<DoneChannel>(st->executor, 2);
  // This is how Server::Close reaches a flow that is already being copied: the cancelled context
  // closes both streams.
  auto registration = serving.OnDone([client, upstream] {
    client->Close();
    upstream->Close();
  });
  asio::co_spawn(st->executor, CopyDirection(upstream, client, &st->rx, done), asio::detached);
  asio::co_spawn(st->executor, CopyDirection(client, upstream, &st->tx, done), asio::detached);
  // Waits for both directions, so a client that has finished sending still gets the rest of the
  // answer.
  for (int i = 0; i < 2; ++i) co_await done->async_receive(kTuple);
  client->Close();
  upstream->Close();
}

asio::awaitable<void> Connect(std::shared_ptr<Server::State> st, std::shared_ptr<net::Stream> client, Destination dst,
                              core::Context serving) {
  const std::string address = dst.Address();
  const std::string source = client->RemoteAddr();
  auto up = co_await st->dialer->DialTCP(serving, address, source);
  client->SetWriteTimeout(kReplyWriteTimeout);
  if (!up) {
    const core::Err err = up.error();
    // Once the server is closing, a failed dial says nothing about the destination, so it is kept
    // out of the flow history.
    if (!serving.Done()) st->RecordFlow(core::Fail(err), address);
    const uint8_t code = SOCKSReplyForError(err);
    // A refusal's reply is best effort: the connection closes next either way.
    (void)co_await WriteReply(*client, code);
    co_return;
  }
  std::shared_ptr<net::Stream> upstream(std::move(*up));
  // Recorded as soon as the dial succeeds and before the reply, so a client that has gone away
  // meanwhile still counts as a success.
  st->RecordFlow(core::Ok(), address);
  auto w = co_await WriteReply(*client, kReplySucceeded);
  client->SetWriteTimeout(0ns);
  if (w) co_await Bridge(st, serving, client, upstream);
  // Bridge has closed it already; this is for the case where the success reply could not be
  // written.
  upstream->Close();
}

asio::awaitable<void> Serve(std::shared_ptr<Server::State> st, std::shared_ptr<net::Stream> c, core::Context serving) {
  // The deadline covers the SOCKS exchange only: a dial runs under the
  // dialer's own budget.
  auto dog = Arm(st->executor, kHandshakeDeadline, c);
  auto neg = co_await Negotiate(*c);
  if (!neg) co_return;
  auto req = co_await ReadRequest(*c);
  if (!req) {
    (void)co_await WriteReply(*c, kReplyAddressNotSupported);
    co_return;
  }
  Request r = std::move(*req);
  switch (r.command) {
    case kCmdConnect:
      if (r.dst.port == 0) {
        (void)co_await WriteReply(*c, kReplyAddressNotSupported);
        co_return;
      }
      Disarm(dog);
      co_await Connect(st, c, std::move(r.dst), serving);
      co_return;
    case kCmdUDPAssociate:
      Disarm(dog);
      co_await Associate(st, c, serving);
      co_return;
    default:
      (void)co_await WriteReply(*c, kReplyCommandNotSupported);
      co_return;
  }
}

asio::awaitable<void> Handle(std::shared_ptr<Server::State> st, std::shared_ptr<net::Stream> c, core::Context serving,
                             std::shared_ptr<Slots> sem) {
  // The slot taken in AcceptLoop is held for the whole flow, not just the handshake. It is given
  // back before active drops, so Active() can briefly read above the capacity.
  co_await Serve(st, c, serving);
  c->Close();
  sem->Give();
  st->active.fetch_sub(1);
}

// A connection turned away at capacity: a client that completes its
// handshake within 2 s learns so (reply 1).
asio::awaitable<void> Reject(asio::any_io_executor ex, std::shared_ptr<net::Stream> c, std::shared_ptr<Slots> rej) {
  auto dog = Arm(ex, kRejectionDeadline, c);
  if (auto neg = co_await Negotiate(*c); neg) {
    // The request's content is ignored, but it has to be read: a SOCKS5 client expects the reply
    // code only after its request.
    if (auto req = co_await ReadRequest(*c); req) (void)co_await WriteReply(*c, kReplyGeneralFailure);
  }
  Disarm(dog);
  c->Close();
  rej->Give();
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::State> st, std::shared_ptr<net::Listener> l,
                                 core::Context serving, std::shared_ptr<Slots> sem, std::shared_ptr<Slots> rej) {
  asio::steady_timer pause(st->executor);
  // Failed accepts in a row wait 5, 10, 20 and so on up to 640 ms, then 1 s each; one success
  // starts the series over.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto accepted = co_await l->Accept();
    if (!accepted) {
      if (accepted.error().Is(core::NetClosed()) || serving.Done()) co_return;
      // Out of descriptors or memory: wait for it to pass, never spin.
      backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      pause.expires_after(backoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff = 0ms;
    std::shared_ptr<net::Stream> conn(std::move(*accepted));
    if (sem->TryTake()) {
      st->active.fetch_add(1);
      asio::co_spawn(st->executor, Handle(st, conn, serving, sem), asio::detached);
      continue;
    }
    const uint64_t r = st->capacity_rejected.fetch_add(1) + 1;
    // True for powers of two only, so the log thins out as rejections mount: 1, 2, 4 and 8 are
    // logged, while 6 is not (6 & 5 is 4).
    if ((r & (r - 1)) == 0)
      core::Logf("client exit capacity exhausted: capacity={} active={} rejected={}", sem->cap, st->active.load(), r);
    // Rejections draw on their own slots and do not count as active, so answering them takes
    // nothing from served connections.
    if (rej->TryTake()) {
      asio::co_spawn(st->executor, Reject(st->executor, conn, rej), asio::detached);
    } else {
      st->rejection_dropped.fetch_add(1);
      conn->Close();
    }
  }
}

}  // namespace

int64_t Server::State::NowUnix() const { return core::UnixSeconds(opt.now ? opt.now() : core::WallNow()); }

// The caller holds flow_mu. With now at 1000 and a window of 300 the cutoff is 700: an event at
// 700 stays, one at 699 goes. A window of zero or less counts as 300.
void Server::State::PruneLocked(int64_t now) {
  const int64_t window = opt.flow_window.count() > 0 ? opt.flow_window.count() : 300;
  const int64_t cutoff = now - window;
  while (!events.empty() && events.front().at < cutoff) events.pop_front();
}

void Server::State::RecordFlow(const core::Result<void>& outcome, const std::string& address) {
  // A cancelled dial was given up on this side, so it counts as neither success nor failure.
  if (!outcome && outcome.error().Is(core::Canceled())) return;
  FlowEvent ev{.at = NowUnix(), .success = outcome.has_value(), .connected = connected.load()};
  if (!outcome) {
    ev.kind = ProxyFlowFailureKind(outcome.error());
    ev.dest = DestFingerprint(address);
  }
  {
    std::lock_guard lock(flow_mu);
    // Totals and events change under one lock, but only events are pruned; the totals keep
    // growing.
    totals.Record(ev.success, ev.connected, ev.kind);
    PruneLocked(ev.at);
    events.push_back(ev);
    while (events.size() > kMaxEvents) events.pop_front();
  }
  if (ev.success || !flow_failed) return;
  // Seconds 1000 to 1004 share bucket 200, and 1005 opens 201. When several failures race in a new
  // bucket, the exchange lets one of them notify.
  const int64_t bucket = ev.at / 5;
  int64_t last = signal_bucket.load();
  if (bucket != last && signal_bucket.compare_exchange_strong(last, bucket)) flow_failed->Notify();
}

Server::Server(asio::any_io_executor executor, core::Context base, std::shared_ptr<Dialer> dialer,
               core::Wakeup* flow_failed, ServerOptions options)
    : st_(std::make_shared<State>()) {
  st_->executor = std::move(executor);
  st_->base = std::move(base);
  st_->dialer = std::move(dialer);
  st_->flow_failed = flow_failed;
  st_->opt = std::move(options);
}

Server::~Server() { Close(); }

Result<void> Server::SetMaxConnections(int n) {
  if (n <= 0) return core::Fail("client exit: connection capacity must be positive");
  std::lock_guard lock(st_->mu);
  // Start copies the capacity into a fixed Slots object, so a later change could not reach the
  // running accept loop.
  if (st_->listener) return core::Fail("client exit: cannot change connection capacity while serving");
  st_->opt.max_conn = n;
  return core::Ok();
}

Result<net::AddrPort> Server::Start() {
  if (!st_->dialer) return core::Fail("client exit: dialer is required");
  // Held to the end, so concurrent calls create one listener and the later ones get its address.
  std::lock_guard lock(st_->mu);
  if (st_->listener) return st_->listener->Addr();
  auto l = net::Listen(st_->executor, "tcp", "127.0.0.1:0");
  if (!l) return core::Fail(core::Wrap(l.error(), "client exit: listen on loopback"));
  std::shared_ptr<net::Listener> listener(std::move(*l));
  const net::AddrPort addr = listener->Addr();
  // Clients are not authenticated, so an address other than loopback is refused before anything is
  // published in the state.
  if (!addr.IsValid() || !addr.ip.IsLoopback()) {
    listener->Close();
    return core::Fail("client exit: listener did not bind loopback");
  }
  // Each Start gets a fresh context and fresh slots. That lets it follow a Close, and flows still
  // winding down from the earlier run do not use up the new capacity.
  auto [serving, cancel] = core::WithCancel(st_->base);
  const int cap = st_->opt.max_conn > 0 ? st_->opt.max_conn : 16384;
  const int workers = st_->opt.rejection_workers > 0 ? st_->opt.rejection_workers : 32;
  st_->listener = listener;
  st_->cancel = cancel;
  asio::co_spawn(st_->executor,
                 AcceptLoop(st_, listener, serving, std::make_shared<Slots>(cap), std::make_shared<Slots>(workers)),
                 asio::detached);
  return addr;
}

void Server::Close() {
  std::shared_ptr<net::Listener> listener;
  std::function<void()> cancel;
  {
    // Only the hand-over happens under the lock; cancelling runs callbacks that close streams, and
    // those should not run with mu held. A second call finds both empty and does nothing.
    std::lock_guard lock(st_->mu);
    listener = std::move(st_->listener);
    cancel = std::move(st_->cancel);
    st_->listener.reset();
    // A moved-from std::function has an unspecified state, so it is cleared explicitly.
    st_->cancel = nullptr;
  }
  if (cancel) cancel();
  if (listener) listener->Close();
}

// Two separate loads, so the pair may not belong to the same instant while flows are running.
Server::Traffic Server::TrafficSnapshot() const { return {.rx = st_->rx.load(), .tx = st_->tx.load()}; }

void Server::ObserveConnection(bool connected) { st_->connected.store(connected); }
bool Server::ConnectionObserved() const { return st_->connected.load(); }

clientstate::ProxyFlowCounters Server::ProxyFlowTotals() const {
  std::lock_guard lock(st_->flow_mu);
  return st_->totals;
}

clientstate::ProxyFlowSummary Server::ProxyFlowSnapshot() {
  std::lock_guard lock(st_->flow_mu);
  // Recording prunes too, but after a quiet spell only this call removes what has expired.
  st_->PruneLocked(st_->NowUnix());
  clientstate::ProxyFlowSummary s;
  s.WindowSeconds = st_->opt.flow_window.count();
  std::vector<uint64_t> path_failed;
  for (const auto& ev : st_->events) {
    if (ev.success) {
      s.Record(true, ev.connected, "");
      s.LastSuccessUnix = std::max(s.LastSuccessUnix, ev.at);
      continue;
    }
    // With >= the later of two failures in the same second supplies the kind.
    if (ev.at >= s.LastFailureUnix) {
      s.LastFailureUnix = ev.at;
      s.LastFailure = ev.kind;
    }
    // Record decides which failures count as path failures; only those add a destination to the
    // distinct count.
    if (s.Record(false, ev.connected, ev.kind)) {
      path_failed.push_back(ev.dest);
      s.LastPathFailureUnix = std::max(s.LastPathFailureUnix, ev.at);
    }
  }
  // std::unique drops neighbouring duplicates only, hence the sort: fingerprints 7, 3, 7 become 3,
  // 7, 7 and count as 2.
  std::sort(path_failed.begin(), path_failed.end());
  s.DistinctPathFailures =
      static_cast<uint64_t>(std::unique(path_failed.begin(), path_failed.end()) - path_failed.begin());
  return s;
}

uint64_t Server::CapacityRejected() const { return st_->capacity_rejected.load(); }
uint64_t Server::RejectionDropped() const { return st_->rejection_dropped.load(); }
int64_t Server::Active() const { return st_->active.load(); }

}  // namespace zanthera::clientexit

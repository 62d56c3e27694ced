// exit_dialer_bench: how long opening one exit flow takes, in one run on
// loopback with a userspace relay that delays every chunk by 10 ms each way
// (a 20 ms round trip) in front of each carrier server and of the echo
// destination:
//   1. a flow over a reused AnyTLS session (target: one round trip + 5 ms);
//   2. a flow over a new ShadowTLS stream;
//   3. a raw TCP connect to the echo server plus one byte echoed (one round
//      trip), the yardstick for both;
//   4. 1,000 flows dialled at once through one dialer, cold (no sessions
//      yet) and warm (after the pool was grown to about 1,000 idle
//      sessions, 25 new ones at a time): p50, p99 and failures.
//
//   build/dev/bench/exit/exit_dialer_bench [flows per phase, default 50]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "device/tunnel/carriers/tls_carrier.h"
#include "device/tunnel/exit/exit_dialer.h"
#include "platform/net/listener.h"
#include "testing/anytls/anytls_server.h"
#include "testing/anytls/self_signed.h"
#include "testing/exitpeer/exit_peer.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"
#include "testing/support/temp_dir.h"

namespace asio = boost::asio;
namespace net = zanthera::net;
namespace core = zanthera::core;
namespace zc = zanthera::zantheraclient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One direction's delay, added to the time each chunk is read. A request and its answer through
// one relay so take at least 10 + 10 = 20 ms.
constexpr auto kOneWay = 10ms;
// Both carrier servers are started with this password and Ready puts it in the authority, so the
// two sides must keep using the same constant.
constexpr char kPassword[] = "bench-pw";

// Forwards each TCP connection to `target`, every chunk held back kOneWay.
class DelayRelay {
 public:
  // Port 0 lets the system pick a free port, which is why callers ask Addr() for it afterwards. A
  // failed listen throws, so a constructed relay has a listener that Addr() and the destructor can
  // use without a check.
  DelayRelay(asio::any_io_executor ex, std::string target) : ex_(ex), target_(std::move(target)) {
    auto l = net::Listen(ex_, "tcp", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    asio::co_spawn(ex_, Accept(this), asio::detached);
  }
  ~DelayRelay() { listener_->Close(); }
  std::string Addr() const { return listener_->Addr().String(); }

 private:
  // The due time travels with the bytes, so chunks queued behind each other do not add up their
  // delays: chunks read at 0 ms and 3 ms are due at 10 ms and 13 ms, not at 10 ms and 20 ms.
  struct Chunk {
    Clock::time_point due;
    std::vector<std::byte> bytes;  // empty: the end of the stream
  };
  // One way through a connection, shared by its Reader and its Writer. Both coroutines hold it by
  // shared_ptr, so the queue and the streams last until the later of the two ends. The mutex
  // guards only the queue.
  struct Direction {
    std::shared_ptr<net::Stream> from, to;
    std::deque<Chunk> queue;
    std::mutex mu;
    asio::steady_timer wake;
    // The deadline lies at the end of time, so a wait on this timer is ended by Reader's cancel()
    // and not by the clock.
    explicit Direction(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  };

  // Reads as fast as the stream delivers and leaves the waiting to Writer, so that holding back
  // one chunk does not postpone the time stamp of the next.
  static asio::awaitable<void> Reader(std::shared_ptr<Direction> d) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await d->from->ReadSome(buf);
      // Stamped straight after the read. The bytes stay empty on an error or a zero-length read,
      // which turns this chunk into the end marker and delays the close by kOneWay like any data.
      Chunk c{Clock::now() + kOneWay, {}};
      if (n && *n > 0) c.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
      {
        std::lock_guard l(d->mu);
        d->queue.push_back(std::move(c));
      }
      d->wake.cancel();
      // Leaves only after the end marker is queued, since Writer has no other way to learn that
      // the source has ended.
      if (!n || *n == 0) co_return;
    }
  }
  // Takes chunks in arrival order, sleeps until each is due and writes it. It returns after the
  // end marker or a failed write.
  static asio::awaitable<void> Writer(std::shared_ptr<Direction> d) {
    for (;;) {
      // The chunk is moved out under the lock and used after it is released, so the mutex is never
      // held across a co_await.
      std::optional<Chunk> c;
      {
        std::lock_guard l(d->mu);
        if (!d->queue.empty()) {
          c = std::move(d->queue.front());
          d->queue.pop_front();
        }
      }
      boost::system::error_code ec;
      if (!c) {
        d->wake.expires_at(Clock::time_point::max());
        bool empty;
        {
          std::lock_guard l(d->mu);
          empty = d->queue.empty();
        }
        if (empty) co_await d->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Waits for an absolute time. If a slow write has already carried the writer past the due
      // time, the wait completes at once and the backlog drains without further delay.
      asio::steady_timer t(co_await asio::this_coro::executor, c->due);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The end of one direction closes both streams, so the relay does not carry half-closed
      // connections: the opposite direction ends too.
      if (c->bytes.empty()) {
        d->to->Close();
        d->from->Close();
        co_return;
      }
      // With the destination gone, closing the source keeps Reader from going on filling a queue
      // that nobody empties.
      if (auto w = co_await d->to->Write(c->bytes); !w) {
        d->from->Close();
        co_return;
      }
    }
  }
  // Dials the target for one accepted client, then starts two Directions with the streams swapped.
  // This coroutine returns at once; the four it spawned keep the streams alive. The dial to the
  // target is not delayed, only the chunks are.
  static asio::awaitable<void> Serve(DelayRelay* self, std::shared_ptr<net::Stream> in) {
    net::Dialer dialer(self->ex_);
    auto out = co_await dialer.DialContext(core::Background(), "tcp", self->target_);
    if (!out) co_return;
    std::shared_ptr<net::Stream> up(std::move(*out));
    auto a = std::make_shared<Direction>(self->ex_);
    a->from = in;
    a->to = up;
    auto b = std::make_shared<Direction>(self->ex_);
    b->from = up;
    b->to = in;
    for (auto& d : {a, b}) {
      asio::co_spawn(self->ex_, Reader(d), asio::detached);
      asio::co_spawn(self->ex_, Writer(d), asio::detached);
    }
  }
  // Each connection gets its own Serve coroutine, so a slow dial does not hold up the next accept.
  // The loop ends at the first failed accept.
  static asio::awaitable<void> Accept(DelayRelay* self) {
    for (;;) {
      auto c = co_await self->listener_->Accept();
      if (!c) co_return;
      asio::co_spawn(self->ex_, Serve(self, std::shared_ptr<net::Stream>(std::move(*c))), asio::detached);
    }
  }

  asio::any_io_executor ex_;
  std::string target_;
  std::unique_ptr<net::Listener> listener_;
};

std::pair<std::string, uint32_t> HostPort(const std::string& addr) {
  const size_t c = addr.rfind(':');
  return {addr.substr(0, c), static_cast<uint32_t>(std::stoul(addr.substr(c + 1)))};
}

// The transport is the same for both carriers; main tells them apart by the profile and the server
// name it passes.
zanthera::v1::Endpoint Endpoint(const std::string& addr, std::string profile, std::string sni) {
  auto [h, p] = HostPort(addr);
  zanthera::v1::Endpoint ep;
  ep.set_host(h);
  ep.set_port(p);
  ep.set_transport(zanthera::v1::TRANSPORT_WG_TLS);
  ep.set_profile_id(std::move(profile));
  ep.mutable_wg_tls()->set_server_name(std::move(sni));
  return ep;
}

// An authority a dialer can use at once. The route ticket must equal the key in the ShadowTLS
// server's routes in main, and the password must be the one the servers were started with.
zc::ExitAuthority Ready(zanthera::v1::Endpoint ep) {
  zc::ExitAuthority a;
  a.DesiredMode = a.ActualMode = zc::kExitModeWorker;
  a.OwnerID = "wkr_bench";
  a.Generation = 1;
  a.Endpoints = {std::move(ep)};
  a.RouteTicket = "ticket-1";
  // Unix seconds, one hour ahead, far longer than a default run.
  a.ExpiresUnix = std::chrono::duration_cast<std::chrono::seconds>(core::WallNow().time_since_epoch()).count() + 3600;
  a.CarrierPassword = kPassword;
  a.Status = "ready";
  return a;
}

// Replaces the whole TLSConfig, not just its roots, so other settings the caller made in it are
// lost. The parameters are taken by value because the coroutine may outlive the caller's
// arguments.
asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTrusting(std::string roots, core::Context ctx,
                                                                         zc::WGTLSConfig cfg) {
  cfg.TLSConfig = net::TLSConfig{.RootCAs = std::move(roots)};
  auto dial = zc::DialWGTLSStream(std::move(ctx), std::move(cfg));
  co_return co_await std::move(dial);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times are in milliseconds and cover successful flows only. Both stay 0 when none succeeded, so
// read them together with failures.
struct Stats {
  double p50 = 0, p99 = 0;
  int failures = 0;
  std::string failure;  // one of them
};
// Takes the samples by value because it sorts them. The median is the upper of the two middle
// samples for an even count: with 50 samples it is index 25, the 26th smallest.
Stats Summarise(std::vector<double> v, int failures) {
  Stats s{.failures = failures};
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = v[v.size() / 2];
  // With 1,000 samples this is index 990; with the default 50 it is 49.5 cut to 49, so p99 is
  // simply the slowest flow. The min keeps the index inside the vector.
  s.p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
  return s;
}

// One exit flow's opening time; the flow is closed at once.
std::optional<double> OpenOnce(net::Runtime& rt, zc::ExitDialer& d, const std::string& dest) {
  // Blocks the calling thread on the future, so call it from outside the runtime, as main does.
  // The measured time includes handing the dial to the runtime and the result back.
  const auto t0 = Clock::now();
  auto s = asio::co_spawn(rt.Executor(), d.DialContext(core::Background(), "tcp", dest), asio::use_future).get();
  const auto t1 = Clock::now();
  if (!s) {
    std::fprintf(stderr, "flow failed: %s\n", s.error().Message().c_str());
    return std::nullopt;
  }
  (*s)->Close();
  return Ms(t1 - t0);
}

// The relay accepts without delay and holds back only data, so connecting costs next to nothing
// and the byte pays 10 ms out and 10 ms back: about 20 ms in all.
asio::awaitable<std::optional<double>> RawRoundTrip(std::string addr) {
  net::Dialer dialer(co_await asio::this_coro::executor);
  const auto t0 = Clock::now();
  auto s = co_await dialer.DialContext(core::Background(), "tcp", addr);
  if (!s) co_return std::nullopt;
  std::array<std::byte, 1> b{std::byte{'x'}};
  if (!co_await (*s)->Write(b)) co_return std::nullopt;
  auto n = co_await (*s)->ReadSome(b);
  const auto t1 = Clock::now();
  (*s)->Close();
  if (!n || *n == 0) co_return std::nullopt;
  co_return Ms(t1 - t0);
}

// Writes its result through raw pointers into Parallel's arrays. They stay valid because Parallel
// waits for the promise, so every write must come before the countdown at the end.
asio::awaitable<void> TimedDial(std::shared_ptr<zc::ExitDialer> d, std::string dest, double* out, bool* ok,
                                std::string* why, std::shared_ptr<std::atomic<int>> left,
                                std::shared_ptr<std::promise<void>> all) {
  const auto t0 = Clock::now();
  auto dial = d->DialContext(core::Background(), "tcp", dest);
  auto s = co_await std::move(dial);
  *out = Ms(Clock::now() - t0);
  *ok = s.has_value();
  if (!s) *why = s.error().Message();
  // The clock has already stopped. The echoed byte makes the flow carry data before it closes, but
  // its outcome is not counted.
  if (s) {
    std::array<std::byte, 1> b{std::byte{'x'}};
    (void)co_await (*s)->Write(b);
    (void)co_await (*s)->ReadSome(b);
    (*s)->Close();
  }
  // fetch_sub returns the value before the decrement, so exactly one coroutine sees 1, the last to
  // finish, and the promise is set once. A return path that skipped this would leave Parallel
  // waiting forever.
  if (left->fetch_sub(1) == 1) all->set_value();
}

// Opens a flow and keeps it, so that the pool grows a session per flow.
asio::awaitable<void> HoldDial(std::shared_ptr<zc::ExitDialer> d, std::string dest, std::shared_ptr<std::mutex> mu,
                               std::vector<std::unique_ptr<net::Stream>>* held, std::shared_ptr<std::atomic<int>> left,
                               std::shared_ptr<std::promise<void>> all) {
  auto dial = d->DialContext(core::Background(), "tcp", dest);
  auto s = co_await std::move(dial);
  // A failed dial adds nothing to held but still counts down below, so a batch finishes even when
  // some of its flows fail.
  if (s) {
    std::lock_guard l(*mu);
    held->push_back(std::move(*s));
  }
  if (left->fetch_sub(1) == 1) all->set_value();
}

// Grows the pool to about `n` idle sessions, `batch` new ones at a time.
size_t Prewarm(net::Runtime& rt, std::shared_ptr<zc::ExitDialer> d, const std::string& dest, int n, int batch) {
  auto mu = std::make_shared<std::mutex>();
  std::vector<std::unique_ptr<net::Stream>> held;
  // Every batch must finish before the next starts: 1,000 flows by 25 make 40 rounds. Streams from
  // earlier rounds stay open meanwhile, so their sessions are not idle. An n that is not a
  // multiple of batch is rounded up.
  for (int done = 0; done < n; done += batch) {
    auto left = std::make_shared<std::atomic<int>>(batch);
    auto all = std::make_shared<std::promise<void>>();
    auto f = all->get_future();
    for (int i = 0; i < batch; ++i)
      asio::co_spawn(rt.Executor(), HoldDial(d, dest, mu, &held, left, all), asio::detached);
    f.wait();
  }
  // Counts the flows that opened, before they are closed; the pool itself is not asked.
  const size_t sessions = held.size();
  for (auto& s : held) s->Close();
  held.clear();
  return sessions;
}

// Starts all n dials without waiting between them, blocks until the last has reported, then sorts
// the outcomes into times and failures.
Stats Parallel(net::Runtime& rt, std::shared_ptr<zc::ExitDialer> d, const std::string& dest, int n) {
  std::vector<double> times(static_cast<size_t>(n));
  // Not a std::vector<bool>, whose packed bits offer no bool* for TimedDial and cannot be written
  // from several threads at once. The trailing () sets every entry to false.
  std::unique_ptr<bool[]> oks(new bool[static_cast<size_t>(n)]());
  std::vector<std::string> whys(static_cast<size_t>(n));
  // The counter and the promise are shared with the coroutines because this function can return
  // while the last of them is still inside set_value().
  auto left = std::make_shared<std::atomic<int>>(n);
  auto all = std::make_shared<std::promise<void>>();
  auto done = all->get_future();
  for (int i = 0; i < n; ++i)
    asio::co_spawn(rt.Executor(),
                   TimedDial(d, dest, &times[static_cast<size_t>(i)], &oks[static_cast<size_t>(i)],
                             &whys[static_cast<size_t>(i)], left, all),
                   asio::detached);
  done.wait();
  std::vector<double> good;
  int failures = 0;
  std::string why;
  for (int i = 0; i < n; ++i) {
    if (oks[static_cast<size_t>(i)])
      good.push_back(times[static_cast<size_t>(i)]);
    else {
      ++failures;
      // Later failures overwrite earlier ones, so the message kept is that of the highest index.
      why = whys[static_cast<size_t>(i)];
    }
  }
  Stats st = Summarise(good, failures);
  st.failure = why;
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  // Sets the size of the one-at-a-time phases only; the parallel phases use 1,000 flows whatever
  // is given. Text that is not a number gives 0, and the medians then print as 0.
  const int flows = argc > 1 ? std::atoi(argv[1]) : 50;
  zanthera::testsupport::TempDir tmp;
  net::Runtime rt(4);
  auto echo = zanthera::shadowtls::BackendServer::Start(zanthera::shadowtls::BackendServer::kEcho);
  auto peer = zanthera::exitpeer::ExitPeer::Start({});
  if (!echo || !peer) return std::fprintf(stderr, "servers did not start\n"), 1;
  auto anytls = zanthera::anytlsserver::AnyTLSServer::Start({.Relay = (*peer)->Addr(), .Password = kPassword});
  auto cert = zanthera::anytlsserver::SelfSigned({"stls.test"}, {});
  if (!anytls || !cert) return std::fprintf(stderr, "AnyTLS server did not start\n"), 1;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before s_server is told to read it.
  std::ofstream(tmp.Path() + "/c.pem") << cert->CertificatePEM;
  std::ofstream(tmp.Path() + "/c.key") << cert->KeyPEM;
  auto target = zanthera::shadowtls::OpensslServer::Start(
      {.cert = tmp.Path() + "/c.pem", .key = tmp.Path() + "/c.key", .extra = {"-tls1_3", "-quiet"}});
  if (!target) return std::fprintf(stderr, "openssl s_server did not start\n"), 1;
  auto stls = zanthera::shadowtls::ShadowTLSServer::Start(
      {.handshake_target = (*target)->Addr(), .password = kPassword, .routes = {{"ticket-1", (*peer)->Addr()}}});
  if (!stls) return std::fprintf(stderr, "ShadowTLS server did not start\n"), 1;

  // Each relay has its own allocation because its coroutines keep a pointer to it, which must
  // survive the vector growing. The outer pointer lets main destroy all relays at a chosen moment
  // near the end.
  auto relays = std::make_unique<std::vector<std::unique_ptr<DelayRelay>>>();
  auto relay = [&](std::string to) {
    relays->push_back(std::make_unique<DelayRelay>(rt.Executor(), std::move(to)));
    return relays->back()->Addr();
  };
  const std::string anytls_relay = relay((*anytls)->Addr());
  const std::string stls_relay = relay((*stls)->Addr());
  const std::string echo_relay = relay((*echo)->Addr());
  // The echo server's own address, not its relay's. An exit flow is thus delayed only between
  // client and carrier server, one delayed hop, just like the raw connect through echo_relay.
  const std::string dest = (*echo)->Addr();

  zc::ExitDialerOptions opts;
  opts.anytls.tls = net::TLSConfig{.RootCAs = (*anytls)->CertificatePEM()};
  // The lambda keeps its own copy of the certificate, and each dial receives another, so no dial
  // depends on a local of main.
  opts.dial = [roots = cert->CertificatePEM](core::Context c, zc::WGTLSConfig cfg) {
    return DialTrusting(roots, std::move(c), std::move(cfg));
  };
  auto any = zc::NewExitDialer(opts);
  auto shadow = zc::NewExitDialer(opts);
  (void)any->Apply(Ready(Endpoint(anytls_relay, "anytls-v2", "anytls.test")));
  (void)shadow->Apply(Ready(Endpoint(stls_relay, "stls-go-v1", "stls.test")));

  std::vector<double> reused, fresh, raw;
  // Shared by the three loops below, which is why Summarise is later given 0 failures for each
  // kind.
  int failed = 0;
  (void)OpenOnce(rt, *any, dest);  // the session every later flow reuses
  for (int i = 0; i < flows; ++i) {
    std::this_thread::sleep_for(5ms);  // the closed stream's session goes back to the pool
    if (auto t = OpenOnce(rt, *any, dest))
      reused.push_back(*t);
    else
      ++failed;
  }
  for (int i = 0; i < flows; ++i) {
    if (auto t = OpenOnce(rt, *shadow, dest))
      fresh.push_back(*t);
    else
      ++failed;
  }
  for (int i = 0; i < flows; ++i) {
    auto t = asio::co_spawn(rt.Executor(), RawRoundTrip(echo_relay), asio::use_future).get();
    if (t)
      raw.push_back(*t);
    else
      ++failed;
  }
  const Stats r = Summarise(reused, 0), f = Summarise(fresh, 0), t = Summarise(raw, 0);
  std::printf("one-way delay %lld ms each way (userspace relay), %d flows per kind, %d failed\n",
              static_cast<long long>(kOneWay.count()), flows, failed);
  std::printf("raw TCP connect + 1-byte echo : median %7.2f ms  p99 %7.2f ms\n", t.p50, t.p99);
  std::printf("reused AnyTLS exit flow       : median %7.2f ms  p99 %7.2f ms  (+%.2f ms over raw, target <= +5)\n",
              r.p50, r.p99, r.p50 - t.p50);
  std::printf("new ShadowTLS exit flow       : median %7.2f ms  p99 %7.2f ms  (%.2fx raw)\n", f.p50, f.p99,
              t.p50 > 0 ? f.p50 / t.p50 : 0.0);

  // A new dialer, because the one used above already has a session and would not start cold. The
  // same dialer then serves the warm run, so the sessions grown in between are there to be reused.
  auto crowd = zc::NewExitDialer(opts);
  (void)crowd->Apply(Ready(Endpoint(anytls_relay, "anytls-v2", "anytls.test")));
  const Stats cold = Parallel(rt, crowd, dest, 1000);
  std::this_thread::sleep_for(200ms);
  const size_t pooled = Prewarm(rt, crowd, dest, 1000, 25);
  std::this_thread::sleep_for(500ms);
  std::printf("pool prewarmed with %zu sessions, 25 new at a time\n", pooled);
  const Stats warm = Parallel(rt, crowd, dest, 1000);
  std::printf("1000 parallel AnyTLS dials, cold: p50 %7.2f ms  p99 %7.2f ms  failures %d\n", cold.p50, cold.p99,
              cold.failures);
  std::printf("1000 parallel AnyTLS dials, warm: p50 %7.2f ms  p99 %7.2f ms  failures %d\n", warm.p50, warm.p99,
              warm.failures);
  if (!cold.failure.empty()) std::printf("  a cold failure: %s\n", cold.failure.c_str());
  if (!warm.failure.empty()) std::printf("  a warm failure: %s\n", warm.failure.c_str());

  // Pools close and their sessions finish closing before the servers go.
  for (auto& d : {any, shadow, crowd}) (void)d->Apply(zc::ExitAuthority{.Status = "unavailable"});
  // The relays must still be forwarding during this pause, since the closing sessions send their
  // last bytes through them.
  std::this_thread::sleep_for(1s);
  relays.reset();
  // The AnyTLS test server can corrupt the heap when destroyed (its listener
  // outlives its runtime): the process ends without destroying anything
  // more; s_server ends with its input.
  (*anytls)->Stop();
  // _Exit does not flush stdio buffers, so results still buffered, as when the output goes to a
  // pipe, would be lost without this.
  std::fflush(stdout);
  std::_Exit(0);
}

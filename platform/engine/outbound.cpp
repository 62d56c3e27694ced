/*
 * Opens the engine's outgoing TCP streams and UDP sockets, and defines an outbound that uses them
 * and one that refuses everything. A TCP dial goes to the detour outbound if one is named.
 * Otherwise the destination becomes a list of addresses, a socket hook is built for them, and
 * HappyDial races the addresses on one strand. UDP sockets are wrapped in a connection that
 * resolves names per destination and remembers the answers. Services supplies the executor, the
 * DNS, the context and the lookup of outbounds by tag, and is held by reference, so it must
 * outlive what is created here.
 */
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/engine/auto_detect.h"
#include "platform/engine/outbound_internal.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/packet.h"

namespace zanthera::engine::detail {

using core::Result;
using net::kTuple;
// Applies when the options give a connect timeout of zero or less.
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(5);
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);  // RFC 8305 connection attempt delay

// A mark of zero counts as not set: options 0 with default 7 give 7, options 5 with default 7 give
// 5. With neither a mark nor an interface the hook is empty. The lambda holds its own copies, so
// it may outlive the options.
net::SocketHook HookFor(const DialOptions& o, uint32_t default_mark) {
  const uint32_t routing_mark = o.routing_mark != 0 ? o.routing_mark : default_mark;
  if (o.bind_interface.empty() && routing_mark == 0) return {};
  return [iface = o.bind_interface, mark = routing_mark](int fd) -> Result<void> {
    if (!iface.empty()) {
      // The length is passed explicitly and leaves out a terminating zero.
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) != 0) {
        return core::Fail(core::ErrnoErr(errno, "bind to interface", iface));
      }
    }
    if (mark != 0) {
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return core::Fail(core::ErrnoErr(errno, "set routing mark"));
      }
    }
    return core::Ok();
  };
}

// Alternates address families, led by the family of the first address and keeping the order within
// each. Two IPv6 addresses a, b followed by IPv4 c come out as a, c, b, so a family that does not
// work delays the other by one attempt only. IPv4-mapped addresses count as IPv4.
std::vector<core::IPAddr> InterleaveFamilies(const std::vector<core::IPAddr>& addrs) {
  if (addrs.empty()) return {};
  std::vector<core::IPAddr> first, second;
  bool first6 = addrs[0].Unmap().Is6();
  for (const auto& a : addrs) (a.Unmap().Is6() == first6 ? first : second).push_back(a);
  std::vector<core::IPAddr> out;
  // Runs to the longer list's length, so once the shorter one is used up the rest follows in its
  // own order.
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

namespace {

// An IPv6 address needs brackets, or its last group could not be told from the port.
std::string AddrPort(const core::IPAddr& a, uint16_t port) {
  return a.Is6() ? fmt::format("[{}]:{}", a.String(), port) : fmt::format("{}:{}", a.String(), port);
}

// State shared by RunRace and its attempts. Its fields are used on the strand, which is why there
// is no mutex. It is held by shared_ptr because attempts are detached and a cancelled one may
// finish after RunRace has returned.
struct Race {
  explicit Race(asio::any_io_executor ex) : strand(asio::make_strand(ex)), wake(strand) {}
  asio::strand<asio::any_io_executor> strand;
  // Serves both as the delay between attempts and as a signal: cancelling it wakes RunRace early.
  asio::steady_timer wake;
  std::unique_ptr<net::Stream> winner;
  std::vector<std::optional<core::Err>> errs;
  std::vector<std::function<void()>> cancels;
  int running = 0;
  // Cancelling the timer only reaches a wait already pending. The flag keeps the news of a failure
  // until RunRace next looks.
  bool failed_since_wait = false;
};

// Dials one address and reports into the race. Parameters are taken by value because the detached
// coroutine can outlive the caller's variables.
asio::awaitable<void> Attempt(std::shared_ptr<Race> r, size_t i, core::Context ctx, net::Dialer dialer,
                              std::string addr) {
  auto s = co_await dialer.DialContext(ctx, "tcp", addr);
  // The race's fields may be touched only on the strand, so the result is handled after posting
  // there.
  co_await asio::post(r->strand, asio::use_awaitable);
  --r->running;
  if (s) {
    // The first stream takes the slot; one that finds it taken is closed here, since nobody else
    // would get to see it.
    if (!r->winner) {
      r->winner = std::move(*s);
    } else {
      (*s)->Close();
    }
  } else {
    // Stored by address position and not by time of failure, which decides the error RunRace
    // reports.
    r->errs[i] = s.error();
    r->failed_since_wait = true;
  }
  r->wake.cancel();
}

// Starts attempts one by one until one wins or all have failed. A new one starts 250 ms after the
// last, or at once when one fails. With three addresses that never answer, starts fall at 0, 250
// and 500 ms; if the first fails at 40 ms, the second starts at 40 and the third at 290.
asio::awaitable<Result<std::unique_ptr<net::Stream>>> RunRace(std::shared_ptr<Race> r, core::Context ctx,
                                                              net::Dialer dialer, std::vector<core::IPAddr> order,
                                                              uint16_t port) {
  r->errs.resize(order.size());
  size_t next = 0;
  auto start = [&] {
    // Each attempt gets its own child context, whose cancel function is kept so that the end of
    // the race can stop those still dialling.
    auto [actx, cancel] = core::WithCancel(ctx);
    r->cancels.push_back(cancel);
    ++r->running;
    asio::co_spawn(r->strand, Attempt(r, next, actx, dialer, AddrPort(order[next], port)), asio::detached);
    ++next;
  };
  start();
  for (;;) {
    if (r->winner) break;
    // Having no address left to start is not enough to give up, as an attempt still running may
    // yet win.
    if (next == order.size() && r->running == 0) break;
    // Starting here skips the delay. The flag is cleared first, so one failure brings forward one
    // attempt, not several.
    if (r->failed_since_wait && next < order.size()) {
      r->failed_since_wait = false;
      start();
      continue;
    }
    r->failed_since_wait = false;
    if (next < order.size()) {
      r->wake.expires_after(kAttemptDelay);
    } else {
      // With nothing left to start there is no deadline, and only an attempt that finishes wakes
      // the wait.
      r->wake.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await r->wake.async_wait(kTuple);
    // No error means the delay ran out; a cancelled wait leaves the decision to the top of the
    // loop. The winner is checked again because an expiry already queued can arrive along with a
    // win.
    if (!ec && next < order.size() && !r->winner) start();
  }
  for (auto& c : r->cancels) c();
  if (r->winner) co_return std::move(r->winner);
  // Reports the failure of the earliest address in dialling order, even if another one failed
  // sooner.
  for (auto& e : r->errs) {
    if (e) co_return core::Fail(*e);
  }
  co_return core::Fail("dial: no address");
}

}  // namespace

// Dials a list of addresses on one port. A single address needs no race, so it is dialled directly
// without strand or timer.
asio::awaitable<Result<std::unique_ptr<net::Stream>>> HappyDial(const core::Context& ctx, const net::Dialer& dialer,
                                                                std::vector<core::IPAddr> addrs, uint16_t port) {
  if (addrs.empty()) co_return core::Fail("dial: no address");
  if (addrs.size() == 1) {
    const std::string only = AddrPort(addrs[0], port);
    co_return co_await dialer.DialContext(ctx, "tcp", only);
  }
  auto r = std::make_shared<Race>(co_await asio::this_coro::executor);
  auto race = RunRace(r, ctx, dialer, InterleaveFamilies(addrs), port);
  // The coroutine body does not run until it is spawned, so all of RunRace executes on the strand
  // its attempts report to.
  co_return co_await asio::co_spawn(r->strand, std::move(race), asio::use_awaitable);
}

namespace {

// A strategy text that does not parse falls back to kAsIs instead of failing the dial.
Strategy StrategyOf(const DialOptions& o) {
  auto s = ParseStrategy(o.domain_strategy);
  return s ? *s : Strategy::kAsIs;
}

}  // namespace

// Opens a stream as the dial options ask. With a detour, the other outbound gets the parent
// context and the unresolved destination, and none of the remaining options here apply.
asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialWith(Services& s, const DialOptions& o,
                                                               const core::Context& parent, const Metadata& md,
                                                               const Socksaddr& dest) {
  if (!o.detour.empty()) {
    Outbound* via = s.FindOutbound(o.detour);
    if (!via) co_return core::Fail(fmt::format("detour outbound {:?} not found", o.detour));
    co_return co_await via->DialContext(parent, md, dest);
  }
  // One deadline covers the lookup and the race together: if the lookup takes 2 of the default 5
  // seconds, 3 remain for all the attempts.
  auto [ctx, cancel] = core::WithTimeout(
      parent, o.connect_timeout.count() > 0 ? o.connect_timeout : std::chrono::nanoseconds(kDefaultConnectTimeout));
  std::vector<core::IPAddr> addrs;
  if (dest.addr.IsValid()) {
    addrs.push_back(dest.addr);
  } else {
    auto r = co_await s.DNS().Lookup(ctx, dest.fqdn, StrategyOf(o));
    if (!r) {
      cancel();
      co_return core::Fail(core::Wrap(r.error(), fmt::format("dial tcp {}", dest.String())));
    }
    addrs = std::move(*r);
  }
  // The hook is built from the address list, so this must come before the list is moved into
  // HappyDial.
  net::Dialer dialer(s.Executor(), HookForDial(s, o, addrs));
  auto r = co_await HappyDial(ctx, dialer, std::move(addrs), dest.port);
  cancel();
  co_return r;
}

namespace {

// The engine's packet interface over a platform/net socket; names are
// resolved through the engine's DNS, in the socket's family.
class NetUDPConn final : public PacketConn {
 public:
  // The family is read from pc_, since the parameter has been moved from by then. This relies on
  // pc_ being declared before v4_.
  NetUDPConn(Services& s, DialOptions o, std::unique_ptr<net::PacketConn> pc)
      : s_(s), o_(std::move(o)), pc_(std::move(pc)), v4_(pc_->LocalAddr().ip.Is4()) {}
  ~NetUDPConn() override { pc_->Close(); }

  asio::awaitable<Result<std::pair<size_t, Socksaddr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto d = co_await pc_->ReadFrom(buf);
      if (!d) co_return core::Fail(d.error());
      if (d->truncated) continue;  // a datagram cut short is not passed on
      // Unmapping turns an IPv4 sender seen through an IPv6 socket back into a plain IPv4 address.
      Socksaddr from;
      from.addr = d->from.ip.Unmap();
      from.port = d->from.port;
      co_return std::pair{d->n, from};
    }
  }

  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte> data, const Socksaddr& to) override {
    auto dest = co_await Resolve(to);
    if (!dest) co_return core::Fail(dest.error());
    co_return co_await pc_->WriteTo(data, *dest);
  }

  // What the socket has queued is taken in one system call, datagrams cut
  // short by their slot dropped as ReadFrom drops them.
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const std::span<std::byte>> slots,
                                            std::span<Received> out) override {
    // Bounded by the smallest of the three: 100 slots and 80 results still read at most 64.
    const size_t m = std::min({slots.size(), out.size(), kMaxBatch});
    if (m == 0) co_return core::Fail("read: empty buffer");
    std::array<net::Datagram, kMaxBatch> got;
    for (;;) {
      auto n = co_await pc_->ReadBatch(slots.first(m), std::span(got).first(m));
      if (!n) co_return core::Fail(n.error());
      size_t k = 0;
      for (size_t i = 0; i < *n; ++i) {
        if (got[i].truncated) continue;
        // Results are packed but the bytes stay in their slots. If the second of three datagrams
        // is cut short, out[0] points into slot 0 and out[1] into slot 2, and 2 is returned.
        // Callers must go by out[k].data, not slots[k].
        out[k].data = slots[i].first(got[i].n);
        out[k].from = Socksaddr{};
        out[k].from.addr = got[i].from.ip.Unmap();
        out[k].from.port = got[i].from.port;
        ++k;
      }
      // When every datagram was dropped it reads again, so success never means zero results.
      if (k > 0) co_return k;
    }
  }

  // Each run of datagrams to one destination goes in as few sends as the
  // socket allows; when it is full, one datagram waits for room and the
  // rest of the run goes batched again.
  asio::awaitable<Result<void>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams,
                                             std::span<const Socksaddr> to) override {
    std::optional<core::Err> first;
    // Remembers the first error and tells whether to stop. Only a closed socket ends the batch;
    // after other errors the remaining datagrams are still tried, and the first error is returned
    // at the end.
    auto failed = [&](const core::Err& e) {
      if (!first) first = e;
      return e.Is(core::NetClosed());
    };
    const size_t n = std::min(datagrams.size(), to.size());
    for (size_t i = 0, j = 0; i < n; i = j) {
      // Only neighbours are grouped, which keeps the sending order: destinations A, A, B, A make
      // three runs of 2, 1 and 1.
      for (j = i + 1; j < n && to[j] == to[i];) ++j;
      auto dest = co_await Resolve(to[i]);
      if (!dest) {
        (void)failed(dest.error());
        // The loop step sets i to j, so a name that cannot be resolved costs its whole run.
        continue;
      }
      auto run = datagrams.subspan(i, j - i);
      while (!run.empty()) {
        auto sent = pc_->TryWriteBatchTo(run, *dest);
        if (!sent) {
          if (failed(sent.error())) co_return core::Fail(sent.error());
          // Drops the datagram at the front and goes on with the rest of the run.
          run = run.subspan(1);
          continue;
        }
        run = run.subspan(*sent);
        if (run.empty()) break;
        // If 3 of 5 were taken, the fourth waits here and the fifth goes back to the batched send.
        // The loop moves on even when nothing was taken.
        auto w = co_await pc_->WriteTo(run.front(), *dest);
        if (!w && failed(w.error())) co_return core::Fail(w.error());
        run = run.subspan(1);
      }
    }
    if (first) co_return core::Fail(*first);
    co_return core::Ok();
  }

  void Close() override { pc_->Close(); }
  std::string LocalAddr() const override { return pc_->LocalAddr().String(); }

 private:
  static constexpr size_t kMaxBatch = 64;  // datagrams per batched read

  // The address `to` stands for: its own, or its name's in the socket's
  // family through the engine's DNS (remembered for a while).
  asio::awaitable<Result<net::AddrPort>> Resolve(const Socksaddr& to) {
    net::AddrPort dest{to.addr.Unmap(), to.port};
    // A valid address wins over a name, and no lookup is made.
    if (to.addr.IsValid()) co_return dest;
    if (auto cached = Cached(to.fqdn)) {
      dest.ip = *cached;
      co_return dest;
    }
    // The write calls carry no context, so the lookup hangs off the engine's own with a limit of
    // five seconds.
    auto [ctx, cancel] = core::WithTimeout(s_.Context(), std::chrono::seconds(5));
    auto r = co_await s_.DNS().Lookup(ctx, to.fqdn, v4_ ? Strategy::kIPv4Only : Strategy::kIPv6Only);
    cancel();
    if (!r) co_return core::Fail(r.error());
    dest.ip = r->front();
    Remember(to.fqdn, dest.ip);
    co_return dest;
  }

  std::optional<core::IPAddr> Cached(const std::string& name) {
    // The mutex covers just the map access and is never held across a co_await. Two writes to a
    // new name may therefore both look it up, and the later answer stays.
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }
  void Remember(const std::string& name, const core::IPAddr& a) {
    std::lock_guard lock(mu_);
    // Keeps the map to 256 names by emptying it: with 256 held, the next one remembered is alone
    // in it. Until then an entry does not expire.
    if (names_.size() >= 256) names_.clear();
    names_[name] = a;
  }

  Services& s_;
  DialOptions o_;
  std::unique_ptr<net::PacketConn> pc_;
  bool v4_;
  std::mutex mu_;
  std::map<std::string, core::IPAddr> names_;
};

}  // namespace

// The destination given here serves to choose the hook and open the socket; each later write names
// its own.
core::Result<std::unique_ptr<PacketConn>> NewUDPConn(Services& s, const DialOptions& o, const Socksaddr& towards) {
  net::Dialer dialer(s.Executor(), HookForDial(s, o, {towards.addr}));
  auto pc = dialer.ListenPacket(s.Context(), towards.String());
  if (!pc) return core::Fail(pc.error());
  return std::unique_ptr<PacketConn>(std::make_unique<NetUDPConn>(s, o, std::move(*pc)));
}

// Binds to the given local address with port 0, so the system picks the port. No dial options are
// applied to this socket.
core::Result<std::unique_ptr<PacketConn>> ListenUDP(Services& s, const core::IPAddr& local) {
  std::string where = local.Is6() ? fmt::format("[{}]:0", local.String()) : fmt::format("{}:0", local.String());
  auto pc = net::ListenPacket(s.Executor(), "udp", where);
  if (!pc) return core::Fail(pc.error());
  return std::unique_ptr<PacketConn>(std::make_unique<NetUDPConn>(s, DialOptions{}, std::move(*pc)));
}

namespace {

// Reaches destinations from this host, or through the detour outbound when one is set.
class DirectOutbound final : public Outbound {
 public:
  DirectOutbound(Services& s, std::string tag, DirectOutboundOptions o)
      : s_(s), tag_(std::move(tag)), o_(std::move(o)) {}
  std::string_view Type() const override { return "direct"; }
  const std::string& Tag() const override { return tag_; }
  // Names the detour, which is the one outbound this one looks up by tag when it dials or listens.
  std::vector<std::string> Dependencies() const override {
    if (o_.dial.detour.empty()) return {};
    return {o_.dial.detour};
  }
  asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context& ctx, const Metadata& md,
                                                                    const Socksaddr& dest) override {
    co_return co_await DialWith(s_, o_.dial, ctx, md, dest);
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(const core::Context& ctx, const Metadata& md,
                                                                    const Socksaddr& dest) override {
    if (!o_.dial.detour.empty()) {
      Outbound* via = s_.FindOutbound(o_.dial.detour);
      if (!via) co_return core::Fail(fmt::format("detour outbound {:?} not found", o_.dial.detour));
      co_return co_await via->ListenPacket(ctx, md, dest);
    }
    // The socket is opened under the engine's context, not the caller's `ctx`.
    co_return NewUDPConn(s_, o_.dial, dest);
  }

 private:
  Services& s_;
  std::string tag_;
  DirectOutboundOptions o_;
};

// Refuses streams and packets alike with the same error, without a lookup or a socket.
class BlockOutbound final : public Outbound {
 public:
  explicit BlockOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string_view Type() const override { return "block"; }
  const std::string& Tag() const override { return tag_; }
  asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialContext(const core::Context&, const Metadata&,
                                                                    const Socksaddr&) override {
    co_return core::Fail(PermissionDenied());
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(const core::Context&, const Metadata&,
                                                                    const Socksaddr&) override {
    co_return core::Fail(PermissionDenied());
  }

 private:
  std::string tag_;
};

}  // namespace

// The options are copied into the outbound, while the services are kept by reference.
core::Result<std::unique_ptr<Outbound>> NewDirect(Services& s, const std::string& tag, const DirectOutboundOptions& o) {
  return std::unique_ptr<Outbound>(std::make_unique<DirectOutbound>(s, tag, o));
}

core::Result<std::unique_ptr<Outbound>> NewBlock(const std::string& tag) {
  return std::unique_ptr<Outbound>(std::make_unique<BlockOutbound>(tag));
}

}  // namespace zanthera::engine::detail

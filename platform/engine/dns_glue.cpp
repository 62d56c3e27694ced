/*
 * Connects the engine's DNS servers, dialers and rules to the platform's DNS router, in both
 * directions. Configuration passes through a decoder and a factory into a component; the router is
 * then built over those components, using a standard one's native transport directly and an
 * adapter for others. Queries go from the resolver to the router, to a transport, and out through
 * dialers that may use a detour outbound. The resolver fails lookups and exchanges until a router
 * is set. Dialers and adapters hold plain pointers or references, so the services and components
 * must outlive them.
 */
#include "platform/engine/dns_glue.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "platform/engine/outbound_internal.h"
#include "platform/engine/router.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/errors.h"
#include "platform/net/packet.h"

namespace zanthera::engine::detail {

using core::Result;

namespace {

using net::kTuple;

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// ---- a detour's packet conversation as a connected UDP socket ----

// The "udp" and "local" servers ask over a connected socket with a read
// timeout; a detour outbound offers a packet conversation without one. A
// reader moves the datagrams into a short queue that reads wait on.
class DetourPacketConn final : public net::PacketConn {
 public:
  // The loop gets its own share of State, because it can still be suspended in ReadFrom when this
  // object is destroyed. The share keeps the conversation and the queue alive until ReadFrom fails
  // and the loop returns.
  DetourPacketConn(asio::any_io_executor ex, std::unique_ptr<engine::PacketConn> pc, Socksaddr remote)
      : st_(std::make_shared<State>(ex, std::move(pc), std::move(remote))) {
    asio::co_spawn(st_->strand, ReadLoop(st_), asio::detached);
  }
  ~DetourPacketConn() override { Close(); }

  // The wait runs on the strand, where the queue and timer may be touched, and the result then
  // comes back to the caller's executor. The local copy of st_ keeps State alive across the
  // suspension. The timeout is loaded once at the start, so a later SetReadTimeout applies to the
  // next Read.
  asio::awaitable<Result<net::Datagram>> Read(std::span<std::byte> buf) override {
    auto st = st_;
    auto timeout = std::chrono::nanoseconds(read_timeout_.load());
    auto next = Next(st, buf, timeout);
    co_return co_await asio::co_spawn(st->strand, std::move(next), asio::use_awaitable);
  }
  asio::awaitable<Result<net::Datagram>> ReadFrom(std::span<std::byte> buf) override { co_return co_await Read(buf); }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await st_->pc->WriteTo(data, st_->remote);
  }
  // Refused because the peer is fixed at construction; Write sends to it.
  asio::awaitable<Result<void>> WriteTo(std::span<const std::byte>, net::AddrPort) override {
    co_return core::Fail("use of WriteTo with pre-connected connection");
  }
  void Close() override { st_->pc->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { read_timeout_ = d.count(); }
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  net::AddrPort LocalAddr() const override { return {}; }
  net::AddrPort RemoteAddr() const override { return {st_->remote.addr, st_->remote.port}; }

 private:
  // With 16 datagrams unread, the next arrivals are dropped, as a full socket buffer would do, so
  // a slow reader cannot make memory grow without limit.
  static constexpr size_t kMaxQueued = 16;

  struct State {
    State(asio::any_io_executor ex, std::unique_ptr<engine::PacketConn> p, Socksaddr r)
        : strand(asio::make_strand(ex)), wake(strand), pc(std::move(p)), remote(std::move(r)) {}
    // Must stay declared before wake: members are initialized in declaration order, and the timer
    // is built from the strand.
    asio::strand<asio::any_io_executor> strand;
    // Serves both as the read timeout and as the signal for new data: ReadLoop cancels it to wake
    // a waiting Next.
    asio::steady_timer wake;  // on the strand, like everything below
    std::unique_ptr<engine::PacketConn> pc;
    const Socksaddr remote;
    std::deque<std::vector<std::byte>> queue;
    // Once set it stays set, so every read after the queue has drained reports the same error.
    std::optional<core::Err> failure;
  };

  static asio::awaitable<void> ReadLoop(std::shared_ptr<State> st) {
    std::vector<std::byte> buf(net::kMaxDatagram);
    for (;;) {
      auto r = co_await st->pc->ReadFrom(buf);
      if (!r) {
        // Stored before the cancel, so that the woken reader finds the reason when it checks
        // again.
        st->failure = r.error();
        st->wake.cancel();
        co_return;
      }
      // The buffer is reused for the next datagram, so the received bytes, r->first of them, are
      // copied into the queue.
      if (st->queue.size() < kMaxQueued) st->queue.emplace_back(buf.begin(), buf.begin() + static_cast<long>(r->first));
      st->wake.cancel();
    }
  }

  // Runs on the strand: nothing arrives between the check and the wait.
  static asio::awaitable<Result<net::Datagram>> Next(std::shared_ptr<State> st, std::span<std::byte> buf,
                                                     std::chrono::nanoseconds timeout) {
    // Each pass checks the queue, then the failure, and only then waits. Datagrams that arrived
    // before a failure are therefore still delivered, and a wake-up is just a reason to check
    // again.
    for (;;) {
      if (!st->queue.empty()) {
        auto& d = st->queue.front();
        net::Datagram out;
        // A datagram is consumed whole, even when it does not fit: 1200 bytes read into a 512-byte
        // buffer give n = 512 and truncated = true, and the other 688 bytes are gone after the
        // pop.
        out.n = std::min(d.size(), buf.size());
        out.truncated = d.size() > buf.size();
        out.from = {st->remote.addr, st->remote.port};
        std::copy_n(d.begin(), out.n, buf.begin());
        st->queue.pop_front();
        co_return out;
      }
      if (st->failure) co_return core::Fail(*st->failure);
      if (timeout.count() > 0) {
        st->wake.expires_after(timeout);
      } else {
        // A timeout of zero means none: the timer is set to the far end of its range, and the wait
        // ends by a cancel from ReadLoop.
        st->wake.expires_at(asio::steady_timer::time_point::max());
      }
      auto [ec] = co_await st->wake.async_wait(kTuple);
      // A cancelled wait has ec set and loops to look at the queue. A wait that expired is a
      // timeout only if nothing came in meanwhile; a datagram or failure that arrived just as the
      // timer fired is still reported by the next pass.
      if (!ec && st->queue.empty() && !st->failure) co_return core::Fail(net::Timeout());
    }
  }

  std::shared_ptr<State> st_;
  // Nanoseconds, zero for no timeout. Atomic because it is set and read outside the strand.
  std::atomic<int64_t> read_timeout_{0};
};

// Gives outbounds the same kind of connection description as other traffic has, with "dns" as the
// inbound it came from.
Metadata DNSMetadata(std::string network, const Socksaddr& dest) {
  Metadata md;
  md.inbound = "dns";
  md.network = std::move(network);
  md.destination = dest;
  return md;
}

// ---- the standard servers as components ----

// A platform/dns transport as the engine's component: the router asks it
// directly, other components through wire bytes.
class StandardTransport final : public DNSTransport {
 public:
  StandardTransport(std::shared_ptr<dns::Transport> t, std::shared_ptr<dns::FakeIPStore> store)
      : t_(std::move(t)), store_(std::move(store)) {}
  std::string_view Type() const override { return t_->Type(); }
  const std::string& Tag() const override { return t_->Tag(); }
  void Close() override { t_->Close(); }
  // The path for callers that hold wire bytes: the query is parsed, asked as a message, and the
  // answer encoded again. The router avoids both conversions by taking Native().
  asio::awaitable<Result<std::string>> Exchange(const core::Context& ctx, std::string message) override {
    auto q = dns::Message::Parse(Bytes(message));
    if (!q) co_return core::Fail(q.error());
    auto r = co_await t_->Exchange(ctx, *q);
    if (!r) co_return core::Fail(r.error());
    auto wire = r->Wire();
    if (!wire) co_return core::Fail(wire.error());
    co_return std::string(reinterpret_cast<const char*>(wire->data()), wire->size());
  }
  const std::shared_ptr<dns::Transport>& Native() const { return t_; }
  const std::shared_ptr<dns::FakeIPStore>& Store() const { return store_; }

 private:
  std::shared_ptr<dns::Transport> t_;
  std::shared_ptr<dns::FakeIPStore> store_;  // "fakeip" only
};

// A host's DNSTransport as the router's dns::Transport. The engine starts
// and closes the component; Close here leaves it to the engine.
class WireTransport final : public dns::Transport {
 public:
  // The type is copied because the component returns a string_view while this interface must
  // return a reference to a string that lasts.
  explicit WireTransport(DNSTransport& t) : t_(t), type_(t.Type()) {}
  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return t_.Tag(); }
  void Close() override {}
  asio::awaitable<Result<dns::Message>> Exchange(const core::Context& ctx, const dns::Message& query) override {
    auto wire = query.Wire();
    if (!wire) co_return core::Fail(wire.error());
    std::string bytes(reinterpret_cast<const char*>(wire->data()), wire->size());
    auto r = co_await t_.Exchange(ctx, std::move(bytes));
    if (!r) co_return core::Fail(r.error());
    // A malformed answer from the component becomes this exchange's error through the result of
    // Parse.
    co_return dns::Message::Parse(Bytes(*r));
  }

 private:
  DNSTransport& t_;
  const std::string type_;
};

// "ip" or "host" with server_port: "ip:port" ("[v6]:port").
std::string ServerAddress(const DNSServerOptions& o) {
  // Port 0 means that none was configured, and the server text passes through unchanged, with a
  // port of its own if it has one. Otherwise "::1" with 5353 gives "[::1]:5353", the brackets
  // keeping the address's colons apart from the port's.
  if (o.server_port == 0) return o.server;
  auto ip = core::IPAddr::Parse(o.server);
  if (ip && ip->Is6()) return fmt::format("[{}]:{}", o.server, o.server_port);
  return fmt::format("{}:{}", o.server, o.server_port);
}

bool HasPort(std::string_view server) {
  // Tested first because "::1" contains colons yet names no port, whereas "dns.lan:5353" does.
  if (core::IPAddr::Parse(server)) return false;  // a bare address, IPv6 included
  return server.find(':') != std::string_view::npos;
}

// Returns a reference into the std::any, valid only as long as it lives. If it holds another type,
// the result is a shared default-constructed T instead of an exception.
template <class T>
const T& As(const std::any& a) {
  static const T empty{};
  const T* p = std::any_cast<T>(&a);
  return p ? *p : empty;
}

// The keys each standard type reads: dial options, then its own.
OptionDecoder ServerDecoder(std::string type) {
  // Bad values are recorded in f, not returned as this function's error. The later checks test
  // f.Failed() first, so they do not judge values from a decode that has already failed.
  return [type = std::move(type)](Fields& f) -> Result<std::any> {
    DNSServerOptions o;
    // A fakeip server opens no connections, and its factory below takes no dialers.
    if (type != "fakeip") DecodeDialOptions(f, o.dial);
    if (type == "udp" || type == "https") {
      f.String("server", o.server);
      f.Uint16("server_port", o.server_port);
      if (!f.Failed() && o.server.empty()) f.Fail("server", "missing server");
      // Without this check, "dns.lan:5353" with server_port 53 would be joined into
      // "dns.lan:5353:53".
      if (!f.Failed() && o.server_port != 0 && HasPort(o.server)) {
        f.Fail("server_port", fmt::format("server {:?} already names a port", o.server));
      }
    }
    if (type == "https") f.String("path", o.path);
    if (type == "fakeip") {
      f.String("inet4_range", o.inet4_range);
      f.String("inet6_range", o.inet6_range);
      for (auto [key, text, v6] :
           {std::tuple{"inet4_range", &o.inet4_range, false}, std::tuple{"inet6_range", &o.inet6_range, true}}) {
        // Either range may be left out; the check after the loop requires at least one.
        if (f.Failed() || text->empty()) continue;
        auto p = core::IPPrefix::Parse(*text);
        // The family must fit the key as well: an IPv4 prefix under inet6_range parses, but Is6()
        // is false where true is wanted.
        if (!p || p->Addr().Is6() != v6) f.Fail(key, fmt::format("want an IPv{} prefix, got {:?}", v6 ? 6 : 4, *text));
      }
      if (!f.Failed() && o.inet4_range.empty() && o.inet6_range.empty()) {
        f.Fail("", "a fakeip server needs inet4_range or inet6_range");
      }
    }
    return std::any(std::move(o));
  };
}

// Shared last step of the factories: passes on a construction error or wraps the transport. The
// store stays null except for fakeip, and FakeIPStores relies on that.
Result<std::unique_ptr<DNSTransport>> Standard(Result<std::shared_ptr<dns::Transport>> t,
                                               std::shared_ptr<dns::FakeIPStore> store = nullptr) {
  if (!t) return core::Fail(t.error());
  return std::unique_ptr<DNSTransport>(std::make_unique<StandardTransport>(std::move(*t), std::move(store)));
}

}  // namespace

void RegisterStandardDNSTransports(Registry& r) {
  r.RegisterDNSTransport("udp", ServerDecoder("udp"), [](Services& s, const std::string& tag, const std::any& a) {
    const auto& o = As<DNSServerOptions>(a);
    return Standard(
        dns::NewUDPTransport(tag, {.server = ServerAddress(o), .detour = o.dial.detour}, DNSDialers(s, o.dial)));
  });
  r.RegisterDNSTransport("https", ServerDecoder("https"), [](Services& s, const std::string& tag, const std::any& a) {
    const auto& o = As<DNSServerOptions>(a);
    dns::HTTPSServerOptions h{.server = ServerAddress(o), .path = o.path, .detour = o.dial.detour, .ca_file = {}};
    return Standard(dns::NewHTTPSTransport(tag, h, DNSDialers(s, o.dial)));
  });
  r.RegisterDNSTransport("local", ServerDecoder("local"), [](Services& s, const std::string& tag, const std::any& a) {
    const auto& o = As<DNSServerOptions>(a);
    dns::LocalServerOptions local;
    local.never_ask = s.TunPrefixes();
    return Standard(dns::NewLocalTransport(tag, local, DNSDialers(s, o.dial)));
  });
  r.RegisterDNSTransport("fakeip", ServerDecoder("fakeip"), [](Services&, const std::string& tag, const std::any& a) {
    const auto& o = As<DNSServerOptions>(a);
    auto store = dns::FakeIPStore::ForRanges(o.inet4_range, o.inet6_range);
    // The result type is spelled out because a lambda with a deduced return type needs the same
    // type from every return.
    if (!store) return Result<std::unique_ptr<DNSTransport>>(core::Fail(store.error()));
    // Transport and component share one store, so the stores that FakeIPStores hands out are the
    // ones the server really uses.
    return Standard(dns::NewFakeIPTransport(tag, *store), *store);
  });
}

namespace {

// Coroutines with their state as parameters (never a capturing lambda).
asio::awaitable<Result<std::unique_ptr<net::Stream>>> DialDNSStream(Services* s, DialOptions o, core::Context ctx,
                                                                    std::string network, std::string address) {
  auto dest = Socksaddr::Parse(address);
  if (!dest) co_return core::Fail(dest.error());
  const Metadata md = DNSMetadata(network, *dest);
  co_return co_await DialWith(*s, o, ctx, md, *dest);
}

asio::awaitable<Result<std::unique_ptr<net::PacketConn>>> DialDNSPacket(Services* s, std::string detour,
                                                                        core::Context ctx, std::string address) {
  auto dest = Socksaddr::Parse(address);
  if (!dest) co_return core::Fail(dest.error());
  // Looked up by tag on each dial, so an unknown detour fails that dial and not the building of
  // the dialers.
  Outbound* via = s->FindOutbound(detour);
  if (!via) co_return core::Fail(fmt::format("detour outbound {:?} not found", detour));
  const Metadata md = DNSMetadata("udp", *dest);
  auto pc = co_await via->ListenPacket(ctx, md, *dest);
  if (!pc) co_return core::Fail(pc.error());
  // The conversation has no read timeout of its own; the wrapper adds one and fixes the server as
  // the peer.
  co_return std::unique_ptr<net::PacketConn>(std::make_unique<DetourPacketConn>(s->Executor(), std::move(*pc), *dest));
}

}  // namespace

dns::Dialers DNSDialers(Services& s, const DialOptions& o) {
  // Starts from direct sockets for everything. Streams are then always replaced by DialWith,
  // packets only when a detour is set.
  dns::Dialers d = dns::DialersFor(net::Dialer(s.Executor(), HookFor(o, s.RoutingMark())), s.Executor());
  Services* sp = &s;
  // The lambda is no coroutine itself: it copies the captures and the referenced arguments into
  // the coroutine's parameters, so the returned awaitable depends on neither the lambda nor the
  // caller's strings.
  d.stream = [sp, o](const core::Context& ctx, const std::string& network, const std::string& address) {
    return DialDNSStream(sp, o, ctx, network, address);
  };
  if (!o.detour.empty()) {
    d.packet = [sp, detour = o.detour](const core::Context& ctx, const std::string&, const std::string& address) {
      return DialDNSPacket(sp, detour, ctx, address);
    };
  }
  return d;
}

std::vector<std::shared_ptr<dns::FakeIPStore>> FakeIPStores(const std::vector<DNSTransport*>& servers) {
  std::vector<std::shared_ptr<dns::FakeIPStore>> out;
  for (auto* t : servers) {
    const auto* st = dynamic_cast<const StandardTransport*>(t);
    // Stores are compared by pointer, so one shared by several servers is listed once; components
    // of other types and servers without a store are skipped.
    if (st && st->Store() && std::find(out.begin(), out.end(), st->Store()) == out.end()) out.push_back(st->Store());
  }
  return out;
}

Result<std::shared_ptr<dns::Router>> NewDNSRouter(
    const DNSOptions& options, const std::vector<DNSTransport*>& servers,
    const std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>>& rule_sets) {
  std::vector<std::shared_ptr<dns::Transport>> natives;
  for (auto* t : servers) {
    // A standard transport is shared with the router. A wrapped one is only referenced, so its
    // component must outlive the router.
    if (const auto* st = dynamic_cast<const StandardTransport*>(t)) {
      natives.push_back(st->Native());
    } else {
      natives.push_back(std::make_shared<WireTransport>(*t));
    }
  }
  dns::RouterOptions ro;
  ro.final = options.final;
  for (size_t i = 0; i < options.rules.size(); ++i) {
    const auto& in = options.rules[i];
    dns::RuleOptions r;
    r.domain = in.domain;
    r.domain_suffix = in.domain_suffix;
    r.domain_keyword = in.domain_keyword;
    r.rule_set = in.rule_set;
    r.query_type = in.query_type;
    r.invert = in.invert;
    r.action = in.action;
    r.server = in.server;
    // Copied only when configured; otherwise the router's field keeps its default.
    if (in.has_rewrite_ttl) r.rewrite_ttl = in.rewrite_ttl;
    // A rule without name conditions, for example one with only query_type, gets no match_name.
    if (!r.domain.empty() || !r.domain_suffix.empty() || !r.domain_keyword.empty() || !r.rule_set.empty()) {
      // The names match as a route rule's names do (suffix at a dot
      // boundary, rule sets by their names); invert is the router's.
      RouteRuleOptions names;
      names.domain = in.domain;
      names.domain_suffix = in.domain_suffix;
      names.domain_keyword = in.domain_keyword;
      names.rule_set = in.rule_set;
      // A placeholder: the compiled rule is used only for Matches, and no traffic is sent by it.
      names.outbound = "-";
      auto compiled = CompileRules({names}, rule_sets);
      // The index is the rule's place in the section, counted from 0, so the third rule reports
      // "dns.rules[2]".
      if (!compiled) return core::Fail(core::Wrap(compiled.error(), fmt::format("dns.rules[{}]", i)));
      // Shared ownership lets copies of the matcher use one compiled rule and keeps it alive as
      // long as any of them exists.
      auto rule = std::make_shared<RouteRule>(std::move(compiled->front()));
      r.match_name = [rule](std::string_view name) {
        Metadata md;
        // Rule sets compare lower-case names; a question may come in any case.
        md.destination.fqdn = core::ToLowerASCII(name);
        return rule->Matches(md);
      };
    }
    ro.rules.push_back(std::move(r));
  }
  return dns::Router::New(std::move(ro), std::move(natives));
}

core::Err EngineDNSError(const core::Err& err) {
  // Cancellation is the caller's own doing, not a DNS failure, so it passes through without a
  // DNSError.
  if (err.Is(core::Canceled())) return err;
  DNSError payload;
  // A response code is looked for first: an error carrying code 3 becomes {kRcode, 3}, whatever
  // else it wraps. What fits none of the tests ends as kFailure.
  if (auto rc = dns::RcodeOf(err)) {
    payload = {DNSError::Kind::kRcode, *rc};
  } else if (err.Is(dns::NoAddresses())) {
    payload = {DNSError::Kind::kNoAddress, 0};
  } else if (err.Is(net::Timeout()) || err.Is(core::DeadlineExceeded())) {
    payload = {DNSError::Kind::kTimeout, 0};
  } else {
    payload = {DNSError::Kind::kFailure, 0};
  }
  // The text is unchanged, and the original error becomes the cause, so Is() checks for it still
  // succeed.
  return core::Err::WithPayload(err.Message(), payload, {err});
}

void RouterResolver::SetRouter(std::shared_ptr<dns::Router> router) {
  std::lock_guard lock(mu_);
  router_ = std::move(router);
}

// Returns a share, not a reference, so the lock is held only for the copy and never across a
// suspension. A lookup under way keeps its router alive even if SetRouter replaces it.
std::shared_ptr<dns::Router> RouterResolver::Get() const {
  std::lock_guard lock(mu_);
  return router_;
}

asio::awaitable<Result<std::vector<core::IPAddr>>> RouterResolver::Lookup(const core::Context& ctx, std::string name,
                                                                          Strategy strategy) {
  auto router = Get();
  if (!router) co_return core::Fail(fmt::format("lookup {}: the engine's DNS is not started", name));
  // The engine's and the router's strategies are separate enums, so they are mapped by name; kAsIs
  // leaves the configured default in place.
  dns::Strategy s = default_;
  switch (strategy) {
    case Strategy::kAsIs:
      break;
    case Strategy::kPreferIPv4:
      s = dns::Strategy::kPreferIPv4;
      break;
    case Strategy::kPreferIPv6:
      s = dns::Strategy::kPreferIPv6;
      break;
    case Strategy::kIPv4Only:
      s = dns::Strategy::kIPv4Only;
      break;
    case Strategy::kIPv6Only:
      s = dns::Strategy::kIPv6Only;
      break;
  }
  auto r = co_await router->Lookup(ctx, name, s);
  if (!r) co_return core::Fail(EngineDNSError(r.error()));
  co_return std::move(*r);
}

asio::awaitable<Result<std::string>> RouterResolver::Exchange(const core::Context& ctx, std::string message) {
  auto router = Get();
  if (!router) co_return core::Fail("dns: the engine's DNS is not started");
  // Bytes that do not parse as a message fail here, before any server is asked.
  auto q = dns::Message::Parse(Bytes(message));
  if (!q) co_return core::Fail(q.error());
  auto r = co_await router->Exchange(ctx, *q);
  if (!r) co_return core::Fail(EngineDNSError(r.error()));
  auto wire = r->Wire();
  if (!wire) co_return core::Fail(wire.error());
  co_return std::string(reinterpret_cast<const char*>(wire->data()), wire->size());
}

}  // namespace zanthera::engine::detail

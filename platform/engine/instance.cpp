/*
 * Builds an engine instance from decoded options, runs it and takes it down. A registry maps
 * configured type names to decoders and constructors; New looks the types up there and builds the
 * components, and Start brings them up, loads the rule sets and opens the inbounds last.
 * Components reach one another through Impl, which their constructors receive as Services. One
 * mutex guards the flow count, the tracked closers and the closing flag, which running flows share
 * with shutdown. Close, a failed Start and the destructor all go through CloseAll, which does its
 * work once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "platform/engine/auto_detect.h"
#include "platform/engine/dns_glue.h"
#include "platform/engine/engine.h"
#include "platform/engine/heap_return.h"
#include "platform/engine/logger.h"
#include "platform/engine/outbound_internal.h"
#include "platform/engine/router.h"
#include "platform/engine/socks_server.h"
#include "platform/engine/tun_inbound.h"

namespace zanthera::engine {

using core::Result;

// ---- Registry ----

void Registry::RegisterInbound(std::string type, OptionDecoder decode, InboundConstructor create) {
  // Registering a type again replaces its earlier entry. The last member holds the reason a type
  // is unsupported, so it stays blank for one that can be built.
  inbounds_[std::move(type)] = {std::move(decode), std::move(create), {}};
}
void Registry::RegisterOutbound(std::string type, OptionDecoder decode, OutboundConstructor create) {
  outbounds_[std::move(type)] = {std::move(decode), std::move(create), {}};
}
void Registry::RegisterDNSTransport(std::string type, OptionDecoder decode, DNSTransportConstructor create) {
  dns_[std::move(type)] = {std::move(decode), std::move(create), {}};
}
// The decoder is kept, so options of this type can still be parsed, but the entry has no
// constructor: New refuses the type and puts the given reason in its error.
void Registry::RegisterUnsupportedInbound(std::string type, OptionDecoder decode, std::string why) {
  inbounds_[std::move(type)] = {std::move(decode), {}, std::move(why)};
}
void Registry::RegisterUnsupportedDNSTransport(std::string type, OptionDecoder decode, std::string why) {
  dns_[std::move(type)] = {std::move(decode), {}, std::move(why)};
}
void Registry::RegisterRuleSetFormat(std::string format, RuleSetReader reader) {
  rule_set_formats_[std::move(format)] = std::move(reader);
}

// Needs a map with a transparent comparator, because a string_view does not convert to std::string
// implicitly. The result points into the map itself, so it must not be used after the registry is
// gone.
template <class M>
static auto FindIn(const M& m, std::string_view key) -> const typename M::mapped_type* {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

const Registry::Entry<InboundConstructor>* Registry::FindInbound(std::string_view t) const {
  return FindIn(inbounds_, t);
}
const Registry::Entry<OutboundConstructor>* Registry::FindOutbound(std::string_view t) const {
  return FindIn(outbounds_, t);
}
const Registry::Entry<DNSTransportConstructor>* Registry::FindDNSTransport(std::string_view t) const {
  return FindIn(dns_, t);
}
const RuleSetReader* Registry::FindRuleSetFormat(std::string_view f) const { return FindIn(rule_set_formats_, f); }

namespace {

// Unpacks the options a constructor is given. When the any is empty or holds another type, the
// result is a default-constructed T and not an exception, so a mismatch shows up as default
// options. The fallback is static because a reference to it is returned.
template <class T>
const T& As(const std::any& a) {
  static const T empty{};
  const T* p = std::any_cast<T>(&a);
  return p ? *p : empty;
}

// Adapts a function that fills an any to the decoder signature. The decoder itself returns a value
// even for bad input: the function reports errors through Fields, and when it returns early the
// any stays empty.
OptionDecoder DecodeWith(std::function<void(Fields&, std::any&)> f) {
  return [f = std::move(f)](Fields& fields) -> Result<std::any> {
    std::any out;
    f(fields, out);
    return out;
  };
}

}  // namespace

Registry Registry::Default() {
  Registry r;
  r.RegisterInbound("socks", DecodeWith([](Fields& f, std::any& out) {
                      SocksInboundOptions o;
                      DecodeListenOptions(f, o.listen);
                      f.Objects("users", [&](Fields& u) {
                        User user;
                        u.String("username", user.username);
                        u.String("password", user.password);
                        o.users.push_back(std::move(user));
                      });
                      f.Duration("udp_timeout", o.udp_timeout);
                      out = std::move(o);
                    }),
                    [](Services& s, const std::string& tag, const std::any& o) {
                      return NewSocksInbound(s, tag, As<SocksInboundOptions>(o));
                    });
  r.RegisterInbound("tun", DecodeWith([](Fields& f, std::any& out) {
                      TunInboundOptions o;
                      DecodeTunInbound(f, o);
                      out = std::move(o);
                    }),
                    [](Services& s, const std::string& tag, const std::any& o) {
                      return NewTunInbound(s, tag, As<TunInboundOptions>(o));
                    });
  r.RegisterOutbound("direct", DecodeWith([](Fields& f, std::any& out) {
                       DirectOutboundOptions o;
                       DecodeDialOptions(f, o.dial);
                       out = std::move(o);
                     }),
                     [](Services& s, const std::string& tag, const std::any& o) {
                       return detail::NewDirect(s, tag, As<DirectOutboundOptions>(o));
                     });
  // Takes no options: the any stays empty and the constructor ignores it.
  r.RegisterOutbound("block", DecodeWith([](Fields&, std::any&) {}),
                     [](Services&, const std::string& tag, const std::any&) { return detail::NewBlock(tag); });
  r.RegisterOutbound("socks", DecodeWith([](Fields& f, std::any& out) {
                       SocksOutboundOptions o;
                       DecodeDialOptions(f, o.dial);
                       f.String("server", o.server);
                       f.Uint16("server_port", o.server_port);
                       f.String("version", o.version);
                       f.String("username", o.username);
                       f.String("password", o.password);
                       f.Strings("network", o.network);
                       // Stops before the checks below, so that a field that failed to decode, and
                       // may still hold its default, is not also reported as missing.
                       if (f.Failed()) return;
                       if (o.server.empty()) return f.Fail("server", "missing server");
                       if (o.server_port == 0) return f.Fail("server_port", "missing server_port");
                       if (o.version != "5")
                         return f.Fail("version", fmt::format("unsupported SOCKS version {:?} (want 5)", o.version));
                       // An empty list passes; only names that are present are checked.
                       for (const auto& n : o.network) {
                         if (n != "tcp" && n != "udp") return f.Fail("network", fmt::format("unknown network {:?}", n));
                       }
                       out = std::move(o);
                     }),
                     [](Services& s, const std::string& tag, const std::any& o) {
                       return detail::NewSocks(s, tag, As<SocksOutboundOptions>(o));
                     });
  detail::RegisterStandardDNSTransports(r);
  // The one rule-set format registered here. A rule set that names a format absent from the
  // registry makes Start fail.
  r.RegisterRuleSetFormat("binary", ReadSRSRuleSet);
  return r;
}

// ---- Instance ----

namespace {

// 64 MiB, or 67,108,864 bytes, for each rule-set file.
constexpr size_t kMaxRuleSetBytes = 64 << 20;

// A rule-set path names a file in a directory its user may write: a FIFO
// there would block the engine's start for ever, a device would be read
// without end, and a link could stand for any file of root's. Only a
// regular file is read.
Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the file type check below gets to refuse
  // it. O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.valid()) return core::Fail(core::ErrnoErr(errno, "open", path));
  struct stat st {};
  // Asks about the open descriptor and not the path, so the answer holds for the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return core::Fail(core::ErrnoErr(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(fmt::format("open {}: not a regular file", path));
  // Refuses a large file before any of it is read. A size equal to the limit is still accepted.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return core::Fail(fmt::format("read {}: larger than {} bytes", path, limit));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoErr(errno, "read", path));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again on what was really read. The
    // buffer thus exceeds the limit by at most one read of 65,536 bytes before this fails.
    if (data.size() > limit) return core::Fail(fmt::format("read {}: larger than {} bytes", path, limit));
  }
}

// Labels a component in error messages: kind outbound, type socks and tag proxy give
// outbound/socks[proxy].
std::string Name(std::string_view kind, std::string_view type, std::string_view tag) {
  return fmt::format("{}/{}[{}]", kind, type, tag);
}

}  // namespace

// Holds the whole state of an instance and is the Services object its components call back into.
// Members are destroyed in reverse order of declaration, so the router and inbounds go before the
// transports, and those before the outbounds and the resolver. The mutex and the tracked closers
// go earlier still, so a component's destructor must not call Track or Untrack.
struct Instance::Impl final : Services {
  Options options;
  const Registry registry;          // a copy: callers pass temporaries such as Registry::Default()
  net::Runtime* runtime = nullptr;  // the one `executor` belongs to
  asio::any_io_executor executor;
  std::unique_ptr<Logger> logger;
  core::Context ctx;
  std::function<void()> cancel;
  std::unique_ptr<Resolver> resolver;
  // Does not own: it points at the same object as resolver, under its concrete type, because Start
  // and CloseAll need SetRouter and Get.
  detail::RouterResolver* dns = nullptr;  // the resolver, once New made it
  // The vectors own the components and keep configuration order; the maps beside them only point
  // into them for lookup by tag.
  std::vector<std::unique_ptr<Outbound>> outbounds;
  std::map<std::string, Outbound*, std::less<>> outbound_by_tag;
  std::vector<std::unique_ptr<DNSTransport>> transports;
  std::map<std::string, DNSTransport*, std::less<>> transport_by_tag;
  std::vector<std::unique_ptr<Inbound>> inbounds;
  std::unique_ptr<Router> router;
  // The three started lists hold what Start brought up, in that order. CloseAll walks them
  // backwards, so a component closes before the ones it depends on, and what never started is not
  // closed.
  std::vector<Outbound*> started_outbounds;
  std::vector<DNSTransport*> started_transports;
  std::vector<Inbound*> started_inbounds;
  // Read and written without the mutex, so calls to Start and Close must not overlap.
  bool closed = false;

  std::mutex mu;
  std::condition_variable flows_done;
  std::map<uint64_t, std::function<void()>> tracked;
  // Begins at 1, which leaves 0 free to mean that nothing was tracked.
  uint64_t next_id = 1;
  size_t flows = 0;
  HeapReturn heap;  // the flows' memory, given back after a burst
  // Guarded by the mutex, unlike closed, because Track reads it from running flows.
  bool closing = false;
  uint32_t routing_mark = 0;                             // set in New, before any component exists
  std::vector<core::IPPrefix> tun_prefixes;              // likewise
  std::unique_ptr<DefaultInterfaceTracker> auto_detect;  // set in Start, before any component starts

  Impl(Options o, const Registry& r) : options(std::move(o)), registry(r) {}

  asio::any_io_executor Executor() override { return executor; }
  Outbound* FindOutbound(std::string_view tag) override {
    auto it = outbound_by_tag.find(tag);
    return it == outbound_by_tag.end() ? nullptr : it->second;
  }
  DNSTransport* FindDNSTransport(std::string_view tag) override {
    auto it = transport_by_tag.find(tag);
    return it == transport_by_tag.end() ? nullptr : it->second;
  }
  Resolver& DNS() override { return *resolver; }
  // The router exists only from the late part of Start on, so this must not be called while
  // outbounds or DNS servers are starting.
  ConnectionHandler& Handler() override { return *router; }
  Logger& Log() override { return *logger; }
  const core::Context& Context() override { return ctx; }

  // Registers a closer that CloseAll runs at shutdown, and returns the id for Untrack. Once
  // closing is set, the closer runs at once and the id is 0. That call is made after the lock is
  // released, so here a closer may take the mutex; in CloseAll it may not.
  uint64_t Track(std::function<void()> close) override {
    {
      std::lock_guard lock(mu);
      if (!closing) {
        tracked.emplace(next_id, std::move(close));
        return next_id++;
      }
    }
    close();  // the instance is closing: nothing new may live on
    return 0;
  }
  // An unknown id, 0 included, erases nothing, so the result of Track can be passed back without a
  // check.
  void Untrack(uint64_t id) override {
    std::lock_guard lock(mu);
    tracked.erase(id);
  }
  void FlowStarted() override {
    std::lock_guard lock(mu);
    ++flows;
    heap.Started();
  }
  uint32_t RoutingMark() override { return routing_mark; }
  std::vector<core::IPPrefix> TunPrefixes() override { return tun_prefixes; }
  std::string DefaultInterface() override { return auto_detect ? auto_detect->Name() : std::string(); }
  void FlowEnded() override {
    bool trim = false;
    {
      std::lock_guard lock(mu);
      // Each call must match one FlowStarted. The count is unsigned and has no guard at zero: one
      // call too many would wrap it, and the waits for zero in CloseAll and the destructor would
      // run into their timeouts.
      if (--flows == 0) flows_done.notify_all();
      trim = heap.Ended();
    }
    // Once per burst of flows. The runtime's threads each keep a cache of
    // freed chunks that pins the pages they lie on, and only a thread's end
    // empties it: so the threads are renewed first, one by one without
    // waiting for any, and the fresh thread that replaced the last trims
    // (a few milliseconds for a large heap).
    if (trim) runtime->RenewThreads(TrimHeap);
  }

  // Starts `all` depth-first in dependency order, each after the ones it
  // names; a cycle is refused. `find` gives the component of a dependency
  // tag, or null for one of another kind (started already) or, with
  // `missing_fails`, a missing one.
  template <class C>
  Result<void> StartInOrder(const std::vector<std::unique_ptr<C>>& all, std::string_view kind,
                            const std::function<C*(std::string_view)>& find, bool missing_fails,
                            std::vector<C*>& started) {
    // Keyed by tag, so tags must be unique within a kind: a second component with the same tag
    // would count as done and not be started.
    std::map<std::string, int, std::less<>> state;  // 1 visiting, 2 done
    std::function<Result<void>(C*, std::vector<std::string>&)> visit =
        [&](C* c, std::vector<std::string>& path) -> Result<void> {
      // The reference stays valid while nested visits add entries, because std::map does not move
      // its nodes.
      int& st = state[c->Tag()];
      if (st == 2) return core::Ok();
      path.push_back(c->Tag());
      // Met again while still being visited, so the path has come back to it. If a needs b and b
      // needs a, the path is a, b, a and the message reads a -> b -> a. A lead-in is shown too:
      // starting from c, which needs a, it is c -> a -> b -> a.
      if (st == 1) {
        std::string chain;
        for (const auto& p : path) chain += (chain.empty() ? "" : " -> ") + p;
        return core::Fail(fmt::format("{} dependency cycle: {}", kind == "dns" ? "DNS server" : kind, chain));
      }
      st = 1;
      for (const auto& dep : c->Dependencies()) {
        C* d = find(dep);
        if (!d && missing_fails) {
          return core::Fail(fmt::format("{}: dependency {:?} not found", Name(kind, c->Type(), c->Tag()), dep));
        }
        // A null here is passed over, and the component starts without waiting for that tag.
        if (d) ZA_RETURN_IF_ERROR(visit(d, path));
      }
      // A component whose Start fails is not added to the started list, so CloseAll will not call
      // its Close. The dependencies started before it are listed and do get closed.
      if (auto r = c->Start(); !r) return core::Fail(core::Wrap(r.error(), Name(kind, c->Type(), c->Tag())));
      started.push_back(c);
      state[c->Tag()] = 2;
      path.pop_back();
      return core::Ok();
    };
    for (auto& c : all) {
      std::vector<std::string> path;
      ZA_RETURN_IF_ERROR(visit(c.get(), path));
    }
    return core::Ok();
  }

  // A dependency must be another outbound, so a tag that is not found is an error here.
  Result<void> StartOutbounds() {
    return StartInOrder<Outbound>(
        outbounds, "outbound", [this](std::string_view t) { return FindOutbound(t); }, true, started_outbounds);
  }

  // DNS servers after the ones they name (a host's server that wraps
  // others); a dependency may also be an outbound (a detour), started
  // already.
  Result<void> StartTransports() {
    return StartInOrder<DNSTransport>(
        transports, "dns", [this](std::string_view t) { return FindDNSTransport(t); }, false, started_transports);
  }

  // Shuts down from the entry side inwards: the context is cancelled, the inbounds stop, the open
  // flows are closed, and only then go the DNS servers and outbounds those flows may be using. A
  // second call returns at once. It also serves a Start that failed halfway, so each step copes
  // with parts that never came up.
  void CloseAll() {
    if (closed) return;
    closed = true;
    cancel();
    for (auto it = started_inbounds.rbegin(); it != started_inbounds.rend(); ++it) (*it)->Close();
    started_inbounds.clear();
    {
      // Under the lock: a flow that ends meanwhile waits in Untrack, so no
      // closer runs on a stream already freed. Closers only post closes.
      std::lock_guard lock(mu);
      // Set under the same lock as the sweep below, which leaves no gap: a concurrent Track either
      // got in earlier and is closed by the loop, or sees the flag and closes its stream itself. A
      // closer must not call Track, Untrack or FlowEnded directly, as the mutex is held and is not
      // recursive.
      closing = true;
      for (auto& [id, c] : tracked) c();
    }
    {
      std::unique_lock lock(mu);
      // Gives flows a second to finish before the components under them close. The outcome is
      // ignored: shutdown goes on even if some remain, and the destructor waits for those again.
      flows_done.wait_for(lock, std::chrono::seconds(1), [&] { return flows == 0; });
    }
    for (auto it = started_transports.rbegin(); it != started_transports.rend(); ++it) (*it)->Close();
    started_transports.clear();
    // No router is set if Start failed before reaching SetRouter, or never ran.
    if (auto r = dns ? dns->Get() : nullptr) r->Close();
    for (auto it = started_outbounds.rbegin(); it != started_outbounds.rend(); ++it) (*it)->Close();
    started_outbounds.clear();
    if (auto_detect) auto_detect->Close();
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Instance::~Instance() {
  if (!impl_) return;
  Close();
  std::unique_lock lock(impl_->mu);
  // Flows refer to the instance until their coroutines return; they were
  // all closed, so this is short. If one is stuck, leaking the instance is
  // safer than freeing what it still uses.
  if (!impl_->flows_done.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->flows == 0; })) {
    lock.release();
    core::Log(fmt::format("level=error engine: {} flows did not end; the instance is left allocated", impl_->flows));
    (void)impl_.release();
  }
}

// Builds the components but starts none. An error returns early, and impl then frees whatever was
// built so far.
Result<std::unique_ptr<Instance>> Instance::New(Options options, const Registry& registry) {
  auto impl = std::make_unique<Impl>(std::move(options), registry);
  auto& o = impl->options;
  impl->runtime = &net::Runtime::Process();
  impl->executor = impl->runtime->Executor();
  auto logger = Logger::New(o.log);
  if (!logger) return core::Fail(core::Wrap(logger.error(), "log"));
  impl->logger = std::move(*logger);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  {
    auto strategy = dns::ParseStrategy(o.dns ? o.dns->strategy : "");
    if (!strategy) return core::Fail(core::Wrap(strategy.error(), "dns.strategy"));
    // Created without a router, so that components can be handed a resolver now; Start gives it
    // the router once the DNS servers are up.
    auto r = std::make_unique<detail::RouterResolver>(*strategy);
    impl->dns = r.get();
    impl->resolver = std::move(r);
  }

  // The configured mark wins. Only when it is 0 does a tun inbound with auto_route bring in
  // kTunRoutingMark. This comes before the constructors below, since they may ask for the mark or
  // the tun prefixes.
  impl->routing_mark = o.route.default_mark;
  for (const auto& ib : o.inbounds) {
    const auto* tun = std::any_cast<TunInboundOptions>(&ib.options);
    if (impl->routing_mark == 0 && tun && tun->auto_route) impl->routing_mark = kTunRoutingMark;
    // Prefixes are collected from every tun inbound, with or without auto_route.
    if (tun) {
      for (const auto& p : tun->address) impl->tun_prefixes.push_back(p.Masked());
    }
  }
  for (const auto& ob : o.outbounds) {
    const auto* e = registry.FindOutbound(ob.type);
    // Two cases share this error: a type the registry does not know, and one registered as
    // unsupported, whose reason is then appended.
    if (!e || !e->create) {
      return core::Fail(
          fmt::format("{}: outbound type {:?} cannot be built{}", ob.path, ob.type, e ? ": " + e->unsupported : ""));
    }
    auto r = e->create(*impl, ob.tag, ob.options);
    if (!r) return core::Fail(core::Wrap(r.error(), ob.path));
    impl->outbound_by_tag[ob.tag] = r->get();
    impl->outbounds.push_back(std::move(*r));
  }
  if (impl->outbounds.empty()) {
    // Without outbounds every flow goes direct.
    auto d = detail::NewDirect(*impl, "direct", {});
    // Start relies on the list not being empty, because it takes the first outbound when no final
    // one is configured.
    impl->outbound_by_tag["direct"] = d->get();
    impl->outbounds.push_back(std::move(*d));
  }
  if (o.dns) {
    for (const auto& sv : o.dns->servers) {
      const auto* e = registry.FindDNSTransport(sv.type);
      if (!e || !e->create)
        return core::Fail(fmt::format("{}: {}", sv.path, e ? e->unsupported : "unknown DNS server type"));
      auto r = e->create(*impl, sv.tag, sv.options);
      if (!r) return core::Fail(core::Wrap(r.error(), sv.path));
      impl->transport_by_tag[sv.tag] = r->get();
      impl->transports.push_back(std::move(*r));
    }
  }
  for (const auto& ib : o.inbounds) {
    const auto* e = registry.FindInbound(ib.type);
    if (!e || !e->create)
      return core::Fail(fmt::format("{}: {}", ib.path, e ? e->unsupported : "unknown inbound type"));
    auto r = e->create(*impl, ib.tag, ib.options);
    if (!r) return core::Fail(core::Wrap(r.error(), ib.path));
    impl->inbounds.push_back(std::move(*r));
  }
  // Only the pointer moves. The Impl stays at its address, so references the constructors took to
  // it as Services remain valid.
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

// Brings the instance up in dependency order, with the inbounds last. Any failure closes what was
// already started and leaves the instance closed, so a failed Start cannot be tried again on the
// same instance.
Result<void> Instance::Start() {
  auto& im = *impl_;
  if (im.closed) return core::Fail("engine: instance is closed");
  auto fail = [&](const core::Err& e) -> Result<void> {
    im.CloseAll();
    return core::Fail(e);
  };
  if (im.options.route.auto_detect_interface) {
    auto t = DefaultInterfaceTracker::Start();
    if (!t) return fail(t.error());
    im.auto_detect = std::move(*t);
  }
  if (auto r = im.StartOutbounds(); !r) return fail(r.error());
  if (auto r = im.StartTransports(); !r) return fail(r.error());
  // Filled once and used for both the route rules and the DNS rules. The map is local, but the
  // matchers are shared pointers, so whoever keeps one keeps it alive after Start returns.
  std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>> sets;
  for (const auto& rs : im.options.route.rule_sets) {
    // Uses the instance's own copy of the registry, since the one passed to New may be gone by
    // now.
    const RuleSetReader* reader = im.registry.FindRuleSetFormat(rs.format);
    if (!reader) return fail(core::Err(fmt::format("rule-set[{}]: unknown format {:?}", rs.tag, rs.format)));
    auto bytes = ReadBounded(rs.path, kMaxRuleSetBytes);
    if (!bytes) return fail(core::Wrap(bytes.error(), fmt::format("rule-set[{}]", rs.tag)));
    auto m = (*reader)(*bytes);
    if (!m) return fail(core::Wrap(m.error(), fmt::format("rule-set[{}]: {}", rs.tag, rs.path)));
    sets[rs.tag] = std::move(*m);
  }
  auto rules = CompileRules(im.options.route.rules, sets);
  if (!rules) return fail(rules.error());
  // Plain pointers in configuration order; the instance keeps ownership.
  std::vector<DNSTransport*> servers;
  for (auto& t : im.transports) servers.push_back(t.get());
  if (im.options.dns) {
    auto dns_router = detail::NewDNSRouter(*im.options.dns, servers, sets);
    if (!dns_router) return fail(dns_router.error());
    im.dns->SetRouter(std::move(*dns_router));
  } else {
    // No "dns" section: the device's own resolver, asked on our sockets.
    dns::LocalServerOptions local;
    local.never_ask = im.tun_prefixes;
    im.dns->SetRouter(dns::Router::NewLocal(detail::DNSDialers(im, DialOptions{}), local));
  }
  // Without a configured final outbound, the first one in the configuration takes the role.
  std::string final_tag = im.options.route.final.empty() ? im.outbounds.front()->Tag() : im.options.route.final;
  im.router = std::make_unique<Router>(im, std::move(*rules), final_tag);
  im.router->SetFakeIPStores(detail::FakeIPStores(servers));
  // An inbound may hand over flows as soon as it starts, so the router and the resolver have to be
  // complete before this loop.
  for (auto& in : im.inbounds) {
    if (auto r = in->Start(); !r) return fail(core::Wrap(r.error(), Name("inbound", in->Type(), in->Tag())));
    // Listed only after its Start succeeded, so CloseAll closes just the inbounds that came up.
    im.started_inbounds.push_back(in.get());
  }
  return core::Ok();
}

void Instance::Close() {
  if (impl_) impl_->CloseAll();
}

Outbound* Instance::FindOutbound(std::string_view tag) { return impl_->FindOutbound(tag); }

// A snapshot: flows can start or end as soon as the lock is released.
size_t Instance::ActiveFlows() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flows;
}

}  // namespace zanthera::engine

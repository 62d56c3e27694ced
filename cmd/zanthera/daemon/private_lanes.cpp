/*
 * Runs a local broker that sends flows over two private lanes: lane zero uses kernel sockets bound
 * to the overlay address, lane one a userspace netstack overlay. A flow goes from the exit server
 * through desktopLaneBridge to the lane set, which calls a lane's DialContext; UDP makes that trip
 * wrapped as a stream and is unwrapped by the bridge. refresh opens, updates or retires lane one
 * from control responses, and probe results set its health. mu_ guards the overlay, its drain and
 * the failure count, while closing overlays and joining threads happen outside it.
 */
#include "cmd/zanthera/daemon/private_lanes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/format.h"
#include "device/path/assembly.h"
#include "device/tunnel/applier/carrier_bind_factory.h"
#include "device/tunnel/applier/netstack_overlay.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/control/identity.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

// A connected UDP socket as a stream: one Write one datagram, one ReadSome
// one datagram (empty datagrams are skipped, since 0 means the end).
class datagramStream final : public net::Stream {
 public:
  explicit datagramStream(std::unique_ptr<net::PacketConn> pc) : pc_(std::move(pc)) {}
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    for (;;) {
      auto d = co_await pc_->Read(buf);
      if (!d) co_return std::unexpected(d.error());
      if (d->n > 0) co_return d->n;
    }
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await pc_->Write(data);
  }
  // UDP has no half-close, so this succeeds without sending anything, and reading goes on.
  asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override { pc_->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { pc_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { pc_->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return pc_->LocalAddr().String(); }
  std::string RemoteAddr() const override { return pc_->RemoteAddr().String(); }
  // Hands the socket over and leaves pc_ null, so the stream must not be read, written or closed
  // afterwards.
  std::unique_ptr<net::PacketConn> Release() { return std::move(pc_); }

 private:
  std::unique_ptr<net::PacketConn> pc_;
};

// An unconnected UDP socket as the engine's packet connection.
class enginePacketConn final : public engine::PacketConn {
 public:
  explicit enginePacketConn(std::unique_ptr<net::PacketConn> pc) : pc_(std::move(pc)) {}
  asio::awaitable<core::Result<std::pair<size_t, engine::Socksaddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto d = co_await pc_->ReadFrom(buf);
    if (!d) co_return std::unexpected(d.error());
    engine::Socksaddr from;
    from.addr = d->from.ip;
    from.port = d->from.port;
    co_return std::pair{d->n, from};
  }
  asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte> data, const engine::Socksaddr& to) override {
    // A destination without a valid IP address fails here with a clear message; no name is looked
    // up on this path.
    if (!to.addr.IsValid())
      co_return core::Fail("private lanes: packet destination " + to.String() + " is not an address");
    co_return co_await pc_->WriteTo(data, net::AddrPort{to.addr, to.port});
  }
  void Close() override { pc_->Close(); }
  std::string LocalAddr() const override { return pc_->LocalAddr().String(); }

 private:
  std::unique_ptr<net::PacketConn> pc_;
};

// Binds a socket to `source` (port 0) before it connects.
net::SocketHook BindTo(core::IPAddr source) {
  // Captures the address by value because the dialer runs the hook later, on the socket it has
  // made. The address must be IPv4, which setSource guarantees.
  return [source](int fd) -> core::Result<void> {
    // Zeroed, so the port stays 0 and the kernel picks a free one.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const auto b = source.As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
      return core::Fail(fmt::format("bind {}:0: {}", source.String(), std::strerror(errno)));
    return core::Ok();
  };
}

// The netstack overlay as lane one.
class netstackLaneOverlay final : public privateLaneOverlay {
 public:
  explicit netstackLaneOverlay(std::unique_ptr<zantheraclient::NetstackOverlay> o) : o_(std::move(o)) {}
  core::Result<void> Apply(const networkpolicy::WGConfig& config) override { return o_->Apply(&config); }
  core::Result<void> Close() override {
    o_->Close();
    return core::Ok();
  }
  core::Result<void> NetworkChanged() override { return o_->NetworkChanged(); }
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx, std::string network,
                                                                          engine::Socksaddr destination) override {
    const std::string dest = destination.String();
    auto c = co_await o_->DialContext(std::move(ctx), std::move(network), dest);
    if (!c) co_return std::unexpected(c.error());
    // The overlay answers with either a stream or a packet connection. The second is wrapped,
    // because a lane's DialContext can return only a stream.
    if (auto* s = std::get_if<std::unique_ptr<net::Stream>>(&*c)) co_return std::move(*s);
    std::unique_ptr<net::Stream> ds =
        std::make_unique<datagramStream>(std::move(std::get<std::unique_ptr<net::PacketConn>>(*c)));
    co_return ds;
  }
  asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(
      core::Context ctx, engine::Socksaddr destination) override {
    auto pc = o_->ListenPacket(ctx, destination.String());
    if (!pc) co_return std::unexpected(pc.error());
    std::unique_ptr<engine::PacketConn> out = std::make_unique<enginePacketConn>(std::move(*pc));
    co_return out;
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx,
                                                                          std::string destination) override {
    auto c = co_await o_->DialContext(std::move(ctx), "udp", std::move(destination));
    if (!c) co_return std::unexpected(c.error());
    // The packet connection is wanted unwrapped here, so a stream is an error and not something to
    // adapt.
    if (auto* p = std::get_if<std::unique_ptr<net::PacketConn>>(&*c)) co_return std::move(*p);
    co_return core::Fail("private lanes: lane one returned a stream for udp");
  }

 private:
  std::unique_ptr<zantheraclient::NetstackOverlay> o_;
};

// substr stops at the end of the text, so a shorter string simply compares unequal. "tcp4" and
// "udp4" match their families.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ---- lane zero ----

core::Result<void> kernelOverlayLane::setSource(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  core::IPAddr a;
  if (t.find('/') != std::string_view::npos) {
    if (auto p = core::IPPrefix::Parse(t)) a = p->Addr();
  } else if (auto p = core::IPAddr::Parse(t)) {
    a = *p;
  }
  if (!a.Is4())
    return core::Fail(fmt::format("private lanes: lane zero has invalid IPv4 overlay address {}", core::Quote(text)));
  // Only later dials see the new source; a flow already dialled keeps the address its socket was
  // bound to.
  std::unique_lock lock(mu_);
  source_ = a;
  return core::Ok();
}

core::Result<net::AddrPort> kernelOverlayLane::local(std::string_view network) const {
  core::IPAddr src;
  {
    // Copies the address out, so no lock is held while a dial is awaited.
    std::shared_lock lock(mu_);
    src = source_;
  }
  if (!src.IsValid()) return core::Fail("private lanes: lane zero has no overlay address");
  if (!HasPrefix(network, "tcp") && !HasPrefix(network, "udp"))
    return core::Fail(fmt::format("private lanes: unsupported network {}", core::Quote(network)));
  return net::AddrPort{src, 0};
}

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> kernelOverlayLane::DialContext(
    core::Context ctx, std::string network, engine::Socksaddr destination) {
  auto l = local(network);
  if (!l) co_return std::unexpected(l.error());
  // Binding before the connect makes the overlay address the source of the flow. The source is
  // IPv4, so both branches ask for an IPv4 network whatever variant the caller named.
  const net::Dialer dialer(executor_, BindTo(l->ip));
  if (HasPrefix(network, "udp")) {
    auto pc = co_await dialer.DialUDP(std::move(ctx), "udp4", destination.String());
    if (!pc) co_return std::unexpected(pc.error());
    std::unique_ptr<net::Stream> s = std::make_unique<datagramStream>(std::move(*pc));
    co_return s;
  }
  co_return co_await dialer.DialContext(std::move(ctx), "tcp4", destination.String());
}

asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> kernelOverlayLane::ListenPacket(core::Context ctx,
                                                                                                   engine::Socksaddr) {
  // The destination is ignored, because an unconnected socket gets one with each WriteTo. The
  // listen call takes no context, so one that has already ended is caught just before it.
  auto l = local("udp");
  if (!l) co_return std::unexpected(l.error());
  if (auto e = ctx.Err()) co_return core::Fail(*e);
  auto pc = net::ListenPacket(executor_, "udp4", l->String());
  if (!pc) co_return std::unexpected(pc.error());
  std::unique_ptr<engine::PacketConn> out = std::make_unique<enginePacketConn>(std::move(*pc));
  co_return out;
}

asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> kernelOverlayLane::DialUDP(core::Context ctx,
                                                                                           std::string destination) {
  auto l = local("udp");
  if (!l) co_return std::unexpected(l.error());
  const net::Dialer dialer(executor_, BindTo(l->ip));
  co_return co_await dialer.DialUDP(std::move(ctx), "udp4", std::move(destination));
}

privateLaneOverlayFactory NetstackLaneOverlayFactory(asio::any_io_executor executor,
                                                     zantheraclient::CarrierBindFactory bind) {
  // An empty factory means the hybrid carrier bind. The choice is made once and copied into the
  // returned function, which may outlive this call.
  if (!bind) bind = zantheraclient::HybridCarrierBindFactory();
  return [executor, bind](const networkpolicy::WGConfig& config,
                          const net::ProtectFunc& protect) -> core::Result<std::shared_ptr<privateLaneOverlay>> {
    auto o = zantheraclient::NetstackOverlay::Create(executor, &config, protect, bind);
    if (!o) return std::unexpected(o.error());
    return std::make_shared<netstackLaneOverlay>(std::move(*o));
  };
}

// ---- the broker's dialer ----

asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> desktopLaneBridge::DialTCP(core::Context ctx,
                                                                                       std::string address,
                                                                                       std::string source) {
  // The lane set takes the source before the address, the reverse of this method's order. Both are
  // strings, so the compiler would not notice a swap.
  co_return co_await lanes_->DialFlowContext(std::move(ctx), "tcp", std::move(source), std::move(address));
}

asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> desktopLaneBridge::DialUDP(core::Context ctx,
                                                                                           std::string address,
                                                                                           std::string source) {
  auto s = co_await lanes_->DialFlowContext(std::move(ctx), "udp", std::move(source), std::move(address));
  if (!s) co_return std::unexpected(s.error());
  // Works because both lanes wrap UDP in datagramStream. A new lane, or a wrapper around the
  // returned stream, has to keep that type or UDP flows end in the error below.
  auto* ds = dynamic_cast<datagramStream*>(s->get());
  if (ds == nullptr) {
    (*s)->Close();
    co_return core::Fail("private lanes: lane returned a stream for udp");
  }
  co_return ds->Release();
}

// ---- the runtime ----

desktopPrivateLaneRuntime::desktopPrivateLaneRuntime(Options options) : options_(std::move(options)) {
  if (!options_.overlays) options_.overlays = NetstackLaneOverlayFactory(options_.executor);
}

// Also runs when newDesktopPrivateLaneRuntime gives up halfway, which is why close checks server_
// for null. The drain threads use this object, so they must be joined before it goes away.
desktopPrivateLaneRuntime::~desktopPrivateLaneRuntime() { (void)close(); }

core::Result<std::unique_ptr<desktopPrivateLaneRuntime>> newDesktopPrivateLaneRuntime(
    desktopPrivateLaneRuntime::Options options) {
  if (options.identity == nullptr) return core::Fail("private lanes: no device identity");
  std::unique_ptr<desktopPrivateLaneRuntime> rt(new desktopPrivateLaneRuntime(std::move(options)));
  rt->primary_ = std::make_shared<kernelOverlayLane>(rt->options_.executor);
  // Lane zero gets its source before it enters the lane set, so it can dial from the first flow
  // on. An identity without a usable IPv4 overlay address stops the start here.
  if (auto r = rt->primary_->setSource(rt->options_.identity->OverlayIP); !r) return std::unexpected(r.error());
  auto lanes = clientengine::LaneSet::New({{kLaneZero, rt->primary_}});
  if (!lanes) return std::unexpected(lanes.error());
  rt->selector_ = std::move(*lanes);
  clientexit::ServerOptions so;
  so.max_conn = 16384;
  so.rejection_workers = 32;
  so.udp_idle = std::chrono::seconds(60);
  so.max_udp = 1024;
  so.flow_window = std::chrono::seconds(300);
  // The server is given a pointer to flow_failed_, so the runtime must not move; it is created on
  // the heap and handed out by unique_ptr.
  rt->server_ =
      std::make_unique<clientexit::Server>(rt->options_.executor, rt->options_.ctx,
                                           std::make_shared<desktopLaneBridge>(rt->selector_), &rt->flow_failed_, so);
  rt->server_->ObserveConnection(true);
  auto addr = rt->server_->Start();
  if (!addr) return std::unexpected(core::Wrap(addr.error(), "start private lane broker"));
  // The broker listens from here on, but proxyAddress gives the address out only while proxied_ is
  // set, which refresh does.
  rt->address_ = *addr;
  return rt;
}

// True only when this call turned proxied_ on, so the caller learns that the broker address has
// just become available. Disabling lane one leaves proxied_ set, and the address stays published.
core::Result<bool> desktopPrivateLaneRuntime::refresh(const v1::GetNetworkConfigResponse* resp,
                                                      const v1::NetworkConfig* current) {
  if (resp == nullptr) return false;
  std::shared_ptr<privateLaneOverlay> discard;  // a new overlay the lane set refused; closed unlocked
  auto result = [&]() -> core::Result<bool> {
    std::lock_guard lock(mu_);
    const zantheraclient::Identity& id = *options_.identity;
    // Runs for every response, even one without private lanes, so lane zero follows a changed
    // overlay address.
    if (auto r = primary_->setSource(id.OverlayIP); !r) return std::unexpected(r.error());
    if (resp->private_lanes().empty()) {
      disableLocked();
      return false;
    }
    auto key = id.PrivateLanes.find(kLaneOne);
    if (key == id.PrivateLanes.end())
      return core::Fail("private lanes: Control enabled lane one but the durable identity has no key");
    const v1::GetNetworkConfigResponse* use = resp;
    // Declared out here because `use` may point to it until the lane is compiled; inside the
    // branch it would be gone by then. The response is const, so the current document is added to
    // a copy.
    v1::GetNetworkConfigResponse with_doc;
    if (!resp->has_config()) {
      if (current == nullptr) return core::Fail("private lanes: no workspace config is available for lane one");
      with_doc = *resp;
      *with_doc.mutable_config() = *current;
      use = &with_doc;
    }
    // A view of the identity's key bytes with an explicit length, since a binary key may contain
    // zero bytes.
    const std::string_view priv(reinterpret_cast<const char*>(key->second.WGPrivate.data()),
                                key->second.WGPrivate.size());
    auto config = clientpath::CompilePrivateLane(use, id.WorkerID, kLaneOne, priv);
    if (!config) {
      // The open overlay and cfg_ are kept. The lane is only marked unhealthy, and a later
      // successful probe can mark it healthy again.
      selector_->SetHealthy(kLaneOne, false);
      return std::unexpected(config.error());
    }
    // An open overlay is updated in place, even while it drains. If the update fails, a running
    // drain goes on.
    if (aux_) {
      if (auto r = aux_->Apply(*config); !r) {
        selector_->SetHealthy(kLaneOne, false);
        return std::unexpected(r.error());
      }
    } else {
      auto o = options_.overlays(*config, options_.protect);
      if (!o) return std::unexpected(o.error());
      // aux_ is set only after the lane set has accepted the overlay, so probes never work on one
      // that was refused.
      if (auto r = selector_->SetLane({kLaneOne, *o}, true); !r) {
        discard = std::move(*o);
        return std::unexpected(r.error());
      }
      aux_ = std::move(*o);
      failures_ = 0;
    }
    cfg_ = std::move(*config);
    // Lane one is wanted again before its drain ran out, so the overlay is kept. It is still
    // marked unhealthy from the disable; the next successful probe changes that.
    if (draining_) stopDrainLocked();
    const bool was = proxied_;
    proxied_ = true;
    return !was;
  }();
  // mu_ is released by now, as both calls need: closing may block, and reapDrains takes mu_
  // itself.
  if (discard) (void)discard->Close();
  reapDrains();
  return result;
}

// Needs mu_ held. Repeated responses without lanes return at once, so they do not restart the 300
// s. The lane is marked unhealthy immediately but stays open, which gives flows already on it time
// to end.
void desktopPrivateLaneRuntime::disableLocked() {
  if (!aux_ || draining_) return;
  selector_->SetHealthy(kLaneOne, false);
  draining_ = true;
  const uint64_t id = ++drain_id_;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  drain_cancel_ = cancel;
  // Weak, so a waiting drain does not keep alive an overlay that close has already given up.
  const std::weak_ptr<privateLaneOverlay> overlay = aux_;
  // Shared by the thread and its record, because the record may be moved to another map while the
  // thread still runs.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The 300 s count from the disable, not from when the thread first runs.
  const core::MonoTime due = core::Later(core::MonoNow(), kLaneDrain);
  // Owned by this runtime: joined by reapDrains once finished, or by close.
  std::thread t([this, id, ctx, due, overlay, finished] {
    drainAfter(id, ctx, due, overlay);
    *finished = true;
  });
  drains_.emplace(id, drainThread{std::move(t), std::move(finished)});
}

void desktopPrivateLaneRuntime::drainAfter(uint64_t id, const core::Context& ctx, core::MonoTime due,
                                           const std::weak_ptr<privateLaneOverlay>& overlay) {
  // Cancelled means the lane came back or the runtime is closing; otherwise the due time has been
  // reached.
  if (core::Wait(ctx, due, nullptr) == core::Woke::kDone) return;
  std::shared_ptr<privateLaneOverlay> closing;
  {
    std::lock_guard lock(mu_);
    // A cancel can arrive just after the wait has ended. If drain 1 is stopped that late and drain
    // 2 has started, draining_ is true again but the number is 2, so thread 1 leaves the overlay
    // alone.
    if (!draining_ || drain_id_ != id) return;
    if (auto o = overlay.lock(); o && o == aux_) {
      closing = std::move(aux_);
      failures_ = 0;
    }
    draining_ = false;
    drain_cancel_ = nullptr;
  }
  // Closing may block on a stalled carrier: never under mu_.
  if (closing) (void)closing->Close();
}

// Needs mu_ held; harmless when no drain runs. It does not join the thread, which may be waiting
// for mu_ at this moment: joining here would deadlock. That thread finds draining_ false and ends.
void desktopPrivateLaneRuntime::stopDrainLocked() {
  if (drain_cancel_) drain_cancel_();
  drain_cancel_ = nullptr;
  draining_ = false;
}

// Takes finished threads out under the lock and joins them after it. Since refresh makes the call,
// a finished thread waits for the next refresh or for close.
void desktopPrivateLaneRuntime::reapDrains() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = drains_.begin(); it != drains_.end();) {
      if (!it->second.finished->load()) {
        ++it;
        continue;
      }
      done.push_back(std::move(it->second.thread));
      it = drains_.erase(it);
    }
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

net::AddrPort desktopPrivateLaneRuntime::proxyAddress() const {
  std::lock_guard lock(mu_);
  return proxied_ ? address_ : net::AddrPort{};
}

core::Result<void> desktopPrivateLaneRuntime::networkChanged() {
  std::lock_guard lock(mu_);
  if (!aux_) return core::Ok();
  // After a network change lane one has to prove itself again: it stays unhealthy until a probe
  // succeeds. Without an overlay there is nothing to tell.
  selector_->SetHealthy(kLaneOne, false);
  return aux_->NetworkChanged();
}

void desktopPrivateLaneRuntime::probe(const std::string& destination) {
  std::shared_ptr<privateLaneOverlay> overlay;
  {
    std::lock_guard lock(mu_);
    if (!aux_ || draining_) return;
    // The copy keeps the overlay alive through the probe even if a drain or close drops aux_
    // meanwhile, and lets the probe run without mu_.
    overlay = aux_;
  }
  bool ok = false;
  auto [ctx, cancel] = core::WithTimeout(options_.ctx, kLaneProbeTimeout);
  // Blocks until the dial ends, so it must not be called from the only thread that runs the
  // executor: the dial could then never proceed.
  auto fut = asio::co_spawn(options_.executor, overlay->DialUDP(ctx, destination), asio::use_future);
  auto conn = fut.get();
  cancel();
  // A failed dial leaves the result false and counts as a failed probe. The dial and the echo each
  // get kLaneProbeTimeout.
  if (conn) {
    ok = zantheraclient::ProbeUDPOver(**conn, kLaneProbeSize, kLaneProbeTimeout);
    (*conn)->Close();
  }
  recordProbeResult(overlay, ok);
}

void desktopPrivateLaneRuntime::recordProbeResult(const std::shared_ptr<privateLaneOverlay>& overlay, bool success) {
  std::lock_guard lock(mu_);
  // The probe ran without the lock, so its overlay may be gone or draining by now. Such a late
  // result is dropped; a success must not bring a retired lane back.
  if (!overlay || overlay != aux_ || draining_) return;
  if (success) {
    failures_ = 0;
    selector_->SetHealthy(kLaneOne, true);
    return;
  }
  // Counts failures in a row, since one success resets them. With a tolerance of 2, for example,
  // the first two change nothing and the third marks the lane unhealthy.
  if (++failures_ > kLaneProbeTolerance) selector_->SetHealthy(kLaneOne, false);
}

// Stays true during a drain, until the overlay is really taken down.
bool desktopPrivateLaneRuntime::laneOneOpen() const {
  std::lock_guard lock(mu_);
  return aux_ != nullptr;
}

int desktopPrivateLaneRuntime::probeFailures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

core::Result<void> desktopPrivateLaneRuntime::close() {
  std::shared_ptr<privateLaneOverlay> overlay;
  std::map<uint64_t, drainThread> drains;
  {
    std::lock_guard lock(mu_);
    // Only the newest drain can still be waiting; starting another requires that the one before
    // was stopped or ran out. After this, no thread sleeps on to its due time.
    stopDrainLocked();
    // If a drain thread has already taken the overlay, this is null and that thread closes it; the
    // join below waits for it.
    overlay = std::move(aux_);
    drains = std::move(drains_);
    drains_.clear();
  }
  // The broker closes first, so it brings no new flows to an overlay that is going down.
  if (server_) server_->Close();
  core::Result<void> result = core::Ok();
  if (overlay) result = overlay->Close();
  // Joined without mu_, because a thread whose wait has already ended still needs that lock to
  // finish.
  for (auto& [id, d] : drains)
    if (d.thread.joinable()) d.thread.join();
  return result;
}

}  // namespace zanthera::cmd

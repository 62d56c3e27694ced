/*
 * Runs a WireGuard device inside the process, between an in-memory TCP/IP stack and a carrier
 * transport. A packet the stack sends is picked up by netstackTun::Read, encrypted by the device
 * and sent through bind_; an arriving one goes the other way, through netstackTun::Write into the
 * stack. Create builds transport, stack, TUN and device in that order, and Close starts from the
 * device and ends with the stack. Apply and NetworkChanged alter the running device under
 * applyMu_, while dials and listens go straight to the stack.
 */
#include "device/tunnel/applier/netstack_overlay.h"

#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"
#include "device/state/carrier_outage.h"
#include "platform/net/addr.h"
#include "platform/netstack/stream.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"

namespace zanthera::zantheraclient {

namespace asio = boost::asio;
namespace wg = platform::wireguard;

// ---- netstackTun ----

netstackTun::netstackTun(std::shared_ptr<netstack::Stack> ep, int mtu) : ep_(std::move(ep)), mtu_(mtu) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The queue has one slot, enough because this is the only event offered: the MTU of this device
  // stays fixed.
  events_.Offer(wg::TunEvent::kUp);
}

core::Result<size_t> netstackTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (bufs.empty() || sizes.empty()) return size_t{0};
  // Tested before the wait and again after it: Close cancels ctx_ to end a blocked ReadPacket, and
  // both ways out give NetClosed, so the reader can tell shutdown from a read error.
  if (ctx_.Done()) return core::Fail(core::NetClosed());
  // An offset equal to the size passes and leaves an empty span; a greater one would make subspan
  // undefined.
  if (offset > bufs[0].size()) return core::Fail("overlay: read packet: no room after the offset");
  auto n = ep_->ReadPacket(ctx_, bufs[0].subspan(offset));
  if (!n) {
    if (ctx_.Done() || n.error().Is(core::NetClosed())) return core::Fail(core::NetClosed());
    return core::Fail(core::Wrap(n.error(), "overlay: read packet"));
  }
  sizes[0] = *n;
  return size_t{1};
}

core::Result<size_t> netstackTun::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  size_t injected = 0;
  for (const auto& b : bufs) {
    // Guards the read of b[offset] below. The IP version is the high half of the first byte: 0x45
    // gives 4, 0x60 gives 6.
    if (b.size() <= offset) continue;
    const uint8_t version = b[offset] >> 4;
    if (version != 4 && version != 6) continue;
    if (ep_->InjectPacket(b.subspan(offset))) ++injected;
  }
  return injected;
}

core::Result<void> netstackTun::Close() {
  // The stack itself stays open here; NetstackOverlay::Close closes it afterwards.
  std::call_once(closeOnce_, [this] {
    cancel_();
    events_.Close();
  });
  return core::Ok();
}

// ---- NetstackOverlay ----

namespace {

struct FullAddress {
  netstack::Endpoint ep;
  bool v4 = false;
};

// The stack address of a literal destination; a host name is refused.
core::Result<FullAddress> fullAddress(std::string_view destination) {
  auto split = net::SplitHostPort(destination);
  if (!split) return core::Fail(core::Wrap(split.error(), "overlay"));
  auto ip = core::IPAddr::Parse(split->first);
  if (!ip) {
    // A host with a colon gets its brackets back: g::1 and port 53 read as [g::1]:53 and not as
    // the ambiguous g::1:53.
    const std::string text = split->first.find(':') != std::string::npos
                                 ? fmt::format("[{}]:{}", split->first, split->second)
                                 : fmt::format("{}:{}", split->first, split->second);
    return core::Fail(fmt::format("overlay: destination {} is not an address", core::Quote(text)));
  }
  FullAddress out;
  out.ep.addr = ip->Unmap();
  out.ep.port = split->second;
  out.v4 = out.ep.addr.Is4();
  return out;
}

// Runs the blocking `fn` on a thread of its own and resumes the caller on
// `executor` with its result, so an executor thread never waits on the
// stack.
template <class T, class F>
asio::awaitable<T> OffExecutor(asio::any_io_executor executor, F fn) {
  // The thread is detached and nothing joins it, so fn must own all it touches. An exception
  // leaving fn would end the process, so failures have to travel inside T. The handler is moved,
  // not copied, and runs only from the post, which puts the coroutine back on the executor.
  auto initiate = [executor, fn = std::move(fn)](auto handler) mutable {
    std::thread([executor, fn = std::move(fn), handler = std::move(handler)]() mutable {
      T result = fn();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }).detach();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace

core::Result<std::unique_ptr<NetstackOverlay>> NetstackOverlay::Create(asio::any_io_executor executor,
                                                                       const networkpolicy::WGConfig* config,
                                                                       ProtectFunc protect, CarrierBindFactory factory,
                                                                       std::shared_ptr<wg::Bind> transport) {
  if (!config) return core::Fail("overlay: no config");
  if (!config->Interface.Address.IsValid()) return core::Fail("overlay: config carries no overlay address");
  std::unique_ptr<NetstackOverlay> o(new NetstackOverlay());
  o->executor_ = std::move(executor);
  o->protect_ = std::move(protect);
  o->local_ = config->Interface.Address.Addr().Unmap();

  // Built even when a transport is given, because its MTU and Key are used either way.
  UserspaceBindSpec spec = BuildUserspaceBindSpec(*config);
  spec.Protect = o->protect_;
  if (transport) {
    o->bind_ = std::move(transport);
  } else {
    auto bind = factory ? NewUserspaceBind(factory, spec)
                        : core::Result<std::shared_ptr<wg::Bind>>(core::Fail("no carrier bind factory"));
    if (!bind) return core::Fail(core::Wrap(bind.error(), "overlay: create carrier bind"));
    o->bind_ = std::move(*bind);
  }
  // From here on a failure closes what was built (the destructor).
  auto stack = netstack::Stack::Open({.address = o->local_, .mtu = spec.MTU, .queue = kOverlayLinkQueue});
  if (!stack) return core::Fail(core::Wrap(stack.error(), "overlay: create nic"));
  o->stack_ = std::move(*stack);
  o->bindKey_ = spec.Key;
  o->mtu_ = spec.MTU;
  o->tun_ = std::make_shared<netstackTun>(o->stack_, o->mtu_);
  wg::Logger logger;
  logger.error = [](std::string_view line) { core::Logf("level=error overlay: {}", line); };
  o->dev_ = wg::Device::Create(o->tun_, o->bind_, std::move(logger));
  // A new device has no peers to remove, hence the empty key list.
  auto text = UserspaceUAPIConfig(*config, {}, o->endpointOptions());
  if (!text) return core::Fail(core::Wrap(text.error(), "overlay: render wireguard config"));
  auto set = o->dev_->IpcSet(*text);
  // Wiped before the result is looked at, so the rendered text is gone on the failure path too.
  wg::WipeString(*text);
  if (!set) return core::Fail(core::Wrap(set.error(), "overlay: apply wireguard config"));
  if (auto r = o->dev_->Up(); !r) return core::Fail(core::Wrap(r.error(), "overlay: bring device up"));
  return o;
}

NetstackOverlay::~NetstackOverlay() { Close(); }

// Tells the renderer which endpoints to write: with a carrier bind those whose route it has, with
// another transport those that are not carrier routes. The first lambda keeps a bare pointer into
// bind_, so the options are made afresh for each render and must not outlive the bind.
UAPIEndpointOptions NetstackOverlay::endpointOptions() const {
  UAPIEndpointOptions options;
  // Only endpoints the transport can parse are written, so one it cannot
  // take never stops the device before the peers after it.
  if (auto* carrier = dynamic_cast<UserspaceCarrierBind*>(bind_.get()))
    options.route_held = [carrier](std::string_view route) { return carrier->HasRoute(route); };
  else
    options.route_held = [](std::string_view endpoint) { return !IsCarrierRoute(endpoint); };
  return options;
}

// The order matters: carriers are converged and routes synced first, because rendering the
// configuration asks the bind which routes it has. A failure part way returns at once and does not
// undo the steps already taken.
core::Result<void> NetstackOverlay::Apply(const networkpolicy::WGConfig* config) {
  if (!config) return core::Fail("overlay: apply without a config");
  std::lock_guard lock(applyMu_);
  UserspaceBindSpec spec = pool_.Spec(*config);
  spec.Protect = protect_;
  if (!bind_ || !dev_)
    return core::Fail(
        "overlay: this apply needs a new carrier bind, which a live overlay cannot swap; restart the tunnel");
  if (spec.Key != bindKey_) {
    // Carriers that were added are brought into use even if others failed. A partial failure is
    // only logged and the apply goes on, but bindKey_ keeps its old value, so the next Apply finds
    // the keys different and converges again.
    auto change = ConvergeUserspaceBind(*bind_, spec);
    if (change.added)
      if (auto r = dev_->BindUpdate(); !r) return core::Fail(core::Wrap(r.error(), "overlay: update carrier routes"));
    if (change.error)
      core::Logf("overlay: transport routes partially converged: {}", change.error->Message());
    else
      bindKey_ = spec.Key;
  } else {
    // Same key: the bind is kept without a rebuild and only its credentials are renewed.
    RefreshUserspaceCredentials(*bind_, spec);
  }
  SyncUserspaceBindRoutes(*bind_, *config);
  // The device's current peers, so that those who left are removed (a
  // revoked member must not keep handshaking on this lane).
  auto current = dev_->IpcGet();
  // Moved, not copied: the one buffer holding the private key is wiped.
  std::string current_text = current ? std::move(*current) : std::string();
  // The keys are strings of their own, so the text can be wiped before the render uses them.
  const std::vector<std::string> keys = UserspacePeerKeysFromIPC(current_text);
  wg::WipeString(current_text);
  auto text = UserspaceUAPIConfig(*config, keys, endpointOptions());
  if (!text) return core::Fail(core::Wrap(text.error(), "overlay: render wireguard config"));
  auto set = dev_->IpcSet(*text);
  wg::WipeString(*text);
  if (!set) return core::Fail(core::Wrap(set.error(), "overlay: apply wireguard config"));
  return core::Ok();
}

core::Result<void> NetstackOverlay::NetworkChanged() {
  // The lock shared with Apply keeps a rebuild from falling between the steps of one. Routes,
  // peers and bindKey_ stay as they are.
  std::lock_guard lock(applyMu_);
  if (!dev_) return core::Fail("overlay: no device to rebind");
  if (auto r = dev_->BindUpdate(); !r) return core::Fail(core::Wrap(r.error(), "overlay: rebind carrier sockets"));
  return core::Ok();
}

asio::awaitable<core::Result<OverlayConn>> NetstackOverlay::DialContext(core::Context ctx, std::string network,
                                                                        std::string destination) {
  auto full = fullAddress(destination);
  if (!full) co_return core::Fail(full.error());
  const netstack::Endpoint to = full->ep;
  // The dial thread gets its own reference to the stack through this copy. After the wait the
  // coroutine reads executor_ from this object again, so the overlay must outlive a pending dial.
  std::shared_ptr<netstack::Stack> stack = stack_;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    using Dialed = core::Result<std::unique_ptr<netstack::TCPConn>>;
    // Named locals: no temporary with a destructor inside the co_await.
    asio::any_io_executor executor = executor_;
    auto dial = [stack, ctx, to] { return stack->DialTCP(ctx, to); };
    auto dialing = OffExecutor<Dialed>(executor, std::move(dial));
    Dialed conn = co_await std::move(dialing);
    if (!conn) co_return core::Fail(conn.error());
    std::unique_ptr<net::Stream> stream = netstack::NewStream(executor_, std::move(*conn));
    co_return OverlayConn(std::move(stream));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    // Connecting a UDP socket exchanges no packets, so this runs in place, without a thread of its
    // own.
    auto conn = stack->DialUDP(to);
    if (!conn) co_return core::Fail(conn.error());
    std::unique_ptr<net::PacketConn> pc = netstack::NewPacketConn(executor_, std::move(*conn));
    co_return OverlayConn(std::move(pc));
  }
  co_return core::Fail(fmt::format("overlay: unsupported network {}", core::Quote(network)));
}

core::Result<std::unique_ptr<net::PacketConn>> NetstackOverlay::ListenPacket(const core::Context& ctx,
                                                                             std::string_view destination) {
  // ctx counts on entry only; cancelling it later does not end the socket.
  if (auto e = ctx.Err()) return core::Fail(*e);
  // The stack holds one address: the socket is of the overlay's family
  // whatever the destination (a host name included); sending to the other
  // family fails as the stack reports it.
  (void)destination;
  auto conn = stack_->ListenUDP(0);
  if (!conn) return core::Fail(conn.error());
  return netstack::NewPacketConn(executor_, std::move(*conn));
}

core::Result<std::unique_ptr<netstack::TCPListener>> NetstackOverlay::ListenTCP(uint16_t port) {
  auto l = stack_->ListenTCP(port);
  if (!l) return core::Fail(core::Wrap(l.error(), fmt::format("overlay: listen on {}:{}", local_.String(), port)));
  return l;
}

core::Result<std::string> NetstackOverlay::UserspaceIPC() {
  if (!dev_) return core::Fail("overlay: no device");
  // This text holds the private key, so wiping it falls to the caller, as Apply and LiveEndpoint
  // do with theirs.
  return dev_->IpcGet();
}

core::Result<std::string> NetstackOverlay::LiveEndpoint() {
  if (!dev_) return core::Fail("overlay: no device");
  auto text = dev_->IpcGet();
  if (!text) return core::Fail(core::Wrap(text.error(), "overlay: read device state"));
  // Peers are scanned in the order the device reports them, and one without an endpoint is passed
  // over, so it does not hide the endpoint of a later peer.
  UAPIPeers parsed = ParseUAPIPeers(*text);
  wg::WipeString(*text);  // it holds the private key
  if (parsed.error) return core::Fail(core::Wrap(*parsed.error, "overlay: parse device state"));
  for (const auto& p : parsed.peers)
    if (!p.Endpoint.empty()) return p.Endpoint;
  return std::string();
}

std::vector<clientstate::CarrierDial> NetstackOverlay::CarrierDials() {
  if (auto* carrier = dynamic_cast<UserspaceCarrierBind*>(bind_.get())) return carrier->CarrierDials();
  return {};
}

void NetstackOverlay::Close() {
  // The device goes first because it uses both the TUN and the transport; the stack goes last
  // because the TUN reads from it. After a Create that failed at the stack only bind_ is set, so
  // it is closed directly. With a device present the TUN is already closed and the second call
  // does nothing. call_once also makes a concurrent caller wait until the first has finished. The
  // pointers are not reset, so calls made after Close still find the objects.
  std::call_once(closeOnce_, [this] {
    if (dev_)
      dev_->Close();  // closes its TUN device and its transport
    else if (bind_)
      (void)bind_->Close();
    if (tun_) (void)tun_->Close();
    if (stack_) stack_->Close();
  });
}

}  // namespace zanthera::zantheraclient

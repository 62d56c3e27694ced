/*
 * Brings one WireGuard interface on Linux to the state a WGConfig describes: device, peers,
 * address and routes. WgctrlApplier does the system work, either on a kernel link or on a
 * userspace device over a TUN, and its Locked methods expect mu_ to be held since they share the
 * running device, bind and MTU. LinuxUserspaceApplier sits on top: it builds or adjusts a
 * transport bind from the config, hands bind and MTU to the core applier, then calls the core's
 * Apply. The free functions at the top reach optional abilities of an Applier by cast.
 */
#include "device/tunnel/applier/applier.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"
#include "core/os_error.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/kernel_wg.h"
#include "device/tunnel/applier/link_kind.h"
#include "device/tunnel/applier/netlink_tun.h"
#include "device/tunnel/applier/plain_bind.h"
#include "device/tunnel/applier/udp_echo.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/uapi.h"

namespace zanthera::zantheraclient {

namespace wg = platform::wireguard;

// ---- Package helpers ----

core::Result<void> PrepareEndpoint(const core::Context& ctx, Applier& applier, std::string_view endpoint) {
  // The ability is found by a cast at run time, so an Applier that lacks it needs no stub. Here
  // the lack is an error; the two stream session helpers below report it as an empty result.
  auto* p = dynamic_cast<EndpointPreparer*>(&applier);
  if (!p) return core::Fail("applier does not support endpoint preparation");
  return p->PrepareEndpoint(ctx, endpoint);
}

RefreshStreamSessionResult RefreshStreamSession(const core::Context& ctx, Applier& applier, std::string_view endpoint) {
  auto* r = dynamic_cast<StreamSessionRefresher*>(&applier);
  if (!r) return {};
  return {true, r->RefreshStreamSession(ctx, endpoint)};
}

std::optional<uint64_t> ActiveStreamSessionGeneration(Applier& applier, std::string_view endpoint) {
  auto* r = dynamic_cast<StreamSessionReporter*>(&applier);
  // nullopt also comes back when the applier has the ability but returns no generation for this
  // endpoint; callers cannot tell the two apart.
  if (!r) return std::nullopt;
  return r->StreamSessionGeneration(endpoint);
}

// ---- WgctrlApplier ----

// UDP endpoints resolved before the lock is taken: a slow resolver must not
// hold up statistics reads and every other operation of the applier.
struct WgctrlApplier::Resolved {
  // Keyed by the endpoint text as written in the config; the value is the address text or the
  // error of the lookup.
  std::map<std::string, core::Result<std::string>> udp;
};

WgctrlApplier::WgctrlApplier() = default;

WgctrlApplier::~WgctrlApplier() {
  std::lock_guard lock(mu_);
  closeUserspaceLocked();
}

// Zero or a negative value counts as unset: mtu_ = 0 gives kDefaultTunnelMTU, mtu_ = 1280 gives
// 1280.
int WgctrlApplier::effectiveMTU() const { return mtu_ > 0 ? mtu_ : kDefaultTunnelMTU; }

core::Result<void> WgctrlApplier::Apply(const networkpolicy::WGConfig& config) {
  std::shared_ptr<wg::Bind> bind;
  {
    // mu_ is taken twice: briefly here to copy the bind, then for the whole apply once names are
    // resolved. The shared_ptr copy keeps the bind alive for the cast below even if
    // SetUserspaceBind replaces it meanwhile.
    std::lock_guard lock(mu_);
    bind = bind_;
  }
  // A carrier bind takes route names only: its UDP endpoints are skipped,
  // so there is nothing to resolve for it.
  const bool carrier = dynamic_cast<UserspaceCarrierBind*>(bind.get()) != nullptr;
  Resolved resolved;
  // One bound for the whole set, so many peers cannot add up to minutes.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kResolveUDPTimeout);
  const AddrLookup lookup = [](const core::Context& c, std::string_view host) { return LookupHost(c, host); };
  for (const auto& peer : config.Peers) {
    // Two peers with the same endpoint text cost one lookup, since the second finds the entry of
    // the first.
    if (carrier || peer.Endpoint.empty() || IsCarrierRoute(peer.Endpoint) || resolved.udp.contains(peer.Endpoint))
      continue;
    auto addr = resolveUDPWith(ctx, peer.Endpoint, lookup);
    // A failed lookup is stored, not returned, so one bad host name does not end the apply here;
    // the resolvers further down hand out the error when that endpoint is asked for.
    resolved.udp.emplace(peer.Endpoint, addr ? core::Result<std::string>(addr->String()) : core::Fail(addr.error()));
  }
  cancel();
  std::lock_guard lock(mu_);
  return ApplyLocked(config, resolved);
}

core::Result<void> WgctrlApplier::ApplyLocked(const networkpolicy::WGConfig& config, const Resolved& resolved) {
  // Comes before any test of userspace_, so that a device already reported as done is not taken
  // for a running one.
  reapDeadUserspaceLocked();
  if (!ForceUserspace) return applyKernelLocked(config, resolved);
  if (!userspace_) {
    // A kernel WireGuard link or a TUN left behind by an earlier run holds
    // the name; anything else of that name is not ours to delete.
    if (auto r = DeleteTunnelLink(Device); !r) {
      const auto* os = r.error().Find<core::OSError>();
      // An error from the lookup itself is let pass and startup is tried anyway. A ForeignLink or
      // a failed deletion ends the apply, because the name is still taken.
      const bool lookup_failed = os && os->op == "look up link" && !r.error().Find<ForeignLink>();
      if (!lookup_failed)
        return core::Fail(
            core::Wrap(r.error(), fmt::format("zantheraclient: replace kernel {} with userspace device", Device)));
    }
    ZA_RETURN_IF_ERROR(startUserspaceLocked());
  }
  auto link = ensureLinkLocked();
  if (!link && netlink::IsLinkNotFound(link.error())) {
    // The interface went away under a running device (deleted by hand):
    // the device is as good as dead, so it is rebuilt now rather than on
    // the apply after the one that notices.
    core::Logf("level=warn userspace WireGuard interface vanished; rebuilding device={}", Device);
    closeUserspaceLocked();
    ZA_RETURN_IF_ERROR(startUserspaceLocked());
    link = ensureLinkLocked();
  }
  if (!link) {
    if (netlink::IsLinkNotFound(link.error()))
      return core::Fail(core::Wrap(link.error(), fmt::format("zantheraclient: look up {}", Device)));
    return core::Fail(link.error());
  }
  // Peers are configured before the link comes up, and routes come last because Linux refuses a
  // route through an interface that is down.
  ZA_RETURN_IF_ERROR(configureUserspaceLocked(config, resolved));
  ZA_RETURN_IF_ERROR(ensureAddressLocked(*link, config));
  if (auto r = netlink::SetLinkUp(link->index); !r)
    return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: bring {} up", Device)));
  return ensureRoutesLocked(*link, config);
}

void WgctrlApplier::reapDeadUserspaceLocked() {
  // Closing clears userspace_, and that null is what makes the rest of the apply build a new
  // device.
  if (!userspace_ || !userspace_->Done().Done()) return;
  core::Logf("level=warn userspace WireGuard device died; rebuilding it on this apply device={}", Device);
  closeUserspaceLocked();
}

// The control socket goes first, so no UAPI request reaches a device that is closing. With nothing
// running this does nothing, so callers need not check. bind_ and mtu_ stay for the next start.
void WgctrlApplier::closeUserspaceLocked() {
  uapi_.reset();  // stops serving and removes the socket file
  if (userspace_) userspace_->Close();
  userspace_.reset();
  tun_.reset();
}

// Everything is built in locals and the members are set at the very end, so a failed start leaves
// userspace_, uapi_ and tun_ as they were. Each failure after the device exists has to close it
// before returning.
core::Result<void> WgctrlApplier::startUserspaceLocked() {
  auto tun = createPlainTUN(Device, effectiveMTU());
  if (!tun) return core::Fail(core::Wrap(tun.error(), fmt::format("create TUN {} (needs /dev/net/tun)", Device)));
  wg::Logger logger;
  logger.error = [](std::string_view line) { core::Logf("level=error zanthera-wireguard: {}", line); };
  // Without a recorded bind the device gets a plain UDP bind. It is not stored in bind_, so bind_
  // stays null and configureUserspaceLocked takes its plain branch.
  std::shared_ptr<wg::Bind> bind = bind_ ? bind_ : std::shared_ptr<wg::Bind>(NewPlainBind(EchoUDPProbes));
  auto dev = wg::Device::Create(*tun, bind, std::move(logger));
  auto listener = wg::UAPIListener::Open(SocketDir, Device);
  if (!listener) {
    dev->Close();
    return core::Fail(core::Wrap(listener.error(), "open UAPI socket"));
  }
  if (auto r = (*listener)->StartListening(); !r) {
    dev->Close();
    return core::Fail(core::Wrap(r.error(), "listen on UAPI socket"));
  }
  auto server = wg::UAPIServer::Serve(dev, std::move(*listener));
  if (!server) {
    dev->Close();
    return core::Fail(core::Wrap(server.error(), "listen on UAPI socket"));
  }
  if (auto r = dev->Up(); !r) {
    // Same order as closeUserspaceLocked: the server stops before the device closes.
    server->reset();
    dev->Close();
    return core::Fail(core::Wrap(r.error(), "bring userspace device up"));
  }
  userspace_ = std::move(dev);
  uapi_ = std::move(*server);
  tun_ = std::move(*tun);
  if (ForceUserspace)
    core::Logf("level=info userspace WireGuard running for transport switching device={}", Device);
  else
    core::Logf("level=warn kernel WireGuard unavailable; running userspace WireGuard device={}", Device);
  return core::Ok();
}

core::Result<netlink::LinkInfo> WgctrlApplier::ensureLinkLocked() {
  auto link = netlink::LinkByName(Device);
  if (!link) {
    // Not found goes back unwrapped and without a log line, because for the callers it is a cue to
    // rebuild or create the link, not yet a failure.
    if (netlink::IsLinkNotFound(link.error())) return link;
    return core::Fail(core::Wrap(link.error(), fmt::format("zantheraclient: look up {}", Device)));
  }
  const int want = effectiveMTU();
  if (link->mtu != static_cast<uint32_t>(want)) {
    if (auto r = netlink::SetLinkMTU(link->index, static_cast<uint32_t>(want)); !r)
      return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: set {} MTU {}", Device, want)));
    // Keeps the returned copy in step with the kernel, as the link is not read again.
    link->mtu = static_cast<uint32_t>(want);
  }
  return link;
}

core::Result<void> WgctrlApplier::configureUserspaceLocked(const networkpolicy::WGConfig& config,
                                                           const Resolved& resolved) {
  // If the read fails, the text is empty and the keys are taken from that, so the configuration
  // goes ahead without knowledge of existing peers.
  auto current = userspace_->IpcGet();
  // Moved, not copied: the one buffer holding the private key is wiped.
  std::string current_text = current ? std::move(*current) : std::string();
  std::vector<std::string> keys = UserspacePeerKeysFromIPC(current_text);
  wg::WipeString(current_text);
  UAPIEndpointOptions options;
  // A null bind_ makes the cast yield null too, so the plain bind started by default lands in the
  // else branch.
  if (auto* carrier = dynamic_cast<UserspaceCarrierBind*>(bind_.get()))
    options.route_held = [carrier](std::string_view route) { return carrier->HasRoute(route); };
  else  // a plain bind takes UDP addresses only: a carrier route is logged and skipped
    options.route_held = [](std::string_view endpoint) { return !IsCarrierRoute(endpoint); };
  options.resolve_udp = [&resolved](std::string_view endpoint) -> core::Result<std::string> {
    auto it = resolved.udp.find(std::string(endpoint));
    if (it == resolved.udp.end()) return core::Fail("not resolved");
    return it->second;
  };
  auto text = UserspaceUAPIConfig(config, keys, options);
  if (!text) return core::Fail(core::Wrap(text.error(), "zantheraclient"));
  auto r = userspace_->IpcSet(*text);
  // Wiped before the result is checked, so the key material is cleared on the failure path as
  // well.
  wg::WipeString(*text);
  if (!r) return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: configure userspace {}", Device)));
  return core::Ok();
}

core::Result<void> WgctrlApplier::ensureAddressLocked(const netlink::LinkInfo& link,
                                                      const networkpolicy::WGConfig& config) {
  const core::IPPrefix& want = config.Interface.Address;
  const std::string want_text = want.IsValid() ? want.String() : std::string();
  auto addrs = netlink::ListAddrs(link.index);
  if (!addrs) return core::Fail(core::Wrap(addrs.error(), fmt::format("zantheraclient: list addresses on {}", Device)));
  bool present = false;
  for (const auto& a : *addrs) {
    if (a.String() == want_text) {
      present = true;
      continue;
    }
    if (auto r = netlink::DelAddr(link.index, a); !r)
      return core::Fail(
          core::Wrap(r.error(), fmt::format("zantheraclient: remove stale address {} from {}", a.String(), Device)));
  }
  if (!present && want.IsValid())
    if (auto r = netlink::AddAddr(link.index, want); !r)
      return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: assign {} to {}", want_text, Device)));
  return core::Ok();
}

core::Result<void> WgctrlApplier::ensureRoutesLocked(const netlink::LinkInfo& link,
                                                     const networkpolicy::WGConfig& config) {
  // Destinations masked: the kernel holds 10.1.0.0/16 for 10.1.2.3/16, and
  // that is the one spelling compared here.
  std::map<std::string, core::IPPrefix> wanted;
  for (const auto& peer : config.Peers)
    for (const auto& p : peer.MaskedAllowedIPs())
      if (p.IsValid()) wanted.emplace(p.String(), p);
  auto routes = netlink::ListRoutes(link.index);
  if (!routes) return core::Fail(core::Wrap(routes.error(), fmt::format("zantheraclient: list routes on {}", Device)));
  for (const auto& route : *routes) {
    // Skipped before the match, so a wanted default prefix stays in the map and goes through
    // ReplaceRoute on each apply.
    if (!route.dst) continue;  // a default route through the link is the user's
    const std::string text = route.dst->Masked().String();
    // The erase both tests and claims the entry: a second route to the same destination no longer
    // finds it and is deleted as stale.
    if (wanted.erase(text) > 0) continue;
    if (auto r = netlink::DelRoute(link.index, route); !r)
      return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: remove stale route {}", text)));
  }
  for (const auto& [text, prefix] : wanted)
    if (auto r = netlink::ReplaceRoute(link.index, prefix); !r)
      return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: add route {} via {}", text, Device)));
  return core::Ok();
}

// ---- WgctrlApplier: kernel mode ----

core::Result<void> WgctrlApplier::applyKernelLocked(const networkpolicy::WGConfig& config, const Resolved& resolved) {
  // A fallback device from an earlier apply is kept while its interface exists, so userspace_ can
  // be set in this mode too.
  auto link = ensureLinkLocked();
  if (link && !userspace_ && link->kind != "wireguard") {
    // A TUN left behind by an earlier run's fallback device: ours to
    // replace. A link of any other kind is not ours (DeleteTunnelLink
    // refuses it).
    if (auto r = DeleteTunnelLink(Device); !r)
      return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: replace stale {}", Device)));
    // Turns the deletion into a not-found error, so the next block creates the link just as if
    // none had existed.
    link = core::Fail(core::ErrnoErr(ENODEV, "look up link", Device));
  }
  if (!link && netlink::IsLinkNotFound(link.error())) {
    // No link, or the fallback device's interface went away under it.
    closeUserspaceLocked();
    link = createKernelLinkLocked();
  }
  if (!link) return core::Fail(link.error());
  // Tested only now because createKernelLinkLocked may have started the fallback device a moment
  // ago.
  if (userspace_) {
    ZA_RETURN_IF_ERROR(configureUserspaceLocked(config, resolved));
  } else {
    const UDPResolver resolve = [&resolved](std::string_view endpoint) -> core::Result<UDPAddr> {
      auto it = resolved.udp.find(std::string(endpoint));
      if (it == resolved.udp.end()) return core::Fail("not resolved");
      if (!it->second) return core::Fail(it->second.error());
      return UDPAddr::Parse(*it->second);
    };
    ZA_RETURN_IF_ERROR(configureKernelWireGuard(Device, config, EchoUDPProbes, resolve));
  }
  ZA_RETURN_IF_ERROR(ensureAddressLocked(*link, config));
  if (auto r = netlink::SetLinkUp(link->index); !r)
    return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: bring {} up", Device)));
  return ensureRoutesLocked(*link, config);
}

core::Result<netlink::LinkInfo> WgctrlApplier::createKernelLinkLocked() {
  if (auto r = CreateKernelLink(Device, effectiveMTU()); !r) {
    // EOPNOTSUPP is the one error that leads to the fallback; others, such as missing privileges,
    // are returned, since a TUN would only hide them.
    if (core::ErrnoOf(r.error()) != EOPNOTSUPP)
      return core::Fail(core::Wrap(
          r.error(), fmt::format("zantheraclient: create {} (needs NET_ADMIN and WireGuard support)", Device)));
    // No WireGuard in this kernel: the userspace device on a TUN of the
    // same name, with the plain bind (no bind is recorded in this mode).
    if (auto s = startUserspaceLocked(); !s)
      return core::Fail(core::WrapAs(s.error(), fmt::format("zantheraclient: kernel WireGuard unavailable ({}); "
                                                            "userspace fallback: {}",
                                                            r.error().Message(), s.error().Message())));
  }
  // Reads the new link back, whichever kind it is, because the caller needs its index for address
  // and routes.
  auto link = ensureLinkLocked();
  if (!link && netlink::IsLinkNotFound(link.error()))
    return core::Fail(core::Wrap(link.error(), fmt::format("zantheraclient: {} vanished after creation", Device)));
  return link;
}

// A running device was created with the old bind, so it is closed rather than switched; the next
// Apply starts one with the new bind. Null selects the plain bind.
void WgctrlApplier::SetUserspaceBind(std::shared_ptr<wg::Bind> bind) {
  std::lock_guard lock(mu_);
  closeUserspaceLocked();
  bind_ = std::move(bind);
}

void WgctrlApplier::SetUserspaceMTU(int mtu) {
  std::lock_guard lock(mu_);
  mtu_ = mtu;
  // Reaches the running TUN object at once; the interface's own MTU is compared and set by
  // ensureLinkLocked on the next Apply.
  if (tun_) tun_->setMTU(effectiveMTU());
}

core::Result<void> WgctrlApplier::BindUpdate() {
  std::lock_guard lock(mu_);
  // Nothing to republish without a device; one started later is given the bind as it is then.
  if (!userspace_) return core::Ok();
  if (auto r = userspace_->BindUpdate(); !r)
    return core::Fail(core::Wrap(r.error(), fmt::format("zantheraclient: republish {} transport routes", Device)));
  return core::Ok();
}

// The text includes the interface's private key, so callers must treat it as a secret.
core::Result<std::string> WgctrlApplier::UserspaceIPC() {
  std::lock_guard lock(mu_);
  if (!userspace_) return core::Fail("userspace WireGuard device is not running");
  return userspace_->IpcGet();
}

// ---- LinuxUserspaceApplier ----

LinuxUserspaceApplier::LinuxUserspaceApplier(std::unique_ptr<WgctrlApplier> core, ProtectFunc protect,
                                             CarrierBindFactory factory)
    : core_(std::move(core)), protect_(std::move(protect)), factory_(std::move(factory)) {}

UserspaceBindSpec LinuxUserspaceApplier::carrierSpec(const networkpolicy::WGConfig& config) {
  UserspaceBindSpec spec = pool_.Spec(config);
  spec.Protect = protect_;
  return spec;
}

// Three cases: no bind yet, so one is created; a changed key, so the live bind is converged
// without restarting the device; the same key, so credentials alone are refreshed. bindKey_ and
// mtu_ are used without a lock, so calls must not overlap.
core::Result<void> LinuxUserspaceApplier::Apply(const networkpolicy::WGConfig& config) {
  UserspaceBindSpec spec = carrierSpec(config);
  std::shared_ptr<wg::Bind> bind = bind_.load();
  const bool had_bind = bind != nullptr;
  // False for a first bind, because the creation branch sets the MTU itself.
  const bool mtu_changed = had_bind && mtu_ != spec.MTU;
  if (!bind) {
    auto created = NewUserspaceBind(factory_, spec);
    if (!created) return core::Fail(core::Wrap(created.error(), "create transport bind"));
    bind = *created;
    bindKey_ = spec.Key;
    mtu_ = spec.MTU;
    bind_.store(bind);
    // Both calls precede core_->Apply, which starts the device and reads the MTU and bind at that
    // point.
    core_->SetUserspaceMTU(spec.MTU);
    core_->SetUserspaceBind(bind);
  } else if (bindKey_ != spec.Key) {
    auto change = ConvergeUserspaceBind(*bind, spec);
    // Runs even when convergence also reported an error, so that routes which were added get
    // published.
    if (change.added) ZA_RETURN_IF_ERROR(core_->BindUpdate());
    if (change.error) {
      // bindKey_ keeps its old value here: going from key A to B with an error leaves A, so the
      // next Apply for B sees a difference and converges again. The apply itself still goes on.
      core::Logf("transport routes partially converged: {}", change.error->Message());
    } else {
      core::Logf("transport topology change ({} -> {}): converged on the live tunnel", core::Quote(bindKey_),
                 core::Quote(spec.Key));
      bindKey_ = spec.Key;
    }
  } else {
    RefreshUserspaceCredentials(*bind, spec);
  }
  if (mtu_changed) {
    core_->SetUserspaceMTU(spec.MTU);
    mtu_ = spec.MTU;
  }
  // Has to come before core_->Apply, which asks a carrier bind through HasRoute which routes it
  // holds.
  SyncUserspaceBindRoutes(*bind, config);
  return core_->Apply(config);
}

void LinuxUserspaceApplier::RefreshWGTLS(const networkpolicy::WGConfig& config) {
  UserspaceBindSpec spec = carrierSpec(config);
  // Before the first Apply there is no bind and nothing is refreshed; that Apply creates the bind
  // from its own spec.
  if (auto bind = bind_.load()) RefreshUserspaceCredentials(*bind, spec);
}

core::Result<void> LinuxUserspaceApplier::PrepareEndpoint(const core::Context& ctx, std::string_view endpoint) {
  // The temporary shared_ptr from load() lives until the call returns, so the raw pointer stays
  // valid throughout; it is null before the first Apply.
  return PrepareUserspaceEndpoint(ctx, bind_.load().get(), endpoint);
}

StreamSessionRefresh LinuxUserspaceApplier::RefreshStreamSession(const core::Context& ctx, std::string_view endpoint) {
  return RefreshUserspaceStreamSession(ctx, bind_.load().get(), endpoint);
}

std::optional<uint64_t> LinuxUserspaceApplier::StreamSessionGeneration(std::string_view endpoint) {
  return UserspaceStreamSessionGeneration(bind_.load().get(), endpoint);
}

core::Result<void> LinuxUserspaceApplier::RebindUserspace() {
  // No bind, or one that is not a carrier, has no underlay to rebind here and counts as success.
  if (auto* carrier = dynamic_cast<UserspaceCarrierBind*>(bind_.load().get())) carrier->RebindUnderlay();
  return core::Ok();
}

std::vector<clientstate::CarrierDial> LinuxUserspaceApplier::CarrierDials() {
  if (auto* carrier = dynamic_cast<UserspaceCarrierBind*>(bind_.load().get())) return carrier->CarrierDials();
  return {};
}

core::Result<std::string> LinuxUserspaceApplier::UserspaceIPC() { return core_->UserspaceIPC(); }

// Passing null makes the core close the running device and its control socket.
void LinuxUserspaceApplier::Detach() { core_->SetUserspaceBind(nullptr); }

}  // namespace zanthera::zantheraclient

/*
 * Lets a WireGuard device address peers by route name while the packets travel as plain UDP. On
 * the way out, ParseEndpoint pairs a name with the UDP endpoint of its server, and Send unwraps
 * that pair. On the way in, the receivers wrapped by Open look up the sender's address and put the
 * route name back. SetRoutes decides which names exist; ParseEndpoint and SetActiveRoutes decide
 * which of them are active. Both sets sit behind one mutex, since device and test threads may use
 * them at once.
 */
#pragma once
// RouteBind: a carrier bind for the applier's tests. Every route name maps
// to its Server, reached over plain UDP through the platform's UDP bind, so
// a real WireGuard peer (wireguard-go) answers while the device only ever
// sees route names as endpoints. It also records what the applier asked of
// it. Thread-safe.
//
//   std::shared_ptr<RouteBind> made;
//   LinuxUserspaceApplier a(std::move(core), {}, RouteBindFactory(&made));

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "device/state/carrier_outage.h"
#include "device/tunnel/applier/applier_bind.h"

namespace zanthera::zantheraclient {

class RouteEndpoint final : public platform::wireguard::Endpoint {
 public:
  RouteEndpoint(std::string route, platform::wireguard::EndpointPtr inner)
      : route_(std::move(route)), inner_(std::move(inner)) {}
  void ClearSrc() override { inner_->ClearSrc(); }
  std::string SrcToString() const override { return inner_->SrcToString(); }
  core::IPAddr SrcIP() const override { return inner_->SrcIP(); }
  core::IPAddr DstIP() const override { return inner_->DstIP(); }
  std::string DstToString() const override { return route_; }
  std::vector<uint8_t> DstToBytes() const override { return {route_.begin(), route_.end()}; }
  // Send needs this, because the UDP bind can only work with an endpoint it made itself.
  const platform::wireguard::EndpointPtr& Inner() const { return inner_; }

 private:
  std::string route_;
  platform::wireguard::EndpointPtr inner_;
};

// The mutex is not recursive, so a method that holds it must not call another one that locks, such
// as HasRoute, Update or RouteOf. Calls into the UDP bind are made without it.
class RouteBind final : public UserspaceCarrierBind {
 public:
  // Goes through SetRoutes, so SetRoutesCalls() is already 1 on a new bind. No route is active
  // yet.
  explicit RouteBind(const UserspaceBindSpec& spec) { (void)SetRoutes(spec); }

  // The requested port is ignored: passing 0 lets the system choose a free one, and the caller
  // learns it from the result. A failed open is not counted in Opens().
  core::Result<platform::wireguard::BindOpen> Open(uint16_t) override {
    ZA_ASSIGN_OR_RETURN(platform::wireguard::BindOpen opened, udp_->Open(0));
    for (auto& recv : opened.receivers) {
      // `inner` copies the original receiver before the assignment replaces it, otherwise the
      // wrapper would call itself. The wrapper also holds `this`, so the bind must outlive its
      // receivers. The inner call may block and runs without the mutex, so control calls can
      // proceed meanwhile.
      recv = [this, inner = recv](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<platform::wireguard::EndpointPtr> eps) -> core::Result<size_t> {
        auto n = inner(bufs, sizes, eps);
        if (!n) return n;
        for (size_t i = 0; i < *n; ++i)
          if (auto route = RouteOf(eps[i]->DstToString()); !route.empty())
            eps[i] = std::make_shared<RouteEndpoint>(route, eps[i]);
        return n;
      };
    }
    std::lock_guard lock(mu_);
    ++opens_;
    return opened;
  }
  core::Result<void> Close() override { return udp_->Close(); }
  core::Result<void> SetMark(uint32_t) override { return core::Ok(); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                          const platform::wireguard::EndpointPtr& ep) override {
    // The cast yields null for a plain UDP endpoint and for a null one, so both end in the error
    // below.
    auto* r = dynamic_cast<RouteEndpoint*>(ep.get());
    if (!r) return core::Fail("wghybrid: endpoint is not a Transport Gateway route");
    return udp_->Send(bufs, r->Inner());
  }
  // Besides looking the name up, this marks the route active, so configuring a peer with it is
  // enough for its replies to be recognised. The returned endpoint keeps the server known now; a
  // later Update affects only endpoints parsed after it.
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override {
    std::string server;
    {
      std::lock_guard lock(mu_);
      auto it = servers_.find(std::string(text));
      if (it == servers_.end())
        return core::Fail(fmt::format("wghybrid: unknown Transport Gateway route {}", core::Quote(text)));
      // Copied out so that the address can be parsed after the lock is released.
      server = it->second;
      active_.insert(std::string(text));
    }
    ZA_ASSIGN_OR_RETURN(auto inner, udp_->ParseEndpoint(server));
    return platform::wireguard::EndpointPtr(std::make_shared<RouteEndpoint>(std::string(text), inner));
  }
  size_t BatchSize() const override { return 1; }

  // Replaces the whole route table. With a, b and q known and a and c given, `added` becomes true
  // because of c, and b and q also leave the active set. A new route starts inactive.
  RoutesChange SetRoutes(const UserspaceBindSpec& spec) override {
    std::lock_guard lock(mu_);
    ++set_routes_;
    RoutesChange change;
    std::map<std::string, std::string> next;
    for (const auto& [name, s] : spec.WGTLS) next[name] = s.Server;
    for (const auto& [name, s] : spec.WGQUIC) next[name] = s.Server;
    // Must run before servers_ is overwritten below, since it compares the new names with the old
    // table.
    for (const auto& [name, _] : next) change.added |= !servers_.contains(name);
    // erase returns the following iterator, so the loop steps forward by itself only when it keeps
    // an entry.
    for (auto it = active_.begin(); it != active_.end();) it = next.contains(*it) ? std::next(it) : active_.erase(it);
    servers_ = std::move(next);
    protected_ = static_cast<bool>(spec.Protect);
    return change;
  }
  // Replaces the active set rather than adding to it. Names that are not in the table are skipped
  // without an error.
  void SetActiveRoutes(const std::vector<std::string>& routes) override {
    std::lock_guard lock(mu_);
    active_.clear();
    for (const auto& r : routes)
      if (servers_.contains(r)) active_.insert(r);
  }
  // Of the new credentials only the server address is kept, so that is all a test can check,
  // through ServerOf.
  core::Result<void> UpdateWGTLS(std::string_view route, const StreamRouteSpec& s, const ProtectFunc&) override {
    return Update(route, s.Server);
  }
  core::Result<void> UpdateWGQUIC(std::string_view route, const DatagramRouteSpec& s, const ProtectFunc&) override {
    return Update(route, s.Server);
  }
  bool HasRoute(std::string_view route) const override {
    std::lock_guard lock(mu_);
    return servers_.contains(std::string(route));
  }
  // Only checks that the route is known and idle. It does not activate it, so preparing the same
  // route twice succeeds.
  core::Result<void> PrepareCarrier(const core::Context&, std::string_view route) override {
    std::lock_guard lock(mu_);
    if (!servers_.contains(std::string(route)))
      return core::Fail(fmt::format("wghybrid: unknown carrier route {}", core::Quote(route)));
    if (active_.contains(std::string(route)))
      return core::Fail(fmt::format("wghybrid: carrier route {} is already active", core::Quote(route)));
    return core::Ok();
  }
  // One generation counter serves all routes: the first refresh goes from 1 to 2, and every active
  // route then reports 2. An inactive route gets an error and leaves the counter alone.
  StreamSessionRefresh RefreshStreamSession(const core::Context&, std::string_view route) override {
    std::lock_guard lock(mu_);
    if (!active_.contains(std::string(route)))
      return {{}, core::Err(fmt::format("wghybrid: stream route {} is not active", core::Quote(route)))};
    StreamSessionRefresh r;
    r.transition.BeforeGeneration = generation_;
    r.transition.AfterGeneration = ++generation_;
    return r;
  }
  std::optional<uint64_t> StreamSessionGeneration(std::string_view route) override {
    std::lock_guard lock(mu_);
    if (!active_.contains(std::string(route))) return std::nullopt;
    return generation_;
  }
  // Counted only; the UDP socket is left as it is.
  void RebindUnderlay() override {
    std::lock_guard lock(mu_);
    ++rebinds_;
  }
  // Lists every known route, active or not, and reports each as connected.
  std::vector<clientstate::CarrierDial> CarrierDials() override {
    std::lock_guard lock(mu_);
    std::vector<clientstate::CarrierDial> out;
    for (const auto& [name, _] : servers_)
      out.push_back({.route = name, .carrier = name.starts_with("quic://") ? "wg_quic" : "wg_tls", .connected = true});
    return out;
  }

  // What the applier did.
  std::set<std::string> Active() const {
    std::lock_guard lock(mu_);
    return active_;
  }
  std::string ServerOf(const std::string& route) const {
    std::lock_guard lock(mu_);
    auto it = servers_.find(route);
    return it == servers_.end() ? "" : it->second;
  }
  int SetRoutesCalls() const {
    std::lock_guard lock(mu_);
    return set_routes_;
  }
  int Opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int Rebinds() const {
    std::lock_guard lock(mu_);
    return rebinds_;
  }
  bool Protected() const {
    std::lock_guard lock(mu_);
    return protected_;
  }

 private:
  // Changes a known route only and never adds one. It takes the lock itself, so callers must not
  // hold it.
  core::Result<void> Update(std::string_view route, const std::string& server) {
    std::lock_guard lock(mu_);
    auto it = servers_.find(std::string(route));
    if (it == servers_.end()) return core::Fail(fmt::format("wghybrid: unknown route {}", core::Quote(route)));
    it->second = server;
    return core::Ok();
  }
  // Compares text, so a server must be written just as the UDP endpoint prints it, as "ip:port".
  // Two routes may share a server; the active one is chosen, or the first by name if both are
  // active.
  std::string RouteOf(const std::string& addr) const {
    std::lock_guard lock(mu_);
    // Inactive routes receive nothing, as in the hybrid bind.
    for (const auto& [name, server] : servers_)
      if (server == addr && active_.contains(name)) return name;
    return {};
  }

  std::shared_ptr<platform::wireguard::Bind> udp_ = platform::wireguard::NewUdpBind();
  mutable std::mutex mu_;
  std::map<std::string, std::string> servers_;  // guarded by mu_: route -> "ip:port"
  std::set<std::string> active_;                // guarded by mu_
  uint64_t generation_ = 1;                     // guarded by mu_
  int set_routes_ = 0;                          // guarded by mu_
  int opens_ = 0;                               // guarded by mu_
  int rebinds_ = 0;                             // guarded by mu_
  bool protected_ = false;                      // guarded by mu_
};

// Builds RouteBinds and keeps the last one in *made. With no route at all it
// fails as the hybrid bind does.
inline CarrierBindFactory RouteBindFactory(std::shared_ptr<RouteBind>* made) {
  // The factory keeps the raw `made` pointer, so the variable it points to must live as long as
  // the factory may be called.
  return [made](const UserspaceBindSpec& spec) -> core::Result<std::shared_ptr<UserspaceCarrierBind>> {
    // Checked before anything is built, so on failure *made keeps its earlier value.
    if (spec.WGTLS.empty() && spec.WGQUIC.empty()) return core::Fail("wghybrid: no Transport Gateway routes");
    auto b = std::make_shared<RouteBind>(spec);
    *made = b;
    // The test and the applier share ownership of one object, so the test can still read its
    // records after the applier lets go.
    return std::shared_ptr<UserspaceCarrierBind>(b);
  };
}

}  // namespace zanthera::zantheraclient

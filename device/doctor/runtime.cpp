#include "device/doctor/runtime.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "device/bundle/scrub.h"
#include "device/doctor/egress_probe.h"
#include "device/doctor/local_dial.h"
#include "device/path/assembly.h"
#include "device/routing/profile_store.h"
#include "device/session/session.h"
#include "device/state/snapshot_store.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/control_client.h"
#include "device/tunnel/control/identity.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientdoctor {

namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

constexpr auto kProxyConnectLimit = 2s;
constexpr auto kOutboundExchangeLimit = 8s;
constexpr auto kDocumentFetchLimit = 10s;

constexpr char kNotRegistered[] = "this device is not registered";
constexpr char kNoSessionFile[] = "no session on file names the control plane (`zanthera login`)";
constexpr char kSessionNamesNoControl[] = "the session file does not name the control plane (`zanthera login`)";
constexpr char kFetchFailed[] = "cannot fetch the network document from the control plane";
constexpr char kNoEgress[] = "no worker in this workspace publishes an egress endpoint";

// "host:port" as a dial target and as users read it (IPv6 in brackets).
std::string HostPortText(const std::string& host, const std::string& port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

// The proxy the environment gives for a URL of `scheme`, or none (also for
// a variable that does not parse: no client would use it).
std::optional<std::string> EnvProxyFor(std::string_view scheme) {
  auto proxy = clientcontrol::Transport::EnvironmentProxy(fmt::format("{}://{}:443/", scheme, kEnvProxyProbeHost));
  if (!proxy) return std::nullopt;
  return *proxy;
}

std::string TierName(v1::RoutingMode mode) {
  switch (mode) {
    case v1::ROUTING_MODE_GLOBAL:
      return "global";
    case v1::ROUTING_MODE_DIRECT:
      return "direct";
    case v1::ROUTING_MODE_REGION_SMART:
      return "smart";
    default:
      return "unset";
  }
}

// WireGuard rejects a session this long after its handshake; an older one
// proves nothing about the path now.
constexpr auto kHandshakeFresh = 180s;

// Whether the snapshot shows the selected carrier connected (when the
// daemon lists its carriers: one of the selected kind, or of any kind when
// it lists none of that kind) and data moving through it: a handshake
// within kHandshakeFresh, or bytes received.
bool CarrierCarrying(const clientstate::Snapshot& s, core::WallTime now) {
  if (!s.carriers.empty()) {
    const bool kind_listed = std::any_of(s.carriers.begin(), s.carriers.end(),
                                         [&](const clientstate::CarrierDial& d) { return d.carrier == s.transport; });
    const bool connected = std::any_of(s.carriers.begin(), s.carriers.end(), [&](const clientstate::CarrierDial& d) {
      return d.connected && (!kind_listed || d.carrier == s.transport);
    });
    if (!connected) return false;
  }
  const int64_t now_unix = core::UnixSeconds(now);
  const bool fresh_handshake = s.last_handshake_unix > 0 && s.last_handshake_unix <= now_unix + 1 &&
                               now_unix - s.last_handshake_unix <= kHandshakeFresh.count();
  return fresh_handshake || s.tunnel_rx_bytes > 0;
}

Document WhyOnly(std::string why) {
  Document d;
  d.Why = std::move(why);
  return d;
}

}  // namespace

core::Seam<std::string()> OutboundEchoHost{[] { return std::string(kIPEchoHost); }};

core::Seam<std::string()> SysClassNet{[] { return std::string("/sys/class/net"); }};

Check MakeCheck(std::string name, agent::v1::CheckStatus status, std::string detail, std::string hint) {
  Check c;
  c.set_name(std::move(name));
  c.set_status(status);
  c.set_detail(std::move(detail));
  c.set_hint(std::move(hint));
  return c;
}

std::optional<Check> Runtime::EnvProxyCheck(bool hook_installed, bool terminal) const {
  std::optional<std::string> own, foreign;
  for (std::string_view scheme : {"http", "https"}) {
    auto proxy = EnvProxyFor(scheme);
    if (!proxy) continue;
    (Transport.IsOwnEngineProxy(proxy) ? own : foreign) = std::move(proxy);
  }
  if (own) {
    auto hp = clientcontrol::ProxyAddress(*own);
    std::string target = HostPortText(hp.host, hp.port);
    if (CanConnect(core::Background(), target, kProxyConnectLimit)) {
      return MakeCheck(
          "env-proxy", CHECK_STATUS_OK,
          fmt::format("HTTP(S)_PROXY in this shell points at the engine ({}), which is listening", target));
    }
    return MakeCheck("env-proxy", CHECK_STATUS_WARN,
                     fmt::format("HTTP(S)_PROXY in this shell points at {} but nothing is listening there", target),
                     fmt::format("terminal apps honoring it are offline — `{}` brings the engine back, or clear the "
                                 "variable; zanthera's own commands already skip it",
                                 ConnectCommand));
  }
  if (!hook_installed || !terminal) return std::nullopt;
  if (foreign) {
    auto hp = clientcontrol::ProxyAddress(*foreign);
    return MakeCheck(
        "env-proxy", CHECK_STATUS_WARN,
        "terminal tools here are set up to use Zanthera, but this shell's HTTP(S)_PROXY points at " +
            HostPortText(hp.host, hp.port),
        "Zanthera yields to a proxy you already set rather than overwriting it; unset it to hand this shell back");
  }
  return MakeCheck("env-proxy", CHECK_STATUS_WARN,
                   "terminal tools here are set up to use Zanthera, but this terminal is not using it",
                   "it opened before the setting, or while Zanthera was stopped — open a new terminal, or run `eval "
                   "\"$(zanthera shell-proxy env)\"` in this one");
}

std::optional<Check> Runtime::OutboundCheck(const std::string& state_dir, int port) const {
  auto profile = clientrouting::ProfileStore{.Dir = state_dir}.Load();
  if (!profile) return std::nullopt;
  auto conn = DialTCP(core::Background(), fmt::format("127.0.0.1:{}", port), kProxyConnectLimit);
  if (!conn) return std::nullopt;
  auto ip = OutboundIPVia(**conn, kOutboundExchangeLimit, kConnectivityUserAgent, OutboundEchoHost());
  (*conn)->Close();
  if (!ip) {
    // Only a proxy that carried the probe out proves proxied traffic
    // healthy: its CONNECT answered 200 and then something of the echo's
    // answer came back, however wrong it was (that merely hides the
    // label). A CONNECT accepted and then silent carried nothing, which is
    // a failure of the proxy path as a refused CONNECT is.
    const auto* failure = ip.error().Find<OutboundIPFailure>();
    if (failure && failure->Side == OutboundSide::kEcho && failure->Heard) {
      return MakeCheck("outbound", CHECK_STATUS_OK,
                       "proxied traffic is healthy; its public IP label is unavailable: " + ip.error().Message());
    }
    return MakeCheck("outbound", CHECK_STATUS_WARN,
                     "the local proxy did not carry the probe out: " + ip.error().Message());
  }
  return MakeCheck(
      "outbound", CHECK_STATUS_OK,
      fmt::format("proxied traffic exits at {} ({} tier)", clientbundle::MaskIP(*ip), TierName((*profile)->mode())));
}

Document Runtime::FetchDocument(const core::Context& ctx, const std::string& state_dir) const {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir || !dir->Lstat(zantheraclient::kIdentityFile)) return WhyOnly(kNotRegistered);
  auto id = zantheraclient::LoadOrCreate(state_dir);
  if (!id || id->WorkerID.empty()) return WhyOnly(kNotRegistered);
  auto data = dir->ReadFile(clientsession::kSessionFile);
  if (!data) return WhyOnly(kNoSessionFile);
  auto session = clientsession::DecodeSession(*data);
  if (!session || session->ControlURL.empty()) return WhyOnly(kSessionNamesNoControl);

  // The device speaks as itself: no token of the session is used.
  auto [fetch_ctx, cancel] = core::WithTimeout(ctx, kDocumentFetchLimit);
  auto identity = std::make_shared<zantheraclient::Identity>(*id);
  zantheraclient::Client cp(Transport.Client(), session->ControlURL, identity);
  auto reply = cp.FetchDeviceConfig(fetch_ctx, 0, "", nullptr, Version, {}, true);
  cancel();
  if (!reply) return WhyOnly(kFetchFailed);
  Document d;
  auto response = std::make_shared<const v1::GetNetworkConfigResponse>(std::move(*reply));
  if (response->has_config()) d.Config = std::shared_ptr<const v1::NetworkConfig>(response, &response->config());
  d.Response = std::move(response);
  d.Self = identity->WorkerID;
  return d;
}

std::pair<networkpolicy::AddrPort, std::string> Runtime::WorkerEgress(const Document& doc) const {
  if (!doc.Config) return {{}, doc.Why};
  if (auto egress = networkpolicy::WorkerEgressFor(*doc.Config, doc.Self)) return {*egress, ""};
  return {{}, kNoEgress};
}

std::optional<Check> Runtime::TransportCheck(const std::string& state_dir, const DocumentGetter&) const {
  auto s = clientstate::SnapshotStore(state_dir, SnapshotMaxAge).ReadFresh(core::WallNow());
  if (!s || s->transport.empty()) return std::nullopt;
  std::string label = core::ToUpperASCII(s->transport);
  if (!s->endpoint_host.empty() && s->endpoint_port != 0) {
    std::string endpoint = clientpath::MaskedEndpoint(s->endpoint_host, static_cast<uint16_t>(s->endpoint_port));
    if (std::string edge = clientpath::EdgeRegionLabel(s->edge_region); !edge.empty()) {
      endpoint = edge + " (" + endpoint + ")";
    }
    label += " via " + endpoint;
  }
  if (s->network_up) {
    if (s->connection_state == "connecting" || s->connection_state == "reconnecting") {
      return MakeCheck("transport", CHECK_STATUS_WARN,
                       label + " is selected while the connection is being established");
    }
    // The device being up says nothing of the carrier: it carries the
    // tunnel only while the daemon has it connected and data moves.
    if (CarrierCarrying(*s, core::WallNow())) {
      return MakeCheck("transport", CHECK_STATUS_OK, label + " is carrying the tunnel");
    }
  }
  return MakeCheck("transport", CHECK_STATUS_WARN, label + " is selected and waiting for a handshake",
                   "the daemon rotates candidates automatically; re-run doctor if the tunnel does not establish");
}

std::pair<uint64_t, bool> Runtime::RXPackets(const std::string& iface) const {
  // An interface name is one path element; anything else names no counter.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") return {0, false};
  // sysfs reports every attribute as 4096 bytes long and reaches it
  // through the class directory's links, so it is read as a plain stream.
  std::ifstream in(SysClassNet() + "/" + iface + "/statistics/rx_packets");
  std::string data(32, '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size())) && in.gcount() == 0) return {0, false};
  data.resize(static_cast<size_t>(in.gcount()));
  auto n = core::ParseDecimal<uint64_t>(core::TrimSpace(data));
  if (!n) return {0, false};
  return {*n, true};
}

}  // namespace zanthera::clientdoctor

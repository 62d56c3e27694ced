/*
 * Turns a WireGuard configuration into the set text of a userspace device, and the device's get
 * text into peer statistics. On the way out, UserspaceUAPIConfig starts from the keys the device
 * holds now, which UserspacePeerKeysFromIPC reads from a get text, and uses departedPeerKeys to
 * decide the removals. On the way back, ParseUAPIPeers supplies the readers that take an applier.
 * Separately, BuildUserspaceBindSpec collects one configuration's carrier routes, and CarrierPool
 * merges them with those of earlier calls, the one state kept here between calls.
 */
#include "device/tunnel/applier/wg_control.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/log.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/udp_echo.h"
#include "platform/wireguard/crypto.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;

// Calls `fn` with the key and value of every "key=value" line of a control
// text, white space around the line trimmed; lines without "=" are skipped.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  // A last line without a newline is still handled: the search gives npos, substr takes the whole
  // rest, and the text becomes empty, which ends the loop.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = core::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Splits at the first "=" only, so a value may contain more of them: "a=b=c" gives key "a" and
    // value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    fn(line.substr(0, eq), line.substr(eq + 1));
  }
}

// An effective MTU as the specification counts it: 0 is the default.
int EffectiveMTU(uint32_t mtu) {
  // The cap comes before the cast because a value above the range of int could turn negative and
  // then win every minimum taken over it.
  return mtu == 0 ? kDefaultTunnelMTU : static_cast<int>(std::min<uint32_t>(mtu, 65535));
}

// Returns an empty string on failure and puts the reason in `why`, which is not touched on
// success.
std::string DefaultResolve(std::string_view endpoint, std::string* why) {
  auto addr = resolveUDP(endpoint);
  if (!addr) {
    *why = addr.error().Message();
    return {};
  }
  return addr->String();
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole string and fit T, so "12x", an empty string and an overflowing
  // value all fail, with `out` left as it was.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

// Looks at the prefix alone; the rest of the name is not checked here.
bool IsCarrierRoute(std::string_view endpoint) {
  return endpoint.starts_with(kStreamRoutePrefix) || endpoint.starts_with(kDatagramRoutePrefix);
}

std::string carrierBindKey(const std::map<std::string, StreamRouteSpec>& streams,
                           const std::map<std::string, DatagramRouteSpec>& datagrams) {
  std::vector<std::string_view> names;
  for (const auto& [name, _] : streams) names.push_back(name);
  for (const auto& [name, _] : datagrams) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string key;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator keeps different sets apart: without it the names "ab", "c" and "a", "bc" would
    // give the same key.
    if (i > 0) key.push_back('\0');
    key += names[i];
  }
  return key;
}

UserspaceBindSpec BuildUserspaceBindSpec(const networkpolicy::WGConfig& config) {
  UserspaceBindSpec spec;
  for (const auto& peer : config.Peers) {
    for (const auto& [name, e] : peer.WGTLSEndpoints) {
      // Runs before the completeness check so that a skipped entry still lowers the MTU. The
      // specification starts at 1420, so an entry of 1380 gives 1380 while one of 1500 changes
      // nothing.
      spec.MTU = std::min(spec.MTU, EffectiveMTU(e.EffectiveMTU));
      if (e.Server.empty() || e.ServerName.empty() || e.CarrierPassword.empty() || e.RouteTicket.empty()) continue;
      spec.WGTLS[name] = StreamRouteSpec{.ProfileID = e.ProfileID,
                                         .Server = e.Server,
                                         .ServerName = e.ServerName,
                                         .CarrierPassword = e.CarrierPassword,
                                         .RouteTicket = e.RouteTicket,
                                         .StrictMode = e.StrictMode};
    }
    for (const auto& [name, e] : peer.WGQUICEndpoints) {
      spec.MTU = std::min(spec.MTU, EffectiveMTU(e.EffectiveMTU));
      if (e.Server.empty() || e.ServerName.empty() || e.CarrierPassword.empty() || e.RouteTicket.empty()) continue;
      spec.WGQUIC[name] = DatagramRouteSpec{.ProfileID = e.ProfileID,
                                            .Server = e.Server,
                                            .ServerName = e.ServerName,
                                            .CarrierPassword = e.CarrierPassword,
                                            .SalamanderPassword = e.SalamanderPassword,
                                            .RouteTicket = e.RouteTicket};
    }
  }
  spec.Key = carrierBindKey(spec.WGTLS, spec.WGQUIC);
  return spec;
}

UserspaceBindSpec CarrierPool::Spec(const networkpolicy::WGConfig& config) {
  UserspaceBindSpec built = BuildUserspaceBindSpec(config);
  // The first call seeds the pool's MTU. Starting from the field's initial 0, the minimum below
  // would stay 0 for good.
  if (!started_) {
    started_ = true;
    mtu_ = built.MTU;
  }
  // Overwrites settings under a known name and adds new names, but erases none. Fresh passwords or
  // tickets therefore reach the bind while the key, built from names alone, stays equal.
  for (auto& [name, s] : built.WGTLS) tls_[name] = s;
  for (auto& [name, s] : built.WGQUIC) quic_[name] = s;
  mtu_ = std::min(mtu_, built.MTU);
  UserspaceBindSpec out;
  out.WGTLS = tls_;
  out.WGQUIC = quic_;
  out.MTU = mtu_;
  out.Key = carrierBindKey(out.WGTLS, out.WGQUIC);
  return out;
}

std::vector<std::string> departedPeerKeys(const networkpolicy::WGConfig& config,
                                          const std::vector<std::string>& current_keys) {
  if (current_keys.empty()) return {};
  std::set<std::string> wanted;
  for (const auto& peer : config.Peers) {
    // Configured keys are base64 and the device's are hex, so both sides are compared as hex. A
    // key that does not decode is passed over here; UserspaceUAPIConfig reports it when it reaches
    // that peer.
    auto key = wg::KeyFromBase64(peer.PublicKey);
    if (key) wanted.insert(wg::KeyToHex(*key));
  }
  std::vector<std::string> out;
  // Lower-cases for the comparison only; the result keeps the spelling it was given.
  for (const auto& k : current_keys)
    if (!wanted.contains(core::ToLowerASCII(k))) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> UserspacePeerKeysFromIPC(std::string_view text) {
  std::vector<std::string> keys;
  ForEachLine(text, [&](std::string_view k, std::string_view v) {
    if (k == "public_key") keys.push_back(core::ToLowerASCII(v));
  });
  return keys;
}

core::Result<std::string> UserspaceUAPIConfig(const networkpolicy::WGConfig& config,
                                              const std::vector<std::string>& current_keys,
                                              const UAPIEndpointOptions& options) {
  // The order of the text matters: device settings come before the first "public_key=", since each
  // line after one belongs to that peer. Any key failure returns an error instead of a partly
  // built text.
  std::string out;
  auto priv = wg::KeyFromBase64(config.Interface.PrivateKey);
  if (!priv) return core::Fail(core::Wrap(priv.error(), "parse private key"));
  out += "private_key=" + wg::KeyToHex(*priv) + "\n";
  // Wipes the decoded key as soon as its hex form has been written.
  wg::Wipe(std::span<uint8_t>(priv->data(), priv->size()));
  if (config.Interface.ListenPort != 0) out += fmt::format("listen_port={}\n", config.Interface.ListenPort);
  for (const auto& k : departedPeerKeys(config, current_keys)) out += "public_key=" + k + "\nremove=true\n";
  for (const auto& peer : config.Peers) {
    auto key = wg::KeyFromBase64(peer.PublicKey);
    if (!key)
      return core::Fail(core::WrapAs(
          key.error(), fmt::format("peer {} has an unparseable key: {}", peer.NodeRef, key.error().Message())));
    out += "public_key=" + wg::KeyToHex(*key) + "\n";
    // Must precede the prefixes: it clears the peer's old list, and the lines after it fill the
    // new one.
    out += "replace_allowed_ips=true\n";
    for (const auto& p : peer.MaskedAllowedIPs()) out += "allowed_ip=" + p.String() + "\n";
    if (!peer.Endpoint.empty()) {
      // Asked before the kind of endpoint is looked at, so a carrier bind can also turn down UDP
      // endpoints, and no lookup is spent on them.
      if (options.route_held && !options.route_held(peer.Endpoint)) {
        core::Logf("peer {} endpoint {} is not a route of the transport bind; configuring peer without it",
                   peer.NodeRef, core::Quote(peer.Endpoint));
      } else if (IsCarrierRoute(peer.Endpoint)) {
        out += "endpoint=" + peer.Endpoint + "\n";
      } else {
        std::string why;
        std::string resolved;
        if (options.resolve_udp) {
          auto r = options.resolve_udp(peer.Endpoint);
          if (r)
            resolved = *r;
          else
            why = r.error().Message();
        } else {
          resolved = DefaultResolve(peer.Endpoint, &why);
        }
        // An empty result stands for failure in both branches above. The peer is still configured,
        // only without this line.
        if (!resolved.empty())
          out += "endpoint=" + resolved + "\n";
        else
          core::Logf("peer {} endpoint {} unresolvable; configuring peer without it: {}", peer.NodeRef,
                     core::Quote(peer.Endpoint), why);
      }
    }
    if (peer.PersistentKeepalive != 0)
      out += fmt::format("persistent_keepalive_interval={}\n", peer.PersistentKeepalive);
  }
  return out;
}

UAPIPeers ParseUAPIPeers(std::string_view text) {
  UAPIPeers result;
  // Points at the peer that the following lines describe. A push_back may move the elements, so
  // the pointer is taken anew right after each one.
  PeerStat* current = nullptr;
  ForEachLine(text, [&](std::string_view k, std::string_view v) {
    if (k == "public_key") {
      std::vector<uint8_t> key(v.size() / 2);
      if (v.size() % 2 == 0 && !v.empty() && core::HexDecode(v, key)) {
        result.peers.push_back(PeerStat{.PublicKey = std::move(key)});
        current = &result.peers.back();
      } else {
        // Lines after an unreadable key must not be credited to the peer before it, so they are
        // dropped until the next good key.
        current = nullptr;
      }
      return;
    }
    if (k == "errno") {
      // Parsing goes on after an error, so peers on both sides of the line are kept. A later
      // "errno=0" does not clear it.
      if (v != "0") result.error = core::Err(fmt::format("wireguard UAPI: errno {}", v));
      return;
    }
    if (!current) return;
    if (k == "endpoint") {
      current->Endpoint = std::string(v);
    } else if (k == "rx_bytes") {
      // An unreadable counter becomes 0 and does not fail the whole text; the same holds for the
      // two fields below.
      if (!ParseNumber(v, current->RxBytes)) current->RxBytes = 0;
    } else if (k == "tx_bytes") {
      if (!ParseNumber(v, current->TxBytes)) current->TxBytes = 0;
    } else if (k == "last_handshake_time_sec") {
      if (!ParseNumber(v, current->LastHandshakeUnix)) current->LastHandshakeUnix = 0;
    }
  });
  return result;
}

PeerStatSummary statOf(const std::vector<PeerStat>& peers, std::chrono::system_clock::time_point now) {
  PeerStatSummary s;
  s.peers = static_cast<int>(peers.size());
  // Zero means no handshake, so when no peer has a later time the summary keeps its initial −1.
  int64_t newest = 0;
  for (const auto& p : peers) newest = std::max(newest, p.LastHandshakeUnix);
  if (newest > 0) s.since_handshake = now - std::chrono::system_clock::time_point(std::chrono::seconds(newest));
  return s;
}

core::Result<std::vector<PeerStat>> UserspacePeers(Applier& applier) {
  // A cast across to a separate interface: an applier offers device access by also deriving from
  // userspaceTunnel.
  auto* tunnel = dynamic_cast<userspaceTunnel*>(&applier);
  if (!tunnel) return core::Fail("no tunnel device");
  ZA_ASSIGN_OR_RETURN(std::string text, tunnel->UserspaceIPC());
  UAPIPeers parsed = ParseUAPIPeers(text);
  // An errno line makes the whole read fail, even when peers were parsed. UserspaceTraffic and
  // UserspacePeerHandshakes inherit this.
  if (parsed.error) return core::Fail(*parsed.error);
  return std::move(parsed.peers);
}

std::optional<TrafficTotals> UserspaceTraffic(Applier& applier) {
  auto peers = UserspacePeers(applier);
  if (!peers) return std::nullopt;
  TrafficTotals t;
  for (const auto& p : *peers) {
    t.rx += p.RxBytes;
    t.tx += p.TxBytes;
  }
  return t;
}

std::optional<PeerStatSummary> UserspaceLiveStat(Applier& applier) {
  auto* tunnel = dynamic_cast<userspaceTunnel*>(&applier);
  if (!tunnel) return std::nullopt;
  auto text = tunnel->UserspaceIPC();
  if (!text) return std::nullopt;
  // Parses the text itself and does not go through UserspacePeers, so an errno line does not hide
  // the peers that were read.
  return statOf(ParseUAPIPeers(*text).peers, core::WallNow());
}

core::Result<std::map<std::string, std::chrono::system_clock::time_point>> UserspacePeerHandshakes(Applier& applier) {
  ZA_ASSIGN_OR_RETURN(std::vector<PeerStat> peers, UserspacePeers(applier));
  std::map<std::string, std::chrono::system_clock::time_point> out;
  for (const auto& p : peers) {
    // The parser accepts hex of any even length, so the size is checked here before 32 bytes are
    // read from the buffer.
    if (p.PublicKey.size() != 32 || p.LastHandshakeUnix <= 0) continue;
    out[core::Base64Encode(std::string_view(reinterpret_cast<const char*>(p.PublicKey.data()), 32))] =
        std::chrono::system_clock::time_point(std::chrono::seconds(p.LastHandshakeUnix));
  }
  return out;
}

}  // namespace zanthera::zantheraclient

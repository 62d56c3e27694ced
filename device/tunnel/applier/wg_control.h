#pragma once
// The userspace WireGuard device's control text, and the carrier routes of a
// configuration as the transport bind takes them.
//
//   ZA_ASSIGN_OR_RETURN(std::string text, UserspaceUAPIConfig(cfg, UserspacePeerKeysFromIPC(current), opts));
//   device->IpcSet(text);
//   auto [peers, err] = ParseUAPIPeers(device->IpcGet().value_or(""));
//
//   CarrierPool pool;                       // lives as long as the applier
//   UserspaceBindSpec spec = pool.Spec(cfg); // every route ever seen, lowest MTU
//
// A carrier route is named by its candidate string: stream routes begin with
// "tls://", datagram routes with "quic://" (both compared case-sensitively);
// any other non-empty endpoint is a UDP host and port.
//
// The functions are pure and thread-safe; CarrierPool is not (its owner calls
// it from one task at a time); the readers that take an applier go through
// its UserspaceIPC, which waits for the applier's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "device/networkpolicy/wireguard.h"

namespace zanthera::zantheraclient {

class Applier;

inline constexpr std::string_view kStreamRoutePrefix = "tls://";
inline constexpr std::string_view kDatagramRoutePrefix = "quic://";
inline constexpr int kDefaultTunnelMTU = 1420;

// True for "tls://..." and "quic://..." endpoints.
bool IsCarrierRoute(std::string_view endpoint);

// Makes an outer carrier socket bypass the tunnel (marks or binds it). Must
// be safe for concurrent calls. The same type as platform/net's ProtectFunc.
using ProtectFunc = std::function<core::Result<void>(int fd)>;

// The settings of one stream carrier route that the bind needs.
struct StreamRouteSpec {
  std::string ProfileID;
  std::string Server;  // "host:port" or "[v6]:port"; a host name stays a name
  std::string ServerName;
  std::string CarrierPassword;  // a secret
  std::string RouteTicket;      // a secret
  bool StrictMode = false;
  bool operator==(const StreamRouteSpec&) const = default;
};

// The settings of one datagram (QUIC) carrier route.
struct DatagramRouteSpec {
  std::string ProfileID;
  std::string Server;
  std::string ServerName;
  std::string CarrierPassword;     // a secret
  std::string SalamanderPassword;  // a secret; may be empty
  std::string RouteTicket;         // a secret
  bool operator==(const DatagramRouteSpec&) const = default;
};

// The carrier specification of a configuration.
struct UserspaceBindSpec {
  // Every route name of both maps, sorted byte-wise, joined by one NUL byte.
  std::string Key;
  std::map<std::string, StreamRouteSpec> WGTLS;
  std::map<std::string, DatagramRouteSpec> WGQUIC;
  int MTU = kDefaultTunnelMTU;
  // Set by the caller, never by the builders here; absent: the system dialer.
  ProtectFunc Protect;
};

// The key of a carrier set (see UserspaceBindSpec::Key).
std::string carrierBindKey(const std::map<std::string, StreamRouteSpec>& streams,
                           const std::map<std::string, DatagramRouteSpec>& datagrams);

// The specification of one configuration: complete stream and datagram
// entries of every peer (Server, ServerName, CarrierPassword and RouteTicket
// all set), and the MTU lowered to every entry's effective MTU (0 counts as
// 1420; incomplete entries count too). A later peer's route of the same name
// wins.
UserspaceBindSpec BuildUserspaceBindSpec(const networkpolicy::WGConfig& config);

// Every carrier route seen during its owner's life, with its latest
// settings, and the lowest MTU seen. It only grows, so dropping a route from
// the configuration never changes the key. Not thread-safe.
class CarrierPool {
 public:
  // Files the configuration's routes into the pool and returns copies of
  // both maps with their key and the pool's MTU; no protect function.
  UserspaceBindSpec Spec(const networkpolicy::WGConfig& config);

 private:
  bool started_ = false;
  std::map<std::string, StreamRouteSpec> tls_;
  std::map<std::string, DatagramRouteSpec> quic_;
  int mtu_ = 0;
};

// How UserspaceUAPIConfig treats the peers' endpoints.
struct UAPIEndpointOptions {
  // When set (a carrier bind): only endpoints it accepts get an "endpoint="
  // line; the others, UDP endpoints included, are logged and skipped, so one
  // endpoint the bind cannot parse never makes the device stop before the
  // peers after it.
  std::function<bool(std::string_view route)> route_held;
  // Resolves a UDP endpoint to "a.b.c.d:port" or "[v6]:port". Unset:
  // resolveUDP (10 s at most).
  std::function<core::Result<std::string>(std::string_view endpoint)> resolve_udp;
};

// The set-operation text that turns the device into `config`: private key,
// listen port (when not 0), a remove section for every departed peer, then
// every peer with replace_allowed_ips, its masked allowed prefixes, its
// endpoint (a route name unchanged, a UDP endpoint resolved; an unresolvable
// one is logged and left out) and its keepalive (when not 0). Never
// "replace_peers": peers that stay keep their sessions. Failures:
// "parse private key: %w", "peer %s has an unparseable key: %w".
core::Result<std::string> UserspaceUAPIConfig(const networkpolicy::WGConfig& config,
                                              const std::vector<std::string>& current_keys,
                                              const UAPIEndpointOptions& options = {});

// The current keys (as the device printed them) whose lower-cased form is
// not a peer of `config`, sorted; empty without current keys.
std::vector<std::string> departedPeerKeys(const networkpolicy::WGConfig& config,
                                          const std::vector<std::string>& current_keys);

// The "public_key" values of a get text, lower-cased, in text order.
std::vector<std::string> UserspacePeerKeysFromIPC(std::string_view text);

// One peer as the device reports it.
struct PeerStat {
  std::vector<uint8_t> PublicKey;  // 32 bytes when valid
  std::string Endpoint;            // as printed; a route name for carrier binds
  int64_t LastHandshakeUnix = 0;   // 0: never
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool operator==(const PeerStat&) const = default;
};

// The peers of a get text, in order, and the error of an "errno=" line other
// than 0 ("wireguard UAPI: errno %s"), returned together.
struct UAPIPeers {
  std::vector<PeerStat> peers;
  std::optional<core::Err> error;
};
UAPIPeers ParseUAPIPeers(std::string_view text);

// The peer count and the time since the newest handshake (−1 s when none)
// at `now`.
struct PeerStatSummary {
  int peers = 0;
  std::chrono::nanoseconds since_handshake{-1};
};
PeerStatSummary statOf(const std::vector<PeerStat>& peers, std::chrono::system_clock::time_point now);

// Readers of an applier's device (its UserspaceIPC). Without that
// capability: "no tunnel device".
core::Result<std::vector<PeerStat>> UserspacePeers(Applier& applier);
struct TrafficTotals {
  uint64_t rx = 0;
  uint64_t tx = 0;
};
// The byte sums over every peer; none on any failure.
std::optional<TrafficTotals> UserspaceTraffic(Applier& applier);
// statOf of the device's peers now; none when the device cannot be read.
std::optional<PeerStatSummary> UserspaceLiveStat(Applier& applier);
// Standard base64 public key -> time of the last handshake, for peers with a
// 32-byte key that completed one.
core::Result<std::map<std::string, std::chrono::system_clock::time_point>> UserspacePeerHandshakes(Applier& applier);

}  // namespace zanthera::zantheraclient

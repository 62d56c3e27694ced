#pragma once
// The UDP echo probe, UDP endpoint resolution and WireGuard peer statistics
// of a device by name.
//
//   bool echoed = ProbeUDPEndpoint("100.96.0.1:7", 1452, 2s);   // blocks up to 2 s (+ resolving)
//   auto addr = resolveUDP("worker.example:51820");             // at most 10 s
//
// A probe is one datagram: "zaudp?", 0x01 and random bytes, N = max(size, 15)
// bytes in all; the echo is the same datagram byte for byte. Probes never
// fail: every failure reads as "not echoed".
//
// Everything here is thread-safe except udpProbeLimiter, which belongs to
// one receive task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/ip.h"
#include "core/seam.h"
#include "device/tunnel/applier/wg_control.h"
#include "platform/net/addr.h"

namespace zanthera::net {
class PacketConn;
}

namespace zanthera::zantheraclient {

inline constexpr size_t kUDPProbeMinSize = 15;
inline constexpr std::string_view kUDPProbeMagic = "zaudp?";
inline constexpr uint8_t kUDPProbeVersion = 0x01;
inline constexpr std::chrono::seconds kResolveUDPTimeout{10};

// Sends one probe of max(size, 15) bytes over a connected socket and waits
// up to `timeout` for its echo, skipping any other datagram (stray traffic,
// a shorter or longer one, other content). True only for an exact echo; a
// failed write or read (the deadline included) is false. Blocks the caller
// (runs on the process's net::Runtime): never call it from that runtime's
// threads.
bool ProbeUDPOver(net::PacketConn& conn, size_t size, std::chrono::nanoseconds timeout);

// Resolves `endpoint` (resolveUDP), dials it over UDP with the system's
// dialer (no protection) and runs ProbeUDPOver.
bool ProbeUDPEndpoint(std::string_view endpoint, size_t size, std::chrono::nanoseconds timeout);

// True for a datagram a responder should echo: at least 15 bytes that begin
// with the 7-byte header.
bool IsUDPProbe(std::span<const uint8_t> datagram);

// How many probes a responder answers: 128 a second in all, 4 a second per
// source address. Not thread-safe.
class udpProbeLimiter {
 public:
  static constexpr int kTotal = 128;
  static constexpr int kPerSource = 4;
  // Counts one answer to `source` at `now` (a monotonic time) when the
  // limits allow it.
  bool allow(const core::IPAddr& source, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point window_{};
  int total_ = 0;
  std::map<core::IPAddr, int> sources_;
};

// A resolved UDP endpoint; String() gives "192.0.2.10:51820",
// "[2001:db8::1]:51820".
using UDPAddr = net::AddrPort;

// The addresses of a host name (both families); the system resolver by
// default.
using AddrLookup = std::function<core::Result<std::vector<core::IPAddr>>(const core::Context&, std::string_view host)>;
core::Result<std::vector<core::IPAddr>> SystemLookup(const core::Context& ctx, std::string_view host);
// The lookup resolveUDP and the applier use; tests replace it.
inline core::Seam<core::Result<std::vector<core::IPAddr>>(const core::Context&, std::string_view)> LookupHost{
    SystemLookup};

// resolveUDPWith under a 10 s limit with LookupHost.
core::Result<UDPAddr> resolveUDP(std::string_view endpoint);

// Splits "host:port" ("[v6]:port"), returns a literal address directly, else
// resolves the port (number or service name) and looks the host up; the
// first address wins, an IPv4-mapped one unwrapped. Failures: the split's or
// lookup's error; "resolve endpoint %q: resolver returned no addresses".
core::Result<UDPAddr> resolveUDPWith(const core::Context& ctx, std::string_view endpoint, const AddrLookup& lookup);

// The device's control socket "<dir>/<device>.sock".
std::string UAPISocketPath(std::string_view device, std::string_view dir = "/var/run/wireguard");

// The get-operation text of the control socket at `path`, "errno=" line
// included; the whole exchange within 3 s. Failures: the WireGuard state
// could be opened neither way (connect), "query UAPI %s: %w",
// "read UAPI %s: %w".
core::Result<std::string> readUAPI(const std::string& path);

// readUAPI and ParseUAPIPeers; an errno line fails as "UAPI %s: %w".
core::Result<std::vector<PeerStat>> uapiPeers(const std::string& path);

// The statistics of a device by name, read through its control socket or,
// without one, from kernel WireGuard over generic netlink (devicePeers).
class WgctrlStat {
 public:
  explicit WgctrlStat(std::string device, std::string socket_dir = "/var/run/wireguard")
      : device_(std::move(device)), socket_dir_(std::move(socket_dir)) {}
  core::Result<std::vector<PeerStat>> Peers() const;
  // Peer count and time since the newest handshake; on failure the error
  // (and no count).
  core::Result<PeerStatSummary> Stat() const;
  core::Result<TrafficTotals> Traffic() const;

 private:
  std::string device_;
  std::string socket_dir_;
};

}  // namespace zanthera::zantheraclient

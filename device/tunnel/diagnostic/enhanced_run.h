#pragma once
// One candidate of the enhanced carrier echo test: open the candidate's
// carrier as the tunnel would, send numbered echo packets at a fixed rate
// for a fixed time, and count what comes back.
//
//   EnhancedCandidateRun r{.Transport = carrierprofile::Transport::kWGTLS, .ProfileID = "anytls-v2",
//                          .Server = "192.0.2.7:443", .ServerName = "edge.example",
//                          .CarrierPassword = pw, .RouteTicket = ticket,
//                          .Duration = 10s, .PacketBytes = 512, .PacketsPerSecond = 50, .LogicalFlows = 4};
//   EnhancedDiagnosticResult res = RunEnhancedDiagnosticCandidate(ctx, r);   // blocks; never fails
//
// A stream carrier carries each packet as one WireGuard stream frame, a
// datagram carrier as one datagram. Every problem is a result with status
// "failed" and the stage that failed: "plan", "dial", "open", "write",
// "closed", "cancelled" or "no_echo".
//
// Two tasks per run: the caller's, which sends on core's clock, and one
// receiving task, which ends when the carrier is closed at the end of the
// run. Call from a thread that is not a data-plane runtime's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "device/carrierprofile/carrierprofile.h"
#include "device/tunnel/carriers/carrier.h"
#include "device/tunnel/diagnostic/enhanced_echo.h"
#include "platform/net/tls_config.h"
#include "platform/wireguard/bind.h"

namespace zanthera::net {
class Dialer;
}

namespace zanthera::zantheraclient {

// What the command fills for one candidate of a plan.
struct EnhancedCandidateRun {
  carrierprofile::Transport Transport = carrierprofile::Transport::kUnspecified;
  std::string ProfileID;
  std::string Server;  // "host:port"
  std::string ServerName;
  std::string CarrierPassword;     // a secret
  std::string SalamanderPassword;  // a secret
  std::string RouteTicket;         // a secret
  bool StrictMode = false;
  // The outer connections' dialer; null: the system's.
  std::shared_ptr<const net::Dialer> Dialer;
  // The stream carriers' TLS settings; none: the defaults.
  std::optional<net::TLSConfig> TLSConfig;
  // The datagram carriers' TLS settings (their trusted roots); none: the
  // system's trust store.
  std::optional<WGQUICTLSConfig> QUICTLSConfig;
  std::chrono::nanoseconds Duration{0};
  uint32_t PacketBytes = 0;
  uint32_t PacketsPerSecond = 0;
  uint32_t LogicalFlows = 0;
};

// The run's limits: up to 35 minutes, 64 to 2048 bytes, 1 to 512 packets
// per second, 1 to 32 flows.
inline constexpr std::chrono::seconds kEnhancedMaxDuration{2100};
inline constexpr uint32_t kEnhancedMinPacketBytes = 64;
inline constexpr uint32_t kEnhancedMaxPacketBytes = 2048;
inline constexpr uint32_t kEnhancedMaxPacketsPerSecond = 512;
inline constexpr uint32_t kEnhancedMaxFlows = 32;
// Set-up (the dial and the datagram carrier's preflight) ends within this.
inline constexpr std::chrono::seconds kEnhancedDialLimit{12};
// Late echoes are counted this long after the schedule.
inline constexpr std::chrono::seconds kEnhancedLateWait{2};

// Runs one candidate within `ctx` (the plan's expiry): at most Duration +
// 2 s once its carrier is up, plus at most 12 s of set-up. When `ctx` ends
// during the schedule the result is "cancelled" with what was counted.
EnhancedDiagnosticResult RunEnhancedDiagnosticCandidate(const core::Context& ctx, const EnhancedCandidateRun& run);

// Reads datagrams with `receive` into one 2048-byte buffer and hands each
// non-empty one to `rx` with its arrival time, until `receive` fails.
void receiveEnhancedPackets(const platform::wireguard::ReceiveFunc& receive, enhancedReceiver& rx);

// A copy of `base` whose minimum version is TLS 1.3 when it had none, or
// new settings with that minimum.
net::TLSConfig enhancedTLSConfig(const std::optional<net::TLSConfig>& base);

// The text form of a Transport value ("TRANSPORT_WG_TLS"), or its number
// for a value the API does not name.
std::string enhancedTransportName(carrierprofile::Transport t);

}  // namespace zanthera::zantheraclient

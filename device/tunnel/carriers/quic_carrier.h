#pragma once
// WGQUICBind: the datagram carrier. Each WireGuard packet travels as one
// UDP packet relayed by a Hysteria2 server (platform/hysteria2), addressed to
// the route's ticket ("<ticket>:1"); the server hands it to the peer the
// ticket names. Profiles "hy2-h3-v1" (plain) and "hy2-salamander-v1"
// (Salamander obfuscation) both build it.
//
//   auto c = NewWGQUICBind(cfg);                 // validation only, no traffic
//   auto opened = (*c)->Open(0);                 // one receive function
//   (*c)->Prepare(ctx);                          // preflight: proves the route end to end
//   (*c)->Send(packets, ep);                     // "wgquic: carrier is still connecting" until up
//
// It keeps at most one session (one Hysteria2 client with one relay
// session), dials it lazily, one dial at a time (10 s), drops it on a read
// or write failure or 60 s without a datagram, and redials from its receive
// loop after 1, 2, 4, 8, 8, ... s. Send never waits for a dial: what it
// is handed without a session (the newest four packets, for 5 s) is written
// once the session is up, after any Prepare's check of the route.
//
// Locks: prepare lock, then write lock, then the state lock; no lock is held
// while dialling, reading or waiting. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "device/tunnel/carriers/carrier.h"

namespace zanthera::hysteria2 {
class UDPConn;
}

namespace zanthera::zantheraclient {

// The preflight: the client sends "ZAQ-PREFLIGHT-1", a zero byte and a
// 16-byte random nonce as one datagram; the route's far end answers
// "ZAQ-PREFLIGHT-OK-1", a zero byte and the same nonce.
inline constexpr size_t kWGQUICPreflightRequestSize = 32;
inline constexpr size_t kWGQUICPreflightResponseSize = 35;

// A fresh request, or the random source's failure.
core::Result<std::vector<uint8_t>> NewWGQUICPreflightRequest();
// The reply to `request`; nothing when it is not a well-formed request.
std::optional<std::vector<uint8_t>> WGQUICPreflightResponse(std::span<const uint8_t> request);
// True only for the exact reply to a well-formed request. Every byte is
// examined (constant time in the reply's contents).
bool VerifyWGQUICPreflightResponse(std::span<const uint8_t> request, std::span<const uint8_t> reply);

// The payload of a failed Prepare: the stage that failed, "dial", "nonce",
// "write" or "ack". The error's text is "wgquic preflight <stage>: <cause>"
// and the cause stays reachable.
struct WGQUICPreflightError {
  std::string Stage;
};

// One dialled carrier session: the Hysteria2 relay session fixed to the
// route ticket. Reads take a deadline of their own.
struct WGQUICSession {
  std::shared_ptr<hysteria2::UDPConn> conn;
  std::string destination;         // "<route ticket>:1"
  std::shared_ptr<void> lifetime;  // ties the client to the session context
};

// Dials one session: `session` is its lifetime (its end closes the client),
// `dial` bounds the handshake and authentication.
using WGQUICDialFunc = std::function<core::Result<WGQUICSession>(const core::Context& session,
                                                                 const core::Context& dial, const WGQUICConfig&)>;

// The real dial: Hysteria2 over QUIC to cfg.Server through cfg.Dialer.
core::Result<WGQUICSession> dialWGQUIC(const core::Context& session, const core::Context& dial,
                                       const WGQUICConfig& cfg);

// The checks NewWGQUICBind and UpdateConfig make, in this order: server and
// server name, password and ticket, the profile against the Salamander
// password, the server's host, the ticket's ".zaq" suffix.
core::Result<void> validateWGQUICConfig(const WGQUICConfig& cfg);

class WGQUICBind final : public datagramCarrier {
 public:
  ~WGQUICBind() override;

  core::Result<platform::wireguard::BindOpen> Open(uint16_t port) override;
  core::Result<void> Close() override;
  core::Result<void> SetMark(uint32_t) override { return core::Ok(); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                          const platform::wireguard::EndpointPtr& ep) override;
  // A numeric "ip:port" ("[v6]:port"); host names are refused.
  core::Result<platform::wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return 1; }
  // Reopens a closed bind, gets a session and runs the preflight on it
  // within ctx's deadline. A failure is a WGQUICPreflightError and drops
  // the session; success keeps it.
  core::Result<void> Prepare(const core::Context& ctx) override;
  void RebindUnderlay() override;
  std::string Remote() const override { return remote_; }
  // Validates, then replaces the configuration for the next dial; another
  // server is refused ("wgquic: server changed from %q to %q"). The running
  // session is not touched.
  core::Result<void> UpdateConfig(const WGQUICConfig& cfg) override;
  clientstate::CarrierDial dialReport(const std::string& route) const override;

  // The read deadline before each receive (60 s; zero or less: none).
  void SetReadTimeout(std::chrono::nanoseconds d);
  // For tests: replaces the dial function and its limit. Before first use.
  void SetDialForTest(WGQUICDialFunc dial, std::chrono::nanoseconds timeout);
  // For tests: the configuration the next dial uses.
  WGQUICConfig ConfigForTest() const;
  // Whether a session is up.
  bool HasSession() const;

  struct State;

 private:
  friend core::Result<std::shared_ptr<WGQUICBind>> NewWGQUICBind(const WGQUICConfig& cfg);
  WGQUICBind(std::string remote, std::shared_ptr<State> st) : remote_(std::move(remote)), st_(std::move(st)) {}
  const std::string remote_;
  std::shared_ptr<State> st_;
};

// Validates cfg (validateWGQUICConfig's error unchanged) and builds the
// carrier; nothing is dialled.
core::Result<std::shared_ptr<WGQUICBind>> NewWGQUICBind(const WGQUICConfig& cfg);

// NewWGQUICBind as a datagram carrier factory (carrier.h's tables).
core::Result<std::shared_ptr<datagramCarrier>> NewWGQUICCarrier(const WGQUICConfig& cfg);

// Registers NewWGQUICCarrier for "hy2-h3-v1" and "hy2-salamander-v1".
void RegisterWGQUICCarriers();

}  // namespace zanthera::zantheraclient

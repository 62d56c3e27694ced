#pragma once
// CaptivePortalGuard: confirms a Wi-Fi sign-in page before the daemon
// suspends its capture for it, and gives the capture back.
//
//   clientstate::CaptivePortalGuard guard;       // ProbeCaptivePortal, the monotonic clock
//   if (guard.Reconcile(ctx, tracker.State())) { log "network_access.changed"; reapply routing; }
//   if (guard.Restricted()) tracker.Blocked("client.portal_pending", now);
//
//   online ──(two sightings of one portal host ≥ 10 s apart,
//             while connecting or reconnecting)──▶ captive
//   captive ──(probe says online: signed in)──▶ recovering
//   recovering ──(probe finds a portal again)──▶ captive
//   recovering ──(connection state "connected")──▶ online
//   captive/recovering ──(600 s after confirmation, or Resume)──▶ online
//
// Intervals are measured on the guard's clock, the monotonic clock unless a
// test injects another. Not thread-safe: the daemon's main loop owns it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "device/state/portal_probe.h"

namespace zanthera::clientstate {

inline constexpr char kAccessOnline[] = "online";
inline constexpr char kAccessCaptive[] = "captive";
inline constexpr char kAccessRecovering[] = "recovering";

// Two sightings of a portal this far apart confirm it.
inline constexpr std::chrono::seconds kPortalConfirmAfter{10};
// The capture is never kept suspended longer than this after confirmation.
inline constexpr std::chrono::seconds kPortalRelease{600};

class CaptivePortalGuard {
 public:
  using ProbeFunc = std::function<PortalProbeResult(const core::Context&)>;
  using ClockFunc = std::function<core::MonoTime()>;

  // State "online", nothing sighted. Null functions take ProbeCaptivePortal
  // and core::MonoNow.
  explicit CaptivePortalGuard(ProbeFunc probe = nullptr, ClockFunc clock = nullptr);

  // Probes when the connection state is "connecting" or "reconnecting", or
  // while the guard is "captive" or "recovering", and moves as drawn above.
  // Returns whether the state or the portal URL changed. Blocks for the
  // probe (at most its bound), honouring `ctx`.
  bool Reconcile(const core::Context& ctx, std::string_view connection_state);

  // Back to "online" with nothing sighted; returns whether anything was reset.
  bool Resume();

  const std::string& State() const { return state_; }
  const std::string& URL() const { return url_; }
  // True while "captive" or "recovering".
  bool Restricted() const { return state_ == kAccessCaptive || state_ == kAccessRecovering; }

 private:
  void ClearToOnline();

  std::string state_ = kAccessOnline;
  std::string url_;
  std::string candidate_;  // lower-case host of an unconfirmed sighting
  int sightings_ = 0;
  core::MonoTime first_sighting_{};
  core::MonoTime confirmed_at_{};
  ProbeFunc probe_;
  ClockFunc clock_;
};

}  // namespace zanthera::clientstate

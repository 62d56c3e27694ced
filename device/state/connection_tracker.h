#pragma once
// The connection state machine that the daemon publishes as
// connection_state and connection_reason, and the sentence for each reason.
//
//   clientstate::ConnectionTracker tracker(core::WallNow(), policy.data_probe_failure_limit);
//   if (tracker.Observe(check.ok, egress_carried_recently, check.reason, core::WallNow())) log...;
//
//   connecting   ─ ready ─▶ connected; failures and searches stay (reason changes)
//   connecting   ─ first handshake with the Worker, never verified ─▶ connected
//                  (unverified: failures below the threshold stay, at the
//                  threshold ─▶ connecting; a verified check makes it whole)
//   connected    ─ threshold of failures ─▶ reconnecting, or stays with
//                  "link_slow" while the link still carries data
//   reconnecting ─ ready ─▶ connected; failures stay (reason changes)
//   blocked      ─ ready ─▶ connected; a failure ─▶ connecting (never ready),
//                  or at the threshold ─▶ reconnecting / connected "link_slow"
//   any but connected ─ Blocked ─▶ blocked
//
// A "connected" tracker ignores Blocked; Searching and Recovering go to
// "reconnecting" once the tracker was ever ready, else to "connecting".
//
// "connected" says the tunnel to the Worker is up: the first completed
// WireGuard handshake with it is enough, so readers see it as soon as data
// can move. Whether the service path (the Worker request through the local
// proxy) was verified is a fact of its own: EverReady and LastSuccess count
// only verified checks, and a tracker connected by its handshake alone is
// Verified() == false until the first check passes.
// Times are the caller's. Not thread-safe: the daemon's main loop owns it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zanthera::clientstate {

inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStateConnected[] = "connected";
inline constexpr char kStateReconnecting[] = "reconnecting";
inline constexpr char kStateBlocked[] = "blocked";

inline constexpr char kReasonStarting[] = "starting";
inline constexpr char kReasonLinkSlow[] = "link_slow";
inline constexpr char kReasonSearchingPath[] = "searching_path";
inline constexpr char kReasonNetworkChanged[] = "network_changed";
inline constexpr char kReasonCarriersDown[] = "client.carriers_down";
inline constexpr char kReasonPortalPending[] = "client.portal_pending";
inline constexpr char kReasonVersionRejected[] = "client.version_rejected";

// The sentence shown for a reason code; any other code, also "", gives
// "establishing the private network".
std::string_view ConnectionReasonText(std::string_view reason);

class ConnectionTracker {
 public:
  // State "connecting", reason "starting"; a threshold below 1 becomes 1.
  ConnectionTracker(core::WallTime now, int failure_threshold);

  // One data-path check: `ready` when it passed, `still_carrying` when the
  // Worker's egress peer carried data within the last 60 s, `reason` the
  // check's reason code. Returns whether the state changed.
  bool Observe(bool ready, bool still_carrying, std::string_view reason, core::WallTime now);
  // The first WireGuard handshake with the Worker completed. Moves a
  // "connecting" tracker that was never connected to "connected" (reason
  // "") and starts the initial-connection time; any later call, or one in
  // another state, changes nothing. Returns whether the state changed.
  bool HandshakeCompleted(core::WallTime now);
  // Whether HandshakeCompleted would act: "connecting", never connected by
  // a handshake, never verified.
  bool WaitsForHandshake() const;
  // The daemon switched to another carrier path.
  bool Searching(core::WallTime now);
  // The device's network changed (reason "network_changed").
  bool Recovering(std::string_view reason, core::WallTime now);
  // Something outside the tunnel stops it; a "connected" tracker is left
  // alone.
  bool Blocked(std::string_view reason, core::WallTime now);

  const std::string& State() const { return state_; }
  const std::string& Reason() const { return reason_; }
  core::WallTime Since() const { return since_; }
  core::WallTime LastSuccess() const { return last_success_; }
  // Whether a data-path check ever passed.
  bool EverReady() const { return ever_ready_; }
  // Whether the current "connected" rests on a passed check, not only on
  // the handshake; false in every other state.
  bool Verified() const { return state_ == kStateConnected && ever_ready_; }
  int64_t InitialReadyMillis() const { return initial_ready_ms_; }

 private:
  // Sets the state, restarting `since` when it changes; returns whether it did.
  bool MoveTo(std::string_view state, core::WallTime now);
  // Starts the initial-connection time at the first "connected".
  void NoteFirstConnected(core::WallTime now);

  std::string state_;
  std::string reason_;
  core::WallTime since_;
  core::WallTime last_success_{};
  bool ever_ready_ = false;
  // The first handshake was taken (HandshakeCompleted acts once).
  bool handshake_taken_ = false;
  int failures_ = 0;
  int failure_threshold_;
  core::WallTime started_at_;
  int64_t initial_ready_ms_ = 0;
  bool first_connected_ = false;
};

}  // namespace zanthera::clientstate

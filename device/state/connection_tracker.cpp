/*
 * Turns data-path checks, handshakes, path searches and outside blocks into one connection state
 * with a reason. State changes go through MoveTo, which restarts the time of the state only on a
 * real change; the callers then set the reason themselves, so a reason can change while the state
 * stays. The failure count and the memory of a passed check decide whether a failure is ignored,
 * shown as a slow link, or ends the connection.
 */
#include "device/state/connection_tracker.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zanthera::clientstate {

namespace {

// The size must match the number of rows: a larger one would add rows with an empty code, which
// would match an empty reason and return an empty sentence instead of the fallback.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kReasonTexts{{
    {"starting", "starting the local network engine"},
    {"starting_engine", "starting the local network engine"},
    {"link_slow", "this network is slow right now — your traffic is still going through"},
    {"searching_path", "trying another network path"},
    {"verifying_data", "verifying Worker and proxy reachability"},
    {"fetching_config", "fetching network configuration"},
    {"network_changed", "re-establishing the carrier on the current network"},
    {"verifying_egress", "verifying the Worker's Internet access"},
    {"worker_unavailable", "waiting for an available Worker"},
    {"client.carriers_down", "nothing can get out through this network — try a different one"},
    {"client.portal_pending", "sign in to this Wi-Fi to continue"},
    {"client.version_rejected", "this version is no longer accepted — update Zanthera"},
}};

}  // namespace

std::string_view ConnectionReasonText(std::string_view reason) {
  for (const auto& [code, text] : kReasonTexts) {
    if (code == reason) return text;
  }
  return "establishing the private network";
}

ConnectionTracker::ConnectionTracker(core::WallTime now, int failure_threshold)
    : state_(kStateConnecting),
      reason_(kReasonStarting),
      since_(now),
      failure_threshold_(std::max(failure_threshold, 1)),
      started_at_(now) {}

bool ConnectionTracker::MoveTo(std::string_view state, core::WallTime now) {
  if (state_ == state) return false;
  state_ = std::string(state);
  since_ = now;
  return true;
}

void ConnectionTracker::NoteFirstConnected(core::WallTime now) {
  if (first_connected_) return;
  first_connected_ = true;
  // The wall clock can step back after the start, so the difference can be negative and is raised
  // to 0 below.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_).count();
  initial_ready_ms_ = std::max<int64_t>(ms, 0);
}

bool ConnectionTracker::WaitsForHandshake() const {
  return !handshake_taken_ && !ever_ready_ && state_ == kStateConnecting;
}

bool ConnectionTracker::HandshakeCompleted(core::WallTime now) {
  if (!WaitsForHandshake()) return false;
  handshake_taken_ = true;
  NoteFirstConnected(now);
  failures_ = 0;
  reason_.clear();
  return MoveTo(kStateConnected, now);
}

bool ConnectionTracker::Observe(bool ready, bool still_carrying, std::string_view reason, core::WallTime now) {
  if (ready) {
    NoteFirstConnected(now);
    failures_ = 0;
    ever_ready_ = true;
    last_success_ = now;
    bool changed = MoveTo(kStateConnected, now);
    reason_.clear();
    return changed;
  }
  ++failures_;
  if (!ever_ready_) {
    // Connected by the handshake alone: a failed check below the threshold
    // is a check that may pass next time, as for a verified connection.
    if (state_ == kStateConnected && failures_ < failure_threshold_) return false;
    // A connection never verified goes back to "connecting", not "reconnecting". From "blocked" a
    // single failure gets here, whatever the threshold.
    bool changed = MoveTo(kStateConnecting, now);
    reason_ = std::string(reason);
    return changed;
  }
  if (state_ != kStateReconnecting) {
    // Below the threshold the old reason stays too. With a threshold of 2, the first failure
    // leaves a "connected" tracker untouched and the second moves it.
    if (failures_ < failure_threshold_) return false;
    if (still_carrying) {
      // From "connected" this returns false although the reason becomes "link_slow"; from
      // "blocked" it returns true.
      bool changed = MoveTo(kStateConnected, now);
      reason_ = kReasonLinkSlow;
      return changed;
    }
  }
  bool changed = MoveTo(kStateReconnecting, now);
  reason_ = std::string(reason);
  return changed;
}

bool ConnectionTracker::Searching(core::WallTime now) { return Recovering(kReasonSearchingPath, now); }

bool ConnectionTracker::Recovering(std::string_view reason, core::WallTime now) {
  // Earlier failures belong to the old path or network, so counting starts again.
  failures_ = 0;
  bool changed = MoveTo(ever_ready_ ? kStateReconnecting : kStateConnecting, now);
  reason_ = std::string(reason);
  return changed;
}

bool ConnectionTracker::Blocked(std::string_view reason, core::WallTime now) {
  if (state_ == kStateConnected) return false;
  bool changed = MoveTo(kStateBlocked, now);
  reason_ = std::string(reason);
  return changed;
}

}  // namespace zanthera::clientstate

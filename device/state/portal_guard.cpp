/*
 * Decides from probe answers and elapsed time whether the network counts as online, captive or
 * recovering. Reconcile reads the clock once, applies the release limit, then handles a connected
 * state, and probes only when those steps have not settled the call. An unconfirmed portal lives
 * in the candidate fields and does not show in the state or URL until it is confirmed.
 */
#include "device/state/portal_guard.h"

#include "device/state/connection_tracker.h"

namespace zanthera::clientstate {

CaptivePortalGuard::CaptivePortalGuard(ProbeFunc probe, ClockFunc clock)
    : probe_(probe ? std::move(probe) : ProbeFunc([](const core::Context& ctx) { return ProbeCaptivePortal(ctx); })),
      clock_(clock ? std::move(clock) : ClockFunc([] { return core::MonoNow(); })) {}

void CaptivePortalGuard::ClearToOnline() {
  state_ = kAccessOnline;
  url_.clear();
  candidate_.clear();
  sightings_ = 0;
  first_sighting_ = {};
  confirmed_at_ = {};
}

bool CaptivePortalGuard::Resume() {
  // A lone unconfirmed sighting also counts as something to reset, though state and URL look the
  // same afterwards.
  if (!Restricted() && sightings_ == 0) return false;
  ClearToOnline();
  return true;
}

bool CaptivePortalGuard::Reconcile(const core::Context& ctx, std::string_view connection_state) {
  const std::string before_state = state_, before_url = url_;
  const core::MonoTime now = clock_();
  auto changed = [&] { return state_ != before_state || url_ != before_url; };

  // The limit runs from the confirmation, and going from recovering back to captive does not renew
  // it: confirmed at 10 s, released from 610 s on.
  if (Restricted() && now - confirmed_at_ >= kPortalRelease) {
    ClearToOnline();
    return true;
  }
  // A captive guard passes through this block and still probes while connected, since it leaves
  // captive by an online answer, not by the connection state.
  if (connection_state == kStateConnected) {
    if (state_ == kAccessOnline) return false;
    if (state_ == kAccessRecovering) {
      ClearToOnline();
      return true;
    }
  }
  const bool searching = connection_state == kStateConnecting || connection_state == kStateReconnecting;
  if (!searching && !Restricted()) return false;

  const PortalProbeResult r = probe_(ctx);
  if (r.State == kPortalOnline) {
    candidate_.clear();
    sightings_ = 0;
    if (Restricted()) {
      state_ = kAccessRecovering;
      url_.clear();
    }
  } else if (r.State == kPortalCaptive) {
    if (Restricted()) {
      state_ = kAccessCaptive;
      url_ = r.URL;
    } else {
      const std::string host = detail::HostName(r.URL);
      // Repeats of one host leave first_sighting_ alone, so sightings at 0, 9 and 10 s confirm at
      // 10 s. A URL without a host can never confirm.
      if (host.empty() || host != candidate_) {
        candidate_ = host;
        sightings_ = 1;
        first_sighting_ = now;
      } else if (now - first_sighting_ >= kPortalConfirmAfter) {
        state_ = kAccessCaptive;
        url_ = r.URL;
        confirmed_at_ = now;
        candidate_.clear();
        sightings_ = 0;
      }
    }
  } else if (state_ == kAccessOnline) {
    // An unknown answer breaks a run of sightings, but a captive or recovering guard keeps its
    // state through it.
    candidate_.clear();
    sightings_ = 0;
  }
  return changed();
}

}  // namespace zanthera::clientstate

#include "device/recovery/path_telemetry.h"

namespace zanthera::clientrecovery {

namespace {

// The reasons the control plane knows; the path state's own further reasons
// travel as "unspecified".
constexpr int kFirstWireReason = zanthera::v1::PATH_TRANSITION_REASON_HANDSHAKE_STALE;
constexpr int kLastWireReason = zanthera::v1::PATH_TRANSITION_REASON_CONFIG_CHANGED;

}  // namespace

std::optional<zanthera::v1::PathTelemetry> PathTelemetry(const std::optional<clientpath::TransitionStats>& stats) {
  if (!stats) return std::nullopt;
  zanthera::v1::PathTelemetry out;
  out.set_rotations_total(stats->RotationsTotal);
  out.set_reconnects_total(stats->ReconnectsTotal);
  if (stats->LastReason >= kFirstWireReason && stats->LastReason <= kLastWireReason) {
    out.set_last_reason(static_cast<zanthera::v1::PathTransitionReason>(stats->LastReason));
  }
  if (stats->LastAt) out.set_last_transition_unix(core::UnixSeconds(*stats->LastAt));
  return out;
}

}  // namespace zanthera::clientrecovery

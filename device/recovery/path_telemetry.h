#pragma once
// PathTelemetry: the path-selection counters in the form the daemon sends in
// every configuration fetch (DeviceLink.path_telemetry).
//
//   link.mutable_path_telemetry()->CopyFrom(*clientrecovery::PathTelemetry(stats));
//
// Pure and thread-safe.

#include <optional>

#include "device/path/transition_stats.h"
#include "zanthera/v1/common.pb.h"

namespace zanthera::clientrecovery {

// The message for `stats`, or none when given none. The two counts are copied;
// `last_reason` is the same number for the reasons 1 to 7 and 0 for any other;
// `last_transition_unix` is the Unix seconds of `LastAt`, 0 when that is unset.
// It cannot fail.
std::optional<zanthera::v1::PathTelemetry> PathTelemetry(const std::optional<clientpath::TransitionStats>& stats);

}  // namespace zanthera::clientrecovery

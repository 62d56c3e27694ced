#pragma once
// TransitionStats: the counters that the path state keeps about its moves
// between carrier endpoints, which the daemon reports to the control plane.
//
//   clientpath::TransitionStats stats{.RotationsTotal = 3, .ReconnectsTotal = 1,
//                                     .LastReason = 2, .LastAt = core::WallNow()};
//
// A plain value; not synchronised (the path state guards its own copy).

#include <cstdint>
#include <optional>

#include "core/clock.h"

namespace zanthera::clientpath {

struct TransitionStats {
  uint64_t RotationsTotal = 0;   // moves to another endpoint of the same peer
  uint64_t ReconnectsTotal = 0;  // carrier reconnects on the same endpoint
  // Why the last transition happened. The numbers 1 to 7 are those of the
  // wire enum PathTransitionReason; higher numbers are reasons the path state
  // keeps for itself.
  int LastReason = 0;
  std::optional<core::WallTime> LastAt;  // unset: no transition yet
};

}  // namespace zanthera::clientpath

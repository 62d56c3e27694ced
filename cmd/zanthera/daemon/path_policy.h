#pragma once
// The daemon's one source of the path runtime policy: the normal policy, or
// the fast one of edge rehearsals when ZANTHERA_EDGE_REHEARSAL_FAST is "1".
// Every reader of the runtime policy in the daemon takes it from here.
//
//   clientpath::RuntimePolicy p = pathRuntimePolicy();
//
// Reads the environment through core::Getenv at every call; thread-safe.

#include "device/path/state.h"

namespace zanthera::cmd {

inline constexpr char kEdgeRehearsalFastEnv[] = "ZANTHERA_EDGE_REHEARSAL_FAST";

// NewRuntimePolicy(fast), fast exactly when the variable is "1".
clientpath::RuntimePolicy pathRuntimePolicy();

}  // namespace zanthera::cmd

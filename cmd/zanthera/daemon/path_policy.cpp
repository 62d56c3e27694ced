/*
 * Chooses the normal or the fast path policy anew at each call, from one environment variable.
 */
#include "cmd/zanthera/daemon/path_policy.h"

#include "core/env.h"

namespace zanthera::cmd {

clientpath::RuntimePolicy pathRuntimePolicy() {
  const auto v = core::Getenv(kEdgeRehearsalFastEnv);
  return clientpath::NewRuntimePolicy(v.has_value() && *v == "1");
}

}  // namespace zanthera::cmd

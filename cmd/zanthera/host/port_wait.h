#pragma once
// The wait for the engine's local port to be free before a new daemon takes
// it: after the old daemons were stopped, their listener may linger for a
// moment.
//
//   ZA_RETURN_IF_ERROR(cmd::waitProxyPortFree(ctx, 9918, cmd::kProxyPortBudget));
//
// Thread-safe; blocks up to the budget, ends early with the context.

#include <chrono>

#include "core/context.h"
#include "core/err.h"

namespace zanthera::cmd {

inline constexpr auto kProxyPortBudget = std::chrono::seconds(5);
inline constexpr auto kProxyPortRetry = std::chrono::milliseconds(200);

// Succeeds once 127.0.0.1:`port` can be listened on (a socket in TIME_WAIT
// does not count as taken), trying every 200 ms; after a failed try past
// `budget`: code 5 "the engine port 127.0.0.1:<port> is in use" with the
// lsof hint. Ends early with the context's error.
[[nodiscard]] core::Result<void> waitProxyPortFree(const core::Context& ctx, int port, std::chrono::nanoseconds budget);

}  // namespace zanthera::cmd

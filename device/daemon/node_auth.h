#pragma once
// When the control plane no longer accepts this device.
//
//   auto [count, reached] = clientdaemon::CountTrustedNodeAuthReject(count, fetch_err, 6);
//   if (reached) return Fail(WrapAs(*fetch_err, "the control plane no longer recognizes this device: ..."));
//
// Pure and thread-safe.

#include <optional>
#include <utility>

#include "core/err.h"

namespace zanthera::clientdaemon {

// A failure counts only when its Connect code is permission denied or
// unauthenticated and its "Zanthera-Reason" reply header is exactly
// "node-auth-rejected": the count grows by one, and the threshold is reached
// when it is above 0 and the count has reached it. Any other failure, or
// none, resets the count to 0.
std::pair<int, bool> CountTrustedNodeAuthReject(int count, const std::optional<core::Err>& err, int threshold);

}  // namespace zanthera::clientdaemon

/*
 * Keeps the run length of node authentication rejections; the caller stores the returned count and
 * passes it back next time, and a result of {0, false} ends the run.
 */
#include "device/daemon/node_auth.h"

#include "protocol/connect/error.h"

namespace zanthera::clientdaemon {

std::pair<int, bool> CountTrustedNodeAuthReject(int count, const std::optional<core::Err>& err, int threshold) {
  if (!err) return {0, false};
  const auto* ce = connect::AsConnectError(*err);
  if (ce == nullptr) return {0, false};
  bool rejected = ce->code == connect::Code::kPermissionDenied || ce->code == connect::Code::kUnauthenticated;
  if (!rejected || connect::ReasonOf(*err) != "node-auth-rejected") return {0, false};
  ++count;
  return {count, threshold > 0 && count >= threshold};
}

}  // namespace zanthera::clientdaemon

/*
 * Gives a failed call's error a domain code and message by taking the first match among an
 * existing domain error, a refused connection and a Connect error, with the platform code as
 * fallback.
 */
#include "cmd/zanthera/commands/device/remote_err.h"

#include <cerrno>

#include "core/os_error.h"
#include "protocol/connect/error.h"
#include "worker/cli/runtime.h"

namespace zanthera::cmd {

namespace {

// The original error stays attached as the cause beneath the new payload.
core::Err Over(const domain::Error& e, const core::Err& cause) { return core::Err::WithPayload(e.Text(), e, {cause}); }

}  // namespace

core::Err remoteErr(const core::Err& err) {
  // Returned unwrapped, so a code chosen earlier is not overlaid by the platform fallback.
  if (domain::Find(err) != nullptr) return err;
  // A transport failure also carries a Connect error (unavailable), so the
  // refused connection is recognised first, by its errno.
  if (core::IsErrno(err, ECONNREFUSED)) {
    return Over(domain::New(domain::kCodePlatform, "cannot reach the control plane")
                    .WithHint("check the --control URL and your network"),
                err);
  }
  if (const connect::ConnectError* ce = connect::AsConnectError(err)) {
    domain::Error e = domain::New(clientcli::CodeForConnect(ce->code), ce->message);
    if (std::string reason = connect::ReasonOf(err); !reason.empty()) e.WithReason(reason);
    return Over(e, err);
  }
  return Over(domain::New(domain::kCodePlatform, err.Message()), err);
}

// An empty optional stays empty.
std::optional<core::Err> remoteErr(const std::optional<core::Err>& err) {
  if (!err) return std::nullopt;
  return remoteErr(*err);
}

}  // namespace zanthera::cmd

#pragma once
// remoteErr: a failed control-plane call as the Error the user sees.
//
//   auto r = devices.ListDevices(ctx, clientcontrol::Bearer(req, token));
//   if (!r) return Fail(cmd::remoteErr(r.error()));
//
// Pure; thread-safe.

#include <optional>

#include "core/err.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

// A failure that already holds an Error is returned unchanged. A refused
// connection gives code 5 "cannot reach the control plane" with the hint
// "check the --control URL and your network". A Connect error gives the code
// of clientcli::CodeForConnect (invalid argument 2, permission denied 3,
// resource exhausted 4, failed precondition 6, any other 5), its message
// without the code name, and the "Zanthera-Reason" reply header as the
// reason. Anything else gives code 5 with the failure's text. The original
// failure stays reachable beneath.
core::Err remoteErr(const core::Err& err);

// Nothing for no failure.
std::optional<core::Err> remoteErr(const std::optional<core::Err>& err);

}  // namespace zanthera::cmd

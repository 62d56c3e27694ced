#pragma once
// runDeviceLoop: the body of the resident device daemon. The start path of
// `connect --foreground` authenticates the device, fetches and applies the
// first configuration and then calls it; it returns only when the daemon
// stops.
//
//   ZA_RETURN_IF_ERROR(cmd::runDeviceLoop(cmd::deviceLoopArgs{
//       .ctx = daemon_ctx, .client = client, .identity = &identity,
//       .applier = applier.get(), .stateDir = dir, .interfaceName = "za0"}));
//
// Success is an orderly stop (a signal, a stop request through `ctx`, or a
// terminal failure after which the boot supervisor stopped this process);
// an error ends `connect` with that error.

#include <functional>
#include <memory>
#include <string>

#include "packages/core/context.h"
#include "packages/core/err.h"
#include "packages/zantheraclient/applier.h"
#include "packages/zantheraclient/identity.h"

namespace zanthera::zantheraclient {
class Client;
}  // namespace zanthera::zantheraclient

namespace zanthera::cmd {

struct deviceLoopArgs {
  // Cancelled by the start path when a stop request for this daemon arrives.
  core::Context ctx;
  std::shared_ptr<zantheraclient::Client> client;
  zantheraclient::Identity* identity = nullptr;
  // Already brought the WireGuard interface up.
  zantheraclient::Applier* applier = nullptr;
  std::string stateDir;
  std::string interfaceName = "za0";
  std::string runConfigDigest;
  // Rebuilds the control client after re-resolving the control plane; may be empty.
  std::function<std::shared_ptr<zantheraclient::Client>(const core::Context&)> controlClientFactory;
  // Releases connect-start.lock when this daemon took it itself; may be empty.
  std::function<void()> releaseTunnelActionLock;
};

[[nodiscard]] core::Result<void> runDeviceLoop(deviceLoopArgs args);

}  // namespace zanthera::cmd

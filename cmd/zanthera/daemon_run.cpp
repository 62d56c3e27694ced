#include "cmd/zanthera/daemon_run.h"

#include "packages/domain/error.h"

namespace zanthera::cmd {

core::Result<void> runDeviceLoop(deviceLoopArgs /*args*/) {
  return core::Fail(domain::New(domain::kCodePlatform, "the resident daemon is not available in this build"));
}

}  // namespace zanthera::cmd

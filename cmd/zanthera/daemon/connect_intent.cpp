/*
 * Keeps a stored record that the tunnel is wanted on an interface, stamped with this install's
 * product and version, and gives a daemon without a record one of its own.
 */
#include "cmd/zanthera/daemon/connect_intent.h"

#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/clock.h"
#include "device/state/intent.h"
#include "device/tunnel/control/identity.h"

namespace zanthera::cmd {

void recordConnectIntent(const std::string& state_dir, const std::string& iface, const core::Output& out) {
  clientstate::Intent intent;
  intent.connected = true;
  intent.iface = iface;
  intent.by = {.product = std::string(snapshotName(selfProduct())), .version = programVersion()};
  // Without a loadable identity the ids stay blank and the rest is still written.
  if (auto id = zantheraclient::LoadOrCreate(state_dir)) {
    intent.account_id = id->AccountID;
    intent.device_id = id->WorkerID;
  }
  if (auto w = intentStore(state_dir).Write(core::WallNow(), intent); !w) {
    (void)out("note: could not record the connect intent: " + w.error().Message() + "\n");
  }
}

void adoptRunningTunnelAsIntent(const std::string& state_dir, const std::string& iface, const core::Output& out) {
  // A stored intent wins, even for another interface.
  if (intentStore(state_dir).Read()) return;
  recordConnectIntent(state_dir, iface, out);
}

}  // namespace zanthera::cmd

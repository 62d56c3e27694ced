#pragma once
// The connect intent: the record that this install wants the tunnel up on an
// interface, written by `connect` and adopted by a daemon that finds itself
// running without one (clientstate's intent store in the state directory).
//
//   cmd::recordConnectIntent(state_dir, "za0", out);
//   cmd::adoptRunningTunnelAsIntent(state_dir, "za0");
//
// A failed write is a note on `out`, never an error: the tunnel works
// without the record. Thread-safe as far as the store is.

#include <string>

#include "core/output.h"

namespace zanthera::cmd {

// Writes the connect intent (connected, `iface`, this install as author,
// the identity's account and device when it loads). A failure prints
// "note: could not record the connect intent: <text>" and is not returned.
void recordConnectIntent(const std::string& state_dir, const std::string& iface,
                         const core::Output& out = core::StdoutOutput());
// recordConnectIntent unless a valid intent is stored already.
void adoptRunningTunnelAsIntent(const std::string& state_dir, const std::string& iface,
                                const core::Output& out = core::StdoutOutput());

}  // namespace zanthera::cmd

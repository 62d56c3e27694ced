#pragma once
// The daemon's hourly record of the Internet-exit connector's flow outcomes
// (proxy-flow-history.json), kept across daemon restarts.
//
//   auto rec = cmd::newProxyFlowHistoryRecorder(dir, cmd::loadProxyFlowHistory(dir));   // set-up
//   rec.record(core::WallNow(), exit_server.ProxyFlowTotals());                         // each publication
//
// The stored hours survive a restart; the connector's totals (`observed`)
// start from zero with every daemon, because the new connector counts from
// zero. The file is rewritten only when the history changed. One owner: the
// daemon's main-loop task.

#include <string>
#include <utility>

#include "cmd/zanthera/daemon/loop_state.h"
#include "core/clock.h"
#include "core/err.h"
#include "device/state/proxy_flow.h"

namespace zanthera::cmd {

// The stored hours with `observed` at zero; an empty history when the file
// is missing, unreadable or not a whole history.
clientstate::ProxyFlowHistory loadProxyFlowHistory(const std::string& state_dir);

// One compact JSON line, replaced atomically with mode 0600 (handed to the
// invoking user under root).
[[nodiscard]] core::Result<void> saveProxyFlowHistory(const std::string& state_dir,
                                                      const clientstate::ProxyFlowHistory& history);

// The daemon's flow history (loopFlowHistory of its state record).
class proxyFlowHistoryRecorder final : public loopFlowHistory {
 public:
  proxyFlowHistoryRecorder(std::string state_dir, clientstate::ProxyFlowHistory history)
      : stateDir(std::move(state_dir)), history(std::move(history)) {}

  // Adds what `totals` grew by to the hour of `now` and saves the history
  // when it changed; a failed save is logged ("flow_history.write_failed")
  // and the history stays in memory.
  void record(core::WallTime now, const clientstate::ProxyFlowCounters& totals);
  void record(const clientstate::ProxyFlowCounters& totals, core::WallTime now) override { record(now, totals); }

  std::string stateDir;
  clientstate::ProxyFlowHistory history;
};

proxyFlowHistoryRecorder newProxyFlowHistoryRecorder(std::string state_dir, clientstate::ProxyFlowHistory history);

}  // namespace zanthera::cmd

/*
 * Loads, updates and saves the proxy flow history. Each load or save builds a new store for the
 * state directory, so no store outlives a call. The recorder holds the history in memory, folds
 * the connector's running totals into it and writes the whole of it back after a change.
 */
#include "cmd/zanthera/daemon/flow_history.h"

#include <utility>

#include "device/log/logger.h"
#include "device/statefile/statefile.h"

namespace zanthera::cmd {

namespace {

clientstate::ProxyFlowHistoryStore Store(const std::string& state_dir) {
  return clientstate::ProxyFlowHistoryStore(
      state_dir, clientstatefile::Prepare(state_dir + "/" + clientstate::kProxyFlowHistoryFile));
}

}  // namespace

clientstate::ProxyFlowHistory loadProxyFlowHistory(const std::string& state_dir) { return Store(state_dir).Load(); }

core::Result<void> saveProxyFlowHistory(const std::string& state_dir, const clientstate::ProxyFlowHistory& history) {
  return Store(state_dir).Save(history);
}

void proxyFlowHistoryRecorder::record(core::WallTime now, const clientstate::ProxyFlowCounters& totals) {
  if (!history.Record(now, totals)) return;
  // The history in memory already holds the change at this point, so after a failed save the next
  // change writes the missed counts too.
  if (auto saved = saveProxyFlowHistory(stateDir, history); !saved) {
    clientlog::Event("flow_history.write_failed", "{}", saved.error().Message());
  }
}

proxyFlowHistoryRecorder newProxyFlowHistoryRecorder(std::string state_dir, clientstate::ProxyFlowHistory history) {
  return proxyFlowHistoryRecorder(std::move(state_dir), std::move(history));
}

}  // namespace zanthera::cmd

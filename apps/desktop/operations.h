#pragma once

// The IPC commands through which the page runs the command line, elevates
// it, switches tunnel-at-boot and launch-at-login, opens the Worker terminal
// and guide, removes the app and follows an update's handoff.
//
//   AddOperationCommands(table, &bridge.BlockingPool(), config.version);
//
// Called once at set-up, before the first page loads.

#include <string>

#include "apps/desktop/ipc.h"
#include "apps/desktop/task_pool.h"

namespace zanthera::desktop {

void AddOperationCommands(CommandTable& table, TaskPool* blocking, std::string version);

}  // namespace zanthera::desktop

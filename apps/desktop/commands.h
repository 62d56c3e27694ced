#pragma once

// The shell's command set: every name the web interface may invoke, with its
// kind and arguments. Commands whose work this build does not have answer
// "`NAME` is not available in this build" once their arguments check out.
//
//   CommandTable table = ShellCommandTable();
//   table.Add({... a built command replaces its placeholder ...});

#include "apps/desktop/ipc.h"

namespace zanthera::desktop {

// All 33 commands, each a placeholder that answers UnavailableCommandText.
CommandTable ShellCommandTable();

}  // namespace zanthera::desktop

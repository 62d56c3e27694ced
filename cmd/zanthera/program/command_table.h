#pragma once
// The command table: every command of the program, in the order the root
// adds them, each by its name and its own constructor, so that the root can
// list them without building them. A command whose constructor is not part
// of this build yet is present under its name (so that help, the guards and
// the groups are whole) and fails with code 5 when run.

#include <memory>
#include <string>
#include <vector>

#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// One command of the table: the name its constructor gives it (the first
// word of its use line) and the constructor.
struct TableEntry {
  const char* name;
  std::unique_ptr<cmdline::Command> (*build)();
};

// `status`, `doctor`, `files`.
std::vector<TableEntry> anywhereCommands();
// The Worker-side list, `feedback` last on a Worker only (not yet guarded).
std::vector<TableEntry> workspaceCommands(bool worker);
// The device-side list in table order, `feedback` on a device only (not yet
// guarded; deviceCommands adds the guard).
std::vector<TableEntry> deviceCommandList(bool worker);
// Hidden; always fails with code 5 "standalone cleanup helper is only
// available on Windows".
std::unique_ptr<cmdline::Command> cleanupStandaloneInstallCmd();
std::unique_ptr<cmdline::Command> menuCmd();
// Hidden; always fails with code 5 "the machine PATH entry is only managed
// on Windows".
std::unique_ptr<cmdline::Command> desktopPathCmd();

// A command of this name whose behaviour is not in this build: running it
// fails with code 5 "`NAME` is not available in this build of the
// command-line client".
std::unique_ptr<cmdline::Command> unavailableCmd(std::string use, std::string short_text = {});

}  // namespace zanthera::cmd

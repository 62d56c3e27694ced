#pragma once

// What the shell's parts reach of the running shell: its configuration, its
// windows, the page's events and the exit request. Set once by the set-up
// on the loop thread before anything uses it; the windows are the loop
// thread's only.
//
//   RunOnMainLoop([] { if (GtkWindow* w = Shell().windows->Find("main")) ...; });
//   Shell().emit("shell-presented", nullptr);

#include <functional>
#include <string_view>

#include "apps/desktop/config.h"
#include "apps/desktop/ipc.h"
#include "apps/desktop/main_loop.h"

namespace zanthera::desktop {

class WindowSet;

struct ShellContext {
  const DesktopConfig* config = nullptr;
  WindowSet* windows = nullptr;
  // Delivers an event to the page (any thread).
  std::function<void(std::string_view event, const Json& payload)> emit = [](std::string_view, const Json&) {};
  // Ends the loop with that exit code (any thread).
  std::function<void(int code)> request_exit = [](int) {};
};

// The process's shell.
ShellContext& Shell();

}  // namespace zanthera::desktop

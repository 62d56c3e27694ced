#pragma once

// The desktop program's application: one GtkApplication keyed by the
// configuration's identifier. A later start of the program hands its
// arguments to the first over the session bus and ends; without a session
// bus every start runs on its own (logged). The loop is held, so closing the
// last window never ends the program: only RequestExit with a code does.
//
//   Application::Handlers h;
//   h.setup = [](Application& app, const std::vector<std::string>& argv) { ... };
//   return Application::Run(config, argv, h);
//
// Run and the handlers run on the main thread; RequestExit from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "apps/desktop/config.h"

namespace zanthera::desktop {

class Application {
 public:
  struct Handlers {
    // Once, in the first instance, with its own arguments.
    std::function<void(Application&, const std::vector<std::string>& argv)> setup;
    // In the first instance, with a later start's arguments and its working
    // directory.
    std::function<void(Application&, const std::vector<std::string>& argv, const std::string& cwd)> second_instance;
    // A line for the log (event name, message); stderr when unset.
    std::function<void(std::string_view event, std::string_view message)> log;
  };

  // Exit status when the application cannot be built (no display).
  static constexpr int kBuildFailedStatus = 101;

  // Runs the program until an exit with a code and returns that code. Without
  // a display: one line on stderr and kBuildFailedStatus. A later start
  // returns the status the first instance gave its hand-over (0).
  static int Run(const DesktopConfig& config, const std::vector<std::string>& argv, Handlers handlers);

  // Ends the loop with `code` (any thread).
  void RequestExit(int code);

  const DesktopConfig& Config() const { return config_; }
  GtkApplication* Gtk() const { return app_; }
  // Whether this process is the single instance the bus knows.
  bool SingleInstance() const { return single_instance_; }

 private:
  Application(const DesktopConfig& config, Handlers handlers) : config_(config), handlers_(std::move(handlers)) {}
  static int OnCommandLine(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
  void Log(std::string_view event, std::string_view message);

  const DesktopConfig& config_;
  Handlers handlers_;
  GtkApplication* app_ = nullptr;
  bool single_instance_ = false;
  bool set_up_ = false;
  std::atomic<int> exit_code_{0};
};

}  // namespace zanthera::desktop

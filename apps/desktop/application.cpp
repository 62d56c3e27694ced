/*
 * Starts GTK, registers the application and blocks in its main loop until an exit is requested.
 * Run builds the Application on its own stack and falls back to a non-unique registration when the
 * first one fails. Command lines arrive in OnCommandLine: the process's own goes to the setup
 * handler, later ones to second_instance. RequestExit stores the code and posts the quit, and Run
 * reads the code once the loop has ended.
 */
#include "apps/desktop/application.h"

#include <cstdio>
#include <cstdlib>

#include "apps/desktop/main_loop.h"

namespace zanthera::desktop {

namespace {

std::vector<std::string> CommandLineArguments(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  // The array returned by GLib is the caller's to free; the strings were copied above.
  g_strfreev(argv);
  return out;
}

GtkApplication* RegisteredApplication(const std::string& id, GApplicationFlags flags, GError** err) {
  GtkApplication* app = gtk_application_new(id.c_str(), flags);
  if (!g_application_register(G_APPLICATION(app), nullptr, err)) {
    g_object_unref(app);
    return nullptr;
  }
  return app;
}

}  // namespace

void Application::Log(std::string_view event, std::string_view message) {
  if (handlers_.log) {
    handlers_.log(event, message);
    return;
  }
  // A string_view need not end in a null byte, so the length is passed along.
  std::fprintf(stderr, "zanthera-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
}

int Application::OnCommandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<Application*>(data);
  std::vector<std::string> argv = CommandLineArguments(cmdline);
  if (!g_application_command_line_get_is_remote(cmdline) && !self->set_up_) {
    // Set before the handler runs, so setup cannot be entered a second time.
    self->set_up_ = true;
    // Without this hold the loop could end as soon as no window is open.
    g_application_hold(G_APPLICATION(self->app_));
    if (self->handlers_.setup) self->handlers_.setup(*self, argv);
    return 0;
  }
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (self->handlers_.second_instance) self->handlers_.second_instance(*self, argv, cwd ? cwd : "");
  return 0;
}

void Application::RequestExit(int code) {
  // Stored before the quit is posted, so Run cannot read an old code. Posting keeps the GTK call
  // on the main thread.
  exit_code_.store(code);
  GtkApplication* app = app_;
  PostToMainLoop([app] { g_application_quit(G_APPLICATION(app)); });
}

int Application::Run(const DesktopConfig& config, const std::vector<std::string>& argv, Handlers handlers) {
  // Window placement needs X11 semantics; under Wayland the program runs
  // through XWayland.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init, this returns on failure instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "zanthera-desktop: cannot open display %s\n", display && *display ? display : "(unset)");
    return kBuildFailedStatus;
  }
  BindMainLoopThread();
  Application self(config, std::move(handlers));
  GError* err = nullptr;
  self.app_ = RegisteredApplication(config.identifier, G_APPLICATION_HANDLES_COMMAND_LINE, &err);
  // GApplication registers without a bus too, then silently unique to
  // nobody: that is the same loss as a failed registration.
  if (self.app_ && !g_application_get_dbus_connection(G_APPLICATION(self.app_))) {
    self.Log("shell.single_instance_unavailable", "single instance unavailable (no session bus); running alone");
  }
  self.single_instance_ = self.app_ && g_application_get_dbus_connection(G_APPLICATION(self.app_));
  if (!self.app_) {
    self.Log("shell.single_instance_unavailable", std::string("single instance unavailable (") +
                                                      (err ? err->message : "unknown error") + "); running alone");
    // Also resets `err` to null, which GLib requires before it is passed to another call.
    g_clear_error(&err);
    self.app_ = RegisteredApplication(
        config.identifier, GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE), &err);
    if (!self.app_) {
      std::fprintf(stderr, "error while building zanthera-desktop: %s\n", err ? err->message : "unknown error");
      g_clear_error(&err);
      return kBuildFailedStatus;
    }
  }
  // A later start forwards its arguments to the first and ends with the
  // status the first gave them.
  const bool remote = g_application_get_is_remote(G_APPLICATION(self.app_));
  // `self` lives on this stack frame; that suffices because g_application_run returns only after
  // the loop is over.
  g_signal_connect(self.app_, "command-line", G_CALLBACK(&Application::OnCommandLine), &self);
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  // Terminates the array and is not counted in the argc below.
  raw.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(self.app_), static_cast<int>(argv.size()), raw.data());
  g_object_unref(self.app_);
  // In a later start setup never ran here, so exit_code_ says nothing; the status came from the
  // first instance.
  if (remote) return status;
  return self.exit_code_.load();
}

}  // namespace zanthera::desktop

#pragma once

// The program's windows, built from the configuration's entries: each a
// GtkWindow holding one WebKitWebView, created at start or on first need and
// hidden, not destroyed, when closed.
//
//   WindowSet windows(config, context, hooks);
//   gtk_window_present(windows.Ensure("main"));
//
// Main thread only.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/config.h"

namespace zanthera::desktop {

class WindowSet {
 public:
  struct Hooks {
    // The content manager a window's webview gets (null: a fresh one).
    std::function<WebKitUserContentManager*(const WindowConfig&)> content_manager;
    // Called once the webview exists, before it loads anything.
    std::function<void(const WindowConfig&, WebKitWebView*)> view_created;
    // The user asked to close the window; true keeps it (the default hides it).
    std::function<bool(const WindowConfig&)> close_requested;
    // The page a window opens; the main window's is the configured front end.
    std::function<std::string(const WindowConfig&)> start_uri;
  };

  WindowSet(const DesktopConfig& config, WebKitWebContext* context, Hooks hooks);
  WindowSet(const WindowSet&) = delete;
  WindowSet& operator=(const WindowSet&) = delete;

  // Creates the windows whose entry says `create`.
  void CreateAtStart();

  // The window of that label, or null when it was not created yet.
  GtkWindow* Find(std::string_view label) const;
  WebKitWebView* View(std::string_view label) const;

  // The window of that label, created hidden when needed; null when the
  // configuration has no such window.
  GtkWindow* Ensure(std::string_view label);

  // Whether the window exists and is shown.
  bool Visible(std::string_view label) const;

  // Shows the window (created when needed) and gives it focus; false when
  // the configuration has no such window.
  bool Present(std::string_view label);
  // Shows the window (created when needed) without taking focus.
  bool ShowWithoutFocus(std::string_view label);

 private:
  struct Entry {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    const WindowConfig* config = nullptr;
    WindowSet* owner = nullptr;
  };
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer entry);

  const DesktopConfig& config_;
  WebKitWebContext* context_;
  Hooks hooks_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zanthera::desktop

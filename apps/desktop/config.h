#pragma once

// The desktop program's configuration: one JSON text embedded in the program
// (desktop.json), read once at start. It names the product, its version and
// identifier, the content security policy of every asset and the windows.
//
//   auto cfg = LoadDesktopConfig();
//   if (cfg) use(cfg->identifier, cfg->Window("main"));
//
// Plain values; thread-safe to read once loaded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"

namespace zanthera::desktop {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  // Created at start; otherwise on first need.
  bool create = false;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
};

struct DesktopConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string csp;
  // The asset the main window opens, a path on the app scheme.
  std::string frontend;
  std::vector<WindowConfig> windows;

  // The window of that label, or null.
  const WindowConfig* Window(std::string_view label) const;
};

// Parses a configuration text. Fails with "desktop configuration: " and what
// is wrong (invalid JSON, a missing or wrong-typed key, no window "main").
core::Result<DesktopConfig> ParseDesktopConfig(std::string_view text);

// The embedded configuration.
core::Result<DesktopConfig> LoadDesktopConfig();

}  // namespace zanthera::desktop

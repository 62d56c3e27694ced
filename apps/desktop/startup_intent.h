#pragma once

// How the main window comes up at start: from a window handoff left by an
// update or a recovery, from a login-time launch, or from the user.
//
//   StartupIntent i = ResolveStartupIntent(std::nullopt, false, true, true);  // login, hidden

#include <optional>
#include <string>

namespace zanthera::desktop {

// The part of a consumed window handoff the intent depends on.
struct WindowHandoff {
  bool visible = false;
  bool minimized = false;
  std::optional<std::string> origin;
};

struct StartupIntent {
  std::string source;     // "user", "login", "post_update", "recovery", "post_update_rejected"
  std::string requested;  // "shown" or "hidden"
  std::string effective;  // "shown" or "hidden"
};

StartupIntent ResolveStartupIntent(const std::optional<WindowHandoff>& handoff, bool handoff_rejected,
                                   bool background_launch, bool tray_built);

// "source=... requested=... effective=... tray_built=... tray_available=..."
std::string StartupIntentText(const StartupIntent& intent, bool tray_built, bool tray_available);

}  // namespace zanthera::desktop

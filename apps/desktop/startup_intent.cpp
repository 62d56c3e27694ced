/*
 * Takes the first start condition that applies, in the order handoff, rejected handoff, background
 * launch, user, and gives the requested window state beside the effective one, which differs only
 * when hiding is asked for without a tray.
 */
#include "apps/desktop/startup_intent.h"

namespace zanthera::desktop {

StartupIntent ResolveStartupIntent(const std::optional<WindowHandoff>& handoff, bool handoff_rejected,
                                   bool background_launch, bool tray_built) {
  // Hidden only where a tray can bring the window back.
  const std::string hidden = tray_built ? "hidden" : "shown";
  if (handoff) {
    // A handoff without an origin compares unequal here and so becomes post_update.
    const std::string source = handoff->origin == "recovery" ? "recovery" : "post_update";
    // Minimized counts as shown, even with visible false.
    if (handoff->visible || handoff->minimized) return {source, "shown", "shown"};
    return {source, "hidden", hidden};
  }
  if (handoff_rejected) return {"post_update_rejected", "shown", "shown"};
  if (background_launch) return {"login", "hidden", hidden};
  return {"user", "shown", "shown"};
}

std::string StartupIntentText(const StartupIntent& intent, bool tray_built, bool tray_available) {
  return "source=" + intent.source + " requested=" + intent.requested + " effective=" + intent.effective +
         " tray_built=" + (tray_built ? "true" : "false") + " tray_available=" + (tray_available ? "true" : "false");
}

}  // namespace zanthera::desktop

/*
 * Runs the startup decision through a table of inputs, comparing source, requested and effective
 * state joined by spaces, then checks the text form once.
 */
#include "apps/desktop/startup_intent.h"

#include <gtest/gtest.h>

namespace zanthera::desktop {
namespace {

TEST(StartupIntent, EveryRowOfTheDecision) {
  const WindowHandoff recovery_shown{true, false, "recovery"};
  const WindowHandoff recovery_hidden{false, false, "recovery"};
  // With visible false and no origin, this row shows that minimized alone gives "shown" and that a
  // missing origin gives post_update.
  const WindowHandoff update_minimized{false, true, std::nullopt};
  const WindowHandoff update_hidden{false, false, "update"};
  struct Case {
    const char* name;
    std::optional<WindowHandoff> handoff;
    // Some rows set more than one input to pin the precedence: the rejected row also has
    // background true yet expects post_update_rejected, not login.
    bool rejected, background, tray;
    const char* want;
  } cases[] = {
      {"recovery visible", recovery_shown, false, true, true, "recovery shown shown"},
      {"recovery hidden, tray", recovery_hidden, false, false, true, "recovery hidden hidden"},
      {"recovery hidden, no tray", recovery_hidden, false, false, false, "recovery hidden shown"},
      {"update minimized", update_minimized, false, false, true, "post_update shown shown"},
      {"update hidden, tray", update_hidden, false, false, true, "post_update hidden hidden"},
      {"update hidden, no tray", update_hidden, false, false, false, "post_update hidden shown"},
      {"user", std::nullopt, false, false, true, "user shown shown"},
      {"rejected handoff, login", std::nullopt, true, true, true, "post_update_rejected shown shown"},
      {"login, tray", std::nullopt, false, true, true, "login hidden hidden"},
      {"login, no tray", std::nullopt, false, true, false, "login hidden shown"},
  };
  for (const Case& c : cases) {
    StartupIntent i = ResolveStartupIntent(c.handoff, c.rejected, c.background, c.tray);
    EXPECT_EQ(i.source + " " + i.requested + " " + i.effective, c.want) << c.name;
  }
  // The intent is built by hand, so only the field order and the true/false wording are tested
  // here.
  EXPECT_EQ(StartupIntentText({"login", "hidden", "shown"}, false, false),
            "source=login requested=hidden effective=shown tray_built=false tray_available=false");
}

}  // namespace
}  // namespace zanthera::desktop

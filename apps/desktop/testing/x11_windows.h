#pragma once

// The display's top-level windows as a window manager sees them, for the
// program's tests (kept apart: Xlib's macros clash with other headers).

#include <string>
#include <vector>

namespace zanthera::desktop::testing {

// The mapped windows titled `title` on $DISPLAY.
std::vector<unsigned long> ShownWindows(const std::string& title);

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;  // on the root window
  int y = 0;
};
WindowGeometry GeometryOf(unsigned long window);

// Sends what a window manager's close button sends (WM_DELETE_WINDOW);
// false without a display.
bool RequestClose(unsigned long window);

}  // namespace zanthera::desktop::testing

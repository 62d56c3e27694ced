/*
 * Finds, measures and closes windows from outside, as another X client would. Each function opens
 * $DISPLAY, does its work and closes the connection again, so nothing is kept between calls except
 * the numeric ids that ShownWindows returns and the other two take.
 */
#include "apps/desktop/testing/x11_windows.h"

#include <X11/Xlib.h>

namespace zanthera::desktop::testing {

std::vector<unsigned long> ShownWindows(const std::string& title) {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  std::vector<Window> stack{DefaultRootWindow(d)};
  // Bounded: an Xvfb display without a window manager is a shallow tree.
  for (int visited = 0; !stack.empty() && visited < 10000; ++visited) {
    Window w = stack.back();
    stack.pop_back();
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent_ret, &children, &n)) continue;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      char* name = nullptr;
      // IsViewable also requires the ancestors to be mapped. The name is null for a window without
      // a title, so it is tested before the exact compare.
      if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
          XFetchName(d, children[i], &name) && name && title == name) {
        out.push_back(children[i]);
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

WindowGeometry GeometryOf(unsigned long window) {
  WindowGeometry g;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return g;
  XWindowAttributes attrs;
  // The position in attrs is relative to the parent, so x and y stay 0 here and the next call
  // fills them by translating the window's origin to the root.
  if (XGetWindowAttributes(d, window, &attrs)) g = {attrs.width, attrs.height, 0, 0};
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  XCloseDisplay(d);
  return g;
}

bool RequestClose(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace zanthera::desktop::testing

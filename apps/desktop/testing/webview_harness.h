#pragma once

// Test helpers for webviews on the test's own display: run the loop until a
// condition holds (bounded), wait for a page to load, and run an async
// JavaScript function body in a page and get its JSON result or the error.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zanthera::desktop::testing {

// Initialises GTK on the X11 display once; false without a display.
bool InitDisplay();

// Iterates the default main context until `done` or `limit` passes; `done`'s
// last answer.
bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until the view finished a load; false on time-out.
bool WaitForLoad(WebKitWebView* view, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct JsOutcome {
  bool ok = false;
  std::string json;   // the result as JSON text when ok
  std::string error;  // the exception's text otherwise
};

// Runs `body` as an async function in the page (it may await and must
// return a JSON-able value); bounded by `limit`.
JsOutcome RunJs(WebKitWebView* view, const std::string& body,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zanthera::desktop::testing

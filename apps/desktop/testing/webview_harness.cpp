/*
 * Lets straight-line test code wait for GTK and WebKit callbacks. WaitForLoad and RunJs each start
 * or watch something asynchronous, hand a callback a flag to set, and turn the default main
 * context through RunLoopUntil until the flag is set or the limit passes. InitDisplay has to come
 * first, since it initialises GTK.
 */
#include "apps/desktop/testing/webview_harness.h"

#include <memory>

#include "apps/desktop/main_loop.h"

namespace zanthera::desktop::testing {

bool InitDisplay() {
  // The initialiser runs once per process, so later calls repeat the first answer. The backend is
  // chosen before gtk_init_check because that call opens the display.
  static const bool ok = [] {
    gdk_set_allowed_backends("x11");
    bool inited = gtk_init_check(nullptr, nullptr);
    BindMainLoopThread();
    return inited;
  }();
  return ok;
}

bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    // FALSE keeps the iteration from blocking, so the limit is still checked when no event
    // arrives. The 1 ms sleep applies only when nothing is pending and keeps the wait from
    // spinning.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

namespace {

void NoteLoadFinished(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
}

struct JsState {
  bool done = false;
  JsOutcome outcome;
};

void JsFinished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<JsState*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (!value) {
    state->outcome.error = err ? err->message : "unknown error";
    g_clear_error(&err);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    state->outcome.ok = true;
    // A result with no JSON form, such as undefined, gives a null pointer; ok stays true.
    state->outcome.json = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  }
  state->done = true;
}

}  // namespace

bool WaitForLoad(WebKitWebView* view, std::chrono::milliseconds limit) {
  bool finished = false;
  // Only a load that finishes after this connect is noticed.
  gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(NoteLoadFinished), &finished);
  bool ok = RunLoopUntil([&] { return finished; }, limit);
  // The handler holds the address of a local, so it must be gone before this frame is.
  g_signal_handler_disconnect(view, id);
  return ok;
}

JsOutcome RunJs(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
  // Owned until the callback ran: a time-out leaves it to the late callback.
  auto* state = new JsState;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, JsFinished,
                                                 state);
  if (!RunLoopUntil([&] { return state->done; }, limit)) {
    return JsOutcome{false, "", "timed out"};
  }
  JsOutcome out = state->outcome;
  delete state;
  return out;
}

}  // namespace zanthera::desktop::testing

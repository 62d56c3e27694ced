#pragma once

// The bridge between the main webview's page and the command table. The page
// gets, before its own scripts run, `window.__ZANTHERA__` with invoke (a
// Promise of the command's JSON answer, rejected with its error text),
// listen and unlisten for the shell's events, Channel for progress
// callbacks, the program's version and restart.
//
// Only the main webview has the message handler, and a message counts only
// while that webview shows a page of the app scheme: a page it was navigated
// to elsewhere (or a data: page) is refused and the refusal logged. The
// navigation policy keeps the main webview on the app scheme, hands new
// windows for https addresses to xdg-open and refuses downloads.
//
//   Bridge bridge(table, config.version, log);
//   ... content_manager = [&](const WindowConfig& w) { return w.label == "main" ? bridge.ContentManager() : nullptr; }
//   ... view_created    = [&](const WindowConfig& w, WebKitWebView* v) { if (w.label == "main") bridge.Attach(v); }
//
// Main thread, except Emit (any thread). Synchronous commands run on the loop
// thread; asynchronous ones on a worker, their answers posted back.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "apps/desktop/ipc.h"
#include "apps/desktop/task_pool.h"

namespace zanthera::desktop {

class Bridge {
 public:
  using Log = std::function<void(std::string_view level, std::string_view event, std::string_view message)>;
  // What restart() in the page does; unset: it answers that restart is not
  // available.
  using Restart = std::function<CommandReply()>;

  Bridge(const CommandTable& table, std::string version, Log log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void SetRestart(Restart restart) { restart_ = std::move(restart); }

  // A new content manager with the handler and the document-start script;
  // the caller gives it to the main webview (one reference, transferred).
  WebKitUserContentManager* ContentManager();

  // Binds the main webview (messages and its navigation policy).
  void Attach(WebKitWebView* view);

  // Delivers an event to the main webview's page (any thread); dropped while
  // it shows no app page.
  void Emit(std::string_view event, const Json& payload);

  // The worker pools: asynchronous commands, and the capped pool their
  // blocking work (child processes, files) runs on.
  TaskPool& AsyncPool() { return async_pool_; }
  TaskPool& BlockingPool() { return blocking_pool_; }

  // The navigation policy alone, for any webview that must stay on the app
  // scheme.
  static void KeepOnAppScheme(WebKitWebView* view, Log log);

 private:
  static gboolean OnMessage(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  void Handle(JSCValue* value, WebKitScriptMessageReply* reply);
  std::shared_ptr<Channel> MakeChannel(std::uint64_t id);

  const CommandTable& table_;
  std::string version_;
  Log log_;
  Restart restart_;
  WebKitWebView* view_ = nullptr;
  TaskPool async_pool_{4};
  TaskPool blocking_pool_{16};
};

}  // namespace zanthera::desktop

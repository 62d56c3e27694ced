/*
 * Carries calls from the page in the main webview to the command table, and events and channel
 * messages back to it. A page message enters through OnMessage and goes to Handle, which checks
 * the page's address, the message, the command name and the arguments before the command runs. The
 * answer leaves through PendingReply, at once for synchronous commands and by way of a worker and
 * the main loop for asynchronous ones. The other direction evaluates small scripts in the page,
 * after checking that it still shows an app address. Messages are refused until Attach has bound a
 * webview.
 */
#include "apps/desktop/bridge.h"

#include "apps/desktop/assets.h"
#include "apps/desktop/embedded.h"
#include "apps/desktop/main_loop.h"
#include "core/format.h"

namespace zanthera::desktop {

namespace {

// The detail after "::" in the signal name in ContentManager must spell the same name, or messages
// would not reach OnMessage.
constexpr const char* kHandlerName = "zanthera";

// One pending answer: the reply and the script context its value is made in.
struct PendingReply {
  // Both are owned references, so an asynchronous answer can be given long after the signal
  // handler has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // An error rejects the page's promise with its text. A result is turned into JSON text and
  // parsed again inside the page's context, because a JSCValue belongs to one context.
  void Answer(const CommandReply& result) const {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      return;
    }
    const std::string text = result->dump();
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// No callback is passed, so the call does not wait and an error thrown by the script goes
// unreported here.
void RunPageScript(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void ReapOpener(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// Hands an https address to the desktop's browser; the child is reaped by a
// child watch on the loop.
void OpenInBrowser(const std::string& uri) {
  // The address is a single argument and no shell reads it, so characters such as & or ; stay part
  // of it.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GPid pid = 0;
  // The child watch needs G_SPAWN_DO_NOT_REAP_CHILD, as GLib would otherwise not leave the child
  // to be waited for. If the spawn fails, no watch is added.
  if (g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                    nullptr, &pid, nullptr)) {
    g_child_watch_add(pid, ReapOpener, nullptr);
  }
}

bool IsHttpsUri(std::string_view uri) { return core::ToLowerASCII(uri.substr(0, 8)) == "https://"; }

// Each connected signal owns its own copy of the log function, freed by DeletePolicyState with the
// closure, so these handlers do not depend on a Bridge.
struct PolicyState {
  Bridge::Log log;
};

void Note(const Bridge::Log& log, std::string_view level, std::string_view event, std::string_view message) {
  if (log) log(level, event, message);
}

// A page asked for a new window: https addresses open in the browser, the
// rest nowhere; the program never makes a webview for it.
void HandOffNewWindow(const Bridge::Log& log, WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && IsHttpsUri(uri)) {
    OpenInBrowser(uri);
    Note(log, "info", "ipc.new_window_to_browser", "handed a new window to the browser");
  } else {
    Note(log, "warn", "ipc.new_window_refused", "refused a new window that is not an https address");
  }
}

// Returning null tells WebKit that no window is opened.
GtkWidget* CreateNoWebView(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  HandOffNewWindow(static_cast<PolicyState*>(data)->log, action);
  return nullptr;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<PolicyState*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && IsAppUri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        Note(state->log, "warn", "ipc.navigation_refused", "kept the main webview on the app scheme");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      HandOffNewWindow(state->log, webkit_navigation_policy_decision_get_navigation_action(
                                       WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      // The address has already been handed off or refused, so WebKit must not go on with it as
      // well.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Content that WebKit cannot display is dropped here, before it could turn into a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

void DeletePolicyState(gpointer data, GClosure*) { delete static_cast<PolicyState*>(data); }

void CancelDownload(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

Bridge::Bridge(const CommandTable& table, std::string version, Log log)
    : table_(table), version_(std::move(version)), log_(std::move(log)) {}

Bridge::~Bridge() {
  if (view_) g_object_unref(view_);
}

WebKitUserContentManager* Bridge::ContentManager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string script(EmbeddedProgramText("bridge.js"));
  const std::string marker = "__ZANTHERA_VERSION__";
  // The version goes in as a JSON string, so 9.9.9 becomes "9.9.9" with its quotes and the marker
  // in the script needs none.
  script.replace(script.find(marker), marker.size(), Json(version_).dump());
  // Injected in the top frame alone, so an embedded frame does not get the API from this script.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  // The handler holds a plain pointer to this bridge, so the bridge has to outlive the manager's
  // messages.
  g_signal_connect(manager, "script-message-with-reply-received::zanthera", G_CALLBACK(&Bridge::OnMessage), this);
  return manager;
}

void Bridge::KeepOnAppScheme(WebKitWebView* view, Log log) {
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(DecidePolicy), new PolicyState{log}, DeletePolicyState,
                        GConnectFlags(0));
  // window.open reaches "create" without a policy decision first.
  g_signal_connect_data(view, "create", G_CALLBACK(CreateNoWebView), new PolicyState{std::move(log)}, DeletePolicyState,
                        GConnectFlags(0));
  WebKitWebContext* context = webkit_web_view_get_context(view);
  // Webviews can share one context. The mark on it keeps a second call from connecting the cancel
  // handler again.
  if (!g_object_get_data(G_OBJECT(context), "zanthera-no-downloads")) {
    g_object_set_data(G_OBJECT(context), "zanthera-no-downloads", GINT_TO_POINTER(1));
    g_signal_connect(context, "download-started", G_CALLBACK(CancelDownload), nullptr);
  }
}

void Bridge::Attach(WebKitWebView* view) {
  if (view_) g_object_unref(view_);
  // Holds a reference of its own, released by the destructor or by the next Attach.
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  KeepOnAppScheme(view, log_);
}

// TRUE tells WebKit that the reply is taken care of, even when the answer comes later from a
// worker.
gboolean Bridge::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->Handle(value, reply);
  return TRUE;
}

std::shared_ptr<Channel> Bridge::MakeChannel(std::uint64_t id) {
  auto* view = WEBKIT_WEB_VIEW(g_object_ref(view_));
  std::shared_ptr<WebKitWebView> held(view, [](WebKitWebView* v) { g_object_unref(v); });
  return std::make_shared<Channel>([held, id](std::uint64_t index, const Json& message) {
    // The page may have navigated since the command began, so the address is checked on each
    // delivery. With id 7, index 2 and {"n":2} the script is
    // window.__ZANTHERA__.__deliver(7,2,{"n":2}).
    const char* uri = webkit_web_view_get_uri(held.get());
    if (!uri || !IsAppUri(uri)) return;
    RunPageScript(held.get(), "window.__ZANTHERA__.__deliver(" + std::to_string(id) + "," + std::to_string(index) +
                                  "," + message.dump() + ")");
  });
}

void Bridge::Handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Serves the paths that answer before this method returns; the asynchronous path takes its own
  // references further down.
  PendingReply pending(reply, jsc_value_get_context(value));
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !IsAppUri(uri)) {
    Note(log_, "warn", "ipc.refused", "refused a command from a page outside the app");
    pending.Answer(std::unexpected(std::string("ipc is not available to this page")));
    return;
  }
  gchar* text = jsc_value_to_json(value, 0);
  // Parsing without exceptions gives a discarded value for bad or empty text, which then fails the
  // is_object test.
  Json message = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object()) {
    pending.Answer(std::unexpected(std::string("invalid ipc message")));
    return;
  }
  // Handled before the table lookup, so these messages do not name a command. With no restart
  // function set, the page gets the unavailable text.
  if (message.contains("framework")) {
    if (message["framework"] == "restart" && restart_) {
      pending.Answer(restart_());
    } else {
      pending.Answer(std::unexpected(UnavailableCommandText("restart")));
    }
    return;
  }
  auto cmd_it = message.find("cmd");
  if (cmd_it == message.end() || !cmd_it->is_string()) {
    pending.Answer(std::unexpected(std::string("invalid ipc message")));
    return;
  }
  const std::string name = cmd_it->get<std::string>();
  const Command* command = table_.Find(name);
  if (!command) {
    pending.Answer(std::unexpected(UnknownCommandText(name)));
    return;
  }
  Json args = message.contains("args") ? message["args"] : Json();
  if (auto fault = CheckArguments(*command, args)) {
    pending.Answer(std::unexpected(*fault));
    return;
  }
  std::map<std::string, std::shared_ptr<Channel>> channels;
  // A channel argument is an object with the page's callback id under kChannelMarker. One that is
  // absent or null gets no entry in the map.
  for (const ArgSpec& arg : command->args) {
    if (arg.type != ArgType::kChannel || !args.is_object() || !args.contains(arg.key) || args[arg.key].is_null())
      continue;
    channels[arg.key] = MakeChannel(args[arg.key][std::string(kChannelMarker)].get<std::uint64_t>());
  }
  CommandCall call(name, args.is_null() ? Json::object() : args, std::move(channels));
  // Runs right here and holds up the loop until it returns, so slow work belongs in an
  // asynchronous command.
  if (command->kind == CommandKind::kSync) {
    pending.Answer(command->run(call));
    return;
  }
  // PendingReply cannot be copied, so a shared pointer carries it from the worker's task into the
  // one posted to the loop.
  auto shared = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The reply is only touched on the loop thread: the worker hands its
  // reference on with the answer.
  async_pool_.Submit([run = command->run, call = std::move(call), shared = std::move(shared)]() mutable {
    CommandReply result = run(call);
    PostToMainLoop([shared = std::move(shared), result = std::move(result)] { shared->Answer(result); });
  });
}

void Bridge::Emit(std::string_view event, const Json& payload) {
  // Built on the calling thread, while the webview is touched on the loop. The event name is
  // quoted as JSON, and the leading && skips a page without the API: "tick" with {"n":1} ends in
  // __emit("tick",{"n":1}).
  std::string script =
      "window.__ZANTHERA__&&window.__ZANTHERA__.__emit(" + Json(std::string(event)).dump() + "," + payload.dump() + ")";
  PostToMainLoop([this, script = std::move(script)] {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri && IsAppUri(uri)) RunPageScript(view_, script);
  });
}

}  // namespace zanthera::desktop

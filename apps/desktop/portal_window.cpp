/*
 * Shows a Wi-Fi sign-in page in a single GTK window with its own WebKit view. An address is parsed
 * and checked on the caller's side, then the main loop creates the window or reuses the open one.
 * From then on the view's signal handlers apply the same address rule to navigations, new-window
 * requests and redirects. The handlers and the opening code share g_window and g_view, which
 * belong to the loop thread and are cleared when the window is destroyed.
 */
#include "apps/desktop/portal_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/main_loop.h"
#include "apps/desktop/shell_state.h"
#include "core/format.h"

namespace zanthera::desktop {

namespace {

using namespace std::chrono_literals;

// The language is chosen at each call, so a title already set keeps its language until it is next
// written.
const char* Text(const char* en, const char* zh) { return NATIVE_LOCALE ? zh : en; }

std::string Normalised(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and the test below would
    // drop them.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c == '\\' ? '/' : c);
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  // The scheme in lower case (parsing keeps it as written).
  const auto colon = out.find(':');
  if (colon != std::string::npos) out = core::ToLowerASCII(out.substr(0, colon)) + out.substr(colon);
  return out;
}

// The loop thread's window and its view, while open.
GtkWindow* g_window = nullptr;
// Neither pointer owns a reference: GTK keeps the top-level window and the window keeps the view.
// Both are set and cleared together, so testing g_window covers g_view too.
WebKitWebView* g_view = nullptr;

// An address that fails the check, such as about:blank, leaves the previous host in the title.
void SetTitleFor(std::string_view uri) {
  if (!g_window) return;
  auto address = parse_portal_address(uri);
  if (!address || !valid_portal_window_url(*address)) return;
  gtk_window_set_title(g_window, portal_window_title(address->host).c_str());
}

// TRUE means the decision was settled here; FALSE leaves it to WebKit's default, which lets the
// load go on.
gboolean DecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would be a download.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The new window is refused in every case; an acceptable target is loaded into the existing
    // view instead.
    webkit_policy_decision_ignore(decision);
    auto address = parse_portal_address(target);
    if (address && valid_portal_window_url(*address)) {
      webkit_web_view_load_uri(view, address->text.c_str());
      if (g_window) gtk_window_present(g_window);
    }
    return TRUE;
  }
  if (!valid_portal_window_navigation(target)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// window.open and new-window targets: no new window, the sign-in window
// goes there itself when the address is a plain web one.
GtkWidget* CreateWebView(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto address = parse_portal_address(uri ? uri : "");
  if (address && valid_portal_window_url(*address)) {
    std::string target = address->text;
    // The extra reference keeps the view alive until the posted task runs, as the window may be
    // destroyed in between. The task releases it at its end.
    WebKitWebView* held = WEBKIT_WEB_VIEW(g_object_ref(view));
    // Not inside the signal: the page's own call is still on the stack.
    PostToMainLoop([held, target] {
      webkit_web_view_load_uri(held, target.c_str());
      // By now the window may be closed or replaced, so it is raised only if it still shows this
      // view.
      if (g_window && g_view == held) gtk_window_present(g_window);
      g_object_unref(held);
    });
  }
  // Null tells WebKit that no new view was made.
  return nullptr;
}

void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string now = uri ? uri : "";
  // On a redirect the view's address is already the new target, so the navigation rule is applied
  // again and a refused target ends the load.
  if (event == WEBKIT_LOAD_REDIRECTED && !valid_portal_window_navigation(now)) {
    webkit_web_view_stop_loading(view);
    return;
  }
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED || event == WEBKIT_LOAD_COMMITTED ||
      event == WEBKIT_LOAD_REDIRECTED)
    SetTitleFor(now);
}

// Backs up DecidePolicy: a download that starts in this context by another route is cancelled as
// it begins.
void CancelDownload(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The comparison keeps an older window's signal from clearing the pointers of a newer one. Once
// they are null, the next open builds a fresh window.
void Destroyed(GtkWidget* widget, gpointer) {
  if (GTK_WINDOW(widget) == g_window) {
    g_window = nullptr;
    g_view = nullptr;
  }
}

std::optional<LogicalSize> PrimaryMonitorWindowSize() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one then stands in.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  // GDK reports geometry in logical pixels, while portal_window_size expects physical ones and
  // divides by the scale itself. A 1920x1080 geometry at scale 2 is passed as 3840x2160 and comes
  // back to 1920x1080 there.
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return portal_window_size(static_cast<std::uint32_t>(std::max(0, g.width * s)),
                            static_cast<std::uint32_t>(std::max(0, g.height * s)), s);
}

// Loop thread: reuses or creates the window; the error text or "".
std::string OpenOnLoop(const PortalAddress& address, bool focus) {
  // Reuse keeps the view and its context, so cookies from an earlier step of the sign-in survive.
  // Without focus the window is shown but not raised.
  if (g_window) {
    gtk_window_set_title(g_window, portal_window_title(address.host).c_str());
    webkit_web_view_load_uri(g_view, address.text.c_str());
    gtk_widget_show(GTK_WIDGET(g_window));
    gtk_window_deiconify(g_window);
    if (focus) gtk_window_present(g_window);
    return "";
  }
  const LogicalSize size = PrimaryMonitorWindowSize().value_or(LogicalSize{900, 700});
  // An ephemeral context keeps cookies and cache off the disk, and each new window starts with
  // none.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (!context) return Text("the Wi-Fi sign-in window could not open", "无法打开 Wi-Fi 登录窗口");
  g_signal_connect(context, "download-started", G_CALLBACK(CancelDownload), nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The view holds its own reference to the context, so the context now lives as long as the view.
  g_object_unref(context);
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, portal_window_title(address.host).c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(size.width)),
                              static_cast<int>(std::lround(size.height)));
  GdkGeometry hints{};
  hints.min_width = 360;
  hints.min_height = 480;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Both settings are needed to keep a window opened without focus from taking it when mapped; the
  // timer below lifts the second.
  gtk_window_set_focus_on_map(window, focus);
  gtk_window_set_accept_focus(window, focus);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The handlers and the two globals must be in place before the first load, so that it passes
  // through DecidePolicy and SetTitleFor finds the window.
  g_signal_connect(view, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(CreateWebView), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(LoadChanged), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(Destroyed), nullptr);
  g_window = window;
  g_view = view;
  webkit_web_view_load_uri(view, address.text.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  if (!focus) {
    // Focusable again once it is on screen without having taken the focus.
    GtkWindow* held = GTK_WINDOW(g_object_ref(window));
    // The timer runs once, and g_object_unref then drops the reference that keeps the window
    // object valid if it is destroyed within the 150 ms.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 150,
        [](gpointer w) -> gboolean {
          gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
          return G_SOURCE_REMOVE;
        },
        held, g_object_unref);
  }
  return "";
}

}  // namespace

// Fails on text that is no absolute URI and on http or https without a host. Other schemes parse
// successfully, so callers must still ask valid_portal_window_url before loading.
core::Result<PortalAddress> parse_portal_address(std::string_view text) {
  const auto invalid = [] {
    return std::unexpected(core::Err(Text("the Wi-Fi sign-in address is invalid", "Wi-Fi 登录地址无效")));
  };
  const std::string normalised = Normalised(text);
  GError* err = nullptr;
  // HAS_PASSWORD splits the user part so that a password can be seen on its own; ENCODED keeps
  // percent escapes as written.
  GUri* uri = g_uri_parse(normalised.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED), &err);
  if (!uri) {
    g_clear_error(&err);
    return invalid();
  }
  PortalAddress out;
  out.scheme = core::ToLowerASCII(g_uri_get_scheme(uri));
  const char* host = g_uri_get_host(uri);
  out.host = host ? core::ToLowerASCII(host) : "";
  const char* user = g_uri_get_user(uri);
  const char* password = g_uri_get_password(uri);
  out.has_user = user && *user;
  out.has_password = password != nullptr;
  if ((out.scheme == "http" || out.scheme == "https") && out.host.empty()) {
    g_uri_unref(uri);
    return invalid();
  }
  GUri* rebuilt =
      g_uri_build_with_user(GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED), out.scheme.c_str(), user,
                            password, g_uri_get_auth_params(uri), host ? out.host.c_str() : nullptr,
                            g_uri_get_port(uri), g_uri_get_path(uri), g_uri_get_query(uri), g_uri_get_fragment(uri));
  char* s = g_uri_to_string(rebuilt);
  out.text = s ? s : normalised;
  g_free(s);
  g_uri_unref(rebuilt);
  g_uri_unref(uri);
  return out;
}

bool valid_portal_window_url(const PortalAddress& a) {
  return (a.scheme == "http" || a.scheme == "https") && !a.host.empty() && !a.has_user && !a.has_password;
}

bool valid_portal_window_navigation(std::string_view uri) {
  // Matched before parsing, because its scheme and missing host would fail the check below.
  if (uri == "about:blank") return true;
  auto address = parse_portal_address(uri);
  return address && valid_portal_window_url(*address);
}

// Takes physical pixels and a scale and returns a logical size: 84% of the screen within fixed
// bounds, then capped to leave a margin. At scale 1, 1920x1080 gives 1100x800, and 1024x600 gives
// 860.16x552, where the height cap of 600 - 48 beats the lower bound of 560.
LogicalSize portal_window_size(std::uint32_t w, std::uint32_t h, double s) {
  // A zero, negative, infinite or NaN scale counts as 1.
  if (!std::isfinite(s) || !(s > 0)) s = 1;
  const double lw = w / s, lh = h / s;
  const double pw = std::clamp(0.84 * lw, 720.0, 1100.0), ph = std::clamp(0.84 * lh, 560.0, 800.0);
  // The floors of 360 and 480 equal the window's minimum size set in OpenOnLoop.
  const double aw = std::max(lw - 32, 360.0), ah = std::max(lh - 48, 480.0);
  double rw = std::min(pw, aw), rh = std::min(ph, ah);
  if (std::isnan(rw)) rw = pw;
  if (std::isnan(rh)) rh = ph;
  return {rw, rh};
}

// An empty host is shown as "unknown".
std::string portal_window_title(std::string_view host) {
  const std::string h = host.empty() ? "unknown" : std::string(host);
  return std::string(Text("Sign in to Wi-Fi — ", "登录 Wi-Fi — ")) + h + " — Zanthera";
}

core::Result<void> open_captive_portal_window(std::string_view url, bool focus) {
  ZA_ASSIGN_OR_RETURN(PortalAddress address, parse_portal_address(url));
  if (!valid_portal_window_url(address))
    return std::unexpected(
        core::Err(Text("the Wi-Fi sign-in address is not safe to open", "无法安全地打开此 Wi-Fi 登录地址")));
  // The address is captured by value, so the task does not depend on this frame if the 10 s wait
  // ends first. No outcome means the loop gave no answer, a non-empty string is OpenOnLoop's error
  // and an empty one is success.
  auto outcome = QueryMainLoop<std::string>([address, focus] { return OpenOnLoop(address, focus); }, 10s);
  if (!outcome)
    return std::unexpected(core::Err(Text("the Wi-Fi sign-in window could not open", "无法打开 Wi-Fi 登录窗口")));
  if (!outcome->empty()) return std::unexpected(core::Err(*outcome));
  return {};
}

// Null while no window is open. The pointer is borrowed and ends with the window, so use it on the
// loop thread.
GtkWindow* captive_portal_window() { return g_window; }
WebKitWebView* captive_portal_view() { return g_view; }

void close_captive_portal_window() {
  RunOnMainLoop([] {
    // Destroying the window emits "destroy", and Destroyed then clears both globals. With no
    // window open this does nothing.
    if (g_window) gtk_widget_destroy(GTK_WIDGET(g_window));
  });
}

}  // namespace zanthera::desktop

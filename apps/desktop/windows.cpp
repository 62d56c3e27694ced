#include "apps/desktop/windows.h"

#include "apps/desktop/assets.h"

namespace zanthera::desktop {

WindowSet::WindowSet(const DesktopConfig& config, WebKitWebContext* context, Hooks hooks)
    : config_(config), context_(context), hooks_(std::move(hooks)) {}

void WindowSet::CreateAtStart() {
  for (const WindowConfig& w : config_.windows) {
    if (w.create) Ensure(w.label);
  }
}

GtkWindow* WindowSet::Find(std::string_view label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second.window;
}

WebKitWebView* WindowSet::View(std::string_view label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second.view;
}

bool WindowSet::Visible(std::string_view label) const {
  GtkWindow* w = Find(label);
  return w && gtk_widget_get_visible(GTK_WIDGET(w));
}

bool WindowSet::Present(std::string_view label) {
  GtkWindow* w = Ensure(label);
  if (!w) return false;
  gtk_window_set_focus_on_map(w, TRUE);
  gtk_window_present(w);
  return true;
}

bool WindowSet::ShowWithoutFocus(std::string_view label) {
  GtkWindow* w = Ensure(label);
  if (!w) return false;
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_widget_show(GTK_WIDGET(w));
  return true;
}

gboolean WindowSet::OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  if (entry->owner->hooks_.close_requested && entry->owner->hooks_.close_requested(*entry->config)) return TRUE;
  gtk_widget_hide(widget);
  return TRUE;
}

GtkWindow* WindowSet::Ensure(std::string_view label) {
  if (GtkWindow* existing = Find(label)) return existing;
  const WindowConfig* wc = config_.Window(label);
  if (!wc) return nullptr;
  Entry& entry = entries_[wc->label];
  entry.config = wc;
  entry.owner = this;
  entry.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The set owns its windows for the life of the program.
  g_object_ref_sink(entry.window);
  gtk_window_set_title(entry.window, wc->title.c_str());
  gtk_window_set_default_size(entry.window, wc->width, wc->height);
  if (!wc->resizable) gtk_widget_set_size_request(GTK_WIDGET(entry.window), wc->width, wc->height);
  gtk_window_set_resizable(entry.window, wc->resizable);
  gtk_window_set_decorated(entry.window, wc->decorations);
  gtk_window_set_skip_taskbar_hint(entry.window, wc->skip_taskbar);
  gtk_window_set_keep_above(entry.window, wc->always_on_top);
  WebKitUserContentManager* manager = hooks_.content_manager ? hooks_.content_manager(*wc) : nullptr;
  if (!manager) manager = webkit_user_content_manager_new();
  entry.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(entry.view));
  gtk_widget_show(GTK_WIDGET(entry.view));
  g_signal_connect(entry.window, "delete-event", G_CALLBACK(&WindowSet::OnDelete), &entry);
  if (hooks_.view_created) hooks_.view_created(*wc, entry.view);
  std::string uri = hooks_.start_uri ? hooks_.start_uri(*wc) : std::string();
  if (uri.empty() && wc->label == "main") uri = AppUri(config_.frontend);
  if (!uri.empty()) webkit_web_view_load_uri(entry.view, uri.c_str());
  if (wc->visible) gtk_widget_show(GTK_WIDGET(entry.window));
  return entry.window;
}

}  // namespace zanthera::desktop

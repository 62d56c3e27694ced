/*
 * Exports a tray icon and its menu as two D-Bus objects on the session bus and keeps them in step
 * with the connection state. A state change rewrites the fields of g_tray, then emits a signal,
 * and the host comes back through GetProperty or CallMethod for the new values. Clicks travel the
 * other way, from CallMethod through MenuClicked to a task posted on the main loop, where
 * tray_menu_event acts on them. create_tray_icon has to run first, and apply_tray_menu after it,
 * because the exported menu is empty until the first rebuild.
 */
#include "apps/desktop/tray.h"

#include <unistd.h>

#include <mutex>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "apps/desktop/embedded.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/main_window.h"
#include "apps/desktop/shell_context.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/traffic_sampler.h"

namespace zanthera::desktop {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The order of the two interfaces matters: create_tray_icon exports interfaces[0] at kItemPath and
// interfaces[1] at kMenuPath. GDBus checks incoming calls against these signatures before
// CallMethod sees them, so the arguments listed here and the format strings that unpack them there
// have to change together.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The exported icon; loop thread only.
struct TrayIcon {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::string bus_name;
  std::string version;
  std::string tooltip;
  TrayPicture picture = TrayPicture::kGrey;
  std::vector<TrayMenuItem> menu;
  // Goes up by one with each rebuild, but not with a speed text update; GetLayout returns it
  // beside the layout it belongs to.
  std::uint32_t revision = 0;
  guint watcher_watch = 0;
};

TrayIcon* g_tray = nullptr;

// TRAY_SPEED_ITEM: whether a menu with a speed row is held. The rebuild and
// the sampler's text updates both reach the row.
std::mutex g_speed_mu;

// The menu's entry ids on the bus; the root is 0.
int MenuItemId(const TrayMenuItem& item, std::size_t position) {
  // Ids belong to entries, not positions: connect (5) and disconnect (6) take the same row in
  // different states, and a click must tell them apart. A text id missing from this table falls
  // through to the separator ids, so a new entry needs a row here.
  static const std::pair<const char*, int> kIds[] = {{"connection_state_value", 1},
                                                     {"connection_speed_value", 2},
                                                     {"open", 4},
                                                     {"connect", 5},
                                                     {"disconnect", 6},
                                                     {"version_value", 8},
                                                     {"quit", 9}};
  for (auto [name, id] : kIds) {
    if (item.id == name) return id;
  }
  // tray_menu_items puts the separators at positions 2 and 5, which gives ids 3 and 7. Moving the
  // first one to position 3 or later would give both the id 7.
  return position < 3 ? 3 : 7;  // the two separators
}

// Computes each row's id again, so the result follows the current menu: in state 0, id 6 yields
// null because there is no disconnect entry. The root id 0 yields null too. The pointer leads into
// g_tray->menu and is good only until the next rebuild.
const TrayMenuItem* ItemById(int id) {
  if (!g_tray) return nullptr;
  for (std::size_t i = 0; i < g_tray->menu.size(); ++i) {
    if (MenuItemId(g_tray->menu[i], i) == id) return &g_tray->menu[i];
  }
  return nullptr;
}

// An empty text id marks a separator, which gets a type in place of a label and an enabled flag.
// The result is a floating reference, so an @a{sv} slot takes it over without an unref.
GVariant* ItemProperties(const TrayMenuItem& item) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (item.id.empty()) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  }
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

// Gives the root with all rows when parent is 0, otherwise a single row with no children, as the
// menu is one level deep. A parent other than 0 must already have passed ItemById, because the
// item is dereferenced here without a test.
GVariant* MenuLayout(int parent) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0) {
    for (std::size_t i = 0; i < g_tray->menu.size(); ++i) {
      const TrayMenuItem& item = g_tray->menu[i];
      GVariant* child = g_variant_new("(i@a{sv}@av)", MenuItemId(item, i), ItemProperties(item),
                                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      g_variant_builder_add(&children, "v", child);
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(ia{sv}av)", 0, &root, &children);
  }
  const TrayMenuItem* item = ItemById(parent);
  return g_variant_new("(i@a{sv}av)", parent, ItemProperties(*item), &children);
}

// Decodes the embedded PNG and repacks its pixels for the bus. When decoding fails or the image is
// not 8-bit with four channels, the result is an array with no icons, which is still a valid
// property value.
GVariant* Pixmap(TrayPicture picture) {
  GVariantBuilder icons;
  g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
  std::string_view png = tray_picture_png(picture);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  }
  if (pixbuf && gdk_pixbuf_get_n_channels(pixbuf) == 4 && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    // ARGB32 in network byte order.
    std::string argb(static_cast<std::size_t>(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows can be padded, so the row offset uses the stride and not w * 4. Alpha moves from
        // last to first: a pixel stored as 10 20 30 ff goes out as ff 10 20 30.
        const guchar* p = px + y * stride + x * 4;
        char* o = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        o[0] = static_cast<char>(p[3]);
        o[1] = static_cast<char>(p[0]);
        o[2] = static_cast<char>(p[1]);
        o[3] = static_cast<char>(p[2]);
      }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&icons, "(ii@ay)", w, h, bytes);
  }
  if (loader) g_object_unref(loader);
  return g_variant_builder_end(&icons);
}

void Signal(const char* path, const char* interface, const char* name, GVariant* args) {
  if (!g_tray) return;
  g_dbus_connection_emit_signal(g_tray->bus, nullptr, path, interface, name, args, nullptr);
}

GVariant* ItemProperty(const gchar* name) {
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("main");
  if (n == "Title") return g_variant_new_string("Zanthera");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "IconThemePath") return g_variant_new_string("");
  if (n == "IconPixmap") return Pixmap(g_tray->picture);
  if (n == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         g_tray->tooltip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* MenuProperty(const gchar* name) {
  std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                      GError** error, gpointer) {
  // One vtable serves both objects, so the interface name picks the lookup. GDBus requires an
  // error to be set whenever null is returned, which covers an unknown name as well as a missing
  // icon.
  GVariant* v =
      g_tray ? (std::string_view(interface) == "org.kde.StatusNotifierItem" ? ItemProperty(name) : MenuProperty(name))
             : nullptr;
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// Drops clicks on unknown or disabled entries, because a host may still send one from a menu it
// drew earlier. The text id is copied into the task, as a rebuild before the task runs would leave
// the item pointer dangling.
void MenuClicked(int id) {
  const TrayMenuItem* item = ItemById(id);
  if (!item || !item->enabled) return;
  // Act after the bus call is answered: quitting ends the loop.
  PostToMainLoop([name = item->id] { tray_menu_event(name); });
}

// Handles the methods of both interfaces. Each path has to answer the invocation exactly once and
// then return, because answering gives the invocation away.
void CallMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  std::string_view m = method;
  if (!g_tray) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no tray");
    return;
  }
  if (std::string_view(interface) == "org.kde.StatusNotifierItem") {
    if (m == "Activate") PostToMainLoop([] { present_main_window(); });
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "GetLayout") {
    gint parent = 0, depth = 0;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    if (parent != 0 && !ItemById(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", g_tray->revision, MenuLayout(parent)));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (const TrayMenuItem* item = ItemById(id)) g_variant_builder_add(&out, "(i@a{sv})", id, ItemProperties(*item));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    return;
  }
  if (m == "GetProperty") {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const TrayMenuItem* item = ItemById(id);
    GVariant* props = item ? ItemProperties(*item) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // The map is still floating; sinking it first makes this unref free it. value stays valid, as
    // the lookup returned a reference of its own, which is released once the reply has been built.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  if (m == "Event") {
    gint id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (std::string_view(event) == "clicked") MenuClicked(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 stamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
      // Unknown ids are collected for the idErrors reply while the rest of the batch still goes
      // through.
      if (!ItemById(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (std::string_view(event) == "clicked") {
        MenuClicked(id);
      }
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    return;
  }
  if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

const GDBusInterfaceVTable kVTable = {CallMethod, GetProperty, nullptr, {}};

// Runs when the watcher name gets an owner, including one already there when the watch starts. No
// reply callback is given, so a failed call or the 5 second timeout changes nothing here.
void Register(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  if (!g_tray) return;
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         nullptr, nullptr);
}

void NameAcquired(GDBusConnection* bus, const gchar*, gpointer) {
  // The watch starts only once the item's own name is held, so the name passed to the watcher
  // already leads to this process. If the name is acquired again, the existing watch is kept.
  if (!g_tray || g_tray->watcher_watch) return;
  // Every new owner of the watcher name learns of the item.
  g_tray->watcher_watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, Register,
                                                         nullptr, nullptr, nullptr);
}

const char* StatusText(std::uint8_t state, bool zh) {
  static const char* const kText[6][2] = {
      {"Not connected", "未连接"},        {"Connected", "已连接"},
      {"Connecting…", "正在连接…"},       {"Wi-Fi sign-in required", "需要登录 Wi-Fi"},
      {"Reconnecting…", "正在恢复连接…"}, {"Disconnecting…", "正在断开连接…"}};
  return kText[state < 6 ? state : 0][zh ? 1 : 0];
}

}  // namespace

std::uint8_t tray_state_from_text(std::string_view text) {
  if (text == "connected") return 1;
  if (text == "connecting" || text == "recovering") return 2;
  if (text == "captive") return 3;
  if (text == "reconnecting") return 4;
  if (text == "disconnecting") return 5;
  return 0;
}

TrayPicture tray_picture(std::uint8_t state) {
  switch (state) {
    case 1:
      return TrayPicture::kGreen;
    case 2:
    case 4:
    case 5:
      return TrayPicture::kBlue;
    case 3:
      return TrayPicture::kAmber;
    default:
      return TrayPicture::kGrey;
  }
}

std::string_view tray_picture_png(TrayPicture picture) {
  // Indexed by the enum value, so this list has to keep the order of TrayPicture.
  static const char* const kNames[] = {"tray-grey.png", "tray-green.png", "tray-blue.png", "tray-amber.png"};
  return EmbeddedProgramText(kNames[static_cast<int>(picture)]);
}

std::string tray_tooltip(std::uint8_t state, bool chinese) {
  static const char* const kText[6][2] = {{"Zanthera — not connected", "Zanthera — 未连接"},
                                          {"Zanthera — connected", "Zanthera — 已连接"},
                                          {"Zanthera — connecting…", "Zanthera — 正在连接…"},
                                          {"Zanthera — Wi-Fi sign-in required", "Zanthera — 需要登录 Wi-Fi"},
                                          {"Zanthera — reconnecting…", "Zanthera — 正在恢复连接…"},
                                          {"Zanthera — disconnecting…", "Zanthera — 正在断开连接…"}};
  return kText[state < 6 ? state : 0][chinese ? 1 : 0];
}

// Every state yields eight rows in the same positions, which MenuItemId and apply_tray_speed_text
// rely on; only the texts, the enabled flags and the choice between connect and disconnect vary.
std::vector<TrayMenuItem> tray_menu_items(std::uint8_t state, bool zh, std::string_view version,
                                          std::string_view speed) {
  if (state > 5) state = 0;
  // Anything but 0 counts as connected here, so state 2 (connecting) already offers Disconnect and
  // Disconnect & Quit. State 5 keeps those two entries but disables them, since a disconnect is
  // already under way.
  const bool connected = state != 0;
  const bool busy = state == 5;
  std::vector<TrayMenuItem> items;
  items.push_back({"connection_state_value", StatusText(state, zh), false});
  items.push_back({"connection_speed_value", std::string(speed), false});
  items.push_back({"", "", true});
  items.push_back({"open", zh ? "打开 Zanthera" : "Open Zanthera", true});
  if (connected) {
    items.push_back({"disconnect", zh ? "断开连接" : "Disconnect", !busy});
  } else {
    items.push_back({"connect", zh ? "连接" : "Connect", true});
  }
  items.push_back({"", "", true});
  items.push_back({"version_value", std::string(zh ? "版本 " : "Version ") + std::string(version), false});
  if (connected) {
    items.push_back({"quit", zh ? "断开并退出" : "Disconnect & Quit", !busy});
  } else {
    items.push_back({"quit", zh ? "退出 Zanthera" : "Quit Zanthera", true});
  }
  return items;
}

core::Result<void> create_tray_icon(std::string version) {
  if (g_tray) return {};
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = std::string("the session bus is not available: ") + (err ? err->message : "unknown error");
    g_clear_error(&err);
    return std::unexpected(core::Err(text));
  }
  auto* tray = new TrayIcon;
  tray->bus = bus;
  tray->version = std::move(version);
  tray->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  tray->tooltip = tray_tooltip(0, NATIVE_LOCALE.load());
  // Both objects are exported, and g_tray is set, before the name is requested, so a host that
  // sees the name can already read them. The menu is tried only when the item succeeded, so a
  // failure leaves at most the item to unregister.
  guint item =
      g_dbus_connection_register_object(bus, kItemPath, tray->node->interfaces[0], &kVTable, nullptr, nullptr, &err);
  guint menu = item ? g_dbus_connection_register_object(bus, kMenuPath, tray->node->interfaces[1], &kVTable, nullptr,
                                                        nullptr, &err)
                    : 0;
  if (!item || !menu) {
    std::string text = std::string("exporting the tray icon failed: ") + (err ? err->message : "unknown error");
    g_clear_error(&err);
    if (item) g_dbus_connection_unregister_object(bus, item);
    g_dbus_node_info_unref(tray->node);
    g_object_unref(bus);
    delete tray;
    return std::unexpected(core::Err(text));
  }
  g_tray = tray;
  g_bus_own_name_on_connection(bus, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, NameAcquired, nullptr,
                               nullptr, nullptr);
  return {};
}

void apply_tray_menu() {
  if (!g_tray) return;
  // Built before the lock is taken. The speed text comes from tray_speed_text, so a rebuild for a
  // new state or language fills that row again.
  std::vector<TrayMenuItem> items =
      tray_menu_items(TRAY_STATE.load(), NATIVE_LOCALE.load(), g_tray->version, tray_speed_text());
  {
    std::lock_guard lock(g_speed_mu);
    g_tray->menu = std::move(items);
    ++g_tray->revision;
  }
  Signal(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", g_tray->revision, 0));
}

void apply_tray_state(std::uint8_t state) {
  if (!g_tray) return;
  // Each field is set before its signal: the signals carry no value, so a host has to read the
  // property back when it gets one.
  g_tray->picture = tray_picture(state);
  Signal(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
  g_tray->tooltip = tray_tooltip(state, NATIVE_LOCALE.load());
  Signal(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

void request_tray_state_refresh() {
  PostToMainLoop([] {
    const std::uint8_t state = TRAY_STATE.load();
    // The state is read when the task runs, so of several quick changes the last one counts. With
    // 0 applied and two requests after a change to 1, the first exchange returns 0 and rebuilds,
    // the second returns 1 and stops. A change of language alone does not get past this test.
    if (TRAY_STATE_APPLIED.exchange(state) == state) return;
    apply_tray_menu();
    apply_tray_state(state);
  });
}

void apply_tray_speed_text(const std::string& text) {
  std::lock_guard lock(g_speed_mu);
  if (!g_tray || g_tray->menu.size() < 2) return;
  // Stored in the menu too, so a later GetLayout agrees with the signal. Only the label of id 2 is
  // sent and the revision stays as it is, which spares the host a new layout for each text.
  g_tray->menu[1].label = text;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(text.c_str()));
  g_variant_builder_add(&updated, "(ia{sv})", MenuItemId(g_tray->menu[1], 1), &props);
  // Signal must stay free of g_speed_mu, because the lock is still held here and one thread cannot
  // take a std::mutex twice.
  Signal(kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
         g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

void request_tray_connect() {
  // The stamp goes first, so that whoever reacts to the event by calling take_tray_connect_request
  // finds it there.
  PENDING_TRAY_CONNECT_AT = TrayRequestClock();
  present_main_window();
  Shell().emit("connect-requested", nullptr);
}

void request_tray_disconnect(bool quit) {
  // The flag is stored before the stamp, so a reader that sees this request's stamp does not pair
  // it with the flag of an earlier one.
  PENDING_TRAY_DISCONNECT_QUIT = quit;
  PENDING_TRAY_DISCONNECT_AT = TrayRequestClock();
  present_main_window();
  Shell().emit("disconnect-requested", nullptr);
}

void tray_menu_event(std::string_view id) {
  if (id == "open") {
    present_main_window();
  } else if (id == "connect") {
    request_tray_connect();
  } else if (id == "disconnect") {
    request_tray_disconnect(false);
  } else if (id == "quit") {
    // Reads the live state, since it can change between the click and this task. State 0 ends the
    // program with code 0, state 5 ignores the click, and the others ask for a disconnect marked
    // with quit.
    const std::uint8_t state = TRAY_STATE.load();
    if (state == 5) return;
    if (state == 0) {
      Shell().request_exit(0);
      return;
    }
    request_tray_disconnect(true);
  }
}

bool take_tray_connect_request() {
  // The exchange clears the stamp in one step, so only one of two callers gets it, and an expired
  // one is used up as well.
  const std::uint64_t stamp = PENDING_TRAY_CONNECT_AT.exchange(0);
  if (stamp == 0) return false;
  const std::uint64_t now = TrayRequestClock();
  // The order of the tests matters, as the subtraction is unsigned and would wrap for a stamp in
  // the future. With stamp 1000, a call at 1090 returns true and one at 1091 is dropped.
  if (stamp <= now && now - stamp <= 90) return true;
  shell_event("warn", "connect_request.expired", "discarded a stale tray Connect request before renderer handoff");
  return false;
}

std::uint32_t tray_layout_revision() { return g_tray ? g_tray->revision : 0; }

}  // namespace zanthera::desktop

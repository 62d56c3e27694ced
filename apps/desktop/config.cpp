/*
 * Turns the embedded JSON text into a checked DesktopConfig. LoadDesktopConfig finds the text by
 * name and passes it to ParseDesktopConfig, which reads the top-level keys and then sends each
 * window through ParseWindowConfig. ConfigMember does the lookup and type check for single values
 * at both levels. The first problem found stops the parse and comes back as an error, so a caller
 * gets either a complete configuration or none.
 */
#include "apps/desktop/config.h"

#include <nlohmann/json.hpp>

#include "apps/desktop/embedded.h"

namespace zanthera::desktop {

namespace {

using Json = nlohmann::ordered_json;

core::Err ConfigError(const std::string& what) { return core::Err("desktop configuration: " + what); }

// Reads one key as T. The fallback applies just to an absent key: a key that is present with the
// wrong type, null included, is an error. With nullopt as fallback the key is required.
template <class T>
core::Result<T> ConfigMember(const Json& obj, const char* key, std::optional<T> fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (fallback) return *fallback;
    return std::unexpected(ConfigError(std::string("missing key ") + key));
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::unexpected(ConfigError(std::string(key) + " is not a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::unexpected(ConfigError(std::string(key) + " is not a boolean"));
  } else {
    // The integer test comes first because get would otherwise convert other kinds of number:
    // 362.0 is refused, not rounded. The range 1 to 100000 also makes the later conversion to int
    // lossless.
    if (!it->is_number_integer() || it->get<long long>() <= 0 || it->get<long long>() > 100000)
      return std::unexpected(ConfigError(std::string(key) + " is not a positive integer"));
  }
  return it->get<T>();
}

core::Result<WindowConfig> ParseWindowConfig(const Json& w) {
  if (!w.is_object()) return std::unexpected(ConfigError("a window is not an object"));
  WindowConfig out;
  // The label is read before the rest so that later errors can name the window.
  auto label = ConfigMember<std::string>(w, "label", std::nullopt);
  if (!label) return std::unexpected(label.error());
  out.label = *label;
  auto title = ConfigMember<std::string>(w, "title", std::string());
  auto width = ConfigMember<int>(w, "width", 800);
  auto height = ConfigMember<int>(w, "height", 600);
  // A window that leaves out create or visible gets true for both, although the fields of
  // WindowConfig start as false.
  auto create = ConfigMember<bool>(w, "create", true);
  auto visible = ConfigMember<bool>(w, "visible", true);
  auto resizable = ConfigMember<bool>(w, "resizable", true);
  auto decorations = ConfigMember<bool>(w, "decorations", true);
  auto skip = ConfigMember<bool>(w, "skipTaskbar", false);
  auto top = ConfigMember<bool>(w, "alwaysOnTop", false);
  // Each entry is null for a value that parsed, otherwise it points at the error. With several bad
  // keys the first in this order is reported, so a bad width hides a bad height.
  for (const core::Err* e :
       {title ? nullptr : &title.error(), width ? nullptr : &width.error(), height ? nullptr : &height.error(),
        create ? nullptr : &create.error(), visible ? nullptr : &visible.error(),
        resizable ? nullptr : &resizable.error(), decorations ? nullptr : &decorations.error(),
        skip ? nullptr : &skip.error(), top ? nullptr : &top.error()}) {
    if (e) return std::unexpected(core::Wrap(*e, "window " + out.label));
  }
  out.title = *title;
  out.width = *width;
  out.height = *height;
  out.create = *create;
  out.visible = *visible;
  out.resizable = *resizable;
  out.decorations = *decorations;
  out.skip_taskbar = *skip;
  out.always_on_top = *top;
  return out;
}

}  // namespace

// The pointer leads into the windows vector, so it must not be kept past a change to that vector
// or the end of this object.
const WindowConfig* DesktopConfig::Window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

core::Result<DesktopConfig> ParseDesktopConfig(std::string_view text) {
  // The false turns exceptions off: invalid text gives a discarded value, which the next line
  // reports as an error.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(ConfigError("not a JSON object"));
  DesktopConfig cfg;
  auto name = ConfigMember<std::string>(doc, "productName", std::nullopt);
  if (!name) return std::unexpected(name.error());
  auto version = ConfigMember<std::string>(doc, "version", std::nullopt);
  if (!version) return std::unexpected(version.error());
  auto id = ConfigMember<std::string>(doc, "identifier", std::nullopt);
  if (!id) return std::unexpected(id.error());
  auto frontend = ConfigMember<std::string>(doc, "frontend", std::nullopt);
  if (!frontend) return std::unexpected(frontend.error());
  cfg.product_name = *name;
  cfg.version = *version;
  cfg.identifier = *id;
  cfg.frontend = *frontend;
  auto sec = doc.find("security");
  if (sec == doc.end() || !sec->is_object()) return std::unexpected(ConfigError("missing key security"));
  auto csp = ConfigMember<std::string>(*sec, "csp", std::nullopt);
  if (!csp) return std::unexpected(csp.error());
  cfg.csp = *csp;
  auto windows = doc.find("windows");
  if (windows == doc.end() || !windows->is_array()) return std::unexpected(ConfigError("missing key windows"));
  for (const Json& w : *windows) {
    auto parsed = ParseWindowConfig(w);
    if (!parsed) return std::unexpected(parsed.error());
    // Looks among the windows already added, so the second of two equal labels is the one refused.
    if (cfg.Window(parsed->label)) return std::unexpected(ConfigError("window " + parsed->label + " is listed twice"));
    cfg.windows.push_back(std::move(*parsed));
  }
  if (!cfg.Window("main")) return std::unexpected(ConfigError("no window main"));
  return cfg;
}

core::Result<DesktopConfig> LoadDesktopConfig() { return ParseDesktopConfig(EmbeddedProgramText("desktop.json")); }

// An unknown name gives an empty view, which ParseDesktopConfig then refuses as not a JSON object.
std::string_view EmbeddedProgramText(std::string_view name) {
  for (const EmbeddedFile& f : EmbeddedProgramFiles()) {
    if (f.name == name) return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
  }
  return {};
}

}  // namespace zanthera::desktop

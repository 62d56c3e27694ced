#include "core/json.h"

namespace zanthera::core {

namespace {

// After nlohmann's dump these bytes can only appear inside strings, so a plain
// replacement is exact.
std::string EscapeHTML(std::string text) {
  // Most text has none of them: it is returned as it is, and the rest is
  // copied in one piece up to the first.
  size_t i = text.find_first_of("<>&\xE2");
  if (i == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, i);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeJSON(const ordered_json& value) {
  return EscapeHTML(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJSONCompact(const ordered_json& value) {
  return EscapeHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

[[nodiscard]] Result<ordered_json> ParseJSON(std::string_view text) {
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the token it stopped at ("; last read: '...'"): that
    // is the file's own content, perhaps a secret of a file the reader may
    // not show, so the message keeps only the position and the kind.
    std::string what = e.what();
    if (auto cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
    return Fail("invalid json: " + what);
  }
}

}  // namespace zanthera::core

#pragma once
// The JSON encoder for state files and command-line envelopes.
//
// Keys keep their insertion order (ordered_json). Inside strings "<", ">" and
// "&" are written as \u003c, \u003e and \u0026, and U+2028/U+2029 as \u2028
// and \u2029, so the output is safe to embed in HTML and script text;
// invalid UTF-8 becomes U+FFFD.
//
//   ordered_json j = {{"schema", "zanthera.client.intent/v1"}, {"connected", true}};
//   std::string text = EncodeJSON(j);          // two-space indent, no newline
//   std::string line = EncodeJSONCompact(j);   // one line

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "packages/core/err.h"

namespace zanthera::core {

using ordered_json = nlohmann::ordered_json;

// Indented by two spaces, without a trailing newline.
std::string EncodeJSON(const ordered_json& value);

// On one line, without blanks between tokens.
std::string EncodeJSONCompact(const ordered_json& value);

// Sets j[key] = v unless v is its type's empty value (an empty text or
// list, 0, false), for records whose empty fields are left out. The one
// writer of such optional keys.
template <class T>
void PutUnlessEmpty(ordered_json& j, std::string_view key, const T& v) {
  static_assert(!std::is_array_v<T> && !std::is_pointer_v<T>, "pass texts as std::string or std::string_view");
  if (!(v == T{})) j[std::string(key)] = v;
}

// Parses a JSON text. Failures carry the parser's text, prefixed "invalid json: ".
[[nodiscard]] Result<ordered_json> ParseJSON(std::string_view text);

}  // namespace zanthera::core

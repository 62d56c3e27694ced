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

#include <nlohmann/json.hpp>

#include "core/err.h"

namespace zanthera::core {

using ordered_json = nlohmann::ordered_json;

// Indented by two spaces, without a trailing newline.
std::string EncodeJSON(const ordered_json& value);

// On one line, without blanks between tokens.
std::string EncodeJSONCompact(const ordered_json& value);

// Parses a JSON text. Failures carry the parser's text, prefixed "invalid json: ".
[[nodiscard]] Result<ordered_json> ParseJSON(std::string_view text);

}  // namespace zanthera::core

#pragma once
// Protobuf messages as JSON, by reflection, in the one protobuf JSON mapping
// the program prints (`--json` output) and stores (the routing profile file).
//
// Printing (Marshal, ToJSON):
//   - keys are the fields' lowerCamelCase JSON names, in declaration order;
//   - every field is present: zero numbers, "", false, [] for an empty list,
//     {} for an empty map, the name of an enum's zero value, and null for an
//     absent message field; a oneof member that is not set is left out;
//   - 64-bit integers are decimal strings, bytes standard padded base64,
//     enums their value name (a number the enum does not declare: the number),
//     floats and doubles the shortest form that reads back the same, with
//     "NaN", "Infinity" and "-Infinity" as strings;
//   - strings carry only the escapes JSON requires ("<", ">" and "&" stay as
//     they are), and a string field that is not valid UTF-8 is an error.
//
// Reading (Unmarshal, FromJSON) accepts the JSON name or the schema's own name
// of a field, ignores keys the schema does not declare, an enum by name or by
// number, 64-bit integers as strings or numbers, null as "not set", and
// refuses a value of the wrong type with the field's path in the error. A
// field given under both of its names is refused; the same key twice in the
// text counts once with its last value (the JSON parser keeps one).
//
//   ZA_ASSIGN_OR_RETURN(std::string text, protojson::Marshal(response));
//   zanthera::v1::RoutingProfile profile;
//   ZA_RETURN_IF_ERROR(protojson::Unmarshal(file_text, &profile));
//
// The tree form (ToJSON) serves callers that put a message inside a larger
// JSON document. Written with Write it gives exactly Marshal's text; written
// with core::EncodeJSON it gets that encoder's escapes of "<", ">" and "&"
// and its own spelling of fractional numbers.
//
// Well-known types (google.protobuf.*) have special JSON forms that this
// mapping does not implement; messages that hold them are refused.
//
// All functions are thread-safe and do not block.

#include <string>
#include <string_view>

#include "core/err.h"
#include "core/json.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zanthera::protojson {

using core::ordered_json;

enum class Layout {
  kIndented,  // two blanks per level, one member or element per line
  kCompact,   // one line, no blanks between tokens
};

struct Options {
  // Print every field (see above). False leaves out a field at its default
  // value: a scalar without presence that is zero, "" or false, an empty list
  // or map, an unset message or optional field; a set one is printed even
  // when its value is the default.
  bool EmitUnpopulated = true;
};

// The message as JSON text, without a trailing newline.
// Failures: "marshal <full message name>: <path>: string is not valid UTF-8"
// and the refusal of a well-known type.
[[nodiscard]] core::Result<std::string> Marshal(const google::protobuf::Message& msg, Layout layout = Layout::kIndented,
                                                const Options& options = {});

// The message as a JSON tree whose text, through Write, is Marshal's text.
// Fractional numbers are doubles; whole-valued numbers are integers.
// Failures as for Marshal.
[[nodiscard]] core::Result<ordered_json> ToJSON(const google::protobuf::Message& msg, const Options& options = {});

// Writes a JSON tree with the layout and escaping of Marshal. Fails on a
// string that is not valid UTF-8 and on a number that is not finite.
[[nodiscard]] core::Result<std::string> Write(const ordered_json& value, Layout layout = Layout::kIndented);

// Clears `msg` and fills it from JSON text. Failures: the JSON parser's
// refusal ("invalid json: ..."), and "unmarshal <full message name>: <path>:
// <what is wrong>" for a value the field cannot take. On failure `msg` holds
// what was read before the fault. REQUIRES: msg != nullptr.
[[nodiscard]] core::Result<void> Unmarshal(std::string_view text, google::protobuf::Message* msg);

// Clears `msg` and fills it from a JSON tree, as Unmarshal does.
// REQUIRES: msg != nullptr.
[[nodiscard]] core::Result<void> FromJSON(const ordered_json& value, google::protobuf::Message* msg);

}  // namespace zanthera::protojson

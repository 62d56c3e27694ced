#pragma once
// The JSON envelope of every `--json` output, and the error body inside it.
//
//   ZA_ASSIGN_OR_RETURN(std::string text,
//                       clioutput::Envelope("zanthera.cli.device-status/v1", "0.4", "device", data));
//   out(text + "\n");
//
//   // the error exit
//   auto body = clioutput::ToJSON(clioutput::ErrorBodyFrom(err));
//   auto text = clioutput::Envelope(clioutput::kErrorSchema, "0.4", scope, body);
//
// The envelope is one object with the keys "schema", "contract_version",
// "execution_scope" and "data" in this order, indented by two blanks per
// level with ": " after each key, written without a trailing newline (every
// caller adds one). Strings carry "<", ">" and "&" as \u003c, \u003e and
// \u0026 and characters outside ASCII as UTF-8; `data` keeps the key order of
// the tree it is given. Protobuf messages are printed by the command-line
// runtime instead, with the same keys and layout.
//
// All functions are pure and thread-safe.

#include <string>
#include <string_view>

#include "core/err.h"
#include "core/json.h"

namespace zanthera::clioutput {

inline constexpr std::string_view kErrorSchema = "zanthera.cli.error/v1";

// The envelope's text. Fails only when `data` cannot be encoded: a number
// that is not finite ("json: unsupported value: NaN", "+Inf", "-Inf"), which
// would otherwise turn silently into null.
core::Result<std::string> Envelope(std::string_view schema, std::string_view contract_version,
                                   std::string_view execution_scope, const core::ordered_json& data);

// The `data` of an error envelope.
struct ErrorBody {
  int Code = 0;
  std::string Message;
  std::string Hint;    // left out of the JSON when empty
  std::string Reason;  // left out of the JSON when empty
};

// {"code", "message", "hint", "reason"} in this order, without the empty
// hint and reason.
core::ordered_json ToJSON(const ErrorBody& body);

// The body of a failure: the code, message (without the hint), hint and
// reason of the first domain::Error in the chain; without one, code 5, the
// failure's whole text and no hint or reason.
ErrorBody ErrorBodyFrom(const core::Err& err);

}  // namespace zanthera::clioutput

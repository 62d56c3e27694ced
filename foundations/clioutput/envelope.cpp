/*
 * Builds the JSON text of a command's output and turns a failure into the `data` of an error
 * output. For an error the calls form a chain: ErrorBodyFrom picks the fields out of the failure,
 * ToJSON lays them out as an object, and Envelope wraps that object and encodes it. No state is
 * kept between calls.
 */
#include "foundations/clioutput/envelope.h"

#include <cmath>

#include "foundations/domain/error.h"

namespace zanthera::clioutput {

namespace {

// nlohmann writes NaN and the infinities as null; a value that cannot be
// written as JSON is refused instead of being replaced.
core::Result<void> CheckEncodable(const core::ordered_json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return core::Fail("json: unsupported value: NaN");
    if (std::isinf(d)) return core::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    return core::Ok();
  }
  if (v.is_structured()) {
    // Iterating an object yields its values, so one loop serves objects and arrays; the first bad
    // number ends the walk.
    for (const auto& item : v) ZA_RETURN_IF_ERROR(CheckEncodable(item));
  }
  return core::Ok();
}

}  // namespace

core::Result<std::string> Envelope(std::string_view schema, std::string_view contract_version,
                                   std::string_view execution_scope, const core::ordered_json& data) {
  ZA_RETURN_IF_ERROR(CheckEncodable(data));
  core::ordered_json env = core::ordered_json::object();
  env["schema"] = schema;
  env["contract_version"] = contract_version;
  env["execution_scope"] = execution_scope;
  env["data"] = data;
  return core::EncodeJSON(env);
}

core::ordered_json ToJSON(const ErrorBody& body) {
  core::ordered_json j = core::ordered_json::object();
  j["code"] = body.Code;
  j["message"] = body.Message;
  if (!body.Hint.empty()) j["hint"] = body.Hint;
  if (!body.Reason.empty()) j["reason"] = body.Reason;
  return j;
}

ErrorBody ErrorBodyFrom(const core::Err& err) {
  // Takes Msg rather than Text(), which would repeat the hint inside the message.
  if (const domain::Error* e = domain::Find(err)) return ErrorBody{e->Code, e->Msg, e->Hint, e->Reason};
  return ErrorBody{domain::kCodePlatform, err.Message(), {}, {}};
}

}  // namespace zanthera::clioutput

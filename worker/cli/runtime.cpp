/*
 * Carries a command's calls to the local agent over its Unix socket, turns failures into errors
 * with exit codes, and prints results as human text or a JSON envelope. Clients come from
 * ClientWithTimeout on a fresh AgentDoer, failed calls go through Wrap, and RenderDoctor adds its
 * verdict on top of EmitProto. In JSON mode the whole text is built before the one write, so a
 * value that cannot be encoded leaves no partial output.
 */
#include "worker/cli/runtime.h"

#include "common/doctorview/doctorview.h"
#include "core/json.h"
#include "foundations/clioutput/envelope.h"
#include "foundations/http/unix_doer.h"
#include "protocol/agentv1connect/local.connect.h"
#include "protocol/connect/error.h"
#include "protocol/protojson/protojson.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::clientcli {

namespace {

core::Err PlatformError(std::string message) { return domain::New(domain::kCodePlatform, std::move(message)); }

// A JSON string in the layout of the protobuf printer.
core::Result<std::string> JSONString(std::string_view s) {
  // The text comes back with its quotes, so EmitProto adds none.
  return protojson::Write(core::ordered_json(s), protojson::Layout::kCompact);
}

}  // namespace

Runtime NewRuntime(bool json, std::string contractVersion, std::string executionScope, std::string agentSocket,
                   core::Output out, std::function<bool(const core::Err&)> unavailable) {
  // Values are matched to fields by position. Three neighbours are strings, so reordering them in
  // Runtime would still compile and swap their meaning.
  return Runtime{json,           std::move(contractVersion), std::move(executionScope), std::move(agentSocket),
                 std::move(out), std::move(unavailable)};
}

domain::Code CodeForConnect(connect::Code code) {
  switch (code) {
    case connect::Code::kInvalidArgument:
      return domain::kCodeUser;
    case connect::Code::kPermissionDenied:
      return domain::kCodePermission;
    case connect::Code::kResourceExhausted:
      return domain::kCodeQuota;
    case connect::Code::kFailedPrecondition:
      return domain::kCodeIncompatible;
    default:
      return domain::kCodePlatform;
  }
}

std::string_view YesNo(bool flag) { return flag ? "yes" : "no"; }

agentv1connect::LocalServiceClient Runtime::Client() const { return ClientWithTimeout(kDefaultTimeout); }

agentv1connect::LocalServiceClient Runtime::ClientWithTimeout(std::chrono::nanoseconds timeout) const {
  return agentv1connect::NewLocalServiceClient(detail::AgentDoer(agentSocket, timeout), kAgentBaseURL);
}

core::Err Runtime::Wrap(const core::Err& err) const {
  // Only a failure without a reply can mean the agent is out of reach; a
  // reply is the agent's own verdict, whatever its message says.
  if (!connect::Replied(err) && unavailable && unavailable(err)) {
    return domain::New(domain::kCodePlatform, std::string(kAgentUnreachable))
        .WithHint(std::string(kAgentUnreachableHint));
  }
  // Connect errors made on this side without a reply also end here, once the check above has let
  // them pass.
  if (const connect::ConnectError* ce = connect::AsConnectError(err))
    return domain::New(CodeForConnect(ce->code), ce->message);
  return PlatformError(err.Message());
}

core::Result<void> Runtime::EmitProto(std::string_view schema, const google::protobuf::Message& message,
                                      const Renderer& human) const {
  if (!json) {
    if (human) human();
    return core::Ok();
  }
  auto data = protojson::Marshal(message, protojson::Layout::kIndented);
  if (!data) return core::Fail(PlatformError(data.error().Message()));
  auto schema_text = JSONString(schema);
  if (!schema_text) return core::Fail(PlatformError(schema_text.error().Message()));
  auto version_text = JSONString(contractVersion);
  if (!version_text) return core::Fail(PlatformError(version_text.error().Message()));
  auto scope_text = JSONString(executionScope);
  if (!scope_text) return core::Fail(PlatformError(scope_text.error().Message()));

  // Joined as text because the message is already printed by now; a JSON tree would need it parsed
  // again.
  std::string text = "{\n";
  text += "  \"schema\": " + *schema_text + ",\n";
  text += "  \"contract_version\": " + *version_text + ",\n";
  text += "  \"execution_scope\": " + *scope_text + ",\n";
  text += "  \"data\": " + detail::Indent(*data) + "\n";
  text += "}\n";
  // An empty `out` drops the text, and the command still succeeds.
  if (out) (void)out(text);
  return core::Ok();
}

core::Result<void> Runtime::EmitJSON(std::string_view schema, const nlohmann::ordered_json& value,
                                     const Renderer& human) const {
  if (!json) {
    if (human) human();
    return core::Ok();
  }
  auto text = clioutput::Envelope(schema, contractVersion, executionScope, value);
  if (!text) return core::Fail(PlatformError(text.error().Message()));
  *text += '\n';
  if (out) (void)out(*text);
  return core::Ok();
}

core::Result<void> Runtime::RenderDoctor(std::string_view schema, const agent::v1::DoctorResponse* response) const {
  // default_instance lives as long as the program, so the reference stays valid and neither branch
  // makes a copy.
  const agent::v1::DoctorResponse& shown = response ? *response : agent::v1::DoctorResponse::default_instance();
  // The renderer gets the original pointer, not `shown`, so the text form can tell an absent
  // response from an empty one.
  ZA_RETURN_IF_ERROR(EmitProto(schema, shown, [&] {
    if (out) doctorview::Write(out, response);
  }));
  // Judged after printing, so the user sees which check failed before the command fails.
  if (response && response->healthy()) return core::Ok();
  return core::Fail(PlatformError(std::string(kChecksFailed)));
}

namespace detail {

std::string Indent(std::string_view text) {
  std::string out;
  // An estimate: 160 characters leave 20 spare, enough for ten line breaks; beyond that the string
  // grows by itself.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    // A final newline gets blanks too, so text meant for nesting should come without one.
    if (c == '\n') out += "  ";
  }
  return out;
}

http::HttpDoer AgentDoer(const std::string& socket, std::chrono::nanoseconds timeout) {
  // Plain HTTP on the socket: no proxy, no TLS, and none of libcurl's
  // libraries loaded for a local exchange.
  return http::NewUnixSocketDoer(socket, timeout);
}

}  // namespace detail

}  // namespace zanthera::clientcli

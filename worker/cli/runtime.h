#pragma once
// Runtime: how a command reaches the Worker's local agent and prints what it
// got.
//
//   clientcli::Runtime rt = cli::cliRuntime(json, argv[0]);
//   auto status = rt.Client().GetStatus(ctx, {});
//   if (!status) return Fail(rt.Wrap(status.error()));
//   return rt.EmitProto("zanthera.cli.status/v1", status->message, [&] { PrintStatus(status->message); });
//
// A command builds a Runtime, takes a client, calls one or more procedures
// with its own Context, returns Wrap of the first failure, and otherwise
// emits its result once with EmitProto, EmitJSON or RenderDoctor, returning
// what that returns. Nothing retries.
//
// Runtime is a plain value: its operations never change it, so copies are
// free to share. Each Client call makes its own HTTP client, used by one
// command on one thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/err.h"
#include "core/output.h"
#include "foundations/domain/error.h"
#include "foundations/http/http.h"
#include "protocol/connect/code.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zanthera::agent::v1 {
class DoctorResponse;
}  // namespace zanthera::agent::v1

namespace zanthera::agentv1connect {
class LocalServiceClient;
}  // namespace zanthera::agentv1connect

namespace zanthera::clientcli {

// The agent's base URL; the host part is never used to connect.
inline constexpr std::string_view kAgentBaseURL = "http://agent";
inline constexpr std::chrono::seconds kDefaultTimeout{10};

inline constexpr std::string_view kAgentUnreachable = "cannot reach the Zanthera agent";
inline constexpr std::string_view kAgentUnreachableHint = "the agent may still be starting; check again shortly";
inline constexpr std::string_view kChecksFailed = "one or more checks failed";

// Prints a command's human form itself.
using Renderer = std::function<void()>;

struct Runtime {
  bool json = false;            // envelopes instead of human text
  std::string contractVersion;  // "contract_version" of every envelope
  std::string executionScope;   // "execution_scope": "device" or "worker"
  std::string agentSocket;      // the local agent's unix socket
  core::Output out;             // envelopes and the doctor's text go here
  // True when a failure with no reply means the agent cannot be reached at
  // all (missing socket, refused connection). Null: never.
  std::function<bool(const core::Err&)> unavailable;

  // ClientWithTimeout(kDefaultTimeout).
  agentv1connect::LocalServiceClient Client() const;

  // A LocalService client on a new HTTP client: every connection goes to
  // `agentSocket` as plain HTTP/1.1 (http::NewUnixSocketDoer), never through
  // a proxy, and each call as
  // a whole (connect, request, whole answer) is bounded by `timeout` as well
  // as by the caller's Context.
  agentv1connect::LocalServiceClient ClientWithTimeout(std::chrono::nanoseconds timeout) const;

  // The Error a failed call becomes:
  //   - a failure without a reply for which `unavailable` holds: code 5,
  //     "cannot reach the Zanthera agent", hint "the agent may still be
  //     starting; check again shortly";
  //   - a Connect error: the code by CodeForConnect and the Connect message
  //     alone (no code name, no hint, no reason);
  //   - anything else: code 5 with the failure's text.
  // A reply that carries a Connect error is always judged by its code, even
  // when its message mentions a refused connection further upstream.
  core::Err Wrap(const core::Err& err) const;

  // Ok for a success, else Fail(Wrap(error)).
  template <class T>
  core::Result<void> Wrap(const core::Result<T>& r) const {
    if (r) return core::Ok();
    return core::Fail(Wrap(r.error()));
  }

  // Without `json`, runs `human` and prints nothing itself. With it, writes
  // one envelope whose "data" is the message in the protobuf JSON mapping
  // (lowerCamelCase names, unpopulated fields included, "<", ">" and "&" left
  // as they are), nested one level. A message that cannot be marshalled (a
  // string that is not UTF-8) gives code 5 with the marshaller's text and
  // prints nothing. A failed write is ignored.
  core::Result<void> EmitProto(std::string_view schema, const google::protobuf::Message& message,
                               const Renderer& human) const;

  // As EmitProto for a JSON tree, through the envelope of clioutput (whose
  // strings carry \u003c, \u003e and \u0026), followed by a newline. An
  // envelope that cannot be built gives code 5 with its failure's text.
  core::Result<void> EmitJSON(std::string_view schema, const nlohmann::ordered_json& value,
                              const Renderer& human) const;

  // Prints the doctor result (its text form, or its envelope; a null
  // response as an empty result), then fails with code 5 "one or more checks
  // failed" unless the response is present and healthy. A failure of
  // EmitProto is returned as it is.
  core::Result<void> RenderDoctor(std::string_view schema, const agent::v1::DoctorResponse* response) const;
};

// The Runtime holding these values.
Runtime NewRuntime(bool json, std::string contractVersion, std::string executionScope, std::string agentSocket,
                   core::Output out, std::function<bool(const core::Err&)> unavailable);

// The exit code of a Connect code: invalid argument 2, permission denied 3,
// resource exhausted 4, failed precondition 6, any other 5.
domain::Code CodeForConnect(connect::Code code);

// "yes" or "no".
std::string_view YesNo(bool flag);

namespace detail {

// Two blanks in front of every line but the first.
std::string Indent(std::string_view text);

// The HTTP exchange of ClientWithTimeout: every request goes to `socket`,
// whatever host its URL names.
http::HttpDoer AgentDoer(const std::string& socket, std::chrono::nanoseconds timeout);

}  // namespace detail

}  // namespace zanthera::clientcli

#pragma once
// The unary form of the Connect protocol over an http::HttpDoer.
//
// A call is one HTTP POST to "<base URL>/<package>.<Service>/<Method>" with the
// request in the binary protobuf encoding, "Content-Type: application/proto"
// and "Connect-Protocol-Version: 1" (plus "Connect-Timeout-Ms" when the
// Context has a deadline). A 200 reply carries the response in the same
// encoding; any other reply is a Connect error (see error.h). Requests are not
// compressed, no call uses GET, nothing is retried, and the only headers sent
// beyond those are the ones the caller puts in the request wrapper.
//
//   UnaryClient call(doer, ProcedureURL("https://cp.example", "/zanthera.v1.NodeAuthService/GetChallenge"));
//   Request<v1::GetChallengeRequest> req;
//   req.message.set_node_id(id);
//   auto res = call.Call<v1::GetChallengeResponse>(ctx, req);
//   if (!res) return Fail(Wrap(res.error(), "get challenge"));
//   use(res->message);
//
// Generated service clients (protoc-gen-connect) hold one UnaryClient per
// procedure. Thread-safety: a UnaryClient is immutable; calls may run from
// several threads when its doer allows it (the curl doer does).

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "foundations/http/headers.h"
#include "foundations/http/http.h"
#include "protocol/connect/error.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace zanthera::connect {

inline constexpr std::string_view kProtoContentType = "application/proto";
inline constexpr std::string_view kProtocolVersionHeader = "Connect-Protocol-Version";
inline constexpr std::string_view kTimeoutHeader = "Connect-Timeout-Ms";

// A request message with the headers it is sent with.
template <class M>
struct Request {
  M message;
  http::Headers headers;
};

// A response message with the headers it came with.
template <class M>
struct Response {
  M message;
  http::Headers headers;
};

// The base URL without any trailing "/".
std::string TrimTrailingSlashes(std::string_view base_url);

// The URL of a procedure: the base URL without trailing slashes followed by
// `procedure_path` ("/zanthera.v1.NetworkService/GetNetworkConfig").
std::string ProcedureURL(std::string_view base_url, std::string_view procedure_path);

class UnaryClient {
 public:
  // `url` is the full procedure URL (see ProcedureURL).
  UnaryClient(http::HttpDoer doer, std::string url);

  const std::string& URL() const { return url_; }

  // Encodes `request`, posts it with `headers`, and on a 200 reply decodes the
  // body into `response` and returns the reply headers. Blocks; honours `ctx`.
  // Every failure carries a ConnectError (see error.h).
  [[nodiscard]] core::Result<http::Headers> CallMessage(const core::Context& ctx,
                                                        const google::protobuf::MessageLite& request,
                                                        const http::Headers& headers,
                                                        google::protobuf::MessageLite& response) const;

  template <class Res, class Req>
  [[nodiscard]] core::Result<Response<Res>> Call(const core::Context& ctx, const Request<Req>& request) const {
    Response<Res> out;
    ZA_ASSIGN_OR_RETURN(out.headers, CallMessage(ctx, request.message, request.headers, out.message));
    return out;
  }

 private:
  std::shared_ptr<const http::HttpDoer> doer_;
  std::string url_;
};

namespace detail {

// The Connect error of a non-200 reply: the code and message of the JSON
// error body; the code for the HTTP status when the body's code is missing or
// unknown (its message kept), and that code with the status as the message
// when the body is no Connect error at all.
core::Err DecodeErrorReply(const http::HttpResponse& reply);

// Reply headers as Connect metadata: "Trailer-X" fields become "X".
http::Headers ReplyMetadata(const http::Headers& reply_headers);

}  // namespace detail

}  // namespace zanthera::connect

/*
 * Carries out one unary call: it encodes the request, posts it through the doer and turns the
 * outcome into either a decoded message with metadata or an Err with a ConnectError. Failures
 * without a reply go through TransportError and leave replied false; failures after a reply go
 * through NewReplyError and keep the reply's headers. The checks on a reply run in a fixed order:
 * status, content type, encoding, then the protobuf body.
 */
#include "protocol/connect/unary.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "foundations/http/headers.h"

namespace zanthera::connect {

namespace {

constexpr std::string_view kTrailerPrefix = "Trailer-";

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  // Without a ';' find gives npos and substr takes the whole value. "Text/HTML ; charset=utf-8"
  // ends up as "text/html".
  std::string_view media = content_type.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return core::ToLowerASCII(media);
}

// A failure of the exchange itself (no reply): the Context's code when it
// ended, else unavailable. The doer's error stays reachable as the cause.
core::Err TransportError(const core::Context& ctx, const core::Err& cause) {
  if (cause.Is(core::DeadlineExceeded())) return NewError(Code::kDeadlineExceeded, cause.Message(), {}, {cause});
  if (cause.Is(core::Canceled())) return NewError(Code::kCanceled, cause.Message(), {}, {cause});
  // The doer may report an error of its own for an exchange that the Context cut short. The
  // Context's error is then added as a second cause, so a test for its sentinel still holds.
  if (auto done = ctx.Err()) {
    Code code = done->Is(core::DeadlineExceeded()) ? Code::kDeadlineExceeded : Code::kCanceled;
    return NewError(code, cause.Message(), {}, {cause, *done});
  }
  return NewError(Code::kUnavailable, cause.Message(), {}, {cause});
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string ProcedureURL(std::string_view base_url, std::string_view procedure_path) {
  // No separator is added, so procedure_path has to bring its own leading "/".
  return TrimTrailingSlashes(base_url) + std::string(procedure_path);
}

UnaryClient::UnaryClient(http::HttpDoer doer, std::string url)
    : doer_(std::make_shared<const http::HttpDoer>(std::move(doer))), url_(std::move(url)) {}

core::Result<http::Headers> UnaryClient::CallMessage(const core::Context& ctx,
                                                     const google::protobuf::MessageLite& request,
                                                     const http::Headers& headers,
                                                     google::protobuf::MessageLite& response) const {
  // Checked before encoding, so an ended Context costs no request.
  if (auto done = ctx.Err()) return core::Fail(TransportError(ctx, *done));

  http::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = headers;
  if (!request.SerializeToString(&req.body)) {
    return core::Fail(
        NewError(Code::kInternal, fmt::format("marshal {}: serialization failed", request.GetTypeName())));
  }
  // These are set after the caller's headers are copied in, so the client's values take precedence
  // over the caller's.
  req.headers.Set("Content-Type", std::string(kProtoContentType));
  req.headers.Set(std::string(kProtocolVersionHeader), "1");
  // Removed even when the Context has no deadline, so a timeout sent to the server can only come
  // from ctx.
  req.headers.Del(kTimeoutHeader);
  if (auto left = ctx.Remaining()) {
    // The protocol allows at most ten digits; a deadline under a millisecond
    // away still tells the server there is (almost) no time.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    // The cast truncates: 0.4 ms left becomes 0 and is raised to 1.
    ms = std::clamp<int64_t>(ms, 1, 9'999'999'999);
    req.headers.Set(std::string(kTimeoutHeader), std::to_string(ms));
  }

  auto reply = (*doer_)(ctx, req);
  if (!reply) return core::Fail(TransportError(ctx, reply.error()));

  // Only 200 counts as success; a 204 or an unfollowed redirect is decoded as an error too.
  if (reply->status != 200) return core::Fail(detail::DecodeErrorReply(*reply));

  // Built before the checks below so that their errors carry the reply's headers as well.
  http::Headers metadata = detail::ReplyMetadata(reply->headers);
  std::string media = MediaType(reply->headers.Get("Content-Type"));
  if (media != kProtoContentType) {
    return core::Fail(NewReplyError(Code::kInternal,
                                    fmt::format("invalid content-type: \"{}\"; expecting \"{}\"",
                                                reply->headers.Get("Content-Type"), kProtoContentType),
                                    std::move(metadata)));
  }
  std::string encoding = reply->headers.Get("Content-Encoding");
  if (!encoding.empty() && !http::EqualFold(encoding, "identity")) {
    return core::Fail(
        NewReplyError(Code::kInternal, fmt::format("unknown compression \"{}\"", encoding), std::move(metadata)));
  }
  // A failed parse can leave response partly filled. Call discards it with its local result; a
  // direct caller of CallMessage must ignore it.
  if (!response.ParseFromString(reply->body)) {
    return core::Fail(NewReplyError(Code::kInternal,
                                    fmt::format("unmarshal into {}: invalid protobuf", response.GetTypeName()),
                                    std::move(metadata)));
  }
  return metadata;
}

namespace detail {

http::Headers ReplyMetadata(const http::Headers& reply_headers) {
  http::Headers out;
  for (const auto& [name, value] : reply_headers) {
    std::string_view n = name;
    // The strict size test leaves a field named just "Trailer-" as it is instead of giving it an
    // empty name. Add, unlike Set, keeps both values when a header and a trailer share a name.
    if (n.size() > kTrailerPrefix.size() && http::EqualFold(n.substr(0, kTrailerPrefix.size()), kTrailerPrefix)) {
      out.Add(std::string(n.substr(kTrailerPrefix.size())), value);
    } else {
      out.Add(name, value);
    }
  }
  return out;
}

core::Err DecodeErrorReply(const http::HttpResponse& reply) {
  http::Headers metadata = ReplyMetadata(reply.headers);
  // With exceptions off, an HTML or empty body yields a discarded value, for which is_object() is
  // false, so the status decides.
  auto body = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    std::optional<Code> code;
    auto code_it = body.find("code");
    if (code_it != body.end() && code_it->is_string()) code = ParseCode(code_it->get<std::string>());
    auto msg_it = body.find("message");
    bool has_message = msg_it != body.end() && msg_it->is_string();
    // A null message counts as absent: {"code":"not_found","message":null} gives kNotFound with
    // empty text. A number there disqualifies the whole body, including its code.
    bool bad_message = msg_it != body.end() && !msg_it->is_string() && !msg_it->is_null();
    // A missing or unknown code is inferred from the status, but the peer's
    // message is still its own.
    if (!bad_message && (code || has_message)) {
      return NewReplyError(code.value_or(CodeForHTTPStatus(reply.status)),
                           has_message ? msg_it->get<std::string>() : std::string(), std::move(metadata));
    }
  }
  // Not a Connect error (a proxy's or load balancer's page): the status decides.
  std::string_view text = http::ReasonPhrase(reply.status);
  std::string message =
      text.empty() ? fmt::format("HTTP status {}", reply.status) : fmt::format("HTTP status {} {}", reply.status, text);
  return NewReplyError(CodeForHTTPStatus(reply.status), std::move(message), std::move(metadata));
}

}  // namespace detail

}  // namespace zanthera::connect

/*
 * Builds Errs that carry a ConnectError payload and reads that payload back. Both public
 * constructors go through Build and differ in the replied flag they set. The other readers go
 * through AsConnectError, so they agree on which ConnectError in a chain counts.
 */
#include "protocol/connect/error.h"

namespace zanthera::connect {

namespace {

core::Err Build(ConnectError payload, std::vector<core::Err> causes) {
  // The text is composed before payload is moved into the Err. kNotFound with "no node" gives
  // "not_found: no node"; an empty message gives "not_found" without a colon.
  std::string text = CodeName(payload.code);
  if (!payload.message.empty()) {
    text += ": ";
    text += payload.message;
  }
  return core::Err::WithPayload(std::move(text), std::move(payload), std::move(causes));
}

}  // namespace

core::Err NewError(Code code, std::string message, http::Headers metadata, std::vector<core::Err> causes) {
  return Build(ConnectError{code, std::move(message), std::move(metadata), false}, std::move(causes));
}

core::Err NewReplyError(Code code, std::string message, http::Headers metadata) {
  return Build(ConnectError{code, std::move(message), std::move(metadata), true}, {});
}

bool Replied(const core::Err& err) {
  const ConnectError* ce = AsConnectError(err);
  return ce != nullptr && ce->replied;
}

const ConnectError* AsConnectError(const core::Err& err) { return err.Find<ConnectError>(); }

Code CodeOf(const core::Err& err) {
  const ConnectError* ce = AsConnectError(err);
  return ce ? ce->code : Code::kUnknown;
}

std::string ReasonOf(const core::Err& err) {
  const ConnectError* ce = AsConnectError(err);
  return ce ? ce->metadata.Get(kReasonHeader) : std::string();
}

std::string MessageOf(const core::Err& err) {
  const ConnectError* ce = AsConnectError(err);
  return ce ? ce->message : err.Message();
}

}  // namespace zanthera::connect

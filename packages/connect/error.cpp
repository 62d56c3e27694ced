/*
 * Packs a code, message and metadata into an error's payload and reads them back out, with a
 * fallback answer when an error carries no ConnectError.
 */
#include "packages/connect/error.h"

namespace zanthera::connect {

core::Err NewError(Code code, std::string message, http::Headers metadata, std::vector<core::Err> causes) {
  std::string text = CodeName(code);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  // The payload keeps the message without the code name in front. It is moved only here because
  // text had to copy it first.
  return core::Err::WithPayload(std::move(text), ConnectError{code, std::move(message), std::move(metadata)},
                                std::move(causes));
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

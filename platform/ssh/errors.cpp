/*
 * Attaches a failure kind to an error as a payload and finds it again later, giving nullopt when
 * the chain holds none.
 */
#include "platform/ssh/errors.h"

#include <utility>

namespace zanthera::ssh {

std::optional<Failure> FailureOf(const core::Err& err) {
  if (const auto* info = err.Find<FailureInfo>()) return info->kind;
  return std::nullopt;
}

core::Err MakeFailure(Failure kind, std::string message, std::vector<core::Err> causes) {
  return core::Err::WithPayload(std::move(message), FailureInfo{kind}, std::move(causes));
}

}  // namespace zanthera::ssh

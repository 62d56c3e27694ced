/*
 * Translates between Connect codes, wire names and HTTP statuses. One table, searched linearly,
 * serves three of the directions; the way back from a status is a separate switch, because several
 * codes share one status.
 */
#include "protocol/connect/code.h"

#include <string>

namespace zanthera::connect {

namespace {

struct CodeEntry {
  Code code;
  std::string_view name;
  int http_status;
};

constexpr CodeEntry kCodes[] = {
    {Code::kCanceled, "canceled", 499},
    {Code::kUnknown, "unknown", 500},
    {Code::kInvalidArgument, "invalid_argument", 400},
    {Code::kDeadlineExceeded, "deadline_exceeded", 504},
    {Code::kNotFound, "not_found", 404},
    {Code::kAlreadyExists, "already_exists", 409},
    {Code::kPermissionDenied, "permission_denied", 403},
    {Code::kResourceExhausted, "resource_exhausted", 429},
    {Code::kFailedPrecondition, "failed_precondition", 400},
    {Code::kAborted, "aborted", 409},
    {Code::kOutOfRange, "out_of_range", 400},
    {Code::kUnimplemented, "unimplemented", 501},
    {Code::kInternal, "internal", 500},
    {Code::kUnavailable, "unavailable", 503},
    {Code::kDataLoss, "data_loss", 500},
    {Code::kUnauthenticated, "unauthenticated", 401},
};

// Gives null for a number outside the table, such as 0 or 17, which a cast can produce; both
// callers supply a fallback.
const CodeEntry* Lookup(Code code) {
  for (const auto& e : kCodes) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

std::string CodeName(Code code) {
  if (const CodeEntry* e = Lookup(code)) return std::string(e->name);
  // 17 becomes "code_17", a name ParseCode does not know, so it does not round-trip.
  return "code_" + std::to_string(static_cast<int>(code));
}

std::optional<Code> ParseCode(std::string_view name) {
  for (const auto& e : kCodes) {
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

int HTTPStatusForCode(Code code) {
  if (const CodeEntry* e = Lookup(code)) return e->http_status;
  return 500;
}

Code CodeForHTTPStatus(int status) {
  // Not the inverse of the table: invalid_argument goes out as 400, but a bare 400 comes back as
  // internal, and not_found's 404 as unimplemented.
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

}  // namespace zanthera::connect

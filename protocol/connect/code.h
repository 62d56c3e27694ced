#pragma once
// The Connect protocol's error codes, their wire names and HTTP statuses.
//
//   Code c = *ParseCode("permission_denied");   // Code::kPermissionDenied (7)
//   CodeName(c);                                // "permission_denied"
//   HTTPStatusForCode(c);                       // 403
//   CodeForHTTPStatus(503);                     // Code::kUnavailable

#include <optional>
#include <string>
#include <string_view>

namespace zanthera::connect {

// The numbers are those of the protocol (and of gRPC); there is no "ok".
enum class Code : int {
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The lower_snake wire name ("invalid_argument"); "code_N" for a number that
// is not a code.
std::string CodeName(Code code);

// The code of a wire name, or nothing for an unknown name.
std::optional<Code> ParseCode(std::string_view name);

// The HTTP status a server answers with for an error of this code.
int HTTPStatusForCode(Code code);

// The code a client assumes when a failed reply carries no Connect error body:
// 400 internal, 401 unauthenticated, 403 permission_denied, 404 unimplemented,
// 429/502/503/504 unavailable, anything else unknown.
Code CodeForHTTPStatus(int status);

}  // namespace zanthera::connect

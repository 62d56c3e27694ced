/*
 * Checks that Code maps to and from its wire name and to and from an HTTP status, then that the
 * accessors can read a ConnectError back out of a core::Err. The two status mappings have separate
 * tables because they are not inverses: kInvalidArgument goes out as 400, while a bare 400 comes
 * back as kInternal.
 */
#include "protocol/connect/code.h"

#include <gtest/gtest.h>

#include "foundations/http/headers.h"
#include "protocol/connect/error.h"

namespace zanthera::connect {
namespace {

TEST(Code, NamesNumbersAndStatuses) {
  struct Case {
    Code code;
    int number;
    const char* name;
    int status;
  };
  const Case cases[] = {
      {Code::kCanceled, 1, "canceled", 499},
      {Code::kUnknown, 2, "unknown", 500},
      {Code::kInvalidArgument, 3, "invalid_argument", 400},
      {Code::kDeadlineExceeded, 4, "deadline_exceeded", 504},
      {Code::kNotFound, 5, "not_found", 404},
      {Code::kAlreadyExists, 6, "already_exists", 409},
      {Code::kPermissionDenied, 7, "permission_denied", 403},
      {Code::kResourceExhausted, 8, "resource_exhausted", 429},
      {Code::kFailedPrecondition, 9, "failed_precondition", 400},
      {Code::kAborted, 10, "aborted", 409},
      {Code::kOutOfRange, 11, "out_of_range", 400},
      {Code::kUnimplemented, 12, "unimplemented", 501},
      {Code::kInternal, 13, "internal", 500},
      {Code::kUnavailable, 14, "unavailable", 503},
      {Code::kDataLoss, 15, "data_loss", 500},
      {Code::kUnauthenticated, 16, "unauthenticated", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.code), c.number);
    EXPECT_EQ(CodeName(c.code), c.name);
    EXPECT_EQ(ParseCode(c.name), c.code);
    EXPECT_EQ(HTTPStatusForCode(c.code), c.status);
  }
  // Success has no Code, so "ok" must not parse, and matching is case-sensitive. For either
  // spelling DecodeErrorReply falls back to the code of the HTTP status.
  EXPECT_EQ(ParseCode("ok"), std::nullopt);
  EXPECT_EQ(ParseCode("INVALID_ARGUMENT"), std::nullopt);
  // A value outside the enumerators still gets a name made from its number, so the text Build
  // composes from it still starts with a code.
  EXPECT_EQ(CodeName(static_cast<Code>(99)), "code_99");
}

TEST(Code, FallbackForHTTPStatus) {
  const std::pair<int, Code> cases[] = {
      {400, Code::kInternal},      {401, Code::kUnauthenticated}, {403, Code::kPermissionDenied},
      {404, Code::kUnimplemented}, {429, Code::kUnavailable},     {502, Code::kUnavailable},
      {503, Code::kUnavailable},   {504, Code::kUnavailable},     {500, Code::kUnknown},
      {418, Code::kUnknown},       {302, Code::kUnknown},
  };
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(CodeForHTTPStatus(status), code);
  }
}

TEST(ConnectError, TextCodeReasonAndMessage) {
  // The key is lower case while kReasonHeader is "Zanthera-Reason", so ReasonOf passes only if the
  // lookup ignores case.
  http::Headers meta{{"zanthera-reason", "node-auth-rejected"}};
  core::Err err = NewError(Code::kPermissionDenied, "token expired", meta);
  EXPECT_EQ(err.Message(), "permission_denied: token expired");
  // The payload now sits below an outer Err; MessageOf must return neither the wrapper's text nor
  // the code prefix.
  core::Err wrapped = core::Wrap(err, "fetch network config");
  EXPECT_EQ(CodeOf(wrapped), Code::kPermissionDenied);
  EXPECT_EQ(ReasonOf(wrapped), "node-auth-rejected");
  EXPECT_EQ(MessageOf(wrapped), "token expired");

  core::Err bare = NewError(Code::kInvalidArgument, "");
  EXPECT_EQ(bare.Message(), "invalid_argument");
  EXPECT_EQ(MessageOf(bare), "");
  EXPECT_EQ(ReasonOf(bare), "");

  core::Err plain("disk full");
  EXPECT_EQ(AsConnectError(plain), nullptr);
  EXPECT_EQ(CodeOf(plain), Code::kUnknown);
  EXPECT_EQ(MessageOf(plain), "disk full");
}

}  // namespace
}  // namespace zanthera::connect

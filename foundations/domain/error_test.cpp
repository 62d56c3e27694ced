/*
 * Checks the text of a failure record and how its code and reason survive conversion, wrapping and
 * joining. The last test guards the rule that a failure never yields exit code 0.
 */
#include "foundations/domain/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/os_error.h"

namespace zanthera::domain {
namespace {

TEST(Error, Text) {
  Error with_hint =
      New(kCodePlatform, "cannot reach the control plane").WithHint("check the --control URL and your network");
  EXPECT_EQ(with_hint.Text(), "cannot reach the control plane (check the --control URL and your network)");
  Error reason_only = New(kCodePermission, "not signed in").WithReason("registration-required");
  EXPECT_EQ(reason_only.Text(), "not signed in");
  // Conversion to core::Err takes its message from Text(), so the reason stays hidden there too.
  EXPECT_EQ(core::Err(reason_only).Message(), "not signed in");
  EXPECT_EQ(Newf(kCodeUser, "bad port {}", 70000).Msg, "bad port 70000");
}

TEST(Error, CodeAndReasonThroughChains) {
  core::Err inner = New(kCodePermission, "needs root").WithReason("elevation-required");
  core::Err twice = core::Wrap(core::Wrap(inner, "connect"), "main");
  EXPECT_EQ(CodeOf(twice), 3);
  EXPECT_EQ(ReasonOf(twice), "elevation-required");
  EXPECT_EQ(twice.Message(), "main: connect: needs root");

  // The first branch holds no record, so the search must go on to the second to find code 4.
  core::Err joined = core::Join({core::ErrnoErr(EIO, "write", "/x"), New(kCodeQuota, "quota").WithReason("q")});
  EXPECT_EQ(CodeOf(joined), 4);
  EXPECT_EQ(ReasonOf(joined), "q");

  EXPECT_EQ(CodeOf(core::Err("plain failure")), 5);
  EXPECT_EQ(ReasonOf(core::Err("plain failure")), "");
  // A default Result<void> holds success, the one case that gives 0.
  EXPECT_EQ(CodeOf(core::Result<void>{}), 0);
  core::Result<int> failed = core::Fail(core::Err(New(kCodeIncompatible, "too old")));
  EXPECT_EQ(CodeOf(failed), 6);
}

// A failure must never make the command line exit 0.
TEST(Error, CodeZeroIsNoFailureCode) {
  EXPECT_EQ(New(kCodeSuccess, "half done").Code, kCodePlatform);
  EXPECT_EQ(CodeOf(core::Err(Newf(0, "step {} failed", 2))), kCodePlatform);
  Error by_hand = New(kCodeUser, "x");
  // Sets the field directly, past the replacement in New, so that CodeOf's own check for 0 is what
  // gets tested.
  by_hand.Code = kCodeSuccess;
  EXPECT_EQ(CodeOf(core::Wrap(by_hand, "run")), kCodePlatform);
  EXPECT_EQ(New(kCodeRetryLater, "later").Code, kCodeRetryLater);
}

}  // namespace
}  // namespace zanthera::domain

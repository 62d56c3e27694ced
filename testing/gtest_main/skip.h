#pragma once

// Skipping a test, in two kinds, so that CI never passes a lost check.
//
//   if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
//   if (WireGuardNetlink::Open()) ZA_SKIP_MACHINE() << "this kernel has WireGuard";
//
// ZA_SKIP_MISSING: the test lacks something that CI always has: root, a
// network or mount namespace, /dev/net/tun, a program of this build, or a
// tool that scripts/bootstrap installs. Without CI it skips as GTEST_SKIP
// does; with CI set (as .ci/run does) it is a fatal failure carrying the same
// reason, because a skip there would hide a check that was meant to run.
//
// ZA_SKIP_MACHINE: what a machine may really lack or have (a kernel module,
// an agent of its own), or a test that is not meant for this process (the
// child side of a two-process test, a first-use test after an earlier test
// of the same process loaded the library). A skip everywhere; ctest lists it
// at the end of the run.
//
// Both end the current function the way GTEST_SKIP and FAIL do, so they are
// used where those could be. Plain GTEST_SKIP is refused by
// scripts/check-includes: each skip says which kind it is.

#include <gtest/gtest.h>

namespace zanthera::testmain {

// True when the environment variable CI is set to anything but "", "0" or
// "false" (any case).
bool UnderCI();

// The result kind and the leading text of a ZA_SKIP_MISSING.
::testing::TestPartResult::Type MissingResultType();
const char* MissingMessage();

}  // namespace zanthera::testmain

#define ZA_SKIP_MISSING()                                                                                 \
  return ::testing::internal::AssertHelper(::zanthera::testmain::MissingResultType(), __FILE__, __LINE__, \
                                           ::zanthera::testmain::MissingMessage()) = ::testing::Message()

#define ZA_SKIP_MACHINE() GTEST_SKIP()

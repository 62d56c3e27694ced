/*
 * Turns the CI environment variable into the result kind and the leading text of a skip for
 * something missing. The variable is read afresh on each call, so a change to it shows at once.
 */
#include "testing/gtest_main/skip.h"

#include <cstdlib>
#include <string_view>

#include "core/format.h"

namespace zanthera::testmain {

bool UnderCI() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  const std::string lower = core::ToLowerASCII(v);
  return !(lower.empty() || lower == "0" || lower == "false");
}

::testing::TestPartResult::Type MissingResultType() {
  return UnderCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

// Both texts are literals, so the pointer stays valid.
const char* MissingMessage() {
  return UnderCI() ? "not skipped under CI, which provides what this test needs (root, namespaces, "
                     "this build's programs and every package scripts/bootstrap installs):"
                   : "";
}

}  // namespace zanthera::testmain

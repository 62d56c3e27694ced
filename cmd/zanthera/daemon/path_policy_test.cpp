/*
 * Checks that only the exact text "1" selects the fast policy, while an unset variable and near
 * misses such as " 1" or "11" give the normal one.
 */
#include "cmd/zanthera/daemon/path_policy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/scoped_env.h"

namespace zanthera::cmd {
namespace {

TEST(PathRuntimePolicy, FastOnlyForExactlyOne) {
  const auto normal = clientpath::NewRuntimePolicy(false);
  const auto fast = clientpath::NewRuntimePolicy(true);
  // If the two policies were equal, the cases below would pass whichever one was chosen.
  ASSERT_NE(normal, fast);
  struct Case {
    std::optional<std::string> value;
    bool fast;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"1", true}, {"0", false}, {"", false}, {"true", false}, {" 1", false}, {"11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testsupport::ScopedEnv env({{kEdgeRehearsalFastEnv, c.value}});
    EXPECT_EQ(pathRuntimePolicy(), c.fast ? fast : normal);
  }
}

}  // namespace
}  // namespace zanthera::cmd

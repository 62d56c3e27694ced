#include "core/process_end.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

// In a child of its own: the end of work happens once per process.
TEST(ProcessEnd, StopsRunOnceNewestFirstAndLateOnesAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string order;
        AtProcessEnd([&] { order += "a"; });
        AtProcessEnd([&] { order += "b"; });
        EndProcessWork();
        EndProcessWork();
        if (order != "ba") std::_Exit(1);
        AtProcessEnd([&] { order += "c"; });
        std::_Exit(order == "bac" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zanthera::core

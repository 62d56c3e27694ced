// The test programs' main: Google Test's, and then the process's own end of
// work (core/process_end.h) before the exit handlers run.

#include <gtest/gtest.h>

#include "core/process_end.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  zanthera::core::EndProcessWork();
  return status;
}

// Which paths count as persistent storage for the rollback set.

#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"

#include <string>

#include <gtest/gtest.h>

namespace zanthera::cmd {
namespace {

// /var/tmp, /tmpfs, /runner and /var/running share leading characters with a refused tree without
// lying below it, so a plain prefix comparison would fail these cases. /overlay/tmp shows that a
// tmp element counts only directly under the root.
TEST(BootstrapPersistence, MemoryBackedTreesAreRefusedByPathElement) {
  struct Case {
    std::string path;
    bool persistent;
  } cases[] = {
      {"/tmp", false},
      {"/tmp/rollback", false},
      {"/run", false},
      {"/run/x/y", false},
      {"/var/run", false},
      {"/var/run/rollback", false},
      {"/var/tmp/rollback", true},
      {"/tmpfs/rollback", true},
      {"/runner", true},
      {"/var/running", true},
      {"/root/rollback", true},
      {"/overlay/tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(openWrtPersistentPath(c.path), c.persistent);
  }
}

}  // namespace
}  // namespace zanthera::cmd

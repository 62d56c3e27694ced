// Every test program of the program's libraries (host, daemon, commands and
// program each list this file) runs as on a machine where systemd is the
// running init, because the tests that place a scripted
// systemctl first on PATH expect it to be run. The runtime directory that
// says so is one of the program's own for the whole run; tests of a machine
// without systemd override it again.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/services.h"
#include "core/seam.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

class SystemdRunsAsInit : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    over_.emplace(detail::SystemdRuntimeDir, [path = dir_->Path()] { return path; });
  }
  void TearDown() override {
    over_.reset();
    dir_.reset();
  }

 private:
  std::optional<testsupport::TempDir> dir_;
  std::optional<core::ScopedOverride<std::string()>> over_;
};

[[maybe_unused]] ::testing::Environment* const kSystemdRunsAsInit =
    ::testing::AddGlobalTestEnvironment(new SystemdRunsAsInit);

}  // namespace
}  // namespace zanthera::cmd

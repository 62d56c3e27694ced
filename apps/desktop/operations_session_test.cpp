// A real terminal emulator on the test's display opening the Worker terminal.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/session_items.h"
#include "apps/desktop/testing/sidecar_dir_test.h"
#include "apps/desktop/testing/webview_harness.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace t = zanthera::desktop::testing;

TEST(RealTerminal, XtermRunsTheWorkerTerminal) {
  if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
  testsupport::SidecarDir dir;
  const std::string record = dir / "ran";
  dir.Sidecar("printf '%s ' \"$@\" > '" + record + "'");
  std::filesystem::create_directories(dir / "pbin");
  std::filesystem::create_symlink("/usr/bin/xterm", dir / "pbin/xterm");
  // Only xterm is found as a terminal; xterm itself finds its own helpers.
  zanthera::testsupport::ScopedProcessEnv path{{"PATH", dir / "pbin"}};
  zanthera::testsupport::ScopedEnv env{{"APPDIR", std::nullopt}, {"PATH", (dir / "pbin") + ":/usr/bin:/bin"}};
  PLAIN_TERMINAL = true;
  ASSERT_TRUE(open_worker_terminal());
  PLAIN_TERMINAL = false;
  std::string ran;
  for (int i = 0; i < 400 && ran.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    ran = zanthera::testsupport::ReadAll(record);
  }
  EXPECT_EQ(ran, "ssh terminal --plain ");
}

}  // namespace
}  // namespace zanthera::desktop

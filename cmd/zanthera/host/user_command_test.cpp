// runAsUser as root for the system's "nobody": the identity and environment
// the program gets, its failures, and a deadline that ends the program and
// everything it started.

#include "cmd/zanthera/host/user_command.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A process that is gone or only waits to be reaped.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class RunAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root to change user";
    ASSERT_EQ(::chown(home_.Path().c_str(), kNobody, kNobody), 0);
  }
  core::Result<std::string> Sh(const core::Context& ctx, const std::string& script,
                               const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
    return runAsUser(ctx, who_, "/bin/sh", {"sh", "-c", script}, env);
  }
  testsupport::TempDir home_;
  userIdentity who_{.name = "nobody", .home = home_.Path(), .uid = kNobody, .gid = kNobody};
};

TEST_F(RunAsUser, RunsWithTheUsersIdentityAndOnlyTheGivenEnvironment) {
  auto out = Sh(core::Background(), "id -u; id -g; id -G; pwd; env | sort",
                {"PATH=/usr/bin:/bin", "HOME=" + home_.Path(), "ZTEST_ONLY=1"});
  ASSERT_TRUE(out) << out.error().Message();
  int n = 8;
  std::vector<gid_t> groups(8);
  ASSERT_GE(::getgrouplist("nobody", kNobody, groups.data(), &n), 0);
  groups.resize(static_cast<size_t>(n));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string listed;
  for (gid_t g : groups) listed += (listed.empty() ? "" : " ") + std::to_string(g);
  // sh sets PWD itself; nothing else of this process's environment is there.
  EXPECT_EQ(*out, fmt::format("65534\n65534\n{}\n{}\nHOME={}\nPATH=/usr/bin:/bin\nPWD={}\nZTEST_ONLY=1\n", listed,
                              home_.Path(), home_.Path(), home_.Path()));

  // A home it cannot enter: the root directory.
  who_.home = "/nonexistent";
  out = Sh(core::Background(), "pwd");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "/\n");
}

TEST_F(RunAsUser, Failures) {
  auto exit3 = Sh(core::Background(), "echo out; echo err >&2; exit 3");
  ASSERT_FALSE(exit3);
  EXPECT_EQ(exit3.error().Message(), "exit status 3");
  const auto* f = exit3.error().Find<core::ProcessFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 3);
  EXPECT_EQ(f->output, "out\nerr\n");

  auto missing = runAsUser(core::Background(), who_, "/nonexistent/gsettings", {"gsettings"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/gsettings: no such file or directory");
  EXPECT_TRUE(core::IsErrno(missing.error(), ENOENT));

  // A root-only program cannot be run as the user.
  testsupport::TempDir root_only;
  const std::string tool = root_only / "tool";
  testsupport::WriteAll(tool, "#!/bin/sh\necho ran\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
  auto denied = runAsUser(core::Background(), who_, tool, {"tool"}, {});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(core::IsErrno(denied.error(), EACCES)) << denied.error().Message();
}

TEST_F(RunAsUser, DeadlineEndsTheWholeGroup) {
  const std::string pid_file = home_ / "pid";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  // The shell waits on a child of its own, which keeps the output open.
  auto out = Sh(ctx, "sleep 30 & echo $! > " + pid_file + "; wait");
  cancel();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(core::DeadlineExceeded())) << out.error().Message();
  EXPECT_NE(out.error().Find<core::ProcessFailure>(), nullptr);
  EXPECT_LT(took, 3s);
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  bool ended = false;
  for (int i = 0; i < 100 && !(ended = ProcessEnded(sleeper)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended) << "the program's own child outlived the deadline";
}

}  // namespace
}  // namespace zanthera::cmd

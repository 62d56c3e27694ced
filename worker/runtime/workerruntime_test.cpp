/*
 * Exercises selector resolution, installation and the generated script against small fake releases
 * in a temporary directory. The Releases fixture points the ImageRoot and EffectiveUID seams at
 * that directory and at an ordinary user, so Install runs its real file operations, including
 * /bin/cp except where a test replaces it. The script test first installs what Bundle wrote, then
 * runs the result of Script through a real bash. Expected error texts are compared in full, so
 * rewording a message means changing it here too.
 */
#include "worker/runtime/workerruntime.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::workerruntime {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

TEST(Resolve, Selectors) {
  struct Case {
    Ids selectors;
    Ids want;
    std::string error;  // empty: resolved
  };
  const Case cases[] = {
      {{"recommended"}, {"node@22.23.2", "python@3.13.15"}, ""},
      {{"node@24"}, {"node@24.20.0"}, ""},
      {{"python@3.12.14"}, {"python@3.12.14"}, ""},
      {{"node@20.1.0"}, {"node@20.1.0"}, ""},
      {{"python@3.13", "node@22.23.2"}, {"python@3.13.15", "node@22.23.2"}, ""},
      {{}, {}, ""},
      {{"node@22", "node@24"}, {}, "multiple node runtimes in one environment"},
      {{"recommended", "python@3.12"}, {}, "multiple python runtimes in one environment"},
      {{"ruby"}, {}, "unsupported runtime \"ruby\"; use za runtime list"},
      {{"node@22.1"}, {}, "unsupported runtime \"node@22.1\"; use za runtime list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.selectors));
    auto r = Resolve(c.selectors);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto bad = Validate({"node@22.23.2", "node@x.1.2"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid exact runtime binding \"node@x.1.2\"");
  EXPECT_EQ(Catalog().size(), 4u);
  EXPECT_EQ(Catalog()[2].SupportUntil, "2028-10-01");
}

// A Home and an image with fake releases (bin/<executable> scripts).
class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    fs::create_directories(home_);
  }
  // The fake executable prints its own id, which lets a test see which release PATH really led to.
  // LICENSE lies outside bin to show that the whole tree is copied.
  void Bundle(const std::string& id, const std::string& exe) {
    const std::string bin = dir_ / "image" + "/" + id + "/bin";
    fs::create_directories(bin);
    testsupport::WriteAll(bin + "/" + exe, "#!/bin/sh\necho " + id + "\n");
    ::chmod((bin + "/" + exe).c_str(), 0755);
    testsupport::WriteAll(dir_ / "image" + "/" + id + "/LICENSE", "text");
  }
  // Lists temporary install directories still in the Home; a parent that was never created counts
  // as none.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    const fs::path parent = home_ + "/.local/share/zanthera/runtimes";
    if (!fs::exists(parent)) return out;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.path().filename().string().starts_with(".install-")) out.push_back(e.path());
    }
    return out;
  }
  // Members are destroyed in reverse order, so dir_ outlives image_, whose lambda reads it.
  testsupport::TempDir dir_;
  std::string home_;
  core::ScopedOverride<std::string()> image_{ImageRoot, [this] { return dir_ / "image"; }};
  // A non-root id lets Install get past its root check even when the tests themselves run as root.
  core::ScopedOverride<uid_t()> user_{EffectiveUID, [] { return uid_t{1000}; }};
};

TEST_F(Releases, InstallCopiesOnceAndRefusesWhatItCannotFinish) {
  Bundle("node@22.23.2", "node");
  Bundle("python@3.13.15", "python3");
  ASSERT_TRUE(Install(core::Background(), home_, "node@22.23.2").has_value());
  const std::string node = InstalledDir(home_, "node@22.23.2");
  EXPECT_TRUE(fs::exists(node + "/bin/node"));
  EXPECT_EQ(testsupport::ReadAll(node + "/LICENSE"), "text");
  EXPECT_EQ(fs::status(node + "/bin/node").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Present: nothing is copied again.
  testsupport::WriteAll(node + "/marker", "kept");
  // A second copy would not go unnoticed: the marker exists only in the installed directory, not
  // in the image.
  ASSERT_TRUE(Install(core::Background(), home_, "node@22.23.2").has_value());
  EXPECT_EQ(testsupport::ReadAll(node + "/marker"), "kept");

  const std::string python = InstalledDir(home_, "python@3.13.15");
  fs::create_directories(python + "/bin");  // no bin/python3
  struct Case {
    std::string id;
    bool root;
    std::string error;
  };
  const Case cases[] = {
      {"node@22.23.2", true, "runtime installation must run as the Worker user, not root"},
      {"node@22", false, "invalid exact runtime binding \"node@22\""},
      {"python@3.13.15", false,
       "runtime directory " + python + " exists but is incomplete; move it aside before reinstalling"},
      {"node@24.20.0", false, "runtime node@24.20.0 is not bundled on this Worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Overrides the fixture's user for one case only; the scope ends with the loop body.
    core::ScopedOverride<uid_t()> who(EffectiveUID, [&] { return c.root ? uid_t{0} : uid_t{1000}; });
    auto r = Install(core::Background(), home_, c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The refusals above happen before a temporary directory is made, and the successful install
  // renamed its own away.
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Releases, FailedCopyLeavesNothingBehind) {
  // The release has to be in the image, or Install would fail before it reaches the copy.
  Bundle("node@24.20.0", "node");
  // Stands in for cp. The last argument is the temporary directory, so the partial file lands
  // where a real interrupted copy would leave it, and the payload's output becomes the tail of the
  // expected message.
  core::ScopedOverride cp(
      core::RunCommand, [](const core::Context&, const core::Command& c) -> core::Result<std::string> {
        // Half a copy, then the failure.
        testsupport::WriteAll(c.argv.back() + "/partial", "x");
        return core::Fail(
            core::Err::WithPayload("exit status 1", core::ProcessFailure{1, 0, "cp: write error: No space left"}));
      });
  auto r = Install(core::Background(), home_, "node@24.20.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "copy runtime: exit status 1: cp: write error: No space left");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(fs::exists(InstalledDir(home_, "node@24.20.0")));
}

TEST_F(Releases, ConcurrentInstallsBothSucceed) {
  Bundle("python@3.12.14", "python3");
  // Fifty extra files lengthen the copy, making it likelier that the two installs overlap.
  for (int i = 0; i < 50; ++i) testsupport::WriteAll(dir_ / "image" + "/python@3.12.14/f" + std::to_string(i), "x");
  // Each thread writes only its own result, and both are read after the joins, so the results need
  // no lock.
  core::Result<void> a = core::Ok(), b = core::Ok();
  std::thread t1([&] { a = Install(core::Background(), home_, "python@3.12.14"); });
  std::thread t2([&] { b = Install(core::Background(), home_, "python@3.12.14"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_TRUE(fs::exists(InstalledDir(home_, "python@3.12.14") + "/bin/python3"));
  EXPECT_TRUE(Leftovers().empty());
}

// Output is combined because the script reports a missing release on stderr.
core::Result<std::string> Bash(const std::string& script) {
  return core::RunCombinedOutput(core::Background(),
                                 core::Command{.argv = {"/bin/bash", "--noprofile", "--norc", "-c", script}});
}

TEST_F(Releases, ScriptPinsTheReleasesThroughRealBash) {
  Bundle("node@22.23.2", "node");
  Bundle("python@3.13.15", "python3");
  const Ids ids = {"node@22.23.2", "python@3.13.15"};
  for (const auto& id : ids) ASSERT_TRUE(Install(core::Background(), home_, id).has_value());

  // printf repeats its format for each argument, so every argument ends in a bar and the empty one
  // shows up as the second bar of the final "||".
  std::string line = "exec printf '%s|'";
  // Each argument is quoted here and the finished line is quoted again by Script, so the values
  // must survive two rounds of bash parsing.
  for (const char* arg : {"it's", "a\"b", "$HOME", ""}) line += " " + ShellQuote(arg);
  auto printed = Bash(Script(home_, line, ids));
  ASSERT_TRUE(printed.has_value()) << printed.error().Message();
  EXPECT_EQ(*printed, "it's|a\"b|$HOME||");

  // The expected text pins the PATH order, with the ids' directories first in the order given; the
  // last two lines come from the fake executables found through it.
  auto path = Bash(Script(home_, "echo \"$PATH\"; node; python3", ids));
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, InstalledDir(home_, "node@22.23.2") + "/bin:" + InstalledDir(home_, "python@3.13.15") +
                       "/bin:" + home_ + "/.zanthera/bin:" + home_ + "/.local/bin:/usr/local/bin:/usr/bin:/bin\n" +
                       "node@22.23.2\npython@3.13.15\n");

  // Node's check still passes, so the failure comes from the second check. The output has no
  // "ran", which shows the command never started.
  fs::remove_all(InstalledDir(home_, "python@3.13.15"));
  auto missing = Bash(Script(home_, "echo ran", ids));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().Find<core::ProcessFailure>(), nullptr);
  EXPECT_EQ(missing.error().Find<core::ProcessFailure>()->exit_code, 126);
  EXPECT_EQ(missing.error().Find<core::ProcessFailure>()->output,
            "runtime python@3.13.15 missing; restore this version with za runtime install python@3.13.15\n");

  EXPECT_EQ(Script(home_, "echo hi", {}), "echo hi");
  // "node@22" is not exact, so validation already fails on the first id; the script then only
  // reports the error and exits, without the command in it.
  EXPECT_EQ(Script(home_, "echo hi", {"node@22", "node@24"}), "echo 'invalid runtime binding' >&2; exit 126");
}

}  // namespace
}  // namespace zanthera::workerruntime

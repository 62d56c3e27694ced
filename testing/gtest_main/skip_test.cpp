/*
 * Checks the two skip macros from outside, by running this same program as a child and reading its
 * exit code and output; a fatal failure raised in-process would fail the checking test itself. The
 * SkipKindsChild tests are the child's bodies and skip at once in an ordinary run, where kChildEnv
 * is not set. SkipKinds walks a table of CI values and starts one child for each row.
 */
#include "testing/gtest_main/skip.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/process.h"

namespace zanthera::testmain {
namespace {

// Runs as a child of SkipKinds only: one skip of each kind.
constexpr char kChildEnv[] = "ZA_SKIP_TEST_CHILD";

TEST(SkipKindsChild, MissingTool) {
  if (!std::getenv(kChildEnv)) ZA_SKIP_MACHINE() << "runs as the child of SkipKinds";
  ZA_SKIP_MISSING() << "needs a-tool-nobody-has (scripts/packages.d)";
}

TEST(SkipKindsChild, MachineFact) {
  if (!std::getenv(kChildEnv)) ZA_SKIP_MACHINE() << "runs as the child of SkipKinds";
  ZA_SKIP_MACHINE() << "this kernel has what the test replaces";
}

// An exit code of -1 means that the child gave no result, and `output` then says why.
struct ChildRun {
  int exit_code = 0;
  std::string output;
};

ChildRun RunChild(const std::string& test, const std::string& ci) {
  std::vector<std::string> env = {std::string(kChildEnv) + "=1", "PATH=/usr/bin:/bin"};
  // An empty `ci` leaves the variable out of the list, which stands for a machine without CI.
  if (!ci.empty()) env.push_back("CI=" + ci);
  char self[4096];
  // readlink writes no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, "readlink /proc/self/exe failed"};
  self[n] = 0;
  auto r = core::RunCombinedOutput(core::Background(),
                                   {.argv = {self, "--gtest_filter=SkipKindsChild." + test}, .env = env});
  if (r) return {0, *r};
  // A child that ran and failed carries its exit code and output in the error; any other error
  // becomes -1. That passes a non-zero check, but the text checks still catch it.
  const auto* failure = r.error().Find<core::ProcessFailure>();
  if (failure == nullptr) return {-1, r.error().Message()};
  return {failure->exit_code, failure->output};
}

TEST(SkipKinds, MissingIsAFailureUnderCIAndASkipElsewhere) {
  struct Case {
    const char* test;
    const char* ci;
    bool fails;
  };
  // The last row shows that CI does not turn a machine skip into a failure.
  const Case cases[] = {
      {"MissingTool", "", false},      {"MissingTool", "true", true}, {"MissingTool", "1", true},
      {"MissingTool", "false", false}, {"MissingTool", "0", false},   {"MachineFact", "", false},
      {"MachineFact", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.test) + " CI=" + c.ci);
    const ChildRun run = RunChild(c.test, c.ci);
    if (c.fails) {
      EXPECT_NE(run.exit_code, 0) << run.output;
      EXPECT_NE(run.output.find("[  FAILED  ] SkipKindsChild." + std::string(c.test)), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("not skipped under CI"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.output;
      EXPECT_NE(run.output.find("[  SKIPPED ] SkipKindsChild." + std::string(c.test)), std::string::npos) << run.output;
    }
    // The reason is printed either way.
    EXPECT_NE(
        run.output.find(c.fails || std::string(c.test) == "MissingTool" ? "a-tool-nobody-has" : "this kernel has"),
        std::string::npos)
        << run.output;
  }
}

}  // namespace
}  // namespace zanthera::testmain

/*
 * Checks the supervised update transaction, the reservation of a backup name and the check of a
 * staged executable's version, all without a router. The transaction test is one table: a Recorder
 * builds operations that log their names and fail on request, and a case compares the exact order
 * that ran, the exact error text and the error that stays recognisable. The other two tests work
 * on real files in a temporary directory, with small shell scripts in the place of the staged
 * program.
 */
#include "cmd/zanthera/host/device_update_openwrt_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::TempDir;
using testsupport::WriteAll;

// The eleven operations as recorded stand-ins: each logs its name and fails
// with "<name> failed" when named in `failing`.
struct Recorder {
  // Compared as a whole sequence, so a step that is missing, extra or out of order fails the case.
  std::vector<std::string> ran;
  std::set<std::string> failing;
  // One error per operation, made when the operation is built, so the test can later ask whether
  // the returned error still counts as the one the failing step gave, beyond comparing texts.
  std::map<std::string, core::Err> errors;

  // The returned function holds a pointer to this Recorder, so the Recorder has to stay where it
  // is until the transaction has run. The name is logged before the failure is decided, so a
  // failing step appears in `ran` too.
  updateOp Op(const std::string& name) {
    errors.emplace(name, core::Err(name + " failed"));
    return [this, name]() -> core::Result<void> {
      ran.push_back(name);
      if (failing.contains(name)) return core::Fail(errors.at(name));
      return core::Ok();
    };
  }

  // Leaves restoreAuthority out of the initializer, which makes it an empty function. That is the
  // one operation a transaction may lack, and the flag lets the table cover both shapes.
  supervisedUpdateOps Ops(bool with_restore_authority) {
    supervisedUpdateOps ops{
        .stopPrevious = Op("stopPrevious"),
        .prepareReplacement = Op("prepareReplacement"),
        .installRegistration = Op("installRegistration"),
        .installExecutable = Op("installExecutable"),
        .startReplacement = Op("startReplacement"),
        .verifyReplacement = Op("verifyReplacement"),
        .stopReplacement = Op("stopReplacement"),
        .restoreExecutable = Op("restoreExecutable"),
        .restoreRegistration = Op("restoreRegistration"),
        .restartPrevious = Op("restartPrevious"),
    };
    if (with_restore_authority) ops.restoreAuthority = Op("restoreAuthority");
    return ops;
  }
};

// Walks the transaction through success, a failure at each forward step, and failures inside the
// rollback that follows. A second failure has to end the rollback there, which shows as a shorter
// `ran`, and has to be added to the text after the first error.
TEST(SupervisedUpdateTransaction, EachFailureRollsBackInOrder) {
  const std::vector<std::string> forward = {"stopPrevious",      "prepareReplacement", "installRegistration",
                                            "installExecutable", "startReplacement",   "verifyReplacement"};
  // Builds an expected sequence from the first n forward steps, the failing one included, and then
  // the rollback steps. For example upto(2, {"restartPrevious"}) is stopPrevious,
  // prepareReplacement, restartPrevious.
  auto upto = [&](size_t n, std::vector<std::string> then = {}) {
    std::vector<std::string> v(forward.begin(), forward.begin() + n);
    v.insert(v.end(), then.begin(), then.end());
    return v;
  };
  // The full rollback, which runs only once the replacement may have been started, that is after a
  // failed start or verification. Earlier failures use a shorter tail written out in their case.
  const std::vector<std::string> rollback = {"stopReplacement", "restoreExecutable", "restoreRegistration",
                                             "restartPrevious"};
  struct Case {
    const char* name;
    std::set<std::string> failing;
    bool restore_authority;
    std::vector<std::string> ran;
    std::string error;  // empty: success
    const char* first;  // the error that stays recognisable
  };
  // A failed install step is undone by its own restore step as well, since it may have got
  // halfway: when installExecutable fails, restoreExecutable and restoreRegistration run and then
  // the restart. The replacement is not stopped there because it was never started. When
  // prepareReplacement fails nothing was installed, so only the restart follows.
  const Case cases[] = {
      {"success", {}, false, forward, "", nullptr},
      {"stop fails", {"stopPrevious"}, false, upto(1), "stopPrevious failed", "stopPrevious"},
      {"stop fails, authority restored",
       {"stopPrevious"},
       true,
       upto(1, {"restoreAuthority"}),
       "stopPrevious failed",
       "stopPrevious"},
      {"stop and restore of authority fail",
       {"stopPrevious", "restoreAuthority"},
       true,
       upto(1, {"restoreAuthority"}),
       "stopPrevious failed; restoring authority after the failed stop also failed: restoreAuthority failed",
       "stopPrevious"},
      {"prepare fails",
       {"prepareReplacement"},
       false,
       upto(2, {"restartPrevious"}),
       "prepareReplacement failed",
       "prepareReplacement"},
      {"prepare and restart fail",
       {"prepareReplacement", "restartPrevious"},
       false,
       upto(2, {"restartPrevious"}),
       "prepareReplacement failed; restarting the previous service also failed: restartPrevious failed",
       "prepareReplacement"},
      {"registration fails",
       {"installRegistration"},
       false,
       upto(3, {"restoreRegistration", "restartPrevious"}),
       "installRegistration failed",
       "installRegistration"},
      {"registration and its restore fail",
       {"installRegistration", "restoreRegistration"},
       false,
       upto(3, {"restoreRegistration"}),
       "installRegistration failed; restoring the previous procd registration also failed: restoreRegistration failed",
       "installRegistration"},
      {"executable fails",
       {"installExecutable"},
       false,
       upto(4, {"restoreExecutable", "restoreRegistration", "restartPrevious"}),
       "installExecutable failed",
       "installExecutable"},
      {"executable and its restore fail",
       {"installExecutable", "restoreExecutable"},
       false,
       upto(4, {"restoreExecutable"}),
       "installExecutable failed; restoring the previous executable also failed: restoreExecutable failed",
       "installExecutable"},
      {"executable and the registration's restore fail",
       {"installExecutable", "restoreRegistration"},
       false,
       upto(4, {"restoreExecutable", "restoreRegistration"}),
       "installExecutable failed; restoring the previous procd registration also failed: restoreRegistration failed",
       "installExecutable"},
      {"start fails", {"startReplacement"}, false, upto(5, rollback), "startReplacement failed", "startReplacement"},
      {"verify fails",
       {"verifyReplacement"},
       false,
       upto(6, rollback),
       "verifyReplacement failed",
       "verifyReplacement"},
      {"verify and the replacement's stop fail",
       {"verifyReplacement", "stopReplacement"},
       false,
       upto(6, {"stopReplacement"}),
       "verifyReplacement failed; stopping the failed replacement also failed, so rollback was aborted to preserve one "
       "authority: stopReplacement failed",
       "verifyReplacement"},
      {"start and the executable's restore fail",
       {"startReplacement", "restoreExecutable"},
       false,
       upto(5, {"stopReplacement", "restoreExecutable"}),
       "startReplacement failed; restoring the previous executable also failed: restoreExecutable failed",
       "startReplacement"},
      {"verify and the registration's restore fail",
       {"verifyReplacement", "restoreRegistration"},
       false,
       upto(6, {"stopReplacement", "restoreExecutable", "restoreRegistration"}),
       "verifyReplacement failed; restoring the previous procd registration also failed: restoreRegistration failed",
       "verifyReplacement"},
      {"verify and restart fail",
       {"verifyReplacement", "restartPrevious"},
       false,
       upto(6, rollback),
       "verifyReplacement failed; restarting the previous service also failed: restartPrevious failed",
       "verifyReplacement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Recorder for each case, so neither the log nor the errors carry over.
    Recorder rec;
    rec.failing = c.failing;
    auto r = runSupervisedUpdateTransaction(rec.Ops(c.restore_authority));
    EXPECT_EQ(rec.ran, c.ran) << fmt::format("{}", fmt::join(rec.ran, " "));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The text alone would also match an error rebuilt from strings. This asks that the joined
    // error still answers to the first failure, which is what callers test for.
    EXPECT_TRUE(r.error().Is(rec.errors.at(c.first)));
  }
}

TEST(ReserveUpdateBackup, NamesAnUnusedHiddenFileBesideThePath) {
  TempDir dir;
  WriteAll(dir / "zanthera", "old");
  auto a = reserveUpdateBackup(dir / "zanthera");
  auto b = reserveUpdateBackup(dir / "zanthera");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value());
  // The first name is free again before the second call, so only the random part keeps the two
  // apart.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(dir.Path() + "/.zanthera-update-old-")) << *a;
  EXPECT_FALSE(std::filesystem::exists(*a));
  // The file has to be created beside the path, so a parent directory that does not exist makes
  // the reservation fail.
  EXPECT_FALSE(reserveUpdateBackup(dir / "missing/zanthera").has_value());
}

TEST(VerifyStagedZanthera, RequiresTheExactVersionLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: accepted
  };
  // The wanted version is 1.2.3+abc, so the second case differs in the build metadata alone and
  // must still be refused. The failing script writes to stderr, which shows that both output
  // streams reach the message, and the expected texts have no final newline.
  const Case cases[] = {
      {"exact", "echo 'zanthera version 1.2.3+abc'", ""},
      {"other version", "echo 'zanthera version 1.2.3'",
       "the staged OpenWrt executable reports the wrong version: zanthera version 1.2.3"},
      {"two lines", "echo 'zanthera version 1.2.3+abc'; echo extra",
       "the staged OpenWrt executable reports the wrong version: zanthera version 1.2.3+abc\nextra"},
      {"fails", "echo 'broken binary' >&2; exit 3", "the staged OpenWrt executable cannot run: broken binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "zanthera.new";
    WriteAll(path, "#!/bin/sh\n" + c.script + "\n");
    // The check runs the file itself, so the script needs its execute bit.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    auto r = verifyStagedZanthera(path, "1.2.3+abc");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::Find(r.error())->Msg, c.error);
    EXPECT_EQ(domain::CodeOf(r.error()), 5);
  }
  // A file that does not exist counts as one that cannot run. Only the start of the message is
  // compared, because the rest depends on how the launch failed.
  auto missing = verifyStagedZanthera(dir / "nothing", "1.2.3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(domain::Find(missing.error())->Msg.starts_with("the staged OpenWrt executable cannot run: "));
}

}  // namespace
}  // namespace zanthera::cmd

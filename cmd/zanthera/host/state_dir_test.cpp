/*
 * Checks which directory stateDir() picks and which log file daemonLogPathFor() names, without
 * depending on the machine's users or working directory. The table test replaces the effective
 * uid, both user lookups and the working directory through seams and sets the four environment
 * variables, so each row describes a whole machine. A second test sends the flag through a parsed
 * command tree to stateDirFor(). The overrides are scoped objects, so they have to be alive while
 * the function under test is called.
 */
#include "cmd/zanthera/host/state_dir.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"

namespace zanthera::cmd {
namespace {

using Env = std::optional<std::string>;

TEST(StateDir, FirstMatchWins) {
  struct Case {
    std::string name;
    std::string flag;
    Env state_env, home, sudo_user, pkexec_uid;
    uid_t euid;
    std::string want;  // empty: the home failure
  };
  // The user database of the cases: by name and by id.
  const std::map<std::string, std::string> by_name = {{"u1", "/srv/u1"}, {"nohome", ""}};
  const std::map<uid_t, std::string> by_id = {{1000, "/home/k"}};
  // A SUDO_USER that is set settles the matter: with "ghost" unknown, the valid PKEXEC_UID 1000 is
  // not tried and the process's own home is used. The last row shows that an empty HOME fails even
  // for root with "u1", whose recorded home would resolve.
  const Case cases[] = {
      {"flag wins over the environment", "/f", "/e", "/root", {}, {}, 1000, "/f"},
      {"environment wins over the home", "", "/e", "/home/me", {}, {}, 1000, "/e"},
      {"empty flag is no flag", "", {}, "/home/me", {}, {}, 1000, "/home/me/.zanthera"},
      {"relative flag against the working directory", "st/../x", {}, "/home/me", {}, {}, 1000, "/work/dir/x"},
      {"relative environment too", "", "rel", "/home/me", {}, {}, 1000, "/work/dir/rel"},
      {"sudo user's recorded home", "", {}, "/root", "u1", {}, 0, "/srv/u1/.zanthera"},
      {"pkexec uid's recorded home", "", {}, "/root", {}, "1000", 0, "/home/k/.zanthera"},
      {"sudo user unknown: own home, not pkexec's", "", {}, "/root", "ghost", "1000", 0, "/root/.zanthera"},
      {"sudo user without a home: own home", "", {}, "/root", "nohome", {}, 0, "/root/.zanthera"},
      {"pkexec uid not a number: own home", "", {}, "/root", {}, "k", 0, "/root/.zanthera"},
      {"non-root ignores sudo", "", {}, "/home/me", "u1", "1000", 1000, "/home/me/.zanthera"},
      {"root without either", "", {}, "/root", {}, {}, 0, "/root/.zanthera"},
      {"no home at all", "", {}, {}, {}, {}, 1000, ""},
      {"empty home", "", {}, "", "u1", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env({{"ZANTHERA_STATE_DIR", c.state_env},
                                {"HOME", c.home},
                                {"SUDO_USER", c.sudo_user},
                                {"PKEXEC_UID", c.pkexec_uid}});
    core::ScopedOverride uid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    // The two ways of having no home stay distinct: "ghost" is not in the map and gives nullopt,
    // while "nohome" gives an empty string. The rows expect /root/.zanthera for both.
    core::ScopedOverride name(UserHomeByName, [&](const std::string& n) -> std::optional<std::string> {
      auto it = by_name.find(n);
      if (it == by_name.end()) return std::nullopt;
      return it->second;
    });
    core::ScopedOverride id(UserHomeByID, [&](uid_t u) -> std::optional<std::string> {
      auto it = by_id.find(u);
      if (it == by_id.end()) return std::nullopt;
      return it->second;
    });
    // A fixed directory makes the relative rows predictable: "st/../x" is joined to /work/dir and
    // has its ".." resolved, giving /work/dir/x.
    core::ScopedOverride cwd(WorkingDirectory, [] { return std::string("/work/dir"); });
    auto dir = stateDir(c.flag);
    if (c.want.empty()) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(domain::CodeOf(dir.error()), 5);
      const auto* e = domain::Find(dir.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Msg, "cannot resolve a home directory");
      EXPECT_EQ(e->Hint, "pass --state explicitly");
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().Message();
      EXPECT_EQ(*dir, c.want);
      // The same answer when asked again.
      EXPECT_EQ(*stateDir(c.flag), c.want);
    }
  }
}

TEST(StateDir, StateFlagOfACommand) {
  testsupport::ScopedEnv env({{"ZANTHERA_STATE_DIR", std::nullopt}, {"HOME", "/home/me"}});
  // SUDO_USER and PKEXEC_UID are not set here, so a non-root uid keeps values from the surrounding
  // shell out of the answer.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  auto root = std::make_unique<cmdline::Command>("zanthera");
  auto& group = root->AddCommand(std::make_unique<cmdline::Command>("group"));
  // The flag is declared on the group but given after the leaf's name, so this covers a subcommand
  // accepting its parent's flag. The second tree declares it on the leaf itself and omits it,
  // which leads to the home default.
  addStateFlag(group, true, "state directory");
  std::string seen;
  group.AddCommand(std::make_unique<cmdline::Command>("leaf")).SetRun([&](const cmdline::Invocation& inv) {
    seen = stateDirFor(inv).value_or("?");
    return core::Ok();
  });
  ASSERT_TRUE(root->Execute(core::Context(), {"group", "leaf", "--state", "/s"}));
  EXPECT_EQ(seen, "/s");
  auto again = std::make_unique<cmdline::Command>("zanthera");
  auto& leaf = again->AddCommand(std::make_unique<cmdline::Command>("leaf"));
  addStateFlag(leaf);
  leaf.SetRun([&](const cmdline::Invocation& inv) {
    seen = stateDirFor(inv).value_or("?");
    return core::Ok();
  });
  ASSERT_TRUE(again->Execute(core::Context(), {"leaf"}));
  EXPECT_EQ(seen, "/home/me/.zanthera");
}

TEST(DaemonLogPath, NamesTheLogOfThatDaemon) {
  struct Case {
    pid_t pid, supervised;
    bool registered;
    std::string want;
  };
  // Equal nonzero pids select boot.log whatever `registered` says. Two zeros do not count as a
  // match: there the registration decides whether boot.log is named as a second possibility. Pid
  // 77 against a supervised 412 is another daemon, hence connect.log.
  const Case cases[] = {
      {412, 412, true, "/s/boot.log"},
      {412, 412, false, "/s/boot.log"},
      {0, 0, true, "/s/connect.log or /s/boot.log"},
      {0, 0, false, "/s/connect.log"},
      {77, 412, false, "/s/connect.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(daemonLogPathFor("/s", c.pid, c.supervised, c.registered), c.want);
  }
}

}  // namespace
}  // namespace zanthera::cmd

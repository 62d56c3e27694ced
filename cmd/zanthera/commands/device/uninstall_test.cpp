/*
 * Checks the uninstall plan, its wording and its file-removing steps by calling the functions
 * directly rather than running the command. The plan, boot and promise tests are tables that feed
 * in hand-built ownership, registration and install values and compare the result exactly. The
 * removal and purge tests work on real files in a temporary directory, because links, missing
 * paths and directory modes decide their outcome. Each test builds its own inputs, so they can run
 * in any order.
 */
#include "cmd/zanthera/commands/device/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "device/ssh/store.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;

// A tunnel held by the other client is left up in each such row. An older or unidentified holder
// is left up only in the rows where the other client also holds the boot slot; with the slot empty
// or this install's own, the tunnel is stopped.
TEST(Uninstall, PlanFollowsWhoHoldsTheTunnel) {
  struct Case {
    const char* name;
    holder daemon, boot;
    product daemon_product;
    bool stops;
    // Empty in the rows that stop the tunnel: a label is expected only for a tunnel that is left
    // running.
    std::string runner;
  };
  const Case cases[] = {
      {"nobody runs it: the teardown only cleans up", holderNobody, holderNobody, product::unidentified, true, ""},
      {"this install", holderThis, holderThis, product::cli, true, ""},
      {"the other client, the command-line client", holderOther, holderNobody, product::cli, false,
       "the command-line client"},
      {"the other client, the desktop app", holderOther, holderThis, product::desktop, false,
       "the Zanthera desktop app"},
      {"the other client, product unknown", holderOther, holderThis, product::unidentified, false, "the other client"},
      {"an older install with the other's boot slot", holderOlder, holderOther, product::unidentified, false,
       "an older Zanthera"},
      {"an older install alone", holderOlder, holderNobody, product::unidentified, true, ""},
      {"unidentified with the other's boot slot", holderUnidentified, holderOther, product::unidentified, false,
       "an installation this one cannot identify"},
      {"unidentified with this boot slot", holderUnidentified, holderThis, product::unidentified, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ownership own;
    own.daemonHolder = c.daemon;
    own.bootHolder = c.boot;
    own.daemonProduct = c.daemon_product;
    // The empty registration means that none is installed. So ownsBoot has to be false even in the
    // rows whose boot holder is this install: that answer comes from the registration, not from
    // the ownership.
    const uninstallPlan plan = planUninstall({}, own, {"", "/usr/local/bin/zanthera"});
    EXPECT_EQ(plan.own, own);
    EXPECT_EQ(plan.stopsTunnel, c.stops);
    EXPECT_EQ(plan.tunnelHolderLabel, c.runner);
    EXPECT_FALSE(plan.ownsBoot);
  }
}

// The files have to exist, because the rule compares files and not path strings: the row that goes
// through the link names a different path and still counts as this executable.
TEST(Uninstall, OwnsTheBootRegistrationThatStartsItOrNobody) {
  testsupport::TempDir tmp;
  const std::string self = tmp / "zanthera", other = tmp / "other";
  testsupport::WriteAll(self, "");
  testsupport::WriteAll(other, "");
  fs::create_symlink(self, tmp / "link");
  struct Case {
    const char* name;
    bootRegistration reg;
    std::string exe;
    bool owns;
  };
  const Case cases[] = {
      {"none installed", {}, self, false},
      {"starts this executable", {.installed = true, .program = self}, self, true},
      {"starts it through a link", {.installed = true, .program = tmp / "link"}, self, true},
      {"starts another install", {.installed = true, .program = other}, self, false},
      {"broken: its program is gone", {.installed = true, .program = tmp / "gone", .broken = true}, self, true},
      {"names no program", {.installed = true, .unreadable = true}, self, true},
      {"own path unknown", {.installed = true, .program = other}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownsBootRegistration(c.reg, c.exe), c.owns);
    // The plan has to give the same answer as the direct call, here with a default ownership, so
    // the two cannot drift apart.
    EXPECT_EQ(planUninstall(c.reg, {}, {"", c.exe}).ownsBoot, c.owns);
  }
}

TEST(Uninstall, PromiseSaysWhatHappens) {
  uninstallPlan stops{.stopsTunnel = true, .ownsBoot = true};
  // The label shows up in the promise only when the tunnel stays up, which is why the plan above
  // can leave it unset.
  uninstallPlan leaves{.stopsTunnel = false, .ownsBoot = false, .tunnelHolderLabel = "the command-line client"};
  // An empty first field marks a standalone install. Only then, and only with a known path, does
  // the promise say that the executable is removed; the managed rows and the row with an empty
  // description have no such sentence.
  const installDescription standalone{"", "/usr/local/bin/zanthera"};
  const installDescription managed{"the Zanthera desktop app", "/opt/app/zanthera"};
  struct Case {
    const char* name;
    bool purge;
    installDescription install;
    uninstallPlan plan;
    std::string want;
  };
  const Case cases[] = {
      {"stops, owns the boot slot, standalone", false, standalone, stops,
       "This stops the tunnel, releases the system proxy, and removes the boot registration. "
       "/usr/local/bin/zanthera is removed too."},
      {"stops, leaves the boot slot, purge, managed", true, managed,
       uninstallPlan{.stopsTunnel = true, .ownsBoot = false},
       "This stops the tunnel, releases the system proxy, and leaves the boot registration alone. "
       "Your login, keys and network preferences are deleted with it."},
      {"leaves the tunnel up", false, managed, leaves,
       "This removes this install's settings. The tunnel keeps running: the command-line client is running it, "
       "not this install."},
      {"leaves the tunnel, owns the boot slot, purge, path unknown", true, installDescription{},
       uninstallPlan{.stopsTunnel = false, .ownsBoot = true, .tunnelHolderLabel = "the Zanthera desktop app"},
       "This removes this install's settings and removes the boot registration. The tunnel keeps running: the "
       "Zanthera desktop app is running it, not this install. Your login, keys and network preferences are "
       "deleted with it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uninstallPromise(c.purge, c.install, c.plan), c.want);
  }
}

TEST(Uninstall, StandaloneRemoval) {
  testsupport::TempDir tmp;
  const std::string exe = tmp / "zanthera";
  testsupport::WriteAll(exe, "#!/bin/sh\n");
  auto removed = removeStandaloneInstall(exe);
  EXPECT_TRUE(removed.result.has_value());
  EXPECT_EQ(removed.lines, std::vector<std::string>{"removed " + exe});
  EXPECT_FALSE(fs::exists(exe));

  // Already gone, or no path at all: nothing to say, nothing failed.
  for (const std::string& path : {exe, std::string()}) {
    // The first pass repeats the removal of a file that is already gone, the second passes no
    // path; both have to succeed without a line, so a repeated uninstall does not fail here.
    auto again = removeStandaloneInstall(path);
    EXPECT_TRUE(again.result.has_value());
    EXPECT_TRUE(again.lines.empty());
  }

  // A directory where the program was: neither permission nor absence.
  fs::create_directories(tmp / "dir/x");
  // The directory is not empty, and the expected text is the error for unlinking a directory. A
  // removal that recursed would delete the tree and succeed instead.
  auto other = removeStandaloneInstall(tmp / "dir");
  ASSERT_FALSE(other.result.has_value());
  EXPECT_EQ(domain::CodeOf(other.result.error()), domain::kCodePlatform);
  EXPECT_EQ(other.result.error().Message(), "remove " + (tmp / "dir") + ": is a directory");
}

TEST(Uninstall, DirWritableLeavesNothingBehind) {
  testsupport::TempDir tmp;
  EXPECT_TRUE(dirWritable(tmp.Path()));
  // The probe has to create a file to get its answer, so a true result must also leave the
  // directory empty.
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
  EXPECT_FALSE(dirWritable(tmp / "missing"));
  // Root is not held back by the mode bits, so a 0500 directory would still be writable and the
  // check would fail when the tests run as root.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0500), 0);
    EXPECT_FALSE(dirWritable(tmp.Path()));
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0700), 0);
  }
}

// A ~/.ssh/config that is a link into the user's dotfiles: the purge takes
// the Include out of the file the link leads to, which comes back byte for
// byte, and the link stays.
TEST(Uninstall, PurgeTakesTheIncludeOutWhereALinkLeads) {
  testsupport::TempDir tmp;
  const std::string home = tmp / "home", state = home + "/.zanthera";
  for (const std::string& d : {home, home + "/.ssh", home + "/dotfiles", state}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  }
  testsupport::WriteAll(state + "/ssh_config", "Host zanthera\n");
  const std::string dotfile = home + "/dotfiles/ssh_config";
  // Marker, Include line and the blank line after them form the managed part. Taking out exactly
  // these three leaves "Host other\n", which is compared below.
  testsupport::WriteAll(dotfile,
                        std::string(clientssh::kIncludeMarker) + "\nInclude " + state + "/ssh_config\n\nHost other\n");
  const std::string config = home + "/.ssh/config";
  // The target is relative to the directory of the link, home/.ssh, and so leads to
  // home/dotfiles/ssh_config.
  ASSERT_EQ(::symlink("../dotfiles/ssh_config", config.c_str()), 0);
  // Without the sudo and pkexec variables the process's own user counts as the invoker, and HOME
  // points the purge at the temporary home instead of the real one.
  testsupport::ScopedEnv env(
      {{"HOME", home}, {"SUDO_UID", std::nullopt}, {"PKEXEC_UID", std::nullopt}, {"ZANTHERA_STATE_DIR", std::nullopt}});

  uninstallLines res = purgeState(core::Background(), state);
  ASSERT_TRUE(res.result) << res.result.error().Message();
  // The line names the path of the link, not the file behind it. It is searched for rather than
  // compared as a whole list, since the purge reports its other steps too.
  EXPECT_NE(std::find(res.lines.begin(), res.lines.end(), "removed the Zanthera Include from " + config),
            res.lines.end());
  EXPECT_EQ(testsupport::ReadAll(dotfile), "Host other\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the dotfile, hiding a link
  // that was replaced by a plain file.
  ASSERT_EQ(::lstat(config.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
  EXPECT_EQ(fs::read_symlink(config), "../dotfiles/ssh_config");
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace zanthera::cmd

/*
 * Pins the accepted argument lists, the exact refusal messages, the stored JSON and the fixed form
 * built from a command line. ValidateArgs and BuildDaemonArgs are tried on plain lists without
 * files, while SaveArgs and LoadArgs go through a temporary state directory. The last builder
 * checks feed its result to ValidateArgs, since the two work as a pair: one lets a bare flag
 * through and the other refuses it.
 */
#include "device/daemon/daemon_args.h"

#include <gtest/gtest.h>

#include "device/daemon/artifacts.h"
#include "foundations/securefile/securefile.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientdaemon {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;
using Args = std::vector<std::string>;

TEST(ValidateArgs, Table) {
  const std::string dir = "/home/u/.zanthera";
  // The accepted spellings "/home/u/.zanthera/" and "/home/u/./.zanthera" clean to the same path
  // as dir. "--state" followed by "--foreground" reports an invalid value, because the flag is
  // taken as the value; "--device" at the very end reports that it has none. "--name=-laptop"
  // passes joined and fails as two words.
  struct Case {
    Args args;
    std::string want;  // empty: valid
  } cases[] = {
      {{"connect", "--foreground"}, ""},
      {{"connect", "--json", "--state=/home/u/.zanthera/", "--foreground"}, ""},
      {{"connect", "--state", "/home/u/./.zanthera", "--device", "za1", "--name=laptop", "--foreground"}, ""},
      {{"connect", "--foreground", "--device=za0", "--name", "n"}, ""},
      {{}, "recorded daemon arguments must start with connect"},
      {{"disconnect", "--foreground"}, "recorded daemon arguments must start with connect"},
      {{"connect", "--state", "--foreground"}, "recorded daemon argument --state has an invalid value"},
      {{"connect", "--foreground", "--device"}, "recorded daemon argument --device has no value"},
      {{"connect", "--name", "", "--foreground"}, "recorded daemon argument --name has an invalid value"},
      {{"connect", "--state", "/home/v/.zanthera", "--foreground"},
       "recorded daemon state directory does not match /home/u/.zanthera"},
      {{"connect", "--state=-x", "--foreground"}, "recorded daemon argument --state has an invalid value"},
      {{"connect", "--state=", "--foreground"}, "recorded daemon argument --state has an invalid value"},
      {{"connect", "--state=/home/u", "--foreground"},
       "recorded daemon state directory does not match /home/u/.zanthera"},
      {{"connect", "--device=-rf", "--foreground"}, R"(recorded daemon argument "--device=-rf" has an invalid value)"},
      {{"connect", "--name=", "--foreground"}, R"(recorded daemon argument "--name=" has an invalid value)"},
      {{"connect", "--name=-laptop", "--foreground"}, ""},
      {{"connect", "--name", "-laptop", "--foreground"}, "recorded daemon argument --name has an invalid value"},
      {{"connect", "--restart", "--foreground"}, R"(recorded daemon argument "--restart" is not allowed)"},
      {{"connect", "--foreground=true"}, R"(recorded daemon argument "--foreground=true" is not allowed)"},
      {{"connect", "--control", "https://evil", "--foreground"},
       R"(recorded daemon argument "--control" is not allowed)"},
      {{"connect", "--json"}, "recorded daemon arguments must include --foreground"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = ValidateArgs(dir, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Stops the test on an unexpected success, as there would be no error to read below.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(SaveArgs, RoundTripsAndRefusesBadLists) {
  TempDir dir;
  // Uses the real path of the temporary directory, since SaveArgs compares --state with it.
  Args args{"connect", "--json", "--state", dir.Path(), "--foreground"};
  const auto d = StateDir::Open(dir.Path()).value();
  ASSERT_TRUE(SaveArgs(d, args));
  // Compares the bytes: compact JSON has no space after the commas, and the order of the list is
  // kept.
  EXPECT_EQ(ReadAll(ArgsPath(dir.Path())),
            "[\"connect\",\"--json\",\"--state\",\"" + dir.Path() + "\",\"--foreground\"]");
  auto loaded = LoadArgs(d);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, args);

  // A refused list leaves the recorded one alone.
  auto bad = SaveArgs(d, {"connect", "--restart"});
  // The list fails at --restart, before anything is written, so the load below still gives the
  // first list.
  EXPECT_FALSE(bad);
  EXPECT_EQ(LoadArgs(d).value(), args);
}

// The daemon's arguments come from the connect command's own flags in one
// fixed form, whatever global flags or spellings the command line used.
TEST(BuildDaemonArgs, CanonicalFromAnyCommandLine) {
  const std::string d = "/home/u/.zanthera";
  // The result shared by the cases that differ in global flags or in how --state is written.
  const Args plain{"connect", "--state", d, "--foreground"};
  // "last one wins" gives "b" because "--device=b" replaces the "a" read before it. In "--device
  // --json" the second word starts with a dash, so the device stays without a value and
  // "--foreground" follows it directly.
  struct Case {
    std::string name;
    Args command_line;
    Args want;
  } cases[] = {
      {"plain", {"connect", "--state", d}, plain},
      {"global --json", {"--json", "connect", "--state", d}, plain},
      {"--json after connect", {"connect", "--json", "--state", d}, plain},
      {"restart dropped", {"connect", "--restart", "--state", d, "--restart"}, plain},
      {"--state= form and another spelling", {"connect", "--state=/home/u/.zanthera/"}, plain},
      {"already foreground", {"connect", "--foreground", "--state", d}, plain},
      {"device and name in fixed order",
       {"connect", "--name=laptop", "--device", "dev_1", "--state", d},
       {"connect", "--state", d, "--device", "dev_1", "--name", "laptop", "--foreground"}},
      {"last one wins",
       {"connect", "--device", "a", "--device=b"},
       {"connect", "--state", d, "--device", "b", "--foreground"}},
      {"a flag as value is no value",
       {"connect", "--device", "--json"},
       {"connect", "--state", d, "--device", "--foreground"}},
      {"a name starting with a dash stays joined",
       {"connect", "--name=-laptop"},
       {"connect", "--state", d, "--name=-laptop", "--foreground"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args got = BuildDaemonArgs(d, c.command_line);
    EXPECT_EQ(got, c.want);
  }
  // What the builder gives passes the recorded-argument check, and a flag
  // left without a value is refused there.
  EXPECT_TRUE(ValidateArgs(d, BuildDaemonArgs(d, {"--json", "connect", "--state", d, "--device", "x"})));
  auto bare = ValidateArgs(d, BuildDaemonArgs(d, {"connect", "--device"}));
  ASSERT_FALSE(bare);
  // ValidateArgs reads "--foreground" as the device value and refuses its dash; the message says
  // "invalid value" and not "no value" because a word does follow the flag.
  EXPECT_EQ(bare.error().Message(), "recorded daemon argument --device has an invalid value");
}

TEST(LoadArgs, Failures) {
  // The list with 70000 spaces also has a trailing comma, which JSON does not allow; the wanted
  // "read " shows that its size stops it before the parser sees it.
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string want_prefix;
  } cases[] = {
      {std::nullopt, "open "},
      {"[]", "no recorded daemon arguments"},
      {"null", "no recorded daemon arguments"},
      {"{", "invalid json: "},
      {"[1]", "recorded daemon arguments: not a list of texts"},
      {"[\"connect\"," + std::string(70000, ' ') + "]", "read "},  // bounded: never read whole
      {R"(["connect","--restart","--foreground"])", R"(recorded daemon argument "--restart" is not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(missing)"));
    // A new directory for each case, so no earlier record is left to load.
    TempDir dir;
    if (c.content) WriteAll(ArgsPath(dir.Path()), *c.content);
    auto r = LoadArgs(StateDir::Open(dir.Path()).value());
    ASSERT_FALSE(r);
    // Compared by prefix, because the open, read and parse messages go on with further detail.
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace zanthera::clientdaemon

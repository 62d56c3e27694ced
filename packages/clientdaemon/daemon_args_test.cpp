/*
 * Pins down which recorded daemon argument lists pass and the exact error texts of the others.
 * SaveArgs and LoadArgs run against real files in temporary directories, so the stored JSON is
 * checked byte for byte and read back. Both are also given lists that must be refused, to show
 * that a bad list is neither written nor returned.
 */
#include "packages/clientdaemon/daemon_args.h"

#include <gtest/gtest.h>

#include "packages/clientdaemon/artifacts.h"
#include "packages/securefile/securefile.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientdaemon {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;
using Args = std::vector<std::string>;

// --foreground may stand anywhere after connect, and state paths match once cleaned:
// "/home/u/./.zanthera" passes, the parent "/home/u" does not. A flag where a value belongs is an
// invalid value, as in "--state --foreground"; "has no value" is expected where the list ends
// right after the flag.
TEST(ValidateArgs, Table) {
  const std::string dir = "/home/u/.zanthera";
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
      // Stops here if the list was accepted, since there would be no error to read below.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(SaveArgs, RoundTripsAndRefusesBadLists) {
  TempDir dir;
  // --state must name the directory passed to SaveArgs and LoadArgs, or the list would be refused.
  Args args{"connect", "--json", "--state", dir.Path(), "--foreground"};
  ASSERT_TRUE(SaveArgs(dir.Path(), args, [](const std::string& p, std::string_view d, mode_t m) {
    return securefile::AtomicWriteFile(p, d, m);
  }));
  // The path is put in unescaped, so this holds only while the temporary path has no character
  // that JSON escapes, such as a quote or backslash.
  EXPECT_EQ(ReadAll(ArgsPath(dir.Path())), "[\"connect\",\"--json\",\"--state\",\"" + dir.Path() + "\",\"--foreground\"]");
  auto loaded = LoadArgs(dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, args);

  bool wrote = false;
  // This list breaks two rules, by having --restart and by lacking --foreground; the callback
  // records whether writing was reached at all.
  auto bad = SaveArgs(dir.Path(), {"connect", "--restart"}, [&](const std::string&, std::string_view, mode_t) {
    wrote = true;
    return core::Ok();
  });
  EXPECT_FALSE(bad);
  EXPECT_FALSE(wrote);
}

TEST(LoadArgs, Failures) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string want_prefix;
  } cases[] = {
      {std::nullopt, "open "},
      {"[]", "no recorded daemon arguments"},
      {"null", "no recorded daemon arguments"},
      {"{", "invalid json: "},
      {"[1]", "recorded daemon arguments: not a list of texts"},
      {R"(["connect","--restart","--foreground"])", R"(recorded daemon argument "--restart" is not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(missing)"));
    // A new directory for each case, so the missing-file case can't find a record left by another.
    TempDir dir;
    if (c.content) WriteAll(ArgsPath(dir.Path()), *c.content);
    auto r = LoadArgs(dir.Path());
    ASSERT_FALSE(r);
    // Only the start is compared, which leaves room for further detail after texts such as "open "
    // and "invalid json: ".
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace zanthera::clientdaemon

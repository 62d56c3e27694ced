/*
 * Checks the embedded configuration against fixed expected values, its version against the one the
 * command-line program prints, and the parser's error texts against a table of faulty inputs. The
 * first two tests go through LoadDesktopConfig and so cover the text built into the program, while
 * the third feeds its own texts to ParseDesktopConfig.
 */
#include "apps/desktop/config.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"

namespace zanthera::desktop {
namespace {

TEST(DesktopConfig, EmbeddedConfigurationNamesTheProgramAndItsMainWindow) {
  auto cfg = LoadDesktopConfig();
  // Fatal on failure, since the lines below dereference the result.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->product_name, "Zanthera");
  EXPECT_EQ(cfg->identifier, "com.zanthera.desktop");
  EXPECT_EQ(cfg->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  const WindowConfig* main = cfg->Window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Zanthera");
  EXPECT_EQ(main->width, 362);
  EXPECT_EQ(main->height, 620);
  EXPECT_FALSE(main->create);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->resizable);
  EXPECT_TRUE(main->decorations);
  EXPECT_FALSE(main->skip_taskbar);
  EXPECT_FALSE(main->always_on_top);
}

// One release, one version: the shell's is the command line's of the same
// build, without the build metadata after "+".
TEST(DesktopConfig, TheVersionIsTheCommandLinesOfTheSameBuild) {
  auto cfg = LoadDesktopConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto out = core::RunCombinedOutput(core::Background(), {.argv = {ZA_CLI_PROGRAM, "--version"}});
  ASSERT_TRUE(out) << out.error().Message();
  const std::string prefix = "zanthera version ";
  ASSERT_TRUE(out->starts_with(prefix)) << *out;
  // Takes what stands between the prefix and the first "+" or newline: "zanthera version
  // 1.2.3+abc" gives "1.2.3".
  const std::string cli = out->substr(prefix.size(), out->find_first_of("+\n", prefix.size()) - prefix.size());
  EXPECT_EQ(cfg->version, cli) << *out;
  // Two empty versions would compare equal above, so emptiness is ruled out separately.
  EXPECT_FALSE(cfg->version.empty());
}

TEST(DesktopConfig, FaultyTextsAreRefusedWithTheirReason) {
  // An object left open after a comma; each case that uses it adds the windows member and the
  // closing brace, so the windows are the one thing at fault.
  const std::string base_head =
      R"({"productName":"P","version":"1","identifier":"a.b","frontend":"index.html","security":{"csp":"x"},)";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[1]", "desktop configuration: not a JSON object"},
      {"{", "desktop configuration: not a JSON object"},
      {R"({"version":"1"})", "desktop configuration: missing key productName"},
      {base_head + R"("windows":[]})", "desktop configuration: no window main"},
      {base_head + R"("windows":[{"label":"main","width":"wide"}]})",
       "window main: desktop configuration: width is not a positive integer"},
      {base_head + R"("windows":[{"label":"main"},{"label":"main"}]})",
       "desktop configuration: window main is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = ParseDesktopConfig(c.text);
    ASSERT_FALSE(cfg);
    // The whole message is compared, so rewording an error in the parser means changing this
    // table.
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zanthera::desktop

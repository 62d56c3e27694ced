// Every argument list the page's tests send goes through the shell's two
// allowlists here, so the page never asks for a line the shell refuses.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/allowlist.h"
#include "apps/desktop/elevation.h"

namespace zanthera::desktop {
namespace {

std::vector<std::vector<std::string>> PageLines(const char* kind) {
  std::ifstream in(ZA_UI_CLI_ARGS);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str());
  return doc.at(kind).get<std::vector<std::vector<std::string>>>();
}

TEST(PageCommandLines, EveryRunCliLinePassesTheRendererAllowlist) {
  const auto lines = PageLines("run_cli");
  ASSERT_GE(lines.size(), 20u);
  for (const auto& args : lines) {
    EXPECT_EQ(validate_cli_args(args), std::nullopt) << join_args(args);
  }
}

TEST(PageCommandLines, EveryElevatedLinePassesButRouting) {
  const auto lines = PageLines("run_elevated");
  bool routing_seen = false;
  for (const auto& args : lines) {
    SCOPED_TRACE(join_args(args));
    if (args.at(0) == "routing") {
      // Routing has no privileged row: the page asks, the shell refuses.
      routing_seen = true;
      EXPECT_NE(validate_elevated_request(args), std::nullopt);
    } else {
      EXPECT_EQ(validate_elevated_request(args), std::nullopt);
    }
  }
  EXPECT_TRUE(routing_seen);
  EXPECT_GE(lines.size(), 4u);
}

}  // namespace
}  // namespace zanthera::desktop

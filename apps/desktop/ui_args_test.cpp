// Every argument list the page's tests send goes through the shell's two
// allowlists here, so the page never asks for a line the shell refuses.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/allowlist.h"
#include "apps/desktop/elevation.h"

namespace zanthera::desktop {
namespace {

// Returns the argument lists stored under `kind` in the fixture file. An unreadable file leaves an
// empty text, which parse() rejects by throwing, and at() throws on a missing key, so a broken
// fixture fails the test instead of yielding no lines.
std::vector<std::vector<std::string>> PageLines(const char* kind) {
  std::ifstream in(ZA_UI_CLI_ARGS);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str());
  return doc.at(kind).get<std::vector<std::vector<std::string>>>();
}

TEST(PageCommandLines, EveryRunCliLinePassesTheRendererAllowlist) {
  const auto lines = PageLines("run_cli");
  // Without a minimum, an emptied fixture would let the loop pass with nothing checked.
  ASSERT_GE(lines.size(), 20u);
  for (const auto& args : lines) {
    // The validator answers nullopt for an accepted line and a value for a refused one.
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
  // Shows that the refusal branch really ran; a fixture without a routing line would otherwise
  // pass unnoticed.
  EXPECT_TRUE(routing_seen);
  EXPECT_GE(lines.size(), 4u);
}

// The page's change lines of every form the shell accepts are in the fixture,
// so the allowlist checks above cover each of them.
TEST(PageCommandLines, TheFixtureHoldsEveryFormOfTheChangeLines) {
  const auto cli = PageLines("run_cli");
  const auto elevated = PageLines("run_elevated");
  auto has = [](const std::vector<std::vector<std::string>>& lines, auto pred) {
    for (const auto& args : lines) {
      if (pred(args)) return true;
    }
    return false;
  };
  auto contains = [](const std::vector<std::string>& args, const std::string& word) {
    for (const auto& a : args) {
      if (a == word) return true;
    }
    return false;
  };
  // One accepted shape of a `share` line. The predicates read at(1) and at(2) unchecked, so they
  // may be called just on lines longer than two arguments.
  struct Form {
    const char* name;
    std::function<bool(const std::vector<std::string>&)> pred;
  };
  // The first two rows split the add lines: one that carries both --expires and --disabled counts
  // for the second row alone. The LAN row needs its own size test because it reads the fifth
  // argument; rfind with position 0 is a prefix test.
  const Form forms[] = {
      {"share add with --expires",
       [&](const auto& a) { return a.at(1) == "add" && contains(a, "--expires") && !contains(a, "--disabled"); }},
      {"share add --disabled", [&](const auto& a) { return a.at(1) == "add" && contains(a, "--disabled"); }},
      {"share add to a LAN host",
       [&](const auto& a) { return a.at(1) == "add" && a.size() > 4 && a.at(4).rfind("192.168.", 0) == 0; }},
      {"share update with --expires", [&](const auto& a) { return a.at(1) == "update" && contains(a, "--expires"); }},
      {"share update without --expires",
       [&](const auto& a) { return a.at(1) == "update" && !contains(a, "--expires"); }},
      {"share limits", [&](const auto& a) { return a.at(1) == "limits"; }},
      {"share pause --all", [&](const auto& a) { return a.at(1) == "pause" && a.at(2) == "--all"; }},
      {"share resume --all", [&](const auto& a) { return a.at(1) == "resume" && a.at(2) == "--all"; }},
      {"share resume one", [&](const auto& a) { return a.at(1) == "resume" && a.at(2) != "--all"; }},
      {"share remove", [&](const auto& a) { return a.at(1) == "remove"; }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    // The size and "share" tests must stay ahead of f.pred, since && stops there for shorter
    // lines, on which the predicate's at() would throw.
    EXPECT_TRUE(has(cli, [&](const auto& a) { return a.size() > 2 && a.at(0) == "share" && f.pred(a); }));
  }
  // These two are matched as whole lines, so a fixture line with one more argument does not count.
  for (const std::vector<std::string>& want :
       {std::vector<std::string>{"connect", "--restart"}, std::vector<std::string>{"uninstall", "--yes"}}) {
    SCOPED_TRACE(join_args(want));
    EXPECT_TRUE(has(elevated, [&](const auto& a) { return a == want; }));
  }
}

}  // namespace
}  // namespace zanthera::desktop

#pragma once
// A scripted systemctl placed first on PATH for tests of the boot
// registration: it records every call (its arguments joined by blanks) and
// answers from a table of exact argument lists; any other call exits with
// the fallback status (0 unless told otherwise) and prints nothing.
//
//   testutil::ScriptedSystemctl systemctl;
//   systemctl.Answers({{"is-active --quiet zanthera-tunnel.service", {0, ""}}});
//   ... code under test runs systemctl ...
//   EXPECT_EQ(systemctl.Calls(), (std::vector<std::string>{"is-active --quiet zanthera-tunnel.service"}));
//
// One per test; it changes the process environment while it lives.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

class ScriptedSystemctl {
 public:
  struct Answer {
    int rc = 0;
    std::string output;
  };

  explicit ScriptedSystemctl(int fallback = 0) {
    testsupport::WriteAll(bin_ / "systemctl", fmt::format("#!/bin/sh\n"
                                                          "echo \"$*\" >> \"$ZTEST_CALLS\"\n"
                                                          "while IFS='|' read -r args rc out; do\n"
                                                          "  if [ \"$args\" = \"$*\" ]; then printf '%s\\n' "
                                                          "\"$out\"; exit \"$rc\"; fi\n"
                                                          "done < \"$ZTEST_TABLE\"\n"
                                                          "exit {}\n",
                                                          fallback));
    ::chmod((bin_ / "systemctl").c_str(), 0755);
    Answers({});
    env_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"PATH", bin_.Path() + ":" + std::getenv("PATH")},
        {"ZTEST_CALLS", bin_ / "calls"},
        {"ZTEST_TABLE", bin_ / "table"}});
  }

  // Replaces the answer table.
  void Answers(const std::map<std::string, Answer>& table) {
    std::string text;
    for (const auto& [args, a] : table) text += fmt::format("{}|{}|{}\n", args, a.rc, a.output);
    testsupport::WriteAll(bin_ / "table", text);
  }

  // The calls since the last look, in order; forgets them.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(bin_ / "calls")) return lines;
    std::string all = testsupport::ReadAll(bin_ / "calls");
    std::filesystem::remove(bin_ / "calls");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  const std::string& Dir() const { return bin_.Path(); }

 private:
  testsupport::TempDir bin_;
  std::optional<testsupport::ScopedProcessEnv> env_;
};

}  // namespace zanthera::cmd::testutil

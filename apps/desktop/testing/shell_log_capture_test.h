#pragma once

// The shell log started in a private data directory for one test, and the
// events it holds.
//
//   ShellLogCapture log;
//   ...
//   EXPECT_TRUE(log.Has("cli_failed"));

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell_log.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop::testsupport {

class ShellLogCapture {
 public:
  ShellLogCapture() : env_({{"XDG_DATA_HOME", dir_ / "data"}}) {
    detail::reset_shell_log_for_test();
    init_shell_log("0.0.0-test", "0.0.0");
  }
  ~ShellLogCapture() { detail::reset_shell_log_for_test(); }
  // The messages of every line with this (stored) event name.
  std::vector<std::string> Messages(const std::string& event) const {
    std::vector<std::string> out;
    auto path = shell_log_path();
    if (!path) return out;
    std::istringstream in(zanthera::testsupport::ReadAll(*path));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(j.value("message", ""));
    }
    return out;
  }
  bool Has(const std::string& event) const { return !Messages(event).empty(); }

 private:
  zanthera::testsupport::TempDir dir_;
  zanthera::testsupport::ScopedProcessEnv env_;
};

}  // namespace zanthera::desktop::testsupport

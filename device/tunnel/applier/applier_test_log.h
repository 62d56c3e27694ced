#pragma once
// LogCapture: the process log of one test, line by line. Thread-safe (the
// device and the applier log from their own threads).
//
//   LogCapture log;
//   applier.Apply(cfg);
//   EXPECT_TRUE(log.Has("transport topology change ("));

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace zanthera::zantheraclient {

class LogCapture {
 public:
  LogCapture() {
    saved_ = core::SetLogSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { core::SetLogSink(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line begins with `prefix`.
  bool Has(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) return true;
    return false;
  }

 private:
  core::LogSink saved_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace zanthera::zantheraclient

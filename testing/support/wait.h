#pragma once
// WaitFor: a bounded poll for a condition that another process or thread
// makes true.
//
//   ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(pid_file); }));

#include <chrono>
#include <functional>
#include <thread>

namespace zanthera::testsupport {

// Polls `cond` every 10 ms for at most 5 s; returns its last answer.
inline bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace zanthera::testsupport

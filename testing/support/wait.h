#pragma once
// WaitFor: a bounded poll for a condition that another process or thread
// makes true.
//
//   ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(pid_file); }));

#include <chrono>
#include <functional>
#include <thread>

namespace zanthera::testsupport {

// Polls `cond` every 10 ms for at most `limit` (5 s unless told); returns
// its last answer. A peer that loads much before it is ready (a capture
// program reading its dissectors, say) wants a longer limit on a loaded
// machine.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace zanthera::testsupport

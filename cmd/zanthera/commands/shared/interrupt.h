#pragma once
// How long an interrupted command may take to end. The first SIGINT or
// SIGTERM cancels the command's Context, and a command blocked somewhere
// that does not watch it (a read of standard input, a library call) is
// ended by the signal itself after a short grace. A command whose own
// clean-up on an interrupt is the point (the foreground tunnel tears down
// its interface and routes) holds an InterruptCleanup while it runs, and is
// then given the time that clean-up takes.
//
//   InterruptCleanup teardown;  // for the life of the foreground tunnel
//
// Thread-safe.

#include <atomic>

namespace zanthera::cmd {

class InterruptCleanup {
 public:
  InterruptCleanup() { holders().fetch_add(1); }
  ~InterruptCleanup() { holders().fetch_sub(1); }
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // Whether some command holds one now.
  static bool Held() { return holders().load() > 0; }

 private:
  static std::atomic<int>& holders() {
    static std::atomic<int> count{0};
    return count;
  }
};

}  // namespace zanthera::cmd

/*
 * Keeps a mutex-guarded list of stop functions that EndProcessWork takes and runs in reverse
 * order, after which AtProcessEnd calls its argument directly.
 */
#include "core/process_end.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zanthera::core {
namespace {

struct Pending {
  std::mutex mu;
  std::vector<std::function<void()>> stops;  // guarded by mu
  bool ended = false;                        // guarded by mu
};

Pending& pending() {
  static auto* p = new Pending();  // never destroyed: used until exit
  return *p;
}

}  // namespace

void AtProcessEnd(std::function<void()> stop) {
  auto& p = pending();
  {
    std::lock_guard lock(p.mu);
    if (!p.ended) {
      p.stops.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void EndProcessWork() {
  auto& p = pending();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(p.mu);
    p.ended = true;
    // Emptied under the same lock that sets the flag, so no registration is lost in between; the
    // functions then run unlocked and may call AtProcessEnd themselves.
    stops.swap(p.stops);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

}  // namespace zanthera::core

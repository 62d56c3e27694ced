/*
 * Runs up to two endpoint preparations on threads of their own and lets the calling thread decide
 * the race. The threads only put outcomes into a shared queue; starting contenders, recording
 * failures and picking the winner happen in the caller's loop, so `out`, `tasks` and the timer
 * need no lock. Each way out after the first start goes through `finish`.
 */
#include "device/tunnel/applier/hedged_prepare.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"

namespace zanthera::zantheraclient {

namespace {

struct Outcome {
  size_t index = 0;
  std::optional<core::Err> error;
};

// The result queue: one slot per contender, so a preparation that lost the
// race can still deliver its result and end.
struct Results {
  std::mutex mu;
  std::deque<Outcome> queue;  // guarded by mu
  core::Wakeup wake;

  // The outcome is queued before the notify, so a woken waiter finds it.
  void Put(Outcome o) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(o));
    }
    wake.Notify();
  }
  std::optional<Outcome> Take() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    Outcome o = queue.front();
    queue.pop_front();
    return o;
  }
};

}  // namespace

HedgedResult PrepareHedgedEndpoints(const core::Context& ctx, Applier& applier,
                                    const std::vector<std::string>& endpoints, std::chrono::nanoseconds hedge_delay,
                                    int most_in_parallel) {
  HedgedResult out;
  if (most_in_parallel <= 0 || endpoints.empty()) return out;
  // For example 5 in parallel and 3 endpoints give 2 contenders. The cast is sound because values
  // of 0 or less returned above.
  const size_t contenders = std::min<size_t>({static_cast<size_t>(most_in_parallel), 2, endpoints.size()});

  auto [race, cancel] = core::WithCancel(ctx);
  auto results = std::make_shared<Results>();
  // Owned here: every started preparation is joined before returning.
  std::vector<std::thread> tasks;
  auto start = [&, race = race](size_t i) {
    tasks.emplace_back([&applier, results, race, endpoint = endpoints[i], i] {
      auto r = PrepareEndpoint(race, applier, endpoint);
      Outcome o{i, std::nullopt};
      if (!r) o.error = r.error();
      results->Put(std::move(o));
    });
  };
  // Cancelling must come before joining, or a loser that hangs would hold up the return.
  auto finish = [&] {
    cancel();
    for (auto& t : tasks) t.join();
    return out;
  };

  start(0);
  std::optional<core::MonoTime> timer;
  if (contenders == 2) timer = core::Later(core::MonoNow(), hedge_delay);
  size_t reported = 0;

  for (;;) {
    if (auto o = results->Take()) {
      ++reported;
      if (!o->error) {
        out.Winner = endpoints[o->index];
        return finish();
      }
      out.Failures.insert_or_assign(endpoints[o->index], *o->error);
      // The first failed before the hedge delay: the second starts now, and the timer is dropped.
      if (tasks.size() < contenders) {
        timer.reset();
        start(tasks.size());
        continue;
      }
      if (reported == tasks.size()) return finish();
      continue;
    }
    // The caller's context alone ends the race; the derived one is only
    // cancelled by us.
    switch (core::Wait(ctx, timer, &results->wake)) {
      case core::Woke::kDone: {
        core::Err err = ctx.Err().value_or(core::Canceled());
        // A contender that already failed keeps its own error.
        for (size_t i = 0; i < contenders; ++i)
          if (!out.Failures.contains(endpoints[i])) out.Failures.insert_or_assign(endpoints[i], err);
        return finish();
      }
      case core::Woke::kDue:
        timer.reset();
        if (tasks.size() < contenders) start(tasks.size());
        break;
      case core::Woke::kNotified:
        break;
    }
  }
}

}  // namespace zanthera::zantheraclient

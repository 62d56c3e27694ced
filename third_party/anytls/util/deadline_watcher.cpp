/*
 * Builds the timer on a context with a timeout: its end runs the callback, and `stopped` decides
 * under the mutex whether firing or cancelling came first.
 */
#include "third_party/anytls/util/deadline_watcher.h"

#include <memory>
#include <mutex>

#include "core/context.h"

namespace zanthera::anytls::util {

namespace {

struct Watcher {
  std::mutex mu;
  bool stopped = false;  // guarded by mu: cancelled or fired
  std::function<void()> callback;
  core::Context ctx;
  std::function<void()> cancel_ctx;
  core::CancelRegistration reg;
};

}  // namespace

std::function<void()> NewDeadlineWatcher(std::chrono::nanoseconds d, std::function<void()> callback) {
  auto w = std::make_shared<Watcher>();
  w->callback = std::move(callback);
  std::tie(w->ctx, w->cancel_ctx) = core::WithTimeout(core::Background(), d);
  // A strong pointer here would form a cycle through reg and keep the watcher alive after its
  // cancel function is dropped.
  std::weak_ptr<Watcher> weak = w;
  w->reg = w->ctx.OnDone([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> cb;
    {
      std::lock_guard lock(self->mu);
      if (self->stopped) return;
      self->stopped = true;
      cb = std::move(self->callback);
    }
    // Runs unlocked, so the callback may itself call cancel.
    if (cb) cb();
  });
  return [w] {
    {
      std::lock_guard lock(w->mu);
      if (w->stopped) return;
      w->stopped = true;
      w->callback = nullptr;
    }
    // `stopped` is already set, so an OnDone triggered by this cancellation does nothing.
    w->cancel_ctx();
  };
}

}  // namespace zanthera::anytls::util

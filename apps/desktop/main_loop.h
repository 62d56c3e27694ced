#pragma once

// Work for the event-loop thread from any thread. Every window, webview and
// tray change runs there; other threads post it.
//
//   PostToMainLoop([] { gtk_widget_show(w); });
//   auto title = QueryMainLoop<std::string>([] { return Title(); }, 2s);
//
// Thread-safe. Posting to a loop that has ended drops the work.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zanthera::desktop {

// Names the calling thread as the one that runs the default main context;
// called once, before the loop starts.
void BindMainLoopThread();

// Queues `fn` for the loop thread (never runs it on the caller's thread, even
// from the loop thread itself: it runs on a later iteration).
void PostToMainLoop(std::function<void()> fn);

// Runs `fn` at once on the loop thread, else posts it there.
void RunOnMainLoop(std::function<void()> fn);

// True on the thread named by BindMainLoopThread.
bool OnMainLoop();

// Runs `fn` on the loop thread and waits for its result at most `limit`;
// nullopt when the loop did not get to it in time (it may still run later,
// its result then dropped). From the loop thread itself it runs at once.
template <class T>
std::optional<T> QueryMainLoop(std::function<T()> fn, std::chrono::milliseconds limit) {
  if (OnMainLoop()) return fn();
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  PostToMainLoop([slot, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(v);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); });
  return slot->value;
}

}  // namespace zanthera::desktop

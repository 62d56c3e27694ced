#include "apps/desktop/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zanthera::desktop {

namespace {

gboolean RunPostedWork(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void DeletePostedWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::atomic<std::thread::id> main_loop_thread_id{};

}  // namespace

void BindMainLoopThread() { main_loop_thread_id.store(std::this_thread::get_id()); }

// An idle source on the default context: g_main_context_invoke would run the
// work on the calling thread whenever it can acquire the context between two
// iterations of the loop, and windows must only be touched by the loop thread.
void PostToMainLoop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPostedWork, new std::function<void()>(std::move(fn)), DeletePostedWork);
}

void RunOnMainLoop(std::function<void()> fn) {
  if (OnMainLoop()) {
    fn();
  } else {
    PostToMainLoop(std::move(fn));
  }
}

bool OnMainLoop() { return main_loop_thread_id.load() == std::this_thread::get_id(); }

}  // namespace zanthera::desktop

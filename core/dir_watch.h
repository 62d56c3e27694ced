#pragma once
// DirWatch: waits, without polling, until one of a few named files of one
// directory is created, written, replaced by a rename, removed or touched.
// A file that is replaced by rename is a new inode each time, so the watch
// is on the directory (inotify) and the names are picked out of its events;
// changes to other files of the directory wake no waiter.
//
//   auto watch = core::DirWatch::Start(dir, {"daemon-stop.request"});
//   if (!watch) ...                       // the directory cannot be watched: poll instead
//   for (;;) {
//     if (consume()) break;
//     if (watch->Wait(ctx) == core::DirWatch::Woke::kEnded) break;
//   }
//
// Wait returns kChanged also when the kernel's queue overflowed (events were
// lost, so anything may have changed), and once when the directory itself
// went away (removed, or its file system unmounted): the watch has then
// ended, and every later Wait returns kEnded at once, so that the caller
// falls back to looking. The first Wait after Start does not
// report what happened before it: look at the files once after Start. One
// waiter at a time; Start and the destructor from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/err.h"

namespace zanthera::core {

class DirWatch {
 public:
  enum class Woke {
    kChanged,  // a named file changed (or events were lost)
    kTimeout,  // the wait's limit passed first
    kEnded,    // the context ended (or the watch failed or ended)
  };

  // Watches `dir` for changes of the files called `names` (plain names, no
  // slash). Fails when the directory cannot be watched.
  [[nodiscard]] static Result<std::unique_ptr<DirWatch>> Start(const std::string& dir, std::vector<std::string> names);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Blocks until a named file changes, `ctx` ends or `limit` passes; with
  // no limit it waits for the first two only. The limit is real time (the
  // steady clock), not core's clock: a FakeClock does not move it.
  Woke Wait(const Context& ctx, std::optional<std::chrono::nanoseconds> limit = std::nullopt);

 private:
  DirWatch() = default;
  // Reads what the kernel queued; true when a named file is among it.
  bool Drain();

  int inotify_ = -1;
  int wake_ = -1;  // eventfd written when the waiter's context ends
  std::vector<std::string> names_;
  bool gone_ = false;  // the kernel dropped the watch with its directory
};

}  // namespace zanthera::core

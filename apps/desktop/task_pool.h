#pragma once

// A capped pool of worker threads: tasks queue in order and run on at most
// `cap` threads, started on demand. The destructor finishes the queued tasks
// and joins every thread.
//
//   TaskPool pool(4);
//   pool.Submit([] { Work(); });
//
// Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zanthera::desktop {

class TaskPool {
 public:
  explicit TaskPool(std::size_t cap);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Work();

  const std::size_t cap_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zanthera::desktop

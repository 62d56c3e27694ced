/*
 * Submit queues a task, then starts a thread or wakes one; the threads loop in Work, sharing the
 * queue under one mutex.
 */
#include "apps/desktop/task_pool.h"

namespace zanthera::desktop {

TaskPool::TaskPool(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ == 0 && threads_.size() < cap_) {
    // Owned by the pool; joined by the destructor.
    threads_.emplace_back([this] { Work(); });
  } else {
    wake_.notify_one();
  }
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // An empty queue here means stopping_ is set, so queued tasks run before a thread exits.
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Running unlocked lets other workers proceed and a task call Submit.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace zanthera::desktop

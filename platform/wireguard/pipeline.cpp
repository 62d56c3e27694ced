#include "platform/wireguard/pipeline.h"

namespace zanthera::platform::wireguard {

void Element::Reset() {
  offset = 0;
  size = 0;
  nonce = 0;
  ok = false;
  done.store(false, std::memory_order_relaxed);
  keypair.reset();
  peer.reset();
  endpoint.reset();
  queue = nullptr;
}

ElementPool::~ElementPool() {
  for (Element* e : free_) delete e;
}

Element* ElementPool::Get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !free_.empty() || allocated_ < max_; });
  if (closed_) return nullptr;
  if (!free_.empty()) {
    Element* e = free_.back();
    free_.pop_back();
    return e;
  }
  ++allocated_;
  return new Element();
}

Element* ElementPool::TryGet() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  if (!free_.empty()) {
    Element* e = free_.back();
    free_.pop_back();
    return e;
  }
  if (allocated_ >= max_) return nullptr;
  ++allocated_;
  return new Element();
}

void ElementPool::Put(Element* e) {
  if (!e) return;
  e->Reset();
  {
    std::lock_guard lock(mu_);
    free_.push_back(e);
  }
  cv_.notify_one();
}

void ElementPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void CryptoQueue::Push(Element* e) {
  {
    std::lock_guard lock(mu_);
    q_.push_back(e);
  }
  cv_.notify_one();
}

Element* CryptoQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return nullptr;
  Element* e = q_.front();
  q_.pop_front();
  return e;
}

void CryptoQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool OrderedQueue::TryPush(Element* e) {
  std::lock_guard lock(mu_);
  if (q_.size() >= capacity_) return false;
  e->queue = this;
  q_.push_back(e);
  return true;
}

void OrderedQueue::Complete(const Sink& sink) {
  std::array<Element*, kMaxBatchSize> batch;
  for (;;) {
    if (flushing_.exchange(true)) return;
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lock(mu_);
        while (!q_.empty() && q_.front()->done.load(std::memory_order_acquire) && n < batch.size()) {
          batch[n++] = q_.front();
          q_.pop_front();
        }
      }
      if (n == 0) break;
      sink(std::span<Element*>(batch.data(), n));
    }
    flushing_.store(false);
    // An element may have finished between our last look and the release.
    std::lock_guard lock(mu_);
    if (q_.empty() || !q_.front()->done.load(std::memory_order_acquire)) return;
  }
}

}  // namespace zanthera::platform::wireguard

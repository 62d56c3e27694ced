#include "platform/wireguard/pipeline.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zanthera::platform::wireguard {

void Element::Reset() {
  offset = 0;
  size = 0;
  nonce = 0;
  ok = false;
  checksum_valid = false;
  checksum = {};
  done.store(false, std::memory_order_relaxed);
  keypair.reset();
  peer.reset();
  endpoint.reset();
  queue = nullptr;
}

bool ElementPool::WaitLocked(std::unique_lock<std::mutex>& lock) {
  if (!closed_ && free_.empty() && all_.size() >= max_) {
    ++waiters_;
    cv_.wait(lock, [&] { return closed_ || !free_.empty() || all_.size() < max_; });
    --waiters_;
  }
  return !closed_;
}

Element* ElementPool::TakeLocked() {
  if (!free_.empty()) {
    Element* e = free_.back();
    free_.pop_back();
    return e;
  }
  all_.push_back(std::make_unique<Element>());
  return all_.back().get();
}

Element* ElementPool::Get() {
  std::unique_lock lock(mu_);
  if (!WaitLocked(lock)) return nullptr;
  return TakeLocked();
}

Element* ElementPool::TryGet() {
  std::lock_guard lock(mu_);
  if (closed_ || (free_.empty() && all_.size() >= max_)) return nullptr;
  return TakeLocked();
}

bool ElementPool::Refill(std::span<Element*> slots) {
  std::unique_lock lock(mu_);
  for (Element*& slot : slots) {
    if (slot) continue;
    if (!WaitLocked(lock)) return false;
    slot = TakeLocked();
  }
  return !closed_;
}

void ElementPool::PutBatch(std::span<Element* const> es) {
  size_t n = 0;
  for (Element* e : es)
    if (e) {
      e->Reset();
      ++n;
    }
  if (n == 0) return;
  bool wake;
  {
    std::lock_guard lock(mu_);
    for (Element* e : es)
      if (e) free_.push_back(e);
    wake = waiters_ > 0;
  }
  if (wake) cv_.notify_all();
}

void ElementPool::Put(Element* e) {
  if (!e) return;
  e->Reset();
  bool wake;
  {
    std::lock_guard lock(mu_);
    free_.push_back(e);
    wake = waiters_ > 0;
  }
  if (wake) cv_.notify_one();
}

void ElementPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {
// How long a worker looks for new work before it sleeps, at most and at
// least (see CryptoQueue::PopBatch).
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr auto kMinSpinTime = std::chrono::microseconds(1);
// Work found within this is worth the spin: about what sleeping and being
// woken costs the two threads.
constexpr auto kSpinWorthIt = std::chrono::microseconds(3);

// Sleeps while *word is `expected` (or until a wake, or a signal).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int n) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}
}  // namespace

void CryptoQueue::Wake(int n) {
  if (n <= 0) return;
  tickets_.fetch_add(static_cast<uint32_t>(n), std::memory_order_release);
  FutexWake(tickets_, n);
}

bool CryptoQueue::TakeTicket() {
  for (;;) {
    if (closed_flag_.load(std::memory_order_acquire)) return false;
    uint32_t t = tickets_.load(std::memory_order_acquire);
    while (t > 0)
      if (tickets_.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel)) return true;
    // Returns at once when a ticket came (or the queue closed and woke
    // everyone) since the load: the word is no longer 0.
    FutexWait(tickets_, 0);
  }
}

void CryptoQueue::PushBatch(std::span<Element* const> es) {
  if (es.empty()) return;
  int wake = 0;
  {
    std::lock_guard lock(mu_);
    q_.insert(q_.end(), es.begin(), es.end());
    size_.store(q_.size(), std::memory_order_release);
    wake = TakeWakeupsLocked();
  }
  Wake(wake);
}

void CryptoQueue::PushQuiet(Element* e) {
  std::lock_guard lock(mu_);
  q_.push_back(e);
  size_.store(q_.size(), std::memory_order_release);
}

int CryptoQueue::TakeWakeupsLocked() {
  const int wanted = static_cast<int>((q_.size() + kElementsPerWorker - 1) / kElementsPerWorker);
  const int wake = std::max(0, std::min(sleepers_, wanted - awake_));
  // The woken count as awake from now on, so the next push does not wake
  // more for the same backlog.
  sleepers_ -= wake;
  awake_ += wake;
  return wake;
}

void CryptoQueue::AddWorker() {
  std::lock_guard lock(mu_);
  ++awake_;
}

void CryptoQueue::Leave() {
  int wake = 0;
  {
    std::lock_guard lock(mu_);
    --awake_;
    wake = TakeWakeupsLocked();
  }
  Wake(wake);
}

void CryptoQueue::Return() {
  std::lock_guard lock(mu_);
  ++awake_;
}

bool CryptoQueue::TryPopLocked(std::span<Element*> out, size_t& n) {
  n = 0;
  while (n < out.size() && !q_.empty()) {
    out[n++] = q_.front();
    q_.pop_front();
  }
  size_.store(q_.size(), std::memory_order_release);
  return n > 0;
}

size_t CryptoQueue::PopBatch(std::span<Element*> out) {
  size_t n = 0;
  // Spin (one worker at a time) while work may arrive soon.
  int expected = 0;
  if (spinners_.compare_exchange_strong(expected, 1)) {
    // The spin adapts to how soon work comes: it doubles (up to kSpinTime)
    // after work found within kSpinWorthIt, and drops to a quarter (down to
    // kMinSpinTime) after a spin that found none or only later. A busy device
    // keeps its workers spinning; a slow peer (work every few tens of
    // microseconds) no longer keeps a core spinning for it.
    const auto budget = std::chrono::nanoseconds(spin_budget_ns_);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + budget;
    auto now = start;
    for (int i = 0;; ++i) {
      if (size_.load(std::memory_order_acquire) > 0) {
        std::lock_guard lock(mu_);
        if (TryPopLocked(out, n)) break;
      }
      if ((i & 63) == 63 && (now = std::chrono::steady_clock::now()) > end) break;
      __builtin_ia32_pause();
    }
    if (n > 0) now = std::chrono::steady_clock::now();
    const bool worth = n > 0 && now - start <= kSpinWorthIt;
    spin_budget_ns_ = worth ? std::min<int64_t>(spin_budget_ns_ * 2, std::chrono::nanoseconds(kSpinTime).count())
                            : std::max<int64_t>(spin_budget_ns_ / 4, std::chrono::nanoseconds(kMinSpinTime).count());
    spinners_.store(0, std::memory_order_release);
    if (n > 0) return n;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (TryPopLocked(out, n)) return n;
    if (closed_) return 0;
    ++sleepers_;
    --awake_;
    lock.unlock();
    const bool ticket = TakeTicket();
    lock.lock();
    if (!ticket) {
      // Closed: nobody moved us to awake_.
      --sleepers_;
      ++awake_;
    }
    // With a ticket the pusher counted us awake already.
  }
}

void CryptoQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
  }
  // Changes the word so that no sleeper waits on; wakes them all.
  tickets_.fetch_add(1u << 30, std::memory_order_release);
  FutexWake(tickets_, INT_MAX);
}

bool OrderedQueue::TryPush(Element* e) { return TryPushBatch(std::span(&e, 1)) == 1; }

size_t OrderedQueue::PushLocked(std::span<Element* const> es) {
  const size_t n = std::min(es.size(), capacity_ - std::min(capacity_, q_.size()));
  for (size_t i = 0; i < n; ++i) {
    es[i]->queue = this;
    q_.push_back(es[i]);
  }
  return n;
}

size_t OrderedQueue::TryPushBatch(std::span<Element* const> es) {
  std::lock_guard lock(mu_);
  return PushLocked(es);
}

size_t OrderedQueue::PushBatchWaiting(std::span<Element* const> es, std::chrono::steady_clock::duration limit,
                                      std::atomic<uint64_t>* waits) {
  std::unique_lock lock(mu_);
  size_t n = PushLocked(es);
  if (n == es.size() || stalled_) return n;
  if (waits) waits->fetch_add(1, std::memory_order_relaxed);
  const auto end = std::chrono::steady_clock::now() + limit;
  ++waiting_;
  while (n < es.size()) {
    if (!room_.wait_until(lock, end, [&] { return q_.size() < capacity_; })) {
      stalled_ = true;
      break;
    }
    n += PushLocked(es.subspan(n));
  }
  --waiting_;
  return n;
}

bool OrderedQueue::WaitForHeadFrom(const Keypair* kp, uint64_t from, uint64_t below,
                                   std::chrono::steady_clock::duration limit, std::atomic<uint64_t>* waits) {
  std::unique_lock lock(mu_);
  auto lags = [&](const Keypair* k, uint64_t nonce) { return k == kp && nonce >= from && nonce < below; };
  auto behind = [&] {
    return (in_sink_kp_ && lags(in_sink_kp_, in_sink_nonce_)) ||
           (!q_.empty() && lags(q_.front()->keypair.get(), q_.front()->nonce));
  };
  if (!behind()) return true;
  if (waits) waits->fetch_add(1, std::memory_order_relaxed);
  ++waiting_;
  const bool moved = room_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return !behind(); });
  --waiting_;
  return moved;
}

size_t OrderedQueue::Size() {
  std::lock_guard lock(mu_);
  return q_.size();
}

void OrderedQueue::Complete(const Sink& sink) {
  std::array<Element*, kMaxBatchSize> batch;
  for (;;) {
    if (flushing_.exchange(true)) return;
    for (;;) {
      size_t n = 0;
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        while (!q_.empty() && q_.front()->done.load(std::memory_order_acquire) && n < batch.size()) {
          batch[n++] = q_.front();
          q_.pop_front();
        }
        if (n > 0) {
          stalled_ = false;
          in_sink_kp_ = batch[0]->keypair.get();
          in_sink_nonce_ = batch[0]->nonce;
        }
        wake = n > 0 && waiting_ > 0;
      }
      if (wake) room_.notify_all();
      if (n == 0) break;
      sink(std::span<Element*>(batch.data(), n));
      {
        std::lock_guard lock(mu_);
        in_sink_kp_ = nullptr;
        wake = waiting_ > 0;
      }
      if (wake) room_.notify_all();
    }
    flushing_.store(false);
    // An element may have finished between our last look and the release.
    std::lock_guard lock(mu_);
    if (q_.empty() || !q_.front()->done.load(std::memory_order_acquire)) return;
  }
}

}  // namespace zanthera::platform::wireguard

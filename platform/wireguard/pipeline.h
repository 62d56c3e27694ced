#pragma once
// The pieces the data path is built from: message buffers from a bounded
// pool, the queue that feeds the crypto workers, and the per-peer ordered
// queue that puts packets back in order after parallel work.
//
//   pool.Get() -> Element -> peer's OrderedQueue (in order)
//                         -> CryptoQueue -> any worker seals/opens it
//   worker: element.done = true for a batch; queue.Complete(sink) once per
//   queue the batch touched
//   Complete: whoever finds the head done becomes the one flusher and hands
//   every done element from the head, in order, to the sink; the others go
//   back to work at once. No lock is held while the sink sends or writes.
//   A producer that finds the queue full waits for the flusher to make room
//   (PushBatchWaiting), up to a bound: back-pressure instead of drops while
//   the consumer is merely slow for a moment.
//
// All classes are thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/wireguard/bind.h"
#include "platform/wireguard/constants.h"
#include "platform/wireguard/offload.h"

namespace zanthera::platform::wireguard {

class Peer;
struct Keypair;
class OrderedQueue;

struct Element {
  // kWrite: an opened packet waiting in one of its peer's write lanes; the
  // element a worker pops is the lane's token (Peer::ScheduleWrites), not a
  // packet.
  enum class Kind : uint8_t { kEncrypt, kDecrypt, kWrite };
  std::array<uint8_t, kMessageBufferSize> buffer;
  size_t offset = 0;  // first byte of the packet in `buffer`
  size_t size = 0;    // its length
  uint64_t nonce = 0;
  Kind kind = Kind::kEncrypt;
  bool ok = false;  // the crypto step succeeded
  // kDecrypt, kWrite: the opened packet's TCP or UDP checksum was found
  // valid right after it was opened, on the bytes now written.
  bool checksum_valid = false;
  // kEncrypt: the packet's TCP or UDP checksum, when its TUN reader left it
  // to be finished before sealing.
  DeferredChecksum checksum;
  std::atomic<bool> done{false};
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  EndpointPtr endpoint;
  OrderedQueue* queue = nullptr;

  uint8_t* data() { return buffer.data() + offset; }
  void Reset();
};

// Elements are allocated on demand up to `max` and owned by the pool until
// it is destroyed, wherever they are at that time.
class ElementPool {
 public:
  explicit ElementPool(size_t max) : max_(max) {}
  // A fresh element; waits while `max` are in use. Null once closed.
  Element* Get();
  // Null instead of waiting.
  Element* TryGet();
  // Fills every null slot with a fresh element, under one lock where they
  // are free, waiting as Get does; false once closed (slots filled so far
  // stay filled).
  bool Refill(std::span<Element*> slots);
  void Put(Element* e);
  // Puts every non-null element back, under one lock.
  void PutBatch(std::span<Element* const> es);
  void Close();

 private:
  // Waits until an element can be taken; false once closed.
  bool WaitLocked(std::unique_lock<std::mutex>& lock);
  // A free element, else a new one; there must be one or room for one.
  Element* TakeLocked();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Element*> free_;                 // guarded by mu_
  std::vector<std::unique_ptr<Element>> all_;  // guarded by mu_
  size_t waiters_ = 0;                         // guarded by mu_: in WaitLocked
  size_t max_;
  bool closed_ = false;  // guarded by mu_
};

// Feeds the crypto workers. Waking a sleeping thread costs far more than
// sealing a packet, so producers push whole batches and wake only as many
// sleepers as the backlog keeps busy (one per kElementsPerWorker waiting),
// one worker at a time spins briefly for new work before it sleeps, and
// workers take elements in batches.
//
// Sleepers wait for wake tickets on a futex word of their own, outside the
// queue's lock: a producer that hands out tickets adds them and wakes that
// many waiters in one system call, and never waits itself. (A condition
// variable's signal can block its caller until earlier woken waiters have
// run, which held the receive task, the one producer of a busy peer's
// inbound packets, off its socket most of the time.)
class CryptoQueue {
 public:
  // Elements one awake worker is expected to keep up with.
  static constexpr size_t kElementsPerWorker = 32;
  void Push(Element* e) { PushBatch(std::span(&e, 1)); }
  void PushBatch(std::span<Element* const> es);
  // Appends without waking a sleeper: for a worker that pushes work it will
  // pop itself unless an awake (or spinning) worker takes it first.
  void PushQuiet(Element* e);
  // Each worker says it is there once, before its first PopBatch.
  void AddWorker();
  // A worker about to block outside the queue (sending or writing what it
  // flushes) stops counting as awake until Return, so work pushed meanwhile
  // wakes another worker; Leave itself wakes one for a backlog already
  // waiting.
  void Leave();
  void Return();
  // Waits for elements and moves up to out.size() of them into `out`;
  // returns how many, 0 once closed.
  size_t PopBatch(std::span<Element*> out);
  void Close();

 private:
  bool TryPopLocked(std::span<Element*> out, size_t& n);
  // How many sleepers the backlog wants woken; moves them to awake_.
  int TakeWakeupsLocked();
  // Hands out `n` wake tickets (after mu_ is released) and wakes as many
  // sleepers.
  void Wake(int n);
  // Sleeps until a ticket is there and takes it, or until the queue closed
  // (false then, no ticket taken). Called without mu_.
  bool TakeTicket();
  std::mutex mu_;
  std::deque<Element*> q_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  int sleepers_ = 0;        // guarded by mu_
  int awake_ = 0;           // guarded by mu_: workers not asleep (nor about to sleep)
  // Wakes handed out, not yet taken: the futex word sleepers wait on.
  std::atomic<uint32_t> tickets_{0};
  std::atomic<bool> closed_flag_{false};  // closed_, for sleepers outside mu_
  std::atomic<size_t> size_{0};
  std::atomic<int> spinners_{0};
  // How long the next spin may last (nanoseconds); read and written only by
  // the one spinning worker (spinners_ orders the handovers).
  int64_t spin_budget_ns_ = 50'000;
};

class OrderedQueue {
 public:
  using Sink = std::function<void(std::span<Element*> batch)>;
  explicit OrderedQueue(size_t capacity) : capacity_(capacity) {}
  // Appends; false when full.
  bool TryPush(Element* e);
  // Appends as many of `es`, in order, as there is room for; returns how
  // many (the first ones).
  size_t TryPushBatch(std::span<Element* const> es);
  // Appends all of `es` in order, waiting for room while the queue is full,
  // up to `limit` in all (on the real clock: this is the consumer's speed,
  // not a protocol timer). Returns how many were appended (the first ones);
  // fewer only when the wait ran out. A queue whose wait ran out counts as
  // stalled: later pushes wait no more, until its flusher hands on an element
  // again (a consumer that is gone costs every producer one wait, not one
  // per batch). Blocks; never call it from the only thread that flushes.
  // `waits`, when given, counts the calls that had to wait.
  size_t PushBatchWaiting(std::span<Element* const> es, std::chrono::steady_clock::duration limit,
                          std::atomic<uint64_t>* waits = nullptr);
  // Waits while the oldest element not yet through the sink (the one the
  // flusher hands on now, else the head) is one of session `kp` numbered in
  // [from, below) (a lane's nonces rise), up to `limit`; false when the wait
  // ran out. Blocks; never call it from the only thread that flushes.
  // `waits`, when given, counts the calls that had to wait.
  bool WaitForHeadFrom(const Keypair* kp, uint64_t from, uint64_t below, std::chrono::steady_clock::duration limit,
                       std::atomic<uint64_t>* waits = nullptr);
  // Elements in the queue now.
  size_t Size();
  // Flushes the done elements at the head to `sink`, unless another thread
  // is flushing already (it will see them). Wakes producers waiting for room.
  void Complete(const Sink& sink);

 private:
  // Appends what fits of `es`; returns how many.
  size_t PushLocked(std::span<Element* const> es);
  std::mutex mu_;
  std::condition_variable room_;  // signalled when the flusher takes elements
  std::deque<Element*> q_;        // guarded by mu_
  size_t capacity_;
  size_t waiting_ = 0;    // guarded by mu_: producers in PushBatchWaiting
  bool stalled_ = false;  // guarded by mu_: a wait ran out, no element taken since
  // The first of the batch the flusher's sink has now (null: none), as
  // WaitForHeadFrom sees it: taken from the queue, not yet handed on.
  const Keypair* in_sink_kp_ = nullptr;  // guarded by mu_
  uint64_t in_sink_nonce_ = 0;           // guarded by mu_
  std::atomic<bool> flushing_{false};
};

}  // namespace zanthera::platform::wireguard

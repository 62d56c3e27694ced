#pragma once
// Seam<Sig>: an operating-system interaction held as a replaceable function
// value, next to its real implementation.
//
//   // in the package
//   inline core::Seam<Result<void>(const std::string&)> RemoveFile{RealRemoveFile};
//   ...
//   RemoveFile(path);
//
//   // in a test
//   core::ScopedOverride over(RemoveFile, [](const std::string&) -> Result<void> {
//     return Fail(ErrnoErr(ENOENT, "remove", "x"));
//   });
//
// Overrides are for tests. A seam may be swapped while other threads call
// it (a FakeClock replaces the clocks under a running engine): a call sees
// the function before the swap or the one after, whole. A function swapped
// out stays alive until the program ends, since a thread may still be
// inside it; so seams are namespace-scope objects, and a function swapped
// in should hold nothing whose end matters (references, or weak ones).
// A ScopedOverride restores the previous function when it ends.

#include <atomic>
#include <functional>
#include <utility>

namespace zanthera::core {

template <class Sig>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  using Fn = std::function<R(Args...)>;
  explicit Seam(Fn real) : fn_(new Node{std::move(real), nullptr}) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;
  // Its functions stay for threads still calling it while the program ends.
  ~Seam() = default;

  R operator()(Args... args) const { return fn_.load(std::memory_order_acquire)->fn(std::forward<Args>(args)...); }

  // Replaces the function; returns the previous one.
  Fn Swap(Fn fn) {
    Node* prev = fn_.exchange(new Node{std::move(fn), nullptr}, std::memory_order_acq_rel);
    prev->next = retired_.load(std::memory_order_relaxed);
    while (!retired_.compare_exchange_weak(prev->next, prev, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return prev->fn;
  }

 private:
  struct Node {
    const Fn fn;
    Node* next;  // the function swapped out before this one
  };
  std::atomic<Node*> fn_;
  std::atomic<Node*> retired_{nullptr};  // kept, and reachable, until exit
};

template <class Sig>
class ScopedOverride {
 public:
  ScopedOverride(Seam<Sig>& seam, typename Seam<Sig>::Fn fn) : seam_(seam), saved_(seam.Swap(std::move(fn))) {}
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;
  ~ScopedOverride() { seam_.Swap(std::move(saved_)); }

 private:
  Seam<Sig>& seam_;
  typename Seam<Sig>::Fn saved_;
};

template <class Sig, class F>
ScopedOverride(Seam<Sig>&, F) -> ScopedOverride<Sig>;

}  // namespace zanthera::core

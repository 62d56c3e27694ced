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
// Overrides are for tests: install them before starting threads that call the
// seam. A ScopedOverride restores the previous function when it ends.

#include <functional>
#include <utility>

namespace zanthera::core {

template <class Sig>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  using Fn = std::function<R(Args...)>;
  explicit Seam(Fn real) : fn_(std::move(real)) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  R operator()(Args... args) const { return fn_(std::forward<Args>(args)...); }

  // Replaces the function; returns the previous one.
  Fn Swap(Fn fn) {
    std::swap(fn_, fn);
    return fn;
  }

 private:
  Fn fn_;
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

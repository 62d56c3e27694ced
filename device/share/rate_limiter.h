#pragma once
// A token bucket shared by every connection of one direction.
//
//   RateLimiter up(125000.0, 32768);            // 1 Mbps, a full bucket of 32 KiB
//   auto wait = up.Reserve(n);                   // take n tokens (n <= burst)
//   if (wait > 0ns) ... sleep for `wait`, then send the n bytes
//   up.SetRate(0);                               // unlimited from now on
//
// Tokens refill at the rate on the monotonic clock (core::MonoNow, so a
// FakeClock drives it). A reservation may leave the bucket in debt; later
// callers then wait longer, so the sum of everyone's bytes keeps to the
// rate. Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>

#include "core/clock.h"

namespace zanthera::clientshare {

class RateLimiter {
 public:
  // `bytes_per_second` 0: unlimited.
  RateLimiter(double bytes_per_second, size_t burst);

  // Changes the rate in place; the burst and the tokens held stay.
  void SetRate(double bytes_per_second);
  double Rate() const;

  // Takes `n` tokens and says how long the caller must wait before it may
  // use them (zero when they were there, always zero while unlimited).
  // REQUIRES: n <= the burst.
  std::chrono::nanoseconds Reserve(size_t n);

 private:
  void AdvanceLocked(core::MonoTime now);

  mutable std::mutex mu_;
  double rate_;          // guarded by mu_
  double burst_;         // fixed
  double tokens_;        // guarded by mu_; negative while in debt
  core::MonoTime last_;  // guarded by mu_
};

}  // namespace zanthera::clientshare

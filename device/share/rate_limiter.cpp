/*
 * Meters bytes with a bucket that needs no timer: Reserve and SetRate first credit the time since
 * last_ through AdvanceLocked, which expects mu_ to be held.
 */
#include "device/share/rate_limiter.h"

#include <algorithm>

namespace zanthera::clientshare {

RateLimiter::RateLimiter(double bytes_per_second, size_t burst)
    : rate_(bytes_per_second), burst_(static_cast<double>(burst)), tokens_(burst_), last_(core::MonoNow()) {}

void RateLimiter::AdvanceLocked(core::MonoTime now) {
  if (now > last_ && rate_ > 0) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
  }
  if (now > last_) last_ = now;
}

void RateLimiter::SetRate(double bytes_per_second) {
  std::lock_guard lock(mu_);
  // Credits the elapsed time at the old rate. After an unlimited spell only last_ moves, so that
  // time earns no tokens.
  AdvanceLocked(core::MonoNow());
  rate_ = bytes_per_second;
}

double RateLimiter::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

std::chrono::nanoseconds RateLimiter::Reserve(size_t n) {
  std::lock_guard lock(mu_);
  if (rate_ <= 0) return std::chrono::nanoseconds::zero();
  AdvanceLocked(core::MonoNow());
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds::zero();
  // At 125000 a second, a debt of 12500 tokens means 0.1 s.
  return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
}

}  // namespace zanthera::clientshare

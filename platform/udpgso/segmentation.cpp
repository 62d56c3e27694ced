#include "platform/udpgso/segmentation.h"

#include <errno.h>

#include <cstdint>

namespace zanthera::udpgso {

bool IsRefusal(int err) {
  switch (err) {
    case EMSGSIZE:  // segments larger than the route's MTU
    case EIO:       // the route's device cannot checksum the segments
    case EINVAL:    // the kernel will not segment this message (or knows no UDP_SEGMENT)
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

Segmentation::Segmentation(std::chrono::nanoseconds retry_after) : retry_after_(retry_after) {}

size_t Segmentation::Limit(std::string_view destination) {
  if (restricted_.load(std::memory_order_acquire) == 0) return SIZE_MAX;
  std::lock_guard lock(mu_);
  auto it = refused_.find(destination);
  if (it == refused_.end()) return SIZE_MAX;
  if (core::MonoNow() < it->second.retry_at) return it->second.limit;
  refused_.erase(it);
  restricted_.store(refused_.size(), std::memory_order_release);
  return SIZE_MAX;
}

Segmentation::Verdict Segmentation::Refused(std::string_view destination, size_t segment, int err) {
  const size_t limit = err == EMSGSIZE && segment > 1 ? segment - 1 : 0;
  std::lock_guard lock(mu_);
  const core::MonoTime now = core::MonoNow();
  // Destinations no longer sent to would otherwise stay for good.
  std::erase_if(refused_, [&](const auto& kv) { return now >= kv.second.retry_at; });
  auto [it, fresh] = refused_.try_emplace(std::string(destination));
  restricted_.store(refused_.size(), std::memory_order_release);
  Refusal& r = it->second;
  if (!fresh && r.limit <= limit) return Verdict{r.limit, false, false};  // another sender got here first
  r.limit = limit;
  r.retry_at = core::Later(now, retry_after_);
  Verdict v{limit, true, true};
  // A path that stays small refuses again at every retry: told once, and
  // again only when what it refuses changes.
  const std::pair<size_t, int> refusal{limit, err};
  auto [told, first] = told_.try_emplace(it->first, refusal);
  if (!first && told->second == refusal) {
    v.tell = false;
    return v;
  }
  told->second = refusal;
  if (told_.size() > kToldDestinations) told_ = {{told->first, refusal}};
  return v;
}

void Segmentation::Reset() {
  std::lock_guard lock(mu_);
  refused_.clear();
  told_.clear();
  restricted_.store(0, std::memory_order_release);
}

}  // namespace zanthera::udpgso

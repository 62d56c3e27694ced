#pragma once
// Which segmented UDP sends (UDP_SEGMENT) a socket still tries, destination
// by destination.
//
// The kernel refuses a segmented message for reasons of its destination's
// route, not of the socket: segments larger than the route's MTU (it never
// fragments a segmented message), a device that cannot checksum for us, an
// IPsec route. A sender that learns of a refusal resends that message one
// datagram per message and records it here; later sends to that destination
// skip the failing attempt until the retry time has passed (its route may
// have changed), while every other destination keeps segmentation.
//
//   udpgso::Segmentation seg;                     // one per socket or bind
//   const size_t limit = seg.Limit(key);          // segments up to `limit` bytes go segmented
//   ... sendmsg of `size`-byte segments fails with `err`, udpgso::IsRefusal(err),
//   ... and the same datagrams then go out one per message:
//   auto v = seg.Refused(key, size, err);         // v.limit for the rest of this batch
//   if (v.tell) log(...);
//
// A destination's key is any byte string that names it, such as its socket
// address (sockaddr bytes); a connected socket may use one fixed key.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace zanthera::udpgso {

// How long a destination keeps the limit a refusal gave it.
inline constexpr std::chrono::seconds kRetryAfter{30};

// True when `err`, from sending a message of several segments, says the
// kernel will not segment that message here (EMSGSIZE, EIO, EINVAL,
// ENOPROTOOPT, EOPNOTSUPP) rather than that the socket is full or the
// destination unreachable. Only a resend of the same datagrams one per
// message that goes through shows that segmentation was the trouble: a
// blackhole route refuses single datagrams alike (EINVAL).
bool IsRefusal(int err);

// The segmentation each destination still gets. Thread-safe; Limit of a
// socket none of whose sends was refused takes no lock.
class Segmentation {
 public:
  // `retry_after` (on core::MonoNow): how long a refusal holds.
  explicit Segmentation(std::chrono::nanoseconds retry_after = kRetryAfter);
  Segmentation(const Segmentation&) = delete;
  Segmentation& operator=(const Segmentation&) = delete;

  // The largest segment, in bytes, that a segmented message to
  // `destination` may carry now: SIZE_MAX unless a send to it was refused
  // within the retry time; 0 when it takes no segmented message at all.
  size_t Limit(std::string_view destination);

  // What Refused decided.
  struct Verdict {
    size_t limit = 0;       // what Limit(destination) now returns
    bool recorded = false;  // the destination's limit was lowered (or set again after its retry)
    bool tell = false;      // a refusal not yet told for this destination: worth one log line
  };

  // A segmented message of `segment`-byte segments to `destination` was
  // refused with `err` (IsRefusal) and its datagrams went out one per
  // message. Too large a message (EMSGSIZE) leaves smaller segments
  // segmented; any other refusal turns segmentation off for the
  // destination. Either holds for the retry time. A destination whose
  // limit is already as low (another sender refused meanwhile) is left as
  // it is. The same refusal at each retry is told once only.
  Verdict Refused(std::string_view destination, size_t segment, int err);

  // Forgets every destination (the routes changed: all sizes are tried
  // again).
  void Reset();

 private:
  struct Refusal {
    size_t limit = 0;
    core::MonoTime retry_at;
  };
  // The most destinations whose last told refusal is kept; past it, all
  // but the newest are forgotten.
  static constexpr size_t kToldDestinations = 1024;

  const std::chrono::nanoseconds retry_after_;
  std::mutex mu_;
  std::map<std::string, Refusal, std::less<>> refused_;  // guarded by mu_; only destinations within their retry time
  std::atomic<size_t> restricted_{0};                    // refused_.size(), read without the lock
  // The last refusal told per destination (limit, errno), kept past the
  // retry time; guarded by mu_.
  std::map<std::string, std::pair<size_t, int>, std::less<>> told_;
};

}  // namespace zanthera::udpgso

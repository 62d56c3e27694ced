#pragma once
// ReplayFilter: the sliding window of RFC 6479 over received message counters.
//
// The window is a ring of 64-bit blocks; moving it forward clears whole
// blocks, so each check costs a few word operations whatever the jump. It
// spans 16,320 counters, twice the device's message buffers: a sender that
// seals and sends a peer's flows in parallel lanes puts counters out of order
// by about what it has in flight (lanes drain at one socket's pace), well
// inside the window.
//
//   ReplayFilter f;
//   if (!f.ValidateCounter(counter, kRejectAfterMessages)) drop();
//
// Not thread-safe: the device checks one keypair's counters from one flusher
// at a time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zanthera::platform::wireguard {

class ReplayFilter {
 public:
  static constexpr size_t kBlockBits = 64;
  static constexpr size_t kRingBlocks = 256;
  // Counters this far behind the highest one seen are still accepted once.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // Forgets every counter seen.
  void Reset();

  // True when `counter` is below `limit`, not older than the window allows and
  // not seen before; records it. False otherwise (nothing is recorded).
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace zanthera::platform::wireguard

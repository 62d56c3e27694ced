/*
 * Tracks accepted counters as bits in a ring of blocks, which is cleared ahead as last_, the
 * highest, advances.
 */
#include "platform/wireguard/replay.h"

namespace zanthera::platform::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index_block = counter / kBlockBits;
  if (counter > last_) {
    const uint64_t current = last_ / kBlockBits;
    uint64_t diff = index_block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;  // the whole ring is stale
    // Going from 70 to 200 clears blocks 2 and 3; block 1 keeps its bits.
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  index_block %= kRingBlocks;
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  const uint64_t old = ring_[index_block];
  // For a duplicate the bit is already set, so this changes nothing.
  ring_[index_block] = old | bit;
  return (old & bit) == 0;
}

}  // namespace zanthera::platform::wireguard

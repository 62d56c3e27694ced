/*
 * Decides from counts of open flows when a heap trim pays, and performs it.
 */
#include "platform/engine/heap_return.h"

#include <malloc.h>

#include <algorithm>

namespace zanthera::engine {

void HeapReturn::Started() {
  ++open_;
  peak_ = std::max(peak_, open_);
  burst_ = std::max(burst_, open_);
}

bool HeapReturn::Ended() {
  if (open_ > 0) --open_;
  if (open_ == 0 && burst_ >= kMinPeak) {
    burst_ = peak_ = 0;
    return true;
  }
  // With a peak of 1024, the first trim comes at 256 open.
  if (peak_ < kMinPeak || open_ > peak_ / 4) return false;
  peak_ = open_;
  return true;
}

void TrimHeap() { ::malloc_trim(0); }

}  // namespace zanthera::engine

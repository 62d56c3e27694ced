#pragma once
// Gives the memory of ended flows back to the system. The allocator keeps
// what a burst of flows freed in its arenas (one per thread that
// allocated), so without a trim the resident size stays at the burst's
// peak long after the flows closed.
//
//   HeapReturn heap;                       // guarded by the caller's lock
//   heap.Started();                        // a flow opened
//   if (heap.Ended()) post(TrimHeap);      // a flow closed
//
// Not thread-safe: the caller holds the lock its flow count has.

#include <cstddef>

namespace zanthera::engine {

class HeapReturn {
 public:
  // A peak of open flows below this frees too little to be worth a trim.
  static constexpr size_t kMinPeak = 256;

  void Started();
  // True once the open flows fell to a quarter of their peak since the last
  // trim, and that peak was at least kMinPeak: the caller trims now (off
  // its lock). The peak starts again from the flows still open. True too
  // when the last open flow of a burst that reached kMinPeak ended: the
  // quarter left after the last trim would otherwise stay resident.
  bool Ended();

 private:
  size_t open_ = 0;
  size_t peak_ = 0;   // since the last trim
  size_t burst_ = 0;  // since no flow was open
};

// Returns the free memory of every arena to the system. Blocks for as long
// as the walk over the heap takes (milliseconds for a large one).
void TrimHeap();

}  // namespace zanthera::engine

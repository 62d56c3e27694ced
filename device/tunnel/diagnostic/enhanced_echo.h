#pragma once
// The measuring side of the enhanced carrier echo test: the numbered echo
// packet, the receiver that counts what comes back, and the verdict of one
// candidate's run.
//
//   enhancedReceiver rx(/*capacity=*/duration_s * rate, /*flows=*/4);
//   auto p = makeEnhancedDiagnosticPacket(64, n, n % 4, start);   // send p, then rx.MarkSent(n + 1)
//   rx.Add(echoed, core::MonoNow());                                // on the receiving task
//   finishEnhancedResult(rx, sent, start, result);
//
// The receiver counts only sequence numbers it has seen sent and flows of
// the plan, so a faulty or hostile echo can neither push delivery above
// what was sent nor make it grow without bound. Thread-safe.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"

namespace zanthera::zantheraclient {

// The catalogue's profiles this client can carry, in catalogue order.
std::vector<std::string> SupportedEnhancedDiagnosticProfileIDs();

inline constexpr char kEnhancedMagic[] = "ZADIAG01";
inline constexpr size_t kEnhancedHeaderBytes = 24;

// One echo packet of `size` bytes (at least the header's 24): magic,
// sequence, flow, nanoseconds since `start`, then filler (seq + i) mod 256.
std::vector<uint8_t> makeEnhancedDiagnosticPacket(size_t size, uint32_t seq, uint32_t flow, core::MonoTime start);

struct enhancedCounts {
  uint64_t received = 0;
  uint64_t duplicates = 0;
  int flowsSeen = 0;
  std::chrono::nanoseconds longestGap{0};
};

class enhancedReceiver {
 public:
  // At most `capacity` sequence numbers (duration × rate) and flows below
  // `flows` (at most 32) are ever counted.
  enhancedReceiver(uint32_t capacity, uint32_t flows);

  // Sequence numbers below `n` have been sent: the sender's count, raised
  // before each send and lowered again when that send fails.
  void MarkSent(uint32_t n);
  // One packet that came back, at `at`. Anything not ours is ignored.
  void Add(std::span<const uint8_t> packet, core::MonoTime at);
  enhancedCounts Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<bool> seen_;  // guarded by mu_
  uint32_t flowCount_;
  uint32_t flowsMask_ = 0;  // guarded by mu_
  uint32_t sent_ = 0;       // guarded by mu_
  enhancedCounts counts_;   // guarded by mu_
  bool haveLast_ = false;   // guarded by mu_
  core::MonoTime lastAt_;   // guarded by mu_
};

struct EnhancedDiagnosticResult {
  std::string profile_id, transport;
  std::string status = "failed";
  std::string failure_stage;
  int64_t duration_ms = 0;
  uint64_t sent = 0, received = 0, duplicates = 0;
  double delivery_pct = 0;
  int64_t longest_gap_ms = 0;
  int flows_seen = 0;
};

// Fills the counters from `rx` with `sent` packets, and the status: passed,
// degraded below 99 % or after a silence over 2 s, no_echo when nothing came
// back; a failure stage already set stays failed.
void finishEnhancedResult(const enhancedReceiver& rx, uint64_t sent, core::MonoTime start,
                          EnhancedDiagnosticResult& result);

}  // namespace zanthera::zantheraclient

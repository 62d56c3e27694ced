/*
 * Builds numbered echo packets, counts the ones that come back, and turns the counts into a
 * verdict. A packet's sequence and flow are written big-endian at fixed offsets, and the receiver
 * reads them back from the same offsets. The sender's mark and the receiver's tallies share one
 * mutex, so sending and receiving may run on different threads. The verdict works on a single
 * locked snapshot.
 */
#include "device/tunnel/diagnostic/enhanced_echo.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "device/carrierprofile/carrierprofile.h"
#include "device/tunnel/carriers/carrier_profiles.h"

namespace zanthera::zantheraclient {

namespace {

void PutBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Flows are tracked as bits of a 32-bit mask, so a larger plan would shift past its width.
constexpr uint32_t kMaxFlows = 32;

}  // namespace

std::vector<std::string> SupportedEnhancedDiagnosticProfileIDs() {
  std::set<std::string, std::less<>> carried;
  for (auto t : {carrierprofile::Transport::kWGTLS, carrierprofile::Transport::kWGQUIC}) {
    for (std::string& id : supportedProfileIDs(t)) carried.insert(std::move(id));
  }
  std::vector<std::string> out;
  for (std::string_view id : carrierprofile::EnhancedDiagnosticCatalog()) {
    // Walking the catalogue rather than the sorted set keeps catalogue order.
    if (carried.contains(id)) out.emplace_back(id);
  }
  return out;
}

std::vector<uint8_t> makeEnhancedDiagnosticPacket(size_t size, uint32_t seq, uint32_t flow, core::MonoTime start) {
  std::vector<uint8_t> p(std::max(size, kEnhancedHeaderBytes));
  // Eight bytes leave out the literal's terminating NUL.
  std::memcpy(p.data(), kEnhancedMagic, 8);
  PutBE(p.data() + 8, seq, 4);
  PutBE(p.data() + 12, flow, 4);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(core::MonoNow() - start).count();
  PutBE(p.data() + 16, static_cast<uint64_t>(ns), 8);
  for (size_t i = kEnhancedHeaderBytes; i < p.size(); ++i) p[i] = static_cast<uint8_t>((seq + i) % 256);
  return p;
}

enhancedReceiver::enhancedReceiver(uint32_t capacity, uint32_t flows)
    : seen_(capacity), flowCount_(std::min(flows, kMaxFlows)) {}

void enhancedReceiver::MarkSent(uint32_t n) {
  std::lock_guard lock(mu_);
  sent_ = n;
}

void enhancedReceiver::Add(std::span<const uint8_t> packet, core::MonoTime at) {
  if (packet.size() < kEnhancedHeaderBytes || std::memcmp(packet.data(), kEnhancedMagic, 8) != 0) return;
  const uint32_t seq = GetBE32(packet.data() + 8);
  const uint32_t flow = GetBE32(packet.data() + 12);
  std::lock_guard lock(mu_);
  // These bounds must come before the index into seen_ and the shift by flow. A sequence may be
  // below sent_ yet beyond the capacity.
  if (seq >= sent_ || seq >= seen_.size() || flow >= flowCount_) return;
  // A repeat leaves lastAt_ alone, so it cannot shorten a silence: first copies at 0 and 3 s with
  // a repeat at 1 s still give a 3 s gap.
  if (seen_[seq]) {
    ++counts_.duplicates;
    return;
  }
  seen_[seq] = true;
  flowsMask_ |= uint32_t{1} << flow;
  if (haveLast_ && at - lastAt_ > counts_.longestGap) counts_.longestGap = at - lastAt_;
  lastAt_ = at;
  haveLast_ = true;
  ++counts_.received;
}

enhancedCounts enhancedReceiver::Snapshot() const {
  std::lock_guard lock(mu_);
  enhancedCounts c = counts_;
  c.flowsSeen = std::popcount(flowsMask_);
  return c;
}

void finishEnhancedResult(const enhancedReceiver& rx, uint64_t sent, core::MonoTime start,
                          EnhancedDiagnosticResult& result) {
  const enhancedCounts c = rx.Snapshot();
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::MonoNow() - start).count();
  result.sent = sent;
  result.received = c.received;
  result.duplicates = c.duplicates;
  result.flows_seen = c.flowsSeen;
  result.longest_gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.longestGap).count();
  result.delivery_pct = sent > 0 ? 100.0 * static_cast<double>(c.received) / static_cast<double>(sent) : 0;
  // Checked before the no_echo case so that an earlier stage is kept, with the counters already
  // filled.
  if (!result.failure_stage.empty()) {
    result.status = "failed";
    return;
  }
  if (c.received == 0) {
    result.failure_stage = "no_echo";
    result.status = "failed";
    return;
  }
  // Compares the untruncated gap, so 2.0005 s is degraded although longest_gap_ms reads 2000.
  result.status = result.delivery_pct < 99 || c.longestGap > std::chrono::seconds(2) ? "degraded" : "passed";
}

}  // namespace zanthera::zantheraclient

/*
 * Maps application flows to local ports and back, moving each flow through its states as TCP flags
 * pass in either direction. Outbound creates flows, refreshes them and makes room for new ones;
 * Inbound turns a port back into its flow and records what the other side sent. Both free the flow
 * once EndsFlowLocked reports its last segment. A used slot is in by_key_ and in exactly one of
 * weak_ and live_, while an unused port is in free_, so these must change together under mu_.
 * SlotOf and the Locked helpers take no lock and expect the caller to hold it.
 */
#include "platform/engine/tun_nat.h"

#include <functional>
#include <string_view>

namespace zanthera::engine {

size_t TunNatTable::KeyHash::operator()(const TunFlowKey& k) const {
  size_t h = std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.src.data()), k.src.size()));
  // Multiplying before adding makes the order count, so swapping source and destination normally
  // gives another hash.
  h = h * 31 +
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.dst.data()), k.dst.size()));
  return h * 131 + (size_t(k.sport) << 16 | k.dport);
}

TunNatTable::TunNatTable(size_t capacity, uint16_t first_port, size_t port_count)
    : capacity_(capacity), first_(first_port), slots_(std::max(port_count, capacity)) {
  // There are at least `capacity` slots, so free_ cannot be empty while the table is below
  // capacity. The range has to end by 65535 because the port is cut to 16 bits; 10000 with 16384
  // ports ends at 26383.
  for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(static_cast<uint16_t>(first_port + i));
}

TunNatTable::Slot* TunNatTable::SlotOf(uint16_t n) {
  if (n < first_ || size_t(n - first_) >= slots_.size()) return nullptr;
  Slot& s = slots_[n - first_];
  // A port in range whose flow has gone counts as unknown, although its slot still holds the old
  // key.
  return s.used ? &s : nullptr;
}

const TunNatTable::Slot* TunNatTable::SlotOf(uint16_t n) const { return const_cast<TunNatTable*>(this)->SlotOf(n); }

void TunNatTable::MoveLocked(uint16_t n, Slot& s, State to) {
  (s.state == State::kEstablished ? live_ : weak_).erase(s.lru);
  s.state = to;
  auto& list = to == State::kEstablished ? live_ : weak_;
  s.lru = list.insert(list.end(), n);
}

void TunNatTable::FreeLocked(uint16_t n) {
  Slot& s = slots_[n - first_];
  (s.state == State::kEstablished ? live_ : weak_).erase(s.lru);
  by_key_.erase(s.key);
  s.used = false;
  free_.push_back(n);
}

bool TunNatTable::EndsFlowLocked(Slot& s, bool out, uint8_t flags) {
  constexpr uint8_t kFin = 0x01, kRst = 0x04, kAck = 0x10;
  if (flags & kRst) return true;
  // Taken before this segment's FIN is recorded, so the second FIN cannot end the flow by itself.
  // With FIN out, FIN|ACK in, ACK out, only the last ACK finds both flags already set.
  bool done_before = s.fin_out && s.fin_in;
  if (flags & kFin) (out ? s.fin_out : s.fin_in) = true;
  // The first segment after both FINs that carries no FIN of its own is
  // the acknowledgment of the last one.
  return done_before && (flags & kAck) && !(flags & kFin);
}

std::optional<uint16_t> TunNatTable::Outbound(const TunFlowKey& key, uint8_t flags, TunNatOutcome* outcome) {
  constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  if (outcome) *outcome = {};
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    uint16_t n = it->second;
    Slot& s = slots_[n - first_];
    State to = s.state;
    // Tested before EndsFlowLocked so that the old connection's FIN marks are cleared instead of
    // counting towards the end of the new one. The port stays the same.
    if ((flags & (kSyn | kAck | kRst)) == kSyn) {
      to = State::kHalfOpen;  // the application reuses the pair for a new connection
      s.fin_out = s.fin_in = false;
      s.answered.reset();
    } else if (EndsFlowLocked(s, true, flags)) {
      FreeLocked(n);
      return n;  // this last segment still goes through
    } else if (flags & kFin) {
      to = State::kClosing;
    } else if (s.state == State::kHalfOpen && (flags & kAck) && !(flags & kSyn)) {
      // Only the application's ACK makes a flow established; until then it can be evicted, even if
      // the SYN-ACK has passed. A closing flow does not match here and stays closing.
      to = State::kEstablished;
    }
    MoveLocked(n, s, to);
    return n;
  }
  if ((flags & (kSyn | kAck | kRst | kFin)) != kSyn) return std::nullopt;
  if (by_key_.size() >= capacity_) {
    if (weak_.empty()) {
      // Every flow is live: the new one is refused, none is dropped.
      ++refusals_;
      if (outcome) outcome->refused = true;
      return std::nullopt;
    }
    uint16_t victim = weak_.front();
    if (outcome) {
      const Slot& v = slots_[victim - first_];
      // The outcome is filled in before FreeLocked gives up the slot, which the new flow may take
      // at once if no other port is free.
      outcome->evicted = victim;
      outcome->evicted_key = v.key;
      // A flow that completed its handshake keeps its old `answered` value, so the state check
      // stops a closing flow from reporting outdated numbers.
      if (v.state == State::kHalfOpen) outcome->evicted_reset = v.answered;
    }
    FreeLocked(victim);
    ++evictions_;
  }
  uint16_t n = free_.front();
  free_.pop_front();
  Slot& s = slots_[n - first_];
  s.used = true;
  s.key = key;
  s.state = State::kHalfOpen;
  s.fin_out = s.fin_in = false;
  s.answered.reset();
  s.lru = weak_.insert(weak_.end(), n);
  by_key_.emplace(key, n);
  return n;
}

std::optional<TunFlowKey> TunNatTable::Inbound(uint16_t n, uint8_t flags, uint32_t seq, uint32_t ack) {
  constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  std::lock_guard lock(mu_);
  Slot* s = SlotOf(n);
  if (!s) return std::nullopt;
  // Copied before the flow may be freed, since its last segment still has to be translated.
  // Inbound segments other than a FIN do not change the flow's place in the eviction order.
  TunFlowKey key = s->key;
  if (EndsFlowLocked(*s, false, flags)) {
    FreeLocked(n);
  } else if (flags & kFin) {
    MoveLocked(n, *s, State::kClosing);
  } else if ((flags & (kSyn | kAck | kRst)) == (kSyn | kAck) && s->state == State::kHalfOpen) {
    // What the listener sends next is past its SYN.
    s->answered = TunReset{seq + 1, ack};
  }
  return key;
}

std::optional<TunFlowKey> TunNatTable::Lookup(uint16_t n) const {
  std::lock_guard lock(mu_);
  const Slot* s = SlotOf(n);
  if (!s) return std::nullopt;
  return s->key;
}

size_t TunNatTable::Size() const {
  std::lock_guard lock(mu_);
  return by_key_.size();
}

uint64_t TunNatTable::Evictions() const {
  std::lock_guard lock(mu_);
  return evictions_;
}

uint64_t TunNatTable::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace zanthera::engine

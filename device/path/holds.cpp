/*
 * Computes how long a failing key or endpoint is left alone, doubling the wait from Base towards
 * Max. Holds keeps three maps per key, for the end, the run length and the last escalation, and
 * Holding only compares the clock with the end. EndpointMemory files its states under the current
 * line, so UseLine decides what Failed, Proven and Lookup see.
 */
#include "device/path/holds.h"

#include <algorithm>

namespace zanthera::clientpath {

Holds::Holds(HoldPolicy policy, Clock clock) : now_(std::move(clock)), policy_(policy) {}

core::MonoTime Holds::Read() const { return now_ ? now_() : core::MonoNow(); }

void Holds::Escalated(const std::string& key) {
  const core::MonoTime t = Read();
  auto last = last_.find(key);
  // A key never escalated has no last entry: its run starts afresh.
  if (last == last_.end() || t - last->second > policy_.Reset) count_[key] = 0;
  const int c = ++count_[key];
  Duration hold = policy_.Base;
  // The first escalation skips the loop. With Base 300 s and Max 3600 s the fifth reaches 4800 s
  // and is cut to 3600 s below.
  for (int i = 1; i < c && hold < policy_.Max; ++i) hold *= 2;
  hold = std::min(hold, policy_.Max);
  until_[key] = core::Later(t, hold);
  last_[key] = t;
}

void Holds::Failed(const std::string& key) {
  Escalated(key);
  if (policy_.FailureMin > Duration::zero()) {
    const core::MonoTime floor = core::Later(Read(), policy_.FailureMin);
    auto& until = until_[key];
    // The floor only lengthens a hold; a longer one stays as it is.
    if (until < floor) until = floor;
  }
}

bool Holds::Holding(const std::string& key) const {
  auto it = until_.find(key);
  return it != until_.end() && Read() < it->second;
}

void Holds::Clear() {
  until_.clear();
  count_.clear();
  last_.clear();
}

core::MonoTime Holds::Until(const std::string& key) const {
  auto it = until_.find(key);
  return it == until_.end() ? core::MonoTime{} : it->second;
}

void EndpointMemory::Touch(const std::string& line) {
  if (line.empty()) return;
  auto it = std::find(order_.begin(), order_.end(), line);
  if (it != order_.end()) order_.erase(it);
  order_.push_back(line);
  // order_ and lines_ are trimmed together, so a dropped line loses its states too.
  while (order_.size() > kMaxLines) {
    lines_.erase(order_.front());
    order_.pop_front();
  }
}

void EndpointMemory::UseLine(const std::string& line) {
  if (line.empty() || line == line_) return;
  line_ = line;
  Touch(line);
}

EndpointMemory::PeerMap& EndpointMemory::Current() {
  // Before the first UseLine the name is empty: Touch ignores it, so its states sit outside order_
  // and are not evicted.
  if (!lines_.contains(line_)) Touch(line_);
  return lines_[line_];
}

EndpointState EndpointMemory::Failed(const std::string& node_ref, const std::string& identity, core::MonoTime now) {
  if (node_ref.empty() || identity.empty()) return {};
  EndpointState& s = Current()[node_ref][identity];
  // Quiet time runs from the end of the previous hold, not from the previous failure.
  if (policy_.Reset > Duration::zero() && s.RetryAfter != core::MonoTime{} && now - s.RetryAfter > policy_.Reset) {
    s.Failures = 0;
  }
  ++s.Failures;
  Duration hold = policy_.Base;
  for (int i = 1; i < s.Failures && hold > Duration::zero() && hold < policy_.Max; ++i) hold *= 2;
  if (policy_.Max > Duration::zero() && hold > policy_.Max) hold = policy_.Max;
  s.RetryAfter = core::Later(now, hold);
  return s;
}

EndpointState EndpointMemory::Proven(const std::string& node_ref, const std::string& identity, core::MonoTime now) {
  if (node_ref.empty() || identity.empty()) return {};
  EndpointState& s = Current()[node_ref][identity];
  // During an unbroken good stretch none of these holds, so the first proof time stays. This must
  // run before the two resets below.
  if (s.LastProvenAt == core::MonoTime{} || s.Failures > 0 || s.RetryAfter != core::MonoTime{}) s.LastProvenAt = now;
  s.Failures = 0;
  s.RetryAfter = {};
  return s;
}

EndpointState EndpointMemory::Lookup(const std::string& node_ref, const std::string& identity) const {
  auto line = lines_.find(line_);
  if (line == lines_.end()) return {};
  auto peer = line->second.find(node_ref);
  if (peer == line->second.end()) return {};
  auto s = peer->second.find(identity);
  return s == peer->second.end() ? EndpointState{} : s->second;
}

}  // namespace zanthera::clientpath

#pragma once
// Escalating holds and the per-network-line memory of endpoint health.
//
//   Holds holds(policy);                         // the monotonic clock by default
//   holds.Escalated("node-a");                   // 300 s, then 600 s, 1200 s ...
//   if (holds.Holding("node-a")) ...
//
//   EndpointMemory mem(policy);
//   mem.UseLine("wifi:ab12");
//   EndpointState s = mem.Failed("node-a", "wg_quic:e1", now);
//
// Holds measure time on the monotonic clock only, so a wall-clock step can
// neither end nor stretch one. Plain values for the daemon's main task; not
// synchronised.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zanthera::clientpath {

using Duration = std::chrono::nanoseconds;

// How a run of holds grows: Base doubling up to Max; Reset of quiet time
// starts a new run; a failure holds at least FailureMin (0: no floor).
struct HoldPolicy {
  Duration Base{0};
  Duration Max{0};
  Duration Reset{0};
  Duration FailureMin{0};

  bool operator==(const HoldPolicy&) const = default;
};

class Holds {
 public:
  using Clock = std::function<core::MonoTime()>;

  // `clock` defaults to core::MonoNow (read at every call, so FakeClock works).
  explicit Holds(HoldPolicy policy, Clock clock = nullptr);

  // Starts or lengthens the key's hold: Base doubled once per escalation of
  // the current run, at most Max.
  void Escalated(const std::string& key);
  // Escalated, then the hold ends no earlier than FailureMin from now.
  void Failed(const std::string& key);
  // True while the clock is before the key's hold end; false for a key never held.
  bool Holding(const std::string& key) const;
  // Frees every key at once.
  void Clear();

  // The key's hold end; a zero time point when none.
  core::MonoTime Until(const std::string& key) const;
  const HoldPolicy& Policy() const { return policy_; }

 private:
  core::MonoTime Read() const;

  std::map<std::string, core::MonoTime> until_;
  std::map<std::string, int> count_;
  std::map<std::string, core::MonoTime> last_;
  Clock now_;
  HoldPolicy policy_;
};

// What one network line has learned about one endpoint. Zero time points
// mean "never" / "no hold".
struct EndpointState {
  core::MonoTime LastProvenAt{};
  int Failures = 0;
  core::MonoTime RetryAfter{};

  bool operator==(const EndpointState&) const = default;
};

class EndpointMemory {
 public:
  static constexpr size_t kMaxLines = 8;

  explicit EndpointMemory(HoldPolicy policy) : policy_(policy) {}

  // Makes `line` current (an empty line changes nothing). Lines are kept
  // least recently used first; the ninth distinct line evicts the oldest with
  // everything learned on it.
  void UseLine(const std::string& line);

  // One more failure of (node, identity) on the current line: the endpoint
  // cools down for Base doubled per consecutive failure, at most Max; a
  // failure more than Reset after the previous hold ended counts from 1.
  // Empty node or identity: a zero state, nothing stored.
  EndpointState Failed(const std::string& node_ref, const std::string& identity, core::MonoTime now);
  // The endpoint carried data: failures and hold cleared; LastProvenAt keeps
  // the first proof of an unbroken good stretch.
  EndpointState Proven(const std::string& node_ref, const std::string& identity, core::MonoTime now);
  // The stored state, zero when none. Does not create anything.
  EndpointState Lookup(const std::string& node_ref, const std::string& identity) const;

  const std::string& Line() const { return line_; }
  const std::deque<std::string>& Order() const { return order_; }

 private:
  using PeerMap = std::map<std::string, std::map<std::string, EndpointState>>;
  void Touch(const std::string& line);
  PeerMap& Current();

  std::map<std::string, PeerMap> lines_;
  std::deque<std::string> order_;
  std::string line_;
  HoldPolicy policy_;
};

}  // namespace zanthera::clientpath

#pragma once
// What a peer's current candidate carries: measuring windows of its byte
// counters (ThroughputWindow) and the last time its data moved (CarriedData).
//
//   ThroughputWindow w(ThroughputContract{20s, 1 << 20, 90s});
//   for (auto& obs : w.Observe(now, rx, tx, cand, id, gen, demand)) ...
//
// Times are monotonic; a zero time point is "never". Plain values; not
// synchronised.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device/path/holds.h"

namespace zanthera::clientpath {

enum class Direction : uint8_t { kDownlink = 1, kUplink = 2 };
// "downlink", "uplink", else "unknown".
std::string DirectionString(Direction d);

struct ThroughputContract {
  Duration MinWindow{0};  // shortest measuring window
  uint64_t MinBytes = 0;  // least uplink bytes for an uplink observation
  Duration MaxGap{0};     // longest time between two samples of one window
};

struct ThroughputObservation {
  Direction Dir = Direction::kDownlink;
  uint64_t Rate = 0;  // bytes per second
  uint64_t Bytes = 0;
  Duration Window{0};
  std::string Endpoint;
  std::string EndpointIdentity;
  uint64_t SessionGeneration = 0;
  core::MonoTime Started{};
  core::MonoTime Ended{};
};

class ThroughputWindow {
 public:
  explicit ThroughputWindow(ThroughputContract contract = {}) : contract_(contract) {}

  // One sample of the peer's counters. A window completes once it spans
  // MinWindow; when every sample proved demand it yields a downlink
  // observation and, with at least MinBytes sent, an uplink one. A gap over
  // MaxGap, counters going backwards, or another candidate, identity or
  // session generation restart the window without an observation.
  std::vector<ThroughputObservation> Observe(core::MonoTime now, uint64_t rx, uint64_t tx, const std::string& candidate,
                                             const std::string& identity, uint64_t generation, bool demand);
  // Closes the window and zeroes everything but the contract.
  void Reset();

  bool Open() const { return open_; }
  const ThroughputContract& Contract() const { return contract_; }

 private:
  void Restart(core::MonoTime now, uint64_t rx, uint64_t tx, const std::string& candidate, const std::string& identity,
               uint64_t generation, bool demand);

  ThroughputContract contract_;
  core::MonoTime started_{};
  core::MonoTime last_{};
  std::string endpoint_;
  std::string endpoint_identity_;
  uint64_t session_generation_ = 0;
  uint64_t base_rx_ = 0, base_tx_ = 0;
  uint64_t last_rx_ = 0, last_tx_ = 0;
  bool demand_proven_ = false;
  bool open_ = false;
};

// The rebuilds of one peer's stream session for slow throughput.
struct StreamRefresh {
  std::string Endpoint;  // identity the record is about
  uint64_t EvidenceGeneration = 0;
  uint64_t SessionGeneration = 0;  // of the rebuilt session once reported; 0 while unknown
  int Consecutive = 0;             // slow verdicts in a row
  core::MonoTime WindowStarted{};  // zero: no attempt window
  int Attempts = 0;
  core::MonoTime RetryAfter{};
  core::MonoTime CooldownUntil{};
  bool Pending = false;
};

class CarriedData {
 public:
  // New counters of `candidate`: growth of at least `threshold` bytes (rx
  // and tx together) marks the data as moved at `now`. Another candidate or
  // counters going backwards seed the record again and clear MovedAt.
  void Observe(const std::string& candidate, uint64_t rx, uint64_t tx, uint64_t threshold, core::MonoTime now);
  core::MonoTime MovedAt() const { return moved_at_; }

 private:
  std::string endpoint_;
  uint64_t rx_ = 0, tx_ = 0;
  bool seeded_ = false;
  core::MonoTime moved_at_{};
};

// How long the daemon may wait for a dial to the Worker: a ladder of
// 2 s, 4 s, 8 s, 15 s that steps up after a slow or failed dial and down
// after 20 dials in a row that would have fitted the lower rung.
class EgressBudget {
 public:
  // One dial of duration `d`. Returns whether the rung changed.
  bool Observe(Duration d, bool completed, bool carried_recently);
  Duration Current() const;
  Duration LastObserved() const { return last_rtt_; }
  int Rung() const { return Clamped(rung_); }

 private:
  static int Clamped(int r) { return r < 0 ? 0 : (r > 3 ? 3 : r); }
  int rung_ = 0;
  int settled_ = 0;
  bool observed_ = false;
  Duration last_rtt_{0};
};

// The least acceptable rate of a transport class.
struct Expectation {
  std::string Class;
  bool Downlink = false;
  uint64_t Floor = 0;  // bytes per second
  uint8_t Confidence = 0;
  uint64_t Revision = 0;
  core::MonoTime IssuedAt{};
  Duration TTL{0};

  bool Fresh(core::MonoTime now) const;
  bool Actionable(core::MonoTime now) const;
};

// The default downlink expectation of a class: 125000 B/s, confidence 2,
// valid for a year from `now`.
Expectation DefaultExpectation(const std::string& cls, core::MonoTime now);

struct Expectations {
  std::map<std::string, Expectation> ByClass;
  // The class's entry with the same direction; else the default for a
  // downlink of a named class; else a zero expectation (never actionable).
  Expectation For(const std::string& cls, bool downlink, core::MonoTime now) const;
};

enum class ThroughputVerdict : uint8_t { kNotJudged = 0, kPass = 1, kSlow = 2 };

struct ThroughputEvidence {
  ThroughputVerdict Verdict = ThroughputVerdict::kNotJudged;
  std::string EndpointIdentity;
  uint64_t SessionGeneration = 0;
};

// Judges one observation of a `cls` candidate against an actionable
// expectation of the same class and direction.
ThroughputEvidence JudgeThroughput(const std::string& cls, core::MonoTime now, const ThroughputObservation& obs,
                                   const Expectation& expectation);

// Stream-session rebuilds: at most three per two-hour window, back-off
// 300 s doubling to 3600 s after a failed one, 3600 s cooldown after success.
inline constexpr Duration kRefreshWindow = std::chrono::hours(2);
inline constexpr int kRefreshMaxAttempts = 3;
inline constexpr Duration kRefreshCooldown = std::chrono::seconds(3600);

}  // namespace zanthera::clientpath

/*
 * Turns samples of a peer's byte counters into rates and judges each rate against a floor.
 * ThroughputWindow::Observe yields observations, Expectations::For picks the floor, and
 * JudgeThroughput compares the two. CarriedData and EgressBudget keep state of their own, for the
 * last data movement and for dial timeouts. Callers pass in every time point; no clock is read
 * here.
 */
#include "device/path/throughput.h"

#include <algorithm>
#include <chrono>

namespace zanthera::clientpath {

std::string DirectionString(Direction d) {
  switch (d) {
    case Direction::kDownlink:
      return "downlink";
    case Direction::kUplink:
      return "uplink";
  }
  return "unknown";
}

void ThroughputWindow::Restart(core::MonoTime now, uint64_t rx, uint64_t tx, const std::string& candidate,
                               const std::string& identity, uint64_t generation, bool demand) {
  open_ = true;
  started_ = last_ = now;
  endpoint_ = candidate;
  endpoint_identity_ = identity;
  session_generation_ = generation;
  base_rx_ = last_rx_ = rx;
  base_tx_ = last_tx_ = tx;
  demand_proven_ = demand;
}

std::vector<ThroughputObservation> ThroughputWindow::Observe(core::MonoTime now, uint64_t rx, uint64_t tx,
                                                             const std::string& candidate, const std::string& identity,
                                                             uint64_t generation, bool demand) {
  if (now == core::MonoTime{}) return {};
  // Rejecting counters that fall back keeps the unsigned subtractions below from wrapping. The gap
  // is measured from the previous sample, not from the start of the window.
  const bool continues = open_ && candidate == endpoint_ && identity == endpoint_identity_ &&
                         generation == session_generation_ && rx >= last_rx_ && tx >= last_tx_ && now > last_ &&
                         now - last_ <= contract_.MaxGap;
  if (!continues) {
    Restart(now, rx, tx, candidate, identity, generation, demand);
    return {};
  }
  last_ = now;
  last_rx_ = rx;
  last_tx_ = tx;
  // Sticky: one sample without demand spoils the window until the next Restart.
  demand_proven_ = demand_proven_ && demand;
  const Duration e = now - started_;
  // Past this point e is above zero even with a zero MinWindow, because now > last_ held, so the
  // rate division is sound.
  if (e < contract_.MinWindow) return {};

  std::vector<ThroughputObservation> out;
  if (demand_proven_) {
    const double secs = std::chrono::duration<double>(e).count();
    auto make = [&](Direction dir, uint64_t bytes) {
      out.push_back(ThroughputObservation{.Dir = dir,
                                          .Rate = static_cast<uint64_t>(static_cast<double>(bytes) / secs),
                                          .Bytes = bytes,
                                          .Window = e,
                                          .Endpoint = endpoint_,
                                          .EndpointIdentity = endpoint_identity_,
                                          .SessionGeneration = session_generation_,
                                          .Started = started_,
                                          .Ended = now});
    };
    make(Direction::kDownlink, last_rx_ - base_rx_);
    // A downlink observation is made even for zero bytes; only the uplink has a minimum.
    const uint64_t up = last_tx_ - base_tx_;
    if (up >= contract_.MinBytes) make(Direction::kUplink, up);
  }
  // The completing sample is also the base of the next window, so no bytes are lost between them.
  // This must follow make, which reads the old base and start.
  Restart(now, rx, tx, candidate, identity, generation, demand);
  return out;
}

void ThroughputWindow::Reset() { *this = ThroughputWindow(contract_); }

void CarriedData::Observe(const std::string& candidate, uint64_t rx, uint64_t tx, uint64_t threshold,
                          core::MonoTime now) {
  if (now == core::MonoTime{}) return;
  if (seeded_ && candidate == endpoint_ && rx >= rx_ && tx >= tx_) {
    const uint64_t grown = (rx - rx_) + (tx - tx_);
    // The base moves even when growth is below the threshold, so small steps don't add up: 4095
    // bytes twice never reach 4096.
    rx_ = rx;
    tx_ = tx;
    if (grown >= threshold) moved_at_ = now;
    return;
  }
  endpoint_ = candidate;
  rx_ = rx;
  tx_ = tx;
  seeded_ = true;
  moved_at_ = {};
}

}  // namespace zanthera::clientpath

namespace zanthera::clientpath {

namespace {
constexpr Duration kLadder[] = {std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
                                std::chrono::seconds(15)};
constexpr int kSettleDials = 20;
}  // namespace

Duration EgressBudget::Current() const { return kLadder[Clamped(rung_)]; }

bool EgressBudget::Observe(Duration d, bool completed, bool carried_recently) {
  const int before = Clamped(rung_);
  rung_ = before;
  observed_ = true;
  if (completed) {
    last_rtt_ = d;
    // A rung must hold twice the dial time: 1.5 s needs 3 s and leaves the 2 s rung, while 1 s
    // just fits.
    if (kLadder[rung_] < 2 * d) {
      rung_ = std::min(rung_ + 1, 3);
      settled_ = 0;
    } else if (rung_ == 0 || kLadder[rung_ - 1] < 2 * d) {
      settled_ = 0;
    } else if (++settled_ >= kSettleDials) {
      --rung_;
      settled_ = 0;
    }
  } else {
    // A failure raises the rung only if data moved recently; either way it breaks the run of
    // settled dials.
    if (carried_recently) rung_ = std::min(rung_ + 1, 3);
    settled_ = 0;
  }
  return rung_ != before;
}

bool Expectation::Fresh(core::MonoTime now) const {
  // An age equal to TTL still counts as fresh.
  return IssuedAt != core::MonoTime{} && TTL > Duration::zero() && now - IssuedAt <= TTL;
}

bool Expectation::Actionable(core::MonoTime now) const { return Fresh(now) && Confidence > 1 && Floor > 0; }

Expectation DefaultExpectation(const std::string& cls, core::MonoTime now) {
  return Expectation{.Class = cls,
                     .Downlink = true,
                     .Floor = 125000,
                     .Confidence = 2,
                     .Revision = 0,
                     .IssuedAt = now,
                     .TTL = std::chrono::hours(8760)};
}

Expectation Expectations::For(const std::string& cls, bool downlink, core::MonoTime now) const {
  // A stale entry is returned as it is, not replaced by the default; JudgeThroughput then declines
  // to judge by it.
  if (auto it = ByClass.find(cls); it != ByClass.end() && it->second.Downlink == downlink) return it->second;
  if (downlink && !cls.empty()) return DefaultExpectation(cls, now);
  return {};
}

ThroughputEvidence JudgeThroughput(const std::string& cls, core::MonoTime now, const ThroughputObservation& obs,
                                   const Expectation& e) {
  if (cls.empty() || !e.Actionable(now) || e.Class != cls || (obs.Dir == Direction::kDownlink) != e.Downlink) {
    return {};
  }
  // A rate equal to the floor passes.
  return ThroughputEvidence{.Verdict = obs.Rate < e.Floor ? ThroughputVerdict::kSlow : ThroughputVerdict::kPass,
                            .EndpointIdentity = obs.EndpointIdentity,
                            .SessionGeneration = obs.SessionGeneration};
}

}  // namespace zanthera::clientpath

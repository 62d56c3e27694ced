#pragma once
// The path state: for every WireGuard peer (keyed by its node reference)
// which carrier candidate is in use and what has been learned about the
// candidates, with the runtime policy that steers it and the records the
// path operations return.
//
//   RuntimePolicy p = NewRuntimePolicy(/*fast=*/false);
//   State st = NewState(p.EscapeHold(), p.RelayHold());
//   auto [changed, moves] = st.RotateStale(cfg, handshakes, Now::Read(), p.SilenceThreshold,
//                                          p.RecoveredSilenceThreshold, true, p.ClassAttemptLimit);
//
// Time: every operation takes the caller's `Now`, one reading of both clocks.
// Anchors, silence, windows and back-offs are measured on the monotonic
// reading; Unix seconds (credential expiry, device handshake times) on the
// wall reading. Holds read the monotonic clock themselves.
//
// Belongs to the daemon's main task; nothing here locks or does I/O. A State
// may lack its Holds, RelayHolds, Endpoints or Transitions: operations then
// skip what needs them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "device/networkpolicy/wireguard.h"
#include "device/path/holds.h"
#include "device/path/throughput.h"
#include "device/path/transition_stats.h"

namespace zanthera::clientpath {

// One reading of the monotonic and the wall clock.
struct Now {
  core::MonoTime Mono{};
  core::WallTime Wall{};

  static Now Read() { return Now{core::MonoNow(), core::WallNow()}; }
};

// Reasons of counted rotations (the wire enum's numbers).
enum PathTransitionReason : int {
  kReasonHandshakeStale = 1,
  kReasonInbandDataFailed = 2,
  kReasonShaped = 3,
  kReasonUDPRecovery = 4,
  kReasonProbationRollback = 5,
  kReasonRelayRecovery = 6,
  kReasonConfigChanged = 7,
};

enum class PromotionKind : uint8_t { kNone = 0, kDirect = 1, kRelay = 2 };

enum class ShapedProbeVerdict : uint8_t { kUnknown = 0, kPass = 1, kFail = 2 };

enum class TransitionKind : uint8_t {
  kNone = 0,
  kPromotionStarted = 1,
  kPromotionStable = 2,
  kPromotionRolledBack = 3,
  kPromotionFailed = 4,
  kRecovered = 5,
  kRotated = 6,
  kEscalatedToStream = 7,
  kSoleEndpointReapplied = 8,
  kPoolSilent = 9,
  kSameClassMove = 10,
  kShapedToStream = 11,
  kNoAction = 12,
  kStreamRefreshStarted = 13,
  kStreamRefreshHeld = 14,
  kStreamRefreshFailed = 15,
  kStreamRefreshExhausted = 16,
  kStreamRefreshSucceeded = 17,
};

// What an operation did to one peer.
struct Transition {
  TransitionKind Kind = TransitionKind::kNone;
  PromotionKind Promotion = PromotionKind::kNone;
  std::string PeerRef;
  std::string Endpoint;  // a candidate
  int Count = 0;
  int PoolSize = 0;
  std::chrono::nanoseconds Duration{0};  // how long the peer was silent (RotateStale only)

  bool operator==(const Transition&) const = default;
};

// The constants that steer path selection, as one record of words.
struct RuntimePolicy {
  Duration ReconcileInterval{0};
  Duration BusyInterval{0};
  Duration SilenceThreshold{0};
  Duration RecoveredSilenceThreshold{0};
  int DataProbeFailureLimit = 0;
  int ClassAttemptLimit = 0;
  Duration PromotionHandshakeWindow{0};
  Duration PromotionStableWindow{0};
  int ShapedFailureLimit = 0;
  Duration RelayPromotionHandshakeWindow{0};
  Duration RelayPromotionStableWindow{0};
  HoldPolicy EscapeHold;
  HoldPolicy RelayHold;

  bool operator==(const RuntimePolicy&) const = default;
};

// The normal policy, or the fast one used for edge rehearsals (short timers,
// quick relay holds).
RuntimePolicy NewRuntimePolicy(bool fast);

struct ClassAttempt {
  std::string Class;
  int Count = 0;
};

struct Promotion {
  PromotionKind Kind = PromotionKind::kNone;
  core::MonoTime Started{};
  core::MonoTime DataProvenAt{};
  std::string Candidate;  // identity of the promoted candidate
  std::string Fallback;   // identity of the candidate before
  std::string FallbackClass;
  bool FallbackViaEdge = false;
  Duration HandshakeWindow{0};
  Duration StableWindow{0};
  std::string Preferred;
};

// Filter of a candidate selection: (index, candidate) -> keep.
using CandidateFilter = std::function<bool(int, const std::string&)>;

struct Selection {
  int Index = -1;
  std::string Candidate;
  bool Found() const { return Index >= 0; }
};

struct FailureSelection {
  int Index = -1;
  std::string Candidate;
  bool Escalated = false;
};

// Last handshake per WireGuard public key, as the device reports it (wall).
using Handshakes = std::map<std::string, core::WallTime>;

struct RotateResult {
  bool Changed = false;
  std::vector<Transition> Transitions;
};

class State {
 public:
  std::map<std::string, int64_t> Rotation;
  std::map<std::string, core::MonoTime> Anchor;
  std::map<std::string, int> Silent;
  std::map<std::string, int> ProbeFailures;
  std::map<std::string, int> ShapedFailures;
  std::map<std::string, ShapedProbeVerdict> ShapedVerdicts;
  std::map<std::string, bool> Inband;
  std::shared_ptr<clientpath::Holds> Holds;
  std::shared_ptr<EndpointMemory> Endpoints;
  std::shared_ptr<TransitionStats> Transitions;
  std::map<std::string, Promotion> Promotions;
  std::map<std::string, ClassAttempt> ClassAttempts;
  std::map<std::string, std::string> RelayFallbacks;
  std::shared_ptr<clientpath::Holds> RelayHolds;
  std::map<std::string, std::shared_ptr<ThroughputWindow>> Throughput;
  std::map<std::string, std::shared_ptr<CarriedData>> Carried;
  std::map<std::string, core::MonoTime> DataRotatedAt;
  std::map<std::string, int> ThroughputMoves;
  std::map<std::string, StreamRefresh> StreamRefreshes;
  std::map<std::string, std::string> Selected;
  bool PendingApply = false;
  // Where each device handshake stamp (by public key) was placed on the
  // monotonic line when first read: a later wall-clock step must not move it.
  std::map<std::string, std::pair<core::WallTime, core::MonoTime>> HandshakeMarks;

  // True while any peer has failed data-path or full-size probes pending.
  bool HasPendingPathFailure() const;

  // Feeds the peer's byte counters to its CarriedData (created on demand).
  void WitnessCarried(const std::string& node_ref, const std::string& candidate, uint64_t rx, uint64_t tx,
                      uint64_t threshold, const Now& now);

  // After a network change or resume: episodes end, holds are freed, the
  // endpoint memory switches to `line`, every given peer is anchored at now
  // and PendingApply is set. Rotation, Inband, Selected and the statistics stay.
  void ResetForNetworkChange(const std::string& line, const std::vector<std::string>& node_refs, const Now& now);

  // Counts a rotation with `reason` at `now` (when statistics are present).
  void CountRotation(PathTransitionReason reason, const Now& now);

  // --- ranking and rotation ---

  // The peer's current index (counter mod n); -1 without candidates.
  int CurrentIndex(const networkpolicy::WGPeer& peer) const;

  EndpointState endpointState(const networkpolicy::WGPeer& peer, int index) const;
  EndpointState failEndpoint(const networkpolicy::WGPeer& peer, int index, const Now& now);
  EndpointState proveEndpoint(const networkpolicy::WGPeer& peer, int index, const Now& now);

  // The best usable candidate from `start` on: proven before fresh before
  // failed, ready before cooling (only when allowed), stale credentials last.
  Selection selectCandidateWithCooling(const networkpolicy::WGPeer* peer, const Now& now, int start,
                                       const CandidateFilter& filter, bool allow_cooling,
                                       const std::string& avoid_host) const;

  // The next candidate after candidate `failed` failed, by class policy:
  // QUIC to QUIC until the class is exhausted, then stream; stream to
  // stream, then QUIC; otherwise the best of any class, cooling included.
  FailureSelection selectAfterFailure(const networkpolicy::WGPeer* peer, int failed, const Now& now, bool allow_stream,
                                      int limit);

  // Rotates peers whose handshakes and data went silent.
  RotateResult RotateStale(const networkpolicy::WGConfig& cfg, const Handshakes& handshakes, const Now& now,
                           Duration silence, Duration recovered_silence, bool allow_stream, int limit);

  // The monotonic moment of a device handshake stamp: placed by its age the
  // first time the stamp is seen, then kept (never in the future).
  core::MonoTime PlaceHandshake(const std::string& public_key, core::WallTime stamp, const Now& now);

  // A data probe through the peer succeeded; true when probes had failed before.
  bool DataProbeSucceeded(const networkpolicy::WGPeer* peer, const Now& now);

  // Data probes failed while handshakes were fresh: move on.
  Transition RotateDataFailure(const std::string& node_ref, const networkpolicy::WGPeer* peer, const Now& now,
                               bool allow_stream, int limit);

  // The candidate to probe with full-size packets, if any.
  std::optional<std::string> ShapedProbeCandidate(const networkpolicy::WGPeer* peer);

  // Records a full-size probe verdict; at `limit` failures in a row the peer
  // moves to a stream candidate, else another QUIC candidate.
  std::pair<bool, std::optional<Transition>> RecordShapedProbe(const networkpolicy::WGPeer* peer,
                                                               ShapedProbeVerdict verdict, const Now& now, int limit,
                                                               bool allow_stream);

  // --- promotions back to the preferred path ---

  // Where a direct promotion should go now: the best candidate of the
  // preferred class, or from a relay the best direct stream candidate. None
  // while the peer is silent, held, already promoting or where it belongs.
  Selection PreferredReturnCandidate(const networkpolicy::WGPeer* peer, const Now& now) const;
  // Both the candidate at `index` and the current one are usable, so a
  // rollback has somewhere to go.
  bool CanStartPromotion(const networkpolicy::WGPeer* peer, int index) const;
  // Moves the peer to `index` on probation with the fallback on record. A
  // transition of kind kNone when refused (bad index, handshake window not
  // above 0, stable window shorter than the handshake window).
  Transition StartPromotion(const networkpolicy::WGPeer* peer, int index, PromotionKind kind, const Now& now,
                            Duration handshake_window, Duration stable_window);
  // Judges every running promotion: stable, rolled back to its fallback, or
  // failed without one. Only a rollback marks the result changed.
  RotateResult CheckPromotions(const networkpolicy::WGConfig& cfg, const Handshakes& handshakes, const Now& now);
  // The candidate to roll back to: the recorded fallback while usable, else
  // the best of its class and relay flag; -1 when none.
  int promotionFallbackIndex(const networkpolicy::WGPeer& peer, const Now& now, const Promotion& promotion) const;
  // After a rollback or failure: a relay promotion fails the relay hold
  // (with its floor), a direct one escalates the escape hold.
  void RegisterPromotionFailure(PromotionKind kind, const std::string& node_ref);
  // Records peers sitting on a relay behind a preferred relay, holds them,
  // and once the hold has ended promotes them to that relay.
  RotateResult StartRelayPromotions(const networkpolicy::WGConfig& cfg, const Now& now, Duration handshake_window,
                                    Duration stable_window);

  // --- carrying the selection across configurations ---

  // Rotation counters for `next`: each peer stays on the identity it used in
  // `prev` (or, for peers not applied yet, the stored selection), else on the
  // first candidate of the same class, else gets no entry (counter 0).
  std::map<std::string, int64_t> ReconciledRotation(const networkpolicy::WGConfig* prev,
                                                    const networkpolicy::WGConfig* next) const;
  // ResetForNetworkChange for the peers of `cfg` (none without one).
  void ResetForConfig(const networkpolicy::WGConfig* cfg, const std::string& line, const Now& now);

  // --- throughput ---

  // Acts on a throughput verdict about the peer's current candidate: a slow
  // one moves within the class (at most `moves_allowed` times), then, on a
  // stream candidate, asks for a rebuild of its session; a pass confirms or
  // ends a rebuild. `expectation` is what the verdict was judged against.
  std::pair<bool, std::optional<Transition>> RecordThroughputEvidence(const networkpolicy::WGPeer* peer,
                                                                      const ThroughputEvidence& evidence,
                                                                      int moves_allowed, const Expectation& expectation,
                                                                      const Now& now);
  // The requested rebuild itself failed.
  std::optional<Transition> RecordStreamRefreshFailure(const std::string& node_ref, const Now& now);

 private:
  std::pair<bool, std::optional<Transition>> recordSlowStream(const networkpolicy::WGPeer& peer, int f,
                                                              const ThroughputEvidence& evidence, const Now& now);
  std::optional<Transition> recordThroughputPass(const std::string& node_ref, const std::string& identity,
                                                 const ThroughputEvidence& evidence, const Now& now);
};

// A State with every part present: escape holds and the endpoint memory on
// `escape`, relay holds on `relay`, both holds on the monotonic clock.
State NewState(HoldPolicy escape, HoldPolicy relay);

// Candidate helpers.
std::string endpointClass(const networkpolicy::WGPeer& peer, const std::string& candidate);
bool candidateUsable(const networkpolicy::WGPeer& peer, const std::string& candidate);
bool candidateFresh(const networkpolicy::WGPeer& peer, const std::string& candidate, const Now& now);
int64_t candidateExpiry(const networkpolicy::WGPeer& peer, const std::string& candidate);
std::string candidateHost(const std::string& candidate);
// Whether the candidate's TLS (else QUIC) runtime entry is relayed.
bool candidateRelay(const networkpolicy::WGPeer& peer, const std::string& candidate);

// The class of the peer's first direct candidate that is neither UDP nor of
// unknown class; "" when there is none.
std::string preferredClass(const networkpolicy::WGPeer& peer);

// Adds one reconnect to the statistics (no effect on null).
void Reconnected(TransitionStats* stats);

}  // namespace zanthera::clientpath

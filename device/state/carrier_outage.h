#pragma once
// The carrier routes of the userspace transport as the status snapshot
// lists them, and the rule that decides that none of them can get out
// through the current network.
//
//   auto verdict = clientstate::CarrierOutage(snapshot.carriers, core::WallNow());
//   if (verdict.outage) ... verdict.evidence.last_error ...
//
// Pure functions over plain values.

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/err.h"
#include "core/json.h"
#include "core/json_record.h"

namespace zanthera::clientstate {

// Without a failure, carriers that stopped carrying this long ago count as
// an outage.
inline constexpr std::chrono::seconds kCarrierStallOutage{120};

struct CarrierDial {
  std::string route;    // the carrier route's key
  std::string carrier;  // carrier kind: "wg_tls", "wg_quic", ...
  bool connected = false;
  int64_t failures = 0;  // failed dials since the last successful one
  std::string last_error;
  int64_t last_attempt_unix = 0;        // latest failed dial, kept after a success
  int64_t not_carrying_since_unix = 0;  // first failure or disconnection since the last success
  bool operator==(const CarrierDial&) const = default;
};

core::ordered_json EncodeCarrierDial(const CarrierDial& dial);
[[nodiscard]] core::Result<CarrierDial> DecodeCarrierDial(const core::ordered_json& j);
// Reads a carrier's keys from `r` into `out`; the faults are r.Result()'s.
void ReadCarrierDial(core::JSONRecord& r, CarrierDial& out);

struct CarrierOutageVerdict {
  int failed = 0;  // carriers with at least one failed dial
  bool outage = false;
  CarrierDial evidence;  // empty without an outage
};

// No outage when any carrier is connected or the list is empty. Otherwise an
// outage when two or more carriers have failures, or the only carrier has;
// else when the latest not_carrying_since_unix lies 120 s or more before
// now. The evidence is the failing carrier with the latest attempt (a later
// one wins a tie), or without failures the one that stopped carrying last
// (the first wins a tie).
CarrierOutageVerdict CarrierOutage(const std::vector<CarrierDial>& carriers, core::WallTime now);

}  // namespace zanthera::clientstate

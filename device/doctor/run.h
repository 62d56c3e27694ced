#pragma once
// The frame of one device doctor run around its checks: the slow-check
// note, the adjustment for a blocking condition of the device status, the
// final verdict, and the reconnect grace the relay check takes.
//
//   auto start = core::MonoNow();
//   std::optional<Check> c = clientdoctor::AnnotateSlow(rt.TransportCheck(dir, doc), start);
//   auto [checks, applied] = clientdoctor::ApplyPrecondition(std::move(checks), &blocking);
//   clientdoctor::Finalize(response, engine_reached_peer);   // sets healthy
//
// Pure functions of their arguments (AnnotateSlow also reads MonoNow).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "device/doctor/runtime.h"
#include "device/state/conditions.h"
#include "device/state/snapshot.h"

namespace zanthera::agent::v1 {
class DoctorResponse;
}

namespace zanthera::clientdoctor {

// A check that took at least this long shows its time.
inline constexpr auto kSlowCheck = std::chrono::milliseconds(500);

// `c` with " (2.4s)" appended to its detail when kSlowCheck or more passed
// since `start`; none stays none.
std::optional<Check> AnnotateSlow(std::optional<Check> c, core::MonoTime start);

// Whether `name` is one of the checks a blocking condition covers.
bool CoveredByPrecondition(const std::string& name);

// Adjusts `checks` for a blocking condition: its "connection" FAIL replaces
// or joins the list, and the covered checks that FAIL become WARNs noting
// they were not checked. Without `condition` the list comes back unchanged
// with false.
std::pair<std::vector<Check>, bool> ApplyPrecondition(std::vector<Check> checks,
                                                      const clientstate::Condition* condition);

// `checks` with `c` right after the last "account", "session" or
// "identity" check, else at the front.
std::vector<Check> insertAfterAccount(std::vector<Check> checks, Check c);

// The last adjustments and `healthy`: no check FAILs. A FAILed "peer" check
// becomes a WARN when the "engine" check is OK and
// `engine_reached_peer`, that is when the engine's forwarding probe really
// carried traffic to the same Worker the peer check pinged; an OK engine
// check that probed nothing ("no engine expected") softens nothing.
void Finalize(agent::v1::DoctorResponse& response, bool engine_reached_peer);

// True within 60 s after the later of the snapshot's connection and
// configuration times.
bool ReconnectGraceActive(const clientstate::Snapshot* snapshot, core::WallTime now);

}  // namespace zanthera::clientdoctor

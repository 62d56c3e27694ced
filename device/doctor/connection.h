#pragma once
// The doctor's verdict on the connection state the daemon published.
//
//   Check c = clientdoctor::ConnectionCheck(*snapshot, core::WallNow(), clientdoctor::kConnectionGrace);
//   // "reconnecting for 2m5s (trying another network path)"
//
// Pure; thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "device/doctor/runtime.h"
#include "device/state/snapshot.h"

namespace zanthera::clientdoctor {

// How long connecting may last before the check fails.
inline constexpr auto kConnectionGrace = std::chrono::seconds(120);
// A recovery completed at most this long ago is mentioned.
inline constexpr auto kRecentRecovery = std::chrono::seconds(600);

// The phrase users read for a snapshot's connection_reason.
std::string ConnectionReasonPhrase(std::string_view reason);

// "connection": a compatibility error fails it; otherwise the state
// decides (blocked FAIL; connecting and reconnecting WARN, FAIL once they
// have lasted `grace`; connected by its egress health).
Check ConnectionCheck(const clientstate::Snapshot& s, core::WallTime now, std::chrono::seconds grace);

}  // namespace zanthera::clientdoctor

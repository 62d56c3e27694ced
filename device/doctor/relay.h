#pragma once
// The device doctor's relay verdict: do fellow devices of the workspace
// answer through the Worker, which relays traffic between devices? The
// caller pings; these functions choose whom to ping and judge the answers.
//
//   auto [probe, left_out] = clientdoctor::RelayProbeCandidates(candidates, last_seen, now, 3);
//   ... ping each of `probe` ...
//   Check c = clientdoctor::RelayVerdict(answering, silent, left_out, node_refs, platforms, last_seen,
//                                        reason, now, grace);
//
// All maps are keyed by overlay address. Pure functions; thread-safe.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/ip.h"
#include "device/doctor/runtime.h"

namespace zanthera::clientdoctor {

// A device the control plane saw this recently counts as online.
inline constexpr auto kRecentlyOnline = std::chrono::seconds(300);
// At most this many fellow devices are probed in one run.
inline constexpr int kMaxRelayProbes = 3;

using AddrMap = std::map<core::IPAddr, std::string>;
using SeenMap = std::map<core::IPAddr, core::WallTime>;

// One fellow device to probe: its address and when the control plane last
// saw it (the zero time when it reported none).
struct candidate {
  core::IPAddr ip;
  core::WallTime seen{};
};

// The candidates worth probing, at most `limit` (none for a negative one):
// those never seen and those seen less than 300 s ago (a future time is
// recent); the seen ones first, most recent first, then the never seen,
// ties by ascending address. Also the number of candidates not kept.
std::pair<std::vector<core::IPAddr>, int> RelayProbeCandidates(const std::vector<core::IPAddr>& candidates,
                                                               const SeenMap& last_seen, core::WallTime now, int limit);

// "relay": OK when any device answered; otherwise decided by which silent
// devices were recently online, their platform, the liveness `reason`
// (non-empty when the device list was unavailable) and the reconnect
// `grace`.
Check RelayVerdict(std::vector<core::IPAddr> answering, std::vector<core::IPAddr> silent, int not_probed,
                   const AddrMap& node_refs, const AddrMap& platforms, const SeenMap& last_seen,
                   const std::string& reason, core::WallTime now, bool grace);

}  // namespace zanthera::clientdoctor

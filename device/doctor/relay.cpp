/*
 * Picks the fellow devices worth pinging and turns the ping results into a single "relay" check.
 * The caller pings between the two steps and hands the left-out count from RelayProbeCandidates to
 * RelayVerdict as not_probed. Both steps share the recency test, so a device too stale to be
 * probed cannot cause a warning either. One answer is enough for OK; silence becomes a warning
 * only for a recently seen device not recorded as Windows, outside the grace window.
 */
#include "device/doctor/relay.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/format.h"

namespace zanthera::clientdoctor {

namespace {

using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// The bound is strict: a device seen 299 s ago is recent, one seen exactly 300 s ago is not.
bool Recent(core::WallTime seen, core::WallTime now) { return now - seen < kRecentlyOnline; }

// A missing entry reads as an empty string, so a device with no known platform is not taken for
// Windows.
std::string Lookup(const AddrMap& m, const core::IPAddr& ip) {
  auto it = m.find(ip);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::pair<std::vector<core::IPAddr>, int> RelayProbeCandidates(const std::vector<core::IPAddr>& candidates,
                                                               const SeenMap& last_seen, core::WallTime now,
                                                               int limit) {
  std::vector<candidate> kept;
  for (const auto& ip : candidates) {
    auto it = last_seen.find(ip);
    if (it == last_seen.end()) {
      // The zero time marks a never-seen device; the sort below relies on it to place such devices
      // last.
      kept.push_back({ip, {}});
    } else if (Recent(it->second, now)) {
      kept.push_back({ip, it->second});
    }
  }
  const core::WallTime never{};
  // std::sort is not stable, so the address tie-break is what keeps the choice independent of the
  // input order.
  std::sort(kept.begin(), kept.end(), [&](const candidate& a, const candidate& b) {
    bool a_seen = a.seen != never, b_seen = b.seen != never;
    if (a_seen != b_seen) return a_seen;
    if (a.seen != b.seen) return a.seen > b.seen;
    return a.ip < b.ip;
  });
  // The sign is tested before the cast: -1 converted to size_t would be huge and let every kept
  // device through.
  size_t n = limit < 0 ? 0 : std::min(kept.size(), static_cast<size_t>(limit));
  std::vector<core::IPAddr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(kept[i].ip);
  // Counts stale devices as well as those cut by the limit: five candidates with three chosen give
  // 2.
  const int left_out = static_cast<int>(candidates.size() - out.size());
  return {std::move(out), left_out};
}

Check RelayVerdict(std::vector<core::IPAddr> answering, std::vector<core::IPAddr> silent, int not_probed,
                   const AddrMap& node_refs, const AddrMap& platforms, const SeenMap& last_seen,
                   const std::string& reason, core::WallTime now, bool grace) {
  // Sorting makes the address named in the detail independent of the order in which pings
  // finished; `recent` below inherits the order of `silent`.
  std::sort(answering.begin(), answering.end());
  std::sort(silent.begin(), silent.end());
  if (!answering.empty()) {
    std::string detail =
        answering.size() == 1
            ? fmt::format("{} answers through the worker relay", answering[0].String())
            : fmt::format("{} (+{} more) answer through the worker relay", answering[0].String(), answering.size() - 1);
    if (!silent.empty()) detail += fmt::format("; {} fellow device(s) stayed silent (likely offline)", silent.size());
    if (not_probed > 0) detail += fmt::format("; {} not probed", not_probed);
    return MakeCheck("relay", CHECK_STATUS_OK, std::move(detail));
  }
  std::vector<core::IPAddr> recent;
  for (const auto& ip : silent) {
    auto it = last_seen.find(ip);
    if (it != last_seen.end() && Recent(it->second, now)) recent.push_back(ip);
  }
  // The liveness reason matters only here: once a silent device is known to be recent, the verdict
  // rests on that device instead.
  if (recent.empty()) {
    if (reason.empty()) {
      return MakeCheck("relay", CHECK_STATUS_OK, "no fellow device has been online lately; nothing to relay right now");
    }
    return MakeCheck("relay", CHECK_STATUS_OK,
                     "no fellow device answered through the relay; they may simply be offline (device liveness "
                     "unavailable: " +
                         reason + ")",
                     "`zanthera devices` lists them; if one should be online, run doctor on it");
  }
  auto not_windows = std::find_if(recent.begin(), recent.end(), [&](const core::IPAddr& ip) {
    return core::ToLowerASCII(Lookup(platforms, ip)) != "windows";
  });
  // All recent devices are Windows; `recent` is not empty here, so recent[0] exists.
  if (not_windows == recent.end()) {
    return MakeCheck("relay", CHECK_STATUS_OK,
                     fmt::format("{} ({}) is online but did not answer ping through the relay; Windows filters ICMP on "
                                 "its tunnel adapter by default, so the relay is very likely fine and TCP/UDP traffic "
                                 "is unaffected",
                                 recent[0].String(), Lookup(node_refs, recent[0])),
                     "if a service on it is actually unreachable, confirm forwarding on the worker (`zanthera ssh`, "
                     "then `zanthera doctor`: its relay check reads ip_forward)");
  }
  // Reached only with a silent, recent device not recorded as Windows, so grace softens just the
  // warning below and leaves the earlier outcomes alone.
  if (grace) {
    return MakeCheck("relay", CHECK_STATUS_OK,
                     "device relay via the Worker is being rechecked after reconnect; recently online fellow devices "
                     "have not answered yet",
                     "this is the normal reconnect/configuration grace window; re-run doctor if device-to-device "
                     "traffic is still unavailable in a minute");
  }
  // at() finds its key because `recent` holds only addresses present in last_seen. A last-seen
  // time 20 s in the future would give -20 s, which the next line raises to 0.
  auto ago = std::chrono::round<std::chrono::seconds>(now - last_seen.at(*not_windows));
  ago = std::max(ago, std::chrono::seconds(0));
  return MakeCheck("relay", CHECK_STATUS_WARN,
                   fmt::format("{} ({}) was talking to the control plane {} ago but does not answer through the relay",
                               not_windows->String(), Lookup(node_refs, *not_windows), core::FormatDuration(ago)),
                   "one of: that device filters ping on its tunnel adapter (Windows does by default), its own tunnel "
                   "is down, or the worker does not forward between devices — the worker's doctor settles the last "
                   "one (`zanthera ssh`, then `zanthera doctor`: its relay check reads ip_forward)");
}

}  // namespace zanthera::clientdoctor

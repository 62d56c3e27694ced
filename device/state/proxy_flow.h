#pragma once
// Outcomes of the flows that leave through the Internet exit: the counters
// the exit server keeps, the summary it publishes in the status snapshot, and
// the hourly history of the last day kept in proxy-flow-history.json.
//
//   clientstate::ProxyFlowCounters live;                 // the exit server's, under its lock
//   bool path_failed = live.Record(false, connected, "connection_timeout");
//
//   auto store = clientstate::ProxyFlowHistoryStore(state_dir, clientstatefile::Prepare(path));
//   auto history = store.Load();                          // at daemon start
//   if (history.Record(core::WallNow(), live)) (void)store.Save(history);
//
// Every flow adds 1 to Attempts and to one of Successes and Failures; every
// failure adds 1 to exactly one of the eight classes. Path failures (the way
// out from this network failed): Denied, NetworkUnreachable,
// ConnectionTimeout. Destination failures: HostUnreachable,
// ConnectionRefused, DestinationTimeout, Unavailable. WhileDisconnected is
// neither. The records are plain values without locks of their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/err.h"
#include "core/json.h"
#include "core/json_record.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientstate {

inline constexpr char kProxyFlowHistoryFile[] = "proxy-flow-history.json";
// The history keeps the current hour and the 23 before it.
inline constexpr int kProxyFlowHistoryHours = 24;

// Whether a failure class means the way out from this network failed:
// "denied", "connection_timeout" and "network_unreachable".
bool PathFailureKind(std::string_view failure_class);

struct ProxyFlowCounters {
  uint64_t Attempts = 0;
  uint64_t Successes = 0;
  uint64_t Failures = 0;
  uint64_t Denied = 0;
  uint64_t NetworkUnreachable = 0;
  uint64_t HostUnreachable = 0;
  uint64_t ConnectionRefused = 0;
  uint64_t ConnectionTimeout = 0;
  uint64_t DestinationTimeout = 0;
  uint64_t Unavailable = 0;
  uint64_t WhileDisconnected = 0;

  // Counts one ended flow. A failure while not connected counts only as
  // WhileDisconnected; a failure class outside the list (also "") counts as
  // Unavailable. Returns whether it was a path failure.
  bool Record(bool success, bool connected, std::string_view failure_class);
  // Adds each counter of `other`.
  void Add(const ProxyFlowCounters& other);
  // The per-counter difference of cumulative totals against `previous`; a
  // counter below its previous value means the source restarted, and then
  // the difference is the current value.
  ProxyFlowCounters Sub(const ProxyFlowCounters& previous) const;
  bool Empty() const { return Attempts == 0; }
  uint64_t PathFailures() const { return NetworkUnreachable + ConnectionTimeout + Denied; }
  uint64_t DestinationFailures() const {
    return HostUnreachable + ConnectionRefused + DestinationTimeout + Unavailable;
  }

  bool operator==(const ProxyFlowCounters&) const = default;
};

// One UTC-aligned hour of the history.
struct ProxyFlowHour : ProxyFlowCounters {
  int64_t HourStartUnix = 0;
  bool operator==(const ProxyFlowHour&) const = default;
};

// The exit server's summary of its recent-flow window (`proxy_flows` of the
// status snapshot).
struct ProxyFlowSummary : ProxyFlowCounters {
  int64_t WindowSeconds = 0;
  int64_t LastSuccessUnix = 0;
  int64_t LastFailureUnix = 0;
  int64_t LastPathFailureUnix = 0;
  std::string LastFailure;
  uint64_t DistinctPathFailures = 0;
  bool operator==(const ProxyFlowSummary&) const = default;
};

// Hours sorted by HourStartUnix ascending, at most 24, no hour twice;
// Observed holds the cumulative totals seen at the last Record.
struct ProxyFlowHistory {
  std::vector<ProxyFlowHour> Hours;
  ProxyFlowCounters Observed;

  // Adds what the cumulative totals grew by since the last call to the
  // bucket of now's hour and drops hours older than the 23 before it.
  // Returns whether the history changed and must be saved.
  bool Record(core::WallTime now, const ProxyFlowCounters& cumulative);
  // The sum of all hours.
  ProxyFlowCounters Total() const;

  bool operator==(const ProxyFlowHistory&) const = default;
};

// The counter keys, appended to `j` in their order: attempts, successes and
// failures always, the classes only when not 0.
void EncodeCountersInto(core::ordered_json& j, const ProxyFlowCounters& c);
core::ordered_json EncodeProxyFlowSummary(const ProxyFlowSummary& s);
core::ordered_json EncodeProxyFlowHistory(const ProxyFlowHistory& h);
// Strict decoders: a value of the wrong type fails the record.
[[nodiscard]] core::Result<ProxyFlowSummary> DecodeProxyFlowSummary(const core::ordered_json& j);
// Reads the summary's keys from `r` into `out`; the faults are r.Result()'s.
void ReadProxyFlowSummary(core::JSONRecord& r, ProxyFlowSummary& out);
[[nodiscard]] core::Result<ProxyFlowHistory> DecodeProxyFlowHistory(std::string_view text);

// proxy-flow-history.json in the state directory. A value without state;
// the daemon's main loop is its only writer.
class ProxyFlowHistoryStore {
 public:
  explicit ProxyFlowHistoryStore(std::string state_dir, securefile::Prepare prepare = nullptr)
      : dir_(std::move(state_dir)), prepare_(std::move(prepare)) {}

  std::string Path() const { return dir_ + "/" + kProxyFlowHistoryFile; }

  // The stored hours for a daemon that is starting: a missing or undecodable
  // file gives an empty history. Observed always starts at zero, because the
  // new process's exit server counts from zero; keeping the previous
  // process's totals would make the first records count the wrong amounts.
  ProxyFlowHistory Load() const;

  // Compact JSON and a newline, replaced atomically (0600, prepare hook).
  [[nodiscard]] core::Result<void> Save(const ProxyFlowHistory& history) const;

 private:
  std::string dir_;
  securefile::Prepare prepare_;
};

}  // namespace zanthera::clientstate

/*
 * Counts the outcomes of proxy attempts, spreads them over hourly buckets and converts both to and
 * from JSON. One table of counters drives adding, subtracting, encoding and decoding. The history
 * is fed cumulative counters: it subtracts the values it saw last, adds the difference to the
 * bucket of the current hour and drops buckets that are too old. Its buckets must stay in
 * ascending order with one per hour, which recording keeps up and decoding restores. The store
 * loads and saves that history as a file.
 */
#include "device/state/proxy_flow.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zanthera::clientstate {

namespace {

constexpr int64_t kHour = 3600;

// The counters with their JSON keys, in their order. The first three are
// always written.
using CounterField = std::pair<const char*, uint64_t ProxyFlowCounters::*>;
// A new counter needs an entry here, or Add, Sub and the JSON code pass over it. The order matters
// too: EncodeCountersInto picks the always-written counters by index, so an entry inserted among
// the first three pushes one of them out.
constexpr std::array<CounterField, 11> kCounterFields{{
    {"attempts", &ProxyFlowCounters::Attempts},
    {"successes", &ProxyFlowCounters::Successes},
    {"failures", &ProxyFlowCounters::Failures},
    {"denied", &ProxyFlowCounters::Denied},
    {"network_unreachable", &ProxyFlowCounters::NetworkUnreachable},
    {"host_unreachable", &ProxyFlowCounters::HostUnreachable},
    {"connection_refused", &ProxyFlowCounters::ConnectionRefused},
    {"connection_timeout", &ProxyFlowCounters::ConnectionTimeout},
    {"destination_timeout", &ProxyFlowCounters::DestinationTimeout},
    {"unavailable", &ProxyFlowCounters::Unavailable},
    {"while_disconnected", &ProxyFlowCounters::WhileDisconnected},
}};
constexpr size_t kAlwaysWritten = 3;

// Rounds down to the start of the hour, also before 1970. Division truncates toward zero, so -1
// gives quotient 0 and remainder -1; the correction makes the quotient -1 and the result -3600.
// For 7300 the result is 7200.
int64_t HourOf(int64_t unix) {
  int64_t q = unix / kHour;
  if (unix % kHour < 0) --q;
  return q * kHour;
}

// Problems with a field are not returned here; the caller has to check the record's Result()
// afterwards.
void DecodeCounters(core::JSONRecord& f, ProxyFlowCounters& c) {
  for (const auto& [key, member] : kCounterFields) f.Uint(key, c.*member);
}

// Keeps the current hour and the 23 before it, at most 24 buckets.
bool Prune(std::vector<ProxyFlowHour>& hours, core::WallTime now) {
  const size_t before = hours.size();
  const int64_t oldest = HourOf(core::UnixSeconds(now)) - (kProxyFlowHistoryHours - 1) * kHour;
  std::erase_if(hours, [&](const ProxyFlowHour& h) { return h.HourStartUnix < oldest; });
  // Buckets dated after `now`, as left behind when the clock is set back, pass the age test, so
  // the count is limited as well. Erasing from the front removes the oldest only because the
  // buckets are in ascending order.
  if (hours.size() > kProxyFlowHistoryHours) {
    hours.erase(hours.begin(), hours.end() - kProxyFlowHistoryHours);
  }
  return hours.size() != before;
}

}  // namespace

bool PathFailureKind(std::string_view failure_class) {
  return failure_class == "denied" || failure_class == "connection_timeout" || failure_class == "network_unreachable";
}

// Returns true only for a failure while connected whose class satisfies PathFailureKind. Attempts
// grows by the same amount as Successes and Failures together, and each failure adds to exactly
// one of the remaining counters.
bool ProxyFlowCounters::Record(bool success, bool connected, std::string_view failure_class) {
  ++Attempts;
  if (success) {
    ++Successes;
    return false;
  }
  ++Failures;
  // While disconnected the failure class is ignored, so such failures do not distort the counters
  // by class.
  if (!connected) {
    ++WhileDisconnected;
    return false;
  }
  if (failure_class == "denied") {
    ++Denied;
  } else if (failure_class == "network_unreachable") {
    ++NetworkUnreachable;
  } else if (failure_class == "host_unreachable") {
    ++HostUnreachable;
  } else if (failure_class == "connection_refused") {
    ++ConnectionRefused;
  } else if (failure_class == "connection_timeout") {
    ++ConnectionTimeout;
  } else if (failure_class == "destination_timeout") {
    ++DestinationTimeout;
  } else {
    // Takes in any class not named above, the empty one included, so no failure goes uncounted.
    ++Unavailable;
  }
  return PathFailureKind(failure_class);
}

void ProxyFlowCounters::Add(const ProxyFlowCounters& other) {
  for (const auto& [key, member] : kCounterFields) this->*member += other.*member;
}

ProxyFlowCounters ProxyFlowCounters::Sub(const ProxyFlowCounters& previous) const {
  ProxyFlowCounters d;
  for (const auto& [key, member] : kCounterFields) {
    const uint64_t cur = this->*member;
    const uint64_t prev = previous.*member;
    // A value below the previous one means the counter started again, so all of it is new: 10 then
    // 12 gives 2, but 10 then 3 gives 3. This also keeps the unsigned subtraction from wrapping.
    d.*member = cur < prev ? cur : cur - prev;
  }
  return d;
}

bool ProxyFlowHistory::Record(core::WallTime now, const ProxyFlowCounters& cumulative) {
  const ProxyFlowCounters diff = cumulative.Sub(Observed);
  // Updated before the early return on purpose. If the counters restart at 0 the difference is
  // empty, yet the new base must be kept: a later 12 then counts as 12 and not as 2 above an old
  // 10.
  Observed = cumulative;
  // Without new counts, time alone can still push buckets out of the window; the result says
  // whether that happened.
  if (diff.Empty()) return Prune(Hours, now);

  const int64_t hour = HourOf(core::UnixSeconds(now));
  auto it = std::find_if(Hours.begin(), Hours.end(), [&](const ProxyFlowHour& h) { return h.HourStartUnix == hour; });
  if (it != Hours.end()) {
    it->Add(diff);
  } else {
    ProxyFlowHour bucket;
    // Assigns only the counter part of the bucket; its hour is set separately.
    static_cast<ProxyFlowCounters&>(bucket) = diff;
    bucket.HourStartUnix = hour;
    // Finds the first later bucket, so the order holds even if the clock went back and the new
    // hour belongs before existing ones.
    auto pos = std::upper_bound(Hours.begin(), Hours.end(), hour,
                                [](int64_t h, const ProxyFlowHour& b) { return h < b.HourStartUnix; });
    Hours.insert(pos, bucket);
  }
  Prune(Hours, now);
  return true;
}

// Sums the buckets as they stand and prunes nothing, so hours that have expired since the last
// Record are still included.
ProxyFlowCounters ProxyFlowHistory::Total() const {
  ProxyFlowCounters sum;
  for (const auto& h : Hours) sum.Add(h);
  return sum;
}

void EncodeCountersInto(core::ordered_json& j, const ProxyFlowCounters& c) {
  for (size_t i = 0; i < kCounterFields.size(); ++i) {
    const auto& [key, member] = kCounterFields[i];
    if (i < kAlwaysWritten || c.*member != 0) j[key] = c.*member;
  }
}

core::ordered_json EncodeProxyFlowSummary(const ProxyFlowSummary& s) {
  core::ordered_json j = core::ordered_json::object();
  j["window_seconds"] = s.WindowSeconds;
  EncodeCountersInto(j, s);
  // Zero times and an empty failure text mean "none" and are left out.
  if (s.LastSuccessUnix != 0) j["last_success_unix"] = s.LastSuccessUnix;
  if (s.LastFailureUnix != 0) j["last_failure_unix"] = s.LastFailureUnix;
  if (s.LastPathFailureUnix != 0) j["last_path_failure_unix"] = s.LastPathFailureUnix;
  if (!s.LastFailure.empty()) j["last_failure"] = s.LastFailure;
  if (s.DistinctPathFailures != 0) j["distinct_path_failures"] = s.DistinctPathFailures;
  return j;
}

core::Result<ProxyFlowSummary> DecodeProxyFlowSummary(const core::ordered_json& j) {
  if (!j.is_object()) return core::Fail("proxy flows: not an object");
  ProxyFlowSummary s;
  core::JSONRecord f(j);
  ReadProxyFlowSummary(f, s);
  ZA_RETURN_IF_ERROR(f.Result());
  return s;
}

void ReadProxyFlowSummary(core::JSONRecord& f, ProxyFlowSummary& s) {
  f.Int("window_seconds", s.WindowSeconds);
  DecodeCounters(f, s);
  f.Int("last_success_unix", s.LastSuccessUnix);
  f.Int("last_failure_unix", s.LastFailureUnix);
  f.Int("last_path_failure_unix", s.LastPathFailureUnix);
  f.String("last_failure", s.LastFailure);
  f.Uint("distinct_path_failures", s.DistinctPathFailures);
}

core::ordered_json EncodeProxyFlowHistory(const ProxyFlowHistory& h) {
  core::ordered_json j = core::ordered_json::object();
  if (!h.Hours.empty()) {
    core::ordered_json hours = core::ordered_json::array();
    for (const auto& b : h.Hours) {
      core::ordered_json e = core::ordered_json::object();
      e["hour_start_unix"] = b.HourStartUnix;
      EncodeCountersInto(e, b);
      hours.push_back(std::move(e));
    }
    j["hours"] = std::move(hours);
  }
  core::ordered_json observed = core::ordered_json::object();
  EncodeCountersInto(observed, h.Observed);
  j["observed"] = std::move(observed);
  return j;
}

core::Result<ProxyFlowHistory> DecodeProxyFlowHistory(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(auto j, core::ParseJSON(text));
  if (!j.is_object()) return core::Fail("proxy flow history: not an object");
  ProxyFlowHistory h;
  core::JSONRecord f(j);
  // Each bucket has its own record, and its errors are checked before it is kept, so one bad
  // bucket fails the whole decode.
  for (auto& bf : f.ObjectList("hours")) {
    ProxyFlowHour b;
    bf.Int("hour_start_unix", b.HourStartUnix);
    DecodeCounters(bf, b);
    ZA_RETURN_IF_ERROR(bf.Result());
    h.Hours.push_back(b);
  }
  if (auto observed = f.Object("observed")) {
    DecodeCounters(*observed, h.Observed);
    ZA_RETURN_IF_ERROR(observed->Result());
  }
  ZA_RETURN_IF_ERROR(f.Result());
  // A hand-edited or foreign file must not break the ordering the history
  // relies on: sort it and keep one bucket per hour.
  std::stable_sort(h.Hours.begin(), h.Hours.end(),
                   [](const ProxyFlowHour& a, const ProxyFlowHour& b) { return a.HourStartUnix < b.HourStartUnix; });
  // The index stays put after a merge because the next bucket has moved into its place. Three
  // buckets of one hour thus fold into the first.
  for (size_t i = 1; i < h.Hours.size();) {
    if (h.Hours[i].HourStartUnix == h.Hours[i - 1].HourStartUnix) {
      h.Hours[i - 1].Add(h.Hours[i]);
      h.Hours.erase(h.Hours.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // No current time is at hand here, so only the count is limited; the next Record applies the age
  // limit.
  if (h.Hours.size() > kProxyFlowHistoryHours) {
    h.Hours.erase(h.Hours.begin(), h.Hours.end() - kProxyFlowHistoryHours);
  }
  return h;
}

// A file that can't be read or decoded yields an empty history instead of an error.
ProxyFlowHistory ProxyFlowHistoryStore::Load() const {
  ProxyFlowHistory h;
  if (auto text = securefile::ReadFile(Path())) {
    if (auto decoded = DecodeProxyFlowHistory(*text)) h = std::move(*decoded);
  }
  // Drops the saved base, so the first Record after loading counts the cumulative values it is
  // given in full.
  h.Observed = ProxyFlowCounters{};
  return h;
}

// Unlike Load, this hands a failure back to the caller. Mode 0600 keeps the file readable and
// writable by its owner only.
core::Result<void> ProxyFlowHistoryStore::Save(const ProxyFlowHistory& history) const {
  return securefile::AtomicWriteFile(Path(), core::EncodeJSONCompact(EncodeProxyFlowHistory(history)) + "\n", 0600,
                                     prepare_);
}

}  // namespace zanthera::clientstate

/*
 * Keeps a locked record of how one carrier's dials go, and builds carriers by looking a profile up
 * in process-wide factory tables. Dial and session events change the record under its mutex, and
 * snapshot copies it out as one consistent report. Generation numbers let reports from replaced
 * sessions be dropped. Both tables share one mutex, which is held for the lookup but not while a
 * factory runs.
 */
#include "device/tunnel/carriers/carrier.h"

#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"
#include "device/tunnel/carriers/carrier_profiles.h"

namespace zanthera::zantheraclient {

namespace {

constexpr std::string_view kDefaultStreamProfile = "stls-go-v1";
constexpr std::string_view kDefaultDatagramProfile = "hy2-salamander-v1";

// The tables are filled at program start and replaced by tests before their
// threads start, so lookups need no lock of their own beyond this one.
std::mutex& TablesMu() {
  static std::mutex mu;
  return mu;
}
StreamCarrierFactories& StreamTable() {
  // Filled on first use, which happens with TablesMu held by the caller; the profile function must
  // therefore not register or build carriers, since the mutex is not recursive.
  static StreamCarrierFactories table = ProfileStreamFactories();
  return table;
}
DatagramCarrierFactories& DatagramTable() {
  static DatagramCarrierFactories table = ProfileDatagramFactories();
  return table;
}

int64_t UnixOrZero(core::WallTime t) { return t == core::WallTime{} ? 0 : core::UnixSeconds(t); }

}  // namespace

void carrierDialState::describe(std::string kind, std::string name) {
  std::lock_guard lock(mu_);
  kind_ = std::move(kind);
  name_ = std::move(name);
}

void carrierDialState::dialFailed(const core::Err& err) {
  const std::string text = err.Message();
  bool differs = false;
  std::string kind, name;
  int64_t failures = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = core::WallNow();
    // Must precede the assignment to lastErr_. Failures with texts A, A, B log attempts 1 and 3,
    // while the count still reaches 3.
    differs = text != lastErr_;
    failures_ += 1;
    lastErr_ = text;
    lastAt_ = now;
    connected_ = false;
    // Only the first failure of an outage sets this: failures at 10:00 and 10:01 leave 10:00.
    if (stalledAt_ == core::WallTime{}) stalledAt_ = now;
    kind = kind_;
    name = name_;
    failures = failures_;
  }
  if (differs) core::Logf("carrier {} {}: dial failed (attempt {}): {}", kind, name, failures, text);
}

void carrierDialState::dialSucceededForGeneration(uint64_t generation, bool checked) {
  int64_t old = 0;
  std::string kind, name;
  {
    std::lock_guard lock(mu_);
    // With generation 5 recorded, a checked 4 changes nothing, while 5 and 6 are accepted.
    // Unchecked reports leave generation_ alone.
    if (checked && generation < generation_) return;  // a late report of an older session
    if (checked) generation_ = generation;
    old = failures_;
    failures_ = 0;
    // Clearing the text makes the next failure log again, even with the same words as before.
    // lastAt_ stays, so a snapshot still shows when the last failure was.
    lastErr_.clear();
    connected_ = true;
    stalledAt_ = {};
    kind = kind_;
    name = name_;
  }
  if (old > 0) core::Logf("carrier {} {}: connected after {} failed attempts", kind, name, old);
}

void carrierDialState::goneLocked(uint64_t generation, bool checked, bool restart_stall) {
  // Needs an exact match, unlike the success path: with 5 recorded, a checked 4 or 6 leaves the
  // state untouched.
  if (checked && generation != generation_) return;
  connected_ = false;
  if (restart_stall || stalledAt_ == core::WallTime{}) stalledAt_ = core::WallNow();
}

void carrierDialState::disconnectedForGeneration(uint64_t generation, bool checked) {
  std::lock_guard lock(mu_);
  goneLocked(generation, checked, false);
}

void carrierDialState::underlayChangedForGeneration(uint64_t generation, bool checked) {
  std::lock_guard lock(mu_);
  goneLocked(generation, checked, true);
}

clientstate::CarrierDial carrierDialState::snapshot(const std::string& route) const {
  std::lock_guard lock(mu_);
  return clientstate::CarrierDial{
      .route = route,
      .carrier = kind_,
      .connected = connected_,
      .failures = failures_,
      .last_error = lastErr_,
      .last_attempt_unix = UnixOrZero(lastAt_),
      .not_carrying_since_unix = UnixOrZero(stalledAt_),
  };
}

core::Result<std::shared_ptr<streamCarrier>> newStreamCarrier(const WGTLSConfig& cfg) {
  const std::string_view profile = cfg.ProfileID.empty() ? kDefaultStreamProfile : std::string_view(cfg.ProfileID);
  streamCarrierFactory factory;
  {
    std::lock_guard lock(TablesMu());
    auto it = StreamTable().find(profile);
    // Copied so that the call below can run unlocked and survives a concurrent replacement of the
    // entry.
    if (it != StreamTable().end()) factory = it->second;
  }
  // Also catches a profile registered with an empty function.
  if (!factory)
    return core::Fail(fmt::format("wghybrid: no stream carrier factory for profile {}", core::Quote(profile)));
  return factory(cfg);
}

core::Result<std::shared_ptr<datagramCarrier>> newDatagramCarrier(const WGQUICConfig& cfg) {
  const std::string_view profile = cfg.ProfileID.empty() ? kDefaultDatagramProfile : std::string_view(cfg.ProfileID);
  datagramCarrierFactory factory;
  {
    std::lock_guard lock(TablesMu());
    auto it = DatagramTable().find(profile);
    if (it != DatagramTable().end()) factory = it->second;
  }
  if (!factory)
    return core::Fail(fmt::format("wghybrid: no datagram carrier factory for profile {}", core::Quote(profile)));
  return factory(cfg);
}

void RegisterStreamCarrier(std::string profile, streamCarrierFactory factory) {
  std::lock_guard lock(TablesMu());
  StreamTable()[std::move(profile)] = std::move(factory);
}

void RegisterDatagramCarrier(std::string profile, datagramCarrierFactory factory) {
  std::lock_guard lock(TablesMu());
  DatagramTable()[std::move(profile)] = std::move(factory);
}

ScopedCarrierFactories::ScopedCarrierFactories(StreamCarrierFactories streams, DatagramCarrierFactories datagrams) {
  std::lock_guard lock(TablesMu());
  // If nothing used the table yet, this first fills it with the profile defaults, so those are
  // what gets saved.
  saved_streams_ = std::exchange(StreamTable(), std::move(streams));
  saved_datagrams_ = std::exchange(DatagramTable(), std::move(datagrams));
}

// Drops anything registered while this object lived. Nested instances must end in reverse order,
// or an outer table set is restored too early.
ScopedCarrierFactories::~ScopedCarrierFactories() {
  std::lock_guard lock(TablesMu());
  StreamTable() = std::move(saved_streams_);
  DatagramTable() = std::move(saved_datagrams_);
}

}  // namespace zanthera::zantheraclient

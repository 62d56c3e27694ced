/*
 * Keeps a start attempt as one compact JSON file that several processes can update in turn.
 * Advance and Fail read the stored record, change it in memory and write it back whole through
 * WriteRecord, while Begin writes without reading. Every write stamps the calling process's pid,
 * which ClearOwned compares before removing the file. The age of the last update decides whether a
 * record is continued or replaced.
 */
#include "device/daemon/start_attempt.h"

#include <unistd.h>

#include "core/json.h"
#include "core/json_record.h"
#include "device/daemon/artifacts.h"

namespace zanthera::clientdaemon {

namespace {

// Empty strings and a false failed flag are left out; the pid and both times are always written.
std::string Encode(const StartAttempt& r) {
  core::ordered_json j;
  j["pid"] = r.pid;
  j["started_at_unix"] = r.started_at_unix;
  j["updated_at_unix"] = r.updated_at_unix;
  if (!r.phase.empty()) j["phase"] = r.phase;
  if (r.failed) j["failed"] = true;
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.reason.empty()) j["reason"] = r.reason;
  return core::EncodeJSONCompact(j);
}

[[nodiscard]] core::Result<StartAttempt> Decode(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(auto j, core::ParseJSON(text));
  if (!j.is_object()) return core::Fail("start attempt: not an object");
  StartAttempt r;
  core::JSONRecord f(j);
  f.Int("pid", r.pid);
  f.Int("started_at_unix", r.started_at_unix);
  f.Int("updated_at_unix", r.updated_at_unix);
  f.String("phase", r.phase);
  f.Bool("failed", r.failed);
  f.String("message", r.message);
  f.String("reason", r.reason);
  ZA_RETURN_IF_ERROR(f.Result());
  return r;
}

}  // namespace

bool StartAttempt::Stale(core::WallTime now) const {
  // The comparison is strict: a record updated at 1000 is fresh at 1300 and stale at 1301. An
  // update time later than now gives a negative age and counts as fresh.
  return core::UnixSeconds(now) - updated_at_unix > kStartAttemptStaleSeconds;
}

core::Result<void> StartAttemptStore::WriteRecord(const StartAttempt& record) const {
  return dir_.AtomicWriteWith(kStartAttemptFile, Encode(record), 0600, prepare_);
}

core::Result<void> StartAttemptStore::Begin(core::WallTime now, const StartPhase& phase) const {
  int64_t t = core::UnixSeconds(now);
  return WriteRecord(StartAttempt{.pid = ::getpid(), .started_at_unix = t, .updated_at_unix = t, .phase = phase});
}

core::Result<void> StartAttemptStore::Advance(core::WallTime now, const StartPhase& phase) const {
  auto current = Read();
  if (!current || current->failed || current->Stale(now)) return Begin(now, phase);
  // Taking over the pid means ClearOwned with the previous writer's pid no longer matches.
  current->pid = ::getpid();
  current->updated_at_unix = core::UnixSeconds(now);
  current->phase = phase;
  return WriteRecord(*current);
}

core::Result<void> StartAttemptStore::Fail(core::WallTime now, const std::string& message,
                                           const std::string& reason) const {
  auto current = Read();
  StartAttempt base;
  // A fresh record lends its start time and phase to the failure; otherwise the phase stays empty.
  if (current && !current->Stale(now)) {
    base = *current;
  } else {
    base.started_at_unix = core::UnixSeconds(now);
  }
  // A generic failure must not hide the specific one another process saw.
  if (reason.empty() && base.failed && !base.reason.empty() && base.pid != ::getpid()) return core::Ok();
  base.pid = ::getpid();
  base.updated_at_unix = core::UnixSeconds(now);
  base.failed = true;
  base.message = message;
  base.reason = reason;
  return WriteRecord(base);
}

bool StartAttemptStore::ClearOwned(pid_t pid) const {
  auto text = dir_.ReadFile(kStartAttemptFile);
  if (!text) return false;
  auto record = Decode(*text);
  if (!record || record->pid < 1 || record->pid != pid) return false;
  // Passes the exact text that was checked, not a re-encoded record, as the contents to match.
  return RemoveArtifactIfContents(dir_, kStartAttemptFile, *text);
}

std::optional<StartAttempt> StartAttemptStore::Read() const {
  auto text = dir_.ReadFile(kStartAttemptFile);
  if (!text) return std::nullopt;
  auto record = Decode(*text);
  if (!record || record->pid < 1) return std::nullopt;
  return *record;
}

}  // namespace zanthera::clientdaemon

/*
 * Words a Worker's storage protection, backup evidence and resource limits as short lines of text.
 * Ages take two steps: AgeOf measures a Unix stamp against the caller's `now`, and FormatAge puts
 * the distance into units. BackupLine builds its ages this way, and no function here reads a
 * clock, so equal input gives equal text.
 */
#include "worker/contract/workercontract.h"

#include <vector>

#include <fmt/format.h>

namespace zanthera::workercontract {

std::string FormatAge(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  // Raised before the units are chosen, or -5min would pass the one-hour test and print as "-5m".
  if (age < nanoseconds::zero()) age = nanoseconds::zero();
  const auto minutes = duration_cast<std::chrono::minutes>(age).count();
  if (age < 1h) return fmt::format("{}m", minutes);
  // 47h59m59s counts 2879 whole minutes: 2879 / 60 = 47 and 2879 % 60 = 59, so "47h59m". From 48h
  // on the minutes are dropped and hours are split by 24.
  if (age < 48h) return fmt::format("{}h{}m", minutes / 60, minutes % 60);
  const auto hours = minutes / 60;
  return fmt::format("{}d{}h", hours / 24, hours % 24);
}

std::string AgeOf(int64_t unix_seconds, std::chrono::system_clock::time_point now) {
  if (unix_seconds <= 0) return "never";
  // In whole seconds: an instant the agent reports far in the future would
  // overflow a time point of nanoseconds.
  const int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t age = now_seconds - unix_seconds;  // no overflow: both are positive
  // Raised to 0 here although FormatAge does so too: its parameter is in nanoseconds, and seconds
  // far below zero would overflow in that conversion, before its own check runs.
  return FormatAge(std::chrono::seconds(age < 0 ? 0 : age)) + " ago";
}

std::string StorageLine(const v1::WorkerProductContract& contract) {
  switch (contract.data().storage_protection()) {
    case v1::WORKER_STORAGE_PROTECTION_LEGACY_HOST_STORAGE:
      return "Home uses legacy host storage; per-Worker encryption at rest is not active.";
    case v1::WORKER_STORAGE_PROTECTION_PER_WORKER_ENCRYPTED:
      return "Home is encrypted at rest with a separate key for this Worker.";
    // Takes the unset value and also numbers this build has no name for, so a newer protection
    // kind is never worded as encryption.
    default:
      return "Home storage protection was not reported; Zanthera does not claim encryption.";
  }
}

std::string BackupLine(const v1::WorkerProductContract& contract, const v1::WorkerBackupStatus* status,
                       std::chrono::system_clock::time_point now) {
  // Without a status there are no stamps to date, so the contract's flag alone picks the wording.
  if (status == nullptr) {
    return contract.data().independent_backup() ? "independent backup (no readings reported)"
                                                : "independent backup has not been reported";
  }
  if (status->independent_backup()) {
    return fmt::format("platform copy {} to {}; integrity checked {}; restore drill {}",
                       AgeOf(status->latest_success_unix(), now), status->destination(),
                       AgeOf(status->latest_integrity_check_unix(), now), AgeOf(status->restore_drill_unix(), now));
  }
  // The contract's claim plays no part once a status exists. Stamps left at 0 read "never" through
  // AgeOf.
  return fmt::format("not current ({}); last copy {}, restore drill {}", status->reason(),
                     AgeOf(status->latest_success_unix(), now), AgeOf(status->restore_drill_unix(), now));
}

std::string ResourceLine(const agent::v1::ResourceLimits& limits) {
  std::vector<std::string> parts;
  // Tested with > 0, so a negative core count is left out like an unset one; a tiny positive one
  // such as 0.001 still prints, as "0.00 CPU".
  if (limits.cpu_cores() > 0) parts.push_back(fmt::format("{:.2f} CPU", limits.cpu_cores()));
  if (limits.mem_limit_mb() != 0) parts.push_back(fmt::format("{} MB memory", limits.mem_limit_mb()));
  if (limits.disk_limit_mb() != 0) parts.push_back(fmt::format("{} MB disk", limits.disk_limit_mb()));
  if (limits.proc_limit() != 0) parts.push_back(fmt::format("{} processes", limits.proc_limit()));
  return fmt::format("{}", fmt::join(parts, " · "));
}

}  // namespace zanthera::workercontract

#pragma once
// The record of the daemon's current start attempt, start-attempt.json.
//
// connect advances it through its phases while the daemon starts, both in
// the starting command and in the daemon's own start; a failure stays
// visible to status for 300 s; the daemon clears it once it is up.
//
//   clientdaemon::StartAttemptStore store(dir, dir.HandBack());
//   store.Advance(core::WallNow(), "fetching-config");
//   store.Fail(core::WallNow(), "the control plane refused this device", "registration-required");
//
// The store is a value without state; several processes write the file, the
// atomic replace keeps readers whole, and ClearOwned removes only a record
// last written by the given process.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/err.h"
#include "device/statefile/state_dir.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientdaemon {

using StartPhase = std::string;
inline constexpr char kPhasePreparing[] = "preparing";
inline constexpr char kPhaseProvisioningWorker[] = "provisioning-worker";
inline constexpr char kPhaseRegisteringDevice[] = "registering-device";
inline constexpr char kPhaseFetchingConfig[] = "fetching-config";
inline constexpr char kPhaseBringingUpTunnel[] = "bringing-up-tunnel";

inline constexpr int64_t kStartAttemptStaleSeconds = 300;
inline constexpr char kStartAttemptFile[] = "start-attempt.json";

struct StartAttempt {
  int64_t pid = 0;  // the process that wrote the record last
  int64_t started_at_unix = 0;
  int64_t updated_at_unix = 0;
  StartPhase phase;
  bool failed = false;
  std::string message;
  std::string reason;

  // More than 300 s since the last update.
  bool Stale(core::WallTime now) const;
  bool operator==(const StartAttempt&) const = default;
};

class StartAttemptStore {
 public:
  // `prepare` runs on the temporary file of every write (null: nothing).
  explicit StartAttemptStore(clientstatefile::StateDir dir, securefile::Prepare prepare = nullptr)
      : dir_(std::move(dir)), prepare_(std::move(prepare)) {}

  std::string Path() const { return dir_.Join(kStartAttemptFile); }

  // A fresh record: this process, both times now, the phase, no failure.
  [[nodiscard]] core::Result<void> Begin(core::WallTime now, const StartPhase& phase) const;
  // Moves a current, unfailed, fresh record to `phase` (keeping its start);
  // otherwise Begin.
  [[nodiscard]] core::Result<void> Advance(core::WallTime now, const StartPhase& phase) const;
  // Records the failure. A failure without a reason does not overwrite a
  // failure with a reason that another process recorded.
  [[nodiscard]] core::Result<void> Fail(core::WallTime now, const std::string& message,
                                        const std::string& reason) const;
  // Removes the file when the current record was last written by `pid`;
  // returns whether it did.
  bool ClearOwned(pid_t pid) const;
  // The current record, or nothing when missing, unreadable, undecodable or
  // its pid is below 1.
  std::optional<StartAttempt> Read() const;

 private:
  [[nodiscard]] core::Result<void> WriteRecord(const StartAttempt& record) const;
  clientstatefile::StateDir dir_;
  securefile::Prepare prepare_;
};

}  // namespace zanthera::clientdaemon

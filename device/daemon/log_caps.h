#pragma once
// Size caps and age trimming of the daemon's logs (connect.log, boot.log and
// their ".old" files), and the log tail that start failures quote.
//
//   clientdaemon::CapLog(dir, "connect.log");                  // spawn: before a start
//   clientdaemon::CapDaemonLogs(dir, {"connect.log", "boot.log"}, core::WallNow());
//
// A log over 8 MiB moves its last 1 MiB to "<log>.old" (written in place and
// handed to the invoking user) and is emptied (a process appending to it
// goes on at the new end); lines older than 7 days are dropped. Logs are
// opened relative to the state directory and only as regular files with one
// link, so a log that is a hard link to another file is neither read, copied
// nor emptied. Every failure is ignored.
//
// Concurrency: CapLog and RetainLogs rewrite a file in place; inside the
// daemon, which appends its own log lines to these files, use CapDaemonLogs
// and RetainDaemonLogs, which hold the log writer's mutex
// (clientlog::StandardMutex) so that no line written meanwhile is lost.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "device/statefile/state_dir.h"

namespace zanthera::clientdaemon {

inline constexpr int64_t kLogCapBytes = 8 << 20;   // 8,388,608
inline constexpr int64_t kLogKeepBytes = 1 << 20;  // 1,048,576
inline constexpr auto kLogMaxAge = std::chrono::hours(24 * 7);
inline constexpr size_t kLogTailBytes = 600;
// Retention reads a whole log; one larger than this is left to the cap.
inline constexpr int64_t kRetainReadLimit = 16 << 20;

using clientstatefile::StateDir;

// Caps the log `name` of `dir` at 8 MiB.
void CapLog(const StateDir& dir, const std::string& name);

// Drops the lines older than 7 days from `name` and from `name` + ".old".
void RetainLogs(const StateDir& dir, const std::string& name, core::WallTime now);

// CapLog then RetainLogs of each log, all under the log writer's mutex.
void CapDaemonLogs(const StateDir& dir, const std::vector<std::string>& names, core::WallTime now);

// RetainLogs of each log under the log writer's mutex.
void RetainDaemonLogs(const StateDir& dir, const std::vector<std::string>& names, core::WallTime now);

// The housekeeping of the daemon's start: RetainDaemonLogs of `logs` and the
// removal of temporaries that interrupted atomic writes left in the state
// directory (StateDir::RemoveStaleTemporaries).
void StartupHousekeeping(const StateDir& dir, const std::vector<std::string>& logs, core::WallTime now);

// The log's text from `offset` (negative: 0), at most its last 600 bytes,
// trimmed; empty on a read failure or an offset at or past the end.
std::string LogTailSince(const StateDir& dir, const std::string& name, int64_t offset);
// The same for a log given by its path (its directory opened as a StateDir).
std::string LogTailSince(const std::string& path, int64_t offset);

namespace detail {
// The time of a log line: a leading local "2006/01/02 15:04:05" stamp, else
// a "ts_unix_ms" value of 10 to 16 digits; nothing otherwise.
std::optional<core::WallTime> LogLineTime(std::string_view line);
// retainLog of one file with the given maximum age.
void RetainLog(const StateDir& dir, const std::string& name, core::WallTime now, std::chrono::nanoseconds max_age);
}  // namespace detail

}  // namespace zanthera::clientdaemon

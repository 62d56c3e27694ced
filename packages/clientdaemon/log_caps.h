#pragma once
// Size caps and age trimming of the daemon's logs (connect.log, boot.log and
// their ".old" files), and the log tail that start failures quote.
//
//   clientdaemon::CapLog(log, clientstatefile::Write);        // spawn: before a start
//   clientdaemon::CapDaemonLogs({connect_log, boot_log}, core::WallNow(), clientstatefile::Write);
//
// A log over 8 MiB moves its last 1 MiB to "<log>.old" and is emptied (a
// process appending to it goes on at the new end); lines older than 7 days
// are dropped. Every failure is ignored.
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

#include "packages/clientdaemon/daemon_args.h"
#include "packages/core/clock.h"

namespace zanthera::clientdaemon {

inline constexpr int64_t kLogCapBytes = 8 << 20;    // 8,388,608
inline constexpr int64_t kLogKeepBytes = 1 << 20;   // 1,048,576
inline constexpr auto kLogMaxAge = std::chrono::hours(24 * 7);
inline constexpr size_t kLogTailBytes = 600;

// Caps `path` at 8 MiB, writing the kept tail with `write` (may be null).
void CapLog(const std::string& path, const WriteFunc& write);

// Drops the lines older than 7 days from `path` and from `path` + ".old".
void RetainLogs(const std::string& path, core::WallTime now);

// CapLog then RetainLogs of each log, all under the log writer's mutex.
void CapDaemonLogs(const std::vector<std::string>& logs, core::WallTime now, const WriteFunc& write);

// RetainLogs of each log under the log writer's mutex.
void RetainDaemonLogs(const std::vector<std::string>& logs, core::WallTime now);

// The log's text from `offset` (negative: 0), at most its last 600 bytes,
// trimmed; empty on a read failure or an offset at or past the end.
std::string LogTailSince(const std::string& path, int64_t offset);

namespace detail {
// The time of a log line: a leading local "2006/01/02 15:04:05" stamp, else
// a "ts_unix_ms" value of 10 to 16 digits; nothing otherwise.
std::optional<core::WallTime> LogLineTime(std::string_view line);
// retainLog of one file with the given maximum age.
void RetainLog(const std::string& path, core::WallTime now, std::chrono::nanoseconds max_age);
}  // namespace detail

}  // namespace zanthera::clientdaemon

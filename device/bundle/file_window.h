#pragma once
// Log windows for the diagnostic snapshot: the last 24 hours of a log file
// under a byte budget, with runs of equivalent error lines folded.
//
//   std::string part = clientbundle::FileWindow(state_dir + "/connect.log", core::WallNow(), 24h, 32 << 10);
//
// A window never fails: what cannot be read becomes the text
// "(no log: <why>)\n" in its place. The file is opened through a directory
// descriptor with no symbolic link in any element of its path, and only as
// a regular file with one link (a FIFO is refused, never waited on), so a
// root process can read logs in a user's tree without being steered
// elsewhere.
//
// Stateless; thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace zanthera::clientbundle {

// At most this much of the end of a log file is read, however large it is.
inline constexpr size_t kWindowReadLimit = 1 << 20;
// The budget the snapshot gives each log.
inline constexpr size_t kWindowBudget = 32 << 10;

// The time of a log line: a leading "2006/01/02 15:04:05" in local time, a
// first field of Unix seconds (1000000001 to 9999999999), or a
// "ts_unix_ms" key of the JSON-lines logger; nothing otherwise.
std::optional<core::WallTime> diagnosticLineTime(std::string_view line);

// The lines of the file's last MiB (a partial first line dropped) whose
// time, or the time of the last timed line before them, is not before
// `now - window`; lines before the first timed one count only when the
// whole file was read and it changed within the window. Longer than
// `budget`: its newest part from a line boundary behind "… (older lines in
// the 24-hour window omitted)\n". Empty: "(no log lines in the last 24
// hours)\n". Blocks on the file read only.
std::string FileWindow(const std::string& path, core::WallTime now, std::chrono::nanoseconds window, size_t budget);

// The text with every error line whose fingerprint occurs more than twice
// kept only at its first and last place, the last one preceded by "…
// (N equivalent error lines omitted; first and last occurrences
// retained)\n".
std::string compactDiagnosticErrors(std::string_view text);

// What makes error lines equivalent: for a JSON log line at level error or
// warn(ing) its level, component, event and message (elapsed times
// normalised); for a plain line naming an error, its text from
// "connection: " on, or its text without a leading log stamp. Empty for
// any other line.
std::string diagnosticErrorFingerprint(std::string_view line);

}  // namespace zanthera::clientbundle

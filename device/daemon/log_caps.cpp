/*
 * Keeps the daemon's logs small by rewriting them in place, and reads the end of one for quoting.
 * A pass opens a log by name under the state directory through OpenLog, checks its size or age,
 * reads the bytes to keep, and only then opens it again for writing to truncate it. CapLog and
 * RetainLogs take no lock; CapDaemonLogs and RetainDaemonLogs hold the log writer's mutex across
 * their whole list. Capping runs before the age trim, so a tail just moved to ".old" is trimmed in
 * the same pass.
 */
#include "device/daemon/log_caps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <re2/re2.h>

#include "core/format.h"
#include "core/path.h"
#include "core/timestamp.h"
#include "device/log/logger.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientdaemon {

namespace {

// A log of the state directory, opened without following a link and only
// as a regular file with one link.
core::Result<securefile::File> OpenLog(const StateDir& dir, const std::string& name, int flags) {
  return dir.OpenFile(name, flags, 0);
}

// Reads up to `limit` bytes at `offset`.
std::optional<std::string> ReadAt(securefile::File& file, off_t offset, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    // pread may return less than asked, so reading goes on at offset + got. Reaching the end of
    // the file early gives a shorter result, not a failure.
    ssize_t n = ::pread(file.Fd(), out.data() + got, limit - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Splits at "\n", each piece keeping its line end; a last piece without one
// is kept too.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // "a\nb" gives "a\n" and "b". The pieces joined again are exactly the text, which RetainLog
    // needs for its comparison of kept and read text.
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

core::WallTime ModTime(const struct stat& st) {
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

namespace detail {

std::optional<core::WallTime> LogLineTime(std::string_view line) {
  if (line.size() > 18) {
    if (auto t = core::ParseLogStamp(line.substr(0, 19))) return t;
  }
  static const RE2 kMillis(R"re("ts_unix_ms"\s*:\s*([0-9]{10,16}))re");
  std::string digits;
  if (RE2::PartialMatch(line, kMillis, &digits)) {
    int64_t ms = 0;
    // At most 16 digits get here, which fit an int64_t, so the conversion cannot overflow.
    std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    return core::FromUnixMillis(ms);
  }
  return std::nullopt;
}

void RetainLog(const StateDir& dir, const std::string& name, core::WallTime now, std::chrono::nanoseconds max_age) {
  const core::WallTime cutoff = now - std::chrono::duration_cast<core::WallTime::duration>(max_age);
  auto file = OpenLog(dir, name, O_RDONLY);
  if (!file) return;
  auto st = file->Stat();
  if (!st || st->st_size == 0 || st->st_size > kRetainReadLimit) return;
  const bool fresh_file = ModTime(*st) >= cutoff;
  // A log grows in time order, so the first timed line in the first 4 KiB is taken as the oldest.
  // If it is recent, the full read is skipped.
  auto head = ReadAt(*file, 0, 4096);
  if (!head) return;
  std::optional<core::WallTime> first;
  for (auto line : SplitLines(*head)) {
    if ((first = LogLineTime(line))) break;
  }
  if (first && *first >= cutoff) return;
  if (!first && fresh_file) return;

  auto all = ReadAt(*file, 0, static_cast<size_t>(kRetainReadLimit));
  (void)file->Close();
  if (!all) return;
  std::string kept;
  // A timed line decides for itself and for the untimed lines after it, so a stack trace goes with
  // its heading. Lines before the first timed one follow the file's modification time.
  bool keep = fresh_file;
  for (auto line : SplitLines(*all)) {
    if (auto t = LogLineTime(line)) keep = *t >= cutoff;
    if (keep) kept.append(line);
  }
  // Skipping the write also leaves the modification time alone, which decides the age of untimed
  // lines on the next pass.
  if (kept == *all) return;
  // Open without truncation; the length changes only after the open has
  // checked that this is still a regular file with one link.
  auto out = OpenLog(dir, name, O_WRONLY);
  if (!out || !out->Truncate(0)) return;
  (void)out->Write(kept);
}

}  // namespace detail

void CapLog(const StateDir& dir, const std::string& name) {
  auto file = OpenLog(dir, name, O_RDONLY);
  if (!file) return;
  auto st = file->Stat();
  if (!st || st->st_size <= kLogCapBytes) return;
  // For 8,388,609 bytes the tail starts at 7,340,033, wherever in a line that falls.
  auto tail = ReadAt(*file, static_cast<off_t>(st->st_size - kLogKeepBytes), kLogKeepBytes);
  // A failure to save the tail is ignored: the log is emptied anyway, so the size limit holds.
  if (tail) (void)dir.Write(name + ".old", *tail, 0600);
  (void)file->Close();
  if (auto out = OpenLog(dir, name, O_WRONLY)) (void)out->Truncate(0);
}

void RetainLogs(const StateDir& dir, const std::string& name, core::WallTime now) {
  detail::RetainLog(dir, name, now, kLogMaxAge);
  detail::RetainLog(dir, name + ".old", now, kLogMaxAge);
}

void CapDaemonLogs(const StateDir& dir, const std::vector<std::string>& names, core::WallTime now) {
  std::lock_guard lock(clientlog::StandardMutex());
  for (const auto& name : names) {
    CapLog(dir, name);
    RetainLogs(dir, name, now);
  }
}

void RetainDaemonLogs(const StateDir& dir, const std::vector<std::string>& names, core::WallTime now) {
  std::lock_guard lock(clientlog::StandardMutex());
  for (const auto& name : names) RetainLogs(dir, name, now);
}

void StartupHousekeeping(const StateDir& dir, const std::vector<std::string>& logs, core::WallTime now) {
  RetainDaemonLogs(dir, logs, now);
  (void)dir.RemoveStaleTemporaries(now);
}

std::string LogTailSince(const StateDir& dir, const std::string& name, int64_t offset) {
  if (offset < 0) offset = 0;
  auto file = OpenLog(dir, name, O_RDONLY);
  if (!file) return {};
  auto st = file->Stat();
  if (!st || offset >= st->st_size) return {};
  // With 5,000 bytes and offset 100 the text starts at 4,400; with offset 4,800 it starts there.
  int64_t start = std::max<int64_t>(offset, st->st_size - static_cast<int64_t>(kLogTailBytes));
  auto text = ReadAt(*file, static_cast<off_t>(start), static_cast<size_t>(st->st_size - start));
  if (!text) return {};
  std::string_view view = *text;
  // A cut inside a multi-byte character would leave half of it in front.
  if (start > offset) {
    while (!view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80) view.remove_prefix(1);
  }
  return std::string(core::TrimSpace(view));
}

std::string LogTailSince(const std::string& path, int64_t offset) {
  auto [dir, base] = core::SplitPath(path);
  auto state = StateDir::Open(dir);
  if (!state) return {};
  return LogTailSince(*state, base, offset);
}

}  // namespace zanthera::clientdaemon

#include "device/bundle/file_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/format.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/timestamp.h"
#include "device/bundle/scrub.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientbundle {

namespace {

constexpr std::string_view kNoLines = "(no log lines in the last 24 hours)\n";
constexpr std::string_view kOmittedOlder = "… (older lines in the 24-hour window omitted)\n";
constexpr size_t kStampLen = 19;

const RE2& UnixMillisKey() {
  static const RE2 re(R"("ts_unix_ms"\s*:\s*([0-9]{10,16}))");
  return re;
}
const RE2& AnsiEscape() {
  static const RE2 re(R"(\x1b\[[0-9;]*[A-Za-z])");
  return re;
}
const RE2& ElapsedField() {
  static const RE2 re(R"((?i)\belapsed(?:_ms)?\s*[=:]\s*[0-9]+(?:\.[0-9]+)?(?:ms|s)?\b)");
  return re;
}

bool IsLogBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits into lines that keep their line feed; the last may lack one.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string NoLog(const core::Err& e) { return fmt::format("(no log: {})\n", e.Message()); }

// The string field `key` of a log object: nothing when absent or null,
// false when present with another type (the line is then no JSON entry).
bool JSONStringField(const core::ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The fingerprint of a JSON log entry with a level (empty below warn), or
// nothing when the line is no such entry and counts as plain text.
std::optional<std::string> JSONFingerprint(std::string_view line) {
  auto parsed = core::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string level, component, event, message;
  if (!JSONStringField(*parsed, "level", level) || !JSONStringField(*parsed, "component", component) ||
      !JSONStringField(*parsed, "event", event) || !JSONStringField(*parsed, "message", message) || level.empty()) {
    return std::nullopt;
  }
  level = core::ToLowerASCII(level);
  if (level != "error" && level != "warn" && level != "warning") return std::string();
  message = core::ToLowerASCII(message);
  RE2::GlobalReplace(&message, ElapsedField(), "elapsed=<duration>");
  std::string fp = "json";
  for (const std::string* part : {&level, &component, &event, &message}) {
    fp += '\0';
    fp += *part;
  }
  return fp;
}

}  // namespace

std::optional<core::WallTime> diagnosticLineTime(std::string_view line) {
  if (line.size() >= kStampLen) {
    if (auto t = core::ParseLogStamp(line.substr(0, kStampLen))) return t;
  }
  size_t b = 0;
  while (b < line.size() && IsLogBlank(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !IsLogBlank(line[e])) ++e;
  std::string_view field = line.substr(b, e - b);
  if (field.starts_with('+')) field.remove_prefix(1);
  if (auto secs = core::ParseDecimal<int64_t>(field); secs && *secs >= 1000000001 && *secs <= 9999999999) {
    return core::FromUnixSeconds(*secs);
  }
  if (line.find("\"ts_unix_ms\"") != std::string_view::npos) {
    std::string digits;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), UnixMillisKey(), &digits)) {
      if (auto ms = core::ParseDecimal<int64_t>(digits)) return core::FromUnixMillis(*ms);
    }
  }
  return std::nullopt;
}

std::string diagnosticErrorFingerprint(std::string_view raw) {
  std::string cleaned(raw);
  if (cleaned.find('\x1b') != std::string::npos) RE2::GlobalReplace(&cleaned, AnsiEscape(), "");
  std::string_view line = core::TrimSpace(cleaned);
  if (line.empty()) return {};

  if (line.front() == '{') {
    if (auto fp = JSONFingerprint(line)) return *fp;
  }

  std::string lower = core::ToLowerASCII(line);
  static constexpr std::string_view kWords[] = {"error",     "warn",    "failed",     "timeout",
                                                "timed out", "refused", "unreachable"};
  bool is_error = std::any_of(std::begin(kWords), std::end(kWords),
                              [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  if (!is_error) return {};
  if (size_t at = lower.find("connection: "); at != std::string::npos) {
    return std::string("connection") + '\0' + lower.substr(at);
  }
  std::string_view rest = line;
  if (line.size() >= kStampLen + 1 && core::ParseLogStamp(line.substr(0, kStampLen))) {
    rest = core::TrimSpace(line.substr(kStampLen));
  }
  return std::string("legacy") + '\0' + core::ToLowerASCII(rest);
}

std::string compactDiagnosticErrors(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  std::vector<std::string> prints(lines.size());
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < lines.size(); ++i) {
    prints[i] = diagnosticErrorFingerprint(lines[i]);
    if (!prints[i].empty()) groups[prints[i]].push_back(i);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!prints[i].empty()) {
      const auto& g = groups[prints[i]];
      if (g.size() > 2) {
        if (i != g.front() && i != g.back()) continue;
        if (i == g.back()) {
          out +=
              fmt::format("… ({} equivalent error lines omitted; first and last occurrences retained)\n", g.size() - 2);
        }
      }
    }
    out += lines[i];
  }
  return out;
}

std::string FileWindow(const std::string& path, core::WallTime now, std::chrono::nanoseconds window, size_t budget) {
  auto [dir_path, base] = core::SplitPath(path);
  auto dir = securefile::OpenDirectory(dir_path, /*no_symlinks=*/true);
  if (!dir) return NoLog(dir.error());
  auto file = securefile::OpenAt(dir->fd, base, O_RDONLY, 0, path);
  if (!file) return NoLog(file.error());
  auto st = file->Stat();
  if (!st) return NoLog(st.error());

  const off_t size = st->st_size;
  const off_t start = std::max<off_t>(0, size - static_cast<off_t>(kWindowReadLimit));
  std::string data(static_cast<size_t>(std::min<off_t>(size - start, kWindowReadLimit)), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(file->Fd(), data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return NoLog(core::ErrnoErr(errno, "read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);

  std::string_view text = data;
  if (start > 0) {
    size_t nl = text.find('\n');
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  }

  const core::WallTime cutoff = now - std::chrono::duration_cast<core::WallTime::duration>(window);
  const core::WallTime mtime = core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  bool keep = start == 0 && mtime >= cutoff;
  std::string joined;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (auto t = diagnosticLineTime(line)) keep = *t >= cutoff;
    if (keep) joined.append(line);
  }
  if (joined.empty()) return std::string(kNoLines);
  // Either cut (the read's start, the budget's) may fall inside a private
  // key whose armour the scrubber would then no longer see whole.
  if (joined.size() > budget) {
    std::string_view tail = std::string_view(joined).substr(joined.size() - budget);
    if (size_t nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
    return std::string(kOmittedOlder) + compactDiagnosticErrors(RedactCutPrivateKeys(std::string(tail)));
  }
  return compactDiagnosticErrors(RedactCutPrivateKeys(std::move(joined)));
}

}  // namespace zanthera::clientbundle

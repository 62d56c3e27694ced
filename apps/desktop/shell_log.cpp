/*
 * Turns events from the shell and its page into sanitised JSON lines and keeps their file small
 * and recent. An event enters through shell_event, which takes the lock and calls
 * WriteEventLocked; that trims old lines when due, builds the line and appends it, rotating first
 * if the file is full. The renderer's records check their input and then take the same path, while
 * the terminate hook calls WriteEventLocked itself after a bounded wait for the lock. Until
 * init_shell_log has set the path, events are dropped. An exception caught in shell_event poisons
 * the log; a failed file operation is ignored.
 */
#include "apps/desktop/shell_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/text_rules.h"
#include "apps/desktop/watchdog.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace zanthera::desktop {

namespace {

// Counts code points, not bytes: 768 two-byte characters take 1536 bytes.
constexpr std::size_t kMaxMessageChars = 768;
constexpr std::size_t kMaxEventChars = 64;
// Compared with `>`, so the next check comes once a full 3600000 ms have passed.
constexpr std::uint64_t kRetentionIntervalMs = 3599999;

// The log's state; `mu` guards everything in it.
struct ShellLogState {
  // Timed so that the terminate hook can give up on a lock another thread keeps.
  std::timed_mutex mu;
  std::optional<std::string> path;
  // Zero makes the first event after a start run retention.
  std::uint64_t retention_checked_at = 0;
  bool poisoned = false;
};

ShellLogState& LogState() {
  static ShellLogState* state = new ShellLogState;  // lives past every static destructor
  return *state;
}

// Set while this thread holds the log's lock: the terminate hook must not
// wait for a lock its own thread holds.
thread_local bool shell_log_held_here = false;

std::terminate_handler previous_terminate = nullptr;

// Appends one code point as UTF-8. U+00E9 takes the second branch: 0xc0 | 3 gives 0xc3 and 0x80 |
// 0x29 gives 0xa9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The code points of a text; a byte that starts no well-formed sequence
// counts as U+FFFD.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = core::DecodeRune(s, i);
    if (len == 0) {
      out.push_back(0xfffd);
      ++i;
    } else {
      out.push_back(rune);
      i += len;
    }
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& from, std::string_view to) {
  // An empty `from` would be found at each position without moving `pos`, and the loop would not
  // end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

std::string SanitizeWord(const std::string& word) {
  std::string lower = core::ToLowerASCII(word);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return "[redacted-url]";
  std::size_t at = word.rfind('@');
  if (at != std::string::npos && word.find('.', at + 1) != std::string::npos) return "[redacted-email]";
  return word;
}

// Decodes first, so that a continuation byte of a longer character is not taken for a control of
// its own.
bool HasControl(std::string_view s) {
  for (char32_t c : Runes(s)) {
    if (is_control_char(c)) return true;
  }
  return false;
}

// Appends one event while holding the lock.
void WriteEventLocked(ShellLogState& st, std::string_view level, std::string_view event, std::string_view message) {
  std::uint64_t now = unix_millis();
  // A clock set back counts as no time passed; without the test the unsigned difference would wrap
  // and start retention at once.
  std::uint64_t since = now >= st.retention_checked_at ? now - st.retention_checked_at : 0;
  if (since > kRetentionIntervalMs) {
    // Must come before the append, which would renew the file's modification time, the age that
    // retention gives to unstamped lines at the top.
    detail::retain_shell_logs(*st.path, now);
    st.retention_checked_at = now;
  }
  detail::ShellLogInsideLock();
  std::string line = detail::shell_log_line(now, level, stable_shell_event(event), sanitize_shell_message(message));
  (void)detail::append_shell_log(*st.path, line, kShellLogLimit);
}

// Logs the active exception's text if it can get the lock, then hands on to the earlier handler.
// The process ends whether or not the line was written.
void ShellTerminateHook() {
  std::string what = "terminate called without an active exception";
  if (std::exception_ptr ex = std::current_exception()) {
    try {
      // Rethrowing is how the pointer's exception can be caught by type and its text read.
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what = std::string("terminate called after throwing an instance of an exception: ") + e.what();
    } catch (...) {
      what = "terminate called after throwing a non-standard exception";
    }
  }
  // A thread that ends inside the logger already holds its lock: its line
  // is dropped rather than waited for.
  if (!shell_log_held_here) {
    ShellLogState& st = LogState();
    // Another thread may be stuck while it holds the lock; after one second the line is given up
    // so that the process can still end.
    if (st.mu.try_lock_for(std::chrono::seconds(1))) {
      if (st.path && !st.poisoned) {
        // If the write itself ends in terminate, the hook runs again on this thread and must see
        // the flag to skip the lock.
        shell_log_held_here = true;
        try {
          WriteEventLocked(st, "error", "shell.panic", what);
        } catch (...) {
        }
        shell_log_held_here = false;
      }
      st.mu.unlock();
    }
  }
  // The abort below covers both a missing earlier handler and one that returns.
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Keeps ASCII letters, digits and underscores, lower-cased, and turns each run of other bytes into
// at most one underscore. For "a_.b" the dot only marks a separator as pending, and none is added
// at 'b' because the output already ends in '_', giving "a_b".
std::string stable_shell_event(std::string_view name) {
  std::string out;
  bool pending_separator = false;
  for (unsigned char c : name) {
    if (out.size() >= kMaxEventChars) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) {
      pending_separator = true;
      continue;
    }
    // The separator waits for a kept character, so punctuation at either end leaves nothing
    // behind.
    if (pending_separator && !out.empty() && out.back() != '_' && out.size() < kMaxEventChars) out += '_';
    pending_separator = false;
    // The separator may just have taken the last place: 63 letters and ".b" reach 64 with '_', 'b'
    // is left out, and the trim below returns the 63 letters.
    if (out.size() >= kMaxEventChars) break;
    out += core::ToLowerASCII(c);
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "unknown_event" : out;
}

// The order matters: controls become blanks, the home directory is hidden, words are checked, and
// the length is cut last. Cutting earlier could leave half a mail address without its dot, which
// SanitizeWord would let through.
std::string sanitize_shell_message(std::string_view text) {
  std::string cleaned;
  for (char32_t c : Runes(text)) AppendRune(cleaned, is_control_char(c) ? U' ' : c);
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(var);
    // Done on the whole text before it is split, since a home path may itself contain blanks.
    if (value && *value) ReplaceAll(cleaned, value, "<user-home>");
  }
  std::string joined;
  std::string word;
  // Ends the current word. Empty words are skipped, so runs of blanks shrink to one and none
  // remain at the ends.
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += SanitizeWord(word);
    word.clear();
  };
  for (char32_t c : Runes(cleaned)) {
    if (is_unicode_space(c)) {
      flush();
    } else {
      AppendRune(word, c);
    }
  }
  flush();
  std::vector<char32_t> runes = Runes(joined);
  if (runes.size() <= kMaxMessageChars) return joined;
  std::string out;
  for (std::size_t i = 0; i < kMaxMessageChars; ++i) AppendRune(out, runes[i]);
  return out;
}

std::optional<std::string> shell_log_directory() {
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored like an unset one. With no HOME to fall back on either,
  // there is no directory and so no log.
  if (data_home && *data_home == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    base = std::string(home) + "/.local/share";
  }
  return base + "/com.zanthera.desktop/logs";
}

void init_shell_log(std::string_view version, std::string_view webview_version) {
  auto dir = shell_log_directory();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;
  ShellLogState& st = LogState();
  {
    // Held for this block alone: shell_event below takes the same mutex, which a thread cannot
    // lock twice.
    std::lock_guard lock(st.mu);
    if (st.path) return;
    st.path = *dir + "/zanthera-shell.log";
  }
  shell_event(
      "info", "shell.start",
      "shell start version=" + std::string(version) + " platform=linux/x86_64 webview=" + std::string(webview_version));
  // A log started again (after a reset) must not chain the hook to itself.
  if (std::terminate_handler previous = std::set_terminate(ShellTerminateHook); previous != ShellTerminateHook)
    previous_terminate = previous;
}

// The flag is read before locking, because a nested call from the thread that holds the mutex
// would block on itself. It is thread-local, so other threads still wait their turn and lose
// nothing.
void shell_event(std::string_view level, std::string_view event, std::string_view message) {
  ShellLogState& st = LogState();
  if (shell_log_held_here) return;  // a line written from inside the logger
  std::lock_guard lock(st.mu);
  if (!st.path || st.poisoned) return;
  shell_log_held_here = true;
  try {
    WriteEventLocked(st, level, event, message);
  } catch (...) {
    // A failure inside the logger leaves its state unknown: like a poisoned
    // lock, it drops every later event.
    st.poisoned = true;
  }
  shell_log_held_here = false;
}

// Cleans the text once for both outputs; stderr gets it even when the log is not running or has
// been poisoned.
void shell_error(std::string_view message) {
  std::string clean = sanitize_shell_message(message);
  shell_event("error", "shell.error", clean);
  std::fprintf(stderr, "%s\n", clean.c_str());
}

// Also nullopt from inside the logger, where locking again would block, and after a poisoning.
std::optional<std::string> shell_log_path() {
  ShellLogState& st = LogState();
  if (shell_log_held_here) return std::nullopt;
  std::lock_guard lock(st.mu);
  if (st.poisoned) return std::nullopt;
  return st.path;
}

// An unknown kind leaves a fixed warning without the page's text and does not touch the heartbeat.
void record_renderer_error(std::string_view kind, std::string_view message) {
  std::string event;
  if (kind == "error") {
    event = "renderer.error";
  } else if (kind == "unhandled_rejection") {
    event = "renderer.unhandled_rejection";
  } else {
    shell_event("warn", "renderer.error_rejected", "unknown renderer error kind");
    return;
  }
  std::string text = sanitize_shell_message(message);
  std::string lower = core::ToLowerASCII(text);
  bool secret = false;
  for (const char* marker : {"token=", "password=", "passwd=", "secret=", "api_key=", "private_key="}) {
    if (lower.find(marker) != std::string::npos) secret = true;
  }
  // The limit is 256 bytes of the sanitised text. A longer message is replaced whole rather than
  // cut, as is one with a marker in any letter case, such as "Password=".
  if (text.size() > 256 || HasControl(text) || secret) text = "renderer exception details redacted";
  RENDERER_HEARTBEAT_AT.store(unix_millis() / 1000);
  shell_event("error", event, text);
}

// Tests the entry as it arrived: 160 bytes pass and 161 do not, and a single '@' is enough to
// reject it. A rejected entry is not quoted in the warning.
void record_client_activity(std::string_view entry) {
  if (entry.empty() || entry.size() > 160 || HasControl(entry) || entry.find('@') != std::string_view::npos) {
    shell_event("warn", "renderer.activity_rejected", "invalid renderer event");
    return;
  }
  RENDERER_HEARTBEAT_AT.store(unix_millis() / 1000);
  shell_event("info", "renderer.activity", entry);
}

void record_renderer_milestone(std::string_view milestone, std::uint64_t elapsed_ms) {
  std::string event;
  if (milestone == "first_status_rendered") {
    event = "renderer.first_status_rendered";
  } else if (milestone == "bootstrap_painted") {
    event = "renderer.bootstrap_painted";
  } else {
    shell_event("warn", "renderer.milestone_rejected", "unknown renderer milestone");
    return;
  }
  RENDERER_HEARTBEAT_AT.store(unix_millis() / 1000);
  // Capped at one minute: 90000 is logged as 60000.
  shell_event("info", event, "elapsed_ms=" + std::to_string(std::min<std::uint64_t>(elapsed_ms, 60000)));
}

ShellDiagnosticsStatus get_shell_diagnostics(std::string_view webview_version) {
  ShellDiagnosticsStatus d;
  const std::uint64_t now = unix_millis() / 1000;
  const std::uint64_t beat = RENDERER_HEARTBEAT_AT.load();
  // A heartbeat later than the clock gives 0 instead of wrapping. While the heartbeat is still 0,
  // the age is the whole Unix time.
  d.heartbeat_age_seconds = now > beat ? now - beat : 0;
  d.log_path = shell_log_path().value_or("");
  d.webview_runtime = std::string(webview_version);
  d.watchdog_reloads = RENDERER_RELOADS.load(std::memory_order_relaxed);
  d.watchdog_restarts = RENDERER_RESTARTS.load(std::memory_order_relaxed);
  d.watchdog_exhausted = RENDERER_RECOVERY_STAGE.load(std::memory_order_relaxed) == 3;
  return d;
}

namespace detail {

std::string shell_log_line(std::uint64_t ts_unix_ms, std::string_view level, std::string_view event,
                           std::string_view message) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json entry;
  entry["ts_unix_ms"] = ts_unix_ms;
  entry["level"] = level;
  entry["component"] = "desktop-shell";
  entry["event"] = event;
  entry["message"] = message;
  // Indent -1 keeps the entry on one line. With the default handler, ill-formed UTF-8 would throw,
  // and that would poison the log.
  return entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The size is tested before writing, so the file can pass the limit by one line: at 1048575 bytes
// it still takes a line, at 1048576 it is moved away first.
core::Result<void> append_shell_log(const std::string& path, std::string_view line, std::uint64_t limit) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    // Set before the rename, so that the ".old" file carries this mode too.
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(core::ErrnoErr(errno, "chmod", path));
    if (static_cast<std::uint64_t>(sb.st_size) >= limit) {
      const std::string old = path + ".old";
      ::unlink(old.c_str());
      if (::rename(path.c_str(), old.c_str()) != 0) return std::unexpected(core::ErrnoErr(errno, "rename", path));
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::ErrnoErr(errno, "open", path));
  // The mode given to open applies to a new file alone and is subject to the umask; this sets it
  // in both cases.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(core::ErrnoErr(e, "chmod", path));
  }
  std::string data(line);
  data += '\n';
  // Text and line feed go out in one call on an O_APPEND descriptor, so a line is not split
  // between writes.
  ssize_t n = ::write(fd, data.data(), data.size());
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(data.size())) return std::unexpected(core::ErrnoErr(n < 0 ? e : EIO, "write", path));
  return {};
}

void retain_shell_logs(const std::string& path, std::uint64_t now_ms) {
  // A clock below seven days gives cutoff 0, which keeps everything, where a plain subtraction
  // would wrap.
  std::uint64_t cutoff = now_ms >= kShellLogRetentionMs ? now_ms - kShellLogRetentionMs : 0;
  (void)retain_shell_log_file(path, cutoff);
  (void)retain_shell_log_file(path + ".old", cutoff);
}

namespace {

// The Unix seconds a line of another format begins with, if any.
std::optional<std::uint64_t> LeadingSeconds(std::string_view line) {
  std::size_t start = line.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = line.find_first_of(" \t\r\n\v\f", start);
  std::string_view token = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  // The length limit also rules out overflow below. Together with the lower bound it leaves
  // ten-digit values: "17999999999" has eleven digits and is no stamp.
  if (token.empty() || token.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < 1000000000ull || v > 9999999999ull) return std::nullopt;
  return v;
}

}  // namespace

core::Result<void> retain_shell_log_file(const std::string& path, std::uint64_t cutoff_ms) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0 || sb.st_size == 0) return {};
  std::uint64_t mtime_ms = sb.st_mtim.tv_sec < 0 ? 0
                                                 : static_cast<std::uint64_t>(sb.st_mtim.tv_sec) * 1000 +
                                                       static_cast<std::uint64_t>(sb.st_mtim.tv_nsec) / 1000000;
  // Unstamped lines at the top have no earlier line to follow, so the file's modification time
  // decides for them.
  bool keep = mtime_ms >= cutoff_ms;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::ErrnoErr(errno, "open", path));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // Returns before the truncating open, so such a file stays untouched.
  if (!core::ValidUTF8(text)) return std::unexpected(core::Err("stream did not contain valid UTF-8"));
  std::string kept;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    // The line feed stays with its line, so kept lines join up byte for byte and the comparison
    // with `text` below holds.
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    pos = end;
    // Without exceptions, a line that is not JSON yields a discarded value, which is no object and
    // falls through to the seconds test.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    bool line_keep = keep;
    if (entry.is_object() && entry.contains("ts_unix_ms") && entry["ts_unix_ms"].is_number_integer() &&
        entry["ts_unix_ms"].get<long long>() >= 0) {
      line_keep = entry["ts_unix_ms"].get<std::uint64_t>() >= cutoff_ms;
      keep = line_keep;
    } else if (auto secs = LeadingSeconds(line)) {
      line_keep = *secs * 1000 >= cutoff_ms;
      keep = line_keep;
    }
    if (line_keep) kept.append(line);
  }
  // Nothing dropped means no rewrite, which also leaves the modification time alone.
  if (kept == text) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::ErrnoErr(errno, "open", path));
  if (::fchmod(fd, 0600) != 0 || ::write(fd, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) {
    int e = errno;
    ::close(fd);
    return std::unexpected(core::ErrnoErr(e, "write", path));
  }
  ::close(fd);
  return {};
}

// Leaves the terminate hook installed; with no path set, the hook writes nothing.
void reset_shell_log_for_test() {
  ShellLogState& st = LogState();
  std::lock_guard lock(st.mu);
  st.path.reset();
  st.retention_checked_at = 0;
  st.poisoned = false;
}

}  // namespace detail

}  // namespace zanthera::desktop

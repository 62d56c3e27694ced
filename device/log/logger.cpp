/*
 * Turns logged text into compact JSON lines. Writer::Write cuts its input at newlines, lets
 * ParseLine split each non-blank piece into level, event and message, and passes EncodeEntry's
 * text to the output one line at a time. ConfigureStandard installs one such writer as the sink of
 * core's log facade. That writer shares its mutex with StandardMutex, so whoever holds that mutex
 * keeps standard log lines back.
 */
#include "device/log/logger.h"

#include "core/format.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace zanthera::clientlog {

namespace {

constexpr size_t kMaxEventBytes = 64;

// Built on first use, so it does not depend on the order of static initialisation; the standard
// writer co-owns the mutex.
std::shared_ptr<std::mutex>& StandardMutexPtr() {
  static auto mu = std::make_shared<std::mutex>();
  return mu;
}

}  // namespace

namespace detail {

bool ValidLevel(std::string_view level) {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

bool ValidEvent(std::string_view event) {
  if (event.empty() || event.size() > kMaxEventBytes) return false;
  for (char c : event) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string StableEvent(std::string_view event) {
  std::string out(event);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// Defaults stay for whatever is not taken. A repeated token overrides the earlier one: "level=warn
// level=error x" gives level error and message "x".
Line ParseLine(std::string_view text) {
  Line line;
  std::string_view message = text;
  for (int i = 0; i < 2; ++i) {
    auto blank = message.find(' ');
    // A token needs a blank behind it, so "level=warn" alone is kept as message text.
    if (blank == std::string_view::npos) break;
    std::string_view token = message.substr(0, blank);
    std::string_view rest = message.substr(blank + 1);
    if (token.starts_with("level=") && ValidLevel(token.substr(6))) {
      line.level = std::string(token.substr(6));
    } else if (token.starts_with("event=") && ValidEvent(token.substr(6))) {
      line.event = std::string(token.substr(6));
    } else {
      break;
    }
    message = rest;
  }
  line.message = std::string(message);
  return line;
}

std::string EncodeEntry(const Line& line, std::string_view component, core::WallTime t) {
  // The ordered object keeps insertion order, so these assignments fix the key order of the
  // output.
  core::ordered_json entry;
  entry["timestamp"] = core::FormatRFC3339(t);
  entry["ts_unix_ms"] = core::UnixMillis(t);
  entry["level"] = line.level;
  entry["component"] = std::string(component);
  entry["event"] = StableEvent(line.event);
  entry["message"] = line.message;
  std::string out = core::EncodeJSONCompact(entry);
  out += '\n';
  return out;
}

}  // namespace detail

Writer::Writer(core::Output out, std::string component)
    : Writer(std::move(out), std::move(component), std::make_shared<std::mutex>()) {}

Writer::Writer(core::Output out, std::string component, std::shared_ptr<std::mutex> mu)
    : mu_(std::move(mu)), out_(std::move(out)), component_(std::move(component)) {}

core::Result<size_t> Writer::Write(std::string_view bytes) {
  // Held for the whole call, output included. The output must not call back into this writer,
  // because std::mutex is not recursive.
  std::lock_guard lock(*mu_);
  std::string_view rest = bytes;
  while (true) {
    auto nl = rest.find('\n');
    // For the last piece nl is npos, and substr then takes all that is left.
    std::string_view piece = core::TrimSpace(rest.substr(0, nl));
    if (!piece.empty()) {
      std::string encoded = detail::EncodeEntry(detail::ParseLine(piece), component_, core::WallNow());
      ZA_RETURN_IF_ERROR(out_(encoded));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return bytes.size();
}

Writer NewWriter(core::Output out, std::string component) { return Writer(std::move(out), std::move(component)); }

core::Seam<core::Result<void>(std::string_view)> StandardOutput{core::StderrOutput()};

std::mutex& StandardMutex() { return *StandardMutexPtr(); }

void ConfigureStandard(std::string_view component) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Looks up StandardOutput at every write, so an override set after configuration still takes
    // effect.
    auto writer = std::make_shared<Writer>([](std::string_view bytes) { return StandardOutput(bytes); },
                                           std::string(component), StandardMutexPtr());
    // The facade drops what a sink cannot write, as a logger must.
    core::SetLogSink([writer](std::string_view line) { (void)writer->Write(line); });
  });
}

}  // namespace zanthera::clientlog

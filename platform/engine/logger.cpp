#include "platform/engine/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/output.h"

namespace zanthera::engine {

namespace {

constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};

Logger::Level LevelOf(std::string_view s) {
  static constexpr std::string_view kLower[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (int i = 0; i < 7; ++i) {
    if (s == kLower[i]) return static_cast<Logger::Level>(i);
  }
  return Logger::Level::kInfo;
}

}  // namespace

core::Result<std::unique_ptr<Logger>> Logger::New(const LogOptions& o) {
  std::unique_ptr<Logger> l(new Logger);
  l->disabled_ = o.disabled;
  l->timestamp_ = o.timestamp;
  l->min_ = LevelOf(o.level);
  if (!o.disabled && !o.output.empty()) {
    l->fd_ = ::open(o.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (l->fd_ < 0) return core::Fail(core::ErrnoErr(errno, "open", o.output));
  }
  return l;
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::Write(Level level, std::string_view line) {
  if (!Enabled(level)) return;
  auto name = kNames[static_cast<int>(level)];
  // Lines carry names and errors from the network: a control byte in one
  // must not end the line or start a forged one, in the file or in the
  // process log (whose JSON-lines sink would split it into two entries).
  std::string safe = core::EscapeControlBytes(line);
  if (fd_ < 0) {
    // The process log stamps lines itself and reads the level token.
    static constexpr std::string_view kTokens[] = {"debug", "debug", "info", "warn", "error", "error", "error"};
    core::Log(fmt::format("level={} {}", kTokens[static_cast<int>(level)], safe));
    return;
  }
  std::string out;
  if (timestamp_)
    out = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z ", fmt::gmtime(std::chrono::system_clock::to_time_t(core::WallNow())));
  out += fmt::format("{} {}\n", name, safe);
  std::lock_guard lock(mu_);
  // A log line that cannot be written has nowhere better to go.
  (void)core::WriteAll(fd_, out);
}

}  // namespace zanthera::engine

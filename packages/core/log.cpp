#include "packages/core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "packages/core/clock.h"

namespace zanthera::core {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& CurrentSink() {
  static LogSink sink = StderrSink;  // guarded by SinkMutex()
  return sink;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  LogSink old = std::move(CurrentSink());
  CurrentSink() = sink ? std::move(sink) : LogSink(StderrSink);
  return old;
}

void Log(std::string_view line) {
  // Strip one trailing newline: the sink adds its own line end.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(SinkMutex());
  CurrentSink()(line);
}

void StderrSink(std::string_view line) {
  std::time_t t = std::chrono::system_clock::to_time_t(WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(line);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace zanthera::core

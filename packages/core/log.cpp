#include "packages/core/log.h"

#include <unistd.h>

#include <mutex>

#include "packages/core/clock.h"
#include "packages/core/timestamp.h"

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
  std::string out = FormatLogStamp(WallNow());
  out += ' ';
  out.append(line);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace zanthera::core

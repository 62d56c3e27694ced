#include "packages/core/log.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "packages/core/clock.h"
#include "packages/core/format.h"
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
  // Lines carry names and errors from the network: a control byte in one
  // must not end the line and start a forged one, in the text log or in the
  // JSON-lines log (whose writer splits at line ends).
  bool control = std::any_of(line.begin(), line.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  std::string escaped = control ? EscapeControlBytes(line) : std::string();
  std::lock_guard lock(SinkMutex());
  CurrentSink()(control ? std::string_view(escaped) : line);
}

void StderrSink(std::string_view line) {
  std::string out = FormatLogStamp(WallNow());
  out += ' ';
  out.append(line);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace zanthera::core

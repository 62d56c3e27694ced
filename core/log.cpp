#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/format.h"
#include "core/timestamp.h"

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

namespace {

bool IsControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// Sends `text` with its control bytes but those `keep` allows as \xNN.
template <class Keep>
void Deliver(std::string_view text, Keep keep) {
  // Strip one trailing newline: the sink adds its own line end.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  bool control = std::any_of(text.begin(), text.end(), [&](char c) { return IsControl(c) && !keep(c); });
  std::string escaped;
  if (control) {
    escaped.reserve(text.size() + 16);
    for (char c : text) {
      if (IsControl(c) && !keep(c)) {
        escaped += EscapeControlBytes(std::string_view(&c, 1));
      } else {
        escaped += c;
      }
    }
  }
  std::lock_guard lock(SinkMutex());
  CurrentSink()(control ? std::string_view(escaped) : text);
}

}  // namespace

void Log(std::string_view line) {
  // Lines carry names and errors from the network: a control byte in one
  // must not end the line and start a forged one, in the text log or in the
  // JSON-lines log (whose writer splits at line ends).
  Deliver(line, [](char) { return false; });
}

void LogLines(std::string_view text) {
  Deliver(text, [](char c) { return c == '\n'; });
}

void StderrSink(std::string_view line) {
  std::string out = FormatLogStamp(WallNow());
  out += ' ';
  out.append(line);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace zanthera::core

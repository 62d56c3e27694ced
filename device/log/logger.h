#pragma once
// The daemon's JSON-lines logger.
//
// Every line the process logs becomes one compact JSON object on its own line:
//
//   {"timestamp":"2026-12-14T10:52:18.123456789Z","ts_unix_ms":1797245538123,
//    "level":"warn","component":"client-daemon","event":"path_warmup","message":"..."}
//
// A line may begin with a "level=<debug|info|warn|error>" token and an
// "event=<name>" token, in either order; event names are [a-z0-9._], 1 to 64
// bytes, and are written with "." replaced by "_". The daemon switches the
// process's logging facade over once:
//
//   clientlog::ConfigureStandard("client-daemon");
//   clientlog::Warn("config.fetch_failed", "fetch failed: {}", err.Message());
//
// Thread-safety: a Writer serialises its writes under its mutex, so the lines
// of one Write never interleave with another's. The standard writer's mutex
// (StandardMutex) is also the lock under which the daemon caps and trims the
// log file it writes to, so no appended line is lost to a rewrite.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/err.h"
#include "core/log.h"
#include "core/output.h"
#include "core/seam.h"

namespace zanthera::clientlog {

class Writer {
 public:
  // A writer with a mutex of its own.
  Writer(core::Output out, std::string component);
  // A writer that serialises under `mu`, shared with other users of the same
  // output (the standard writer uses StandardMutex()).
  Writer(core::Output out, std::string component, std::shared_ptr<std::mutex> mu);

  // Turns every non-blank line of `bytes` into one JSON line. Returns the
  // number of bytes given when every line was written; on the first output
  // failure, that failure, and the remaining lines are not written.
  [[nodiscard]] core::Result<size_t> Write(std::string_view bytes);

  // Runs `fn` while holding the writer's mutex.
  template <class F>
  auto Locked(F&& fn) {
    std::lock_guard lock(*mu_);
    return fn();
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  core::Output out_;  // guarded by *mu_
  std::string component_;
};

// A writer over `out` with the given component name.
Writer NewWriter(core::Output out, std::string component);

// Where the standard writer's lines go: standard error (the daemon's log
// file). Tests override it to read what the process logs.
extern core::Seam<core::Result<void>(std::string_view bytes)> StandardOutput;

// The first call in a process installs, as the sink of core's logging facade,
// a writer over StandardOutput with `component`; the facade then adds no date
// of its own. Later calls do nothing. Safe to call from several threads.
void ConfigureStandard(std::string_view component);

// The mutex the standard writer holds while it writes. Code that rewrites or
// truncates the file behind standard error takes it for the duration.
std::mutex& StandardMutex();

// "level=info event=<event> <message>" as one line through core::Log.
template <class... Args>
void Event(std::string_view event, fmt::format_string<Args...> format, Args&&... args) {
  core::Log(fmt::format("level=info event={} {}", event, fmt::format(format, std::forward<Args>(args)...)));
}

// "level=warn event=<event> <message>" as one line through core::Log.
template <class... Args>
void Warn(std::string_view event, fmt::format_string<Args...> format, Args&&... args) {
  core::Log(fmt::format("level=warn event={} {}", event, fmt::format(format, std::forward<Args>(args)...)));
}

namespace detail {

struct Line {
  std::string level = "info";
  std::string event = "client.message";
  std::string message;
};

// The tokens and message of one trimmed, non-empty line.
Line ParseLine(std::string_view line);

bool ValidLevel(std::string_view level);
bool ValidEvent(std::string_view event);
// The event as written into the JSON: every "." replaced by "_".
std::string StableEvent(std::string_view event);
// The JSON line (with its newline) for one parsed line at time `t`.
std::string EncodeEntry(const Line& line, std::string_view component, core::WallTime t);

}  // namespace detail

}  // namespace zanthera::clientlog

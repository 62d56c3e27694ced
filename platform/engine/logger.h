#pragma once
// The engine's logger, configured by the "log" section: a level, an output
// file or the process log, and optional timestamps.
//
//   inst_log.Info(fmt::format("inbound connection to {}", dest));
//
// Thread-safe; lines are written whole.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/err.h"
#include "platform/engine/config.h"

namespace zanthera::engine {

class Logger {
 public:
  enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

  // Opens the output file (append, created 0600) when one is set.
  [[nodiscard]] static core::Result<std::unique_ptr<Logger>> New(const LogOptions& options);
  ~Logger();

  bool Enabled(Level level) const { return !disabled_ && level >= min_; }
  void Write(Level level, std::string_view line);
  void Debug(std::string_view line) { Write(Level::kDebug, line); }
  void Info(std::string_view line) { Write(Level::kInfo, line); }
  void Warn(std::string_view line) { Write(Level::kWarn, line); }
  void Error(std::string_view line) { Write(Level::kError, line); }

 private:
  Logger() = default;
  bool disabled_ = false;
  bool timestamp_ = false;
  Level min_ = Level::kInfo;
  int fd_ = -1;  // -1: the process log
  std::mutex mu_;
};

}  // namespace zanthera::engine

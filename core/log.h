#pragma once
// The process-wide logging facade.
//
// Packages log plain lines; one sink decides where they go. By default a line
// goes to standard error behind a local "2006/01/02 15:04:05 " stamp. The
// daemon installs the JSON-lines logger as the sink, which reads optional
// leading "level=<level>" and "event=<name>" tokens from each line:
//
//   core::Logf("level=warn event=config.fetch_failed fetch failed: {}", err.Message());
//
// Thread-safe: lines are delivered whole, one at a time, to the sink, under
// the facade's lock; a sink must therefore never log itself.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zanthera::core {

using LogSink = std::function<void(std::string_view line)>;

// Installs `sink` (null restores the default) and returns the previous one.
LogSink SetLogSink(LogSink sink);

// Sends one line (without its newline) to the sink. Control bytes inside
// it (a newline, a carriage return, an escape) reach the sink as \xNN, so a
// value from the network cannot end the line or forge another.
void Log(std::string_view line);

// Sends `text`, several lines of the program's own (a dump of its threads'
// stacks after a headline), to the sink as one message with its line ends
// kept; other control bytes reach the sink as \xNN. Never for text that
// holds a value from the network: that goes through Log.
void LogLines(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Writes "2006/01/02 15:04:05 <line>\n" to standard error: the default sink.
void StderrSink(std::string_view line);

}  // namespace zanthera::core

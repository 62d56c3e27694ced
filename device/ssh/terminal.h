#pragma once
// The reconnecting terminal: attempts again and again after network
// interruptions, with back-off, and a guard against a Worker that ends
// every session at once.
//
//   auto r = clientssh::RunTerminalLoop(ctx, out,
//       [&](const core::Context& c) { return runSSHSession(c, plain, target); },
//       clientssh::WaitForReconnect);
//
// Runs on the caller's task; the wait wakes when `ctx` ends, so Ctrl+C
// during a back-off ends the loop at once.

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"

namespace zanthera::clientssh {

inline constexpr auto kQuickExitWindow = std::chrono::seconds(3);
inline constexpr int kQuickExitLimit = 3;

// What one attempt reports.
struct AttemptResult {
  int ExitCode = -1;  // the ssh exit status; 255 for a failed probe; -1 when it did not exit normally
  bool Retryable = false;
  std::optional<core::Err> Err;
  bool Started = false;  // the ssh process ran
  std::chrono::nanoseconds Elapsed{0};
};

using AttemptFunc = std::function<AttemptResult(const core::Context&)>;
using WaitFunc = std::function<bool(const core::Context&, std::chrono::nanoseconds)>;

// Waits `delay` on core's clock; false when `ctx` ended first.
bool WaitForReconnect(const core::Context& ctx, std::chrono::nanoseconds delay);

// The back-off before the attempt after attempt `n` (from 1): 1 s, 2 s,
// 4 s, then 8 s.
std::chrono::nanoseconds reconnectDelay(int n);

// Runs attempts until the terminal ends for good, writing progress lines to
// `out`. Ok when the shell ended normally; the Context's error when `ctx`
// ended (an interrupt is no success); code 3 with the
// text of a failure that is not retried; code 5 "the Worker accepted this
// device and then ended the shell session immediately, 3 times in a row"
// (with its hint) after three quick exits in a row.
[[nodiscard]] core::Result<void> RunTerminalLoop(const core::Context& ctx, const core::Output& out,
                                                 const AttemptFunc& attempt, const WaitFunc& wait);

}  // namespace zanthera::clientssh

/*
 * Keeps a terminal session alive by running attempts in a loop and deciding after each one whether
 * to stop, fail or wait and retry. The attempt and the wait are passed in, so the loop itself
 * holds just two counters: one drives the back-off, the other detects a run of sessions that end
 * at once.
 */
#include "device/ssh/terminal.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "foundations/domain/error.h"

namespace zanthera::clientssh {

bool WaitForReconnect(const core::Context& ctx, std::chrono::nanoseconds delay) { return core::Sleep(ctx, delay); }

std::chrono::nanoseconds reconnectDelay(int n) {
  // Clamping at both ends keeps the shift within 0 to 3: n = 0 or 1 gives 1 s, n = 3 gives 4 s,
  // and n = 4 or more gives 8 s.
  const int shift = std::min(std::max(n, 1) - 1, 3);
  return std::chrono::seconds(1) * (1 << shift);
}

core::Result<void> RunTerminalLoop(const core::Context& ctx, const core::Output& out, const AttemptFunc& attempt,
                                   const WaitFunc& wait) {
  // n grows with every retry and is not reset by a long session, while quick counts consecutive
  // quick exits.
  int n = 1;
  int quick = 0;
  for (;;) {
    const AttemptResult r = attempt(ctx);
    // Checked before the attempt's own result, so a cancelled session is reported as cancelled
    // even if the attempt looks like a normal end.
    if (auto ended = ctx.Err()) return core::Fail(*ended);
    if (r.Err && !r.Retryable) return core::Fail(domain::New(domain::kCodePermission, r.Err->Message()));
    if (!r.Retryable) return core::Ok();
    // A failed probe has Started false and so does not count as quick, however short it was.
    const bool quick_exit = r.Started && r.Elapsed < kQuickExitWindow;
    if (quick_exit) {
      if (++quick >= kQuickExitLimit) {
        return core::Fail(
            domain::Newf(domain::kCodePlatform,
                         "the Worker accepted this device and then ended the shell session immediately, {} times in "
                         "a row",
                         kQuickExitLimit)
                .WithHint("every attempt re-verified the network path first, so this is a Worker-side fault — run "
                          "`zanthera doctor`, and report it with your Worker id if it persists"));
      }
    } else {
      quick = 0;
    }
    if (r.Err) (void)out(fmt::format("\nSSH network unavailable: {}\n", r.Err->Message()));
    const auto d = reconnectDelay(n);
    if (quick_exit) {
      (void)out(fmt::format("\nThe Worker ended the session immediately — retrying in {} ({} of {})…\n",
                            core::FormatDuration(d), quick + 1, kQuickExitLimit));
    } else {
      (void)out(fmt::format("\nConnection lost — reconnecting in {} (Ctrl+C to stop)…\n", core::FormatDuration(d)));
    }
    // The fallback error covers a wait function that returns false although the context has not
    // ended.
    if (!wait(ctx, d)) return core::Fail(ctx.Err().value_or(core::Err("context canceled")));
    ++n;
  }
}

}  // namespace zanthera::clientssh

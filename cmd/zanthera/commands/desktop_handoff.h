/*
 * Declares the handoff steps as free functions, most of them returning a Result whose error ends
 * the handoff. The completion routes take their preflight, replace and wait actions as
 * std::function values, so a caller can put its own in place of the real ones.
 */
#pragma once

// Handing the device tunnel over to the desktop app's system service: the
// preflight, the control URL commit, the supervised and the direct routes,
// the wait for the new daemon's version and the timing lines the desktop
// reads. `desktop-service handoff` drives these steps.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "packages/core/context.h"
#include "packages/core/err.h"

namespace zanthera::cmd {

using desktopHandoffPreflight = std::function<core::Result<void>(const core::Context&, const std::string& state_dir)>;
using desktopHandoffReplace = std::function<core::Result<void>()>;
using desktopHandoffWait = std::function<core::Result<void>(
    const std::string& state_dir, int old_pid, const std::string& version, std::chrono::milliseconds limit)>;

// Has the signature of desktopHandoffPreflight and can be passed as one.
core::Result<void> preflightDesktopTunnelHandoff(const core::Context& ctx, const std::string& state_dir);
core::Result<void> commitDesktopHandoffControlURL(const core::Context& ctx, const std::string& state_dir,
                                                  const std::string& stored_url, const std::string& effective_url);
// Needs all three actions, while the committed route below takes only the wait.
core::Result<void> completeSupervisedDesktopHandoff(const core::Context& ctx, const std::string& state_dir, int old_pid,
                                                    const desktopHandoffPreflight& preflight,
                                                    const desktopHandoffReplace& replace,
                                                    const desktopHandoffWait& wait);
// Takes no context, so a caller cannot cancel it through one.
core::Result<void> completeCommittedDesktopHandoff(const std::string& state_dir, int old_pid,
                                                   const desktopHandoffWait& wait, std::string_view runner);
// Matches desktopHandoffWait, so it can be passed to either completion route. With no context
// parameter, `limit` is the only bound a caller can give.
core::Result<void> waitForDesktopTunnelVersion(const std::string& state_dir, int old_pid, const std::string& version,
                                               std::chrono::milliseconds limit);
bool desktopHandoffAlreadyComplete(const runtimeObservation& observed);
core::Result<void> handoffDirectDesktopTunnel(const core::Context& ctx, const std::string& state_dir,
                                              const runtimeObservation& observed, const ownership& own);
// Expects a duration already measured, whereas recordDesktopHandoffTiming is given the starting
// point.
std::string formatDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                       std::chrono::milliseconds elapsed);
// `started` comes from the steady clock, so it can only be compared with that clock and is not
// disturbed by wall-clock changes.
void recordDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                std::chrono::steady_clock::time_point started);

}  // namespace zanthera::cmd

#pragma once

// Handing the device tunnel over to the program a desktop update installed:
// the preflight that proves the new program can bring the tunnel up, the
// control URL commit, the supervised and the direct (login-run) routes, the
// wait for the new daemon's version and the timing lines the desktop reads.
// `desktop-service handoff` drives these steps while it holds the
// tunnel-action lock.
//
//   auto r = cmd::completeSupervisedDesktopHandoff(ctx, dir, old_pid, cmd::preflightDesktopTunnelHandoff,
//                                                  replace, cmd::waitForDesktopTunnelVersion);
//   // handoff timing phase=preflight outcome=ok elapsed_ms=412
//   // ...
//   // handoff timing phase=total outcome=completed elapsed_ms=3310
//
// Every line (timing and final) goes to detail::HandoffOutput, standard
// output by default, also under --json. Waits run on core's clock. Runs in
// the calling command's one flow of control.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr auto kHandoffPreflightLimit = std::chrono::seconds(45);
inline constexpr auto kHandoffDaemonWait = std::chrono::seconds(30);
inline constexpr auto kHandoffPortWait = std::chrono::seconds(30);
inline constexpr auto kHandoffWaitPoll = std::chrono::milliseconds(200);
inline constexpr char kDesktopCLILinkSchema[] = "zanthera.cli.desktop-cli-link/v1";

using desktopHandoffPreflight = std::function<core::Result<void>(const core::Context&, const std::string& state_dir)>;
using desktopHandoffReplace = std::function<core::Result<void>()>;
using desktopHandoffWait = std::function<core::Result<void>(
    const std::string& state_dir, int old_pid, const std::string& version, std::chrono::milliseconds limit)>;

// Proves within 45 s (and `ctx`) that this program can bring the tunnel up,
// touching nothing that runs: the stored session (Read, no refresh; its
// error unchanged), the device identity (code 5 "read this device's tunnel
// identity: ..."; no worker id: code 3 "this device has no registered tunnel
// identity"), the effective control-plane URL, one network-document fetch
// and its WireGuard compile; then commits the effective URL. A fetch the
// control plane refuses with code 2, 3, 4 or 6 (through remoteErr) is
// returned as such; any other fetch failure is code 7, reason
// "handoff-preflight-unavailable" (retry later). No document: code 5
// "control plane returned no network config during update preflight"; a
// compile failure: code 5 "compile the updated tunnel configuration: ...".
core::Result<void> preflightDesktopTunnelHandoff(const core::Context& ctx, const std::string& state_dir);

// Nothing when the URLs are equal; otherwise the session store's
// UpdateControlURL (under session.lock, written only when the stored URL
// still differs). Failure: code 5 "remember the live control route for the
// updated tunnel: ...".
core::Result<void> commitDesktopHandoffControlURL(const core::Context& ctx, const std::string& state_dir,
                                                  const std::string& stored_url, const std::string& effective_url);

// The route under the desktop system service: timed preflight, timed
// `replace`, then the committed completion under "the system service". The
// first failure prints the "total failed" line and is returned.
core::Result<void> completeSupervisedDesktopHandoff(const core::Context& ctx, const std::string& state_dir, int old_pid,
                                                    const desktopHandoffPreflight& preflight,
                                                    const desktopHandoffReplace& replace,
                                                    const desktopHandoffWait& wait);

// Waits up to 30 s with `wait` for this version's daemon and prints the
// "daemon_observe" line and the final line naming `runner`. Always succeeds:
// the old daemon is gone, so the handoff is committed either way.
core::Result<void> completeCommittedDesktopHandoff(const std::string& state_dir, int old_pid,
                                                   const desktopHandoffWait& wait, std::string_view runner);

// Succeeds once a daemon other than `old_pid` runs whose fresh snapshot
// names it and carries `version` as owner_version; looks at least once, then
// every 200 ms until `limit`. Then code 5 "the updated Desktop tunnel did not
// become resident".
core::Result<void> waitForDesktopTunnelVersion(const std::string& state_dir, int old_pid, const std::string& version,
                                               std::chrono::milliseconds limit);

// A daemon runs with a fresh snapshot of this program's version that is
// connected.
bool desktopHandoffAlreadyComplete(const runtimeObservation& observed);

// The route of a daemon the desktop app runs in the user's login: refused
// (code 5 "the running tunnel is not owned by this Desktop app") unless the
// daemon, or with none running the recorded daemon arguments, belong to the
// desktop app of this kind; then the timed preflight, the sweep of every
// daemon, the wait for 127.0.0.1:9918 to be free (30 s), the restart with
// the recorded arguments (code 5 "start the updated Desktop tunnel: ..."),
// and the committed completion under "this login".
core::Result<void> handoffDirectDesktopTunnel(const core::Context& ctx, const std::string& state_dir,
                                              const runtimeObservation& observed, const ownership& own);

// "handoff timing phase=<phase> outcome=<outcome> elapsed_ms=<ms>"; a
// negative time counts as 0.
std::string formatDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                       std::chrono::milliseconds elapsed);
// Prints that line (and a line feed) with the time since `started`
// (core::MonoNow's clock), truncated to whole milliseconds.
void recordDesktopHandoffTiming(std::string_view phase, std::string_view outcome,
                                std::chrono::steady_clock::time_point started);

// The hidden `desktop-cli-link status|install|remove`: the link belongs to
// another platform's packaging, so status reports four false flags and the
// other actions refuse with code 2.
std::unique_ptr<cmdline::Command> desktopCLILinkCmd();

namespace detail {
// Where the handoff's lines go; standard output.
extern core::Seam<core::Output()> HandoffOutput;
}  // namespace detail

}  // namespace zanthera::cmd

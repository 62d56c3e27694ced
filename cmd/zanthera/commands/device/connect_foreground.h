#pragma once
// The resident daemon's start, `connect --foreground`, up to the main loop:
// the stop-request watcher, the tunnel-action lock (taken, or left to the
// starting parent that holds it), the refusal to run beside another daemon,
// the preparation it shares with `connect`, the first configuration, the
// interface coming up through the applier, then runDeviceLoop.
//
//   ZA_RETURN_IF_ERROR(cmd::runDaemonStart(ctx, core::StdoutOutput(), opts));
//
// A daemon ended by a stop request naming it, or by the end of `ctx` (an
// interrupt or terminate signal), succeeds whatever the loop returned; a
// failure of its own is returned, and one before the daemon came up is
// recorded in start-attempt.json. Runs on the calling task; the stop watcher
// is a second task owned by the run and closed before it returns.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/zanthera/commands/device/connect_steps.h"
#include "cmd/zanthera/daemon/daemon_run.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "device/ssh/target.h"
#include "device/tunnel/control/control_client.h"

namespace zanthera::cmd {

inline constexpr auto kStopRequestPollInterval = std::chrono::milliseconds(100);

// Where the start path hands over: runDeviceLoop.
extern core::Seam<core::Result<void>(deviceLoopArgs args)> enterDeviceLoop;

// The daemon's start. `opts` as parsed (foreground set).
[[nodiscard]] core::Result<void> runDaemonStart(const core::Context& ctx, const core::Output& out, connectOptions opts);

// The control-client factory the main loop rebuilds its client with: each
// call resolves the control plane again from the URL it holds (first
// `control_url`) and ZANTHERA_CONTROL_URL, stores a changed URL in
// session.json (ignoring a failure) and holds it from then on; an empty
// result gives no client. Calls are serialised.
// The base URLs whose health endpoints the daemon probes as egress canaries:
// the session's control plane, then the built-in ones, each once (trailing
// slashes dropped).
std::vector<std::string> controlCanaryBaseURLs(const std::string& session_url);

// How the daemon's port publishing opens a Worker port: the Worker's SSH
// target (`resolve`, resolveWorkerSSHTarget by default), which must name the
// same Worker and overlay address ("Worker SSH identity does not match the
// active private network"), its device key, and SSHListen with a 10 s dial.
// One resolution per Worker serves every rule of it for 5 s, so failing
// rules do not each ask the control plane at every retry.
using workerTargetResolver = std::function<core::Result<clientssh::Target>(
    const core::Context& ctx, const std::string& state_dir, const std::string& worker_id)>;
inline constexpr auto kWorkerTargetReuse = std::chrono::seconds(5);
clientshare::RemoteListenFunc daemonRemoteListener(std::string state_dir, workerTargetResolver resolve = {});

std::function<std::shared_ptr<zantheraclient::Client>(const core::Context&)> controlClientFactory(
    const std::string& state_dir, std::string control_url, std::shared_ptr<zantheraclient::Identity> identity);

}  // namespace zanthera::cmd

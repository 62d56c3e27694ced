#pragma once
// `worker`: the account's Workers as the control plane reports them, and
// `worker home`, the one-time Worker Home login link fetched over SSH.
// Beside them, the wait `connect` makes for a Worker it has just created.
//
//   root.AddCommand(cmd::workerCmd());
//   ZA_RETURN_IF_ERROR(cmd::waitForWorkerReady(ctx, out, workers, session, "wkr_01…"));
//
// Each runs on the caller's task; control-plane calls take the transport's
// 30 s limit within the command's Context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "device/session/session.h"
#include "platform/cmdline/command.h"
#include "worker/cli/runtime.h"

namespace zanthera::v1 {
class Worker;
class WorkerSpec;
}  // namespace zanthera::v1

namespace zanthera::zantherav1connect {
class WorkerServiceClient;
}  // namespace zanthera::zantherav1connect

namespace zanthera::cmd {

inline constexpr auto kWorkerWaitLimit = std::chrono::seconds(180);
inline constexpr auto kWorkerPollEvery = std::chrono::seconds(2);
inline constexpr auto kWorkerHomeTimeout = std::chrono::seconds(30);
inline constexpr auto kWorkerHomeReadyTimeout = std::chrono::seconds(5);

std::unique_ptr<cmdline::Command> workerCmd();

// "spec unknown" without a spec, else "<vcpu> vCPU, <mem> MB, <disk> GB".
std::string specLine(const v1::Worker& worker);

// Polls GetWorker every 2 s for up to 180 s, printing a dot per poll:
// "ready. Next: <connect command>" and Ok once ready; code 5 "the worker was
// destroyed while starting" (hint "try again, or ask for help if it
// repeats"); after the limit the "taking longer than usual" line and Ok.
// Failed polls are ignored. Ends at once with the Context's error when it is
// cancelled (Ctrl-C during connect's wait).
[[nodiscard]] core::Result<void> waitForWorkerReady(const core::Context& ctx, const core::Output& out,
                                                    const zantherav1connect::WorkerServiceClient& workers,
                                                    const clientsession::Session& session,
                                                    const std::string& worker_id);

// Opens a URL in the browser.
using BrowserOpener = std::function<core::Result<void>(std::string_view url)>;

// The last step of `worker home`: with `open`, asks the Home page (the link
// without its fragment) directly, without a proxy or redirects, within 5 s,
// then opens the whole link; prints or emits the result through `rt` (the
// command's runtime: its --json and its output).
[[nodiscard]] core::Result<void> finishWorkerHome(const core::Context& ctx, const clientcli::Runtime& rt,
                                                  const std::string& worker_id, const std::string& link, bool open,
                                                  const BrowserOpener& opener);

}  // namespace zanthera::cmd

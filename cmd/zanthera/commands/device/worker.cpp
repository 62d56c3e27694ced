/*
 * Builds the `worker` command with its `home` subcommand, and the wait that polls a new Worker
 * until it can be used. Both commands resolve the state directory first and work from what is
 * stored there: the listing loads the session and asks the control plane, while `home` needs a
 * fresh snapshot that says connected before it looks up an SSH target and fetches a login link.
 * The wait and the last step of `home` take their output, client and browser opener as arguments,
 * so they can run without a terminal or a desktop.
 */
#include "cmd/zanthera/commands/device/worker.h"

#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/connect_steps.h"
#include "cmd/zanthera/commands/device/portal.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/device/ssh.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/json.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/ssh/home_login.h"
#include "device/ssh/store.h"
#include "device/status/device_status.h"
#include "foundations/domain/error.h"
#include "foundations/http/curl_doer.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Ok;
using core::Result;

zantherav1connect::WorkerServiceClient Workers(const std::string& base_url) {
  return zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(), base_url);
}

Result<void> RunWorkerShow(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(dir).load(inv.ctx, false));
  connect::Request<v1::ListWorkersRequest> req;
  auto r = Workers(session.ControlURL).ListWorkers(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  if (!r) {
    // Gets the raw error, before remoteErr turns it into the failure shown to the user.
    noteAccountRejection(inv.ctx, dir, r.error());
    return Fail(remoteErr(r.error()));
  }
  const auto& list = r->message;
  // Both forms are handed over: the message under its schema name, and a callback that builds the
  // text. With --json an empty list therefore stays an empty array instead of the "no worker yet"
  // sentence.
  return commandRuntime(inv).EmitProto("zanthera.cli.workers/v1", list, [&] {
    std::string text;
    if (list.workers().empty()) {
      text = fmt::format("no worker yet — it is set up on your first `{}`\n", connectCommandText());
    } else {
      for (const v1::Worker& w : list.workers()) {
        // The widths are minimums and nothing is cut: `wkr_B` is padded to 24 columns, while a
        // longer id pushes the rest of its row to the right.
        text += fmt::format("{:<24} {:<14} {:<8} {}\n", w.id(), devicestatus::workerStateName(w.state()),
                            w.overlay_ip(), specLine(w));
      }
      // Only the existence of the config file counts, so even an empty one switches the hint to
      // the host alias.
      const bool managed = std::filesystem::exists(clientssh::NewStore(dir, nullptr).ConfigPath());
      text += managed ? fmt::format("\nconnect: ssh {}\n", clientssh::kHostAlias)
                      : "\nconnect: `zanthera ssh` shows the command (`zanthera ssh setup` makes it `ssh zanthera`)\n";
    }
    (void)inv.cmd.Out()(text);
  });
}

Result<void> RunWorkerHome(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  auto snapshot = daemonSnapshotStore(dir).ReadFresh(core::WallNow());
  if (!snapshot || snapshot->connection_state != "connected") {
    return Fail(domain::New(domain::kCodeUser, "connect before opening Worker Home")
                    .WithHint("Worker Home is available over your private network"));
  }
  // One 30 s budget covers finding the target, fetching the link and the final step, since all
  // three get this ctx. The page check in finishWorkerHome has its own 5 s limit inside it.
  auto [ctx, cancel] = core::WithTimeout(inv.ctx, kWorkerHomeTimeout);
  // Calls cancel on every way out, including the early returns inside the ZA_ASSIGN_OR_RETURN
  // lines below.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{cancel};
  ZA_ASSIGN_OR_RETURN(clientssh::Target t, resolveSSHTarget(ctx, dir));
  ZA_ASSIGN_OR_RETURN(std::string link, clientssh::HomeLogin(ctx, t.WorkerID, t.IP, t.KeyPath, t.HostPublicKey));
  return finishWorkerHome(ctx, commandRuntime(inv), t.WorkerID, link, inv.Bool("open"), openHTTPURL);
}

}  // namespace

std::string specLine(const v1::Worker& worker) {
  // Without this test a missing spec would read as protobuf defaults and print "0 vCPU, 0 MB, 0
  // GB".
  if (!worker.has_spec()) return "spec unknown";
  return fmt::format("{} vCPU, {} MB, {} GB", worker.spec().vcpu(), worker.spec().mem_mb(), worker.spec().disk_gb());
}

Result<void> waitForWorkerReady(const core::Context& ctx, const core::Output& out,
                                const zantherav1connect::WorkerServiceClient& workers,
                                const clientsession::Session& session, const std::string& worker_id) {
  (void)out("waiting for it to come up");
  // Monotonic time, so a change of the wall clock cannot stretch or cut the wait. The loop sleeps
  // before it polls: 180 s at 2 s each allows at most 90 polls.
  const auto deadline = core::Later(core::MonoNow(), kWorkerWaitLimit);
  while (core::MonoNow() < deadline) {
    // A cancelled command stops waiting at once.
    if (!core::Sleep(ctx, kWorkerPollEvery)) {
      (void)out("\n");
      return Fail(ctx.Err().value_or(core::Canceled()));
    }
    (void)out(".");
    connect::Request<v1::GetWorkerRequest> req;
    req.message.set_worker_id(worker_id);
    auto r = workers.GetWorker(ctx, clientcontrol::Bearer(req, session.AccessToken));
    // Goes back to the sleep, so failed calls are spaced like the others and not retried at once.
    if (!r) continue;
    const auto state = r->message.worker().state();
    if (state == v1::WORKER_STATE_READY) {
      (void)out(fmt::format("\nready. Next: {}\n", connectCommandText()));
      return Ok();
    }
    // The other early end. Any state besides these two, even one this build has no name for, keeps
    // the loop polling.
    if (state == v1::WORKER_STATE_DESTROYED) {
      (void)out("\n");
      return Fail(domain::New(domain::kCodePlatform, "the worker was destroyed while starting")
                      .WithHint("try again, or ask for help if it repeats"));
    }
  }
  (void)out("\nit is taking longer than usual; `zanthera worker` will show when it is ready\n");
  // Running out of time is no failure, so the result alone does not tell a caller that the Worker
  // is ready.
  return Ok();
}

Result<void> finishWorkerHome(const core::Context& ctx, const clientcli::Runtime& rt, const std::string& worker_id,
                              const std::string& link, bool open, const BrowserOpener& opener) {
  if (!link.starts_with("http://") && !link.starts_with("https://")) {
    return Fail(domain::New(domain::kCodePlatform, "invalid Worker Home link"));
  }
  const std::string home = link.substr(0, link.find('#'));
  if (open) {
    // Directly, never through a proxy, and a redirect is the answer.
    auto doer = http::NewCurlDoer(
        {.timeout = kWorkerHomeReadyTimeout, .max_redirects = 0, .max_response_bytes = 1, .keep_body_prefix = true});
    // Only the status is of interest, so one byte of the body is enough; keep_body_prefix lets a
    // longer page still count as a reply.
    auto reply = doer(ctx, http::HttpRequest{.method = "GET", .url = home});
    if (!reply) {
      return Fail(domain::New(domain::kCodeUser, "Worker Home is not reachable over the private network")
                      .WithHint("check the connection and try again"));
    }
    // A redirect ends up here as its own status, so a 302 is refused before the one-time link
    // reaches the browser.
    if (reply->status != 200) {
      return Fail(domain::Newf(domain::kCodePlatform, "Worker Home is not ready (HTTP {})", reply->status));
    }
    if (auto started = opener(link); !started) {
      return Fail(domain::New(domain::kCodePlatform, "could not open the default browser")
                      .WithHint("set a default browser, then try again"));
    }
  }
  // Once the browser has the link, the output names just the page, which keeps the login out of
  // it. Without `open` the link is the result itself.
  core::ordered_json data = {{"worker_id", worker_id}, {"opened", open}, {"url", open ? home : link}};
  return rt.EmitJSON("zanthera.cli.worker-home/v1", data, [&] {
    if (open) {
      (void)rt.out("Opened Worker Home in your default browser.\n");
    } else {
      (void)rt.out(link + "\nThis owner login link expires in 2 minutes and can be used once. Do not share it.\n");
    }
  });
}

std::unique_ptr<Command> workerCmd() {
  auto c = std::make_unique<Command>("worker");
  c->SetShort("Show your worker (its lifecycle is managed by the service)");
  c->SetArgs(cmdline::NoArgs());
  addStateFlag(*c, true);
  c->SetRun(RunWorkerShow);

  auto home = std::make_unique<Command>("home");
  home->SetShort("Get a one-time Worker Home login link, or open it in your browser");
  home->SetArgs(cmdline::NoArgs());
  home->Flags().Bool("open", false, "open the default browser without printing the one-time login credential");
  home->SetRun(RunWorkerHome);
  c->AddCommand(std::move(home));
  return c;
}

}  // namespace zanthera::cmd

/*
 * Checks the options of a connect, settles its state directory and gathers what a tunnel start
 * needs: a session, a registered device identity, an exported SSH key and a recorded intent.
 * prepareConnect runs the helpers in a fixed order; they share one connectPreparation, whose
 * sessionUsable tells later steps whether the account's token may still be used. An expired or
 * refused session does not end the run while a registered device identity is on disk. The control
 * plane URL is settled before the Worker and device calls, because both build their clients from
 * the session's ControlURL. syncOverlayIP and peerSSHLines work on a network configuration, which
 * preparation itself does not fetch.
 */
#include "cmd/zanthera/commands/device/connect_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/device/worker.h"
#include "cmd/zanthera/commands/shared/user_text.h"
#include "cmd/zanthera/daemon/connect_intent.h"
#include "cmd/zanthera/host/desktop_service_linux.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "cmd/zanthera/host/ssh_key.h"
#include "cmd/zanthera/host/state_dir.h"
#include "cmd/zanthera/host/system_proxy.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/path.h"
#include "device/control/bearer.h"
#include "device/control/resolver.h"
#include "device/control/transport.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "device/status/device_status.h"
#include "device/tunnel/applier/netlink_tun.h"
#include "foundations/domain/error.h"
#include "protocol/connect/error.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {

// The client is built at the time of the call from the session passed in, so the wait goes to the
// URL prepareConnect settled on, not to the one first stored. Being a seam, the whole wait can be
// replaced.
core::Seam<core::Result<void>(const core::Context&, const core::Output&, const clientsession::Session&,
                              const std::string&)>
    waitForWorker{[](const core::Context& ctx, const core::Output& out, const clientsession::Session& session,
                     const std::string& worker_id) -> core::Result<void> {
      auto workers =
          zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(), session.ControlURL);
      return waitForWorkerReady(ctx, out, workers, session, worker_id);
    }};

core::Seam<core::Result<std::string>()> desktopServiceStateDir{configuredDesktopServiceStateDir};

// The result of the write is dropped, so an output that fails does not stop a connect.
void sayLine(const core::Output& out, const std::string& line) { (void)out(line + "\n"); }

std::string connectCommandText() { return clientdaemon::TextFor().ConnectCommand(); }

namespace {

using core::Fail;
using core::Ok;
using core::Result;

std::string HostName() {
  // The buffer starts zeroed and gethostname is told of one byte less, so the last byte stays NUL
  // even if a name fills the rest without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& key) {
  // The length is passed explicitly because a key may contain zero bytes, which would cut a C
  // string short.
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Tells a refusal of the account from other failures, such as an unreachable control plane.
// EnsureWorker falls back to the device identity only for a refusal.
bool IsAccountRejection(const core::Err& err) {
  auto code = connect::CodeOf(err);
  return code == connect::Code::kPermissionDenied || code == connect::Code::kUnauthenticated;
}

// The account session, or the stored one when only the device
// identity can carry this connect.
Result<void> LoadSession(const core::Context& ctx, const core::Output& out, const clientsession::Store& store,
                         const std::string& state_dir, connectPreparation& prep) {
  auto loaded = store.load(ctx, false);
  if (loaded) {
    prep.session = std::move(*loaded);
    prep.sessionUsable = true;
    return Ok();
  }
  auto identity = zantheraclient::LoadOrCreate(state_dir);
  // The session's error is returned even when it was the identity that failed to load, since the
  // unusable session is what the fallback was trying to get round.
  if (!identity || !identity->Registered()) return Fail(loaded.error());
  // Later steps still need fields such as ControlURL from the stored session. Its token stays
  // unused: with sessionUsable false, EnsureWorker is skipped and RegisterIfNeeded fails before it
  // would send a request.
  ZA_ASSIGN_OR_RETURN(prep.session, store.Read());
  prep.sessionUsable = false;
  sayLine(out, "account session expired — connecting with the device identity; run `zanthera login` when convenient");
  return Ok();
}

// The account's Worker exists (and, when it was just created, is
// waited for unless the caller scripts us).
Result<void> EnsureWorker(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                          const std::string& state_dir, const clientdaemon::StartAttemptStore& attempt,
                          connectPreparation& prep) {
  auto workers = zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(),
                                                           prep.session.ControlURL);
  connect::Request<v1::EnsureWorkerRequest> req;
  auto r = workers.EnsureWorker(ctx, clientcontrol::Bearer(req, prep.session.AccessToken));
  if (!r) {
    // prep.identity is still empty here, as prepareConnect loads it only after this step, so the
    // identity is read from disk.
    ZA_ASSIGN_OR_RETURN(auto identity, zantheraclient::LoadOrCreate(state_dir));
    noteAccountRejection(ctx, state_dir, r.error());
    // Both conditions are needed. A device without a registration would need the refused token to
    // get one, and an error that is no refusal says nothing against the account, so it is
    // returned.
    if (identity.Registered() && IsAccountRejection(r.error())) {
      sayLine(out,
              "account session unavailable — connecting with the device identity; run `zanthera login` when "
              "convenient");
      // From here on RegisterIfNeeded no longer compares accounts and refuses to register
      // anything.
      prep.sessionUsable = false;
      return Ok();
    }
    return Fail(remoteErr(r.error()));
  }
  const v1::Worker& worker = r->message.worker();
  if (r->message.created()) {
    (void)attempt.Advance(core::WallNow(), clientdaemon::kPhaseProvisioningWorker);
    sayLine(out, fmt::format("setting up your worker (first connect) — {}", worker.id()));
    if (opts.json) {
      sayLine(out, "connecting now; it joins the tunnel when ready");
    } else {
      ZA_RETURN_IF_ERROR(waitForWorker(ctx, out, prep.session, worker.id()));
    }
  } else if (worker.state() != v1::WORKER_STATE_READY) {
    sayLine(out, fmt::format("your worker {} is {} — connecting anyway; it joins the tunnel when ready", worker.id(),
                             devicestatus::workerStateName(worker.state())));
  }
  return Ok();
}

// Registers the device when it has no registration or belongs to
// another account than the session's.
Result<void> RegisterIfNeeded(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                              const std::string& state_dir, const clientdaemon::StartAttemptStore& attempt,
                              connectPreparation& prep) {
  zantheraclient::Identity& id = prep.identity;
  // A device registered under acct_1 with a usable session for acct_2 is registered again. If that
  // session is not usable, the mismatch is ignored and the device goes on under acct_1.
  const bool needed = !id.Registered() || (prep.sessionUsable && id.AccountID != prep.session.AccountID);
  if (!needed) return Ok();
  // Reached only by an unregistered device, since an unusable session cannot make a registered one
  // need registration.
  if (!prep.sessionUsable) {
    return Fail(domain::New(domain::kCodePermission, "session has expired").WithHint("run `zanthera login` again"));
  }
  (void)attempt.Advance(core::WallNow(), clientdaemon::kPhaseRegisteringDevice);
  sayLine(out, id.Registered() ? "this login is a different account — re-registering the device …"
                               : "registering this device …");
  const std::string name = opts.name.empty() ? HostName() : opts.name;
  auto devices = zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(),
                                                           prep.session.ControlURL);
  connect::Request<v1::RegisterDeviceRequest> req;
  req.message.set_name(name);
  req.message.set_platform("linux");
  req.message.set_client_version(programVersion());
  req.message.set_api_public_key(Bytes(id.APIPublic()));
  req.message.set_wg_public_key(Bytes(id.WGPublic()));
  auto r = devices.RegisterDevice(ctx, clientcontrol::Bearer(req, prep.session.AccessToken));
  if (!r) return Fail(remoteErr(r.error()));
  const v1::Device& device = r->message.device();
  // `id` refers to prep.identity, so these fields are also what prepareConnect returns. The key
  // pairs are left as they were; only the ids and the address change.
  id.WorkerID = device.id();
  id.AccountID = prep.session.AccountID;
  id.OverlayIP = device.overlay_ip();
  // Saved before the success line, so that line appears only once the registration is on disk.
  ZA_RETURN_IF_ERROR(id.Save(state_dir));
  sayLine(out, fmt::format("registered device {} ({})", id.WorkerID, name));
  return Ok();
}

}  // namespace

connectOptions connectOptionsFrom(const cmdline::Invocation& inv) {
  connectOptions o;
  o.device = inv.String("device");
  o.name = inv.String("name");
  o.state = inv.String("state");
  o.foreground = inv.Bool("foreground");
  o.restart = inv.Bool("restart");
  o.desktopService = inv.Bool("desktop-service");
  o.json = inv.Bool("json");
  return o;
}

Result<void> checkConnectOptions(const connectOptions& opts) {
  const std::string& name = opts.device;
  if (name.size() > zantheraclient::kMaxInterfaceNameBytes) {
    return Fail(domain::Newf(domain::kCodeUser, "interface name {} is longer than {} bytes", core::Quote(name),
                             zantheraclient::kMaxInterfaceNameBytes)
                    .WithHint("nothing was changed"));
  }
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and count as at
  // most 0x20. As unsigned it passes, while control characters, space and DEL are refused.
  const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == ':';
  });
  // The empty test comes before name.front(), which is undefined on an empty string. A leading '-'
  // could be read as a flag on a command line such as the one connectDaemonArgs builds.
  if (name.empty() || bad_char || name == "." || name == ".." || name.front() == '-') {
    return Fail(domain::Newf(domain::kCodeUser, "invalid interface name {}", core::Quote(name))
                    .WithHint("nothing was changed"));
  }
  // The device's name is shown on every device of the account.
  if (auto text = checkUserText("device name", opts.name); !text) {
    return Fail(domain::New(domain::kCodeUser, domain::Find(text.error())->Msg).WithHint("nothing was changed"));
  }
  return Ok();
}

// Builds the arguments that start the daemon, for example `connect --state <dir> --device za0
// --foreground`. --desktop-service is not passed on, because its directory is already resolved
// into `state_dir`; an empty name is left out, so the daemon falls back to the host name if it
// registers.
std::vector<std::string> connectDaemonArgs(const connectOptions& opts, const std::string& state_dir) {
  std::vector<std::string> args = {"connect", "--state", core::CleanPath(state_dir), "--device", opts.device};
  if (!opts.name.empty()) clientdaemon::AppendFlagValue(args, "--name", opts.name);
  if (opts.json) args.emplace_back("--json");
  args.emplace_back("--foreground");
  return args;
}

// Changes `opts`: with --desktop-service the configured directory is stored in opts.state, and
// resolved from there like one given by --state. Elevation is checked last, so a wrong flag
// combination is reported first.
Result<std::string> connectStateDir(connectOptions& opts) {
  if (opts.desktopService) {
    if (!opts.state.empty()) {
      return Fail(domain::New(domain::kCodeUser, "--desktop-service cannot be combined with --state"));
    }
    ZA_ASSIGN_OR_RETURN(opts.state, desktopServiceStateDir());
  }
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(opts.state));
  if (!clientdaemon::ProcessRuntime{}.Elevated()) {
    return Fail(domain::New(domain::kCodePermission, "creating the tunnel interface needs admin rights")
                    .WithReason("elevation-required")
                    .WithHint("re-run as `" + connectCommandText() +
                              "` — the password sudo asks for is this computer's own login password, not your "
                              "Zanthera account; your login carries over"));
  }
  return dir;
}

Result<void> requirePrivateStateDir(const std::string& dir) {
  ZA_RETURN_IF_ERROR(clientstatefile::StateDir::Claim(dir, core::WallNow()));
  return Ok();
}

Result<connectPreparation> prepareConnect(const core::Context& ctx, const core::Output& out, const connectOptions& opts,
                                          const std::string& state_dir, bool inherited,
                                          const clientdaemon::StartAttemptStore& attempt) {
  connectPreparation prep;
  const auto store = sessionStore(state_dir);
  ZA_RETURN_IF_ERROR(LoadSession(ctx, out, store, state_dir, prep));
  // With `inherited` set, the URL choice and the Worker call are both skipped and the session's
  // ControlURL is used as loaded.
  if (!inherited) {
    const auto choice = clientcontrol::CommandLineResolver(clientcontrol::CommandLineTransport())
                            .Choose(ctx, prep.session.ControlURL, core::Getenv("ZANTHERA_CONTROL_URL").value_or(""));
    if (choice.url != prep.session.ControlURL) {
      // Only a built-in URL gives way for good; a control plane of the
      // user's own choosing stays in the session for the next run.
      if (choice.replace) (void)store.UpdateControlURL(ctx, choice.url);
      // Set whether or not the URL was stored, so the clients built below use the chosen control
      // plane even if the session file could not be updated.
      prep.session.ControlURL = choice.url;
      sayLine(out, choice.replace ? "primary control plane unreachable — using the backup route"
                                  : "control plane unreachable — using the backup route for this run");
    }
    if (prep.sessionUsable) ZA_RETURN_IF_ERROR(EnsureWorker(ctx, out, opts, state_dir, attempt, prep));
  }
  // Loaded after the Worker step, whose outcome may have cleared sessionUsable, which the
  // registration check reads.
  ZA_ASSIGN_OR_RETURN(prep.identity, zantheraclient::LoadOrCreate(state_dir));
  ZA_RETURN_IF_ERROR(RegisterIfNeeded(ctx, out, opts, state_dir, attempt, prep));
  ZA_ASSIGN_OR_RETURN(bool lane_created, prep.identity.EnsurePrivateLane1());
  if (lane_created) ZA_RETURN_IF_ERROR(prep.identity.Save(state_dir));
  ZA_ASSIGN_OR_RETURN(prep.keyPath, exportSSHKey(prep.identity, state_dir));
  // Comes after the saves and the key export, so that it covers files these steps have just
  // written with elevated rights.
  clientstatefile::ChownToInvoker({state_dir, state_dir + "/" + zantheraclient::kIdentityFile, prep.keyPath,
                                   state_dir + "/" + clientsession::kSessionFile});
  for (const auto& released : clearOurSystemProxies(state_dir)) {
    sayLine(out, fmt::format("released a system proxy setting from a previous run ({})", released));
  }
  ZA_RETURN_IF_ERROR(confirmSystemProxyTakeover(state_dir));
  // Recorded last, so a preparation that fails at an earlier step leaves no new intent behind.
  recordConnectIntent(state_dir, opts.device, out);
  return prep;
}

Result<bool> syncOverlayIP(zantheraclient::Identity& identity, const networkpolicy::WGConfig& cfg,
                           const std::string& state_dir) {
  const std::string address = cfg.Interface.Address.Addr().String();
  if (address == identity.OverlayIP) return false;
  // The save works on a copy, so a failure leaves `identity` with the old address and the next
  // call sees the difference again.
  zantheraclient::Identity updated = identity;
  updated.OverlayIP = address;
  ZA_RETURN_IF_ERROR(updated.Save(state_dir));
  identity = std::move(updated);
  return true;
}

std::string peerSSHLines(const networkpolicy::WGConfig& cfg, const std::string& key_path) {
  std::string text;
  for (const auto& peer : cfg.Peers) {
    // A peer without an allowed prefix has no address to reach it by.
    if (peer.AllowedIPs.empty()) continue;
    // The name is padded to 22 columns to line the commands up: wkr_2 gets 17 spaces. A longer
    // name is not cut and shifts its own line. Only the first allowed prefix is used, without its
    // length.
    text += fmt::format("  {:<22} ssh -i {} zanthera@{}\n", peer.NodeRef, key_path,
                        peer.AllowedIPs.front().Addr().String());
  }
  return text;
}

}  // namespace zanthera::cmd

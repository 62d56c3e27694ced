/*
 * Handles `exit` in one of three modes, cancel, set or show, each of which should end with a
 * preference to print. The handler loads the session and the device identity from one state
 * directory and builds its control client from both before it makes a call. A preference is
 * flattened into a plain record by exitCLIStateFromProto, so ToJSON and exitText work without the
 * protobuf message. After a successful cancel or set, the daemon is asked to refresh before the
 * result is written.
 */
#include "cmd/zanthera/commands/device/exit.h"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/user_text.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/format.h"
#include "device/control/transport.h"
#include "device/daemon/artifacts.h"
#include "device/statefile/state_dir.h"
#include "device/tunnel/control/control_client.h"
#include "device/tunnel/control/identity.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

// "Worker" for the Worker, else the region in upper case.
std::string Display(const std::string& value) { return value == "worker" ? "Worker" : core::ToUpperASCII(value); }

Result<void> RunExit(const cmdline::Invocation& inv) {
  // Checked ahead of LoadOrCreate, so refused text leaves no new identity in the state directory.
  if (!inv.args.empty()) ZA_RETURN_IF_ERROR(checkUserText("exit region", inv.args[0]));
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(dir).load(inv.ctx, false));
  ZA_ASSIGN_OR_RETURN(auto identity, zantheraclient::LoadOrCreate(dir));
  // LoadOrCreate can succeed and still give an identity without a WorkerID, so its success alone
  // does not mean the device is registered.
  if (identity.WorkerID.empty()) return Fail(domain::New(domain::kCodePermission, "this Device is not registered"));
  zantheraclient::Client cp(clientcontrol::CommandLineTransport().Client(), session.ControlURL,
                            std::make_shared<zantheraclient::Identity>(std::move(identity)));

  const bool cancel = inv.Bool("cancel");
  // Wraps failures of control-plane calls: the rejection is noted against dir first, then the
  // error is translated. Errors found locally, such as an empty region, bypass it.
  auto failed = [&](const core::Err& err) -> core::Result<void> {
    noteAccountRejection(inv.ctx, dir, err);
    return Fail(remoteErr(err));
  };
  std::optional<v1::InternetExitPreference> pref;
  bool changed = false;
  if (cancel) {
    if (!inv.args.empty()) return Fail(domain::New(domain::kCodeUser, "exit --cancel does not accept a region"));
    auto current = cp.GetInternetExitPreference(inv.ctx);
    if (!current) return failed(current.error());
    // The result has two layers: the outer one tells whether the call worked, the inner one
    // whether a preference exists. A current generation of 7 is sent back as 7, and no preference
    // is sent as 0.
    uint64_t generation = *current ? (*current)->generation() : 0;
    auto r = cp.CancelInternetExitTransition(inv.ctx, generation);
    if (!r) return failed(r.error());
    // A reply without an exit leaves pref empty, which the check after the branches turns into an
    // error.
    if (r->has_exit()) pref = r->exit();
    changed = true;
  } else if (!inv.args.empty()) {
    // " EU-West " becomes "eu-west", and "WORKER" becomes "worker", which selects the Worker mode
    // with an empty region.
    std::string region = core::ToLowerASCII(core::TrimSpace(inv.args[0]));
    // An argument of blanks still counts as given, so it is refused here and does not fall through
    // to showing the current state.
    if (region.empty()) return Fail(domain::New(domain::kCodeUser, "exit region is empty"));
    auto r = region == "worker" ? cp.SetInternetExitPreference(inv.ctx, v1::INTERNET_EXIT_MODE_WORKER, "")
                                : cp.SetInternetExitPreference(inv.ctx, v1::INTERNET_EXIT_MODE_EDGE, region);
    if (!r) return failed(r.error());
    pref = *r;
    changed = true;
  } else {
    auto r = cp.GetInternetExitPreference(inv.ctx);
    if (!r) return failed(r.error());
    pref = *r;
  }
  if (!pref) return Fail(domain::New(domain::kCodePlatform, "control plane returned no Exit state"));

  if (changed) {
    // The daemon picks the change up at its next pass anyway; this only
    // makes it sooner, so a failure is not the command's.
    if (auto sd = clientstatefile::StateDir::Open(dir)) (void)clientdaemon::RequestExitRefresh(*sd);
  }

  exitCLIState state = exitCLIStateFromProto(&*pref);
  return commandRuntime(inv).EmitJSON("zanthera.cli.exit/v3", ToJSON(state),
                                      [&] { (void)inv.cmd.Out()(exitText(state)); });
}

}  // namespace

exitCLIState exitCLIStateFromProto(const v1::InternetExitPreference* pref) {
  exitCLIState s;
  if (pref == nullptr) return s;
  // A mode other than WORKER is read as a region, so an unset mode with no region gives an empty
  // string. Desired and Actual are decided separately and can differ, such as "eu" and "worker".
  s.Desired = pref->desired_mode() == v1::INTERNET_EXIT_MODE_WORKER ? "worker" : pref->desired_region();
  s.Actual = pref->actual_mode() == v1::INTERNET_EXIT_MODE_WORKER ? "worker" : pref->actual_region();
  s.Status = pref->status();
  s.Generation = pref->generation();
  s.TransitionPhase = pref->transition_phase();
  s.TransitionMessage = pref->transition_message();
  s.AllowedRegions.assign(pref->allowed_regions().begin(), pref->allowed_regions().end());
  s.Message = pref->status_message();
  return s;
}

nlohmann::ordered_json ToJSON(const exitCLIState& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // printed keys.
  nlohmann::ordered_json j;
  j["desired"] = s.Desired;
  if (!s.Actual.empty()) j["actual"] = s.Actual;
  j["status"] = s.Status;
  j["generation"] = s.Generation;
  j["transition_phase"] = s.TransitionPhase;
  if (!s.TransitionMessage.empty()) j["transition_message"] = s.TransitionMessage;
  // Without this assignment an empty list would leave the key as null, because the loop below
  // would never touch it.
  j["allowed_regions"] = nlohmann::ordered_json::array();
  for (const auto& r : s.AllowedRegions) j["allowed_regions"].push_back(r);
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

std::string exitText(const exitCLIState& s) {
  // Desired "eu", Actual "worker" and phase "preparing" give "Internet region: EU (current:
  // Worker) — preparing".
  std::string out = "Internet region: " + Display(s.Desired);
  // Compared as displayed, so "eu" and "EU" count as the same place.
  if (!s.Actual.empty() && Display(s.Actual) != Display(s.Desired)) out += " (current: " + Display(s.Actual) + ")";
  // A phase that is empty or "idle" gives way to the status.
  out += " — " + (!s.TransitionPhase.empty() && s.TransitionPhase != "idle" ? s.TransitionPhase : s.Status) + "\n";
  if (!s.AllowedRegions.empty()) {
    std::string regions;
    // The regions "eu" and "us" give "Available: Worker, EU, US"; with no regions the whole line
    // is left out.
    for (const auto& r : s.AllowedRegions) regions += (regions.empty() ? "" : ", ") + core::ToUpperASCII(r);
    out += "Available: Worker, " + regions + "\n";
  }
  // Hidden once the status is "ready", though ToJSON still carries it.
  if (!s.Message.empty() && s.Status != "ready") out += s.Message + "\n";
  if (!s.TransitionMessage.empty()) out += s.TransitionMessage + "\n";
  return out;
}

std::unique_ptr<cmdline::Command> exitCmd() {
  auto c = std::make_unique<cmdline::Command>("exit [worker|REGION]");
  c->SetShort("Show or select where routed internet traffic reaches the internet");
  c->SetArgs(cmdline::MaximumNArgs(1));
  c->Flags().Bool("cancel", false, "cancel the uncommitted Internet Exit switch");
  addStateFlag(*c);
  c->SetRun(RunExit);
  return c;
}

}  // namespace zanthera::cmd

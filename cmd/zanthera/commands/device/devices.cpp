/*
 * Lists, revokes and renames the account's devices through the control plane. Each handler
 * resolves the state directory, loads the stored session from it, and sends one request to the
 * session's control URL with its access token. Errors from the service pass through remoteErr
 * before the user sees them. Revoking differs from the other two: success also ends the local
 * session, so the handler deletes it.
 */
#include "cmd/zanthera/commands/device/devices.h"

#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/user_text.h"
#include "cmd/zanthera/host/state_dir.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/tunnel/control/identity.h"
#include "foundations/domain/error.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Ok;
using core::Result;

// The address comes from the caller's stored session, so requests go to the control plane that
// session names and not to a fixed one.
zantherav1connect::DeviceServiceClient Devices(const std::string& base_url) {
  return zantherav1connect::NewDeviceServiceClient(clientcontrol::CommandLineTransport().Client(), base_url);
}

// Shortens the enum's name for the table by dropping DEVICE_STATE_. A value this build does not
// know, such as 99 from a newer service, prints as its number instead of an empty column.
std::string StateName(v1::DeviceState state) {
  std::string name = v1::DeviceState_IsValid(state) ? v1::DeviceState_Name(state) : std::string();
  if (name.empty()) return std::to_string(static_cast<int>(state));
  constexpr std::string_view kPrefix = "DEVICE_STATE_";
  if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
  return name;
}

Result<void> RunList(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(dir).load(inv.ctx, false));
  connect::Request<v1::ListDevicesRequest> req;
  auto r = Devices(session.ControlURL).ListDevices(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  if (!r) {
    // This takes the original error, before remoteErr turns it into the one shown to the user.
    noteAccountRejection(inv.ctx, dir, r.error());
    return Fail(remoteErr(r.error()));
  }
  // Failing to load the identity is not an error for a listing: self stays empty and no row is
  // marked as this device.
  auto id = zantheraclient::LoadOrCreate(dir);
  std::string self = id ? id->WorkerID : std::string();
  return commandRuntime(inv).EmitProto("zanthera.cli.devices/v1", r->message,
                                       [&] { (void)inv.cmd.Out()(devicesText(r->message, self)); });
}

Result<void> RunRevoke(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  // Kept in a variable because the same store is needed again after the request, to remove the
  // session.
  auto store = sessionStore(dir);
  ZA_ASSIGN_OR_RETURN(auto session, store.load(inv.ctx, false));
  connect::Request<v1::RevokeDeviceRequest> req;
  req.message.set_device_id(inv.args.at(0));
  auto r = Devices(session.ControlURL).RevokeDevice(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  // Returning here leaves the local session in place, so a failed revocation does not cost the
  // user their login.
  if (!r) return Fail(remoteErr(r.error()));
  (void)inv.cmd.Out()(fmt::format("revoked {}\n", inv.args[0]));
  // The service signed out every session of the account, this one too.
  if (auto removed = store.Remove(inv.ctx); !removed) {
    // The revocation has already happened and cannot be taken back here, so the message says so
    // first; otherwise the user might think the whole command failed and repeat it.
    return Fail(
        domain::New(domain::kCodePlatform, "device was revoked, but the expired local session could not be removed: " +
                                               removed.error().Message())
            .WithHint("run `zanthera logout`, then log in again"));
  }
  (void)inv.cmd.Out()(
      "all account sessions were signed out for safety; run `zanthera login` before the next account action\n");
  return Ok();
}

Result<void> RunRename(const Invocation& inv) {
  // Both texts are checked before the session is loaded, so an unacceptable id or name fails
  // without a request being sent.
  ZA_RETURN_IF_ERROR(checkUserText("device id", inv.args.at(0)));
  ZA_RETURN_IF_ERROR(checkUserText("device name", inv.args.at(1)));
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(dir).load(inv.ctx, false));
  connect::Request<v1::RenameDeviceRequest> req;
  req.message.set_device_id(inv.args.at(0));
  req.message.set_name(inv.args.at(1));
  auto r = Devices(session.ControlURL).RenameDevice(inv.ctx, clientcontrol::Bearer(req, session.AccessToken));
  if (!r) {
    noteAccountRejection(inv.ctx, dir, r.error());
    return Fail(remoteErr(r.error()));
  }
  const auto& res = r->message;
  return commandRuntime(inv).EmitProto("zanthera.cli.device-renamed/v1", res, [&] {
    // The id and name are taken from the reply, not from the arguments, so the user sees what the
    // service recorded.
    std::string text =
        fmt::format("renamed {} to {}\n", terminalSafe(res.device().id()), terminalSafe(res.device().name()));
    // Duplicate names are allowed: the rename has succeeded by now, and this only adds a note with
    // the number of other devices sharing the name.
    if (res.duplicate_device_ids_size() > 0) {
      text += fmt::format(
          "note: {} other device(s) already use this name — `zanthera devices` tells them apart by "
          "address\n",
          res.duplicate_device_ids_size());
    }
    (void)inv.cmd.Out()(text);
  });
}

}  // namespace

std::string devicesText(const v1::ListDevicesResponse& list, const std::string& self_id) {
  std::string out;
  for (const auto& d : list.devices()) {
    // Every field is the control plane's, and any device of the account
    // names itself: none of it may drive the terminal.
    out += fmt::format("{}  {:<15} {:<8} {:<8} {}{}\n", terminalSafe(d.id()), terminalSafe(d.overlay_ip()),
                       terminalSafe(d.platform()), StateName(d.state()), terminalSafe(d.name()),
                       !self_id.empty() && d.id() == self_id ? "  (this device)" : "");
  }
  return out;
}

std::unique_ptr<Command> devicesCmd() {
  auto c = std::make_unique<Command>("devices");
  c->SetShort("List this workspace's devices");
  // The state flag is added to this command and to both subcommands, since each handler resolves
  // the directory from its own invocation.
  addStateFlag(*c);
  c->SetRun(RunList);

  auto revoke = std::make_unique<Command>("revoke <device-id>");
  revoke->SetShort("Revoke a device and sign the account out everywhere");
  revoke->SetLong(
      "Revoke a device: its tunnel and SSH access stop with the next configuration.\n\n"
      "Every session of the account is signed out as well, so that a copied login\n"
      "cannot register a replacement device.");
  // The exact count is what lets the handler read its argument by index; rename relies on the same
  // rule for its two.
  revoke->SetArgs(cmdline::ExactArgs(1)).SetRun(RunRevoke);
  addStateFlag(*revoke);
  c->AddCommand(std::move(revoke));

  auto rename = std::make_unique<Command>("rename <device-id> <name>");
  rename->SetShort("Give a device the name you call it");
  rename->SetLong(
      "Give a device the name you call it: the list then shows your name instead of\n"
      "the machine's host name. Any readable text works (Chinese, spaces and emoji\n"
      "too). The name stays yours: reinstalling the client no longer resets it.\n"
      "Nothing about the network changes.");
  rename->SetExample(
      "  zanthera devices                      # copy the device id\n"
      "  zanthera devices rename dev_01ABC 客厅电脑");
  rename->SetArgs(cmdline::ExactArgs(2)).SetRun(RunRename);
  addStateFlag(*rename);
  c->AddCommand(std::move(rename));
  return c;
}

}  // namespace zanthera::cmd

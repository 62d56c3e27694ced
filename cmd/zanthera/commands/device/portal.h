#pragma once
// `portal`: the Wi-Fi sign-in page the daemon detected, opening it in a
// browser, and ending sign-in mode early through the portal-resume marker;
// and `app-compat`, which has nothing to change on this platform.
//
//   root.AddCommand(cmd::portalCmd());
//
// The command line never talks to the daemon: it reads the fresh snapshot
// and leaves the empty marker, which the daemon removes on its next check.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/zanthera/daemon/portal_resume.h"
#include "core/err.h"
#include "device/state/snapshot.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// The data of "zanthera.cli.portal/v1".
struct portalState {
  std::string Status = "online";
  bool Available = false;
  std::string Host;  // left out when empty
  std::string URL;   // left out when empty
  bool operator==(const portalState&) const = default;
};

nlohmann::ordered_json ToJSON(const portalState& s);

// A usable sign-in address (http or https, a host, no user information; a
// space in it counts as its escaped form): the host without port or
// brackets and the address in its normalised form. None otherwise.
struct portalAddress {
  std::string Host;
  std::string URL;
};
std::optional<portalAddress> parsePortalAddress(std::string_view text);

struct currentPortal {
  std::optional<clientstate::Snapshot> snapshot;  // fresh only
  portalState state;
};
// The portal state from the fresh snapshot of `state_dir`.
currentPortal currentPortalState(const std::string& state_dir);

// Starts "xdg-open" (found on PATH) with `url` as its only argument, without
// a shell and without waiting: the browser runs on as a grandchild, so no
// child is left to reap. "invalid browser URL" for an address that is not a
// usable sign-in address; the failure to start the program otherwise.
[[nodiscard]] core::Result<void> openHTTPURL(std::string_view url);

std::unique_ptr<cmdline::Command> portalCmd();
std::unique_ptr<cmdline::Command> appCompatCmd();

}  // namespace zanthera::cmd

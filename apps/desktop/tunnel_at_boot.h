#pragma once

// Tunnel at boot: the command line's desktop boot service, installed or
// removed by a privileged `desktop-service` run and read back from the
// command line's `autostart status --json`.
//
//   auto status = linux_tunnel_status();                 // at most 30 s
//   auto after = set_tunnel_at_boot(true, false, &pool);  // through pkexec
//
// Thread-safe; the registration lives in the system and is read anew.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/ipc.h"
#include "apps/desktop/task_pool.h"
#include "core/err.h"

namespace zanthera::desktop {

inline constexpr std::chrono::seconds kTunnelStatusLimit{30};

struct TunnelAtBootStatus {
  bool supported = false;
  bool installed = false;
  bool active = false;
  std::string supervisor;
  bool requires_approval = false;
  std::string state;
  std::string registration;
  bool owned = false;
  std::optional<std::string> program;
  std::optional<std::string> owned_by;
  bool legacy = false;
};
Json tunnel_at_boot_json(const TunnelAtBootStatus& s);

// The record from the output of `autostart status --json`. An error
// envelope, or data without `supported`, is a failure with its message.
core::Result<TunnelAtBootStatus> decode_tunnel_status(std::string_view output);

// Runs the sidecar's `autostart status --json` (killed after `limit`).
core::Result<TunnelAtBootStatus> linux_tunnel_status(std::chrono::milliseconds limit = kTunnelStatusLimit);

// The privileged command line of a change.
std::vector<std::string> tunnel_at_boot_args(bool enabled, bool force, const std::string& program,
                                             const std::string& state_dir);

std::expected<TunnelAtBootStatus, std::string> set_tunnel_at_boot(bool enabled, bool force, TaskPool* blocking);

}  // namespace zanthera::desktop

#pragma once
// The steps `connect` shares with the daemon it starts (`connect
// --foreground`, device/connect_foreground.h): the parsed flags and their checks, the
// state directory and the root check, the preparation from the account
// session to the connect intent, the wait for the engine's port, the overlay
// address kept in the identity, and the peer lines both summaries print.
//
//   auto opts = cmd::connectOptionsFrom(inv);
//   ZA_RETURN_IF_ERROR(cmd::checkConnectOptions(opts));
//   ZA_ASSIGN_OR_RETURN(std::string dir, cmd::connectStateDir(opts));
//   ZA_ASSIGN_OR_RETURN(auto prep, cmd::prepareConnect(ctx, out, opts, dir, false, attempt));
//
// Progress lines go to the given output; failures are returned as errors for
// the program's error exit. Each step runs on the calling task.

#include <chrono>
#include <string>
#include <vector>

#include "cmd/zanthera/host/port_wait.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "device/daemon/start_attempt.h"
#include "device/networkpolicy/wireguard.h"
#include "device/session/session.h"
#include "device/tunnel/control/identity.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// The flags of one `connect` run, as parsed.
struct connectOptions {
  std::string device = "za0";
  std::string name;
  std::string state;  // as given; "" for the default
  bool foreground = false;
  bool restart = false;
  bool desktopService = false;
  bool json = false;  // the global --json
};

connectOptions connectOptionsFrom(const cmdline::Invocation& inv);

// The argument list the detached daemon is started with, built from the
// parsed flags (never copied from this process's own argv, whose global
// flags may stand anywhere or be missing altogether when the menu runs
// connect): "connect", "--state" and the resolved absolute `state_dir`,
// "--device" and the interface, "--name" when one was given (joined to its
// flag when it starts with "-"), "--json" when
// it was given, then "--foreground". --restart never reaches the daemon.
// Every user value is one argv element of its own; no shell sees them.
std::vector<std::string> connectDaemonArgs(const connectOptions& opts, const std::string& state_dir);

// Checks the flag values of one run before anything is read, stopped or
// replaced, so that a value the daemon would refuse never costs the running
// tunnel. The interface name must fit the kernel's 15 bytes and be a name the
// kernel and the daemon's argument list accept (no "/", ":", blanks or
// control characters, not "." or "..", not starting with "-"). Code 2:
// "interface name %q is longer than 15 bytes" or "invalid interface name %q",
// hint "nothing was changed".
[[nodiscard]] core::Result<void> checkConnectOptions(const connectOptions& opts);

// Steps shared by both modes: --desktop-service, the state directory and
// the root check ("creating the tunnel interface needs admin rights", code 3,
// reason "elevation-required"), which comes before any file is touched.
// Returns the absolute state directory.
[[nodiscard]] core::Result<std::string> connectStateDir(connectOptions& opts);

// Claims the state directory (StateDir::Claim): under root it is created as
// the invoking user when missing and must be private and the user's: root
// applies what the session there names, so a directory other users can write
// is refused before anything in it is read or written.
[[nodiscard]] core::Result<void> requirePrivateStateDir(const std::string& dir);

// What the shared preparation leaves for the start.
struct connectPreparation {
  clientsession::Session session;
  bool sessionUsable = false;  // false: account calls are skipped
  zantheraclient::Identity identity;
  std::string keyPath;  // the exported id_ed25519
};

// The shared preparation from the account session to the connect intent.
// `inherited`: a starting parent holds the tunnel-action lock and has just
// resolved the control plane and ensured the Worker, so neither is done
// again. Advances `attempt` through its phases; blocks on control-plane calls
// bounded by `ctx`.
[[nodiscard]] core::Result<connectPreparation> prepareConnect(const core::Context& ctx, const core::Output& out,
                                                              const connectOptions& opts, const std::string& state_dir,
                                                              bool inherited,
                                                              const clientdaemon::StartAttemptStore& attempt);

// Stores the compiled interface address in the identity when it differs
// from overlay_ip; true when it changed and was saved. A save failure is
// returned (and nothing counts as changed).
[[nodiscard]] core::Result<bool> syncOverlayIP(zantheraclient::Identity& identity, const networkpolicy::WGConfig& cfg,
                                               const std::string& state_dir);

// The peer lines of both summaries: "  <node ref, 22 columns> ssh -i <key>
// zanthera@<address>" for each peer with an allowed prefix.
std::string peerSSHLines(const networkpolicy::WGConfig& cfg, const std::string& key_path);

// Writes `line` and a newline to `out`; a failed write is ignored, as the
// progress lines of connect only inform.
void sayLine(const core::Output& out, const std::string& line);

// The connect command as the user types it on this system ("sudo zanthera
// connect" where root is needed).
std::string connectCommandText();

// ---- Seams over other commands' services -------------------------------------
//
// waitForWorker is waitForWorkerReady (device/worker.h) on the session's
// control plane, printing to `out`.

// Waits until a newly created Worker is ready.
extern core::Seam<core::Result<void>(const core::Context& ctx, const core::Output& out,
                                     const clientsession::Session& session, const std::string& worker_id)>
    waitForWorker;
// The state directory the desktop system service is configured with
// (configuredDesktopServiceStateDir of cmd/zanthera/host/desktop_service_linux.h).
extern core::Seam<core::Result<std::string>()> desktopServiceStateDir;

}  // namespace zanthera::cmd

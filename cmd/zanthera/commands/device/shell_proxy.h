#pragma once
// `shell-proxy`: terminal tools (git, npm, curl, AI coding tools) do not
// follow the system proxy, so while Device traffic is System Proxy a managed
// block in the login shell's start-up file points them at the engine's
// local proxy (127.0.0.1:9918). `shell-proxy env` prints what that block
// evaluates when a terminal starts and before every prompt; `on` and `off`
// install and remove the block, and `on` starts a fresh interactive shell
// to check that it takes effect (and undoes itself when it does not).
//
//   root.AddCommand(cmd::shellProxyCmd());
//   // zanthera shell-proxy on      -> installs, reads a new shell back
//   // eval "$(zanthera shell-proxy env)"
//
// Under sudo or pkexec every start-up file is read and written with the
// invoking user's file identity and must be that user's; the login shell
// comes from that user's entry in the user database, and read-backs run as
// that user.
//
// The rest of the program uses: syncNetworkShellProxy (the seam in
// device/network.h, filled here) after a Device traffic change,
// shellProxyHookInstalled for the menu and the doctor, shellProxyTargets and
// removeShellProxyBlock for the uninstall purge.
//
// Runs in the command's one flow of control; read-backs are child processes
// started one after another, each bounded by 20 s.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/seam.h"
#include "device/shell/environment.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr char kShellProxySchema[] = "zanthera.cli.shell-proxy/v1";
inline constexpr char kShellProxyAddress[] = "127.0.0.1:9918";
inline constexpr char kShellProxyMarker[] = "shell-proxy.enabled";

// One managed start-up file.
struct shellProxyTarget {
  clientshell::Kind Kind = clientshell::Kind::kBash;
  std::string Host;         // the shell started for the read-back; empty when not installed
  std::string ProfilePath;  // the start-up file
  bool Hooked = false;
  std::string Verified;  // "on", "pending", "off", "unknown"; empty before a read-back
  std::string Detail;
};

// The command's result in both output forms.
struct shellProxyStatus {
  bool Supported = false;
  bool Hooked = false;
  std::string Verified;
  std::vector<shellProxyTarget> Targets;
  bool Active = false;
  std::string ProxyAddress = kShellProxyAddress;
  std::string Command;
  std::string Detail;
  std::string Network;
};

struct shellProxyTargetList {
  std::vector<shellProxyTarget> targets;
  std::string message;  // why there is none, or a remark
};

// Whether the engine listens at the address: a TCP connection within
// 500 ms, closed at once.
extern core::Seam<bool(const std::string& address)> shellProxyEngineListening;

std::unique_ptr<cmdline::Command> shellProxyCmd();

// The managed start-up files of `shell` ("" for the login shell): for zsh
// and bash the start-up file in the invoking user's home, for PowerShell one
// per host found on PATH with the profile it reports. Failures: code 2
// "unknown shell <name>" (hint "supported: zsh, bash, powershell"), or the
// home directory's and ProfilePath's.
[[nodiscard]] core::Result<shellProxyTargetList> shellProxyTargets(const core::Context& ctx, const std::string& shell);

// Takes the managed block out of a start-up file, as the invoking user when
// root runs for one; whether the file changed.
[[nodiscard]] core::Result<bool> removeShellProxyBlock(const std::string& profile_path);

// Writes the marker ("on" or "off") into `state_dir` (created when missing)
// and installs or removes the block in every target of `shell`. The first
// failure is returned; files handled before it stay changed.
[[nodiscard]] core::Result<void> configureShellProxyHooks(const core::Context& ctx, const std::string& state_dir,
                                                          const std::string& shell, bool on);

// "proxy", "tun" or "off" by the stored routing profile ("off" when it
// cannot be read).
std::string shellProxyNetwork(const std::string& state_dir);
// Device traffic is System Proxy and the marker is missing or says "on".
bool shellProxyModeEnabled(const std::string& state_dir);
// The shell code `env` prints for `kind` (state_dir "" when it cannot be
// resolved: disabled).
std::string shellProxyEnvText(const std::string& state_dir, clientshell::Kind kind);

// What a new terminal gets, with read-backs when asked.
shellProxyStatus shellProxyStatusNow(const core::Context& ctx, const std::string& state_dir, const std::string& shell,
                                     bool read_back);
// Starts the target's shell and reads its HTTPS_PROXY back: the value and
// the state ("on", "pending", "off", "unknown").
std::pair<std::string, std::string> verifyShellProxy(const core::Context& ctx, const shellProxyTarget& target);

// The text form of a status, without a final newline.
std::string shellProxyHuman(const shellProxyStatus& s);

// Whether the managed shell-proxy block is present in every start-up file of
// the invoking user's login shell.
bool shellProxyHookInstalled();

// Whether standard output is a terminal (a character device).
bool readInATerminal();

}  // namespace zanthera::cmd

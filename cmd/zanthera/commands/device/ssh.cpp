/*
 * Finds a Worker through the control plane, keeps a managed SSH config for it, and opens a shell
 * on it that reconnects. resolveWorkerSSHTarget yields a Target, which the store writes into the
 * state directory; the user's own SSH config only gains or loses an Include of the managed one.
 * The managed config's existence is the state the commands share: show, terminal and the refresh
 * take it as the sign that setup has run. Setup writes the managed files before the Include, and
 * removal takes the Include out first. For a terminal, runSSHSession makes one attempt and its
 * result tells the loop whether to try again.
 */
#include "cmd/zanthera/commands/device/ssh.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "cmd/zanthera/commands/device/connect_steps.h"
#include "cmd/zanthera/commands/device/remote_err.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/ssh_key.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/control/bearer.h"
#include "device/control/transport.h"
#include "device/ssh/pinned.h"
#include "device/ssh/store.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Ok;
using core::Result;

namespace fs = std::filesystem;

clientssh::Store StateStore(const std::string& dir) { return clientssh::NewStore(dir, clientstatefile::AtomicWrite); }

// Looks at the path itself without following a link, so a dangling link counts as present. A path
// that cannot be examined, for instance for lack of permission, counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The result of the write is dropped on purpose: work already done does not turn into a failure
// because its message could not be printed.
void Say(const Invocation& inv, const std::string& line) { (void)inv.cmd.Out()(line + "\n"); }

// Deletes a managed file; a missing one is fine.
Result<void> RemoveManaged(const std::string& path, const std::string& what) {
  // Accepting ENOENT lets a removal be repeated, or finished after an earlier run stopped
  // half-way.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(domain::New(domain::kCodePlatform, what + ": " + core::ErrnoErr(errno, "remove", path).Message()));
  }
  return Ok();
}

Result<void> RunSSHShow(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  const auto store = StateStore(dir);
  const bool installed = Exists(store.ConfigPath());
  // The "not installed" error is a placeholder that the user does not see: a missing setup and a
  // stored target that fails to load both fall through to the control plane on the next line.
  auto target = installed ? store.Load() : Result<clientssh::Target>(Fail("not installed"));
  if (!target) target = resolveSSHTarget(inv.ctx, dir);
  if (!target) return Fail(target.error());
  // ordered_json keeps insertion order, so the keys come out as configured, alias (when installed)
  // and command.
  core::ordered_json info;
  info["configured"] = installed;
  const std::string command = installed ? std::string("ssh ") + clientssh::kHostAlias
                                        : fmt::format("ssh -i {} zanthera@{}", target->KeyPath, target->IP);
  if (installed) info["alias"] = clientssh::kHostAlias;
  info["command"] = command;
  return commandRuntime(inv).EmitJSON("zanthera.cli.ssh/v1", info, [&] {
    Say(inv, command);
    if (installed) {
      Say(inv, "(scp, rsync and editor remote modes work with the same name;");
      Say(inv, " `zanthera ssh setup --remove` undoes it)");
    } else {
      Say(inv, "make it `ssh zanthera` — and usable by scp and editors — with `zanthera ssh setup`");
    }
  });
}

// May be run again at any time. It asks the control plane afresh and does not use the stored
// target, so a second run picks up a changed address; the Include is then already there and the
// message says "refreshed".
Result<void> RunSSHSetup(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(clientssh::Target target, resolveSSHTarget(inv.ctx, dir));
  const auto store = StateStore(dir);
  // Comes before the Include is added, so the user's config is not made to point at a file that
  // failed to be written.
  ZA_RETURN_IF_ERROR(store.Write(target));
  ZA_ASSIGN_OR_RETURN(std::string user_config, userSSHConfigPath());
  bool added = false;
  // As root for a user, the user's own file is read and written with the
  // user's rights: a link in it must not reach what only root may read.
  ZA_RETURN_IF_ERROR(clientstatefile::AsInvokingUser(user_config, [&]() -> Result<void> {
    // The callback returns only success or an error, so whether a line was added comes out through
    // the captured `added`.
    ZA_ASSIGN_OR_RETURN(added, clientssh::EnsureInclude(user_config, store.ConfigPath(), clientstatefile::AtomicWrite));
    return Ok();
  }));
  // When root runs this for a user, files it creates would otherwise stay root's and that user's
  // ssh could be unable to read them. The list includes the directory of the user's config, which
  // may be new too.
  clientstatefile::ChownToInvoker({store.ConfigPath(), store.KnownHostsPath(), store.TargetPath(),
                                   fs::path(user_config).parent_path().string(), user_config});
  Say(inv, added ? fmt::format("done — `ssh {}` now opens a shell on your worker", clientssh::kHostAlias)
                 : fmt::format("refreshed — `ssh {}` was already set up", clientssh::kHostAlias));
  Say(inv, "scp, rsync and editor remote modes understand the same name");
  return Ok();
}

// Undoes setup in reverse. With the Include gone first, a failed deletion further down leaves no
// reference to the managed files in the user's config, and another run can finish the job because
// missing files are accepted.
Result<void> RunSSHRemove(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(std::string user_config, userSSHConfigPath());
  const auto store = StateStore(dir);
  bool removed = false;
  ZA_RETURN_IF_ERROR(clientstatefile::AsInvokingUser(user_config, [&]() -> Result<void> {
    ZA_ASSIGN_OR_RETURN(removed,
                        clientssh::RemoveInclude(user_config, store.ConfigPath(), clientstatefile::AtomicWrite));
    return Ok();
  }));
  ZA_RETURN_IF_ERROR(RemoveManaged(store.ConfigPath(), "remove managed ssh config"));
  ZA_RETURN_IF_ERROR(RemoveManaged(store.KnownHostsPath(), "remove managed SSH identity"));
  ZA_RETURN_IF_ERROR(RemoveManaged(store.TargetPath(), "remove managed SSH identity"));
  Say(inv, removed ? "removed — `ssh zanthera` no longer resolves"
                   : "nothing to remove: `zanthera ssh setup` had not been run");
  return Ok();
}

Result<void> RunSSHTerminal(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  const auto store = StateStore(dir);
  // Sessions connect by the host alias, which ssh can resolve only through the managed config, so
  // the terminal cannot do without setup.
  if (!Exists(store.ConfigPath())) {
    return Fail(
        domain::New(domain::kCodeUser, "SSH is not set up on this device").WithHint("run `zanthera ssh setup` first"));
  }
  // Without a terminal every session ends at once and the loop would
  // reconnect for ever.
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) {
    return Fail(domain::New(domain::kCodeUser, "the Worker terminal needs a terminal")
                    .WithHint("in a script, run a command on the Worker with `ssh zanthera COMMAND`"));
  }
  auto target = store.Load();
  if (!target) {
    // A target that loads is used without asking the control plane. If it does not load, the fresh
    // one is written back before connecting, because the ssh program reads its settings from those
    // files and not from this variable.
    ZA_ASSIGN_OR_RETURN(target, resolveSSHTarget(inv.ctx, dir));
    ZA_RETURN_IF_ERROR(store.Write(*target));
  }
  const bool plain = inv.Bool("plain");
  // One copy serves all attempts of the loop; the closure below does not ask the control plane
  // again between them.
  const clientssh::Target t = *target;
  return clientssh::RunTerminalLoop(
      inv.ctx, inv.cmd.Out(), [&](const core::Context& ctx) { return runSSHSession(ctx, plain, t); },
      clientssh::WaitForReconnect);
}

}  // namespace

// Returns the first Worker, in the order the control plane lists them, that passes the filters
// below; an empty worker_id matches any. The device key is checked before the session is loaded,
// so an unregistered machine gets the hint to connect without a network call.
Result<clientssh::Target> resolveWorkerSSHTarget(const core::Context& ctx, const std::string& state_dir,
                                                 const std::string& worker_id) {
  const std::string joined = state_dir + "/" + kSSHKeyFile;
  std::error_code ec;
  // The key path ends up in a config and in a printed command that may be used from another
  // directory, so it is made absolute: a state directory of ./st used in /home/ann becomes
  // /home/ann/st. The clean-up works on the text alone and follows no links. If the current
  // directory cannot be determined, the joined path is used as it is.
  fs::path abs = fs::absolute(joined, ec);
  const std::string key_path = ec ? joined : abs.lexically_normal().string();
  if (!Exists(key_path)) {
    return Fail(domain::New(domain::kCodePermission, "this device has no SSH key yet")
                    .WithHint("`" + connectCommandText() + "` registers this machine and writes the key"));
  }
  ZA_ASSIGN_OR_RETURN(auto session, sessionStore(state_dir).load(ctx, false));
  // The time limit covers the ListWorkers call but not the loading of the session. It is cancelled
  // before the result is examined, so the failure path releases it too.
  auto [call_ctx, cancel] = core::WithTimeout(ctx, kResolveTimeout);
  auto workers =
      zantherav1connect::NewWorkerServiceClient(clientcontrol::CommandLineTransport().Client(), session.ControlURL);
  connect::Request<v1::ListWorkersRequest> req;
  auto r = workers.ListWorkers(call_ctx, clientcontrol::Bearer(req, session.AccessToken));
  cancel();
  if (!r) return Fail(remoteErr(r.error()));
  for (const v1::Worker& w : r->message.workers()) {
    if (!worker_id.empty() && w.id() != worker_id) continue;
    // States other than destroyed are accepted as long as there is an overlay address; without one
    // there is nothing to connect to.
    if (w.state() == v1::WORKER_STATE_DESTROYED || w.overlay_ip().empty()) continue;
    const std::string& key = w.ssh_host_public_key();
    // An empty key is passed on in the Target as it is. A key of the wrong size fails the whole
    // lookup and does not move on to the next Worker, so a damaged identity is not passed over in
    // silence.
    if (!key.empty() && key.size() != clientssh::kHostKeySize) {
      return Fail(domain::New(domain::kCodePlatform, "control plane returned a malformed Worker SSH identity"));
    }
    return clientssh::Target{w.id(), w.overlay_ip(), key_path, key};
  }
  return Fail(domain::New(domain::kCodeUser, "no worker to ssh into yet")
                  .WithHint("`" + connectCommandText() + "` sets one up on first connect"));
}

Result<clientssh::Target> resolveSSHTarget(const core::Context& ctx, const std::string& state_dir) {
  return resolveWorkerSSHTarget(ctx, state_dir, "");
}

Result<std::string> userSSHConfigPath() {
  auto home = invokerHome();
  if (!home) return Fail(domain::New(domain::kCodePlatform, home.error().Message()));
  return *home + "/.ssh/config";
}

// Best effort, with no result for the caller: on failure it simply returns. It does nothing unless
// setup has run, so it cannot switch the alias on by itself, and it leaves the user's own config
// alone.
void refreshManagedSSHConfigNow(const core::Context& ctx, const std::string& state_dir) {
  const auto store = StateStore(state_dir);
  if (!Exists(store.ConfigPath())) return;
  auto target = resolveSSHTarget(ctx, state_dir);
  if (!target) return;
  if (!store.Write(*target)) return;
  clientstatefile::ChownToInvoker({store.ConfigPath(), store.KnownHostsPath(), store.TargetPath()});
}

// With a probe every 30 seconds and four allowed to go unanswered, ssh gives up on a dead link
// after about 120 seconds, which is what gives the loop a chance to reconnect. For `plain`, ssh
// still accepts -t after the host name; it is needed because ssh allocates no terminal by default
// when a remote command is given. No local shell sees the command, so $SHELL is expanded on the
// Worker.
std::vector<std::string> sshTerminalArgs(bool plain) {
  std::vector<std::string> args = {
      "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4", clientssh::kHostAlias};
  if (plain) args.insert(args.end(), {"-t", "ZANTHERA_NO_TMUX=1 exec \"$SHELL\" -il"});
  return args;
}

// Makes one attempt and blocks until ssh ends. The first two values of the result are the exit
// code and whether another attempt makes sense; the fourth is true only on the paths where ssh was
// started and has ended, and those also carry the elapsed time.
clientssh::AttemptResult runSSHSession(const core::Context& ctx, bool plain, const clientssh::Target& target) {
  // Checks the target before starting ssh. A failure is reported as 255, the code ssh itself uses
  // for connection errors, but the kind of error decides whether it is retried.
  if (auto probe = clientssh::Probe(ctx, target); !probe) {
    return {255, clientssh::RetryableProbeError(probe.error()), probe.error(), false, {}};
  }
  // A missing ssh program or a failed start will not mend itself between attempts, so both return
  // -1 without a retry.
  const std::string ssh = core::LookPath("ssh");
  if (ssh.empty()) return {-1, false, core::Err("exec: \"ssh\": executable file not found in $PATH"), false, {}};
  std::vector<std::string> argv = {"ssh"};
  const auto args = sshTerminalArgs(plain);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = core::MonoNow();
  // The caller's process group keeps the terminal in the foreground for it.
  auto pid = core::SpawnProcess(core::SpawnSpec{.path = ssh,
                                                .argv = argv,
                                                .stdin_fd = 0,
                                                .stdout_fd = 1,
                                                .stderr_fd = 2,
                                                .group = core::SpawnSpec::Group::kCallerGroup});
  if (!pid) return {-1, false, pid.error(), false, {}};
  // The child is reaped only below, so its pid cannot be reused meanwhile.
  auto kill_on_end = ctx.OnDone([p = *pid] { ::kill(p, SIGKILL); });
  int status = 0;
  // A signal can interrupt the wait. Without the retry the child would stay unreaped and `status`
  // would still be 0, which reads as a clean exit.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Must follow the wait directly: once the child is reaped its pid may go to another process, and
  // a later cancellation would kill that one.
  kill_on_end = core::CancelRegistration();
  const auto elapsed = core::MonoNow() - start;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {0, false, std::nullopt, true, elapsed};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // ssh passes on the remote shell's exit code and uses 255 for its own failures, such as a lost
  // connection, so only 255 asks for a reconnect. A shell left with `exit 3` gives 3 and no retry;
  // an ssh killed by a signal gives -1 and no retry either.
  return {code, code == 255, std::nullopt, true, elapsed};
}

std::unique_ptr<Command> sshCmd() {
  auto c = std::make_unique<Command>("ssh");
  c->SetShort("Show how to reach your worker over SSH");
  c->SetExample(
      "  zanthera ssh          # print the ready-made command\n"
      "  zanthera ssh setup    # make it `ssh zanthera` (scp and editors too)");
  c->SetArgs(cmdline::NoArgs());
  addStateFlag(*c, true);
  c->SetRun(RunSSHShow);

  auto setup = std::make_unique<Command>("setup");
  setup->SetShort("Write an SSH config so `ssh zanthera` just works (scp and editors inherit it)");
  setup->SetLong(
      "Writes a config file in the state directory and adds one Include line to\n"
      "~/.ssh/config. Your own config is not otherwise touched; `zanthera connect`\n"
      "keeps the managed file fresh if the worker's address ever changes.");
  setup->SetArgs(cmdline::NoArgs());
  // The handler below looks this flag up by the same string, as RunSSHTerminal does with "plain",
  // so a rename has to change both places.
  setup->Flags().Bool("remove", false, "undo: delete the managed config and its Include line");
  setup->SetRun([](const Invocation& inv) { return inv.Bool("remove") ? RunSSHRemove(inv) : RunSSHSetup(inv); });
  // Hands the finished command over to its parent; `setup` must not be used after this, so flags
  // and handler are set before.
  c->AddCommand(std::move(setup));

  auto terminal = std::make_unique<Command>("terminal");
  terminal->SetShort("Open the worker shell and reconnect after network interruptions");
  terminal->SetLong(
      "Open the worker shell and reconnect after network interruptions.\n\n"
      "The shell is a persistent tmux session, so a dropped connection detaches\n"
      "instead of killing what you were running. The cost is that scrollback\n"
      "belongs to tmux rather than to your terminal: the window's own scrollbar\n"
      "stays empty, and the wheel or `Ctrl-b [` scrolls instead. --plain trades\n"
      "that back — a native shell whose output your terminal keeps, at the price\n"
      "of losing whatever is running in the foreground when the link drops.");
  terminal->SetArgs(cmdline::NoArgs());
  terminal->Flags().Bool("plain", false,
                         "skip the persistent tmux session: a native shell your terminal can scroll, but foreground "
                         "work dies with the connection");
  terminal->SetRun(RunSSHTerminal);
  c->AddCommand(std::move(terminal));
  return c;
}

}  // namespace zanthera::cmd

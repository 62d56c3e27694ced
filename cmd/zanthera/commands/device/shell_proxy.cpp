/*
 * Decides whether a terminal should use the engine's local proxy, puts that decision into shell
 * start-up files and measures what a new shell ends up with. Setting it up resolves the target
 * files, writes a marker into the state directory, edits the files and then reads a fresh shell
 * back, undoing the edit if the answer is a clear no. Later, each evaluation of `env` reads the
 * routing profile and that same marker again, probes the engine and prints either exports or code
 * that releases them. The marker and the profile are therefore the state shared between the two
 * commands. The read-back and `env` also share a pair of probe variables, which tell a block that
 * ran without exporting from one that never ran.
 */
#include "cmd/zanthera/commands/device/shell_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/zanthera/commands/device/network.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/tcp_probe.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/env.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/process.h"
#include "device/daemon/process_runtime.h"
#include "device/shell/profile.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "platform/net/addr.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using clientshell::Kind;
using core::Fail;
using core::Ok;
using core::Result;
using namespace std::chrono_literals;

// Passed to clientshell::Exports both when `env` prints and when a value is judged, so the two
// sides agree on which proxies count as Zanthera's own.
const std::vector<uint16_t> kOwnProxyPorts = {9918, 7890};
// The limit holds for each child process, not for the whole command: every PowerShell profile
// query and every read-back gets its own 20 s.
constexpr auto kReadBackLimit = 20s;
constexpr auto kEngineProbeLimit = 500ms;
constexpr char kKindNames[] = "zsh, bash, powershell";

constexpr char kShellProxyLong[] =
    "Terminal tools do not read the system proxy setting, so they bypass the\n"
    "`proxy` tier entirely. This adds one managed block to your shell's startup\n"
    "file that points them at the engine's local proxy instead.\n"
    "\n"
    "It takes effect in terminals opened afterwards, and only for tools that\n"
    "honor HTTP(S)_PROXY — ssh and Docker's daemon do not. Nothing is exported\n"
    "unless Device traffic is System Proxy and Zanthera is running. Managed\n"
    "terminals refresh at each prompt, clearing owned proxies in Off/TUN. If your environment\n"
    "already sets a proxy, Zanthera leaves it alone.\n"
    "\n"
    "`zanthera network tun` covers terminals — and everything else — without\n"
    "this, at the price of administrator rights.";

constexpr char kEnvLong[] =
    "Prints shell code, or nothing at all when Zanthera should not claim the\n"
    "terminal: the engine is not listening, or a proxy is already set here.\n"
    "Evaluate it — eval \"$(zanthera shell-proxy env)\" — to proxy the shell\n"
    "you are standing in.";

std::string Env(const std::string& name) { return core::Getenv(name).value_or(""); }

std::string shellProxyManualCommand() {
  return fmt::format("export HTTPS_PROXY=http://{0} HTTP_PROXY=http://{0}", kShellProxyAddress);
}

// Under root the sudo name is tried first, then the numeric pkexec id, which needs a lookup to
// become a name. An id that does not parse or has no entry falls through to the real uid's entry,
// and USER is the last resort.
std::string invokerName() {
  if (clientstatefile::Privileged()) {
    if (auto sudo = core::Getenv("SUDO_USER")) return *sudo;
    if (auto pkexec = core::Getenv("PKEXEC_UID")) {
      if (auto id = core::ParseDecimal<uid_t>(*pkexec)) {
        if (auto e = clientstatefile::LookupUser(*id)) return e->name;
      }
    }
  }
  if (auto e = clientstatefile::LookupUser(::getuid())) return e->name;
  return Env("USER");
}

// With an invoking identity the answer is final: if that user has no database entry the result is
// empty, not root's SHELL. Otherwise SHELL wins when it is not blank, and /etc/passwd is searched
// only after that.
std::string loginShellPath() {
  // Under sudo SHELL is root's: the invoking user's own entry decides.
  if (auto as = clientstatefile::InvokingIdentity()) return as->entry ? as->entry->shell : "";
  std::string shell(core::TrimSpace(Env("SHELL")));
  if (!shell.empty()) return shell;
  const std::string name = invokerName();
  if (name.empty()) return "";
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, ':')) fields.push_back(f);
    // getline yields no field after a final colon, so "u:x:1:1::/home/u:" splits into six fields.
    // The added empty one makes seven, and the entry then matches with an empty shell instead of
    // being skipped.
    if (line.ends_with(':')) fields.emplace_back();
    if (fields.size() >= 7 && fields[0] == name) return fields[6];
  }
  return "";
}

// The identity and environment of a shell started for the user.
void RunAsInvoker(core::Command& cmd) {
  auto as = clientstatefile::InvokingIdentity();
  // Without an invoking identity the command keeps its credentials and environment as they are.
  if (!as) return;
  cmd.credentials = core::Credentials{as->uid, as->gid, as->groups};
  // The list is filtered and assigned back as a whole, so it has to start from a full environment.
  // A caller that has prepared its own, as verifyShellProxy does, must set it before calling here.
  if (!cmd.env) cmd.env = core::Environ();
  std::vector<std::string> env;
  for (auto& e : *cmd.env) {
    if (!e.starts_with("HOME=") && !e.starts_with("USER=") && !e.starts_with("LOGNAME=")) env.push_back(std::move(e));
  }
  // The old HOME has already been dropped, so when the home directory cannot be found the child
  // gets no HOME at all rather than root's.
  if (auto home = invokerHome()) env.push_back("HOME=" + *home);
  if (as->entry) {
    env.push_back("USER=" + as->entry->name);
    env.push_back("LOGNAME=" + as->entry->name);
  }
  cmd.env = std::move(env);
}

// Names are compared in upper case, so http_proxy and HTTP_PROXY are both removed. A read-back
// started with this environment can then only show a proxy that the new shell's own start-up has
// set.
std::vector<std::string> envWithoutProxy(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = core::ToUpperASCII(e.substr(0, e.find('=')));
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY" || name == "NO_PROXY") continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> powerShellHosts() {
  std::vector<std::string> out;
  for (const char* name : {"pwsh.exe", "powershell.exe"}) {
    if (auto path = core::LookPath(name); !path.empty()) out.push_back(path);
  }
  return out;
}

// Asks the host itself where its profile is. -NoProfile keeps the user's profile from running
// during the query, so its output cannot mix with the path.
Result<std::string> powerShellProfilePath(const core::Context& ctx, const std::string& host) {
  auto [bounded, cancel] = core::WithTimeout(ctx, kReadBackLimit);
  core::Command cmd{
      .argv = {host, "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", "$PROFILE.CurrentUserAllHosts"},
      .stdin_data = "",
      .stdout_only = true};
  RunAsInvoker(cmd);
  auto out = core::RunCommand(bounded, cmd);
  cancel();
  if (!out) return Fail(out.error());
  std::string path(core::TrimSpace(*out));
  if (!path.starts_with("/")) return Fail(fmt::format("unusable profile path {}", core::Quote(path)));
  return path;
}

// Presents the value to clientshell::Exports as if it were the only proxy variable set; no
// conflict means it is Zanthera's own. Ownership thus follows the same rule that `env` applies to
// a real environment.
bool isOwnProxyValue(std::string_view value) {
  // A blank value names no proxy, so it must not count as an own one merely because it causes no
  // conflict.
  if (core::TrimSpace(value).empty()) return false;
  auto e = clientshell::Exports(kShellProxyAddress, kOwnProxyPorts, [&](std::string_view name) {
    return name == "HTTPS_PROXY" ? std::string(value) : std::string();
  });
  return e.conflict.empty();
}

// The first non-blank variable decides and the rest are not looked at, so a foreign HTTPS_PROXY
// hides an own http_proxy. A value of spaces counts as unset.
std::string firstSetProxyVar() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::string v(core::TrimSpace(Env(name)));
    if (!v.empty()) return v;
  }
  return "";
}

std::string shellProxyDisagreement(const shellProxyStatus& s) {
  std::string out;
  for (const auto& t : s.Targets) {
    if (!out.empty()) out += "; ";
    out += t.ProfilePath + ": " + t.Detail;
  }
  return out;
}

std::string shellProxyRepairHint(const shellProxyStatus& s) {
  for (const auto& t : s.Targets) {
    // Matches the wording that shellProxyStatusNow writes into Detail for a foreign proxy value.
    // Changing that text there without changing it here would lose this hint.
    if (t.Detail.find("from somewhere else") != std::string::npos) {
      return "something in your startup files sets HTTP(S)_PROXY after Zanthera's block; Zanthera yields to it rather "
             "than overwriting a proxy you chose";
    }
  }
  if (s.Targets.size() == 1) return "check that your terminal reads " + s.Targets[0].ProfilePath;
  return "check which startup file your terminal reads";
}

// Keys appear in the order they are inserted. Texts that are empty are left out, except for
// `host`, `profile_path`, `proxy_address` and `network`, while `targets` is always present and is
// null, not an empty array, when there are none.
nlohmann::ordered_json ToJSON(const shellProxyStatus& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.Supported;
  j["hooked"] = s.Hooked;
  if (!s.Verified.empty()) j["verified"] = s.Verified;
  if (s.Targets.empty()) {
    j["targets"] = nullptr;
  } else {
    j["targets"] = nlohmann::ordered_json::array();
    for (const auto& t : s.Targets) {
      nlohmann::ordered_json o;
      o["shell"] = clientshell::KindName(t.Kind);
      o["host"] = t.Host;
      o["profile_path"] = t.ProfilePath;
      o["hooked"] = t.Hooked;
      if (!t.Verified.empty()) o["verified"] = t.Verified;
      if (!t.Detail.empty()) o["detail"] = t.Detail;
      j["targets"].push_back(std::move(o));
    }
  }
  j["active"] = s.Active;
  j["proxy_address"] = s.ProxyAddress;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["network"] = s.Network;
  return j;
}

// With root running for a user: that user's file identity for the calls
// that follow, and the owner the start-up files must have.
struct AsInvoker {
  // Callers hold the whole AsInvoker in a local variable for as long as they touch start-up files
  // under it.
  clientstatefile::FileIdentity identity;
  std::optional<uid_t> owner;
};

Result<AsInvoker> TakeInvokerIdentity() {
  ZA_ASSIGN_OR_RETURN(auto id, clientstatefile::FileIdentity::Invoker());
  // Must be read before the identity is moved into the result; afterwards `id` is a moved-from
  // object.
  auto owner = id.User();
  return AsInvoker{std::move(id), owner};
}

// Reports without a read-back, so Verified stays empty and the answer rests on whether the block
// is in the files.
Result<void> runShellProxyStatus(const cmdline::Invocation& inv, const std::string& dir, const std::string& shell) {
  shellProxyStatus s = shellProxyStatusNow(inv.ctx, dir, shell, false);
  return commandRuntime(inv).EmitJSON(kShellProxySchema, ToJSON(s),
                                      [&] { (void)inv.cmd.Out()(shellProxyHuman(s) + "\n"); });
}

Result<void> runShellProxySet(const cmdline::Invocation& inv, const std::string& dir, const std::string& shell,
                              bool on) {
  // Only `on` depends on the traffic mode; `off` has to work in every mode so that the block can
  // be removed after a switch to TUN or Off.
  if (on && shellProxyNetwork(dir) != "proxy") {
    return Fail(domain::New(domain::kCodeUser, "terminal proxy requires Device traffic to be System Proxy")
                    .WithHint("select System Proxy first; Off keeps terminal tools direct"));
  }
  // Resolved before anything is written: an unknown shell or an empty list ends the command with
  // the marker and the files untouched.
  ZA_ASSIGN_OR_RETURN(shellProxyTargetList list, shellProxyTargets(inv.ctx, shell));
  if (list.targets.empty()) {
    return Fail(domain::New(domain::kCodeUser, list.message)
                    .WithHint("`zanthera shell-proxy env` prints the exports; add them to your shell's startup file "
                              "by hand"));
  }
  ZA_RETURN_IF_ERROR(configureShellProxyHooks(inv.ctx, dir, shell, on));
  shellProxyStatus s = shellProxyStatusNow(inv.ctx, dir, shell, true);
  // Only a unanimous "off" is undone. "pending" is normal while the engine is stopped, and
  // "unknown" proves nothing, so both keep the block. The undo also sets the marker to "off"; its
  // own result is dropped so that the user sees why the check failed.
  if (on && s.Verified == "off") {
    (void)configureShellProxyHooks(inv.ctx, dir, shell, false);
    return Fail(domain::New(domain::kCodePlatform, "a new shell does not end up on Zanthera: " + s.Detail)
                    .WithHint(shellProxyRepairHint(s)));
  }
  return commandRuntime(inv).EmitJSON(kShellProxySchema, ToJSON(s),
                                      [&] { (void)inv.cmd.Out()(shellProxyHuman(s) + "\n"); });
}

Result<void> RunShellProxy(const cmdline::Invocation& inv) {
  const std::string& shell = inv.String("shell");
  // Checked before the state directory is resolved, so a mistyped argument has no effect on disk.
  if (!inv.args.empty() && inv.args[0] != "on" && inv.args[0] != "off") {
    return Fail(domain::New(domain::kCodeUser, "argument must be on or off"));
  }
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  if (inv.args.empty()) return runShellProxyStatus(inv, dir, shell);
  return runShellProxySet(inv, dir, shell, inv.args[0] == "on");
}

Result<void> RunShellProxyEnv(const cmdline::Invocation& inv) {
  // Used when --shell is empty. A name that is given must parse, otherwise the command fails
  // before it looks at the state directory.
  Kind kind = Kind::kZsh;
  if (const std::string& shell = inv.String("shell"); !shell.empty()) {
    auto parsed = clientshell::ParseKind(shell);
    if (!parsed) {
      return Fail(
          domain::New(domain::kCodeUser, "unknown shell " + shell).WithHint(std::string("supported: ") + kKindNames));
    }
    kind = *parsed;
  }
  // Runs before every prompt: only local reads, never a failure. Root reads
  // only a state directory that passes the check; another answers as no
  // state directory would.
  auto dir = stateDir(inv.String("state"));
  if (dir && !claimStateDir(*dir)) dir = std::string();
  return inv.cmd.Out()(shellProxyEnvText(dir ? *dir : "", kind));
}

bool EngineListening(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  // An address that cannot be split into host and port counts as not listening.
  if (!hp) return false;
  return tcpAccepts(hp->first, hp->second, kEngineProbeLimit);
}

}  // namespace

// shellProxyEnvText calls the probe through this seam, so a replacement set here changes what
// `env` prints.
core::Seam<bool(const std::string&)> shellProxyEngineListening{EngineListening};

std::string shellProxyNetwork(const std::string& state_dir) {
  if (state_dir.empty()) return "off";
  auto profile = routeProfileStore(state_dir).Load();
  if (!profile) return "off";
  switch ((*profile)->takeover()) {
    case v1::TAKEOVER_MODE_TUN:
      return "tun";
    case v1::TAKEOVER_MODE_OFF:
      return "off";
    // Any takeover value other than TUN and OFF counts as System Proxy, including one added to the
    // enum later.
    default:
      return "proxy";
  }
}

// The traffic mode is checked first, so a marker saying "on" has no effect under TUN or Off.
bool shellProxyModeEnabled(const std::string& state_dir) {
  if (state_dir.empty() || shellProxyNetwork(state_dir) != "proxy") return false;
  auto marker = securefile::ReadFile(state_dir + "/" + kShellProxyMarker);
  // A missing marker means enabled, which lets `env` work by hand before `on` was ever run. Any
  // other read error, such as a permission failure, means disabled.
  if (!marker) return core::IsErrno(marker.error(), ENOENT);
  // configureShellProxyHooks writes "on\n", hence the trim. An empty file or any other word
  // disables.
  return core::TrimSpace(*marker) == "on";
}

std::string shellProxyEnvText(const std::string& state_dir, Kind kind) {
  std::vector<clientshell::Assignment> probe;
  // verifyShellProxy sets the first variable in the shell it starts. Sending the second one back
  // in every outcome, released or not, proves that the block was evaluated.
  if (core::Getenv("ZANTHERA_SHELL_PROBE") == "1") probe.push_back({"ZANTHERA_SHELL_PROBE_OK", "1"});
  clientshell::VarReader read = [](std::string_view name) { return Env(std::string(name)); };
  // Every refusal goes through here: code from Release for the variables now set, then the probe
  // answer with the reason as a comment. It captures `probe` by reference, so it must run before
  // the exports are appended to that list below.
  auto released = [&](std::string_view comment) {
    return clientshell::Release(kind, read) + clientshell::Render(kind, probe, comment);
  };
  if (!shellProxyModeEnabled(state_dir)) return released("terminal proxy is off; Device traffic must be System Proxy");
  // Comes after the mode check because the probe opens a connection and may wait up to 500 ms, a
  // delay the user would feel at each prompt.
  if (!shellProxyEngineListening(kShellProxyAddress)) {
    return released("zanthera is not running, so this terminal is not proxied");
  }
  auto e = clientshell::Exports(kShellProxyAddress, kOwnProxyPorts, read);
  // The user's own proxy wins: the conflict text becomes the printed comment and no export is
  // made.
  if (!e.conflict.empty()) return released(e.conflict);
  probe.insert(probe.end(), e.assignments.begin(), e.assignments.end());
  return clientshell::Render(kind, probe, "");
}

Result<shellProxyTargetList> shellProxyTargets(const core::Context& ctx, const std::string& shell) {
  const std::string login = loginShellPath();
  std::optional<Kind> kind = clientshell::DetectKind("linux", login);
  // A shell named by the caller replaces the detected one, so it works even when the login shell
  // is unsupported. An unknown name is an error, while an unsupported login shell is an ordinary
  // result with no targets and a message.
  if (!shell.empty()) {
    kind = clientshell::ParseKind(shell);
    if (!kind) {
      return Fail(
          domain::New(domain::kCodeUser, "unknown shell " + shell).WithHint(std::string("supported: ") + kKindNames));
    }
  } else if (!kind) {
    return shellProxyTargetList{
        {}, "this machine's login shell (" + login + ") is not one Zanthera can set up automatically"};
  }
  shellProxyTargetList out;
  if (*kind == Kind::kPowerShell) {
    auto hosts = powerShellHosts();
    if (hosts.empty()) return shellProxyTargetList{{}, "no PowerShell host was found on this machine"};
    for (const auto& host : hosts) {
      auto profile = powerShellProfilePath(ctx, host);
      // All or nothing: if one of two hosts reports no usable profile, the targets already
      // collected are dropped too, so the block never reaches just some of the hosts.
      if (!profile) {
        return shellProxyTargetList{{}, "PowerShell did not report a profile path: " + profile.error().Message()};
      }
      out.targets.push_back({Kind::kPowerShell, host, *profile});
    }
    return out;
  }
  ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
  ZA_ASSIGN_OR_RETURN(std::string profile, clientshell::ProfilePath(*kind, "linux", home));
  std::string name(clientshell::KindName(*kind));
  // Looked up on PATH by kind name, not taken from the login shell's path. When it is not found
  // the target is still returned with an empty host: the file can be managed, but its read-back
  // will be "unknown".
  std::string host = core::LookPath(name);
  if (host.empty()) out.message = name + " is not installed here, so a new shell cannot be read back";
  out.targets.push_back({*kind, host, profile});
  return out;
}

Result<bool> removeShellProxyBlock(const std::string& profile_path) {
  // When the identity cannot be taken, the file is left alone.
  ZA_ASSIGN_OR_RETURN(AsInvoker as, TakeInvokerIdentity());
  return clientshell::Remove(profile_path, clientstatefile::AtomicWrite, as.owner);
}

Result<void> configureShellProxyHooks(const core::Context& ctx, const std::string& state_dir, const std::string& shell,
                                      bool on) {
  ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Create(state_dir, 0700));
  // Written before the start-up files change. If removing a block fails after "off" is stored, the
  // block that stays behind evaluates to the release code instead of exports.
  ZA_RETURN_IF_ERROR(dir.AtomicWrite(kShellProxyMarker, on ? "on\n" : "off\n", 0600));
  ZA_ASSIGN_OR_RETURN(shellProxyTargetList list, shellProxyTargets(ctx, shell));
  // With no target the marker alone has changed, and that counts as success; runShellProxySet
  // rules this case out beforehand.
  if (list.targets.empty()) return Ok();
  ZA_ASSIGN_OR_RETURN(std::string program, clientdaemon::SelfExecutable());
  // Taken only now, so the state directory and the marker above are handled with the process's own
  // identity and just the start-up files with the invoking user's.
  ZA_ASSIGN_OR_RETURN(AsInvoker as, TakeInvokerIdentity());
  for (const auto& t : list.targets) {
    if (on) {
      // The block is built with this program's path and this state directory, so an `on` run with
      // another state directory produces a block that follows that one.
      ZA_RETURN_IF_ERROR(clientshell::Ensure(t.ProfilePath, clientshell::Block(t.Kind, program, dir.Path()),
                                             clientstatefile::AtomicWrite, as.owner));
    } else {
      ZA_RETURN_IF_ERROR(clientshell::Remove(t.ProfilePath, clientstatefile::AtomicWrite, as.owner));
    }
  }
  return Ok();
}

std::pair<std::string, std::string> verifyShellProxy(const core::Context& ctx, const shellProxyTarget& target) {
  std::vector<std::string> args;
  // Both forms print the proxy value and the probe flag between fixed marks. PowerShell gets no
  // -NoProfile here, unlike in the path query, and the others get -i, because the start-up file
  // has to run for the check to mean anything.
  if (target.Kind == Kind::kPowerShell) {
    args = {"-NoLogo", "-NonInteractive", "-Command",
            "Write-Output (\"ZASHELLPROXY[\" + $env:HTTPS_PROXY + \"|\" + $env:ZANTHERA_SHELL_PROBE_OK + \"]\")"};
  } else {
    args = {"-i", "-c", "printf 'ZASHELLPROXY[%s|%s]\\n' \"$HTTPS_PROXY\" \"$ZANTHERA_SHELL_PROBE_OK\""};
  }
  if (target.Host.empty()) return {"", "unknown"};
  auto [bounded, cancel] = core::WithTimeout(ctx, kReadBackLimit);
  core::Command cmd{.argv = {target.Host}, .stdin_data = "", .stdout_only = true};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // The inherited proxies go first and the probe request is added after. Both must happen before
  // RunAsInvoker, which rewrites the environment it finds in the command.
  cmd.env = envWithoutProxy(core::Environ());
  cmd.env->push_back("ZANTHERA_SHELL_PROBE=1");
  RunAsInvoker(cmd);
  auto run = core::RunCommand(bounded, cmd);
  cancel();
  // Judged by what it printed, whatever its exit.
  std::string output;
  if (run) {
    output = *run;
  } else if (const auto* f = run.error().Find<core::ProcessFailure>()) {
    // A shell that exits with an error or is cut off may still have printed its line, so the
    // output kept in the failure is judged the same way.
    output = f->output;
  }
  static const re2::RE2 kPattern(R"(ZASHELLPROXY\[([^\]]*)\])");
  std::string captured;
  if (!re2::RE2::PartialMatch(output, kPattern, &captured)) return {"", "unknown"};
  std::string_view text = core::TrimSpace(captured);
  auto bar = text.find('|');
  std::string value(core::TrimSpace(text.substr(0, bar)));
  std::string flag(bar == std::string_view::npos ? "" : core::TrimSpace(text.substr(bar + 1)));
  // The order matters: an own value is "on" even without the flag. An empty value with the flag
  // means that the block ran and exported nothing. What remains is "off": a foreign value, or an
  // empty one with no sign of the block.
  if (isOwnProxyValue(value)) return {value, "on"};
  if (flag == "1" && value.empty()) return {"", "pending"};
  return {value, "off"};
}

shellProxyStatus shellProxyStatusNow(const core::Context& ctx, const std::string& state_dir, const std::string& shell,
                                     bool read_back) {
  shellProxyStatus s;
  s.Command = shellProxyManualCommand();
  // Describes the terminal this command runs in, not a new one; shellProxyHuman uses it to suggest
  // opening a new terminal.
  s.Active = isOwnProxyValue(firstSetProxyVar());
  s.Network = shellProxyNetwork(state_dir);
  auto list = shellProxyTargets(ctx, shell);
  // A failure to find targets does not fail the status; it becomes the Detail of an unsupported
  // result.
  if (!list) {
    s.Detail = list.error().Message();
    return s;
  }
  s.Targets = std::move(list->targets);
  s.Detail = list->message;
  s.Supported = !s.Targets.empty();
  if (s.Targets.empty()) return s;
  // Starts true and is narrowed by each target, so one missing block makes the whole status
  // unhooked. The return above keeps an empty list from passing as hooked.
  s.Hooked = true;
  {
    // The enclosing block destroys the identity before the read-backs, whose children get their
    // credentials from RunAsInvoker. If it cannot be taken, every target carries that error and
    // counts as not hooked.
    auto as = TakeInvokerIdentity();
    for (auto& t : s.Targets) {
      auto installed = as ? clientshell::Installed(t.ProfilePath, as->owner) : core::Result<bool>(Fail(as.error()));
      if (!installed) {
        t.Detail = installed.error().Message();
        t.Hooked = false;
      } else {
        t.Hooked = *installed;
      }
      s.Hooked &= t.Hooked;
    }
  }
  if (!read_back) return s;
  for (auto& t : s.Targets) {
    auto [value, state] = verifyShellProxy(ctx, t);
    // The read-back's account replaces any Detail left by the installation check above.
    t.Verified = state;
    if (state == "on") {
      t.Detail = "a new shell gets " + value;
    } else if (state == "off") {
      t.Detail =
          value.empty() ? "a new shell does not run this file" : "a new shell gets " + value + " from somewhere else";
    } else if (state == "pending") {
      t.Detail = "the block runs; it exports nothing while Zanthera is stopped";
    } else {
      t.Detail = "could not read a new shell back";
    }
  }
  std::string common = s.Targets[0].Verified;
  for (const auto& t : s.Targets) {
    // One verdict stands for all only when they agree: "on" and "on" give "on", "on" and "off"
    // give "unknown". Once "unknown" it stays so, because any later target either is unknown or
    // differs from it.
    if (t.Verified == "unknown" || t.Verified != common) common = "unknown";
  }
  s.Verified = common;
  if (common == "on") {
    s.Detail = std::string("terminals opened from now on use ") + kShellProxyAddress;
  } else if (common == "pending") {
    s.Detail = std::string("set up; terminals will use ") + kShellProxyAddress + " once Zanthera is running";
  } else {
    // With no common success, each target's own finding is listed, since they may differ.
    // runShellProxySet quotes this text in its error.
    s.Detail = shellProxyDisagreement(s);
  }
  return s;
}

std::string shellProxyHuman(const shellProxyStatus& s) {
  std::string out;
  // Comes first because an installed block exports nothing in the other modes, so showing it as
  // "on" would mislead.
  if (!s.Network.empty() && s.Network != "proxy") {
    out = "off — terminal proxy follows Device traffic; select System Proxy to enable it";
  } else if (!s.Supported) {
    out = "off — " + s.Detail + "\npoint tools at the engine yourself with:\n  " + s.Command;
  } else {
    if (!s.Hooked) {
      out = "off";
    } else if (s.Verified == "pending") {
      out = "on (waiting for Zanthera to run)";
    } else if (s.Verified == "unknown") {
      out = "could not confirm";
    } else {
      // Also reached when no read-back was made: Verified is then empty and the installed block
      // alone decides.
      out = "on";
    }
    out += "\n";
    for (const auto& t : s.Targets) {
      out += fmt::format("  {}  {} ({})\n", t.ProfilePath, t.Hooked ? "set up" : "not set up",
                         clientshell::KindName(t.Kind));
    }
    if (!s.Detail.empty()) out += "  " + s.Detail + "\n";
    if (!s.Hooked) {
      out += "`zanthera shell-proxy on` sets it up\n";
    } else if (!s.Active) {
      out +=
          "this terminal started before the change — open a new one, or run:\n  eval \"$(zanthera shell-proxy env)\"\n";
    }
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// Any error reads as "not installed". For a PowerShell login shell the call starts each host to
// ask for its profile path, so it can block for up to the read-back limit per host.
bool shellProxyHookInstalled() {
  auto list = shellProxyTargets(core::Background(), "");
  if (!list || list->targets.empty()) return false;
  auto as = TakeInvokerIdentity();
  if (!as) return false;
  for (const auto& t : list->targets) {
    auto installed = clientshell::Installed(t.ProfilePath, as->owner);
    if (!installed || !*installed) return false;
  }
  return true;
}

bool readInATerminal() {
  struct stat st {};
  // A pipe or a regular file gives false, and so does a closed descriptor, for which fstat fails.
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::unique_ptr<cmdline::Command> shellProxyCmd() {
  auto c = std::make_unique<cmdline::Command>("shell-proxy [on|off]");
  c->SetShort("Send terminal tools (codex, npm, git, curl) through Zanthera");
  c->SetLong(kShellProxyLong);
  c->SetExample(
      "  zanthera shell-proxy        # what a new terminal gets\n"
      "  zanthera shell-proxy on\n"
      "  zanthera shell-proxy off");
  // RunShellProxy relies on this bound: it examines only the first argument.
  c->SetArgs(cmdline::MaximumNArgs(1));
  c->Flags().String("shell", "", std::string("manage this shell instead of the login shell (") + kKindNames + ")");
  // `env` reads "state" too but declares only "shell" for itself below, so it depends on this flag
  // of its parent.
  addStateFlag(*c, true);
  c->SetRun(RunShellProxy);

  auto env = std::make_unique<cmdline::Command>("env");
  env->SetShort("Print the exports a new terminal should take (used by the managed block)");
  env->SetLong(kEnvLong);
  env->SetArgs(cmdline::NoArgs());
  env->Flags().String("shell", "", std::string("shell dialect to print (") + kKindNames + ")");
  env->SetRun(RunShellProxyEnv);
  c->AddCommand(std::move(env));
  return c;
}

}  // namespace zanthera::cmd

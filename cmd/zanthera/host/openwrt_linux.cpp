/*
 * Builds the init script that runs the client under procd, reads program and state directory back
 * out of an installed script, and drives the service through that script while ubus tells which
 * daemons run. Replacing a registration is a transaction: the previous script, mode, enabled flag
 * and pid are recorded first and put back when a step after the write fails. A start counts only
 * once a fresh snapshot names the pid procd reports and the installed script matches. The
 * autostart migration wraps this with a sweep of directly started daemons and a wait for the proxy
 * port.
 */
#include "cmd/zanthera/host/openwrt_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/host/host_text.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/port_wait.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/process.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Result;

// The init script and ubus answer at once, and procd's own stop gives up
// after the 30 s term timeout; a hung one must not hold a command forever.
constexpr auto kProcdTimeout = 90s;
constexpr auto kStopPoll = 100ms;
// Time the service list gets to become empty after the stop action has returned; with kStopPoll at
// 100 ms that is at most about 50 looks.
constexpr auto kStopConfirm = 5s;
constexpr auto kStartPoll = 250ms;

// The lines of a script, each trimmed.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out = TextLines(text);
  for (auto& line : out) line = core::TrimSpace(line);
  return out;
}

// Prefers what the failed command printed, and falls back to the error's own message when no
// process failure is attached or its output is blank.
std::string OutputOf(const core::Err& err) {
  if (const auto* f = err.Find<core::ProcessFailure>()) {
    std::string_view out = core::TrimSpace(f->output);
    if (!out.empty()) return std::string(out);
  }
  return err.Message();
}

// The context descends from Background, so only kProcdTimeout cuts the command short, not a
// cancelled caller.
Result<std::string> Run(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kProcdTimeout);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

// The assignment has to be tried first: in a script from procdInitScript the command line holds
// "$ZANTHERA_PROGRAM", which the legacy parser would return as that literal text.
std::string ProgramOf(std::string_view script) {
  std::string p = parseProcdAssignment(script, "ZANTHERA_PROGRAM");
  return p.empty() ? parseLegacyProcdProgram(script) : p;
}

// The assignment goes first here too, because the legacy parser would stop at the "--state PATH"
// in the generated script's header comment and return PATH. Empty means that the script names no
// state directory.
std::string StateOf(std::string_view script) {
  std::string s = parseProcdAssignment(script, "ZANTHERA_STATE");
  return s.empty() ? parseLegacyProcdState(script) : s;
}

}  // namespace

core::Seam<Result<void>(const std::string&, std::string_view, mode_t)> writeRootFile{
    [](const std::string& path, std::string_view content, mode_t mode) { return atomicRootFile(path, content, mode); }};

core::Seam<ProcdStartCheck> verifyProcdStart{verifyOpenWrtProcdRegistrationStart};
core::Seam<ProcdStartCheck> verifyImplicitProcdStart{verifyOpenWrtImplicitProcdRegistrationStart};

core::Seam<std::string()> ProcdInitPath{[] { return std::string(kProcdInitPath); }};

// The path is asked for on each call, so replacing ProcdInitPath also redirects the actions.
core::Seam<Result<std::string>(const std::string&)> runProcdInit{[](const std::string& action) {
  return Run({ProcdInitPath(), action});
}};

core::Seam<Result<std::string>()> procdServiceState{[] {
  return Run({"ubus", "call", "service", "list", R"({"name":"zanthera"})"});
}};

// Nothing is expanded between single quotes, so blanks and $ survive. A quote inside the value
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// unquoteShellLiteral reverses exactly this form.
std::string shellSingleQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// HOME follows the state directory: /mnt/data/.zanthera gives /mnt/data, while a directory with
// any other last element gives /root. ProgramOf and StateOf read the assignments back by name, so
// renaming a variable here breaks verification and rollback.
std::string procdInitScript(const std::string& program, const std::string& state_dir) {
  const std::string state = core::CleanPath(state_dir);
  auto [parent, base] = core::SplitPath(state);
  const std::string home = base == ".zanthera" ? parent : "/root";
  // Doubled braces are fmt's escape for a single one. The command needs --foreground because procd
  // supervises the process it starts itself; one that detached would look like an exit.
  return fmt::format(
      "#!/bin/sh /etc/rc.common\n"
      "\n"
      "# Managed by Zanthera. Use zanthera autostart on --state PATH to replace it.\n"
      "USE_PROCD=1\n"
      "START=96\n"
      "STOP=10\n"
      "\n"
      "ZANTHERA_PROGRAM={}\n"
      "ZANTHERA_STATE={}\n"
      "ZANTHERA_HOME={}\n"
      "\n"
      "start_service() {{\n"
      "\tprocd_open_instance\n"
      "\tprocd_set_param command \"$ZANTHERA_PROGRAM\" connect --foreground --state \"$ZANTHERA_STATE\"\n"
      "\tprocd_set_param env HOME=\"$ZANTHERA_HOME\" USER=root LOGNAME=root ZANTHERA_OPENWRT=1\n"
      "\tprocd_set_param respawn 3600 5 5\n"
      "\tprocd_set_param term_timeout 30\n"
      "\tprocd_set_param stdout 1\n"
      "\tprocd_set_param stderr 1\n"
      "\tprocd_set_param limits nofile=\"65535 65535\"\n"
      "\tprocd_close_instance\n"
      "}}\n"
      "\n"
      "service_triggers() {{\n"
      "\tprocd_add_reload_trigger zanthera\n"
      "}}\n",
      shellSingleQuote(program), shellSingleQuote(state), shellSingleQuote(home));
}

// Reads one shell word. A single-quoted word is taken whole with its escaped quotes restored; any
// other word ends at the first blank, so /usr/bin/z # note gives /usr/bin/z. Double quotes and
// variables are left as written.
std::string unquoteShellLiteral(std::string_view word) {
  if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
    std::string_view inner = word.substr(1, word.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      // Near the end substr returns fewer than four characters and simply does not match. On a
      // match the 3 added below plus the loop's own step pass over all four.
      if (inner.substr(i, 4) == "'\\''") {
        out += '\'';
        i += 3;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  return std::string(word.substr(0, word.find_first_of(" \t")));
}

// The first matching line wins. The = must follow the name directly, so looking for ZANTHERA_STATE
// does not stop at a longer name that begins the same way. A missing assignment and an empty value
// both return an empty string.
std::string parseProcdAssignment(std::string_view script, std::string_view name) {
  for (std::string_view line : Lines(script)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return unquoteShellLiteral(core::TrimSpace(line.substr(name.size() + 1)));
    }
  }
  return "";
}

// For scripts that carry the program in the command itself: "procd_set_param command
// /usr/bin/zanthera connect" gives /usr/bin/zanthera. A commented-out line does not match, since
// its first word is then not procd_set_param.
std::string parseLegacyProcdProgram(std::string_view script) {
  for (std::string_view line : Lines(script)) {
    auto f = TextFields(line);
    if (f.size() >= 3 && f[0] == "procd_set_param" && f[1] == "command") return unquoteShellLiteral(f[2]);
  }
  return "";
}

// Takes the word after the first --state on any line; a --state that ends its line is passed over.
// A legacy script may name no directory, and the empty result is what the implicit mode of
// verification accepts.
std::string parseLegacyProcdState(std::string_view script) {
  for (std::string_view line : Lines(script)) {
    auto f = TextFields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "--state") return unquoteShellLiteral(f[i + 1]);
    }
  }
  return "";
}

// An absent service or one without instances is an empty list, meaning nothing runs, while a wrong
// JSON shape is an error, so that a garbled reply is not taken for a stopped service. For example
// {"zanthera":{"instances":{"a":{"running":true,"pid":812}}}} gives 812; an instance that is not
// running or has no pid is skipped.
Result<std::vector<pid_t>> decodeProcdServicePIDs(std::string_view listing, std::string_view name) {
  auto j = core::ParseJSON(listing);
  if (!j || !j->is_object()) return Fail("undecodable procd service list");
  std::vector<pid_t> pids;
  auto service = j->find(name);
  if (service == j->end()) return pids;
  if (!service->is_object()) return Fail("undecodable procd service entry");
  auto instances = service->find("instances");
  if (instances == service->end()) return pids;
  if (!instances->is_object()) return Fail("undecodable procd instances");
  for (const auto& [instance, inst] : instances->items()) {
    if (!inst.is_object()) return Fail("undecodable procd instance " + instance);
    auto running = inst.find("running");
    auto pid = inst.find("pid");
    if (running != inst.end() && !running->is_boolean()) return Fail("undecodable procd instance " + instance);
    if (pid != inst.end() && !pid->is_number_integer()) return Fail("undecodable procd instance " + instance);
    if (running == inst.end() || !running->get<bool>() || pid == inst.end()) continue;
    int64_t p = pid->get<int64_t>();
    // The range is checked before the cast, which could otherwise turn a large number into some
    // other process's pid.
    if (p > 0 && p <= INT32_MAX) pids.push_back(static_cast<pid_t>(p));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<std::vector<pid_t>> procdDaemonPIDs() {
  ZA_ASSIGN_OR_RETURN(std::string out, procdServiceState());
  auto pids = decodeProcdServicePIDs(out, kProcdService);
  if (!pids) return Fail(core::Err("parse procd service state", {pids.error()}));
  return pids;
}

// 0 stands for no daemon, for several and for a failed query alike. Code that must tell these
// apart, such as the stop confirmation, uses procdDaemonPIDs.
pid_t procdDaemonPID() {
  auto pids = procdDaemonPIDs();
  return pids && pids->size() == 1 ? (*pids)[0] : 0;
}

std::string FormatPIDs(const std::vector<pid_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

bootRegistration procdRegistrationState() {
  bootRegistration reg;
  auto text = securefile::ReadFile(ProcdInitPath());
  // Only a missing file means not installed. Any other read failure is reported below as installed
  // but unreadable, so the registration is not mistaken for absent.
  if (!text && core::IsErrno(text.error(), ENOENT)) return reg;
  const pid_t pid = procdDaemonPID();
  reg.installed = true;
  reg.active = pid > 0;
  if (!text) {
    reg.unreadable = true;
    return reg;
  }
  reg.program = ProgramOf(*text);
  struct stat st {};
  // stat follows links, so a dangling link to the program counts as broken as well.
  reg.broken = !reg.program.empty() && ::stat(reg.program.c_str(), &st) != 0;
  return reg;
}

// Empty when the script is missing, cannot be read or names no directory.
std::string procdRegistrationStateDir() {
  auto text = securefile::ReadFile(ProcdInitPath());
  return text ? StateOf(*text) : "";
}

// The init script's return is not taken as proof: the service counts as stopped only once procd
// lists no running instance. The pid is read beforehand, because afterwards procd no longer
// reports it. Callers go by err, which is also set when the stop could not be confirmed.
bootDaemonStopResult procdDaemonStop() {
  bootDaemonStopResult res;
  res.pid = procdDaemonPID();
  res.wasRunning = res.pid > 0;
  if (auto r = runProcdInit("stop"); !r) {
    res.err = core::Err("procd stop: " + OutputOf(r.error()), {r.error()});
    const int e = core::ErrnoOf(r.error());
    res.needsRoot = clientstatefile::EffectiveUID() != 0 || e == EACCES || e == EPERM;
    return res;
  }
  const core::MonoTime deadline = core::Later(core::MonoNow(), kStopConfirm);
  std::optional<core::Err> last;
  while (core::MonoNow() < deadline) {
    auto pids = procdDaemonPIDs();
    if (pids && pids->empty()) {
      res.stopped = true;
      return res;
    }
    // A failed query does not count as stopped; it is kept for the message and the loop asks
    // again.
    if (!pids) last = pids.error();
    core::Sleep(core::Background(), kStopPoll);
  }
  std::string reason;
  // Asks once more after the deadline so that the message gives the current obstacle: a failing
  // query, pids still listed, or else the last query error of the loop.
  if (auto pids = procdDaemonPIDs(); !pids) {
    reason = pids.error().Message();
  } else if (!pids->empty()) {
    reason = "pids " + FormatPIDs(*pids) + " are still running";
  } else if (last) {
    reason = last->Message();
  }
  res.err = core::Err("procd stop returned but shutdown could not be confirmed: " + reason);
  return res;
}

// Success means only that the init script accepted the action. startVerifiedProcdRegistrationMode
// adds the proof that a daemon came up.
Result<void> procdDaemonStart() {
  if (auto r = runProcdInit("start"); !r) return Fail(core::Err("procd start: " + OutputOf(r.error()), {r.error()}));
  return core::Ok();
}

// Any failure to run the action, a timeout included, reads as false.
bool procdServiceOK(const std::string& action) { return runProcdInit(action).has_value(); }

// Stop and disable are actions of the init script itself, so the file has to go last; a failure of
// either leaves it in place for another attempt. With nothing installed the call succeeds.
Result<void> removeProcdRegistration() {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("removing the boot service"));
  const bootRegistration reg = procdRegistrationState();
  // An unreadable script ends here too, because its program stays empty.
  if (reg.installed && reg.program.empty()) {
    return Fail(fmt::format("refusing to remove an unattributable procd service: {}", kProcdInitPath));
  }
  if (reg.active) {
    if (auto r = runProcdInit("stop"); !r)
      return Fail(core::Err("stop procd service: " + OutputOf(r.error()), {r.error()}));
  }
  if (reg.installed) {
    if (auto r = runProcdInit("disable"); !r) {
      return Fail(core::Err("disable procd service: " + OutputOf(r.error()), {r.error()}));
    }
  }
  const std::string path = ProcdInitPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(core::Wrap(core::ErrnoErr(errno, "remove", path), "remove procd init"));
  }
  return core::Ok();
}

namespace {

// What the registration looked like before a transaction replaced it.
struct ProcdPrevious {
  std::optional<std::string> script;  // none when it could not be read
  // The default applies when the old file cannot be examined.
  mode_t mode = 0755;
  bool enabled = false;
  pid_t pid = 0;  // the single daemon that ran, 0 when none
  // Parsed from the script. With a pid above 0 both must be known, because a rollback verifies the
  // restarted daemon against them.
  std::string program, state_dir;
};

core::Err ActionFailure(std::string_view what, const core::Err& cause) {
  return core::Err(fmt::format("{}: {}", what, OutputOf(cause)), {cause});
}

// Puts `prev` back after the new script was written. A failed stop, file
// restore or restart ends it: going on would start the previous daemon
// beside one that is still running, or from a file that is not the old one.
std::optional<core::Err> RollBackProcd(const ProcdPrevious& prev) {
  if (auto stop = procdDaemonStop(); stop.err) {
    return core::Wrap(*stop.err, "stop replacement procd service during rollback");
  }
  // A failed disable or enable does not end the rollback, since bringing the previous daemon back
  // matters more. It is reported at the end unless a later step fails outright, and an enable
  // failure replaces a disable failure.
  std::optional<core::Err> remembered;
  // Runs while the replacement script still exists; without a previous script the file is removed
  // next, and there would be nothing left to run.
  if (auto r = runProcdInit("disable"); !r) {
    remembered = ActionFailure("disable replacement procd registration during rollback", r.error());
  }
  const std::string path = ProcdInitPath();
  if (!prev.script) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::ErrnoErr(errno, "remove", path);
  } else if (auto w = writeRootFile(path, *prev.script, prev.mode); !w) {
    return w.error();
  }
  if (prev.enabled) {
    if (auto r = runProcdInit("enable"); !r) remembered = ActionFailure("restore enabled procd intent", r.error());
  }
  // Comes after the file restore because the verified start first compares the installed script
  // with this program and state, and would refuse the replacement.
  if (prev.pid > 0) {
    if (auto r = startVerifiedProcdRegistration(prev.program, prev.state_dir, prev.pid, kProcdStartTimeout); !r) {
      return r.error();
    }
  }
  return remembered;
}

// The step's failure, with the rollback's appended when it failed too.
core::Err AfterRollback(const core::Err& step, const ProcdPrevious& prev) {
  auto rollback = RollBackProcd(prev);
  return rollback ? core::JoinAlso(step, "rollback", *rollback) : step;
}

// Programs match when they resolve to the same path. A script without a state directory matches
// only in implicit mode, but one that names a directory must name this one in either mode.
bool MatchesRegistration(const std::string& program, const std::string& state_dir, bool implicit,
                         const bootRegistration& reg, const std::string& recorded_state) {
  if (!samePath(reg.program, program)) return false;
  if (recorded_state.empty()) return implicit;
  return core::CleanPath(recorded_state) == core::CleanPath(state_dir);
}

}  // namespace

// Everything needed to go back is read before the first change, so the refusals up to the stop
// leave the previous service untouched. Once the new script is written, each failure runs the
// rollback. With start false the work ends after enable, and a daemon that was running before
// stays stopped.
Result<void> applyProcdRegistration(const std::string& script, bool start) {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("changing the boot service"));
  const std::string path = ProcdInitPath();
  ProcdPrevious prev;
  if (auto old = securefile::ReadFile(path)) prev.script = std::move(*old);
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) prev.mode = st.st_mode & 07777;
  prev.enabled = procdServiceOK("enabled");
  auto pids = procdDaemonPIDs();
  if (!pids) return Fail(core::Wrap(pids.error(), "read previous procd service state"));
  // A rollback can restore and verify only one daemon, so two or more are refused.
  if (pids->size() >= 2) {
    return Fail("refusing to replace an ambiguous procd authority with pids " + FormatPIDs(*pids));
  }
  if (prev.script) {
    prev.program = ProgramOf(*prev.script);
    prev.state_dir = StateOf(*prev.script);
  }
  prev.pid = pids->empty() ? 0 : (*pids)[0];
  if (prev.pid > 0) {
    // A running daemon is stopped only when its return could be verified later; a script that
    // names no state directory is therefore refused here.
    if (!prev.script || prev.program.empty() || prev.state_dir.empty()) {
      return Fail("cannot verify rollback for the active previous procd registration");
    }
    if (auto stop = procdDaemonStop(); stop.err) {
      return Fail(core::Wrap(*stop.err, "stop the previous procd service"));
    }
  }
  // The full rollback is not used for a failed write. The restart checks the installed script
  // against the previous program and state before starting it, so a file that no longer matches is
  // refused rather than run.
  if (auto w = writeRootFile(path, script, 0755); !w) {
    core::Err err = core::Wrap(w.error(), "write procd init");
    if (prev.pid > 0) {
      auto back = startVerifiedProcdRegistration(prev.program, prev.state_dir, prev.pid, kProcdStartTimeout);
      if (!back) return Fail(core::JoinAlso(err, "restoring the previous verified service", back.error()));
    }
    return Fail(err);
  }
  if (auto r = runProcdInit("enable"); !r) {
    return Fail(AfterRollback(ActionFailure("enable procd service", r.error()), prev));
  }
  if (!start) return core::Ok();
  if (auto r = runProcdInit("start"); !r) {
    return Fail(AfterRollback(ActionFailure("start procd service", r.error()), prev));
  }
  // Program and state are read back from the script text, so the parsers must understand whatever
  // script is passed in. The previous pid keeps the stopped daemon's last snapshot from passing as
  // the new one's.
  if (auto v = verifyProcdStart(ProgramOf(script), StateOf(script), prev.pid, kProcdStartTimeout); !v) {
    return Fail(AfterRollback(core::Wrap(v.error(), "verify procd service"), prev));
  }
  return core::Ok();
}

// Polls until one look satisfies everything: procd reports exactly one daemon, its pid is not the
// previous one, a fresh snapshot names that pid as running, and the installed script matches. A
// previous pid of 0 drops the pid comparison. Failed queries and stale snapshots just lead to
// another look until the timeout.
Result<void> verifyOpenWrtProcdRegistrationStartMode(const std::string& program, const std::string& state_dir,
                                                     pid_t previous_pid, bool implicit,
                                                     std::chrono::nanoseconds timeout) {
  const core::MonoTime deadline = core::Later(core::MonoNow(), timeout);
  const clientstate::SnapshotStore store = snapshotStore(state_dir);
  while (core::MonoNow() < deadline) {
    const pid_t pid = procdDaemonPID();
    // A respawn may hand the kernel's next pid to the daemon that was just
    // stopped; a snapshot naming that pid could be the old daemon's last.
    if (pid > 0 && (previous_pid == 0 || pid != previous_pid)) {
      auto snap = store.ReadFresh(core::WallNow());
      // The snapshot ties the pid to the state directory and the script ties the service to the
      // program; neither alone shows that the right daemon is running.
      if (snap && snap->pid == pid && snap->lifecycle_state == "running" &&
          MatchesRegistration(program, state_dir, implicit, procdRegistrationState(), procdRegistrationStateDir())) {
        return core::Ok();
      }
    }
    core::Sleep(core::Background(), kStartPoll);
  }
  return Fail(fmt::format("procd did not publish one fresh daemon for program {} and state {}", program, state_dir));
}

Result<void> verifyOpenWrtProcdRegistrationStart(const std::string& program, const std::string& state_dir,
                                                 pid_t previous_pid, std::chrono::nanoseconds timeout) {
  return verifyOpenWrtProcdRegistrationStartMode(program, state_dir, previous_pid, false, timeout);
}

Result<void> verifyOpenWrtImplicitProcdRegistrationStart(const std::string& program, const std::string& state_dir,
                                                         pid_t previous_pid, std::chrono::nanoseconds timeout) {
  return verifyOpenWrtProcdRegistrationStartMode(program, state_dir, previous_pid, true, timeout);
}

// Compares the installed script before starting, so a registration for another program or state is
// not launched. When verification fails the service is left as it is; stopping it or rolling back
// is up to the caller.
Result<void> startVerifiedProcdRegistrationMode(const std::string& program, const std::string& state_dir,
                                                pid_t previous_pid, bool implicit, std::chrono::nanoseconds timeout) {
  if (program.empty() || state_dir.empty()) {
    return Fail("cannot verify a procd start without an attributed program and state");
  }
  if (!MatchesRegistration(program, state_dir, implicit, procdRegistrationState(), procdRegistrationStateDir())) {
    return Fail(fmt::format("refusing to start a procd registration that does not match program {} and state {}",
                            program, state_dir));
  }
  ZA_RETURN_IF_ERROR(procdDaemonStart());
  // Both checks go through their seams, so a replaced check also applies to the starts made by a
  // rollback.
  auto v = implicit ? verifyImplicitProcdStart(program, state_dir, previous_pid, timeout)
                    : verifyProcdStart(program, state_dir, previous_pid, timeout);
  if (!v) return Fail(core::Wrap(v.error(), "procd start was not verified"));
  return core::Ok();
}

Result<void> startVerifiedProcdRegistration(const std::string& program, const std::string& state_dir,
                                            pid_t previous_pid, std::chrono::nanoseconds timeout) {
  return startVerifiedProcdRegistrationMode(program, state_dir, previous_pid, false, timeout);
}

// For an installed script that names no state directory. state_dir then tells where to look for
// the daemon's snapshot.
Result<void> startVerifiedImplicitProcdRegistration(const std::string& program, const std::string& state_dir,
                                                    pid_t previous_pid, std::chrono::nanoseconds timeout) {
  return startVerifiedProcdRegistrationMode(program, state_dir, previous_pid, true, timeout);
}

// Resolves links, so a link and its target are equal. A path that cannot be resolved, such as a
// deleted program, is compared by its cleaned text instead.
bool samePath(const std::string& a, const std::string& b) {
  auto resolve = [](const std::string& p) {
    std::error_code ec;
    auto r = std::filesystem::canonical(p, ec);
    return core::CleanPath(ec ? p : r.string());
  };
  return resolve(a) == resolve(b);
}

namespace {

// The step's failure, with the restore's appended when that failed too.
core::Err AfterRestore(const core::Err& step, const std::optional<core::Err>& restore) {
  return restore ? core::JoinAlso(step, "restoring the previous tunnel", *restore) : step;
}

std::optional<core::Err> Restore(const openWrtMigrationSteps& steps, bool procd_ran, bool swept) {
  auto r = steps.restore(procd_ran, swept);
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

// The order matters: procd goes first, then the sweep takes daemons started directly, then the
// port must be free before the new service starts. The result tells whether a running tunnel was
// moved. Every failure after the procd stop calls restore with what had been running.
Result<bool> runOpenWrtAutostartMigration(const openWrtMigrationSteps& steps) {
  // Read before the stop, after which procdPID would return 0 and restore would not know that
  // procd had a daemon.
  const bool procd_ran = steps.procdPID() > 0;
  if (procd_ran) {
    // Nothing has changed yet, so there is nothing to put back.
    if (auto err = steps.procdStop()) return Fail(*err);
  }
  auto swept = steps.sweep();
  if (!swept) return Fail(AfterRestore(swept.error(), Restore(steps, procd_ran, false)));
  const bool moved = procd_ran || *swept;
  // When neither step stopped a daemon there is no listener to wait for, so the new service is
  // applied at once.
  if (moved) {
    if (auto w = steps.portWait(); !w) return Fail(AfterRestore(w.error(), Restore(steps, procd_ran, *swept)));
  }
  if (auto a = steps.apply(); !a) return Fail(AfterRestore(a.error(), Restore(steps, procd_ran, *swept)));
  return moved;
}

// Program, state and pid of the running service are captured up front, because the apply step
// overwrites the script they come from. A service that cannot be attributed is refused before
// anything is stopped.
Result<bool> migrateOpenWrtAutostart(const std::string& state_dir, const std::string& program) {
  auto pids = procdDaemonPIDs();
  if (!pids) return Fail(core::Wrap(pids.error(), "read procd state before autostart migration"));
  if (pids->size() > 1) {
    return Fail("refusing autostart migration while procd reports multiple Zanthera daemons: " + FormatPIDs(*pids));
  }
  pid_t previous_pid = 0;
  std::string previous_program, previous_state;
  if (pids->size() == 1) {
    previous_pid = (*pids)[0];
    previous_program = procdRegistrationState().program;
    previous_state = procdRegistrationStateDir();
    if (previous_program.empty() || previous_state.empty()) {
      return Fail("cannot verify rollback for the active previous procd registration");
    }
  }
  const std::string script = procdInitScript(program, state_dir);
  // By the time apply runs, procd's daemon is already stopped, so applyProcdRegistration records a
  // previous pid of 0 and its rollback puts back the script without starting it. Starting the old
  // daemon is left to restore, which relies on that script being back in place.
  openWrtMigrationSteps steps{
      .procdPID = procdDaemonPID,
      .procdStop = [] { return procdDaemonStop().err; },
      .sweep = [&]() -> Result<bool> {
        ZA_ASSIGN_OR_RETURN(auto dir, clientstatefile::StateDir::Open(state_dir));
        ZA_ASSIGN_OR_RETURN(auto stopped, residentRuntime().Sweep(core::Background(), dir, {}));
        // A non-empty list means a tunnel ran outside procd, which restore must then start
        // directly.
        return !stopped.empty();
      },
      .portWait = [] { return waitProxyPortFree(core::Background(), detail::EnginePort(), kProxyPortBudget); },
      .apply = [&] { return applyProcdRegistration(script, true); },
      .restore = [&](bool procd_ran, bool swept) -> Result<void> {
        // procd takes precedence: when both a procd daemon and a direct one were stopped, only the
        // procd service is started again.
        if (procd_ran) {
          return startVerifiedProcdRegistration(previous_program, previous_state, previous_pid, kProcdStartTimeout);
        }
        if (swept) return respawnDirectTunnel(core::Background(), state_dir);
        return core::Ok();
      },
  };
  return runOpenWrtAutostartMigration(steps);
}

}  // namespace zanthera::cmd

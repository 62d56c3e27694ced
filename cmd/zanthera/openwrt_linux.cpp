/*
 * Writes the procd init script that starts the tunnel at boot, reads it back and acts on the
 * service it defines. procdInitScript stores the program and state directory as quoted
 * assignments; the parse functions recover them, falling back to an older form that has them on
 * the command line. What is running comes from ubus instead: procdServiceState returns JSON,
 * procdDaemonPIDs turns it into pids, and the status and stop functions build on that. By default,
 * init actions and the ubus query both go through Run, which puts a time limit on each.
 */
#include "cmd/zanthera/openwrt_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/services.h"
#include "packages/clientstatefile/statefile.h"
#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/json.h"
#include "packages/core/json_record.h"
#include "packages/core/os_error.h"
#include "packages/core/path.h"
#include "packages/core/process.h"
#include "packages/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::Fail;
using core::Result;

// The init script and ubus answer at once, and procd's own stop gives up
// after the 30 s term timeout; a hung one must not hold a command forever.
constexpr auto kProcdTimeout = 90s;
constexpr auto kStopPoll = 100ms;
// Counted from the moment the stop action has returned, so it comes on top of the time that action
// took.
constexpr auto kStopConfirm = 5s;

// The result is a view into `s`, so it must not outlive that text; a blank string gives an empty
// view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Each line is trimmed, so indentation and a trailing carriage return don't matter to the parsers.
// The loop runs while pos equals the size as well, so "a\n" gives "a" and an empty last line,
// which the parsers pass over.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(Trim(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

// A run of blanks or tabs counts as one separator, so no field is empty and a blank line gives no
// fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t b = line.find_first_not_of(" \t", pos);
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    pos = e;
  }
  return out;
}

// Prefers what the command printed to the bare exit status, because the init script's own words
// say more about the cause; silent commands fall back to the error's message.
std::string OutputOf(const core::Err& err) {
  if (const auto* f = err.Find<core::ProcessFailure>()) {
    std::string_view out = Trim(f->output);
    if (!out.empty()) return std::string(out);
  }
  return err.Message();
}

Result<std::string> Run(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kProcdTimeout);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

// The assignment must be tried first: in a script of the current form the legacy parser would
// return the unexpanded word "$ZANTHERA_PROGRAM", double quotes included.
std::string ProgramOf(std::string_view script) {
  std::string p = parseProcdAssignment(script, "ZANTHERA_PROGRAM");
  return p.empty() ? parseLegacyProcdProgram(script) : p;
}

// Here too the order matters: on a script from procdInitScript the legacy search would stop at the
// header comment, "autostart on --state PATH", and return "PATH".
std::string StateOf(std::string_view script) {
  std::string s = parseProcdAssignment(script, "ZANTHERA_STATE");
  return s.empty() ? parseLegacyProcdState(script) : s;
}

}  // namespace

core::Seam<std::string()> ProcdInitPath{[] { return std::string(kProcdInitPath); }};

// The path is looked up on each call, so replacing ProcdInitPath redirects the actions as well as
// the file reads.
core::Seam<Result<std::string>(const std::string&)> runProcdInit{
    [](const std::string& action) { return Run({ProcdInitPath(), action}); }};

core::Seam<Result<std::string>()> procdServiceState{
    [] { return Run({"ubus", "call", "service", "list", R"({"name":"zanthera"})"}); }};

std::string shellSingleQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // A single-quoted shell word cannot contain a quote, so this closes the word, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string procdInitScript(const std::string& program, const std::string& state_dir) {
  const std::string state = core::CleanPath(state_dir);
  auto [parent, base] = core::SplitPath(state);
  // A state directory such as /home/u/.zanthera makes its parent the service's HOME; one with
  // another last element, such as /etc/tunnel, gets /root.
  const std::string home = base == ".zanthera" ? parent : "/root";
  // Doubled braces are fmt's escape for a single one. The assignment names must match those
  // ProgramOf and StateOf look for, or an installed script could no longer be attributed to its
  // program.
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

// Undoes shellSingleQuote. A word not enclosed in single quotes is cut at its first blank and
// otherwise kept as it is, double quotes included.
std::string unquoteShellLiteral(std::string_view word) {
  if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
    std::string_view inner = word.substr(1, word.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner.substr(i, 4) == "'\\''") {
        out += '\'';
        // With the loop's own increment this skips all four characters of the escape, so 'it'\''s'
        // gives it's.
        i += 3;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  return std::string(word.substr(0, word.find_first_of(" \t")));
}

std::string parseProcdAssignment(std::string_view script, std::string_view name) {
  for (std::string_view line : Lines(script)) {
    // The "=" has to follow the name directly, so a longer name with the same beginning doesn't
    // match. A commented-out assignment starts with "#" and is passed over.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return unquoteShellLiteral(Trim(line.substr(name.size() + 1)));
    }
  }
  return "";
}

// Takes the word after "command": `procd_set_param command /usr/bin/zanthera connect` gives
// /usr/bin/zanthera.
std::string parseLegacyProcdProgram(std::string_view script) {
  for (std::string_view line : Lines(script)) {
    auto f = Fields(line);
    if (f.size() >= 3 && f[0] == "procd_set_param" && f[1] == "command") return unquoteShellLiteral(f[2]);
  }
  return "";
}

std::string parseLegacyProcdState(std::string_view script) {
  for (std::string_view line : Lines(script)) {
    auto f = Fields(line);
    // Written as i + 1 < size so that a line without fields doesn't wrap the unsigned size, and a
    // final --state without a value is ignored.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "--state") return unquoteShellLiteral(f[i + 1]);
    }
  }
  return "";
}

// Tells "nothing runs" from "cannot tell": a listing without the service or its instances is an
// empty success, while a value of the wrong type fails the whole call. procdDaemonStop relies on
// this to avoid taking a bad listing for a stopped service.
Result<std::vector<pid_t>> procdDaemonPIDs() {
  ZA_ASSIGN_OR_RETURN(std::string out, procdServiceState());
  auto j = core::ParseJSON(out);
  if (!j || !j->is_object()) return Fail("parse procd service state");
  std::vector<pid_t> pids;
  auto service = j->find(kProcdService);
  if (service == j->end()) return pids;
  if (!service->is_object()) return Fail("parse procd service state");
  auto instances = service->find("instances");
  if (instances == service->end()) return pids;
  if (!instances->is_object()) return Fail("parse procd service state");
  for (const auto& [name, inst] : instances->items()) {
    if (!inst.is_object()) return Fail("parse procd service state");
    auto running = inst.find("running");
    auto pid = inst.find("pid");
    if (running != inst.end() && !running->is_boolean()) return Fail("parse procd service state");
    if (pid != inst.end() && !pid->is_number_integer()) return Fail("parse procd service state");
    if (running == inst.end() || !running->get<bool>() || pid == inst.end()) continue;
    int64_t p = pid->get<int64_t>();
    // Checked as 64 bits before narrowing, so an oversized number cannot turn into some other
    // process's pid; values out of range are dropped without an error.
    if (p > 0 && p <= INT32_MAX) pids.push_back(static_cast<pid_t>(p));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// 0 covers three cases: the listing failed, nothing runs, or several instances run. It is
// therefore no proof that the service has stopped.
pid_t procdDaemonPID() {
  auto pids = procdDaemonPIDs();
  return pids && pids->size() == 1 ? (*pids)[0] : 0;
}

std::string FormatPIDs(const std::vector<pid_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

bootRegistration procdRegistrationState() {
  bootRegistration reg;
  auto text = securefile::ReadFile(ProcdInitPath());
  // Only a missing file means "not installed". Any other read error still reports an installed
  // script, marked unreadable and without a program, which removeProcdRegistration then refuses to
  // delete.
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
  // stat follows links, so a link whose target is gone counts as broken too.
  reg.broken = !reg.program.empty() && ::stat(reg.program.c_str(), &st) != 0;
  return reg;
}

std::string procdRegistrationStateDir() {
  auto text = securefile::ReadFile(ProcdInitPath());
  return text ? StateOf(*text) : "";
}

bootDaemonStopResult procdDaemonStop() {
  bootDaemonStopResult res;
  // Read before the stop action, since the listing drops the instance once it has ended.
  res.pid = procdDaemonPID();
  res.wasRunning = res.pid > 0;
  if (auto r = runProcdInit("stop"); !r) {
    res.err = core::Err("procd stop: " + OutputOf(r.error()), {r.error()});
    const int e = core::ErrnoOf(r.error());
    // For a caller who isn't root, any failed stop is put down to missing rights; for root only
    // EACCES or EPERM is.
    res.needsRoot = clientstatefile::EffectiveUID() != 0 || e == EACCES || e == EPERM;
    return res;
  }
  const core::MonoTime deadline = core::Later(core::MonoNow(), kStopConfirm);
  std::optional<core::Err> last;
  // The deadline is checked between polls only, so one slow ubus call can run past it, up to Run's
  // own limit.
  while (core::MonoNow() < deadline) {
    auto pids = procdDaemonPIDs();
    if (pids && pids->empty()) {
      res.stopped = true;
      return res;
    }
    if (!pids) last = pids.error();
    core::Sleep(core::Background(), kStopPoll);
  }
  std::string reason;
  // A last listing picks the reason to report: its own error first, then pids such as "pids [812
  // 907] are still running", then the error of the last poll that failed.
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

// Success means the init action succeeded, not that an instance has been seen running.
Result<void> procdDaemonStart() {
  if (auto r = runProcdInit("start"); !r) return Fail(core::Err("procd start: " + OutputOf(r.error()), {r.error()}));
  return core::Ok();
}

bool procdServiceOK(const std::string& action) { return runProcdInit(action).has_value(); }

// Stop and disable run the init script itself, so both come before the file is deleted. A failure
// in either returns early and leaves the script in place for another attempt.
Result<void> removeProcdRegistration() {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("removing the boot service"));
  const bootRegistration reg = procdRegistrationState();
  if (reg.installed && reg.program.empty()) {
    return Fail(fmt::format("refusing to remove an unattributable procd service: {}", kProcdInitPath));
  }
  if (reg.active) {
    if (auto r = runProcdInit("stop"); !r) return Fail(core::Err("stop procd service: " + OutputOf(r.error()), {r.error()}));
  }
  if (reg.installed) {
    if (auto r = runProcdInit("disable"); !r) {
      return Fail(core::Err("disable procd service: " + OutputOf(r.error()), {r.error()}));
    }
  }
  const std::string path = ProcdInitPath();
  // A file that is already gone counts as removed, so repeating the removal succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(core::Wrap(core::ErrnoErr(errno, "remove", path), "remove procd init"));
  }
  return core::Ok();
}

bool samePath(const std::string& a, const std::string& b) {
  auto resolve = [](const std::string& p) {
    std::error_code ec;
    // The error_code form reports a path that doesn't exist instead of throwing; each side falls
    // back on its own.
    auto r = std::filesystem::canonical(p, ec);
    return core::CleanPath(ec ? p : r.string());
  };
  return resolve(a) == resolve(b);
}

}  // namespace zanthera::cmd

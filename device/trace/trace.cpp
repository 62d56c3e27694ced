/*
 * Runs a system trace program against one address and turns its text into a Trace. traceRoute
 * parses the target, takes the candidate commands for the system, keeps those the search finds,
 * then runs them in order until one run settles the outcome. What a run printed is parsed before
 * its error is looked at, so hops count even when the program failed. The search and the runner
 * are passed in as functions, and TraceRoute supplies the ones that use PATH and real processes.
 */
#include "device/trace/trace.h"

#include "core/format.h"
#include "core/process.h"

namespace zanthera::clienttrace {

namespace {

std::vector<std::string> TraceArgs(std::vector<std::string> head, std::string_view address) {
  head.emplace_back(address);
  return head;
}

core::Result<std::string> SystemLookPath(const std::string& name) {
  std::string path = core::LookPath(name);
  if (path.empty()) return core::Fail(fmt::format("exec: {}: executable file not found in $PATH", core::Quote(name)));
  return path;
}

RunOutput SystemRun(const core::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  core::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Twenty hop lines are a few kilobytes; anything far beyond is no trace.
  cmd.max_output = 1 << 20;
  // traceroute and tracepath buffer what they print into a pipe: on a
  // terminal each hop line arrives as it is printed, so a run that hits its
  // limit keeps the hops it found.
  cmd.terminal = true;
  cmd.end_group = true;
  auto out = core::RunCommand(ctx, cmd);
  if (out) return {.Output = std::move(*out), .Error = std::nullopt};
  RunOutput r{.Output = {}, .Error = out.error()};
  // A failed run's text comes from the ProcessFailure; without it the hops printed before a time
  // limit would be lost and the trace would end as "timeout" instead of "partial".
  if (const auto* f = out.error().Find<core::ProcessFailure>()) r.Output = f->output;
  return r;
}

}  // namespace

std::pair<std::vector<commandSpec>, bool> commandFor(std::string_view os, std::string_view address) {
  if (os == "linux") {
    return {{{"traceroute", TraceArgs({"-I", "-n", "-m", "20", "-q", "3", "-w", "1"}, address)},
             {"tracepath", TraceArgs({"-n", "-m", "20"}, address)}},
            true};
  }
  if (os == "darwin") {
    return {{{"/usr/sbin/traceroute", TraceArgs({"-I", "-n", "-m", "20", "-q", "3", "-w", "1"}, address)}}, true};
  }
  if (os == "windows") {
    return {{{"tracert.exe", TraceArgs({"-d", "-h", "20", "-w", "1000"}, address)}}, true};
  }
  return {{}, false};
}

std::string toolName(std::string_view program) {
  std::string p(program);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (auto slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  p = core::ToLowerASCII(p);
  // Folders are cut off and letters are lower case by now, so "TRACERT.EXE" has become
  // "tracert.exe" and ends as "tracert".
  if (p.size() > 3 && p.ends_with(".exe")) p.resize(p.size() - 4);
  return p;
}

Trace traceRoute(const core::Context& ctx, std::string_view os, std::string_view target, const LookPathFn& look_path,
                 const RunFn& run) {
  Trace t{.TargetIP = std::string(target), .Status = "failed"};
  auto addr = core::IPAddr::Parse(target);
  if (!addr) {
    t.Failure = "invalid_target";
    return t;
  }
  // The parsed address's own text goes to the program, so a target such as "-x" is refused above
  // and cannot be read as an option.
  auto [cmds, supported] = commandFor(os, addr->String());
  if (!supported) {
    t.Failure = "unsupported_platform";
    return t;
  }
  std::vector<commandSpec> found;
  for (auto& cmd : cmds) {
    auto path = look_path(cmd.Name);
    if (!path) continue;
    bool has_separator = cmd.Name.find_first_of("/\\") != std::string::npos;
    // A bare name is replaced by the path found; a name that is already a path stays as written,
    // whatever path the search gave.
    if (!has_separator) cmd.Name = *path;
    found.push_back(std::move(cmd));
  }
  if (found.empty()) {
    t.Failure = "tool_unavailable";
    return t;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    t.Tool = toolName(found[i].Name);
    auto [run_ctx, cancel] = core::WithTimeout(ctx, kRunLimit);
    RunOutput out = run(run_ctx, found[i].Name, found[i].Args);
    auto [hops, reached] = parseOutput(out.Output, *addr);
    t.Hops = std::move(hops);
    t.Reached = reached;
    // Read before cancel(), which would otherwise be what ended the context of a run that finished
    // in time.
    auto ended = run_ctx.Err();
    bool timed_out = ended && ended->Is(core::DeadlineExceeded());
    cancel();
    if (t.Reached) {
      t.Status = "reached";
      return t;
    }
    if (!t.Hops.empty()) {
      t.Status = "partial";
      return t;
    }
    // A time-out ends the trace here: the next program could take another 25 s.
    if (timed_out) {
      t.Failure = "timeout";
      return t;
    }
    if (out.Error) {
      if (i + 1 < found.size()) continue;
      t.Failure = "execution_failed";
      return t;
    }
    t.Failure = "no_hops";
    return t;
  }
  return t;
}

Trace TraceRoute(const core::Context& ctx, std::string_view target) {
  return traceRoute(ctx, "linux", target, SystemLookPath, SystemRun);
}

}  // namespace zanthera::clienttrace

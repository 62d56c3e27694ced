/*
 * Builds the `cron` command tree. Each builder declares its arguments and flags and stores a
 * callback, so no request is made until the parsed command runs. Apart from `preview`, which
 * computes run times in this process, a callback fills a request, sends it to the local agent
 * through callAgent and returns early on error. Preview, add, list, run and history then hand an
 * emitter both a JSON schema name and a lambda that prints the plain text; the others write text
 * or a log directly. `preview` and `add` share their flags and their retry check, so both accept
 * the same retry settings.
 */
#include "cmd/zanthera/commands/worker/cron.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/worker/agent.h"
#include "core/clock.h"
#include "core/format.h"
#include "foundations/domain/error.h"
#include "worker/agent/schedule.h"
#include "worker/service/clientruntime.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

// Schema names passed to the emitters along with a result. A single job as answered by `add` and
// the whole answer of `list` are different shapes, hence the separate singular and plural names.
constexpr char kPreviewSchema[] = "zanthera.cli.cron-preview/v1";
constexpr char kCronSchema[] = "zanthera.cli.cron/v1";
constexpr char kCronsSchema[] = "zanthera.cli.crons/v1";
constexpr char kRunSchema[] = "zanthera.cli.cron_run/v1";
constexpr char kHistorySchema[] = "zanthera.cli.cron_history/v1";
// Filled in by `preview` alone, for its report and warnings. `add` sends the flag as typed, so an
// empty directory reaches the agent as an empty string.
constexpr char kDefaultCwd[] = "~/workspace";

// Compares text only: nothing is expanded or looked up on disk. The /tmp tests apply to the start
// of the string, so "/tmp/x.sh" matches and "/tmpfiles" does not, while "/.cache/" counts
// anywhere, as in "sh /home/u/.cache/x.sh". The argument may be a whole command line as well as a
// directory.
bool Ephemeral(std::string_view path) {
  return path.starts_with("/tmp/") || path == "/tmp" || path.find("/.cache/") != std::string_view::npos ||
         path.starts_with("~/.cache");
}

// Keeps the flags of `preview` and `add` in step; `add` decides whether a command is mandatory.
// The 0-5 range of the retries is not enforced here but by checkCronRetries, which each callback
// must call itself.
void ScheduleFlags(Command& c, bool add) {
  auto& f = c.Flags();
  f.String("schedule", "", "cron expression, e.g. \"0 9 * * *\" (required)").Require();
  f.String("timezone", "UTC", "IANA timezone the schedule is interpreted in");
  if (add) {
    f.String("command", "", "command to run (required)").Require();
  } else {
    f.String("command", "", "command that would run");
  }
  f.String("cwd", "", "working directory (default ~/workspace)");
  f.Int64("retries", 0, "retry failed scheduled runs this many times (0-5)");
  f.Duration("retry-backoff", 30s, add ? "initial retry delay (doubles up to 1h)" : "initial retry delay");
  f.StringArray("env", {}, "non-secret environment variable KEY=VALUE (repeatable)");
}

std::string RunLines(const agent::v1::CronRun& run) {
  return fmt::format("ran {}: exit {}\nlog: {}\n", run.name(), run.exit_code(), run.log_path());
}

std::unique_ptr<Command> PreviewCmd() {
  auto c = std::make_unique<Command>("preview");
  c->SetShort("Validate a schedule and show its next runs without saving it");
  c->SetArgs(cmdline::NoArgs());
  ScheduleFlags(*c, false);
  c->Flags().Int64("count", 3, "number of future runs to show (1-10)");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const auto backoff = inv.Duration("retry-backoff");
    // Runs before the environment and the schedule are parsed, so a bad retry setting is the first
    // of these errors to be reported.
    ZA_RETURN_IF_ERROR(checkCronRetries(inv.Int64("retries"), backoff));
    const auto& entries = inv.StringArray("env");
    ZA_ASSIGN_OR_RETURN(auto env, clientruntime::ParseEnvironment(entries));
    const std::string& schedule = inv.String("schedule");
    const std::string& zone = inv.String("timezone");
    ZA_ASSIGN_OR_RETURN(auto times, agent::PreviewCronSchedule(schedule, zone, core::WallNow(), inv.Int64("count")));
    const std::string& command = inv.String("command");
    // The default is put in before the warnings are worked out, so the directory that is checked
    // is the same one that is shown.
    const std::string cwd = inv.String("cwd").empty() ? std::string(kDefaultCwd) : inv.String("cwd");
    std::vector<std::string> names;
    // Only the names go on from here. The values were needed for parsing, and leaving them out
    // keeps them from appearing in the report or the warnings.
    for (const auto& v : env) names.push_back(v.name());
    const auto warnings = cronWarnings(cwd, command, names);

    // The ordered variant keeps keys in the order they are inserted; plain nlohmann::json would
    // sort them by name. The order of the assignments below is therefore the order of the output.
    nlohmann::ordered_json report;
    report["schedule"] = schedule;
    report["timezone"] = zone;
    // Without a command the key is left out altogether, so a reader of the JSON must treat it as
    // optional.
    if (!command.empty()) report["command"] = command;
    report["cwd"] = cwd;
    report["retry_count"] = inv.Int64("retries");
    report["retry_backoff"] = core::FormatDuration(backoff);
    report["next_runs"] = nlohmann::ordered_json::array();
    for (const auto& t : times) report["next_runs"].push_back(agent::RFC3339(t));
    report["warnings"] = warnings;
    return commandRuntime(inv).EmitJSON(kPreviewSchema, report, [&] {
      std::string text = fmt::format("schedule: {} ({})\n", schedule, zone);
      for (size_t i = 0; i < times.size(); ++i) text += fmt::format("next {}:   {}\n", i + 1, agent::RFC3339(times[i]));
      text += "cwd:      " + cwd + "\n";
      for (const auto& w : warnings) text += "warning:  " + w + "\n";
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> AddCmd() {
  auto c = std::make_unique<Command>("add NAME");
  c->SetShort("Add a scheduled job");
  c->SetExample(
      "  za cron add backup --schedule \"0 9 * * *\" --command \"make backup\" \\\n"
      "      --timezone Asia/Shanghai --retries 2 --retry-backoff 30s");
  c->SetArgs(cmdline::ExactArgs(1));
  ScheduleFlags(*c, true);
  c->Flags().StringList("runtime", {},
                        "runtime line or exact version (repeatable); system opts out; omitted preserves existing "
                        "binding");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const auto backoff = inv.Duration("retry-backoff");
    ZA_RETURN_IF_ERROR(checkCronRetries(inv.Int64("retries"), backoff));
    ZA_ASSIGN_OR_RETURN(auto env, clientruntime::ParseEnvironment(inv.StringArray("env")));
    clientcli::Runtime rt = commandRuntime(inv);
    const auto& runtimes = inv.StringList("runtime");
    // The runtime check is made only when a binding is asked for, so a plain `add` does not depend
    // on it. It comes before the request is sent, so a failure leaves the job unadded.
    if (!runtimes.empty()) ZA_RETURN_IF_ERROR(requireRuntimeBindings(inv, rt));

    connect::Request<agent::v1::AddCronRequest> req;
    auto& m = req.message;
    m.set_name(inv.args[0]);
    m.set_schedule(inv.String("schedule"));
    m.set_command(inv.String("command"));
    m.set_cwd(inv.String("cwd"));
    m.set_timezone(inv.String("timezone"));
    // Neither narrowing cast can change the value, because checkCronRetries has already limited
    // the retries to 0-5 and the back-off to whole seconds that fit 32 bits: 30s becomes 30 and 1h
    // becomes 3600. Moving that check below this point would let negative numbers wrap.
    m.set_retry_count(static_cast<uint32_t>(inv.Int64("retries")));
    m.set_retry_backoff_seconds(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
    // Moves each parsed entry into the request, which leaves `env` spent; it must not be read
    // after this loop.
    for (auto& v : env) *m.add_environment() = std::move(v);
    for (const auto& r : runtimes) m.add_runtimes(r);
    // Adding has its own limit, kLongAgentCallLimit; the other agent calls of the cron commands
    // use kAgentCallLimit.
    ZA_ASSIGN_OR_RETURN(auto added, callAgent(inv, rt, kLongAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.AddCron(ctx, req);
                        }));
    const agent::v1::CronJob& job = added.job();
    return rt.EmitProto(kCronSchema, job, [&] {
      std::string text = fmt::format("added {}: {} ({})\n", job.name(), job.schedule(), job.timezone());
      text += "runtime: " + clientruntime::RuntimeBindingText(job.runtimes()) + "\n";
      // The agent may answer without a next run, and the line is then dropped instead of being
      // printed with nothing after the colon.
      if (!job.next_run_rfc3339().empty()) text += "next run: " + job.next_run_rfc3339() + "\n";
      if (job.retry_count() != 0) {
        text += fmt::format("retries: {}, initial backoff: {}\n", job.retry_count(),
                            core::FormatDuration(std::chrono::seconds(job.retry_backoff_seconds())));
      }
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> ListCmd() {
  auto c = std::make_unique<Command>("list");
  c->SetShort("List scheduled jobs");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto list, callAgent(inv, rt, kAgentCallLimit, [](const auto& agent, const auto& ctx) {
                          return agent.ListCron(ctx, {});
                        }));
    return rt.EmitProto(kCronsSchema, list, [&] {
      // An empty list is a success, not an error: the lambda merely prints the hint instead of a
      // table header with no rows.
      if (list.jobs().empty()) {
        say(inv, "no jobs yet — create one with `za cron add`\n");
        return;
      }
      // The widths are minimums. A name longer than 16 characters is printed whole and pushes the
      // rest of its row to the right. The rows below repeat these widths and must be changed
      // together with them.
      std::string text = fmt::format("{:<16} {:<14} {:<16} {:<8} {:<8} {}\n", "NAME", "SCHEDULE", "TIMEZONE", "STATE",
                                     "RETRIES", "NEXT RUN");
      for (const auto& j : list.jobs()) {
        text += fmt::format("{:<16} {:<14} {:<16} {:<8} {:<8} {}\n", j.name(), j.schedule(), j.timezone(),
                            j.enabled() ? "enabled" : "disabled", j.retry_count(), j.next_run_rfc3339());
        text += "  runtime: " + clientruntime::RuntimeBindingText(j.runtimes()) + "\n";
      }
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> RunCmd() {
  auto c = std::make_unique<Command>("run NAME");
  c->SetShort("Run a job now");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    connect::Request<agent::v1::RunCronRequest> req;
    req.message.set_name(inv.args[0]);
    ZA_ASSIGN_OR_RETURN(auto ran, callAgent(inv, rt, kAgentCallLimit, [&](const auto& agent, const auto& ctx) {
                          return agent.RunCron(ctx, req);
                        }));
    const agent::v1::CronRun& run = ran.run();
    // The result is emitted before the exit code is looked at, so a failed job still shows its
    // exit code and log path. Should emitting itself fail, that error is returned instead.
    ZA_RETURN_IF_ERROR(rt.EmitProto(kRunSchema, run, [&] { say(inv, RunLines(run)); }));
    if (run.exit_code() == 0) return core::Ok();
    // The call to the agent succeeded, yet the command must fail when the job did: an exit code of
    // 3 becomes the user error "job exited with code 3", so a calling script can notice it.
    core::Err failed = domain::Newf(domain::kCodeUser, "job exited with code {}", run.exit_code())
                           .WithHint(fmt::format("see the log above, or `za cron logs {}`", run.name()));
    // Under --json the run's envelope stands alone: one JSON value on
    // standard output, the failure on standard error and in the status.
    return Fail(rt.json ? afterResultShown(failed) : failed);
  });
  return c;
}

Result<agent::v1::CronHistoryResponse> History(const Invocation& inv, const clientcli::Runtime& rt,
                                               const std::string& name, int64_t limit) {
  connect::Request<agent::v1::CronHistoryRequest> req;
  req.message.set_name(name);
  // The request field has 32 bits, so the limit is clamped before the cast. A limit of 3000000000
  // is sent as 2147483647; the cast alone would turn it into -1294967296.
  req.message.set_limit(static_cast<int32_t>(
      std::clamp<int64_t>(limit, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
  return callAgent(inv, rt, kAgentCallLimit,
                   [&](const auto& agent, const auto& ctx) { return agent.CronHistory(ctx, req); });
}

std::unique_ptr<Command> HistoryCmd() {
  auto c = std::make_unique<Command>("history NAME");
  c->SetShort("Show past executions");
  c->SetArgs(cmdline::ExactArgs(1));
  c->Flags().Int64("limit", 20, "how many runs to show");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    clientcli::Runtime rt = commandRuntime(inv);
    ZA_ASSIGN_OR_RETURN(auto history, History(inv, rt, inv.args[0], inv.Int64("limit")));
    return rt.EmitProto(kHistorySchema, history, [&] {
      if (history.runs().empty()) {
        say(inv, "no runs yet\n");
        return;
      }
      std::string text = fmt::format("{:<22} {:<10} {:<8} {}\n", "STARTED", "TRIGGER", "EXIT", "RESULT");
      for (const auto& r : history.runs()) {
        // The order of the tests matters. A run still in progress may carry exit code 0, the
        // protobuf default, and would read "ok" if `running` were not tested first.
        std::string_view result = r.running() ? "running" : r.exit_code() != 0 ? "failed" : "ok";
        text += fmt::format("{:<22} {:<10} {:<8} {}\n", r.started_rfc3339(), r.trigger(), r.exit_code(), result);
      }
      say(inv, text);
    });
  });
  return c;
}

std::unique_ptr<Command> LogsCmd() {
  auto c = std::make_unique<Command>("logs NAME");
  c->SetShort("Show the most recent run's output");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const std::string& name = inv.args[0];
    // Asks for a single run and reads the first entry, so this relies on the agent answering with
    // the latest run when the limit is 1.
    ZA_ASSIGN_OR_RETURN(auto history, History(inv, commandRuntime(inv), name, 1));
    // Needed before runs(0) below, since indexing an empty repeated field is out of bounds. Unlike
    // `history`, which reports no runs as a success, this is a user error because there is no log
    // to print.
    if (history.runs().empty()) {
      return Fail(domain::Newf(domain::kCodeUser, "job {} has not run yet", core::Quote(name))
                      .WithHint(fmt::format("run it now with `za cron run {}`", name)));
    }
    // The agent supplies just the path of the log. WriteLog then works on that path in this
    // process, so the file has to be reachable from here.
    return clientruntime::WriteLog(inv.cmd.Out(), history.runs(0).log_path());
  });
  return c;
}

// One builder serves both `enable` and `disable`. The flag is captured by value because the
// callback runs long after this function has returned.
std::unique_ptr<Command> setCronEnabled(std::string use, std::string short_text, bool enabled) {
  auto c = std::make_unique<Command>(std::move(use));
  c->SetShort(std::move(short_text));
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([enabled](const Invocation& inv) -> Result<void> {
    connect::Request<agent::v1::SetCronEnabledRequest> req;
    req.message.set_name(inv.args[0]);
    req.message.set_enabled(enabled);
    // The content of the answer is not used; reaching the line below means the agent accepted the
    // change.
    ZA_RETURN_IF_ERROR(callAgent(inv, commandRuntime(inv), kAgentCallLimit,
                                 [&](const auto& agent, const auto& ctx) { return agent.SetCronEnabled(ctx, req); }));
    say(inv, (enabled ? "enabled " : "disabled ") + inv.args[0] + "\n");
    return core::Ok();
  });
  return c;
}

std::unique_ptr<Command> RemoveCmd() {
  auto c = std::make_unique<Command>("remove NAME");
  c->SetShort("Delete a job and its history");
  c->SetArgs(cmdline::ExactArgs(1));
  c->Flags().Bool("yes", false, "confirm removal");
  c->SetRun([](const Invocation& inv) -> Result<void> {
    const std::string& name = inv.args[0];
    // Has to stay ahead of the request: an error from requireYes leaves the callback here, with
    // the job and its history untouched.
    ZA_RETURN_IF_ERROR(
        requireYes(inv, fmt::format("removing {} deletes the job and its run history", core::Quote(name))));
    connect::Request<agent::v1::RemoveCronRequest> req;
    req.message.set_name(name);
    ZA_ASSIGN_OR_RETURN(auto removed,
                        callAgent(inv, commandRuntime(inv), kAgentCallLimit,
                                  [&](const auto& agent, const auto& ctx) { return agent.RemoveCron(ctx, req); }));
    // Built from the answer, since the secrets unbound by the removal are known only once the
    // agent has replied.
    std::string text = removedText(name, removed.unbound_secrets());
    say(inv, text);
    return core::Ok();
  });
  return c;
}

}  // namespace

Result<void> checkCronRetries(int64_t retries, std::chrono::nanoseconds backoff) {
  if (retries < 0 || retries > 5) return Fail(domain::New(domain::kCodeUser, "cron retries must be between 0 and 5"));
  // The request carries whole seconds, so a fraction is refused instead of being cut off: 1500ms
  // leaves a remainder of 500ms and fails.
  const bool whole = backoff >= 0ns && backoff % 1s == 0ns;
  // This bound matters when there are no retries, as the 1h limit below is far tighter otherwise.
  // The comparison is made in nanoseconds, where 4294967295s is about 4.3e18 and still fits a
  // signed 64-bit count.
  const bool fits = backoff <= std::chrono::seconds(std::numeric_limits<uint32_t>::max());
  // With 0 retries the back-off has no effect, so 0s or 2h passes. With 2 retries both are refused
  // and 30s is accepted.
  const bool in_range = retries == 0 || (backoff >= 1s && backoff <= 1h);
  if (!whole || !fits || !in_range) {
    return Fail(domain::New(domain::kCodeUser, "cron retry backoff must be whole seconds between 1s and 1h"));
  }
  return core::Ok();
}

std::vector<std::string> cronWarnings(const std::string& cwd_shown, const std::string& command,
                                      const std::vector<std::string>& env_names) {
  std::vector<std::string> out;
  // Both places share one warning, so a job that uses /tmp for its directory and its command is
  // warned about once. Warnings are advice: `preview` prints them and still succeeds.
  if (Ephemeral(cwd_shown) || Ephemeral(command)) {
    out.emplace_back(
        "The command or working directory uses an evictable path; keep scripts and outputs under the durable Home.");
  }
  for (const auto& name : env_names) {
    // The upper-case copy serves matching only; the warning quotes the name as it was given.
    // "api_key" matches through its "_KEY" ending and "token_ttl" through "TOKEN", while "MONKEY"
    // matches nothing because the underscore is required.
    std::string upper = core::ToUpperASCII(name);
    if (upper.find("TOKEN") != std::string::npos || upper.find("SECRET") != std::string::npos ||
        upper.find("PASSWORD") != std::string::npos || upper.ends_with("_KEY")) {
      out.push_back("Environment key " + name +
                    " looks sensitive; store it with `za secrets set` and bind it to the Cron job.");
    }
  }
  return out;
}

std::unique_ptr<Command> cronCmd() {
  auto c = std::make_unique<Command>("cron");
  c->SetShort("Manage scheduled jobs");
  c->AddCommand(PreviewCmd());
  c->AddCommand(AddCmd());
  c->AddCommand(ListCmd());
  c->AddCommand(RunCmd());
  c->AddCommand(HistoryCmd());
  c->AddCommand(LogsCmd());
  // The boolean must agree with the verb in the usage text, as it alone decides what is sent to
  // the agent.
  c->AddCommand(setCronEnabled("disable NAME", "Stop scheduling a job (keeps its definition)", false));
  c->AddCommand(setCronEnabled("enable NAME", "Resume scheduling a job", true));
  c->AddCommand(RemoveCmd());
  return c;
}

}  // namespace zanthera::cmd

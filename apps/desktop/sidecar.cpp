/*
 * Finds the command-line program beside the executable, prepares its argument list and runs it for
 * the page. A page command is checked first, then gets its state directory or deadline appended,
 * and is then run through await_blocking; the child's exit code and output come back as a
 * CliOutput. Feedback takes its own path, because its text goes to the child through a pipe
 * instead of the argument list. A child that ends with a nonzero code is still an answer, while a
 * refusal, a failed start or an expired deadline is an error text.
 */
#include "apps/desktop/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "apps/desktop/allowlist.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/text_rules.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/utf8.h"

namespace zanthera::desktop {

namespace {

constexpr std::string_view kUnusableStateDir = "the CLI did not report a usable state directory";

// True for an empty text as well, which is how check_feedback refuses empty feedback. A byte that
// does not decode counts as content, so it ends the scan with false.
bool OnlyWhitespace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = core::DecodeRune(s, i);
    if (len == 0 || !is_unicode_space(r)) return false;
    i += len;
  }
  return true;
}

// The id becomes an argument of its own after --diagnostic-report; refusing a leading dash keeps
// it from looking like another option.
bool IsReportId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

CliOutput ToCliOutput(const ChildResult& r) {
  return CliOutput{r.code, core::ToValidUTF8(r.out), core::ToValidUTF8(r.err)};
}

std::vector<std::string> WithProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::uint64_t Elapsed(SteadyTime since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The blocking part of run_cli: start, wait (to the deadline), read, log.
std::expected<CliOutput, std::string> RunCliChild(const std::string& sidecar, const std::vector<std::string>& args,
                                                  std::optional<SteadyTime> deadline,
                                                  std::optional<std::uint64_t> timeout_ms) {
  const std::string command = args.empty() ? "" : args[0];
  // Quiet commands leave failed starts and nonzero exits out of the log. `exit --json` is quiet,
  // but `exit --cancel --json` is not, because its second argument differs. An expired deadline is
  // logged for either kind.
  const bool quiet = command == "status" || (command == "exit" && args.size() > 1 && args[1] == "--json");
  const SteadyTime started = std::chrono::steady_clock::now();
  ChildRun run{.path = sidecar,
               .argv = WithProgram(sidecar, args),
               .env = sidecar_environment(),
               .deadline = deadline,
               .stdin_fd = STDIN_FILENO};
  if (!quiet) {
    run.spawn_failed = [&command](const core::Err& e) {
      shell_event("error", "cli.spawn_failed", "command=" + command + " error=" + e.Message());
    };
  }
  auto r = run_child(run);
  if (!r) return std::unexpected(r.error().Message());
  // Looked at before the exit code: a child stopped by its deadline gives the page an error, not
  // partial output.
  if (r->expired) {
    shell_event("warn", "cli.action_expired",
                "command=" + command + " deadline_ms=" + std::to_string(timeout_ms.value_or(0)));
    return std::unexpected(
        std::string("the Desktop disconnect request expired; choose Disconnect again if you still want to disconnect"));
  }
  // An empty code compares unequal to 0, so a child ended by a signal is logged too, as
  // exit_code=signal.
  if (!quiet && r->code != 0) {
    shell_event("warn", "cli.failed",
                "command=" + command + " exit_code=" + (r->code ? std::to_string(*r->code) : "signal") +
                    " elapsed_ms=" + std::to_string(Elapsed(started)));
  }
  return ToCliOutput(*r);
}

}  // namespace

Json cli_output_json(const CliOutput& out) {
  Json j;
  // A child ended by a signal has no code, and the page gets null for it.
  j["code"] = out.code ? Json(*out.code) : Json();
  j["stdout"] = out.stdout_text;
  j["stderr"] = out.stderr_text;
  return j;
}

core::Result<std::string> own_executable_path() {
  // A static local is initialized once even when threads race to it. A failed read is kept like a
  // good one, so later calls return the same error.
  static const core::Result<std::string> at_start = []() -> core::Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(core::Err("resolving the program: " + ec.message()));
    return p.string();
  }();
  return at_start;
}

core::Result<std::string> sidecar_path() {
  ZA_ASSIGN_OR_RETURN(std::string exe, OwnExecutablePath());
  const std::filesystem::path parent = std::filesystem::path(exe).parent_path();
  if (parent.empty()) return std::unexpected(core::Err("no executable directory"));
  const std::string path = (parent / kSidecarName).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(core::Err("sidecar not found at " + path));
  return path;
}

bool is_pinned_state_dir(std::string_view dir) {
  // Emptiness comes first because front() on an empty view is undefined. The size is in bytes: a
  // slash and 4095 letters pass, one letter more does not.
  if (dir.empty() || dir.size() > 4096 || dir.front() == '-' || dir.front() != '/') return false;
  for (size_t i = 0; i < dir.size();) {
    auto [r, len] = core::DecodeRune(dir, i);
    if (len == 0) {
      // A byte that is not UTF-8 is no control character; it is kept.
      ++i;
      continue;
    }
    // Works on decoded characters, not bytes, so the two bytes C2 9F are refused as the control
    // character U+009F, while a letter such as ü passes.
    if (is_control_char(r)) return false;
    i += len;
  }
  return true;
}

core::Result<std::string> resolve_state_dir() {
  ZA_ASSIGN_OR_RETURN(std::string sidecar, sidecar_path());
  ChildRun run{.path = sidecar, .argv = {sidecar, "status", "--local", "--json"}, .env = sidecar_environment()};
  auto r = run_child(run);
  if (!r) return std::unexpected(core::Err("cannot ask the CLI where this user's state lives: " + r.error().Message()));
  Json envelope;
  // Parse reports bad input by throwing; the exception becomes an error here so that callers see a
  // single kind of failure.
  try {
    envelope = Json::parse(r->out);
  } catch (const std::exception& e) {
    return std::unexpected(core::Err(std::string("cannot read the CLI's status envelope: ") + e.what()));
  }
  // Points into envelope, which must stay alive and unchanged until the text is copied out at the
  // end. It stays null if a level is absent or not an object, and that ends in the same error as
  // an unusable path.
  const Json* dir = nullptr;
  if (envelope.is_object()) {
    auto data = envelope.find("data");
    if (data != envelope.end() && data->is_object()) {
      auto it = data->find("state_dir");
      if (it != data->end()) dir = &*it;
    }
  }
  if (!dir || !dir->is_string() || !is_pinned_state_dir(dir->get<std::string>()))
    return std::unexpected(core::Err(std::string(kUnusableStateDir)));
  return dir->get<std::string>();
}

core::Result<void> pin_desktop_handoff_state(std::vector<std::string>& args) {
  // The whole list must match, so a handoff with one more argument passes through unchanged.
  if (args != std::vector<std::string>{"desktop-service", "handoff", "--json"}) return {};
  ZA_ASSIGN_OR_RETURN(std::string dir, resolve_state_dir());
  if (!is_pinned_state_dir(dir)) return std::unexpected(core::Err(std::string(kUnusableStateDir)));
  args.emplace_back("--state");
  args.push_back(dir);
  return {};
}

// All refusals come before the first append, so a failed call leaves args as they were.
core::Result<std::optional<SteadyTime>> append_disconnect_action_deadline(std::vector<std::string>& args,
                                                                          std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::optional<SteadyTime>{};
  if (args.empty() || args[0] != "disconnect")
    return std::unexpected(core::Err("a Desktop action deadline is valid only for Disconnect"));
  if (*timeout_ms < 1 || *timeout_ms > kMaxActionTimeoutMs)
    return std::unexpected(core::Err("the Desktop disconnect deadline is outside its safety bound"));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Must precede the cast to unsigned, which would turn a negative time into a huge one.
  if (since_epoch.count() < 0) return std::unexpected(core::Err("the system clock reads before the Unix epoch"));
  const auto wall_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The child gets the deadline as wall time, which another process can compare with its own
  // clock. At 1800000000000 ms a timeout of 300 appends 1800000000300. The kill deadline below
  // uses the steady clock, which changes of the system time do not move.
  args.emplace_back(kDeadlineFlag);
  args.push_back(std::to_string(wall_ms + *timeout_ms));
  return std::optional<SteadyTime>(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms)));
}

std::expected<CliOutput, std::string> run_cli(std::vector<std::string> args, std::optional<std::uint64_t> timeout_ms,
                                              TaskPool* blocking) {
  // The allowlist judges the list as the page sent it. The flags added by the next two steps are
  // the shell's own and are not part of that check.
  if (auto refused = validate_cli_args(args)) return std::unexpected(*refused);
  if (auto pinned = pin_desktop_handoff_state(args); !pinned) return std::unexpected(pinned.error().Message());
  // The deadline is fixed before the job is queued, so time spent waiting for a pool thread counts
  // against the timeout.
  auto deadline = append_disconnect_action_deadline(args, timeout_ms);
  if (!deadline) return std::unexpected(deadline.error().Message());
  auto sidecar = sidecar_path();
  if (!sidecar) return std::unexpected(sidecar.error().Message());
  auto done = await_blocking<std::expected<CliOutput, std::string>>(
      blocking, [sidecar = *sidecar, args = std::move(args), deadline = *deadline, timeout_ms] {
        return RunCliChild(sidecar, args, deadline, timeout_ms);
      });
  // Two results are nested: the outer error is an exception from the job, the inner one is what
  // RunCliChild reported.
  if (!done) return std::unexpected(done.error());
  return *std::move(done);
}

std::optional<std::string> check_feedback(std::string_view content, std::string_view report_id) {
  // The limit counts bytes, not characters, and blank text gets the same refusal as text that is
  // too long.
  if (content.size() > kMaxFeedbackBytes || OnlyWhitespace(content))
    return "feedback must be between 1 and " + std::to_string(kMaxFeedbackBytes) + " bytes";
  if (!report_id.empty() && !IsReportId(report_id)) return std::string("invalid diagnostic report id");
  return std::nullopt;
}

std::expected<CliOutput, std::string> submit_feedback(std::string_view content, std::string_view report_id,
                                                      TaskPool* blocking) {
  if (auto refused = check_feedback(content, report_id)) return std::unexpected(*refused);
  auto sidecar = sidecar_path();
  if (!sidecar) return std::unexpected(sidecar.error().Message());
  std::vector<std::string> args{"feedback", "--stdin", "--json"};
  if (!report_id.empty()) {
    args.emplace_back("--diagnostic-report");
    args.emplace_back(report_id);
  }
  auto done = await_blocking<std::expected<CliOutput, std::string>>(
      blocking,
      [sidecar = *sidecar, args = std::move(args),
       content = std::string(content)]() -> std::expected<CliOutput, std::string> {
        int pipe_fds[2];
        // O_CLOEXEC keeps these descriptors out of programs started meanwhile. A stray copy of the
        // write end would hold the pipe open, and the child would not see the end of its input.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
          return std::unexpected("cannot start Zanthera feedback: " + core::ErrnoErr(errno, "pipe").Message());
        core::UniqueFd read_end(pipe_fds[0]);
        core::UniqueFd write_end(pipe_fds[1]);
        // Output goes to files, not pipes, so the child can write any amount while this thread is
        // still busy sending the feedback.
        auto out = anonymous_temp_file();
        auto err = out ? anonymous_temp_file() : std::move(out);
        if (!out || !err)
          return std::unexpected("cannot start Zanthera feedback: " + (!out ? out : err).error().Message());
        core::SpawnSpec spec;
        spec.path = sidecar;
        spec.argv = WithProgram(sidecar, args);
        spec.env = sidecar_environment();
        spec.stdin_fd = read_end.fd;
        spec.stdout_fd = out->fd;
        spec.stderr_fd = err->fd;
        auto pid = core::SpawnProcess(spec);
        if (!pid) return std::unexpected("cannot start Zanthera feedback: " + pid.error().Message());
        // With the parent's copy closed, a child that exits early makes the write fail instead of
        // leaving it blocked on a full pipe.
        read_end.Close();
        std::optional<std::string> write_failure;
        // A write may take only part of the text; at moves on by what was taken, and an
        // interrupted write is repeated from the same place.
        for (size_t at = 0; at < content.size();) {
          ssize_t n = core::WriteNoSignal(write_end.fd, content.data() + at, content.size() - at);
          if (n < 0) {
            if (errno == EINTR) continue;
            write_failure = core::ErrnoErr(errno, "write").Message();
            break;
          }
          at += static_cast<size_t>(n);
        }
        // Closing marks the end of the input and has to come before the wait. Otherwise a child
        // reading to the end and this thread would wait for each other.
        write_end.Close();
        auto end = wait_child(*pid, std::nullopt);
        // Reported after the wait, so that a child that stopped reading is still waited for.
        if (write_failure) return std::unexpected("cannot send Zanthera feedback input: " + *write_failure);
        if (!end) return std::unexpected("cannot finish Zanthera feedback: " + end.error().Message());
        ChildResult r;
        // Left empty when a signal ended the child.
        if (WIFEXITED(end->status)) r.code = WEXITSTATUS(end->status);
        auto out_text = read_from_start(out->fd);
        auto err_text = read_from_start(err->fd);
        if (!out_text || !err_text)
          return std::unexpected("cannot finish Zanthera feedback: " +
                                 (!out_text ? out_text.error() : err_text.error()).Message());
        r.out = *out_text;
        r.err = *err_text;
        return ToCliOutput(r);
      });
  if (!done) return std::unexpected(done.error());
  return *std::move(done);
}

}  // namespace zanthera::desktop

/*
 * Runs an allowlisted command line as root through pkexec and turns the way it ended into a status
 * and a detail text. run_elevated checks the request, adds the disconnect deadline and then, in a
 * blocking task, the state directory; elevate finds the sidecar, stages it if need be and hands it
 * to run_with_pkexec. There the child's output goes to a temporary log that is read back once the
 * child has ended. elevated_run takes a list that already carries these additions, strips them for
 * the check and runs the sidecar directly. The allowlist compares whole lists, so the check has to
 * see the request without the additions.
 */
#include "apps/desktop/elevation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "apps/desktop/allowlist.h"
#include "apps/desktop/appimage.h"
#include "apps/desktop/child_run.h"
#include "apps/desktop/sidecar.h"
#include "core/env.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/utf8.h"

namespace zanthera::desktop {

namespace {

namespace fs = std::filesystem;

// The line pkexec prints when polkit refuses the action.
constexpr std::string_view kNotAuthorizedLine = "Error executing command as another user: Not authorized";

// A row has to match in full and in order: {"uninstall"} alone is refused because only
// {"uninstall", "--yes"} is listed. A new flag therefore needs a row of its own.
const std::vector<std::vector<std::string>>& ElevatedRows() {
  static const std::vector<std::vector<std::string>> rows = {
      {"connect"},
      {"disconnect"},
      {"connect", "--restart"},
      {"network", "proxy"},
      {"network", "off"},
      {"network", "tun"},
      {"autostart", "on"},
      {"autostart", "off"},
      {"uninstall", "--yes"},
      {"desktop-service", "handoff"},
      {"desktop-cli-link", "install"},
      {"desktop-cli-link", "remove"},
      {"autostart", "on", "--force"},
      {"autostart", "off", "--force"},
  };
  return rows;
}

std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Matches a whole line, not a substring, so the words inside a longer line do not count. A '\r'
// before the newline is ignored.
bool HasLine(std::string_view text, std::string_view line) {
  // at ends up past text.size() after the last line, because end is then the size and at becomes
  // end + 1.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == text.npos) end = text.size();
    std::string_view l = text.substr(at, end - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l == line) return true;
    at = end + 1;
  }
  return false;
}

ElevateOutcome Error(std::string text) { return {"error", std::move(text)}; }

// The directory of the private log: the user's runtime directory, else the
// temporary one.
std::string LogDirectory() {
  // An empty or relative value is skipped like an unset one, so the log path is absolute whichever
  // directory is picked.
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto dir = core::Getenv(var);
    if (dir && !dir->empty() && dir->front() == '/') return *dir;
  }
  return "/tmp";
}

// A log file of a name nobody can guess, created 0600.
core::Result<std::pair<core::UniqueFd, std::string>> CreateLog() {
  std::string path = LogDirectory() + "/zanthera-elevated-XXXXXX.log";
  // The 4 is the length of ".log"; the six X's must stand right before that suffix or the call
  // fails with EINVAL. They are replaced in place, so path names the real file afterwards.
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::ErrnoErr(errno, "create", path));
  return std::pair{core::UniqueFd(fd), path};
}

std::string RefusalText(const std::vector<std::string>& args) {
  return "refusing to elevate `" + join_args(args) + "`";
}

}  // namespace

Json elevate_outcome_json(const ElevateOutcome& o) { return Json{{"status", o.status}, {"detail", o.detail}}; }

std::optional<std::string> validate_elevated_request(const std::vector<std::string>& args) {
  for (const auto& row : ElevatedRows()) {
    if (row == args) return std::nullopt;
  }
  return RefusalText(args);
}

// A run ended by a signal has no code; an empty optional equals none of these numbers and falls
// through to "error".
ElevateOutcome classify_elevated_exit(std::optional<int> code, std::string_view log) {
  std::string detail = Trim(log);
  if (code == 0) return {"ok", std::move(detail)};
  if (code == 126 || (code == 127 && HasLine(log, kNotAuthorizedLine))) return {"denied", std::move(detail)};
  return {"error", std::move(detail)};
}

core::Result<std::string> stage_outside_appimage(const std::string& sidecar) {
  auto appdir = core::Getenv("APPDIR");
  if (!appdir || !path_under(sidecar, *appdir)) return sidecar;
  auto runtime = core::Getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/')
    return std::unexpected(core::Err(
        "XDG_RUNTIME_DIR is unset, so the CLI cannot be staged for the system prompt \xE2\x80\x94 install the .deb "
        "package instead"));
  const fs::path dir = fs::path(*runtime) / "zanthera";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set even when the directory already existed, so an older one with wider permissions is
  // narrowed to 0700.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return std::unexpected(core::Err("creating " + dir.string() + ": " + ec.message()));
  // Copying straight onto the target could fail as busy while an earlier copy is still executing.
  // The rename swaps the name instead and leaves the running file alone.
  const fs::path staging = dir / "zanthera.staging";
  fs::copy_file(sidecar, staging, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(staging, fs::status(sidecar).permissions(), ec);
  if (ec) return std::unexpected(core::Err("staging CLI at " + staging.string() + ": " + ec.message()));
  const fs::path target = dir / "zanthera";
  fs::rename(staging, target, ec);
  if (ec) return std::unexpected(core::Err(ec.message()));
  return target.string();
}

ElevateOutcome elevate(const std::vector<std::string>& args) {
  auto sidecar = sidecar_path();
  if (!sidecar) return Error(sidecar.error().Message());
  auto program = stage_outside_appimage(*sidecar);
  if (!program) return Error(program.error().Message());
  return run_with_pkexec(*program, args);
}

ElevateOutcome run_with_pkexec(const std::string& program, const std::vector<std::string>& args) {
  auto log = CreateLog();
  if (!log) return Error(log.error().Message());
  auto& [log_fd, log_path] = *log;
  // The duplicate shares one file offset with log_fd, so stdout and stderr land behind each other
  // in the log. Opening the file a second time would let them overwrite one another.
  int err_fd = ::fcntl(log_fd.fd, F_DUPFD_CLOEXEC, 0);
  if (err_fd < 0) {
    // Saved first, since unlink may change errno.
    const int e = errno;
    ::unlink(log_path.c_str());
    return Error(core::ErrnoErr(e, "dup", log_path).Message());
  }
  core::UniqueFd err_handle(err_fd);
  const std::string pkexec = core::LookPath("pkexec");
  // Failures are kept here instead of returned at once, so that the log is closed and removed on a
  // single path below.
  std::optional<core::Err> failure;
  std::optional<int> code;
  if (pkexec.empty()) {
    failure = core::Err("exec: \"pkexec\": executable file not found in $PATH");
  } else {
    core::SpawnSpec spec;
    spec.path = pkexec;
    spec.argv = {"pkexec", program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_fd = STDIN_FILENO;
    spec.stdout_fd = log_fd.fd;
    spec.stderr_fd = err_handle.fd;
    auto pid = core::SpawnProcess(spec);
    if (!pid) {
      failure = pid.error();
    } else {
      auto end = wait_child(*pid, std::nullopt);
      if (!end) {
        failure = end.error();
      } else if (WIFEXITED(end->status)) {
        code = WEXITSTATUS(end->status);
      }
    }
  }
  err_handle.Close();
  // If the log cannot be read, the text is empty and the exit code decides alone; a 127 then reads
  // as "error", as its refusal line is missing.
  std::string text = core::ToValidUTF8(read_from_start(log_fd.fd).value_or(""));
  log_fd.Close();
  ::unlink(log_path.c_str());
  if (failure) return Error(failure->Message());
  return classify_elevated_exit(code, text);
}

ElevateOutcome run_elevated(std::vector<std::string> args, TaskPool* blocking) {
  if (auto refused = validate_elevated_request(args)) return Error(*refused);
  // front() is valid here because an empty list matches no row and was refused above.
  if (args.front() == "disconnect") {
    auto deadline = append_disconnect_action_deadline(args, kElevatedDisconnectTimeoutMs);
    if (!deadline) return Error(deadline.error().Message());
  }
  auto done = await_blocking<ElevateOutcome>(blocking, [args = std::move(args)]() mutable {
    auto dir = resolve_state_dir();
    if (!dir) return Error(dir.error().Message());
    args.emplace_back("--state");
    args.push_back(*dir);
    return elevate(args);
  });
  // This is a failure of the task itself; errors inside it arrive as an ordinary outcome in *done.
  if (!done) return Error(done.error());
  return *done;
}

int elevated_run(const std::vector<std::string>& args) {
  auto refuse = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
  };
  const size_t n = args.size();
  // The size test comes first because n - 2 is unsigned and would wrap for a shorter list.
  if (n < 2 || args[n - 2] != "--state" || !is_pinned_state_dir(args[n - 1])) return refuse(RefusalText(args));
  std::vector<std::string> checked(args.begin(), args.end() - 2);
  if (checked.size() > 2 && checked[checked.size() - 2] == kDeadlineFlag) {
    const std::string& value = checked.back();
    // The value must fit 64 unsigned bits. Up to 19 digits do; at 20 digits, comparing as text
    // equals comparing as numbers, so 18446744073709551615 passes and 18446744073709551616 does
    // not.
    const bool number = !value.empty() && value.size() <= 20 &&
                        value.find_first_not_of("0123456789") == std::string::npos &&
                        (value.size() < 20 || value <= "18446744073709551615");
    if (checked.front() != "disconnect" || !number) return refuse(RefusalText(args));
    // Leaves {"disconnect"}, which is a row; with the flag still there the list would match none.
    checked.resize(checked.size() - 2);
  }
  if (auto refused = validate_elevated_request(checked)) return refuse(*refused);
  auto sidecar = sidecar_path();
  if (!sidecar) {
    std::fprintf(stderr, "%s\n", sidecar.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> argv{*sidecar};
  // The child gets the full list, deadline and state directory included, not the shortened one.
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_child(ChildRun{.path = *sidecar, .argv = argv, .env = sidecar_environment(), .merge_output = true});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  return r->code.value_or(1);
}

}  // namespace zanthera::desktop

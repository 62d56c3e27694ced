#pragma once

// The command-line program beside the desktop executable (the sidecar) and
// the two commands through which the page runs it: run_cli, for argument
// lists the renderer allowlist admits (a kill deadline only for
// disconnect), and submit_feedback, which pipes the user's text into the
// program's feedback command. The desktop never keeps the user's state
// directory: each use asks the sidecar's `status --local --json` again.
//
//   auto out = run_cli({"status", "--json"}, std::nullopt, &blocking_pool);
//   if (out) page(cli_output_json(*out)); else page_error(out.error());
//
// Thread-safe; nothing is shared between calls.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/child_run.h"
#include "apps/desktop/ipc.h"
#include "apps/desktop/task_pool.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::desktop {

inline constexpr std::string_view kSidecarName = "zanthera";
inline constexpr std::string_view kDeadlineFlag = "--desktop-action-not-after-unix-ms";
inline constexpr std::uint64_t kMaxActionTimeoutMs = 600000;
inline constexpr std::size_t kMaxFeedbackBytes = 4096;

// What a command-line child gave back: its exit code (nullopt when a signal
// ended it) and its output as UTF-8, invalid bytes as U+FFFD.
struct CliOutput {
  std::optional<int> code;
  std::string stdout_text;
  std::string stderr_text;
};
// {"code": ..., "stdout": ..., "stderr": ...}
Json cli_output_json(const CliOutput& out);

// The path of the running executable as it was at start: /proc/self/exe is
// read once, at the first call, which DesktopMain makes before anything else.
// A package manager that renames a new file over the program later leaves
// that link naming "... (deleted)"; the path recorded at start names the new
// file, which is what a restart must run.
core::Result<std::string> own_executable_path();
// Tests point the shell at an executable directory of their own.
inline core::Seam<core::Result<std::string>()> OwnExecutablePath{own_executable_path};

// `zanthera` beside the executable; it must exist (it is not checked for
// being executable).
core::Result<std::string> sidecar_path();

// Whether a text can be handed to the command line as its state directory:
// 1 to 4096 bytes, absolute, no control character, not beginning with "-".
bool is_pinned_state_dir(std::string_view dir);

// The user's state directory as the sidecar's `status --local --json`
// reports it (its exit code is not looked at).
core::Result<std::string> resolve_state_dir();

// Appends `--state DIR` to exactly `desktop-service handoff --json`; any
// other list is left alone.
core::Result<void> pin_desktop_handoff_state(std::vector<std::string>& args);

// With a timeout, which only `disconnect` may carry (1 to 600000 ms), appends
// the deadline flag with the wall-clock deadline in Unix milliseconds and
// answers the same deadline on the monotonic clock; without one, nothing.
core::Result<std::optional<SteadyTime>> append_disconnect_action_deadline(std::vector<std::string>& args,
                                                                          std::optional<std::uint64_t> timeout_ms);

// Runs `job` on the pool and waits for it; a job that throws answers its
// text. Without a pool the job runs here.
template <class T>
std::expected<T, std::string> await_blocking(TaskPool* pool, std::function<T()> job);

// The IPC commands' work; errors are the texts the page sees.
std::expected<CliOutput, std::string> run_cli(std::vector<std::string> args, std::optional<std::uint64_t> timeout_ms,
                                              TaskPool* blocking);
std::expected<CliOutput, std::string> submit_feedback(std::string_view content, std::string_view report_id,
                                                      TaskPool* blocking);

// Whether the feedback's text and report reference pass their bounds; the
// refusal text otherwise.
std::optional<std::string> check_feedback(std::string_view content, std::string_view report_id);

template <class T>
std::expected<T, std::string> await_blocking(TaskPool* pool, std::function<T()> job) {
  auto run = [job = std::move(job)]() -> std::expected<T, std::string> {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("the blocking job failed"));
    }
  };
  if (!pool) return run();
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto done = promise->get_future();
  pool->Submit([promise, run = std::move(run)] { promise->set_value(run()); });
  return done.get();
}

}  // namespace zanthera::desktop

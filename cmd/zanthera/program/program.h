#pragma once
// The program's entry: which side it runs on, the command tree it builds for
// that side, and the one error exit every failing command leaves through.
//
//   int main(int argc, char** argv) { return zanthera::cmd::programMain(argc, argv); }
//
//   auto root = cmd::newRoot();                 // for the current side
//   auto r = root->Execute(ctx, args);
//   if (!r) return cmd::reportFailure(r.error(), cmd::jsonRequested(*root), out, err);
//
// The side comes from host/program_identity.h, asked afresh at every
// decision. Not thread-safe: the tree belongs to the main flow.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/program_identity.h"
#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

// The root command with every subcommand of the command table, the three
// help groups, hiding and the guards of the current side, the flag-error
// handler and the usage-error marking.
std::unique_ptr<cmdline::Command> newRoot();

// The Worker refusal on a device command (and its subcommands): nothing on a
// device; on a Worker, code 2 "`za NAME` is a device command, and this
// machine is a Worker" (or the platform-managed text for `update`).
void guardDeviceSide(cmdline::Command& cmd);
// The device refusal on a Worker command: code 2 "`zanthera NAME` is a
// Worker command, and this is a device", NAME captured now, so `service
// list` reports `service`.
void guardWorkspaceSide(cmdline::Command& cmd);
// The device commands in table order, each already guarded.
std::vector<std::unique_ptr<cmdline::Command>> deviceCommands();

// Wraps the argument validator of `cmd` and of every command below it so
// that its failure is an Error of code 2 with the same text.
void markUsageErrors(cmdline::Command& cmd);
// The text begins with "unknown command " or "required flag(s) ".
bool isParserUsageErr(const core::Err& err);

// The error exit without leaving the process: a parser usage failure that
// is no Error becomes code 2; one line "NAME: TEXT" goes to `err_out`; with
// `json` the "zanthera.cli.error/v1" envelope goes to `out`, unless the
// command already printed its result there (resultShown). Returns the
// exit status (the Error's code, else 5).
int reportFailure(const core::Err& err, bool json, const core::Output& out, const core::Output& err_out);

// reportFailure on the process's standard streams, then exit with its status.
[[noreturn]] void fail(const core::Err& err, bool json);

// On the Worker every name and value goes to the agent as protobuf text:
// the command refuses, before anything is sent, an argument of `args` that
// is not valid UTF-8 (code 2 "argument N is not valid UTF-8").
void refuseMalformedArguments(cmdline::Command& root, const std::vector<std::string>& args);

// The signal binding: a context that the first SIGINT or SIGTERM cancels;
// after that (or after Release) both signals have their default action
// again, so a second one ends the process. A command still running `grace`
// after the first one (blocked where its Context does not reach) is ended by
// that signal, unless it holds an InterruptCleanup.
inline constexpr auto kInterruptGrace = std::chrono::milliseconds(1500);
//
// A binding made with `kWatchLater` takes both signals at once but starts its
// watcher thread only at Watch(): until then a signal ends the process at once
// with its default action, as it would without the binding. The program
// watches from the moment a command runs, so that what ends in a moment
// without running one (--version, help, a usage error) starts no thread.
// Not thread-safe: Watch and Release belong to the thread that made it.
class SignalBinding {
 public:
  enum When { kWatchNow, kWatchLater };
  explicit SignalBinding(std::chrono::milliseconds grace = kInterruptGrace, When when = kWatchNow);
  ~SignalBinding();
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;
  const core::Context& Context() const { return ctx_; }
  // The first signal that came (SIGINT, SIGTERM), 0 while none did.
  int Received() const;
  // Starts the watcher if it does not run yet; from then on a signal cancels
  // the Context as described above. Nothing after Release.
  void Watch();
  void Release();

 private:
  core::Context ctx_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the program leaves `cmd` without an interrupt watcher: a command
// that only reads and reports (`status`, on either side), which an
// interrupt ends at once with the signal's default action, as it would end
// any such program. Everything else that runs has its Context cancelled.
bool endsAtOnceOnInterrupt(const cmdline::Command& cmd);

// The whole program after the engine-child check: signals, the command tree
// on the arguments, the error exit. Returns the exit status.
int programMain(int argc, char** argv);

}  // namespace zanthera::cmd

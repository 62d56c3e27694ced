#include "cmd/zanthera/program/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/interrupt.h"
#include "cmd/zanthera/commands/shared/menu.h"
#include "cmd/zanthera/commands/shared/user_text.h"
#include "cmd/zanthera/program/command_table.h"
#include "common/menu/menu.h"
#include "core/format.h"
#include "core/process_end.h"
#include "foundations/clioutput/envelope.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

namespace {

// Runs `check`, then the persistent step the command already had.
void PrependPersistentPreRun(cmdline::Command& cmd, cmdline::Action check) {
  cmdline::Action before = cmd.PersistentPreRun();
  cmd.SetPersistentPreRun([check = std::move(check), before](const cmdline::Invocation& inv) -> core::Result<void> {
    ZA_RETURN_IF_ERROR(check(inv));
    if (before) return before(inv);
    return core::Ok();
  });
}

}  // namespace

void refuseMalformedArguments(cmdline::Command& root, const std::vector<std::string>& args) {
  PrependPersistentPreRun(root, [args](const cmdline::Invocation&) -> core::Result<void> {
    for (size_t i = 0; i < args.size(); ++i) {
      ZA_RETURN_IF_ERROR(checkUTF8(fmt::format("argument {}", i + 1), args[i]));
    }
    return core::Ok();
  });
}

void guardDeviceSide(cmdline::Command& cmd) {
  std::string name = cmd.Name();  // captured now: `service list` reports `service`
  PrependPersistentPreRun(cmd, [name](const cmdline::Invocation&) -> core::Result<void> {
    if (!onWorker()) return core::Ok();
    if (name == "update") {
      return core::Fail(
          domain::New(domain::kCodeUser, "a Worker's CLI is platform-managed; it updates when the Worker rebuilds")
              .WithHint("self-updating here would drift from the stamped version until the next rebuild reverts it"));
    }
    return core::Fail(
        domain::Newf(domain::kCodeUser, "`za {}` is a device command, and this machine is a Worker", name)
            .WithHint(fmt::format(
                "return to the trusted device and use `zanthera {}`; use `za context` inside the Worker", name)));
  });
}

void guardWorkspaceSide(cmdline::Command& cmd) {
  std::string name = cmd.Name();  // captured now: `service list` reports `service`
  PrependPersistentPreRun(cmd, [name](const cmdline::Invocation&) -> core::Result<void> {
    if (onWorker()) return core::Ok();
    return core::Fail(domain::Newf(domain::kCodeUser, "`zanthera {}` is a Worker command, and this is a device", name)
                          .WithHint(fmt::format("enter the Worker with `zanthera ssh`, then use `za {}`", name)));
  });
}

namespace {

// The same on `cmd` alone.
void markUsageErrorsOf(cmdline::Command& cmd) {
  if (cmd.Args()) {
    cmdline::ArgsValidator inner = cmd.Args();
    cmd.SetArgs([inner](const cmdline::Command& c, const std::vector<std::string>& args) -> core::Result<void> {
      auto r = inner(c, args);
      if (!r) return core::Fail(domain::New(domain::kCodeUser, r.error().Message()));
      return core::Ok();
    });
  }
}

// The help group of a command of the root.
std::string groupOf(std::string_view name, bool worker) {
  static const char* const kAnywhere[] = {"menu", "files", "doctor", "status"};
  static const char* const kWorkspace[] = {
      "ai",      "web",     "cron",    "home",    "info",     "context",      "runtime",
      "traffic", "secrets", "service", "welcome", "commands", "capabilities", "export-definitions"};
  std::string group = "device";
  for (const char* a : kAnywhere) {
    if (name == a) group = "anywhere";
  }
  for (const char* w : kWorkspace) {
    if (name == w) group = "workspace";
  }
  if (name == "feedback" && worker) group = "workspace";
  return group;
}

}  // namespace

void markUsageErrors(cmdline::Command& cmd) {
  markUsageErrorsOf(cmd);
  for (const auto& child : cmd.Commands()) markUsageErrors(*child);
}

// Every refusal the parser itself makes (unknown command, bad arguments,
// required or exclusive flags) carries its payload: all of them are usage
// errors, whatever their text.
bool isParserUsageErr(const core::Err& err) { return err.Find<cmdline::ParseError>() != nullptr; }

std::unique_ptr<cmdline::Command> newRoot() {
  const bool worker = onWorker();
  auto root = std::make_unique<cmdline::Command>(worker ? "za" : "zanthera");
  std::string about = worker ? "Operate this Zanthera Worker" : "Manage this device and your Zanthera Worker";
  root->SetShort(about);
  root->SetLong(about +
                ".\n\n"
                "Exit codes are part of the contract (Runtime Contract §7.3) — branch on\n"
                "them rather than parsing the prose:\n"
                "  0 success · 2 invalid usage · 3 permission · 4 quota exceeded\n"
                "  5 platform failure · 6 incompatible version");
  root->SetVersion(programVersion());
  root->PersistentFlags().Bool("json", false, "machine-readable output");

  // Each command is built when the run reaches it (or help lists it), with
  // what the root gives it: its side's guard, its hiding, its group and the
  // usage-error marking of its whole branch.
  enum class Side { kAnywhere, kWorkspace, kDevice };
  const auto add = [&root, worker](const TableEntry& e, Side side) {
    // Small enough for the builder to hold without an allocation of its own.
    root->AddCommandLater(e.name, [build = e.build, side, worker]() {
      std::unique_ptr<cmdline::Command> c = build();
      if (side == Side::kWorkspace) guardWorkspaceSide(*c);
      if (side == Side::kDevice) guardDeviceSide(*c);
      if ((side == Side::kWorkspace && !worker) || (side == Side::kDevice && worker)) c->SetHidden(true);
      c->SetGroup(groupOf(c->Name(), worker));
      markUsageErrors(*c);
      return c;
    });
  };
  for (const TableEntry& e : anywhereCommands()) add(e, Side::kAnywhere);
  for (const TableEntry& e : workspaceCommands(worker)) add(e, Side::kWorkspace);
  for (const TableEntry& e : deviceCommandList(worker)) add(e, Side::kDevice);
  add({"cleanup-standalone-install", cleanupStandaloneInstallCmd}, Side::kAnywhere);
  add({"menu", menuCmd}, Side::kAnywhere);

  root->AddGroup("anywhere", "Anywhere:");
  root->AddGroup("workspace", "On your Worker:");
  root->AddGroup("device", "On this device:");

  root->SetFlagErrorFunc([](const cmdline::Command&, const core::Err& e) -> core::Err {
    return domain::New(domain::kCodeUser, e.Message());
  });
  // The root's own validator; each child's branch is marked as it is built.
  markUsageErrorsOf(*root);
  return root;
}

std::vector<std::unique_ptr<cmdline::Command>> deviceCommands() {
  std::vector<std::unique_ptr<cmdline::Command>> list;
  for (const TableEntry& e : deviceCommandList(onWorker())) {
    list.push_back(e.build());
    guardDeviceSide(*list.back());
  }
  return list;
}

int reportFailure(const core::Err& err, bool json, const core::Output& out, const core::Output& err_out) {
  core::Err e = err;
  if (domain::Find(e) == nullptr && isParserUsageErr(e)) e = domain::New(domain::kCodeUser, e.Message());
  const domain::Error* found = domain::Find(e);
  std::string text = found ? found->Text() : e.Message();
  (void)err_out(canonicalCLIName() + ": " + text + "\n");
  if (json && !resultShown(e)) {
    clientcli::Runtime rt = cliRuntime(true, programPath());
    rt.executionScope = onWorker() ? "worker" : "device";
    rt.out = out;
    (void)rt.EmitJSON(clioutput::kErrorSchema, clioutput::ToJSON(clioutput::ErrorBodyFrom(e)), [] {});
  }
  return domain::CodeOf(e);
}

void fail(const core::Err& err, bool json) {
  int status = reportFailure(err, json, core::StdoutOutput(), core::StderrOutput());
  std::fflush(nullptr);
  std::_Exit(status);
}

// ---- signals ----

namespace {
int g_signal_pipe = -1;  // write end; the handler's state with g_watching
// Whether a watcher reads the pipe. Set before the watcher starts (what the
// pipe holds by then waits for it), cleared when it is released.
volatile std::sig_atomic_t g_watching = 0;

void OnSignal(int sig) {
  if (g_watching == 0) {
    // Nobody would see the byte: the signal ends the process as it would
    // without the binding (SA_RESETHAND already restored its default action;
    // raised here it is delivered when the handler returns).
    (void)::raise(sig);
    return;
  }
  if (g_signal_pipe >= 0) {
    char b = static_cast<char>(sig);
    (void)!::write(g_signal_pipe, &b, 1);
  }
}

void DefaultSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}
}  // namespace

struct SignalBinding::Impl {
  std::chrono::milliseconds grace;
  int rd = -1, wr = -1;
  std::function<void()> cancel;
  std::atomic<int> received{0};  // the first signal, 0 while none came
  std::thread watcher;           // owned here; joined by Release
  bool released = false;
};

SignalBinding::SignalBinding(std::chrono::milliseconds grace, When when) : impl_(std::make_unique<Impl>()) {
  impl_->grace = grace;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  ctx_ = ctx;
  impl_->cancel = cancel;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no binding: signals keep their default action
  impl_->rd = fds[0];
  impl_->wr = fds[1];
  g_signal_pipe = impl_->wr;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // The handler runs once per signal kind; the watcher restores the default
  // action of both right after the first one.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (when == kWatchNow) Watch();
}

void SignalBinding::Watch() {
  if (impl_->released || impl_->wr < 0 || impl_->watcher.joinable()) return;
  Impl* impl = impl_.get();
  const std::chrono::milliseconds grace = impl_->grace;
  g_watching = 1;
  try {
    impl_->watcher = std::thread([impl, grace] {
      const auto next = [impl](int timeout_ms) -> std::optional<char> {
        while (true) {
          pollfd p{impl->rd, POLLIN, 0};
          int n = ::poll(&p, 1, timeout_ms);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return std::nullopt;
          char b = 0;
          ssize_t got = ::read(impl->rd, &b, 1);
          if (got < 0 && errno == EINTR) continue;
          return got == 1 ? std::optional<char>(b) : std::optional<char>(char{0});
        }
      };
      const char sig = next(-1).value_or(0);
      DefaultSignals();
      if (sig == 0) return;  // released by the program itself
      impl->received.store(sig);
      impl->cancel();
      // The command has the grace to see its Context end and return. One
      // blocked where the Context does not reach (a read of standard input)
      // is ended by the signal itself, as it would have been without us;
      // a clean-up that is the point of the interrupt is waited for.
      const int grace_ms = static_cast<int>(grace.count());
      while (!next(grace_ms)) {
        if (InterruptCleanup::Held()) continue;
        ::raise(sig);  // default action now: the process ends here
        return;
      }
    });
  } catch (const std::system_error&) {
    g_watching = 0;  // no watcher: signals end the process as without the binding
  }
}

void SignalBinding::Release() {
  if (impl_->released) return;
  impl_->released = true;
  if (impl_->wr < 0) return;
  DefaultSignals();
  if (impl_->watcher.joinable()) {
    char zero = 0;
    (void)!::write(impl_->wr, &zero, 1);
    impl_->watcher.join();
  }
  g_watching = 0;
  g_signal_pipe = -1;
  ::close(impl_->wr);
  ::close(impl_->rd);
}

int SignalBinding::Received() const { return impl_->received.load(); }

SignalBinding::~SignalBinding() { Release(); }

bool endsAtOnceOnInterrupt(const cmdline::Command& cmd) {
  const cmdline::Command* parent = cmd.Parent();
  return parent != nullptr && parent->Parent() == nullptr && cmd.Name() == "status";
}

int programMain(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  setProgramPath(argc > 0 ? argv[0] : "zanthera");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  SignalBinding signals(kInterruptGrace, SignalBinding::kWatchLater);
  int status = 0;
  {
    if (args.empty() && clientmenu::Interactive()) {
      // The bare program on a terminal: the menu, whose entries each run on
      // a root of their own.
      signals.Watch();
      auto r = runMenu(newRoot);
      if (!r) status = reportFailure(r.error(), false, core::StdoutOutput(), core::StderrOutput());
    } else {
      auto root = newRoot();
      if (onWorker()) refuseMalformedArguments(*root, args);
      // Interrupts are watched once a command runs (its persistent steps
      // come first of all it does); what the parser answers alone, and a
      // command an interrupt may simply end, do not start the watcher.
      PrependPersistentPreRun(*root, [&signals](const cmdline::Invocation& inv) -> core::Result<void> {
        if (!endsAtOnceOnInterrupt(inv.cmd)) signals.Watch();
        return core::Ok();
      });
      auto r = root->Execute(signals.Context(), args);
      if (!r) status = reportFailure(r.error(), jsonRequested(*root), core::StdoutOutput(), core::StderrOutput());
      // A command that failed after an interrupt ends with the interrupt's
      // status, as the signal itself would have ended it.
      if (!r && signals.Received() != 0) status = 128 + signals.Received();
      // The tree is left to the end of the process: taking its thousands of
      // allocations apart one by one would be the last work of every
      // command. It stays reachable, for leak checkers.
      static cmdline::Command* const kept = root.release();
      (void)kept;
    }
  }
  signals.Release();
  // The command and what it made are gone; nothing runs on the process's
  // threads after this.
  core::EndProcessWork();
  return status;
}

}  // namespace zanthera::cmd

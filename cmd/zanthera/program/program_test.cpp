/*
 * Tests the command tree and the signal binding at three levels. In-process tests pin the side
 * with an override of OnWorker, build the tree with newRoot and read what it and reportFailure
 * append to captured strings. Signal tests fork, because the expected end is often death by a
 * signal, and the parent judges the wait status while the child's exit codes name the step that
 * went wrong. The ProgramBinary tests run the built executable, copied under another name where
 * the Worker side is wanted, since programMain's own steps (argument check, watcher start,
 * interrupt status) are not reached by the in-process helper.
 */
#include "cmd/zanthera/program/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/interrupt.h"
#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "cmd/zanthera/program/command_table.h"
#include "core/format.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/tmux.h"
#include "testing/support/wait.h"

namespace zanthera::cmd {
namespace {

// One execution of the tree in this process, output captured.
struct Outcome {
  // Stays 0 when the tree returns without an error; only reportFailure gives it another value.
  int status = 0;
  std::string out, err;
};

// The override must stand before newRoot, which asks for the side once to choose names, hiding and
// groups, and must last through the run, because the guards ask again when a command starts. This
// path is shorter than programMain: it binds no signals and does not check the arguments for
// UTF-8.
Outcome Execute(bool worker, std::vector<std::string> args) {
  core::ScopedOverride side(OnWorker, [worker] { return worker; });
  Outcome o;
  auto root = newRoot();
  root->SetOut([&](std::string_view b) {
    o.out.append(b);
    return core::Ok();
  });
  root->SetErr([&](std::string_view b) {
    o.err.append(b);
    return core::Ok();
  });
  auto r = root->Execute(core::Context(), args);
  if (!r) {
    // The failure text goes to the same two strings as the tree's own output, so a test sees both
    // in the order they were written.
    o.status = reportFailure(
        r.error(), jsonRequested(*root),
        [&](std::string_view b) {
          o.out.append(b);
          return core::Ok();
        },
        [&](std::string_view b) {
          o.err.append(b);
          return core::Ok();
        });
  }
  return o;
}

TEST(Program, FailuresLeaveThroughTheErrorExit) {
  struct Case {
    bool worker;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first three rows are refused by the parser or by an argument validator, the next three by
  // a side guard, and the last two by the command itself with code 5. `service list` is reported
  // as `service` because the guard sits on the parent and captured its name when it was attached.
  // A hint follows the message in parentheses.
  const Case cases[] = {
      {false, {"nosuch"}, 2, "zanthera: unknown command \"nosuch\" for \"zanthera\"\n"},
      {false, {"--bogus"}, 2, "zanthera: unknown flag: --bogus\n"},
      {false, {"app-compat", "x"}, 2, "zanthera: accepts 2 arg(s), received 1\n"},
      {false,
       {"service", "list"},
       2,
       "zanthera: `zanthera service` is a Worker command, and this is a device (enter the Worker with `zanthera "
       "ssh`, then use `za service`)\n"},
      {true,
       {"connect"},
       2,
       "za: `za connect` is a device command, and this machine is a Worker (return to the trusted device and use "
       "`zanthera connect`; use `za context` inside the Worker)\n"},
      {true,
       {"update"},
       2,
       "za: a Worker's CLI is platform-managed; it updates when the Worker rebuilds (self-updating here would drift "
       "from the stamped version until the next rebuild reverts it)\n"},
      {false, {"cleanup-standalone-install"}, 5, "zanthera: standalone cleanup helper is only available on Windows\n"},
      {false, {"desktop-path"}, 5, "zanthera: the machine PATH entry is only managed on Windows\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    Outcome o = Execute(c.worker, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Without --json, reportFailure writes to the error sink alone, so standard output must stay
    // empty even for a refused command.
    EXPECT_EQ(o.out, "");
  }
}

TEST(Program, JSONFailureEnvelopeCarriesTheStatus) {
  // The flag is tried before and after the unknown command, before a guarded command and beside an
  // unknown flag: the envelope is owed even when parsing itself failed.
  for (const auto& args :
       {std::vector<std::string>{"--json", "nosuch"}, std::vector<std::string>{"nosuch", "--json"},
        std::vector<std::string>{"--json", "service", "list"}, std::vector<std::string>{"--json", "--bogus"}}) {
    SCOPED_TRACE(core::FormatList(args));
    Outcome o = Execute(false, args);
    // The parser throws on anything after the first document, so this also proves that the
    // envelope is all that was printed there.
    auto j = nlohmann::ordered_json::parse(o.out);
    EXPECT_EQ(j["schema"], "zanthera.cli.error/v1");
    EXPECT_EQ(j["execution_scope"], "device");
    EXPECT_EQ(j["data"]["code"], o.status);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with("zanthera: ")) << o.err;
  }
}

TEST(Program, ParserUsageTextsAreCodeTwoEvenUnwrapped) {
  std::string out, err;
  // The returned lambda holds the string's address by value, so it outlives this call; the strings
  // themselves must outlive reportFailure.
  auto sink = [](std::string* s) {
    return [s](std::string_view b) {
      s->append(b);
      return core::Ok();
    };
  };
  // The device side is pinned because the expected lines begin with `zanthera:`.
  core::ScopedOverride side(OnWorker, [] { return false; });
  const auto parser = [](cmdline::ParseError::Kind kind, std::string text) {
    return core::Err::WithPayload(std::move(text), cmdline::ParseError{kind});
  };
  // Every refusal of the parser, by its payload, whatever the text says.
  EXPECT_EQ(reportFailure(parser(cmdline::ParseError::RequiredFlag, "required flag(s) \"device\" not set"), false,
                          sink(&out), sink(&err)),
            2);
  EXPECT_EQ(reportFailure(parser(cmdline::ParseError::ExclusiveFlags, "if any flags in the group [a b] are set"), false,
                          sink(&out), sink(&err)),
            2);
  // The text looks like a parser refusal but carries no ParseError payload and no domain Error, so
  // it keeps the general failure code 5 instead of becoming 2.
  EXPECT_EQ(reportFailure(core::Err("unknown command from a peer"), false, sink(&out), sink(&err)), 5);
  // The three calls append to one string, one line each, so this checks their prefixes, line ends
  // and order together.
  EXPECT_EQ(err,
            "zanthera: required flag(s) \"device\" not set\nzanthera: if any flags in the group [a b] are "
            "set\nzanthera: unknown command from a peer\n");
}

// The visible command names under a group title of the help text.
std::vector<std::string> Section(const std::string& help, const std::string& title) {
  std::vector<std::string> names;
  // The title has to fill a whole line. A title that is not there gives an empty list, which is
  // how the tests see a group whose commands are all hidden.
  auto at = help.find("\n" + title + "\n");
  if (at == std::string::npos) return names;
  // Skips both line breaks and the title: for `Anywhere:`, 9 characters, the entries start 11
  // characters after the match.
  size_t pos = at + title.size() + 2;
  // Entries are indented by two spaces; the first line that is not, such as the blank line between
  // groups, ends the section.
  while (pos < help.size() && help.compare(pos, 2, "  ") == 0) {
    size_t end = help.find('\n', pos);
    std::string line = help.substr(pos + 2, end - pos - 2);
    // Cuts the line at the first space after the indent, leaving the name without its description;
    // a line without a space is taken whole.
    names.push_back(line.substr(0, line.find(' ')));
    pos = end + 1;
  }
  return names;
}

TEST(Program, HelpOfEachSide) {
  // No arguments here means help even at a terminal, since the choice of the menu is made in
  // programMain and not in the tree.
  Outcome device = Execute(false, {});
  EXPECT_EQ(device.status, 0);
  EXPECT_TRUE(
      device.out.starts_with("Manage this device and your Zanthera Worker.\n\nExit codes are part of the "
                             "contract (Runtime Contract §7.3) — branch on\n"))
      << device.out;
  // Help sorts the names within a group: `menu` is the last command the root adds, yet it stands
  // third here.
  EXPECT_EQ(Section(device.out, "Anywhere:"), (std::vector<std::string>{"doctor", "files", "menu", "status"}));
  EXPECT_EQ(Section(device.out, "On your Worker:"), std::vector<std::string>{});
  auto dev = Section(device.out, "On this device:");
  EXPECT_TRUE(std::is_sorted(dev.begin(), dev.end()));
  EXPECT_EQ(std::count(dev.begin(), dev.end(), "feedback"), 1);
  EXPECT_EQ(std::count(dev.begin(), dev.end(), "remembered-account"), 0);
  EXPECT_EQ(std::count(dev.begin(), dev.end(), "login"), 1);
  // `cleanup-standalone-install` also falls into the device group, through groupOf's default; it
  // stays out of this count only because it is hidden.
  EXPECT_EQ(dev.size(), 21u);  // the 25 device commands less the 4 hidden ones

  Outcome worker = Execute(true, {"--help"});
  EXPECT_EQ(worker.status, 0);
  EXPECT_TRUE(worker.out.starts_with("Operate this Zanthera Worker.\n")) << worker.out;
  auto ws = Section(worker.out, "On your Worker:");
  EXPECT_TRUE(std::is_sorted(ws.begin(), ws.end()));
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "export-definitions"), 1);
  EXPECT_EQ(std::count(ws.begin(), ws.end(), "feedback"), 1);
  // These are the 14 names in groupOf's workspace list and `feedback`, which joins that group on a
  // Worker only. A new Worker command must be added to that list too, or it would be grouped under
  // `device`.
  EXPECT_EQ(ws.size(), 15u);
  EXPECT_EQ(Section(worker.out, "On this device:"), std::vector<std::string>{});
  EXPECT_NE(worker.out.find("Use \"za [command] --help\""), std::string::npos);
}

TEST(Program, SideDecidesHidingAndGroups) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker);
    core::ScopedOverride side(OnWorker, [worker] { return worker; });
    auto root = newRoot();
    // Both the Worker list and the device list can supply `feedback`; a count of one on each side
    // shows that exactly one of them does.
    int feedback = 0;
    // Walks the tree and not the help text, because hidden commands have a group and a hidden mark
    // that help does not show.
    for (const auto& c : root->Commands()) {
      std::string name = c->Name();
      if (name == "feedback") {
        ++feedback;
        EXPECT_EQ(c->GroupID(), worker ? "workspace" : "device");
        EXPECT_FALSE(c->Hidden());
      }
      if (name == "service" || name == "export-definitions") {
        EXPECT_EQ(c->GroupID(), "workspace");
        EXPECT_EQ(c->Hidden(), !worker);
      }
      if (name == "connect" || name == "openwrt") {
        EXPECT_EQ(c->GroupID(), "device");
        EXPECT_EQ(c->Hidden(), worker);
      }
      // The root hides a command only for being on the wrong side, so on a device these three must
      // be hidden by their own constructors. The cleanup command is added for both sides and so
      // depends on its constructor on a Worker as well.
      if (name == "remembered-account" || name == "desktop-path" || name == "cleanup-standalone-install") {
        EXPECT_TRUE(c->Hidden());
      }
    }
    EXPECT_EQ(feedback, 1);
  }
}

TEST(Program, DeviceCommandsInTableOrder) {
  core::ScopedOverride side(OnWorker, [] { return false; });
  std::vector<std::string> names;
  // The side is read when deviceCommands is called; it decides whether `feedback` is in the list,
  // here between `desktop-path` and `openwrt`.
  for (const auto& c : deviceCommands()) names.push_back(c->Name());
  const std::vector<std::string> want = {"login",
                                         "logout",
                                         "delete-account",
                                         "connect",
                                         "disconnect",
                                         "devices",
                                         "network",
                                         "share",
                                         "app-compat",
                                         "routing",
                                         "exit",
                                         "worker",
                                         "ssh",
                                         "shell-proxy",
                                         "portal",
                                         "autostart",
                                         "remembered-account",
                                         "push",
                                         "update",
                                         "uninstall",
                                         "desktop-service",
                                         "desktop-cli-link",
                                         "desktop-path",
                                         "feedback",
                                         "openwrt"};
  // Compares the whole list, so a device command that is added, removed or moved has to be changed
  // in the expected names as well.
  EXPECT_EQ(names, want);
}

// The root finds a command by the name its table entry gives until it is
// built: each entry's constructor must make a command of that name, without
// aliases, or the command could not be reached by its name.
TEST(Program, EveryTableEntryBuildsTheCommandItNames) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker);
    core::ScopedOverride side(OnWorker, [worker] { return worker; });
    // Collects the entries in the order newRoot adds them: both sides' commands, the Worker list,
    // the device list, then the two added singly.
    std::vector<TableEntry> all = anywhereCommands();
    for (const auto& e : workspaceCommands(worker)) all.push_back(e);
    for (const auto& e : deviceCommandList(worker)) all.push_back(e);
    // newRoot names these two itself, outside the three lists, so they are repeated here; another
    // command added there in the same way must be added here, or the comparison at the end fails.
    all.push_back({"cleanup-standalone-install", cleanupStandaloneInstallCmd});
    all.push_back({"menu", menuCmd});
    for (const TableEntry& e : all) {
      auto c = e.build();
      // Stops the test at a null command, because the next lines dereference it.
      ASSERT_NE(c, nullptr) << e.name;
      EXPECT_EQ(c->Name(), e.name);
      EXPECT_TRUE(c->Aliases().empty()) << e.name;
    }
    // And the root lists each of them once, in table order.
    auto root = newRoot();
    std::vector<std::string> listed, want;
    // Listing the children makes the root build them, so these names come from the constructors
    // and the wanted ones from the table.
    for (const auto& c : root->Commands()) listed.push_back(c->Name());
    for (const TableEntry& e : all) want.push_back(e.name);
    EXPECT_EQ(listed, want);
  }
}

TEST(SignalBinding, FirstSignalCancelsSecondKills) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The defaults apply: the watcher starts at once, with a grace of 1.5 seconds. The test must
    // run in a child, since its second signal is meant to kill the process.
    SignalBinding binding;
    ::raise(SIGINT);
    // The watcher cancels within a bounded time.
    for (int i = 0; i < 500 && !binding.Context().Done(); ++i) ::usleep(10000);
    // The watcher restores the default actions before it cancels, so once the Context is done the
    // second signal meets the default action. The child leaves with _exit so that it does not run
    // the exit handlers it inherited from the test program.
    if (!binding.Context().Done()) ::_exit(10);
    ::raise(SIGINT);
    for (int i = 0; i < 500; ++i) ::usleep(10000);
    ::_exit(11);  // not reached when the second signal kills
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An ordinary exit means that a step failed; the printed status, 10 or 11, tells which.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(SignalBinding, ACommandBlockedBeyondItsContextEndsWithTheSignal) {
  // The child inherits the write end and keeps it open, so its read sees neither data nor end of
  // file and really blocks.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A short grace keeps the test quick. The signal cancels the Context, which nobody looks at;
    // after 200 ms without a byte from Release the watcher raises the signal again, now with its
    // default action.
    SignalBinding binding(std::chrono::milliseconds(200));
    ::raise(SIGINT);
    char b;
    (void)!::read(fds[0], &b, 1);  // never written: blocked where no Context reaches
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(SignalBinding, AnInterruptCleanupIsWaitedFor) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SignalBinding binding(std::chrono::milliseconds(50));
    {
      // Held before the signal is raised, so that the watcher finds it at its first timeout. With
      // a grace of 50 ms and a teardown of 300 ms it times out about six times and goes on waiting
      // each time.
      InterruptCleanup teardown;
      ::raise(SIGINT);
      // Waits for the cancellation first, so that the 300 ms below are measured from when the
      // grace runs.
      for (int i = 0; i < 500 && !binding.Context().Done(); ++i) ::usleep(10000);
      ::usleep(300000);  // the teardown outlasts the grace several times over
    }
    // Comes straight after the hold ends, since the next timeout without a hold would raise the
    // signal. Release writes a zero byte, which counts as a byte received and ends the watcher's
    // loop without a raise; the first signal can still be read afterwards.
    binding.Release();
    ::_exit(binding.Received() == SIGINT ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A binding that watches later takes the signals at once, but until it
// watches the first one ends the process as if there were no binding; once
// it watches, the first one cancels and the second one kills.
TEST(SignalBinding, WatchingLater) {
  struct Case {
    const char* name;
    // Both kinds of row end by the signal. Without watching, the first raise must kill; with it,
    // the child must pass the checks between the two raises and die at the second.
    bool watch;
    int signal;
  } cases[] = {
      {"SIGINT before it watches", false, SIGINT},
      {"SIGTERM before it watches", false, SIGTERM},
      {"SIGINT once it watches", true, SIGINT},
      {"SIGTERM once it watches", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // With an hour of grace the watcher cannot be what ends the child, so a death by signal
      // comes from one of the raises below.
      SignalBinding binding(std::chrono::hours(1), SignalBinding::kWatchLater);
      struct sigaction sa {};
      ::sigaction(c.signal, nullptr, &sa);
      if (sa.sa_handler == SIG_DFL) ::_exit(20);  // taken before it watches too
      if (c.watch) binding.Watch();
      ::raise(c.signal);
      // Reached only while watching: otherwise the handler raises the signal again, and it takes
      // its default action as soon as the handler returns.
      for (int i = 0; i < 500 && !binding.Context().Done(); ++i) ::usleep(10000);
      if (!binding.Context().Done()) ::_exit(21);
      // The watcher stores the signal before it cancels, so the value is there once the Context is
      // done.
      if (binding.Received() != c.signal) ::_exit(22);
      ::raise(c.signal);
      for (int i = 0; i < 500; ++i) ::usleep(10000);
      ::_exit(23);  // not reached when the second signal kills
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
}

// Released before it watched, a binding leaves both signals at their
// default action and its Context running.
TEST(SignalBinding, ReleasedBeforeItWatches) {
  SignalBinding binding(kInterruptGrace, SignalBinding::kWatchLater);
  // No watcher was started, so there is no thread to join; Release restores the actions and closes
  // the pipe. The descriptor numbers are kept, and it is the released flag that makes the later
  // Watch do nothing.
  binding.Release();
  binding.Watch();  // nothing after Release
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << sig;
  }
  // Release ends the binding without cancelling: only a received signal does that.
  EXPECT_FALSE(binding.Context().Done());
  EXPECT_EQ(binding.Received(), 0);
}

// The direct children of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // Linux lists children per thread, under the thread that created them, so every task of the
  // process is read. For a process that has gone the error code is set and the loop does not run.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string children = testsupport::ReadAll(task.path() / "children");
    size_t at = 0;
    // The list is separated by spaces: `12 34 ` gives 12, then 34, and the trailing space leaves
    // nothing more to read. Empty pieces are passed over, as stol would throw on them.
    while (at < children.size()) {
      size_t end = children.find(' ', at);
      if (end == std::string::npos) end = children.size();
      if (end > at) out.push_back(static_cast<pid_t>(std::stol(children.substr(at, end - at))));
      at = end + 1;
    }
  }
  return out;
}

// On the Worker, an argument that is not UTF-8 is refused by the program
// itself before any request is built.
TEST(ProgramBinary, WorkerArgumentsMustBeUTF8) {
  testsupport::TempDir dir;
  // Run under the name `za`, the program takes the Worker side, and only there does programMain
  // check the arguments.
  const std::string za = dir / "za";
  std::filesystem::copy_file(ZANTHERA_BINARY, za);
  std::filesystem::permissions(za, std::filesystem::perms::owner_all);
  // The bad arguments are a byte that UTF-8 never uses, a two-byte sequence cut after its first
  // byte, and an encoded surrogate, which UTF-8 forbids. Positions count from 1 after the program
  // name and include flags, so `--json` makes the last one argument 4.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"secrets", "set", "K\xff"}, "za: argument 3 is not valid UTF-8\n"},
      {{"service", "restart", "caf\xc3"}, "za: argument 3 is not valid UTF-8\n"},
      {{"--json", "cron", "remove", "\xed\xa0\x80"}, "za: argument 4 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testutil::ProgramRun r =
        testutil::RunProgram(za, c.args, "value\n", std::vector<std::string>{"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The protobuf library logs under this name when it is given a string that is not UTF-8; its
    // absence shows that the refusal came first.
    EXPECT_EQ(r.err.find("libprotobuf"), std::string::npos);
  }
}

// One Ctrl-C typed at a real terminal ends a command blocked reading its
// standard input (a terminal or a pipe that never ends) with status 130.
TEST(ProgramBinary, OneInterruptEndsACommandReadingItsInput) {
  if (!testsupport::TmuxServer::Available()) GTEST_FAIL() << "tmux is not installed";
  testsupport::TempDir dir;
  const std::string za = dir / "za";
  std::filesystem::copy_file(ZANTHERA_BINARY, za);
  std::filesystem::permissions(za, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string command;  // its last process is the program
  } cases[] = {
      {"feedback at a terminal", za + " feedback submit"},
      {"secret from a pipe that never ends", "sleep 30 | " + za + " secrets set K"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a session, socket and status file of its own, so a status left by the first
    // cannot pass for the second's.
    const std::string session = "i" + std::to_string(n++);
    const std::string status_file = dir / (session + ".status");
    testsupport::TmuxServer tmux(dir / (session + ".sock"));
    // The shell itself survives the interrupt (a trap of its own) to record
    // the program's status.
    ASSERT_TRUE(tmux.Start(session, "trap : INT; HOME=" + dir.Path() + " " + c.command + "; echo exit=$? >" +
                                        status_file + "; sleep 60")
                    .has_value());
    // The program is up once its signal watcher runs beside the main thread.
    pid_t program = 0;
    // The key must not be typed before the watcher runs, or it could reach the shell before the
    // program has even started.
    ASSERT_TRUE(testsupport::WaitFor([&] {
      auto pane = tmux.Run({"display-message", "-p", "-t", session, "#{pane_pid}"});
      if (!pane) return false;
      std::vector<pid_t> below = ChildrenOf(static_cast<pid_t>(std::stol(*pane)));
      // Adds one level of grandchildren. The bound is taken before the loop so that only the
      // original children are expanded, and an index is used because push_back may move the
      // vector's elements.
      for (size_t i = 0, first = below.size(); i < first; ++i) {
        for (pid_t p : ChildrenOf(below[i])) below.push_back(p);
      }
      {
        for (pid_t p : below) {
          std::error_code ec;
          // The executable's path tells the program from the shell and from `sleep`. A process
          // that ended in the meantime gives an error and is passed over.
          const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
          if (ec || exe != za) continue;
          size_t threads = 0;
          for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
            (void)t;
            ++threads;
          }
          // One thread is the main one, the second the watcher.
          if (threads >= 2) program = p;
        }
      }
      return program != 0;
    })) << tmux.Pane(session);
    ASSERT_TRUE(tmux.Keys(session, {"C-c"}).has_value());
    // Six seconds leave room for the grace of 1.5 seconds, after which a command still blocked is
    // ended by the signal.
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return !testsupport::ReadAll(status_file).empty(); }, std::chrono::seconds(6)))
        << "one interrupt did not end it\n"
        << tmux.Pane(session);
    // 130 is 128 + 2, SIGINT's number. The shell reports it for a program the signal killed, and
    // programMain returns the same sum for a command that failed after an interrupt, so either way
    // of ending satisfies this.
    EXPECT_EQ(testsupport::ReadAll(status_file), "exit=130\n") << tmux.Pane(session);
  }
}

// What the parser answers alone (the version, help, a usage error) and
// `status` start no thread; any other command that runs has its interrupt
// watcher beside it.
TEST(ProgramBinary, OnlyARunningCommandStartsTheInterruptWatcher) {
  const std::string strace = core::LookPath("strace");
  if (strace.empty()) ZA_SKIP_MISSING() << "needs strace (package strace)";
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    // Whether a thread is expected. `help status` is a command that runs, so it starts the
    // watcher; a bad flag is refused before the persistent steps, and `status` is exempted by
    // endsAtOnceOnInterrupt.
    bool threads;
  } cases[] = {
      {{"--version"}, false},
      {{"--help"}, false},
      {{"status", "--bogus-flag"}, false},
      {{"status", "--local", "--json", "--state", dir / "state"}, false},
      {{"help", "status"}, true},
      {{"doctor", "--bogus-flag"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
    const std::string trace = dir / ("trace" + std::to_string(n++));
    // Follows child processes and threads and records only the calls that create them, in a file
    // apart from the program's own output.
    std::vector<std::string> argv = {"-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, ZANTHERA_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testutil::ProgramRun r = testutil::RunProgram(strace, argv);
    ASSERT_NE(r.status, -1);
    const std::string calls = testsupport::ReadAll(trace);
    // The flag tells a new thread from a new process, so a command that merely forks would not
    // count.
    EXPECT_EQ(calls.find("CLONE_THREAD") != std::string::npos, c.threads) << calls << r.err;
  }
}

// A Worker's schedule preview looks its zone up in the system's database
// (loaded at that first lookup), and a zone the database does not know is
// the user's error, not a crash of the program.
TEST(ProgramBinary, ScheduleZonesAreLookedUp) {
  testsupport::TempDir dir;
  const std::string za = dir / "za";
  std::filesystem::copy_file(ZANTHERA_BINARY, za);
  std::filesystem::permissions(za, std::filesystem::perms::owner_all);
  struct Case {
    std::string zone;
    int status;
    // Either offset is accepted for each run, because the season of the next runs depends on the
    // day the test is run.
    std::vector<std::string> offsets;  // of a run at 09:00 there, in winter and in summer
    std::string err;
  } cases[] = {
      {"Europe/London", 0, {"Z", "+01:00"}, ""},
      {"America/New_York", 0, {"-05:00", "-04:00"}, ""},
      {"Mars/Olympus", 2, {}, "za: unknown timezone \"Mars/Olympus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    testutil::ProgramRun r =
        testutil::RunProgram(za, {"--json", "cron", "preview", "--schedule", "0 9 * * *", "--timezone", c.zone}, "",
                             std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.Path()});
    ASSERT_EQ(r.status, c.status) << r.err;
    // A refused zone leaves no preview to parse, so only the start of the message is checked.
    if (c.status != 0) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      continue;
    }
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["data"]["timezone"], c.zone);
    ASSERT_EQ(j["data"]["next_runs"].size(), 3u) << r.out;
    for (const auto& run : j["data"]["next_runs"]) {
      const std::string at = run.get<std::string>();
      // Guards the cuts below: 10 characters of date, 9 of time and at least one of offset, as in
      // `YYYY-MM-DDT09:00:00Z`.
      ASSERT_GE(at.size(), 20u) << at;
      // The hour is 9 in the zone itself whatever the offset; a time converted to UTC would show
      // another hour for New York.
      EXPECT_EQ(at.substr(10, 9), "T09:00:00") << at;
      EXPECT_TRUE(at.substr(19) == c.offsets[0] || at.substr(19) == c.offsets[1]) << at;
    }
  }
}

TEST(SignalBinding, ReleaseRestoresDefaults) {
  {
    SignalBinding binding;
    struct sigaction sa {};
    ::sigaction(SIGTERM, nullptr, &sa);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    // Here a watcher is running: Release wakes it with a zero byte, on which it returns without
    // cancelling, and joins it. The destructor's second Release then does nothing.
    binding.Release();
    ::sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    EXPECT_FALSE(binding.Context().Done());
  }
}

// ---- the program itself ----

using testutil::ProgramRun;
using testutil::RunProgram;

TEST(ProgramBinary, Contract) {
  testsupport::TempDir dir;
  const std::string za = dir / "za";
  // The upper-case name with its suffix must select the Worker side just as `za` does, which the
  // `update` run below shows.
  const std::string exe = dir / "ZA.EXE";
  std::filesystem::copy_file(ZANTHERA_BINARY, za);
  std::filesystem::copy_file(ZANTHERA_BINARY, exe);
  std::filesystem::permissions(za, std::filesystem::perms::owner_all);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  if (std::filesystem::exists("/run/zanthera/agent.sock")) ZA_SKIP_MACHINE() << "this machine runs a Worker agent";

  ProgramRun nosuch = RunProgram(ZANTHERA_BINARY, {"nosuch"});
  EXPECT_EQ(nosuch.status, 2);
  EXPECT_TRUE(nosuch.err.starts_with("zanthera: unknown command ")) << nosuch.err;
  EXPECT_EQ(nosuch.out, "");

  ProgramRun json = RunProgram(ZANTHERA_BINARY, {"--json", "nosuch"});
  EXPECT_EQ(json.status, 2);
  auto j = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(j["schema"], "zanthera.cli.error/v1");
  EXPECT_EQ(j["data"]["code"], 2);

  // The output is captured and not a terminal, so programMain skips the menu and the bare root
  // prints its help with status 0.
  ProgramRun bare = RunProgram(ZANTHERA_BINARY, {});
  EXPECT_EQ(bare.status, 0);
  EXPECT_TRUE(bare.out.starts_with("Manage this device and your Zanthera Worker.")) << bare.out;

  ProgramRun connect = RunProgram(za, {"connect"});
  EXPECT_EQ(connect.status, 2);
  EXPECT_TRUE(connect.err.starts_with("za: `za connect` is a device command")) << connect.err;
  EXPECT_NE(connect.err.find("use `zanthera connect`"), std::string::npos);

  ProgramRun update = RunProgram(exe, {"update"});
  EXPECT_EQ(update.status, 2);
  EXPECT_TRUE(update.err.starts_with("za: a Worker's CLI is platform-managed")) << update.err;

  ProgramRun version = RunProgram(za, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The name printed is the root's, which follows the side the program runs on.
  EXPECT_EQ(version.out, "za version " + programVersion() + "\n");
}

}  // namespace
}  // namespace zanthera::cmd

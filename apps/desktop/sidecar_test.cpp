/*
 * Runs the sidecar functions against small shell scripts that stand in for the command-line
 * program. The fixture supplies a directory for the script and captures the shell log, so a test
 * can check the answer, the log lines and the files a script left behind. Most calls pass no pool,
 * which runs the job on the test's own thread; the large-output test uses a real pool. The
 * deadline table and the path table start no program at all.
 */
#include "apps/desktop/sidecar.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "apps/desktop/testing/shell_log_capture_test.h"
#include "apps/desktop/testing/sidecar_dir_test.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::ShellLogCapture;
using testsupport::SidecarDir;
using zanthera::testsupport::ReadAll;
using Args = std::vector<std::string>;

// Uses the same clock as the code that builds the deadline flag, so two readings can bracket the
// value it appends.
std::uint64_t WallMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(DisconnectDeadline, Table) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::uint64_t> timeout;
    std::string error;  // empty: accepted
  };
  // Covers both ends of the range, 1 and 600000, and the values just outside, 0 and 600001.
  // `connect disconnect` shows that the command is taken from the first place alone.
  const Case cases[] = {
      {"no timeout", {"status", "--json"}, std::nullopt, ""},
      {"another command", {"status", "--json"}, 1000, "a Desktop action deadline is valid only for Disconnect"},
      {"only the first argument counts",
       {"connect", "disconnect"},
       1000,
       "a Desktop action deadline is valid only for Disconnect"},
      {"zero", {"disconnect", "--json"}, 0, "the Desktop disconnect deadline is outside its safety bound"},
      {"one past ten minutes",
       {"disconnect", "--json"},
       600001,
       "the Desktop disconnect deadline is outside its safety bound"},
      {"ten minutes", {"disconnect", "--json"}, 600000, ""},
      {"one millisecond", {"disconnect", "--json"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    const std::uint64_t before = WallMs();
    auto deadline = append_disconnect_action_deadline(args, c.timeout);
    if (!c.error.empty()) {
      ASSERT_FALSE(deadline);
      EXPECT_EQ(deadline.error().Message(), c.error);
      // A refusal must leave the list untouched, without a half-appended flag.
      EXPECT_EQ(args, c.args);
      continue;
    }
    ASSERT_TRUE(deadline) << deadline.error().Message();
    if (!c.timeout) {
      EXPECT_FALSE(deadline->has_value());
      EXPECT_EQ(args, c.args);
      continue;
    }
    ASSERT_TRUE(deadline->has_value());
    ASSERT_EQ(args.size(), c.args.size() + 2);
    // Each accepted case with a timeout has two arguments of its own, so the flag sits at index 2
    // and its value at index 3.
    EXPECT_EQ(Args(args.begin(), args.begin() + 2), c.args);
    EXPECT_EQ(args[2], "--desktop-action-not-after-unix-ms");
    const std::uint64_t value = std::stoull(args[3]);
    // The exact time of the call is unknown, so the value must lie between the readings before and
    // after it, each plus the timeout.
    EXPECT_GE(value, before + *c.timeout);
    EXPECT_LE(value, WallMs() + *c.timeout);
  }
}

// The slash counts toward the limit: with 4095 letters the path has 4096 bytes and passes, with
// 4096 letters it has 4097 and fails. The control characters include DEL and the two-byte U+009F,
// and ü shows that text beyond ASCII is accepted.
TEST(StateDir, UsableTexts) {
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {"/home/u/.zanthera", true},
      {"", false},
      {"rel/dir", false},
      {"-/x", false},
      {"/a\nb", false},
      {"/a\x7f", false},
      {"/a\xc2\x9f", false},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"/ü", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_pinned_state_dir(c.dir), c.ok) << c.dir;
}

// Shared by the tests that run a program: dir_ holds the script that sidecar_path finds, and log_
// collects what the shell logs during the test.
class Sidecar : public ::testing::Test {
 protected:
  SidecarDir dir_;
  ShellLogCapture log_;
};

TEST_F(Sidecar, MissingSidecar) {
  auto out = run_cli({"status", "--json"}, std::nullopt, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "sidecar not found at " + dir_.SidecarPath());
}

TEST_F(Sidecar, ASleeperIsKilledAtItsDeadlineAndReaped) {
  const std::string pid_file = dir_ / "pid";
  // The shell writes its own process id, and exec keeps that id, so the file names the very
  // process that sleeps.
  dir_.Sidecar("echo $$ > '" + pid_file + "'; exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto out = run_cli({"disconnect", "--json"}, 300, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "the Desktop disconnect request expired; choose Disconnect again if you still want to disconnect");
  EXPECT_GE(took, 300ms);
  // Ended by its deadline, not by the sleeper's 30 s.
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const pid_t pid = std::stoi(ReadAll(pid_file));
  // Signal 0 delivers nothing and just tests whether the process exists. A zombie would still be
  // found, so ESRCH proves that the child was reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(log_.Messages("cli_action_expired"), std::vector<std::string>{"command=disconnect deadline_ms=300"});
}

TEST_F(Sidecar, ExitCodesSignalsAndOutput) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  // The octal \377 is a lone FF byte, which comes back as U+FFFD, the bytes EF BF BD. The expected
  // literal is split before its last b, because b is a hex digit and would otherwise join the \xBD
  // escape.
  const Case cases[] = {
      {"code 3 is an answer", "printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"a signal has no code", "kill -9 $$", std::nullopt, "", ""},
      {"bytes that are not UTF-8", "printf 'a\\377b'", 0,
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"the environment", "printf %s \"$ZANTHERA_MANAGED_BY\"", 0, "desktop-app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Sidecar(c.body);
    auto out = run_cli({"status", "--json"}, std::nullopt, nullptr);
    // A nonzero code and a signal are both answers, so run_cli succeeds in each case and the
    // difference shows in code alone.
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, c.code);
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
    EXPECT_EQ(cli_output_json(*out).dump(),
              Json({{"code", c.code ? Json(*c.code) : Json()}, {"stdout", c.out}, {"stderr", c.err}}).dump());
  }
}

// Both amounts are far beyond what a pipe holds, so a parent that waited for the exit before
// draining pipes would hang here. Zero bytes are valid UTF-8 and pass the conversion unchanged, so
// the sizes can be compared exactly: 20u << 20 is 20971520.
TEST_F(Sidecar, TwentyMebibytesOfOutputDoNotDeadlock) {
  dir_.Sidecar("head -c 20M /dev/zero; head -c 1M /dev/zero >&2");
  TaskPool pool(2);
  auto out = run_cli({"status", "--json"}, std::nullopt, &pool);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), 20u << 20);
  EXPECT_EQ(out->stderr_text.size(), 1u << 20);
}

// The same exit code 4 is used throughout, so the command line alone decides whether a line is
// logged. `exit --cancel --json` is logged because its second argument is not --json.
TEST_F(Sidecar, OnlyTheCommandsThePageDoesNotPollLogFailures) {
  dir_.Sidecar("exit 4");
  for (const Args& quiet : {Args{"status", "--local", "--json"}, Args{"status", "--json"}, Args{"exit", "--json"}}) {
    ASSERT_TRUE(run_cli(quiet, std::nullopt, nullptr));
  }
  EXPECT_FALSE(log_.Has("cli_failed"));
  ASSERT_TRUE(run_cli({"exit", "--cancel", "--json"}, std::nullopt, nullptr));
  auto failed = log_.Messages("cli_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("command=exit exit_code=4 elapsed_ms=")) << failed[0];
}

TEST_F(Sidecar, SpawnFailureIsLogged) {
  // The file has to exist, or sidecar_path would refuse earlier with its own error and no start
  // would be tried. `doctor` is not a quiet command, so the failed start is logged.
  zanthera::testsupport::WriteAll(dir_.SidecarPath(), "not a program");  // not executable
  auto out = run_cli({"doctor", "--json"}, std::nullopt, nullptr);
  ASSERT_FALSE(out);
  auto logged = log_.Messages("cli_spawn_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("command=doctor error=")) << logged[0];
}

// The script is run twice, once to report the state directory and once for the handoff itself. The
// record shows the second run's arguments, with --state and the directory after those the page
// sent.
TEST_F(Sidecar, TheHandoffRunsWithTheReportedStateDirectory) {
  const std::string record = dir_ / "record";
  dir_.Sidecar(testsupport::StatusThenRecord("/home/u/.zanthera", record));
  auto out = run_cli({"desktop-service", "handoff", "--json"}, std::nullopt, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(ReadAll(record), "desktop-service\nhandoff\n--json\n--state\n/home/u/.zanthera\n");
}

// The script touches the record file for any command other than status, so its absence proves that
// the handoff was not started. All four envelopes are valid JSON and end in the same error text.
TEST_F(Sidecar, WithoutAUsableStateDirectoryNothingRuns) {
  const std::string record = dir_ / "record";
  struct Case {
    const char* name;
    std::string status;
  } cases[] = {
      {"relative", R"({"data":{"state_dir":"rel/.zanthera"}})"},
      {"missing", R"({"data":{}})"},
      {"not a string", R"({"data":{"state_dir":7}})"},
      {"no data", R"({"schema":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Sidecar("if [ \"$1\" = status ]; then printf '%s' '" + c.status + "'; exit 0; fi; touch '" + record + "'");
    auto out = run_cli({"desktop-service", "handoff", "--json"}, std::nullopt, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the CLI did not report a usable state directory");
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

// Exit code 3 with a readable envelope still yields the directory. Output that is not JSON fails
// in the parser instead and carries a different error from an envelope without a usable path.
TEST_F(Sidecar, TheStateDirectoryIsReadWhateverTheExitCode) {
  dir_.Sidecar(R"(printf '{"data":{"state_dir":"/s/dir"}}'; exit 3)");
  auto dir = resolve_state_dir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "/s/dir");
  dir_.Sidecar("printf 'not json'");
  dir = resolve_state_dir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Message().starts_with("cannot read the CLI's status envelope: ")) << dir.error().Message();
}

TEST_F(Sidecar, FeedbackBounds) {
  const std::string record = dir_ / "record";
  const std::string input = dir_ / "input";
  // Writes each argument on a line of its own and copies standard input to a file, so that the
  // argument list and the feedback text can be checked separately.
  dir_.Sidecar("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'; cat > '" + input +
               "'; printf '{\"ok\":true}'");
  struct Case {
    const char* name;
    std::string content;
    std::string report;
    std::string error;  // empty: sent
    std::string args;
  };
  const std::string limit_text = "feedback must be between 1 and 4096 bytes";
  // Blank texts of one to four bytes are within the size limit and are refused for their content.
  // The ideographic space is the three bytes E3 80 80, so the blank test must decode characters
  // instead of looking at ASCII alone.
  const Case cases[] = {
      {"4096 bytes", std::string(4096, 'x'), "", "", "feedback\n--stdin\n--json\n"},
      {"4097 bytes", std::string(4097, 'x'), "", limit_text, ""},
      {"three blanks", "   ", "", limit_text, ""},
      {"empty", "", "", limit_text, ""},
      {"ideographic space only", "\xe3\x80\x80\n", "", limit_text, ""},
      {"a reference", "it broke", "rep_123-x", "", "feedback\n--stdin\n--json\n--diagnostic-report\nrep_123-x\n"},
      {"128 characters", "ok", std::string(128, 'r'), "",
       "feedback\n--stdin\n--json\n--diagnostic-report\n" + std::string(128, 'r') + "\n"},
      {"129 characters", "ok", std::string(129, 'r'), "invalid diagnostic report id", ""},
      {"leading dash", "ok", "-rep", "invalid diagnostic report id", ""},
      {"a blank inside", "ok", "rep 1", "invalid diagnostic report id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last case's record, so that finding the file after a refusal would mean that the
    // program had run.
    std::filesystem::remove(record);
    auto out = submit_feedback(c.content, c.report, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(record));
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, 0);
    EXPECT_EQ(out->stdout_text, R"({"ok":true})");
    EXPECT_EQ(ReadAll(record), c.args);
    // The text must arrive byte for byte, at the full 4096 bytes too, and the child's `cat` ends
    // only once the pipe is closed.
    EXPECT_EQ(ReadAll(input), c.content);
  }
}

}  // namespace
}  // namespace zanthera::desktop

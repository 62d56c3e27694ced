/*
 * Tests the trace code from parsing up to the JSON text. Most of it runs on tables: program
 * output, addresses or whole reports go in, and complete records are compared with what comes out.
 * The choice of program in traceRoute is tested with FakeSystem, which stands in for both the
 * search and the runner and moves a fake clock instead of waiting. One test starts real processes,
 * written as small Python scripts, to check the system runner's terminal and process group
 * handling. Random reports check that sanitising twice equals sanitising once.
 */
#include "device/trace/trace.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/process.h"
#include "device/trace/trace_fixtures_test.h"
#include "device/trace/trace_json.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clienttrace {
namespace {

using namespace std::chrono_literals;

// Takes the parse result without a check, so it is meant for literals known to be addresses.
core::IPAddr Addr(std::string_view s) { return *core::IPAddr::Parse(s); }

// A hop without addresses is marked as timed out, the same form the parser gives for a "* * *"
// row. Expected hops can therefore be written as H(2, {}).
Hop H(int index, std::vector<std::string> addrs, std::vector<double> rtts = {}) {
  bool timed_out = addrs.empty();
  return Hop{.Index = index, .Addresses = std::move(addrs), .RTTMS = std::move(rtts), .TimedOut = timed_out};
}

TEST(ParseOutput, HopLines) {
  struct Case {
    const char* name;
    std::string output;
    std::string target;
    std::vector<Hop> hops;
    bool reached;
  };
  // Each output isolates one rule of the parser. Where the expected hop has fewer addresses than
  // the line, the times are still kept: three equal addresses give one address with 0.512, 0.61
  // and 0.7. A time printed as "<1 ms" is taken as 1.
  const std::vector<Case> cases = {
      {"three equal addresses give one",
       " 1  203.0.113.1  0.512 ms 203.0.113.1  0.61 ms 203.0.113.1  0.7 ms\n",
       "198.51.100.9",
       {H(1, {"203.0.113.1"}, {0.512, 0.61, 0.7})},
       false},
      {"four routers keep the first three, the target beyond them still counts",
       " 3  198.51.100.1  1 ms 198.51.100.2  2 ms 198.51.100.3  3 ms 198.51.100.9  4 ms\n",
       "198.51.100.9",
       {H(3, {"198.51.100.1", "198.51.100.2", "198.51.100.3"}, {1, 2, 3})},
       true},
      {"index 0 and 21 are ignored",
       " 0  203.0.113.1  1 ms\n21  203.0.113.2  1 ms\n20  203.0.113.3  1 ms\n",
       "203.0.113.2",
       {H(20, {"203.0.113.3"}, {1})},
       false},
      {"a repeated index keeps the later line",
       " 3  203.0.113.1  1 ms\n 3  203.0.113.2  2 ms\n",
       "203.0.113.9",
       {H(3, {"203.0.113.2"}, {2})},
       false},
      {"a question mark before the colon is no hop line",
       " 1?: [LOCALHOST]                      pmtu 1500\n 1:  203.0.113.1    0.077ms\n",
       "203.0.113.9",
       {H(1, {"203.0.113.1"}, {0.077})},
       false},
      {"asterisk rows are timed out",
       " 1  203.0.113.1  1 ms\n 2  * * *\n",
       "203.0.113.9",
       {H(1, {"203.0.113.1"}, {1}), H(2, {})},
       false},
      {"masked classes and brackets",
       " 1  (192.168.1.1)  1 ms\n 2  [100.64.3.4],  2 ms\n 3  fe80::1  3 ms\n",
       "192.168.1.1",
       {H(1, {"private"}, {1}), H(2, {"cgnat"}, {2}), H(3, {"private"}, {3})},
       true},
      {"sub-millisecond times in either case",
       "  1    <1 ms    <1 MS    <1 ms  203.0.113.1\n",
       "203.0.113.1",
       {H(1, {"203.0.113.1"}, {1, 1, 1})},
       true},
      {"banner, text and a trailing line without feed",
       "traceroute to 203.0.113.9 (203.0.113.9), 20 hops max\nno reply\n 2  203.0.113.9  9.5 ms",
       "203.0.113.9",
       {H(2, {"203.0.113.9"}, {9.5})},
       true},
      {"no hop numbers at all", "connect: Network is unreachable\n", "203.0.113.9", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [hops, reached] = parseOutput(c.output, Addr(c.target));
    // Whole hops are compared, so a wrong index, order, time or timed-out flag fails as well as a
    // wrong address.
    EXPECT_EQ(hops, c.hops);
    EXPECT_EQ(reached, c.reached);
  }
}

// Outputs kept from the real programs run between namespaces (a -> r1 ->
// r2 -> b, b at 10.9.3.2).
TEST(ParseOutput, RealProgramOutputs) {
  struct Case {
    const char* name;
    std::string_view output;
    size_t hops;
    bool reached;
    // How many hops are silent. In the partial output rows 3 to 20 are asterisks, which makes 18,
    // or kMaxHops - 2.
    int timed_out;
  };
  const std::vector<Case> cases = {
      {"traceroute reaching b", fixtures::kTracerouteReached, 3, true, 0},
      {"tracepath reaching b", fixtures::kTracepathReached, 3, true, 0},
      {"traceroute with r2 dropping", fixtures::kTraceroutePartial, kMaxHops, false, kMaxHops - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [hops, reached] = parseOutput(c.output, Addr("10.9.3.2"));
    // Must stop the test when it fails, since the loop below relies on the hops being there and
    // numbered from 1. For tracepath the 3 also shows that its two lines for index 1 were merged
    // into one hop.
    ASSERT_EQ(hops.size(), c.hops);
    EXPECT_EQ(reached, c.reached);
    int timed_out = 0;
    for (size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].Index, static_cast<int>(i) + 1);
      // Adds the flag as 0 or 1.
      timed_out += hops[i].TimedOut;
      if (!hops[i].TimedOut) {
        EXPECT_EQ(hops[i].Addresses, std::vector<std::string>{"private"});
      }
    }
    EXPECT_EQ(timed_out, c.timed_out);
  }
}

TEST(ReportAddress, Classes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100.64.0.1", "cgnat"},
      {"100.127.255.254", "cgnat"},
      {"100.128.0.1", "100.128.0.1"},
      {"192.168.1.1", "private"},
      {"127.0.0.1", "private"},
      {"fe80::1", "private"},
      {"0.0.0.0", "private"},
      {"::", "private"},
      {"fc00::5", "private"},
      {"169.254.1.1", "private"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:10.0.0.1", "private"},
      {"::ffff:100.64.1.1", "cgnat"},
      {"2001:db8::5", "2001:db8::5"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(reportAddress(Addr(in)), want);
  }
}

TEST(ToolName, Forms) {
  // "exe" stays whole because the suffix that is cut includes the dot. "/opt/bin/" gives an empty
  // name, as nothing follows its last slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/sbin/traceroute", "traceroute"},
      {"tracert.exe", "tracert"},
      {"C:\\Windows\\TRACERT.EXE", "tracert"},
      {"tracepath", "tracepath"},
      {"a.exe", "a"},
      {"exe", "exe"},
      {"/opt/bin/", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(toolName(in), want);
  }
}

TEST(CommandFor, Systems) {
  auto [linux_cmds, linux_ok] = commandFor("linux", "203.0.113.7");
  EXPECT_TRUE(linux_ok);
  // The order of the list is part of the expectation, because traceRoute tries the programs in
  // that order. The address comes last, after the options. The parentheses around the vector keep
  // the commas in its braces from splitting the macro's arguments.
  EXPECT_EQ(linux_cmds, (std::vector<commandSpec>{
                            {"traceroute", {"-I", "-n", "-m", "20", "-q", "3", "-w", "1", "203.0.113.7"}},
                            {"tracepath", {"-n", "-m", "20", "203.0.113.7"}},
                        }));
  auto [mac, mac_ok] = commandFor("darwin", "::1");
  EXPECT_TRUE(mac_ok);
  ASSERT_EQ(mac.size(), 1u);
  EXPECT_EQ(mac[0].Name, "/usr/sbin/traceroute");
  auto [win, win_ok] = commandFor("windows", "::1");
  EXPECT_TRUE(win_ok);
  EXPECT_EQ(win, (std::vector<commandSpec>{{"tracert.exe", {"-d", "-h", "20", "-w", "1000", "::1"}}}));
  auto [none, none_ok] = commandFor("plan9", "::1");
  EXPECT_FALSE(none_ok);
  EXPECT_TRUE(none.empty());
}

// A scripted runner: per program, what it prints and how it ends.
struct FakeRun {
  std::string output;
  // Ends with an error, as for a non-zero exit, while what it printed is still handed over.
  bool fails = false;
  bool hits_limit = false;  // runs until the 25 s limit ends it
};

// Stands in for PATH and for process execution in one object. The functions it hands out capture
// `this`, so the object must outlive them and must not be moved while they are in use. `path` and
// `runs` are the script that a test fills in, `ran` and `limits` the record it checks afterwards.
struct FakeSystem {
  std::map<std::string, std::string> path;  // name -> path found
  std::map<std::string, FakeRun> runs;      // path -> run
  // Programs in the order they were run, by the name traceRoute passed to the runner.
  std::vector<std::string> ran;
  // Time left to each run when it started, in step with `ran`.
  std::vector<std::chrono::nanoseconds> limits;
  // Needed only by runs with hits_limit set; it is dereferenced nowhere else and may stay null
  // without them.
  core::FakeClock* clock = nullptr;

  LookPathFn LookPath() {
    return [this](const std::string& name) -> core::Result<std::string> {
      auto it = path.find(name);
      if (it == path.end()) return core::Fail("executable file not found in $PATH");
      return it->second;
    };
  }
  RunFn Run() {
    return [this](const core::Context& ctx, const std::string& program, const std::vector<std::string>&) {
      ran.push_back(program);
      // A context without a limit is recorded as -1 ns, which cannot equal the expected 25 s and
      // so shows up as a failure.
      limits.push_back(ctx.Remaining().value_or(-1ns));
      // Throws for a program that has no scripted run, so a program that should not have been
      // started cannot pass unnoticed.
      const FakeRun& r = runs.at(program);
      if (r.hits_limit) {
        // The clock has to pass the limit before ctx.Err() is read: that is what makes the context
        // end with a deadline error, which traceRoute needs to see to tell a time-out from a
        // failed program.
        clock->Advance(kRunLimit);
        EXPECT_TRUE(ctx.Done());
        return RunOutput{.Output = r.output, .Error = ctx.Err()};
      }
      return RunOutput{.Output = r.output,
                       .Error = r.fails ? std::optional<core::Err>(core::Err("exit status 1")) : std::nullopt};
    };
  }
};

std::string HopLines(int n, std::string_view addr) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{:2d}  {}  {}.5 ms\n", i, addr, i);
  return out;
}

TEST(TraceRoute, ProgramChoiceAndFailures) {
  const std::string kTR = "/usr/sbin/traceroute", kTP = "/usr/bin/tracepath";
  struct Case {
    const char* name;
    std::string target;
    std::string os = "linux";
    std::map<std::string, std::string> path;
    std::map<std::string, FakeRun> runs;
    std::string want_tool;
    std::string want_status;
    // Empty for a trace that has hops, even if the program itself failed.
    std::string want_failure;
    size_t want_hops;
    // Full paths, in order, while want_tool is the bare name. An empty list says that the trace
    // ended before anything was started.
    std::vector<std::string> want_ran;
  };
  // Two rows of a router and then the target at index 3, so a trace that reads it has three hops
  // and is reached.
  const std::string reach = HopLines(2, "203.0.113.1") + " 3  203.0.113.7  3 ms\n";
  // In the nested braces a FakeRun is its output, then `fails`, then `hits_limit`. The cases
  // differ mainly in what lets tracepath have its turn: an error without any hop does, while a
  // hop, a time-out or a clean exit without hops ends the trace with traceroute. Tool names the
  // last program run, so it is "tracepath" when both fail.
  const std::vector<Case> cases = {
      {"host name", "example.com", "linux", {{"traceroute", kTR}}, {}, "", "failed", "invalid_target", 0, {}},
      {"unsupported system", "203.0.113.7", "plan9", {}, {}, "", "failed", "unsupported_platform", 0, {}},
      {"no program on PATH", "203.0.113.7", "linux", {}, {}, "", "failed", "tool_unavailable", 0, {}},
      {"traceroute reaches",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}, {"tracepath", kTP}},
       {{kTR, {reach}}},
       "traceroute",
       "reached",
       "",
       3,
       {kTR}},
      {"traceroute fails at once, tracepath reaches",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}, {"tracepath", kTP}},
       {{kTR, {"", true}}, {kTP, {reach}}},
       "tracepath",
       "reached",
       "",
       3,
       {kTR, kTP}},
      {"both fail",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}, {"tracepath", kTP}},
       {{kTR, {"", true}}, {kTP, {"oops\n", true}}},
       "tracepath",
       "failed",
       "execution_failed",
       0,
       {kTR, kTP}},
      {"only tracepath on PATH",
       "203.0.113.7",
       "linux",
       {{"tracepath", kTP}},
       {{kTP, {reach}}},
       "tracepath",
       "reached",
       "",
       3,
       {kTP}},
      {"a failed run with hop lines is partial, tracepath not tried",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}, {"tracepath", kTP}},
       {{kTR, {HopLines(2, "203.0.113.1"), true}}},
       "traceroute",
       "partial",
       "",
       2,
       {kTR}},
      {"success without hop lines",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}},
       {{kTR, {"nothing\n"}}},
       "traceroute",
       "failed",
       "no_hops",
       0,
       {kTR}},
      {"ten hop lines, then the limit",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}, {"tracepath", kTP}},
       {{kTR, {HopLines(10, "198.51.100.1"), false, true}}},
       "traceroute",
       "partial",
       "",
       10,
       {kTR}},
      {"the limit without a hop line",
       "203.0.113.7",
       "linux",
       {{"traceroute", kTR}, {"tracepath", kTP}},
       {{kTR, {"traceroute to 203.0.113.7\n", false, true}}},
       "traceroute",
       "failed",
       "timeout",
       0,
       {kTR}},
      // A program named by its path must still pass the search, and keeps
      // its name.
      {"a path that the search refuses", "203.0.113.7", "darwin", {}, {}, "", "failed", "tool_unavailable", 0, {}},
      {"a path that the search accepts",
       "2001:db8::7",
       "darwin",
       {{"/usr/sbin/traceroute", "/elsewhere/traceroute"}},
       {{"/usr/sbin/traceroute", {" 1  2001:db8::7  1 ms\n"}}},
       "traceroute",
       "reached",
       "",
       1,
       {"/usr/sbin/traceroute"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    // A new system for each case, so that the recorded programs and limits of one case do not
    // reach the next.
    FakeSystem sys{.path = c.path, .runs = c.runs, .clock = &clock};
    Trace t = traceRoute(core::Background(), c.os, c.target, sys.LookPath(), sys.Run());
    EXPECT_EQ(t.TargetIP, c.target);
    EXPECT_EQ(t.Tool, c.want_tool);
    EXPECT_EQ(t.Status, c.want_status);
    EXPECT_EQ(t.Failure, c.want_failure);
    EXPECT_EQ(t.Hops.size(), c.want_hops);
    // The flag and the status are set in different places in traceRoute and have to agree in every
    // case.
    EXPECT_EQ(t.Reached, c.want_status == "reached");
    EXPECT_EQ(sys.ran, c.want_ran);
    // The comparison can be exact because time stands still until a run advances the clock. Cases
    // that start no program have no limits to check.
    for (auto limit : sys.limits) EXPECT_EQ(limit, kRunLimit);
  }
}

TEST(TraceRoute, CallersCancelIsNoTimeout) {
  // The caller's own end is no time-out of the program: the next program
  // is tried, and the last one's failure is an execution failure.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the trace starts, so the run contexts derived from it are already over. Their
  // error is a cancellation and not a deadline, hence both programs are tried and neither gives
  // "timeout".
  cancel();
  std::vector<std::string> ran;
  auto run = [&](const core::Context& c, const std::string& p, const std::vector<std::string>&) {
    ran.push_back(p);
    // Reports the context's own error, as a real run that was cut short would.
    return RunOutput{.Output = "", .Error = c.Err()};
  };
  auto look = [](const std::string& n) -> core::Result<std::string> { return "/bin/" + n; };
  Trace t = traceRoute(ctx, "linux", "203.0.113.7", look, run);
  EXPECT_EQ(t.Failure, "execution_failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"/bin/traceroute", "/bin/tracepath"}));
}

// The system runner with stand-in trace programs that buffer their output
// the way traceroute and tracepath do when it goes to a pipe (Python without
// PYTHONUNBUFFERED): one prints two hops and hangs past the run's end, the
// other starts a helper in its group, prints the target and exits.
TEST(TraceRoute, SystemRunKeepsPrintedHopsAndEndsTheGroup) {
  if (core::LookPath("python3").empty()) ZA_SKIP_MISSING() << "python3 is not installed";
  testsupport::TempDir dir;
  const std::string pidfile = dir.Path() + "/helper.pid";
  // The temporary folder comes first, so its "traceroute" hides an installed one, and the rest of
  // PATH stays for finding python3. PYTHONUNBUFFERED is removed because with it each line would be
  // written at once, and the test would pass even if the output went through a pipe.
  testsupport::ScopedProcessEnv env({{"PATH", dir.Path() + ":" + core::Getenv("PATH").value_or("/usr/bin:/bin")},
                                     {"PYTHONUNBUFFERED", std::nullopt}});
  // Replaces the script under the same name, so the test can run two different programs as
  // "traceroute". The file must be executable, since it is started directly and its first line
  // picks the interpreter.
  auto program = [&](const std::string& body) {
    const std::string path = dir.Path() + "/traceroute";
    testsupport::WriteAll(path, "#!/usr/bin/env python3\nimport subprocess, sys, time\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };

  // Prints without flushing and then sleeps far beyond the 2 s given below. The two hops can reach
  // the parser only if each line leaves the process as it is printed, which Python does on a
  // terminal.
  program(
      "print('traceroute to 203.0.113.7 (203.0.113.7), 20 hops max')\n"
      "print(' 1  10.9.1.2  0.262 ms  0.005 ms  0.003 ms')\n"
      "print(' 2  198.51.100.2  1.024 ms  0.903 ms  0.903 ms')\n"
      "time.sleep(60)\n");
  // A short limit from the caller takes the place of the 25 s, to keep the test quick. The run
  // ends by a deadline, yet the status is "partial", as hops are looked at before the time-out.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 2s);
  Trace cut = TraceRoute(ctx, "203.0.113.7");
  cancel();
  EXPECT_EQ(cut.Tool, "traceroute");
  EXPECT_EQ(cut.Status, "partial");
  EXPECT_EQ(cut.Failure, "");
  EXPECT_EQ(cut.Hops, (std::vector<Hop>{H(1, {"private"}, {0.262, 0.005, 0.003}),
                                        H(2, {"198.51.100.2"}, {1.024, 0.903, 0.903})}));

  // The helper would live for 300 s, while the script ends by itself right after printing. It
  // stays in the script's process group, so killing the group has to end it even though the run
  // succeeded. Its process id reaches the test through the file.
  program(
      "p = subprocess.Popen(['sleep', '300'])\n"
      "open('" +
      pidfile +
      "', 'w').write(str(p.pid))\n"
      "print(' 1  203.0.113.7  0.5 ms')\n");
  Trace done = TraceRoute(core::Background(), "203.0.113.7");
  EXPECT_EQ(done.Status, "reached");
  int helper = 0;
  std::ifstream(pidfile) >> helper;
  // Guards the check below: without a process id there would be no such entry in /proc, and the
  // helper would seem to be gone.
  ASSERT_GT(helper, 0);
  // Killed, then reaped by whoever inherited it (a zombie runs nothing).
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    // The stat line starts with the process id, the name in brackets and the state, and "(sleep)"
    // has no blank, so three reads reach the state. A failed read means that the process is gone.
    return !(stat >> pid >> comm >> state) || state == "Z";
  })) << "the trace program's helper "
      << helper << " outlived the run";
}

// An input trace whose status is nonsense and whose flag is false, so a right status in the result
// must have been worked out from the hops.
Trace T(std::string target, std::string tool, std::vector<Hop> hops, std::string failure = "") {
  return Trace{.TargetIP = std::move(target),
               .Tool = std::move(tool),
               .Status = "whatever",
               .Reached = false,
               .Hops = std::move(hops),
               .Failure = std::move(failure)};
}

// An input trace with each field given, for the cases where the incoming status or flag matters or
// must be shown not to.
Trace Raw(std::string target, std::string tool, std::string status, bool reached, std::vector<Hop> hops,
          std::string failure) {
  return Trace{.TargetIP = std::move(target),
               .Tool = std::move(tool),
               .Status = std::move(status),
               .Reached = reached,
               .Hops = std::move(hops),
               .Failure = std::move(failure)};
}

// An expected trace. The flag follows from the status, so an expectation cannot contradict itself.
Trace W(std::string target, std::string tool, std::string status, std::vector<Hop> hops, std::string failure) {
  bool reached = status == "reached";
  return Trace{.TargetIP = std::move(target),
               .Tool = std::move(tool),
               .Status = std::move(status),
               .Reached = reached,
               .Hops = std::move(hops),
               .Failure = std::move(failure)};
}

TEST(SanitizeReport, Cases) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  std::vector<Hop> many;
  // Indices 25 down to 1, out of range at the top and in reverse order, so one input tests both
  // the cap and the sorting.
  for (int i = 25; i >= 1; --i) many.push_back(H(i, {"203.0.113.1"}));
  std::vector<Hop> twenty_sorted;
  for (int i = 1; i <= 20; ++i) twenty_sorted.push_back(H(i, {"203.0.113.1"}));
  struct Case {
    const char* name;
    std::vector<Trace> in;
    std::vector<Trace> want;
  };
  const std::vector<Case> cases = {
      {"cgnat and private targets and hops",
       {T("100.64.3.4", "traceroute", {H(1, {"10.0.0.1", "192.168.1.1", "100.64.3.4"})}),
        T("127.0.0.1", "tracepath", {H(1, {"fe80::1"})})},
       {W("cgnat", "traceroute", "reached", {H(1, {"private", "cgnat"})}, ""),
        W("private", "tracepath", "partial", {H(1, {"private"})}, "")}},
      {"a masked target keeps the run's verdict: partway stays partial",
       {Raw("10.9.3.2", "traceroute", "partial", false, {H(1, {"private"}), H(2, {"private"})}, ""),
        Raw("10.9.3.2", "tracepath", "reached", true, {H(1, {"private"}), H(2, {"private"})}, "")},
       {W("private", "traceroute", "partial", {H(1, {"private"}), H(2, {"private"})}, ""),
        W("private", "tracepath", "reached", {H(1, {"private"}), H(2, {"private"})}, "")}},
      {"a reached flag needs a hop of the target's word",
       {Raw("100.64.0.9", "traceroute", "reached", true, {H(1, {"private"})}, "")},
       {W("cgnat", "traceroute", "partial", {H(1, {"private"})}, "")}},
      {"a mapped public address becomes its IPv4 text",
       {T("::ffff:203.0.113.7", "traceroute", {H(1, {"::ffff:203.0.113.7"})})},
       {W("203.0.113.7", "traceroute", "reached", {H(1, {"203.0.113.7"})}, "")}},
      {"two traces at most, word targets dropped without counting",
       {T("example.com", "traceroute", {}), T("203.0.113.1", "traceroute", {}, "timeout"),
        T("203.0.113.2", "tracert", {}, "no_hops"), T("203.0.113.3", "traceroute", {})},
       {W("203.0.113.1", "traceroute", "failed", {}, "timeout"), W("203.0.113.2", "tracert", "failed", {}, "no_hops")}},
      {"hops capped at twenty, out-of-range indices and repeats dropped, sorted",
       {T("198.51.100.1", "traceroute", many)},
       {W("198.51.100.1", "traceroute", "partial", twenty_sorted, "")}},
      {"addresses: garbage dropped, repeats once, three at most",
       {T("198.51.100.1", "traceroute",
          {H(1, {"bogus", "203.0.113.1", "203.0.113.1", "cgnat", "2001:db8::1", "203.0.113.2"}), H(0, {"x"}),
           H(21, {"203.0.113.1"}), H(2, {"nope"})})},
       {W("198.51.100.1", "traceroute", "partial", {H(1, {"203.0.113.1", "cgnat", "2001:db8::1"}), H(2, {})}, "")}},
      {"round-trip times: NaN, infinities and out of range dropped, three kept",
       {T("198.51.100.1", "traceroute", {H(1, {"203.0.113.1"}, {kNaN, -0.1, kInf, -kInf, 120000.5, 0, 120000, 5, 6})})},
       {W("198.51.100.1", "traceroute", "partial", {H(1, {"203.0.113.1"}, {0, 120000, 5})}, "")}},
      {"unknown tool and failure names",
       {T("198.51.100.1", "mtr", {}, "exploded"), T("198.51.100.2", "", {}, "no_hops")},
       {W("198.51.100.1", "unavailable", "failed", {}, ""), W("198.51.100.2", "unavailable", "failed", {}, "no_hops")}},
      {"a reached trace clears its failure; incoming status and flag ignored",
       {Raw("203.0.113.9", "traceroute", "failed", false, {H(4, {"203.0.113.9"})}, "timeout"),
        Raw("203.0.113.8", "traceroute", "reached", true, {}, "")},
       {W("203.0.113.9", "traceroute", "reached", {H(4, {"203.0.113.9"})}, ""),
        W("203.0.113.8", "traceroute", "failed", {}, "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The foreign schema must be replaced by kReportSchema, not carried over.
    Report got = SanitizeReport({.Schema = "other/v9", .Traces = c.in});
    EXPECT_EQ(got.Schema, kReportSchema);
    EXPECT_EQ(got.Traces, c.want);
    // Sanitising again changes nothing, masked targets included.
    EXPECT_EQ(SanitizeReport(got), got);
  }
}

// Sanitising is idempotent for every report, whatever the input holds.
TEST(SanitizeReport, IdempotentOnRandomReports) {
  // A fixed seed, and the raw generator with a remainder instead of a library distribution, give
  // the same 500 reports on each run and platform.
  std::mt19937 rng(20261216);
  // Holds raw addresses, the words they are masked to, and texts that are neither, so that inputs
  // look partly sanitised already.
  const std::vector<std::string> texts = {"203.0.113.9", "10.0.0.1",    "100.64.1.2", "private", "cgnat",
                                          "fe80::1",     "2001:db8::9", "bogus",      "",        "::ffff:198.51.100.4"};
  const std::vector<std::string> tools = {"traceroute", "tracepath", "tracert", "mtr", "", "unavailable"};
  const std::vector<std::string> failures = {"", "timeout", "no_hops", "exploded", "invalid_target"};
  const std::vector<double> rtts = {-1, 0, 0.5, 120000, 120001, std::numeric_limits<double>::infinity()};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  for (int n = 0; n < 500; ++n) {
    Report r;
    // Zero to three traces, one more than a report may keep.
    for (size_t t = rng() % 4; t > 0; --t) {
      // Reached is left false here, so a true flag can enter the second pass only as a result of
      // the first.
      Trace trace{.TargetIP = pick(texts), .Tool = pick(tools), .Status = "x", .Failure = pick(failures)};
      for (size_t h = rng() % 25; h > 0; --h) {
        // Gives -1 to 21, which covers both sides of the valid range 1 to 20. With up to 24 hops
        // repeated indices are common as well.
        Hop hop{.Index = static_cast<int>(rng() % 23) - 1};
        // Zero to four addresses and times, so the cap of three is exceeded now and then.
        for (size_t a = rng() % 5; a > 0; --a) hop.Addresses.push_back(pick(texts));
        for (size_t k = rng() % 5; k > 0; --k) hop.RTTMS.push_back(pick(rtts));
        trace.Hops.push_back(std::move(hop));
      }
      r.Traces.push_back(std::move(trace));
    }
    Report once = SanitizeReport(r);
    // On failure the input report is printed, since the two sanitised forms alone would not show
    // what led to them.
    ASSERT_EQ(SanitizeReport(once), once) << core::EncodeJSON(ToJSON(r));
    ASSERT_LE(once.Traces.size(), kMaxReportTraces);
    for (const auto& t : once.Traces) {
      ASSERT_LE(t.Hops.size(), static_cast<size_t>(kMaxHops));
      for (const auto& h : t.Hops) {
        for (const auto& a : h.Addresses) {
          auto ip = core::IPAddr::Parse(a);
          // An address may stand in the report only if reporting it again gives the same text.
          // That rules out private and shared addresses, and also the mapped form of a public one.
          ASSERT_TRUE(a == "private" || a == "cgnat" || (ip && reportAddress(*ip) == a)) << a;
        }
      }
    }
  }
}

TEST(ReportJSON, RoundTripAndOmittedKeys) {
  // Covers the optional keys in both states: a hop with a time and a silent one, a trace with hops
  // and no failure, and one with a failure and no hops. The time 0.25 is exact in binary, so
  // rounding cannot disturb the comparison.
  Report r = SanitizeReport({.Traces = {T("203.0.113.9", "traceroute", {H(1, {"private"}, {0.25}), H(2, {})}),
                                        T("198.51.100.1", "tracepath", {}, "timeout")}});
  std::string text = core::EncodeJSON(ToJSON(r));
  EXPECT_NE(text.find("\"timed_out\": true"), std::string::npos) << text;
  // The first trace has an empty failure, which must be left out and not written as an empty
  // string.
  EXPECT_EQ(text.find("\"failure\": \"\""), std::string::npos) << text;
  auto back = ParseReport(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, r);

  // One text for each kind of error: a report that is a list, an object where a list belongs, a
  // string as index, a string as flag, an index beyond int, and broken JSON. The large index is
  // 2^32 + 1, which would come out as a valid 1 if it were simply cut to 32 bits.
  const std::vector<std::string> bad = {"[]",
                                        R"({"traces": {}})",
                                        R"({"traces": [{"hops": [{"index": "1"}]}]})",
                                        R"({"traces": [{"reached": "yes"}]})",
                                        R"({"traces": [{"hops": [{"index": 4294967297}]}]})",
                                        "{"};
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseReport(b).has_value());
  }
  // A null, an unknown key and missing keys are all accepted, in contrast to the wrong types
  // above.
  auto lenient = ParseReport(R"({"schema": null, "extra": 1, "traces": [{"target_ip": "203.0.113.1"}]})");
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->Traces.size(), 1u);
  EXPECT_EQ(lenient->Traces[0].TargetIP, "203.0.113.1");
}

}  // namespace
}  // namespace zanthera::clienttrace

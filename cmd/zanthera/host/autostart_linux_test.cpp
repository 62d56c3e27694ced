// The unit text is checked by the real systemd-analyze verify, which also
// looks up the program it parsed from ExecStart=: a quoting systemd reads
// differently names a file that does not exist and fails the check.

#include "cmd/zanthera/host/autostart_linux.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::TempDir;
using testsupport::WriteAll;

// Runs the real systemd-analyze on one unit file. A non-zero exit comes back as an error, so
// has_value() on the result is systemd's verdict on the text. The deadline of 60 seconds keeps a
// hanging tool from blocking the test run.
core::Result<std::string> Verify(const std::string& unit_file) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(60));
  auto out = core::RunCommand(ctx, core::Command{.argv = {"systemd-analyze", "verify", unit_file}});
  cancel();
  return out;
}

TEST(SystemdUnit, QuotedWordsRoundTripAndVerify) {
  // The skip covers the whole test, so without the tool the plain comparisons of quoted text below
  // do not run either.
  if (core::LookPath("systemd-analyze").empty()) ZA_SKIP_MISSING() << "systemd-analyze is not installed";
  struct Case {
    std::string name, word, quoted;
    bool executable_name;  // systemd refuses programs named with " \ or control bytes
  } cases[] = {
      {"plain", "state", R"("state")", true},
      {"blank", "my state", R"("my state")", true},
      {"double quote", R"(a"b)", R"("a\"b")", false},
      {"backslash", R"(a\b)", R"("a\\b")", false},
      {"percent", "100%", R"("100%%")", true},
      {"dollar", "$HOME${X}", R"("$$HOME$${X}")", true},
      {"newline", "a\nb", R"("a\nb")", false},
      {"carriage return", "a\rb", R"("a\rb")", false},
      {"empty", "", R"("")", true},
      {"all at once", "x \"\\%$\n\ry", R"("x \"\\%%$$\n\ry")", false},
      {"blank percent dollar", " %$ ", R"(" %%$$ ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemdQuote(c.word), c.quoted);

    const std::vector<std::string> args = {"connect", "--foreground", "--state", "/home/u/" + c.word};
    // This program exists only as text and is never created, so the parser is also tried on the
    // words systemd would refuse in a program path, such as one with a double quote.
    const std::string odd_program = "/opt/zanthera" + c.word + "/zanthera";
    EXPECT_EQ(parseSystemdProgram(systemdUnit(odd_program, args)), odd_program);

    TempDir root;
    // Where systemd refuses the word in a program name, the real file is plainly "zanthera" and
    // the word is tested as an argument only. The percent row gives the program "zanthera100%",
    // the backslash row gives "zanthera" with the argument "/home/u/a\b".
    const std::string program = root / ("zanthera" + (c.executable_name ? c.word : ""));
    WriteAll(program, "#!/bin/sh\n");
    // The verification also requires the program to be executable, so without this bit each row
    // would fail for a reason unrelated to quoting.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string unit = systemdUnit(program, args);
    EXPECT_EQ(parseSystemdProgram(unit), program);

    ASSERT_EQ(::mkdir((root / "etc").c_str(), 0755), 0);
    const std::string unit_file = root / "etc/zanthera-tunnel.service";
    WriteAll(unit_file, unit);
    auto verdict = Verify(unit_file);
    // A failure that is not a process exit yields a null pointer here, and the message falls back
    // to the error's own text. The streamed part is evaluated only when the expectation fails, so
    // error() is not touched on a success.
    const auto* failure = verdict ? nullptr : verdict.error().Find<core::ProcessFailure>();
    EXPECT_TRUE(verdict.has_value()) << unit << (failure ? failure->output : verdict.error().Message());

    // The program check agrees with systemd on a program under a directory
    // of that name.
    const std::string odd_dir = root / ("dir-" + c.word);
    ASSERT_EQ(::mkdir(odd_dir.c_str(), 0755), 0);
    const std::string odd = odd_dir + "/zanthera";
    WriteAll(odd, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(odd.c_str(), 0755), 0);
    WriteAll(unit_file, systemdUnit(odd, args));
    // Systemd's verdict and our own check are held to the same column, so a change in either rule
    // shows up as a disagreement. The program's file name is plain here, which proves that the
    // rule covers the directories of the path too.
    EXPECT_EQ(Verify(unit_file).has_value(), c.executable_name);
    EXPECT_EQ(checkSystemdProgram(odd).has_value(), c.executable_name);
  }
}

// Needs no systemd, so these rules are checked on every machine. The literal with \x7f is split in
// two because "b" is a hex digit and would otherwise become part of the escape.
TEST(SystemdUnit, ProgramCheck) {
  struct Case {
    std::string program;
    bool ok;
  } cases[] = {
      {"/usr/local/bin/zanthera", true},
      {"/opt/my tools/100%/$HOME/zanthera", true},
      {"zanthera", false},
      {"", false},
      {"/usr/local/bin/", false},
      {"/opt/a'b/zanthera", false},
      {"/opt/a\"b/zanthera", false},
      {"/opt/a\\b/zanthera", false},
      {"/opt/a\tb/zanthera", false},
      {"/opt/a\x7f"
       "b/zanthera",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = checkSystemdProgram(c.program);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // A refused path counts as the user's error, and the message must show the path quoted, so
      // that a tab or a DEL byte stays visible. The reason after the colon is left open here.
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodeUser);
      EXPECT_TRUE(r.error().Message().starts_with("systemd cannot run a program at " + core::Quote(c.program) + ": "))
          << r.error().Message();
    }
  }
}

TEST(SystemdUnit, Text) {
  // The whole text is compared, so a change to any directive of the unit must be repeated here.
  // The program and its four arguments each get their own pair of quotes.
  EXPECT_EQ(systemdUnit("/usr/local/bin/zanthera", {"connect", "--foreground", "--state", "/root/.zanthera"}),
            "[Unit]\n"
            "Description=Zanthera Tunnel\n"
            "Documentation=https://zanthera.app\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/local/bin/zanthera\" \"connect\" \"--foreground\" \"--state\" \"/root/.zanthera\"\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "TimeoutStopSec=30s\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The program's path is not subject to variable expansion, so "$" stays.
  EXPECT_EQ(parseSystemdProgram(systemdUnit("/opt/a$b/z", {})), "/opt/a$b/z");
  // The round trip above would also pass if writer and parser both doubled the "$". Looking at the
  // raw line proves that a single one is written.
  EXPECT_NE(systemdUnit("/opt/a$b/z", {}).find("ExecStart=\"/opt/a$b/z\"\n"), std::string::npos);
}

// Feeds the parser text that systemdUnit would not write, since an existing unit may have been
// edited by hand. In the escapes row "\\" becomes one backslash, "%%" one percent sign, and the
// unknown "\x" just loses its backslash and leaves "x". The first ExecStart= line decides even
// when it is empty, so "/second" is not returned in any row.
TEST(SystemdUnit, ParseProgram) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"unquoted with arguments", "[Service]\nExecStart=/usr/bin/zanthera connect --foreground\n", "/usr/bin/zanthera"},
      {"unquoted with a tab", "ExecStart=/usr/bin/zanthera\tconnect\n", "/usr/bin/zanthera"},
      {"unquoted alone", "ExecStart=/usr/bin/zanthera", "/usr/bin/zanthera"},
      {"surrounding blanks", "  ExecStart=  \"/usr/bin/zanthera\" \"connect\"  \r\n", "/usr/bin/zanthera"},
      {"unterminated quote", "ExecStart=\"/usr/bin/zanthera connect\n", ""},
      {"trailing backslash", "ExecStart=\"/usr/bin/z\\", ""},
      {"escapes", R"(ExecStart="/a\\b\"c\nd\re%%f\x" "x")", "/a\\b\"c\nd\re%fx"},
      {"second line ignored", "ExecStart=\"/first\"\nExecStart=\"/second\"\n", "/first"},
      {"empty first line wins", "ExecStart=\nExecStart=\"/second\"\n", ""},
      {"blank first line wins", "ExecStart=   \nExecStart=/second\n", ""},
      {"no ExecStart", "[Service]\nType=simple\n# ExecStart=/x\n", ""},
      {"prefix must start the line", "XExecStart=/x\nExecStartPre=/y\n", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSystemdProgram(c.text), c.want);
  }
}

TEST(SystemdUnit, FragmentPath) {
  struct Case {
    std::string name;
    core::Result<std::string> answer;
    std::string want;
  } cases[] = {
      {"loaded", std::string("/etc/systemd/system/zanthera-tunnel.service\n"),
       "/etc/systemd/system/zanthera-tunnel.service"},
      {"unknown unit", std::string("\n"), ""},
      {"systemctl fails", core::Fail("exit status 1"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Keeps a copy of the arguments so that the exact query can be compared afterwards. The
    // override ends with the loop body, so the next row installs its own answer.
    core::ScopedOverride over(systemctl, [&](const std::vector<std::string>& args) {
      asked = args;
      return c.answer;
    });
    // The newline after the path must be trimmed. A failing systemctl gives the same "" as a unit
    // systemd does not know, so callers cannot tell the two apart.
    EXPECT_EQ(systemdFragmentPath(), c.want);
    EXPECT_EQ(asked,
              (std::vector<std::string>{"show", "zanthera-tunnel.service", "--property=FragmentPath", "--value"}));
  }
}

}  // namespace
}  // namespace zanthera::cmd

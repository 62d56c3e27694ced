/*
 * Checks the proxy environment functions against shells modelled as plain maps. Reader exposes a
 * map to the code under test and Apply writes assignments back, so a test can chain Exports, a
 * second Exports and Release as successive prompts would. Tables cover conflicts, ownership,
 * recognition of the program's own proxy values and shell detection. The last test hands rendered
 * code to real shells, so it needs bash, zsh and busybox on the machine.
 */
#include "device/shell/environment.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"

namespace zanthera::clientshell {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

constexpr char kAddress[] = "127.0.0.1:9918";
constexpr char kURL[] = "http://127.0.0.1:9918";
// The second port lets the tests use values that are the program's own but differ from kURL.
const std::vector<uint16_t> kOwnPorts = {9918, 7890};

// Captures the map by reference, so the reader sees later changes and must not outlive the map.
VarReader Reader(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// What a shell holds after it evaluated the assignments.
void Apply(Env& env, const std::vector<Assignment>& assignments) {
  for (const auto& a : assignments) env[a.Name] = a.Value;
}

// Relies on the owned names being the last assignment; the table test checks that order.
std::string Owned(const ExportsResult& r) { return r.assignments.empty() ? "<none>" : r.assignments.back().Value; }

// One table over Exports: what blocks, what becomes owned, how NO_PROXY merges.
TEST(Exports, Table) {
  struct Case {
    std::string name;
    Env env;
    std::string conflict;  // empty: exports
    std::string owned;
    std::string no_proxy;  // NO_PROXY's merged value
  } cases[] = {
      {"clean shell", {}, "", "HTTP_PROXY,http_proxy,HTTPS_PROXY,https_proxy", "localhost,127.0.0.1,::1"},
      {"a foreign ALL_PROXY blocks although it is never written",
       {{"ALL_PROXY", " socks5://10.1.2.3:1080 "}},
       "ALL_PROXY is already set in this shell (socks5://10.1.2.3:1080); Zanthera is leaving it alone",
       "",
       ""},
      {"localhost:7890 is ours and becomes owned",
       {{"HTTPS_PROXY", "http://localhost:7890"}},
       "",
       "HTTP_PROXY,http_proxy,HTTPS_PROXY,https_proxy",
       "localhost,127.0.0.1,::1"},
      {"SOCKS on another port conflicts",
       {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}},
       "HTTPS_PROXY is already set in this shell (socks5://127.0.0.1:1080); Zanthera is leaving it alone",
       "",
       ""},
      {"another host conflicts",
       {{"http_proxy", "http://proxy.corp:3128"}},
       "http_proxy is already set in this shell (http://proxy.corp:3128); Zanthera is leaving it alone",
       "",
       ""},
      {"the user's own exact URL stays the user's",
       {{"HTTPS_PROXY", kURL}},
       "",
       "HTTP_PROXY,http_proxy,https_proxy",
       "localhost,127.0.0.1,::1"},
      {"NO_PROXY merge keeps the user's spelling",
       {{"NO_PROXY", " LOCALHOST, example.com,,Example.com ,::1"}},
       "",
       "HTTP_PROXY,http_proxy,HTTPS_PROXY,https_proxy",
       "LOCALHOST,example.com,::1,127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exports(kAddress, kOwnPorts, Reader(c.env));
    EXPECT_EQ(r.conflict, c.conflict);
    if (!c.conflict.empty()) {
      EXPECT_TRUE(r.assignments.empty());
      continue;
    }
    // An assertion rather than an expectation, because the indexed reads below need all eight
    // entries.
    ASSERT_EQ(r.assignments.size(), 8u);
    std::vector<std::string> names;
    for (const auto& a : r.assignments) names.push_back(a.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                               "no_proxy", "ZANTHERA_SHELL_PROXY_URL", "ZANTHERA_SHELL_PROXY_VARS"}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.assignments[i].Value, kURL);
    EXPECT_EQ(r.assignments[4].Value, c.no_proxy);
    // No case sets the lower-case variable, so it gets just the defaults even where NO_PROXY has
    // entries: the two are merged separately.
    EXPECT_EQ(r.assignments[5].Value, "localhost,127.0.0.1,::1");
    EXPECT_EQ(r.assignments[6].Value, kURL);
    EXPECT_EQ(Owned(r), c.owned);
  }
}

// Refreshes in one shell are stable, and Release clears only what is still
// the program's.
TEST(Exports, RefreshAndRelease) {
  Env shell;
  // Exports finishes reading the map before Apply changes it. The next call then sees the recorded
  // URL and the owned names, as a second prompt would.
  Apply(shell, Exports(kAddress, kOwnPorts, Reader(shell)).assignments);
  auto again = Exports(kAddress, kOwnPorts, Reader(shell));
  EXPECT_EQ(Owned(again), "HTTP_PROXY,http_proxy,HTTPS_PROXY,https_proxy");
  EXPECT_EQ(Release(Kind::kBash, Reader(shell)),
            "unset HTTP_PROXY\nunset http_proxy\nunset HTTPS_PROXY\nunset https_proxy\n"
            "unset ZANTHERA_SHELL_PROXY_URL\nunset ZANTHERA_SHELL_PROXY_VARS\n");

  // The user's own exact URL survives the release.
  Env users{{"HTTPS_PROXY", kURL}};
  Apply(users, Exports(kAddress, kOwnPorts, Reader(users)).assignments);
  // The second round matters: the URL is now recorded, so HTTPS_PROXY stays the user's only
  // because the stored list omits it.
  Apply(users, Exports(kAddress, kOwnPorts, Reader(users)).assignments);
  EXPECT_EQ(users["ZANTHERA_SHELL_PROXY_VARS"], "HTTP_PROXY,http_proxy,https_proxy");
  EXPECT_EQ(Release(Kind::kBash, Reader(users)),
            "unset HTTP_PROXY\nunset http_proxy\nunset https_proxy\n"
            "unset ZANTHERA_SHELL_PROXY_URL\nunset ZANTHERA_SHELL_PROXY_VARS\n");

  // The value equals the program's URL, but with no URL recorded Release emits nothing. The
  // temporary map lives until the end of the full expression, long enough for the reader.
  EXPECT_EQ(Release(Kind::kBash, Reader(Env{{"HTTPS_PROXY", kURL}})), "");
  // Every proxy variable changed by the user since: only the bookkeeping.
  for (auto name : kManagedProxyVars) shell[std::string(name)] = "http://127.0.0.1:7890";
  // Port 7890 is also one of the program's own, yet the variables are left alone: Release compares
  // with the recorded URL, not with the port list.
  EXPECT_EQ(Release(Kind::kBash, Reader(shell)), "unset ZANTHERA_SHELL_PROXY_URL\nunset ZANTHERA_SHELL_PROXY_VARS\n");
  EXPECT_EQ(Release(Kind::kPowerShell, Reader(shell)),
            "Remove-Item Env:\\ZANTHERA_SHELL_PROXY_URL -ErrorAction SilentlyContinue\n"
            "Remove-Item Env:\\ZANTHERA_SHELL_PROXY_VARS -ErrorAction SilentlyContinue\n");
}

// Covers each route through the parsing: the plain loopback form, bare host and port, and URLs
// with credentials or a path, which go to libcurl. "LOCALHOST" fails because hosts are compared by
// exact case, and "2130706433" because it contains no loopback name, whatever address a parser
// would make of it.
TEST(Exports, OwnProxyValues) {
  struct Case {
    std::string value;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:9918", true},
      {"127.0.0.1:9918", true},
      {"localhost:7890", true},
      {"[::1]:9918", true},
      {"http://[::1]:7890/", true},
      {"socks5h://localhost:9918", true},
      {"http://user:pw@127.0.0.1:9918", true},
      {"http://127.0.0.1", false},
      {"http://LOCALHOST:9918", false},
      {"http://127.0.0.1:9919", false},
      {"http://10.0.0.1:9918", false},
      {"garbage", false},
      {"", false},
      {"HTTP://localhost:7890/", true},
      {"http://127.0.0.1:9918/path?q=1", true},
      {"http://127.0.0.1:99181", false},
      {"http://127.0.0.1:65536", false},
      {"http://2130706433:9918", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isManagedProxyURL(c.value, kOwnPorts), c.own);
  }
}

// ParseKind takes a typed word in any case, whereas DetectKind takes a path and matches its last
// element exactly. On "windows" the path is ignored, so even fish gives PowerShell.
TEST(Kinds, ParseAndDetect) {
  EXPECT_EQ(ParseKind(" ZSH "), Kind::kZsh);
  EXPECT_EQ(ParseKind("bash"), Kind::kBash);
  EXPECT_EQ(ParseKind("pwsh"), Kind::kPowerShell);
  EXPECT_EQ(ParseKind("PowerShell"), Kind::kPowerShell);
  EXPECT_EQ(ParseKind("fish"), std::nullopt);
  struct Case {
    std::string os, shell;
    std::optional<Kind> kind;
  } cases[] = {
      {"linux", "/bin/sh", Kind::kBash},
      {"linux", "-bash", Kind::kBash},
      {"linux", " /usr/bin/zsh ", Kind::kZsh},
      {"linux", "-zsh", Kind::kZsh},
      {"linux", "/usr/bin/fish", std::nullopt},
      {"linux", "/bin/dash", std::nullopt},
      {"linux", "", std::nullopt},
      {"windows", "/usr/bin/fish", Kind::kPowerShell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    EXPECT_EQ(DetectKind(c.os, c.shell), c.kind);
  }
}

// Covers a two-line comment, an empty one and a quote inside a value in both dialects.
TEST(Render, CommentsAndQuoting) {
  std::vector<Assignment> a = {{"ZA_A", "a'b"}, {"ZA_B", "plain"}};
  EXPECT_EQ(Render(Kind::kBash, a, "first\nsecond"), "# first\n# second\nexport ZA_A='a'\\''b'\nexport ZA_B='plain'\n");
  EXPECT_EQ(Render(Kind::kPowerShell, a, ""), "$env:ZA_A = 'a''b'\n$env:ZA_B = 'plain'\n");
  // Dollar sign, backtick and backslash must pass unchanged, as PowerShell expands nothing between
  // single quotes.
  EXPECT_EQ(Render(Kind::kPowerShell, {{"ZA_C", "$HOME`n\\"}}, "x"), "# x\n$env:ZA_C = '$HOME`n\\'\n");
}

// The POSIX form survives real shells byte for byte.
TEST(Render, RealShellsReadBackEveryByte) {
  // Holds what a shell could alter: a quote, a variable reference, a backslash, a backtick, double
  // quotes, a newline and spaces.
  const std::string value = "a'b $HOME \\ ` \"q\" \n end";
  const std::string code = Render(Kind::kBash, {{"ZA_Q", value}}, "a comment\nover two lines");
  const std::vector<std::vector<std::string>> shells = {
      {"bash", "--norc", "--noprofile", "-c"}, {"zsh", "-f", "-c"}, {"busybox", "sh", "-c"}};
  // Each argv is a copy, so the script can be appended as the argument of its trailing "-c"
  // without touching the table.
  for (auto argv : shells) {
    SCOPED_TRACE(argv[0]);
    // printf with '%s' adds no newline, and the double quotes prevent word splitting, so the
    // output can be compared with the value directly.
    argv.push_back(code + "printf '%s' \"$ZA_Q\"");
    auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
    // A shell that cannot be run ends the test here, before its output is read and before the
    // remaining shells are tried.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, value);
  }
}

}  // namespace
}  // namespace zanthera::clientshell

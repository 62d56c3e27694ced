/*
 * Checks the managed block from its text up to its effect on real files. The generated text is
 * compared with fixed copies and then sourced by real bash and zsh, where a small script in place
 * of the program records its arguments. Parsing and composing are tested on plain strings. The
 * remaining tests run Ensure, Remove and Installed in temporary directories through a writer that
 * counts its calls, so they can tell a rewritten file from an untouched one.
 */
#include "device/shell/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientshell {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

// A writer that counts its calls and writes the file as a whole.
struct CountingWriter {
  // Adds up over the writers made by Fn, so a test can show that a call wrote nothing.
  int calls = 0;
  // The returned function holds `this`, so the CountingWriter must outlive it.
  Writer Fn() {
    return [this](const std::string& path, std::string_view data, mode_t mode) -> core::Result<void> {
      ++calls;
      // The temporary stands beside the target, because rename cannot cross file systems.
      std::string tmp = path + ".w";
      {
        // The inner scope closes the stream, so the data is flushed before the rename puts the
        // file in place.
        std::ofstream out(tmp, std::ios::binary);
        out << data;
      }
      ::chmod(tmp.c_str(), mode);
      if (::rename(tmp.c_str(), path.c_str()) != 0) return core::Fail("rename failed");
      return core::Ok();
    };
  }
};

// stat follows links, so for a link this is the mode of its target.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The managed blocks, byte for byte.
constexpr char kZshGolden[] = R"G(# >>> zanthera shell proxy >>>
# Managed by Zanthera; edits are overwritten. Remove it with `zanthera shell-proxy off`.
_zanthera_proxy_refresh() {
  if [ -x '/opt/za/zanthera' ]; then
    eval "$('/opt/za/zanthera' shell-proxy env --shell zsh --state '/home/u/.zanthera')"
  fi
}
_zanthera_proxy_refresh
typeset -ga precmd_functions
if (( ! ${precmd_functions[(Ie)_zanthera_proxy_refresh]} )); then
  precmd_functions+=(_zanthera_proxy_refresh)
fi
# <<< zanthera shell proxy <<<)G";
// A single quote cannot stand inside a single-quoted shell string, so it's written as '\'': close,
// escaped quote, reopen. There is no --state because the test passes no directory. The G delimiter
// is needed as the text contains )" itself, which would end a plain raw string.
constexpr char kBashGolden[] = R"G(# >>> zanthera shell proxy >>>
# Managed by Zanthera; edits are overwritten. Remove it with `zanthera shell-proxy off`.
_zanthera_proxy_refresh() {
  if [ -x '/opt/it'\''s/zanthera' ]; then
    eval "$('/opt/it'\''s/zanthera' shell-proxy env --shell bash)"
  fi
}
_zanthera_proxy_refresh
if [[ $(declare -p PROMPT_COMMAND 2>/dev/null) == 'declare -a '* ]]; then
  if [[ " ${PROMPT_COMMAND[*]} " != *' _zanthera_proxy_refresh '* ]]; then
    PROMPT_COMMAND=(_zanthera_proxy_refresh "${PROMPT_COMMAND[@]}")
  fi
elif [[ ${PROMPT_COMMAND-} != *'_zanthera_proxy_refresh'* ]]; then
  PROMPT_COMMAND="_zanthera_proxy_refresh${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
fi
# <<< zanthera shell proxy <<<)G";
// PowerShell escapes a single quote by doubling it, so it's becomes it''s.
constexpr char kPowerShellGolden[] = R"G(# >>> zanthera shell proxy >>>
# Managed by Zanthera; edits are overwritten. Remove it with `zanthera shell-proxy off`.
function global:Invoke-ZantheraProxyRefresh {
  if (Test-Path -LiteralPath '/opt/it''s/zanthera') {
    & '/opt/it''s/zanthera' shell-proxy env --shell powershell --state '/home/u/.zanthera' | Out-String | Invoke-Expression
  }
}
if (-not (Test-Path Variable:global:ZantheraPreviousPrompt)) {
  $global:ZantheraPreviousPrompt = (Get-Command prompt).ScriptBlock
  function global:prompt { Invoke-ZantheraProxyRefresh; & $global:ZantheraPreviousPrompt }
}
Invoke-ZantheraProxyRefresh
# <<< zanthera shell proxy <<<)G";

// Between them the three cases cover each dialect, a path with and without a quote, and a block
// with and without --state.
TEST(Block, Goldens) {
  EXPECT_EQ(Block(Kind::kZsh, "/opt/za/zanthera", "/home/u/.zanthera"), kZshGolden);
  EXPECT_EQ(Block(Kind::kBash, "/opt/it's/zanthera"), kBashGolden);
  EXPECT_EQ(Block(Kind::kPowerShell, "/opt/it's/zanthera", "/home/u/.zanthera"), kPowerShellGolden);
}

// Real shells source the block: the program (a stand-in whose path has a
// single quote) runs, and sourcing twice registers the hook once.
class BlockInShells : public ::testing::Test {
 protected:
  // The script prints an export line holding its own arguments. The block evaluates that line, so
  // ZA_SEEN in the shell shows exactly how the program was called. The execute bit matters, since
  // the block tests for it with -x.
  void SetUp() override {
    fs::create_directories(tmp_ / "it's");
    WriteAll(program_, "#!/bin/sh\necho \"export ZA_SEEN='$*'\"\n");
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
  }
  // Writes `rc` as the start-up file in the temporary directory and returns the shell's output.
  // HOME leads bash there and ZDOTDIR leads zsh, so neither reads the start-up files of the
  // account running the test.
  std::string Run(const std::string& rc_name, const std::string& rc, std::vector<std::string> argv) {
    WriteAll(tmp_ / rc_name, rc);
    auto out = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = std::move(argv),
                      .env = std::vector<std::string>{"HOME=" + tmp_.Path(), "ZDOTDIR=" + tmp_.Path(),
                                                      "PATH=/usr/bin:/bin", "TERM=dumb"},
                      .stdout_only = true});
    // EXPECT rather than ASSERT, since an ASSERT cannot leave a function that returns a value; a
    // failed run gives an empty string.
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  }
  testsupport::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string program_ = tmp_ / "it's/zanthera";
};

TEST_F(BlockInShells, BashHooksOnceInBothForms) {
  WriteAll(tmp_ / "block", Block(Kind::kBash, program_, "/s d") + "\n");
  // Reading the block twice is what tests its guards against a second hook.
  const std::string twice = ". \"$HOME/block\"\n. \"$HOME/block\"\n";
  // With -i bash reads .bashrc, and with -c it exits without showing a prompt. ZA_SEEN is
  // therefore set by the block's direct call, not by the hook.
  EXPECT_EQ(
      Run(".bashrc", "PROMPT_COMMAND='echo hi'\n" + twice,
          {"bash", "-i", "-c", "declare -p PROMPT_COMMAND; echo \"$ZA_SEEN\""}),
      "declare -- PROMPT_COMMAND=\"_zanthera_proxy_refresh; echo hi\"\nshell-proxy env --shell bash --state /s d\n");
  // An existing array stays an array, with the refresh placed before the user's own entry.
  EXPECT_EQ(Run(".bashrc", "PROMPT_COMMAND=(echo)\n" + twice, {"bash", "-i", "-c", "declare -p PROMPT_COMMAND"}),
            "declare -a PROMPT_COMMAND=([0]=\"_zanthera_proxy_refresh\" [1]=\"echo\")\n");
  // With the variable unset at first, the result has no "; " after the function name.
  EXPECT_EQ(Run(".bashrc", twice, {"bash", "-i", "-c", "declare -p PROMPT_COMMAND"}),
            "declare -- PROMPT_COMMAND=\"_zanthera_proxy_refresh\"\n");
}

TEST_F(BlockInShells, ZshHooksOnce) {
  WriteAll(tmp_ / "block", Block(Kind::kZsh, program_) + "\n");
  // print -l puts each array element on its own line, so a second registration would show as a
  // second line.
  EXPECT_EQ(Run(".zshrc", ". \"$HOME/block\"\n. \"$HOME/block\"\n",
                {"zsh", "-i", "-c", "print -l $precmd_functions; print -r -- $ZA_SEEN"}),
            "_zanthera_proxy_refresh\nshell-proxy env --shell zsh\n");
}

TEST_F(BlockInShells, AMissingProgramDoesNothing) {
  // The path does not exist, so the -x test fails, nothing is evaluated and ZA_SEEN stays unset.
  WriteAll(tmp_ / "block", Block(Kind::kBash, tmp_ / "gone") + "\n");
  EXPECT_EQ(Run(".bashrc", ". \"$HOME/block\"\n", {"bash", "-i", "-c", "echo \"[$ZA_SEEN]\""}), "[]\n");
}

TEST(Parse, Table) {
  const std::string b = kBeginMarker, e = kEndMarker;
  struct Case {
    std::string name, content;
    bool found;
    // The newline next to the block belongs to neither side: "a\n" ahead of it gives `before` as
    // "a". A CR is kept, so "a\r\n" gives "a\r".
    std::string before, block, after;
  } cases[] = {
      {"no block", "a\nb\n", false, "a\nb\n", "", ""},
      {"plain", "a\n" + b + "\nx\n" + e + "\nz\n", true, "a", b + "\nx\n" + e, "z\n"},
      {"leading blanks and a trailing CR", "a\r\n  " + b + "\r\nx\r\n\t" + e + "\r\n", true, "a\r",
       "  " + b + "\r\nx\r\n\t" + e + "\r", ""},
      {"an end before the begin is text", e + "\n" + b + "\n" + e, true, e, b + "\n" + e, ""},
      {"only an end marker", e + "\n", false, e + "\n", "", ""},
      {"a second begin belongs to the block", b + "\n" + b + "\n" + e, true, "", b + "\n" + b + "\n" + e, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = detail::parse("/h/.bashrc", c.content);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->found, c.found);
    EXPECT_EQ(p->before, c.before);
    EXPECT_EQ(p->block, c.block);
    EXPECT_EQ(p->after, c.after);
  }
  // The begin marker is present but the end marker is not, which must be a failure and not a block
  // running to the end of the file.
  auto open = detail::parse("/h/.bashrc", "a\n" + b + "\nx\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(domain::CodeOf(open.error()), 2);
  // Text() includes the hint in parentheses after the message, so this pins both.
  EXPECT_EQ(domain::Find(open.error())->Text(),
            "/h/.bashrc has a Zanthera block whose end marker is missing (restore the line `# <<< zanthera shell "
            "proxy <<<` after it, or delete the block by hand, then run this again)");
}

// The cases cover a surplus of blank lines, an empty middle part, nothing but newlines, and a
// block alone. The third must give an empty string, because Remove decides by it whether to delete
// the file.
TEST(Compose, Paragraphs) {
  EXPECT_EQ(detail::compose("line\n\n\n", "B", ""), "line\n\nB\n");
  EXPECT_EQ(detail::compose("\n\na", "", "\nb\n"), "a\n\nb\n");
  EXPECT_EQ(detail::compose("\n", "", "\n\n"), "");
  EXPECT_EQ(detail::compose("", "B", ""), "B\n");
}

TEST(Ensure, WritesOnceAndKeepsTheFile) {
  testsupport::TempDir tmp;
  // The directory "home" does not exist yet, so the first Ensure has to create it.
  const std::string rc = tmp / "home/.bashrc";
  CountingWriter w;
  const std::string block = Block(Kind::kBash, "/usr/bin/zanthera");
  // A new file in a missing directory: 0644, the directory 0700.
  ASSERT_EQ(Ensure(rc, block, w.Fn()).value(), true);
  EXPECT_EQ(ReadAll(rc), block + "\n");
  EXPECT_EQ(ModeOf(rc), 0644u);
  EXPECT_EQ(ModeOf(tmp / "home"), 0700u);
  // The same block again: nothing written, the modification time kept.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  // Sets the time far into the past, so a rewrite would show as a much later one.
  ASSERT_EQ(::utimensat(AT_FDCWD, rc.c_str(), old, 0), 0);
  ASSERT_EQ(Ensure(rc, block, w.Fn()).value(), false);
  // Still the one call from the first Ensure.
  EXPECT_EQ(w.calls, 1);
  struct stat st {};
  ASSERT_EQ(::stat(rc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(Installed(rc).value(), true);

  // An existing file keeps its mode; text before and after stays in place.
  WriteAll(rc, "line\n\n\n");
  // Differs from the 0644 of new files, so the check below can tell a kept mode from the default.
  ASSERT_EQ(::chmod(rc.c_str(), 0600), 0);
  ASSERT_EQ(Ensure(rc, block, w.Fn()).value(), true);
  EXPECT_EQ(ReadAll(rc), "line\n\n" + block + "\n");
  EXPECT_EQ(ModeOf(rc), 0600u);
  // An outdated block between two lines, with no blank lines around it and no newline at the end.
  // The replacement stays in the middle and gains an empty line on each side, and the file gains a
  // final newline.
  WriteAll(rc, "top\n" + std::string(kBeginMarker) + "\nold\n" + kEndMarker + "\nbottom");
  ASSERT_EQ(Ensure(rc, block, w.Fn()).value(), true);
  EXPECT_EQ(ReadAll(rc), "top\n\n" + block + "\n\nbottom\n");

  // The file does not exist either, but the writer is tested first, so this is the error reported.
  auto no_writer = Ensure(tmp / "other", block, nullptr);
  ASSERT_FALSE(no_writer);
  EXPECT_EQ(no_writer.error().Message(), "managed shell block has no atomic writer");
  EXPECT_EQ(domain::CodeOf(no_writer.error()), 5);

  // A missing end marker is never repaired.
  const std::string broken = "x\n" + std::string(kBeginMarker) + "\n";
  WriteAll(rc, broken);
  // The three calls fail alike because they share the same parsing, and the file must keep its
  // bytes after all of them.
  EXPECT_EQ(domain::CodeOf(Ensure(rc, block, w.Fn()).error()), 2);
  EXPECT_EQ(domain::CodeOf(Remove(rc, w.Fn()).error()), 2);
  EXPECT_EQ(domain::CodeOf(Installed(rc).error()), 2);
  EXPECT_EQ(ReadAll(rc), broken);
}

TEST(Remove, DeletesABlockOnlyFileAndEmptiesALinkedOne) {
  testsupport::TempDir tmp;
  CountingWriter w;
  const std::string block = Block(Kind::kZsh, "/usr/bin/zanthera");
  const std::string rc = tmp / ".zshrc";
  // Only newlines surround the block, so nothing is left once it is taken out. The file is then
  // unlinked directly, which is why the writer's count stays at 0.
  WriteAll(rc, "\n\n" + block + "\n\n");
  ASSERT_EQ(Remove(rc, w.Fn()).value(), true);
  EXPECT_FALSE(fs::exists(rc));
  EXPECT_EQ(w.calls, 0);
  // Nothing to remove needs no writer.
  EXPECT_EQ(Remove(rc, nullptr).value(), false);
  EXPECT_EQ(Installed(rc).value(), false);

  const std::string target = tmp / "dotfiles-zshrc";
  WriteAll(target, block + "\n");
  // The name is free again, as the first Remove deleted the file.
  fs::create_symlink(target, rc);
  // The remaining text is empty here too, but the path is a link, so the target is emptied and
  // both names survive.
  ASSERT_EQ(Remove(rc, w.Fn()).value(), true);
  EXPECT_TRUE(fs::is_symlink(rc));
  EXPECT_EQ(ReadAll(target), "");

  WriteAll(target, "keep\n\n" + block + "\n");
  // The block is found through the link and already matches, so nothing is written before the
  // Remove.
  ASSERT_EQ(Ensure(rc, block, w.Fn()).value(), false);
  ASSERT_EQ(Remove(rc, w.Fn()).value(), true);
  EXPECT_EQ(ReadAll(target), "keep\n");
  // The writer renames over the path it is given. Had that been the link's own path, the link
  // would now be a regular file.
  EXPECT_TRUE(fs::is_symlink(rc));
}

TEST(Resolve, LinksAndOddFiles) {
  testsupport::TempDir tmp;
  CountingWriter w;
  const std::string rc = tmp / ".bashrc";
  fs::create_symlink(tmp / "nowhere", rc);
  // The block text is arbitrary, since resolving the link fails before it is used.
  auto dangling = Ensure(rc, "B", w.Fn());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(domain::Find(dangling.error())->Text(),
            rc + " is a symlink that cannot be followed: no such file or directory (point it at an existing file or "
                 "remove the link, then run this again)");
  // mkfifo fails on a name that exists, so the link has to go first.
  fs::remove(rc);
  ASSERT_EQ(::mkfifo(rc.c_str(), 0644), 0);
  // No owner is passed, so the ownership checks are skipped and the type test on the open file
  // must catch the FIFO. Nothing ever writes to it, so a blocking open would hang the test here.
  auto fifo = Installed(rc);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "read " + rc + ": not a regular file");
  EXPECT_EQ(w.calls, 0);
}

TEST(ProfilePath, PerDialect) {
  EXPECT_EQ(ProfilePath(Kind::kZsh, "linux", "/home/u").value(), "/home/u/.zshrc");
  // The trailing slash would give "/home/u//.bashrc" if the joined path were not cleaned.
  EXPECT_EQ(ProfilePath(Kind::kBash, "linux", "/home/u/").value(), "/home/u/.bashrc");
  EXPECT_EQ(ProfilePath(Kind::kBash, "darwin", "/Users/u").value(), "/Users/u/.bash_profile");
  EXPECT_EQ(ProfilePath(Kind::kBash, "linux", "").error().Message(),
            "cannot resolve a home directory for the shell startup file");
  EXPECT_EQ(ProfilePath(Kind::kPowerShell, "linux", "/home/u").error().Message(),
            "no startup file is known for powershell");
}

}  // namespace
}  // namespace zanthera::clientshell

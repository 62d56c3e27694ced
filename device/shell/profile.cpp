/*
 * Installs, finds and removes one marked block of shell code in a start-up file. Ensure, Remove
 * and Installed share one path: Locate resolves a symbolic link, checks ownership, reads the
 * target and splits its text into the parts before, inside and after the block. Ensure and Remove
 * then rebuild the text with detail::compose and hand it to the caller's writer together with the
 * file's permission bits. Block only generates text, and its result must match what detail::parse
 * cuts out byte for byte, or Ensure rewrites the file each time. Nothing is kept between calls.
 */
#include "device/shell/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/path.h"
#include "core/unique_fd.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientshell {

namespace {

using core::Fail;
using core::Result;

// Start-up files are small; a larger one is refused rather than cut.
constexpr size_t kProfileLimit = 4 << 20;
// Reaches the writer through Content::mode when there is no file yet to take the bits from.
constexpr mode_t kNewFileMode = 0644;
constexpr auto kStaleWriteAge = std::chrono::minutes(1);

domain::Error Platform(std::string msg) { return domain::New(domain::kCodePlatform, std::move(msg)); }

// Splits at each newline into views of `content`, which must outlive them. The piece after the
// last newline counts too, so "a\nb\n" gives "a", "b" and "", and empty content gives one empty
// line. That lets JoinLines restore the exact bytes.
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = content.find('\n');
    out.push_back(content.substr(0, at));
    if (at == std::string_view::npos) return out;
    content.remove_prefix(at + 1);
  }
}

// Joins the half-open range [from, to) and puts no newline after the last line; an empty range
// gives an empty string.
std::string JoinLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Lets a marker match when it is indented or ends in a CR, as in a file with CRLF line ends.
std::string_view TrimMarker(std::string_view line) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto first = line.find_first_not_of(kBlank);
  // A blank line must leave here: substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kBlank) - first + 1);
}

// The file a start-up path stands for: the path itself, or the target of a
// symbolic link there.
struct Resolved {
  std::string path;
  // Remove reads this to choose between deleting the file and emptying it.
  bool followed = false;
};

// A missing path is a success, since Ensure may create the file and the other callers treat it as
// empty.
Result<Resolved> resolveProfile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Resolved{path, false};
    return Fail(Platform(fmt::format("inspect {}: {}", path, core::ErrnoText(errno))));
  }
  // Only a link in the last component is resolved; links among the directories stay in the path as
  // given.
  if (!S_ISLNK(st.st_mode)) return Resolved{path, false};
  char buf[PATH_MAX];
  // Follows the whole chain of links and needs the final target to exist, so a dangling link fails
  // here instead of creating a file somewhere else.
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Fail(Platform(fmt::format("{} is a symlink that cannot be followed: {}", path, core::ErrnoText(errno)))
                    .WithHint("point it at an existing file or remove the link, then run this again"));
  }
  return Resolved{buf, true};
}

// As root for another user: the file and its directory must be that user's,
// and the file a plain one with a single link.
Result<void> CheckOwner(const std::string& path, const Resolved& r, std::optional<uid_t> owner) {
  if (!owner) return core::Ok();
  // Worded so that each refusal reads on from it: "/h/.bashrc leads to /h/rc, which" plus " is not
  // a regular file".
  const std::string shown = r.path == path ? r.path : path + " leads to " + r.path + ", which";
  auto refuse = [&](std::string msg) {
    return Fail(Platform(std::move(msg))
                    .WithHint("as root, Zanthera changes only start-up files of the user it runs for; make the file "
                              "that user's own, or run the command as that user"));
  };
  struct stat st {};
  // lstat, so that a link now standing at the resolved path is seen as a link and refused as not
  // regular. A file that does not exist yet leaves only the directory to check.
  if (::lstat(r.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse(shown + " is not a regular file");
    if (st.st_nlink != 1) return refuse(fmt::format("{} has {} hard links", shown, st.st_nlink));
    if (st.st_uid != *owner) return refuse(shown + " is not owned by the invoking user");
  }
  const std::string dir = core::SplitPath(r.path).first;
  // stat follows a link here, so the owner compared is that of the real directory.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid != *owner) {
    return refuse(fmt::format("the directory of {} ({}) is not owned by the invoking user", r.path, dir));
  }
  return core::Ok();
}

struct Content {
  std::string data;
  mode_t mode = kNewFileMode;
};

// A missing file reads as empty text with the default mode, so callers need no separate case for
// it. The path is already resolved, and O_NOFOLLOW makes the open fail if a link has taken the
// file's place since.
Result<Content> readProfile(const std::string& path) {
  // Non-blocking until the type is known: a FIFO there must not hang us.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return Content{};
    return Fail(Platform(fmt::format("read {}: {}", path, core::ErrnoText(errno))));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type, size and mode belong to the very
  // file that is read.
  if (::fstat(fd.fd, &st) != 0) return Fail(Platform(fmt::format("read {}: {}", path, core::ErrnoText(errno))));
  if (!S_ISREG(st.st_mode)) return Fail(Platform(fmt::format("read {}: not a regular file", path)));
  if (static_cast<size_t>(st.st_size) > kProfileLimit) {
    return Fail(Platform(fmt::format("read {}: file is larger than {} bytes", path, kProfileLimit)));
  }
  Content out;
  // Keeps the nine permission bits only; set-id and sticky bits are not passed on to the writer.
  out.mode = st.st_mode & 0777;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Platform(fmt::format("read {}: {}", path, core::ErrnoText(errno))));
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    // Checked again while reading because the file can grow after fstat. Exactly 4194304 bytes
    // still pass; one more fails.
    if (out.data.size() > kProfileLimit) {
      return Fail(Platform(fmt::format("read {}: file is larger than {} bytes", path, kProfileLimit)));
    }
  }
  return out;
}

// mkdir -p with 0700 for what is missing.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return core::Ok();
  auto parent = core::SplitPath(dir).first;
  // Parents come first, because mkdir creates one level only. The comparison ends the recursion at
  // a path that is its own parent.
  if (parent != dir) ZA_RETURN_IF_ERROR(MakeDirs(parent));
  // EEXIST is fine: another process may have created the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Platform(fmt::format("create {}: {}", dir, core::ErrnoText(errno))));
  }
  return core::Ok();
}

struct Located {
  Resolved resolved;
  Content content;
  detail::Parsed parts;
};

// The order matters: the link is resolved first so that the owner check and the read concern the
// same target, and the check comes before the read so that a refused file is never opened. Read
// errors therefore name the target, not the link.
Result<Located> Locate(const std::string& path, std::optional<uid_t> owner) {
  ZA_ASSIGN_OR_RETURN(Resolved r, resolveProfile(path));
  ZA_RETURN_IF_ERROR(CheckOwner(path, r, owner));
  ZA_ASSIGN_OR_RETURN(Content c, readProfile(r.path));
  ZA_ASSIGN_OR_RETURN(detail::Parsed p, detail::parse(r.path, c.data));
  return Located{std::move(r), std::move(c), std::move(p)};
}

constexpr char kNoWriter[] = "managed shell block has no atomic writer";
constexpr char kManagedLine[] =
    "# Managed by Zanthera; edits are overwritten. Remove it with `zanthera shell-proxy off`.";

// An atomic write of a start-up file that was killed leaves its temporary
// beside the file (".bashrc" gets "..bashrc.tmp-<hex>"); the next write
// sweeps those older than a minute, and only those: the directory is the
// user's home, full of other programs' files.
void RemoveStaleWrites(const std::string& path) {
  // Sweeping is a side task: failing to open the directory or to delete a leftover does not fail
  // Ensure or Remove.
  auto parent = securefile::OpenParent(path);
  if (!parent) return;
  (void)securefile::RemoveStaleTemporaries(parent->dir.fd, std::chrono::system_clock::now(), kStaleWriteAge,
                                           parent->base);
}

}  // namespace

namespace detail {

// Takes the first begin marker and the first end marker after it. With five lines a, begin, x,
// end, z, `begin` is 1 and the end is found at 3, so the parts are lines [0,1), [1,4) and [4,5).
// The newlines between the parts are dropped; compose supplies new ones.
Result<Parsed> parse(const std::string& path, std::string_view content) {
  auto lines = Lines(content);
  size_t begin = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TrimMarker(lines[i]) == kBeginMarker) {
      begin = i;
      break;
    }
  }
  // lines.size() means no begin marker was seen. The whole text is then `before`, including any
  // stray end marker.
  if (begin == lines.size()) return Parsed{std::string(content), "", "", false};
  for (size_t i = begin + 1; i < lines.size(); ++i) {
    if (TrimMarker(lines[i]) == kEndMarker) {
      // The block keeps its lines untrimmed, so one with added indentation or CRs differs from the
      // generated text and Ensure replaces it.
      return Parsed{JoinLines(lines, 0, begin), JoinLines(lines, begin, i + 1), JoinLines(lines, i + 1, lines.size()),
                    true};
    }
  }
  // Without an end marker nothing tells the block from the user's own lines after it, so no end is
  // guessed.
  return Fail(domain::New(domain::kCodeUser, path + " has a Zanthera block whose end marker is missing")
                  .WithHint(std::string("restore the line `") + kEndMarker +
                            "` after it, or delete the block by hand, then run this again"));
}

// Strips newlines at the edges of each part, not blank lines inside it or other white space.
// "a\n\n\n", "B" and "c" give "a\n\nB\n\nc\n".
std::string compose(std::string_view before, std::string_view block, std::string_view after) {
  std::string out;
  for (std::string_view part : {before, block, after}) {
    while (!part.empty() && part.front() == '\n') part.remove_prefix(1);
    while (!part.empty() && part.back() == '\n') part.remove_suffix(1);
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace detail

Result<std::string> ProfilePath(Kind kind, std::string_view os, std::string_view home) {
  if (home.empty()) return Fail(Platform("cannot resolve a home directory for the shell startup file"));
  const std::string dir(home);
  switch (kind) {
    case Kind::kZsh:
      return core::CleanPath(dir + "/.zshrc");
    case Kind::kBash:
      // On macOS, terminals usually start bash as a login shell, which reads .bash_profile and not
      // .bashrc.
      return core::CleanPath(dir + (os == "darwin" ? "/.bash_profile" : "/.bashrc"));
    case Kind::kPowerShell:
      break;
  }
  return Fail(Platform(fmt::format("no startup file is known for {}", KindName(kind))));
}

// The generated code defines a refresh function, calls it once for the shell that is starting,
// then hooks it to the prompt. The hook is guarded so that reading the file twice does not add it
// twice.
std::string Block(Kind kind, std::string_view program, std::string_view state_dir) {
  const std::string prog = detail::Quote(kind, program);
  // Carries its own leading space, so it can be appended whether or not there is a directory.
  const std::string state = state_dir.empty() ? "" : " --state " + detail::Quote(kind, state_dir);
  std::vector<std::string> lines = {kBeginMarker, kManagedLine};
  if (kind == Kind::kPowerShell) {
    // The variable test keeps the wrapper from saving itself as the previous prompt on a second
    // read, which would make it call itself without end. Out-String turns the output into one
    // string, so Invoke-Expression runs it as a whole.
    lines.insert(lines.end(), {
                                  "function global:Invoke-ZantheraProxyRefresh {",
                                  "  if (Test-Path -LiteralPath " + prog + ") {",
                                  "    & " + prog + " shell-proxy env --shell powershell" + state +
                                      " | Out-String | Invoke-Expression",
                                  "  }",
                                  "}",
                                  "if (-not (Test-Path Variable:global:ZantheraPreviousPrompt)) {",
                                  "  $global:ZantheraPreviousPrompt = (Get-Command prompt).ScriptBlock",
                                  "  function global:prompt { Invoke-ZantheraProxyRefresh; & "
                                  "$global:ZantheraPreviousPrompt }",
                                  "}",
                                  "Invoke-ZantheraProxyRefresh",
                              });
  } else {
    // The -x test runs at each refresh, so deleting the program silences shells that are already
    // open. The eval runs in the shell itself, since exports made in a subshell would be lost.
    lines.insert(lines.end(),
                 {
                     "_zanthera_proxy_refresh() {",
                     "  if [ -x " + prog + " ]; then",
                     "    eval \"$(" + prog + " shell-proxy env --shell " + std::string(KindName(kind)) + state + ")\"",
                     "  fi",
                     "}",
                     "_zanthera_proxy_refresh",
                 });
    if (kind == Kind::kZsh) {
      // The (Ie) subscript yields the index of an exact match, or 0 when there is none, so the
      // function is added only when absent.
      lines.insert(lines.end(), {
                                    "typeset -ga precmd_functions",
                                    "if (( ! ${precmd_functions[(Ie)_zanthera_proxy_refresh]} )); then",
                                    "  precmd_functions+=(_zanthera_proxy_refresh)",
                                    "fi",
                                });
    } else {
      // PROMPT_COMMAND can be an array or a string, and each form is extended in kind. The spaces
      // around the array test make it match whole elements. For the string, 'echo hi' becomes
      // "_zanthera_proxy_refresh; echo hi", and an empty value gets no separator.
      lines.insert(lines.end(), {
                                    "if [[ $(declare -p PROMPT_COMMAND 2>/dev/null) == 'declare -a '* ]]; then",
                                    "  if [[ \" ${PROMPT_COMMAND[*]} \" != *' _zanthera_proxy_refresh '* ]]; then",
                                    "    PROMPT_COMMAND=(_zanthera_proxy_refresh \"${PROMPT_COMMAND[@]}\")",
                                    "  fi",
                                    "elif [[ ${PROMPT_COMMAND-} != *'_zanthera_proxy_refresh'* ]]; then",
                                    "  PROMPT_COMMAND=\"_zanthera_proxy_refresh${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"",
                                    "fi",
                                });
    }
  }
  lines.emplace_back(kEndMarker);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // No newline follows the end marker, just as in the block that parse returns; Ensure compares
    // the two.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<bool> Ensure(const std::string& path, std::string_view block, const Writer& write, std::optional<uid_t> owner) {
  // Tested before the file is looked at, so a missing writer fails here even if the block is
  // already in place.
  if (!write) return Fail(Platform(kNoWriter));
  ZA_ASSIGN_OR_RETURN(Located at, Locate(path, owner));
  RemoveStaleWrites(at.resolved.path);
  if (at.parts.found && at.parts.block == block) return false;
  // Directories are created only once a write is certain, after the unchanged case has returned.
  ZA_RETURN_IF_ERROR(MakeDirs(core::SplitPath(at.resolved.path).first));
  const std::string text = detail::compose(at.parts.before, block, at.parts.after);
  if (auto w = write(at.resolved.path, text, at.content.mode); !w) {
    return Fail(Platform(fmt::format("write {}: {}", at.resolved.path, w.error().Message())));
  }
  return true;
}

Result<bool> Remove(const std::string& path, const Writer& write, std::optional<uid_t> owner) {
  ZA_ASSIGN_OR_RETURN(Located at, Locate(path, owner));
  RemoveStaleWrites(at.resolved.path);
  if (!at.parts.found) return false;
  // Needed even when the file will turn out to be deleted rather than written.
  if (!write) return Fail(Platform(kNoWriter));
  const std::string text = detail::compose(at.parts.before, "", at.parts.after);
  // Deleting a link's target would leave the link dangling, and resolveProfile would refuse it on
  // the next call; such a file is written empty instead.
  if (text.empty() && !at.resolved.followed) {
    if (::unlink(at.resolved.path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Platform(fmt::format("remove {}: {}", at.resolved.path, core::ErrnoText(errno))));
    }
    return true;
  }
  if (auto w = write(at.resolved.path, text, at.content.mode); !w) {
    return Fail(Platform(fmt::format("write {}: {}", at.resolved.path, w.error().Message())));
  }
  return true;
}

// Changes nothing on disk, not even stale temporaries. A block without its end marker is an error,
// not a false.
Result<bool> Installed(const std::string& path, std::optional<uid_t> owner) {
  ZA_ASSIGN_OR_RETURN(Located at, Locate(path, owner));
  return at.parts.found;
}

}  // namespace zanthera::clientshell

/*
 * Installs and inspects a systemd unit as root: text is rendered for the unit file, files are
 * replaced atomically in root-owned directories, and systemctl is run with a time limit. A write
 * goes from creating the directories, through opening the target one and checking its owner and
 * mode, to a temporary file that is filled, synced, given to root and renamed into place. From the
 * opened directory on, calls work relative to its descriptor, not its path. The unit renderer and
 * the parser share one quoting scheme, so a change to one must be matched in the other. Seams
 * stand in front of the system calls and of systemctl so that callers can replace them.
 */
#include "cmd/zanthera/autostart_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "cmd/zanthera/services.h"
#include "packages/core/context.h"
#include "packages/core/os_error.h"
#include "packages/core/path.h"
#include "packages/core/process.h"
#include "packages/core/random.h"
#include "packages/core/unique_fd.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::ErrnoErr;
using core::Fail;
using core::Result;

// Long enough for a stop that runs into the unit's 30 s stop timeout and
// the kill after it; a hung systemctl must still not hold a command forever.
constexpr auto kSystemctlTimeout = 120s;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// mkdir -p with 0755 for every directory it creates.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st {};
  // Anything that exists ends the recursion, whatever its type; OpenRootOwnedDir is what refuses a
  // path that is not a directory.
  if (::stat(dir.c_str(), &st) == 0) return core::Ok();
  auto [parent, base] = core::SplitPath(dir);
  if (parent != dir && !base.empty()) ZA_RETURN_IF_ERROR(MakeDirs(parent));
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoErr(errno, "mkdir", dir));
  return core::Ok();
}

core::Err NotRootOwnedDir(const std::string& dir) {
  return core::Err(fmt::format("{} must be a root-owned directory not writable by group or others", dir));
}

// Mode 0755 owned by uid 0 passes; 0775 fails because the group write bit (020) is set, and so
// does 01777, sticky bit or not.
bool RootOwnedDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory opened after the checks, with the same checks repeated on
// the open descriptor so a directory swapped in between is refused too.
Result<core::UniqueFd> OpenRootOwnedDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a link in the last element, so a symlink fails the directory check even
  // when it points at a good directory.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoErr(errno, "lstat", dir));
  if (!RootOwnedDir(st)) return Fail(NotRootOwnedDir(dir));
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    // These are the errors open gives when the last element has become a symlink or a
    // non-directory since the lstat, so they get the same refusal.
    if (errno == ELOOP || errno == ENOTDIR) return Fail(NotRootOwnedDir(dir));
    return Fail(ErrnoErr(errno, "open", dir));
  }
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0) return Fail(ErrnoErr(errno, "stat", dir));
  // Device and inode together identify the directory, so another root-owned directory put in its
  // place is refused as well.
  if (!RootOwnedDir(opened) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Fail(NotRootOwnedDir(dir));
  }
  return fd;
}

// The descriptor is a plain int that nothing closes by itself; the receiver has to take ownership,
// as atomicRootFile does with a UniqueFd.
struct TempFile {
  int fd = -1;
  std::string name;  // relative to the directory
};

Result<TempFile> CreateTemp(int dirfd) {
  // A name taken by someone else (or by an earlier crash) just means
  // another draw; a handful of collisions in a row is not chance.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t r = 0;
    ZA_RETURN_IF_ERROR(core::FillRandom(&r, sizeof r));
    std::string name = fmt::format(".zanthera-{}", r);
    // O_EXCL makes the call fail on an existing name instead of opening it, and 0600 keeps the
    // content private until the final mode is set.
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return Fail(ErrnoErr(errno, "open", name));
  }
  return Fail(ErrnoErr(EEXIST, "open", ".zanthera-*"));
}

Result<std::string> RealSystemctl(const std::vector<std::string>& args) {
  core::Command c;
  c.argv.reserve(args.size() + 1);
  c.argv.push_back("systemctl");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // Background has no deadline of its own, so this timeout is what bounds the run.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kSystemctlTimeout);
  auto out = core::RunCommand(ctx, c);
  cancel();
  return out;
}

}  // namespace

namespace detail {

core::Seam<Result<void>(int, const std::string&, std::string_view)> RootFileWrite{
    [](int fd, const std::string& name, std::string_view data) -> Result<void> {
      // A write may take fewer bytes than offered, so the loop drops what was written and offers
      // the rest: 10 bytes with 4 accepted leaves 6 for the next round.
      while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(ErrnoErr(errno, "write", name));
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return core::Ok();
    }};

core::Seam<Result<void>(int, const std::string&)> RootFileSync{[](int fd, const std::string& name) -> Result<void> {
  if (::fsync(fd) != 0) return Fail(ErrnoErr(errno, "sync", name));
  return core::Ok();
}};

}  // namespace detail

core::Seam<std::string()> SystemdUnitPath{[] { return std::string(kSystemdUnitPath); }};

// Readers of `path` see either the old file or the complete new one, since the content is built
// under a temporary name and moved over in a single rename. A failure before the rename leaves the
// old file untouched.
Result<void> atomicRootFile(const std::string& path, std::string_view content, mode_t mode) {
  auto [dir, base] = core::SplitPath(core::CleanPath(path));
  // Without a real last element there is no file name to rename onto, so this is refused before
  // any directory is created.
  if (base.empty() || base == "." || base == "..") return Fail(ErrnoErr(EISDIR, "open", path));
  ZA_RETURN_IF_ERROR(MakeDirs(dir));
  ZA_ASSIGN_OR_RETURN(core::UniqueFd dirfd, OpenRootOwnedDir(dir));
  ZA_ASSIGN_OR_RETURN(TempFile tmp, CreateTemp(dirfd.fd));
  const std::string tmp_path = (dir == "/" ? "/" : dir + "/") + tmp.name;
  // Removed on every way out; after the rename the name is gone already.
  struct Remove {
    // Both members borrow from locals declared earlier. Locals are destroyed in reverse order, so
    // the directory descriptor is still open when the destructor runs.
    int dirfd;
    const std::string& name;
    ~Remove() { ::unlinkat(dirfd, name.c_str(), 0); }
  } remove{dirfd.fd, tmp.name};
  {
    core::UniqueFd fd(tmp.fd);
    // fchmod is not subject to the umask, unlike the mode given at creation. The mask keeps only
    // permission bits: 0100644 becomes 0644.
    if (::fchmod(fd.fd, mode & 07777) != 0) return Fail(ErrnoErr(errno, "chmod", tmp_path));
    ZA_RETURN_IF_ERROR(detail::RootFileWrite(fd.fd, tmp_path, content));
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ZA_RETURN_IF_ERROR(detail::RootFileSync(fd.fd, tmp_path));
    // Closed by hand so that a late write error is reported; release() first, so the destructor
    // does not close the same number again.
    if (::close(fd.release()) != 0) return Fail(ErrnoErr(errno, "close", tmp_path));
  }
  // Ownership is settled before the rename, so the file never appears under its final name with
  // another owner.
  while (::fchownat(dirfd.fd, tmp.name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EINTR) return Fail(ErrnoErr(errno, "chown", tmp_path));
  }
  if (::renameat(dirfd.fd, tmp.name.c_str(), dirfd.fd, base.c_str()) != 0) {
    return Fail(ErrnoErr(errno, "rename", tmp_path));
  }
  return core::Ok();
}

namespace {

// systemd expands $NAME and ${NAME} in the arguments of ExecStart= even
// inside quotes, but takes the program's own path literally.
std::string Quote(std::string_view word, bool escape_dollar) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // systemd treats % as the start of a specifier, so `50%` is written as `50%%`.
      case '%': out += "%%"; break;
      case '$': out += escape_dollar ? "$$" : "$"; break;
      // A raw line break would end the ExecStart= line in the middle of the word.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string systemdQuote(std::string_view word) { return Quote(word, true); }

// The program goes first and with its dollar signs left single; `/usr/bin/x` with the argument
// `a$b` gives ExecStart="/usr/bin/x" "a$$b".
std::string systemdUnit(const std::string& program, const std::vector<std::string>& args) {
  std::string exec = Quote(program, false);
  for (const auto& a : args) {
    exec += ' ';
    exec += systemdQuote(a);
  }
  return fmt::format(
      "[Unit]\n"
      "Description=Zanthera Tunnel\n"
      "Documentation={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "TimeoutStopSec=30s\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kProductSite, exec);
}

namespace {

// Collapses each doubled `c` to one.
std::string Undouble(const std::string& s, char c) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Skipping the second of a pair keeps it from starting a new one: `%%%%` becomes `%%`, and a
    // single `%` stays.
    if (s[i] == c && i + 1 < s.size() && s[i + 1] == c) ++i;
  }
  return out;
}

}  // namespace

// Takes the program from the first ExecStart= line and reverses what Quote did to it. Dollar signs
// stay as they are because Quote leaves them single in a program path. Empty means no such line,
// an empty value or an unclosed quote.
std::string parseSystemdProgram(std::string_view unit_text) {
  constexpr std::string_view kPrefix = "ExecStart=";
  size_t pos = 0;
  while (pos <= unit_text.size()) {
    size_t nl = unit_text.find('\n', pos);
    if (nl == std::string_view::npos) nl = unit_text.size();
    std::string_view line = TrimSpace(unit_text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.starts_with(kPrefix)) continue;
    std::string_view value = TrimSpace(line.substr(kPrefix.size()));
    if (value.empty()) return "";
    // An unquoted path runs to the first blank and is returned as written, with no escapes undone.
    if (value[0] != '"') return std::string(value.substr(0, value.find_first_of(" \t")));
    std::string word;
    for (size_t i = 1; i < value.size(); ++i) {
      char c = value[i];
      // Percent signs are collapsed only after the backslash escapes are resolved, the reverse of
      // the order in the file.
      if (c == '"') return Undouble(word, '%');
      if (c == '\\' && i + 1 < value.size()) {
        char e = value[++i];
        word += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        continue;
      }
      word += c;
    }
    return "";  // the closing quote is missing
  }
  return "";
}

core::Seam<Result<std::string>(const std::vector<std::string>&)> systemctl{RealSystemctl};

// Goes through the systemctl seam, so replacing that one changes the answer here too.
core::Seam<bool(const std::vector<std::string>&)> systemctlOK{
    [](const std::vector<std::string>& args) { return systemctl(args).has_value(); }};

// Empty both when systemctl fails and when it prints nothing but white space, so a caller cannot
// tell the two apart.
std::string systemdFragmentPath() {
  auto out = systemctl({"show", kTunnelUnit, "--property=FragmentPath", "--value"});
  if (!out) return "";
  return std::string(TrimSpace(*out));
}

}  // namespace zanthera::cmd

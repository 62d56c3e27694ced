/*
 * Writes the systemd unit as an atomic root-owned file and drives systemctl to enable, start, stop
 * and remove it; on OpenWrt the boot functions hand over to their procd counterparts. The central
 * path is applySystemdRegistration: it notes the old unit text and whether the service was enabled
 * and active, and RollBack uses these three facts to undo a failed change. The quoting that writes
 * ExecStart and the parser that reads the program back are a pair and must change together. The
 * lasting state is on disk and in systemd, and no lock is taken here, so callers have to keep two
 * changes from overlapping.
 */
#include "cmd/zanthera/host/autostart_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/zanthera/host/desktop_service_linux.h"
#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/context.h"
#include "core/format.h"
#include "core/os_error.h"
#include "core/output.h"
#include "core/path.h"
#include "core/process.h"
#include "core/random.h"
#include "core/unique_fd.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;
using core::ErrnoErr;
using core::Fail;
using core::Result;

// Long enough for a stop that runs into the unit's 30 s stop timeout and
// the kill after it; a hung systemctl must still not hold a command forever.
constexpr auto kSystemctlTimeout = 120s;

// mkdir -p with 0755 for every directory it creates.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st {};
  // Any existing entry ends the recursion, even a plain file; OpenRootOwnedDir is what refuses a
  // path that is not a directory.
  if (::stat(dir.c_str(), &st) == 0) return core::Ok();
  auto [parent, base] = core::SplitPath(dir);
  // Parents come first: for /etc/a/b with just /etc present, the call for /etc/a makes that
  // directory and then this one makes b.
  if (parent != dir && !base.empty()) ZA_RETURN_IF_ERROR(MakeDirs(parent));
  // EEXIST is success because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoErr(errno, "mkdir", dir));
  return core::Ok();
}

core::Err NotRootOwnedDir(const std::string& dir) {
  return core::Err(fmt::format("{} must be a root-owned directory not writable by group or others", dir));
}

bool RootOwnedDir(const struct stat& st) {
  // Mode 0755 passes and 0775 fails. A sticky directory such as a 1777 one is refused here,
  // although RootOwnedAncestors accepts it.
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory opened after the checks, with the same checks repeated on
// the open descriptor so a directory swapped in between is refused too.
Result<core::UniqueFd> OpenRootOwnedDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a good directory fails the directory
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoErr(errno, "lstat", dir));
  if (!RootOwnedDir(st)) return Fail(NotRootOwnedDir(dir));
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    // These are the errors open gives with these flags when the entry has become a link or a
    // non-directory, so they get the same refusal as the check above.
    if (errno == ELOOP || errno == ENOTDIR) return Fail(NotRootOwnedDir(dir));
    return Fail(ErrnoErr(errno, "open", dir));
  }
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0) return Fail(ErrnoErr(errno, "stat", dir));
  // Device and inode must match the lstat result; otherwise another root-owned directory put in
  // its place would pass.
  if (!RootOwnedDir(opened) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Fail(NotRootOwnedDir(dir));
  }
  return fd;
}

struct TempFile {
  // A plain number that nothing closes by itself; the receiver has to wrap or close it.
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
    // O_EXCL makes the call fail on an existing name instead of opening it, and mode 0600 keeps
    // others out until the final mode is set.
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return Fail(ErrnoErr(errno, "open", name));
  }
  return Fail(ErrnoErr(EEXIST, "open", ".zanthera-*"));
}

// What systemctl prints, exiting 1, on a machine where systemd is not the
// running init.
constexpr char kNotBootedOutput[] =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down\n";

// The verbs that only the running manager answers. The unit-file verbs
// (is-enabled, enable, disable) work without it and are always run.
bool NeedsRunningManager(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  // The verb is looked for in the first argument alone, so callers must put it before any option.
  for (std::string_view verb : {"is-active", "show", "start", "stop", "daemon-reload", "reset-failed"}) {
    if (args[0] == verb) return true;
  }
  return false;
}

Result<std::string> RealSystemctl(const std::vector<std::string>& args) {
  // Without systemd as init such a run can only fail; every caller reads
  // that failure (its exit status and output), so it is given as it would
  // come back, without starting the program.
  if (NeedsRunningManager(args) && !systemdBooted()) {
    // Shaped like a real failed run, so systemctlOK reads it as false and FailureText shows the
    // text above.
    return Fail(core::Err::WithPayload("exit status 1", core::ProcessFailure{1, 0, kNotBootedOutput}));
  }
  core::Command c;
  c.argv.reserve(args.size() + 1);
  c.argv.push_back("systemctl");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kSystemctlTimeout);
  auto out = core::RunCommand(ctx, c);
  cancel();
  return out;
}

}  // namespace

namespace detail {

core::Seam<Result<void>(int, const std::string&, std::string_view)> RootFileWrite{
    [](int fd, const std::string& name, std::string_view data) -> Result<void> {
      while (!data.empty()) {
        // A write may take part of the data: of 500 bytes, 300 may go out, and the next round then
        // sends the remaining 200.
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

// Readers of path see the old content or the whole new one, never a part. A failure before the
// rename leaves the old file as it was.
Result<void> atomicRootFile(const std::string& path, std::string_view content, mode_t mode) {
  auto [dir, base] = core::SplitPath(core::CleanPath(path));
  // A path such as / leaves no file name to rename onto, so it is refused before any directory is
  // created.
  if (base.empty() || base == "." || base == "..") return Fail(ErrnoErr(EISDIR, "open", path));
  ZA_RETURN_IF_ERROR(MakeDirs(dir));
  ZA_ASSIGN_OR_RETURN(core::UniqueFd dirfd, OpenRootOwnedDir(dir));
  ZA_ASSIGN_OR_RETURN(TempFile tmp, CreateTemp(dirfd.fd));
  // For error texts; the file operations use the short name relative to dirfd, so they stay in the
  // checked directory even if its path is renamed meanwhile.
  const std::string tmp_path = (dir == "/" ? "/" : dir + "/") + tmp.name;
  // Removed on every way out; after the rename the name is gone already.
  struct Remove {
    int dirfd;
    const std::string& name;
    // The object is declared after dirfd and tmp, so it is destroyed before them and both the
    // descriptor and the name are still valid here.
    ~Remove() { ::unlinkat(dirfd, name.c_str(), 0); }
  } remove{dirfd.fd, tmp.name};
  {
    core::UniqueFd fd(tmp.fd);
    // Set explicitly because the process umask does not affect fchmod. The mask drops file type
    // bits, so 0100644 becomes 0644.
    if (::fchmod(fd.fd, mode & 07777) != 0) return Fail(ErrnoErr(errno, "chmod", tmp_path));
    ZA_RETURN_IF_ERROR(detail::RootFileWrite(fd.fd, tmp_path, content));
    // Synced before the rename, so that a crash does not leave the final name on a file whose data
    // never reached the disk.
    ZA_RETURN_IF_ERROR(detail::RootFileSync(fd.fd, tmp_path));
    // release gives up ownership first, so the descriptor is not closed a second time, and a late
    // write error reported by close still stops the rename.
    if (::close(fd.release()) != 0) return Fail(ErrnoErr(errno, "close", tmp_path));
  }
  // Ownership is settled while the file still has its temporary name; a process not allowed to do
  // this fails here and the old file stays.
  while (::fchownat(dirfd.fd, tmp.name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EINTR) return Fail(ErrnoErr(errno, "chown", tmp_path));
  }
  // Both names are relative to the same open directory, so the replacement stays on one file
  // system and happens in a single step.
  if (::renameat(dirfd.fd, tmp.name.c_str(), dirfd.fd, base.c_str()) != 0) {
    return Fail(ErrnoErr(errno, "rename", tmp_path));
  }
  return core::Ok();
}

namespace {

// systemd expands $NAME and ${NAME} in the arguments of ExecStart= even
// inside quotes, but takes the program's own path literally.
std::string Quote(std::string_view word, bool escape_dollar) {
  // The word 5%$x becomes "5%%$$x" with escape_dollar and "5%%$x" without it. Percent is doubled
  // because systemd would otherwise read it as the start of a specifier.
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += escape_dollar ? "$$" : "$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string systemdQuote(std::string_view word) { return Quote(word, true); }

std::string systemdUnit(const std::string& program, const std::vector<std::string>& args) {
  // The program path keeps a single dollar, unlike the arguments after it; doubling it here would
  // name a different file.
  std::string exec = Quote(program, false);
  for (const auto& a : args) {
    exec += ' ';
    exec += systemdQuote(a);
  }
  // With on-failure, a daemon that exits cleanly stays down while a crash is restarted after 5 s.
  // KillMode=mixed sends the stop signal to the main process first and kills what remains of the
  // group at the end.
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
    // Skips the second of a pair: a%%b gives a%b, %%%% gives %%, and a lone % stays.
    if (s[i] == c && i + 1 < s.size() && s[i + 1] == c) ++i;
  }
  return out;
}

}  // namespace

// Gives the program of the first ExecStart line, or an empty string when there is none, its value
// is empty or its quote is not closed. Callers take empty as unknown.
std::string parseSystemdProgram(std::string_view unit_text) {
  constexpr std::string_view kPrefix = "ExecStart=";
  size_t pos = 0;
  // The limit is inclusive and a last line without a newline still ends the loop: for such a text
  // of 10 bytes, nl is 10 and pos becomes 11.
  while (pos <= unit_text.size()) {
    size_t nl = unit_text.find('\n', pos);
    if (nl == std::string_view::npos) nl = unit_text.size();
    std::string_view line = core::TrimSpace(unit_text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.starts_with(kPrefix)) continue;
    std::string_view value = core::TrimSpace(line.substr(kPrefix.size()));
    if (value.empty()) return "";
    if (value[0] != '"') return std::string(value.substr(0, value.find_first_of(" \t")));
    std::string word;
    for (size_t i = 1; i < value.size(); ++i) {
      char c = value[i];
      // The arguments after the closing quote are ignored. Percent pairs are undone after the
      // backslashes, the reverse of what Quote wrote.
      if (c == '"') return Undouble(word, '%');
      if (c == '\\' && i + 1 < value.size()) {
        char e = value[++i];
        // Undoes the escapes Quote writes: n and r become control characters, while a backslash or
        // quote stands for itself.
        word += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        continue;
      }
      word += c;
    }
    return "";  // the closing quote is missing
  }
  return "";
}

Result<void> checkSystemdProgram(std::string_view program) {
  std::string why;
  // The empty test must come first, as front needs a character. An empty result from
  // parseSystemdProgram also ends here, which is how a unit without a readable program is refused.
  if (program.empty() || program.front() != '/') {
    why = "not an absolute path";
  } else if (program.back() == '/') {
    why = "a directory";
  } else {
    for (char c : program) {
      // Plain char may be signed, so the range tests use the unsigned value. Bytes from 0x80 up,
      // as in UTF-8 names, pass.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\'' || c == '\\' || (u > 0 && u < 0x20) || u == 0x7f) {
        why = "its path holds a quote, a backslash or a control character";
        break;
      }
    }
  }
  if (why.empty()) return core::Ok();
  return Fail(domain::New(domain::kCodeUser,
                          fmt::format("systemd cannot run a program at {}: {}", core::Quote(std::string(program)), why))
                  .WithHint("install zanthera at a plain path, e.g. /usr/local/bin/zanthera, and enable autostart "
                            "from there"));
}

core::Seam<Result<std::string>(const std::vector<std::string>&)> systemctl{RealSystemctl};

// Calls through the systemctl seam, so replacing that one changes this too. A negative answer, a
// program that cannot be run and a timeout all read as false.
core::Seam<bool(const std::vector<std::string>&)> systemctlOK{
    [](const std::vector<std::string>& args) { return systemctl(args).has_value(); }};

std::string systemdFragmentPath() {
  // An empty result can mean that systemd knows no unit file or that it could not be asked;
  // callers cannot tell these apart.
  auto out = systemctl({"show", kTunnelUnit, "--property=FragmentPath", "--value"});
  if (!out) return "";
  return std::string(core::TrimSpace(*out));
}

}  // namespace zanthera::cmd

// ---- Boot registration ----------------------------------------------------

namespace zanthera::cmd {

namespace {

using core::ErrnoErr;
using core::Fail;
using core::Result;

constexpr char kDesktopServiceConfig[] = "/etc/zanthera/desktop-service.json";
constexpr char kDesktopHelperDir[] = "/opt/zanthera/desktop";
constexpr char kDesktopHelper[] = "/opt/zanthera/desktop/zanthera";

// What systemctl said when it failed: its trimmed output, or the run's own
// error when it printed nothing (not found, killed at the deadline).
std::string FailureText(const core::Err& err) {
  if (const auto* f = err.Find<core::ProcessFailure>()) {
    std::string_view out = core::TrimSpace(f->output);
    if (!out.empty()) return std::string(out);
  }
  return err.Message();
}

core::Err Platform(std::string msg) { return domain::New(domain::kCodePlatform, std::move(msg)); }

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing, as does a path that cannot be
  // examined.
  return ::stat(path.c_str(), &st) == 0;
}

// Puts the previous registration back; every step runs, and each failure
// is kept so the caller only says "restored" when it was.
std::optional<core::Err> RollBack(const std::optional<std::string>& previous, bool was_enabled, bool was_active) {
  // Collects failures instead of stopping at the first. For a service that was enabled but not
  // active, the order is disable, restore the file, reload, enable, with no start.
  std::vector<core::Err> failed;
  auto step = [&](std::string_view what, const core::Result<std::string>& r) {
    if (!r) failed.push_back(core::Err(fmt::format("{}: {}", what, FailureText(r.error())), {r.error()}));
  };
  // Runs while the new unit file is still there, because systemctl takes the links to remove from
  // its Install section.
  step("disable the new boot service", systemctl({"disable", "--now", kTunnelUnit}));
  const std::string path = SystemdUnitPath();
  if (!previous) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failed.push_back(core::Wrap(ErrnoErr(errno, "remove", path), "remove the new systemd unit"));
    }
  } else if (auto w = atomicRootFile(path, *previous, 0644); !w) {
    failed.push_back(core::Wrap(w.error(), "restore the previous systemd unit"));
  }
  // Must follow the file change and precede the two steps below, or systemd would start the
  // service from the text it had loaded before.
  step("reload systemd", systemctl({"daemon-reload"}));
  if (was_enabled) step("re-enable the previous boot service", systemctl({"enable", kTunnelUnit}));
  if (was_active) step("restart the previous boot service", systemctl({"start", kTunnelUnit}));
  if (failed.empty()) return std::nullopt;
  std::string text;
  for (const auto& e : failed) text += (text.empty() ? "" : "; ") + e.Message();
  return core::Err(std::move(text), std::move(failed));
}

// The install failure `rec`, with the rollback's failure appended as text
// (the record stays the one callers test); the hint that the previous
// registration is back only when it is.
core::Err WithRollback(domain::Error rec, const std::optional<core::Err>& rollback, bool hint_restored) {
  // No rollback error means that the restore worked or that none was needed; hint_restored lets
  // the caller claim the former.
  if (!rollback) {
    if (hint_restored) rec.WithHint("the previous systemd registration was restored");
    return rec;
  }
  std::string text = rec.Msg + "; restoring the previous registration also failed: " + rollback->Message();
  // The record and the error carry the same text, so the restore failure is seen whichever of them
  // is shown.
  rec.Msg = text;
  return core::Err::WithPayload(std::move(text), rec, {*rollback});
}

}  // namespace

namespace detail {
core::Seam<std::string()> DesktopArtifactRoot{[] { return std::string(); }};
}  // namespace detail

core::Seam<std::string()> selfPath{[] {
  std::error_code ec;
  // The link names the running executable itself, whatever name the command was started with. An
  // unreadable link gives an empty string, which installing and repairing refuse.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}};

core::Seam<bool()> desktopServiceConfigOwnsSlot{desktopServiceOwnsSlot};

core::Seam<Result<void>()> removeDesktopServiceRegistration{
    [] { return removeLinuxDesktopServiceRegistration(core::StdoutOutput()); }};

Result<void> requireLinuxSupervisorRoot(const std::string& what) {
  if (clientstatefile::EffectiveUID() == 0) return core::Ok();
  return Fail(domain::New(domain::kCodePermission, what + " needs root")
                  .WithReason("elevation-required")
                  .WithHint("re-run with sudo"));
}

namespace {

// Every directory above `path` is root's and only root may change its
// entries: not writable by group or others, or sticky (where others cannot
// rename or remove root's entries).
Result<void> RootOwnedAncestors(const std::string& path) {
  // For /usr/local/bin/zanthera this checks /usr/local/bin, /usr/local, /usr and then /. The file
  // itself is left to the caller's own check.
  std::string dir = path;
  while (true) {
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return core::Ok();
    // A slash at index 0 means the parent is the root, where cutting the string would leave
    // nothing.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    // With lstat, a parent that is itself a symbolic link fails the directory test and is refused.
    if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoErr(errno, "stat", dir));
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (others_write && (st.st_mode & S_ISVTX) == 0)) {
      return Fail(fmt::format("{} must be a root-owned directory not writable by group or others", dir));
    }
    if (dir == "/") return core::Ok();
  }
}

}  // namespace

Result<void> requireRootOwnedProgram(const std::string& path) {
  auto r = validateRootOwnedRegularFile(path);
  // The file's own mode is not enough: whoever can rename entries in a directory above could put
  // another program at this path, and the boot service would run it as root.
  if (r) r = RootOwnedAncestors(core::CleanPath(path));
  if (r) return core::Ok();
  return Fail(
      domain::New(domain::kCodePermission,
                  "refusing to start a boot tunnel from a binary other users can modify: " + r.error().Message())
          .WithHint("install zanthera to a root-owned path first, e.g. `sudo install -o root -g root -m "
                    "0755 zanthera /usr/local/bin/zanthera`, then enable autostart from there"));
}

std::string linuxBootRegistrationPath() { return IsOpenWrt() ? ProcdInitPath() : SystemdUnitPath(); }

const std::string& linuxBootSupervisorName() { return supervisorName(); }

bootRegistration bootRegistrationStateWithoutDesktopOwnership() {
  bootRegistration reg;
  std::string unit_file = systemdFragmentPath();
  // systemd's answer wins, since the unit may be loaded from another place. The file on disk is
  // the fallback when systemd names none, for example because its manager is not running.
  if (unit_file.empty()) {
    unit_file = SystemdUnitPath();
    if (!Exists(unit_file)) return reg;
  }
  reg.installed = true;
  reg.active = systemctlOK({"is-active", "--quiet", kTunnelUnit});
  auto text = securefile::ReadFile(unit_file);
  // An unreadable unit still counts as installed, with an empty program and broken left as it was:
  // unknown is not reported as broken.
  if (!text) return reg;
  reg.program = parseSystemdProgram(*text);
  reg.broken = !reg.program.empty() && !Exists(reg.program);
  return reg;
}

bootRegistration bootRegistrationState() {
  if (IsOpenWrt()) return procdRegistrationState();
  bootRegistration reg = bootRegistrationStateWithoutDesktopOwnership();
  if (reg.installed) reg.desktopOwned = desktopServiceConfigOwnsSlot();
  return reg;
}

// Replaces the registration in the order stop, write, reload, enable. What has to be undone grows
// with each step, so the failure branches differ.
Result<void> applySystemdRegistration(const std::string& unit, bool start) {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("changing the boot service"));
  // A unit systemd would refuse must not replace the one that works.
  ZA_RETURN_IF_ERROR(checkSystemdProgram(parseSystemdProgram(unit)));
  const std::string path = SystemdUnitPath();
  std::optional<std::string> previous;
  if (auto old = securefile::ReadFile(path)) previous = std::move(*old);
  // Both states are read before the stop below; afterwards is-active would answer no and the
  // rollback would not start the service again.
  const bool was_enabled = systemctlOK({"is-enabled", "--quiet", kTunnelUnit});
  const bool was_active = systemctlOK({"is-active", "--quiet", kTunnelUnit});
  if (was_active) {
    // Nothing has been changed when the stop fails, so this returns without a rollback.
    if (auto r = systemctl({"stop", kTunnelUnit}); !r) {
      return Fail(core::Err::WithPayload(
          "stop the previous boot service: " + FailureText(r.error()),
          domain::New(domain::kCodePlatform, "stop the previous boot service: " + FailureText(r.error())),
          {r.error()}));
    }
  }
  // The atomic write leaves the old unit in place on failure, so starting the stopped service
  // again is enough and RollBack is not used.
  if (auto w = atomicRootFile(path, unit, 0644); !w) {
    std::optional<core::Err> restart;
    if (was_active) {
      if (auto r = systemctl({"start", kTunnelUnit}); !r) {
        restart = core::Err("restart the previous boot service: " + FailureText(r.error()), {r.error()});
      }
    }
    return Fail(
        WithRollback(domain::New(domain::kCodePlatform, "write systemd unit: " + w.error().Message()), restart, false));
  }
  // Makes systemd read the new file; from here on a failure has to put the old text back too.
  if (auto r = systemctl({"daemon-reload"}); !r) {
    auto rollback = RollBack(previous, was_enabled, was_active);
    return Fail(
        WithRollback(domain::New(domain::kCodePlatform, "reload systemd: " + FailureText(r.error())), rollback, false));
  }
  // With start false the service is set up for the next boot and not started by this call.
  auto enable = start ? systemctl({"enable", "--now", kTunnelUnit}) : systemctl({"enable", kTunnelUnit});
  if (!enable) {
    auto rollback = RollBack(previous, was_enabled, was_active);
    return Fail(WithRollback(
        domain::New(domain::kCodePlatform, "enable the boot service: " + FailureText(enable.error())), rollback, true));
  }
  return core::Ok();
}

Result<void> removeSystemdRegistration() {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("removing the boot service"));
  const std::string path = SystemdUnitPath();
  const std::string fragment = systemdFragmentPath();
  // A unit loaded from elsewhere, such as a package's directory, is not the file written here and
  // must not be disabled. Cleaning both paths keeps a mere spelling difference from counting.
  if (!fragment.empty() && core::CleanPath(fragment) != core::CleanPath(path)) {
    return Fail(Platform("refusing to remove an unmanaged systemd unit: " + fragment));
  }
  // Disabling needs the unit file to exist. Skipping it, and accepting ENOENT below, lets a second
  // removal succeed.
  if (Exists(path)) {
    if (auto r = systemctl({"disable", "--now", kTunnelUnit}); !r) {
      return Fail(Platform("stop and disable the boot service: " + FailureText(r.error())));
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Platform("remove systemd unit: " + ErrnoErr(errno, "remove", path).Message()));
  }
  // After the unlink, so that systemd drops the definition it still holds in memory.
  if (auto r = systemctl({"daemon-reload"}); !r) {
    return Fail(Platform("reload systemd: " + FailureText(r.error())));
  }
  (void)systemctl({"reset-failed", kTunnelUnit});
  return core::Ok();
}

Result<void> removeBootRegistration() {
  if (desktopServiceConfigOwnsSlot()) return removeDesktopServiceRegistration();
  ZA_RETURN_IF_ERROR(IsOpenWrt() ? removeProcdRegistration() : removeSystemdRegistration());
  fmt::print("removed: the tunnel no longer starts at boot\n");
  // Flushed at once, so the line cannot wait in the stdio buffer while a caller prints its next
  // message by another route.
  std::fflush(stdout);
  return core::Ok();
}

Result<void> repairBootRegistration(const std::string& state_dir) {
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("repairing the boot service"));
  if (desktopServiceConfigOwnsSlot()) {
    return Fail(domain::New(domain::kCodeUser, "the boot registration is owned by Zanthera Desktop")
                    .WithHint("change it in Zanthera Desktop"));
  }
  const std::string self = selfPath();
  if (self.empty()) return Fail(Platform("cannot resolve this zanthera executable"));
  // Tests the path's form before its ownership, so a path systemd cannot run gets that message
  // first.
  if (!IsOpenWrt()) ZA_RETURN_IF_ERROR(checkSystemdProgram(self));
  ZA_RETURN_IF_ERROR(requireRootOwnedProgram(self));
  if (IsOpenWrt()) return applyProcdRegistration(procdInitScript(self, state_dir), false);
  // The arguments match those of the install in autostart_command_linux.cpp; keep the two alike,
  // or a repair would change how the tunnel starts.
  return applySystemdRegistration(systemdUnit(self, {"connect", "--foreground", "--state", state_dir}), false);
}

bootDaemonStopResult bootDaemonStop(const std::string&) {
  if (IsOpenWrt()) return procdDaemonStop();
  bootDaemonStopResult res;
  // Read before the stop, because afterwards there is no process left to report.
  res.pid = supervisedDaemonPID(core::Background());
  // Either sign is enough: with pid 0 but an active unit, wasRunning is still true.
  res.wasRunning = res.pid >= 1 || systemctlOK({"is-active", "--quiet", kTunnelUnit});
  if (auto r = systemctl({"stop", kTunnelUnit}); r) {
    res.stopped = true;
  } else {
    res.err = core::Err("systemctl stop: " + FailureText(r.error()), {r.error()});
    // Set on failure alone, from the caller's effective user; it says that root was lacking, not
    // that this caused the failure.
    res.needsRoot = clientstatefile::EffectiveUID() != 0;
  }
  return res;
}

Result<void> bootDaemonStart() {
  if (IsOpenWrt()) return procdDaemonStart();
  if (auto r = systemctl({"start", kTunnelUnit}); !r) {
    return Fail(core::Err("systemctl start: " + FailureText(r.error()), {r.error()}));
  }
  return core::Ok();
}

// Enabled means set to start at boot, which is independent of whether the service runs now.
bool linuxBootEnabled() {
  if (IsOpenWrt()) return procdServiceOK("enabled");
  return systemctlOK({"is-enabled", "--quiet", kTunnelUnit});
}

Result<void> removeDesktopServiceArtifacts() {
  const std::string root = detail::DesktopArtifactRoot();
  for (const std::string name : {kDesktopServiceConfig, kDesktopHelper}) {
    const std::string p = root + name;
    // A missing file is fine, so a repeated call succeeds. The systemd unit is not touched here,
    // since by then it may belong to the command-line client.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoErr(errno, "remove", p));
  }
  // A directory that is gone or still holds something else is fine.
  (void)::rmdir((root + kDesktopHelperDir).c_str());
  return core::Ok();
}

}  // namespace zanthera::cmd

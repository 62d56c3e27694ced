/*
 * Moves a legacy OpenWrt daemon install onto the newer client that is running this code, as one
 * transaction with a rollback set on disk. runOpenWrtBootstrapUpdate checks the platform and root,
 * then installOpenWrtBootstrap validates the paths, takes the lock for the state directory, proves
 * what the legacy install is, and writes backups and a record. After that it hands callbacks to
 * runSupervisedUpdateTransaction, which share the proven legacy facts, the staged copy's path and
 * a flag telling whether the executable was replaced. The old daemon may be run by procd or be
 * detached, and stopping and restoring it differ between the two.
 */
#include "cmd/zanthera/host/openwrt_bootstrap_linux.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/device_update_openwrt_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "cmd/zanthera/host/port_wait.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/services.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/process.h"
#include "core/random.h"
#include "core/timestamp.h"
#include "core/unique_fd.h"
#include "device/daemon/daemon_args.h"
#include "device/daemon/process_runtime.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"
#include "device/update/clientupdate.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"
#include "foundations/versioncheck/versioncheck.h"

namespace zanthera::cmd {

namespace {

using core::ErrnoErr;
using core::Fail;
using core::Result;

// Tests the two write bits together: 0755 & 0022 is 0, so it passes, while 0775 & 0022 leaves 0020
// and fails.
bool NotGroupOrOtherWritable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Steps 1 and 2 of both checks: the path resolves to itself, then its own
// status, not following a final link.
Result<struct stat> StatUnlinked(const std::string& path) {
  // realpath returns an absolute path, so a relative argument needs the working directory in front
  // before the two can be compared: "a/b" in /root becomes /root/a/b.
  std::string absolute = path;
  if (!path.starts_with("/")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(ErrnoErr(errno, "getwd"));
    absolute = std::string(cwd) + "/" + path;
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  // realpath resolves links in parent directories too, so a link anywhere along the path makes the
  // two sides differ. Both are cleaned first, so a doubled slash does not look like a link. A path
  // that does not exist gives null and ends in the same message.
  if (!resolved || core::CleanPath(resolved.get()) != core::CleanPath(absolute)) {
    return Fail(fmt::format("{} must not use a symlinked path", path));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoErr(errno, "lstat", path));
  return st;
}

std::string DirOf(const std::string& path) { return core::SplitPath(path).first; }

// Sets both user and group to 0 and retries when a signal interrupts the call. chown follows a
// final link, so the callers here pass a path they have just created themselves.
Result<void> ChownRoot(const std::string& path) {
  while (::chown(path.c_str(), 0, 0) != 0) {
    if (errno != EINTR) return Fail(ErrnoErr(errno, "chown", path));
  }
  return core::Ok();
}

}  // namespace

namespace detail {
// Replaceable read for durableCopyFile. A substitute must keep the contract of read(2): a negative
// result with errno set, since the copy loop inspects errno, and 0 at end of file.
core::Seam<ssize_t(int, void*, size_t)> CopyRead{[](int fd, void* buf, size_t n) { return ::read(fd, buf, n); }};
}  // namespace detail

// Called after names are created, renamed or removed in a directory, because syncing a file's data
// does not by itself make its directory entry survive a power loss.
core::Seam<Result<void>(const std::string&)> openWrtBootstrapSyncDir{securefile::SyncDirectory};

// Checks for the leading slash before cleaning, so a relative path is refused instead of depending
// on the working directory.
Result<std::string> cleanAbsoluteBootstrapPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail("an absolute path is required");
  return core::CleanPath(path);
}

// The group owner is not examined, just that the group cannot write: root:users with 0644 passes,
// with 0664 it fails.
Result<void> validateRootOwnedRegularFile(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(struct stat st, StatUnlinked(path));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !NotGroupOrOtherWritable(st)) {
    return Fail(fmt::format("{} must be a root-owned regular file not writable by group or others", path));
  }
  return core::Ok();
}

// The directory matters as much as the file in it, since whoever can write a directory can replace
// its entries. The sticky bit makes no difference here: a root-owned directory with mode 1777 is
// refused.
Result<void> validateRootOwnedDirectory(const std::string& path) {
  ZA_ASSIGN_OR_RETURN(struct stat st, StatUnlinked(path));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || !NotGroupOrOtherWritable(st)) {
    return Fail(fmt::format("{} must be a root-owned directory not writable by group or others", path));
  }
  return core::Ok();
}

// mkdir itself is the test for an existing directory, so there is no gap between checking and
// creating, and an earlier rollback set is not written over. The parent must already exist and
// pass the ownership check.
Result<void> createRootOwnedBackupDirectory(const std::string& path) {
  const std::string parent = DirOf(path);
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(parent));
  while (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    if (errno == EEXIST) return Fail(fmt::format("backup directory already exists; choose a new empty path: {}", path));
    return Fail(ErrnoErr(errno, "mkdir", path));
  }
  // A parent with the setgid bit hands its group to the new directory, so the owner and group are
  // set explicitly. The parent is synced last, because it holds the entry for the new directory.
  ZA_RETURN_IF_ERROR(ChownRoot(path));
  ZA_RETURN_IF_ERROR(openWrtBootstrapSyncDir(path));
  return openWrtBootstrapSyncDir(parent);
}

// Writes to a temporary file in the destination's directory, hashes the bytes as they pass, and
// renames the result over the destination. Readers see the old file or the complete new one, and a
// failure before the rename leaves the destination as it was. Returns the hex SHA-256 of the bytes
// written.
Result<std::string> durableCopyFile(const std::string& source, const std::string& destination, mode_t perm) {
  // Non-blocking, so a named pipe planted as the source cannot hold the open.
  core::UniqueFd src(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return Fail(ErrnoErr(errno, "open", source));
  struct stat st {};
  // Checks the open descriptor and not the path, so the type and size belong to the file that will
  // be read even if the name is replaced meanwhile.
  if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail("source is not a regular file");
  const int64_t size = st.st_size;

  // The temporary file must share the destination's directory, since rename cannot cross file
  // systems. That is also why this directory is checked before anything is created in it.
  const std::string dir = DirOf(destination);
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(dir));

  core::UniqueFd tmp;
  std::string tmp_path;
  // O_EXCL makes a name that is already taken fail with EEXIST, and the loop then draws another
  // random name, up to 16 times. Other errors end the copy at once. For the root directory the
  // prefix is empty, which avoids a path that starts with two slashes.
  for (int attempt = 0; attempt < 16 && !tmp.valid(); ++attempt) {
    uint64_t r = 0;
    ZA_RETURN_IF_ERROR(core::FillRandom(&r, sizeof r));
    tmp_path = fmt::format("{}/.zanthera-bootstrap-{:016x}", dir == "/" ? "" : dir, r);
    tmp = core::UniqueFd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp.valid() && errno != EEXIST) return Fail(ErrnoErr(errno, "open", tmp_path));
  }
  if (!tmp.valid()) return Fail(ErrnoErr(EEXIST, "open", tmp_path));
  // Removed on every way out; after the rename the name is gone already.
  struct Remove {
    // Holds a reference, so tmp_path has to be declared before the guard and must keep its value
    // until the function ends.
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp_path};

  // The file was created with 0600 and gets its final mode here. Unlike the mode given to open,
  // fchmod is not reduced by the umask; the mask drops file type bits from perm.
  if (::fchmod(tmp.fd, perm & 07777) != 0) return Fail(ErrnoErr(errno, "chmod", tmp_path));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start a digest");
  int64_t copied = 0;
  char buf[64 << 10];
  // Reading past the remembered size is the change we are looking for; one
  // byte beyond it is enough to know, so a growing source cannot keep us.
  while (copied <= size) {
    // With size 100000, the first request is min(65536, 100001) = 65536 bytes and the second is
    // min(65536, 34465) = 34465. If that yields the remaining 34464, the next request is for 1
    // byte: end of file confirms the size, while a byte received makes copied 100001 and ends the
    // loop.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size + 1 - copied));
    ssize_t n = detail::CopyRead(src.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto cause = ErrnoErr(errno, "read", source);
      return Fail(core::WrapAs(cause, fmt::format("copy {}/{} bytes: {}", copied, size, cause.Message())));
    }
    if (n == 0) break;
    // write may accept fewer bytes than offered, so off advances by what was taken, and an
    // interrupted call repeats from the same offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(tmp.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        auto cause = ErrnoErr(errno, "write", tmp_path);
        return Fail(core::WrapAs(cause, fmt::format("copy {}/{} bytes: {}", copied, size, cause.Message())));
      }
      off += w;
    }
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    copied += n;
  }
  // Catches a source that shrank, where copied is below size, as well as one that grew, where it
  // is one or more above.
  if (copied != size) return Fail(fmt::format("copy stopped after {} of {} bytes", copied, size));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail("sha256: cannot finish the digest");
  // The data is synced before the rename. In the other order, a power loss could leave the
  // destination name pointing at a file whose contents had not reached the disk.
  if (::fsync(tmp.fd) != 0) return Fail(ErrnoErr(errno, "sync", tmp_path));
  // release gives up ownership first, so the descriptor is not closed a second time by the
  // UniqueFd. The result is checked because close can report a delayed write error.
  if (::close(tmp.release()) != 0) return Fail(ErrnoErr(errno, "close", tmp_path));
  ZA_RETURN_IF_ERROR(ChownRoot(tmp_path));
  if (::rename(tmp_path.c_str(), destination.c_str()) != 0) return Fail(ErrnoErr(errno, "rename", tmp_path));
  ZA_RETURN_IF_ERROR(openWrtBootstrapSyncDir(dir));
  return core::HexEncode(std::span<const uint8_t>(digest, len));
}

// ---- Moving a legacy install onto this client -----------------------------

namespace {

using namespace std::chrono_literals;

// Bounds the wait for another holder of the lock, not the time the bootstrap may hold it.
constexpr auto kBootstrapLockWait = 45s;
constexpr auto kDetachedPoll = 50ms;
// Keeps a legacy executable that hangs on --version from holding up the bootstrap, which already
// has the lock at that point.
constexpr auto kLegacyVersionRunLimit = 10s;
constexpr auto kUpdatedDaemonBudget = 5s;
// These two strings are compared in code and also written to the rollback record as
// previous_authority, so changing them changes the file's contents.
constexpr char kProcdAuthority[] = "procd";
constexpr char kDetachedAuthority[] = "detached";

core::Err Coded(domain::Code code, std::string msg) { return domain::New(code, std::move(msg)); }

// A record of `code` whose text is `prefix` and the cause's, the cause reachable.
core::Err CodedWrap(domain::Code code, std::string_view prefix, const core::Err& cause) {
  std::string msg = std::string(prefix) + cause.Message();
  return core::Err::WithPayload(msg, domain::New(code, msg), {cause});
}

std::string ErrText(const std::optional<core::Err>& err) { return err ? err->Message() : "<nil>"; }

// When the error chain holds a process failure, what the program printed is returned in place of
// the error's own message; without one, the message is the fallback.
std::string BootstrapOutputOf(const core::Err& err) {
  if (const auto* f = err.Find<core::ProcessFailure>()) return f->output;
  return err.Message();
}

// The stop report's failure as a plain result.
Result<void> StopProcd() {
  auto stop = procdDaemonStop();
  if (stop.err) return Fail(*stop.err);
  return core::Ok();
}

Result<void> RunInitAction(const std::string& action) {
  auto r = runProcdInit(action);
  if (!r) return Fail(r.error());
  return core::Ok();
}

// What the checks proved about the legacy install.
struct legacyInstall {
  // Either kProcdAuthority or kDetachedAuthority; selects how the old daemon is stopped, checked
  // and restarted.
  std::string authority;
  pid_t pid = 0;
  std::string version;      // parsed
  std::string versionLine;  // the whole trimmed --version output
  // Filled for a detached daemon alone, whose command line is needed to start it again; stays
  // empty under procd.
  std::vector<std::string> args;
  // True when the registration records no state directory. It is passed on when the procd daemon
  // is restarted and is kept in the record.
  bool implicit = false;
  // The init script's contents and mode from before the change, which restoreRegistration writes
  // back.
  std::string script;
  mode_t mode = 0755;
  bool enabled = false;
};

// The five paths of the bootstrap, cleaned.
struct bootstrapPaths {
  std::string staged, registered, target, state, backup;
};

Result<bootstrapPaths> CleanBootstrapPaths(const std::string& staged, const std::string& registered,
                                           const std::string& target, const std::string& state,
                                           const std::string& backup) {
  bootstrapPaths out;
  // Pairs each label with its input and its output field, so the first path that fails is named in
  // the error. Only a complete set is returned.
  const std::pair<std::string_view, std::pair<const std::string*, std::string*>> paths[] = {
      {"staged executable", {&staged, &out.staged}}, {"registered program", {&registered, &out.registered}},
      {"target program", {&target, &out.target}},    {"state directory", {&state, &out.state}},
      {"backup directory", {&backup, &out.backup}},
  };
  for (const auto& [label, io] : paths) {
    auto clean = cleanAbsoluteBootstrapPath(*io.first);
    if (!clean) return Fail(Coded(domain::kCodeUser, fmt::format("{}: {}", label, clean.error().Message())));
    *io.second = std::move(*clean);
  }
  return out;
}

// The fresh snapshot of the state directory, if any.
std::optional<clientstate::Snapshot> FreshSnapshot(const std::string& state_dir) {
  return snapshotStore(state_dir).ReadFresh(core::WallNow());
}

Result<clientstatefile::StateDir> OpenStateDir(const std::string& state_dir) {
  return clientstatefile::StateDir::Open(state_dir);
}

// Preconditions 8 to 20, under the lock: everything that is learnt about the
// legacy install before anything changes.
Result<legacyInstall> ProveLegacyInstall(const bootstrapPaths& p, const std::string& target_version) {
  legacyInstall legacy;

  struct stat tst {};
  // lstat also counts a dangling link as existing. A target that exists must be the registered
  // program, meaning an update in place; otherwise the target must be absent, which lets the
  // rollback simply delete it.
  if (::lstat(p.target.c_str(), &tst) == 0) {
    if (!samePath(p.target, p.registered)) {
      return Fail(Coded(domain::kCodeUser,
                        "target program already exists and is not the registered legacy program: " + p.target));
    }
  } else if (errno != ENOENT) {
    return Fail(ErrnoErr(errno, "lstat", p.target));
  }
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(DirOf(p.target)));

  const bootRegistration reg = procdRegistrationState();
  if (!reg.installed || reg.unreadable || reg.program.empty() || !samePath(reg.program, p.registered)) {
    return Fail(
        Coded(domain::kCodePlatform, "the active OpenWrt procd registration cannot be attributed to " + p.registered));
  }
  // An empty value means the registration names no state directory, so there is nothing to compare
  // here. The snapshot check below then ties the daemon to p.state.
  const std::string recorded = procdRegistrationStateDir();
  if (!recorded.empty() && core::CleanPath(recorded) != p.state) {
    return Fail(Coded(domain::kCodeUser, "the OpenWrt service uses state " + recorded + ", not " + p.state));
  }
  legacy.implicit = recorded.empty();

  // One procd PID or none is acceptable; a failed query or several PIDs are not. The message
  // carries the query's error, or <nil> when the count was the problem.
  auto procd = procdDaemonPIDs();
  if (!procd || procd->size() > 1) {
    return Fail(Coded(domain::kCodePlatform,
                      fmt::format("bootstrap cannot attribute the legacy procd authority; pids={} error={}",
                                  FormatPIDs(procd ? *procd : std::vector<pid_t>{}),
                                  ErrText(procd ? std::nullopt : std::optional<core::Err>(procd.error())))));
  }
  auto resident = openWrtBootstrapResidentPIDs();
  if (!resident) return Fail(CodedWrap(domain::kCodePlatform, "inspect legacy resident daemons: ", resident.error()));
  // With procd [812], residents must be exactly [812]. With procd [], residents [812] mean a
  // detached daemon. Residents [] or [812, 900] are refused in both cases, since it would be
  // unclear which daemon to stop and later restore.
  if (procd->size() == 1) {
    if (*resident != *procd) {
      return Fail(Coded(domain::kCodePlatform,
                        "the active procd daemon is ambiguous with resident daemons " + FormatPIDs(*resident)));
    }
    legacy.authority = kProcdAuthority;
    legacy.pid = procd->front();
  } else {
    if (resident->size() != 1) {
      return Fail(
          Coded(domain::kCodePlatform,
                fmt::format("bootstrap requires exactly one attributable legacy daemon; procd pids={} resident pids={}",
                            FormatPIDs(*procd), FormatPIDs(*resident))));
    }
    legacy.authority = kDetachedAuthority;
    legacy.pid = resident->front();
  }

  // The PID alone does not say which state directory the daemon uses. A fresh snapshot in p.state
  // carrying that PID links the two before anything is stopped.
  const auto snap = FreshSnapshot(p.state);
  if (!snap || snap->pid != legacy.pid || snap->lifecycle_state != "running") {
    return Fail(Coded(domain::kCodePlatform,
                      "the requested state directory does not contain a fresh snapshot for the active legacy daemon"));
  }

  const std::string init = ProcdInitPath();
  auto script = securefile::ReadFile(init);
  if (!script) return Fail(CodedWrap(domain::kCodePlatform, "read the legacy procd init: ", script.error()));
  struct stat ist {};
  if (::lstat(init.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
    return Fail(Coded(domain::kCodePlatform, "the legacy procd init is not a regular file"));
  }
  legacy.script = std::move(*script);
  legacy.mode = ist.st_mode & 0777;
  legacy.enabled = procdServiceOK("enabled");

  {
    // Runs the program as root, so it relies on installOpenWrtBootstrap having checked the
    // ownership of p.registered beforehand.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), kLegacyVersionRunLimit);
    auto out = core::RunCombinedOutput(ctx, core::Command{.argv = {p.registered, "--version"}});
    cancel();
    if (!out) {
      return Fail(Coded(domain::kCodePlatform, "the registered legacy executable cannot run: " +
                                                   std::string(core::TrimSpace(BootstrapOutputOf(out.error())))));
    }
    legacy.versionLine = std::string(core::TrimSpace(*out));
  }
  auto version = clientupdate::ParseZantheraVersionOutput(legacy.versionLine);
  if (!version) {
    return Fail(CodedWrap(domain::kCodePlatform,
                          "the registered legacy executable reports an invalid version: ", version.error()));
  }
  legacy.version = std::move(*version);
  // Compares the running daemon, through its snapshot, with the file on disk. If the file was
  // replaced after the daemon started, backing it up would not preserve the program that is
  // actually running.
  if (snap->owner_version != legacy.version) {
    return Fail(
        Coded(domain::kCodePlatform, "the active snapshot version does not match the registered legacy executable"));
  }

  // A detached daemon has no init script to start it again, so its program and arguments must be
  // known before it is stopped. Validating them here avoids discovering during a rollback that
  // they cannot be used.
  if (legacy.authority == kDetachedAuthority) {
    if (snap->owner_program.empty() || !samePath(snap->owner_program, p.registered)) {
      return Fail(Coded(domain::kCodePlatform,
                        "the detached legacy daemon does not publish the registered executable as its owner"));
    }
    auto dir = OpenStateDir(p.state);
    auto args = dir ? clientdaemon::LoadArgs(*dir) : Result<std::vector<std::string>>(Fail(dir.error()));
    if (!args) {
      return Fail(CodedWrap(domain::kCodePlatform,
                            "the detached legacy daemon invocation cannot be read before stop: ", args.error()));
    }
    if (auto valid = clientdaemon::ValidateArgs(p.state, *args); !valid) {
      return Fail(CodedWrap(domain::kCodePlatform,
                            "the detached legacy daemon invocation is unsafe to restore: ", valid.error()));
    }
    legacy.args = std::move(*args);
  }

  // Refuses an equal version as well as an older one, because Compare must be above zero to go on.
  if (versioncheck::Compare(target_version, legacy.version) <= 0) {
    return Fail(Coded(domain::kCodeIncompatible,
                      "the signed bootstrap target must be newer than the active legacy executable"));
  }
  ZA_RETURN_IF_ERROR(verifyStagedZanthera(p.staged, target_version));
  return legacy;
}

// The procd daemon runs with the legacy id and a fresh snapshot proving it.
bool LegacyProcdSnapshotHolds(const std::string& state_dir, const legacyInstall& legacy) {
  const auto snap = FreshSnapshot(state_dir);
  return snap && snap->pid == legacy.pid && snap->lifecycle_state == "running" && snap->owner_version == legacy.version;
}

// Sets SIGINT, SIGTERM and SIGHUP to be ignored and puts the previous
// handling back when it ends: an operator's ^C or a dropped SSH session must
// not cut the transaction between two of its steps.
class IgnoredTerminalSignals {
 public:
  // Saves the old handling of each signal at the same index the destructor uses. The change covers
  // the whole process, and an ignored signal stays ignored across exec, so a program started
  // meanwhile inherits it unless it is reset.
  IgnoredTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &ignore, &previous_[i]);
  }
  ~IgnoredTerminalSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  IgnoredTerminalSignals(const IgnoredTerminalSignals&) = delete;
  IgnoredTerminalSignals& operator=(const IgnoredTerminalSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)]{};
};

}  // namespace

// Compares text and requires a slash after the root: /tmp and /tmp/x are volatile, /tmpfiles is
// not. Links are not resolved here; a backup path that reaches one of these roots through a link
// fails later, when the parent directory is validated.
core::Seam<bool(const std::string&)> openWrtPersistentPath{[](const std::string& path) {
  for (std::string_view volatile_root : {"/tmp", "/run", "/var/run"}) {
    if (path == volatile_root ||
        (path.starts_with(volatile_root) && path.size() > volatile_root.size() && path[volatile_root.size()] == '/')) {
      return false;
    }
  }
  return true;
}};

core::Seam<Result<clientcoord::Release>(const core::Context&, const std::string&)> openWrtBootstrapLock{
    [](const core::Context& ctx, const std::string& state_dir) {
      return clientcoord::AcquireTunnelAction(ctx, state_dir);
    }};

core::Seam<Result<std::vector<pid_t>>()> openWrtBootstrapResidentPIDs{[] { return residentRuntime().DaemonPIDs(); }};

// Yields a list of PIDs that stopPrevious compares with the legacy PID, so a substitute must
// report what it stopped.
core::Seam<Result<std::vector<pid_t>>(const std::string&)> openWrtBootstrapSweep{
    [](const std::string& state_dir) -> Result<std::vector<pid_t>> {
      ZA_ASSIGN_OR_RETURN(clientstatefile::StateDir dir, OpenStateDir(state_dir));
      return residentRuntime().Sweep(core::Background(), dir, {});
    }};

// A successful return is not taken as proof that the daemon runs;
// restartOpenWrtDetachedBootstrapAuthority checks that separately.
core::Seam<Result<void>(const std::string&, const std::string&, const std::vector<std::string>&)>
    openWrtBootstrapRespawn{[](const std::string& state_dir, const std::string& program,
                               const std::vector<std::string>& args) -> Result<void> {
      ZA_ASSIGN_OR_RETURN(clientstatefile::StateDir dir, OpenStateDir(state_dir));
      return residentRuntime().RespawnExecutableArgs(core::Background(), dir, program, args);
    }};

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the file.
std::string marshalOpenWrtBootstrapRecord(const openWrtBootstrapRecord& r) {
  core::ordered_json j;
  j["created_at"] = r.createdAt;
  j["previous_program"] = r.previousProgram;
  j["target_program"] = r.targetProgram;
  j["state_directory"] = r.stateDirectory;
  j["previous_pid"] = r.previousPID;
  j["previous_version"] = r.previousVersion;
  j["target_version"] = r.targetVersion;
  j["previous_binary_backup"] = r.previousBinaryBackup;
  j["previous_init_backup"] = r.previousInitBackup;
  j["previous_binary_sha256"] = r.previousBinarySHA256;
  j["previous_init_sha256"] = r.previousInitSHA256;
  j["was_enabled"] = r.wasEnabled;
  j["implicit_state"] = r.implicitState;
  j["previous_authority"] = r.previousAuthority;
  return core::EncodeJSON(j) + "\n";
}

// PID, running state, version and program must all agree. A snapshot without an owner program
// counts as no match, not as unknown.
bool openWrtDetachedBootstrapSnapshotMatches(const std::string& state_dir, const std::string& program, pid_t pid,
                                             const std::string& version) {
  const auto snap = FreshSnapshot(state_dir);
  return snap && snap->pid == pid && snap->lifecycle_state == "running" && snap->owner_version == version &&
         !snap->owner_program.empty() && samePath(snap->owner_program, program);
}

// Waits until exactly one resident exists, it is not the previous PID, and its snapshot matches.
// With previous_pid 812, [812] and [812, 930] keep the loop waiting, while [930] with a matching
// snapshot succeeds.
Result<void> verifyOpenWrtDetachedBootstrapAuthority(const std::string& state_dir, const std::string& program,
                                                     pid_t previous_pid, const std::string& version,
                                                     std::chrono::nanoseconds budget) {
  const core::MonoTime deadline = core::Later(core::MonoNow(), budget);
  std::vector<pid_t> last;
  for (;;) {
    // A failed query is simply tried again, and last keeps the list from the latest successful one
    // for the error text. The deadline is tested after the check, so even a zero budget gets one
    // look.
    if (auto pids = openWrtBootstrapResidentPIDs()) {
      last = *pids;
      if (last.size() == 1 && last.front() != previous_pid &&
          openWrtDetachedBootstrapSnapshotMatches(state_dir, program, last.front(), version)) {
        return core::Ok();
      }
    }
    if (core::MonoNow() >= deadline) break;
    core::Sleep(core::Background(), kDetachedPoll);
  }
  return Fail(
      fmt::format("detached legacy authority did not return with a new PID and fresh matching snapshot; pids={}",
                  FormatPIDs(last)));
}

// Respawns the daemon with its recorded arguments, then waits for a new PID to publish a matching
// snapshot. Both the rollback and the recovery from a failed stop come here through
// restart_legacy.
Result<void> restartOpenWrtDetachedBootstrapAuthority(const std::string& state_dir, const std::string& program,
                                                      const std::vector<std::string>& args, pid_t previous_pid,
                                                      const std::string& version) {
  if (auto r = openWrtBootstrapRespawn(state_dir, program, args); !r) {
    return Fail(core::Wrap(r.error(), "restart the detached legacy daemon"));
  }
  return verifyOpenWrtDetachedBootstrapAuthority(state_dir, program, previous_pid, version, kProcdStartTimeout);
}

// Returns the cleaned backup path. The daemon is stopped and the live files are replaced in the
// callbacks, which run after the rollback set has been written and synced. A retry after the
// backup directory was created needs a new path, since an existing one is refused.
Result<std::string> installOpenWrtBootstrap(const std::string& staged_in, const std::string& registered_in,
                                            const std::string& target_in, const std::string& state_in,
                                            const std::string& backup_in, const std::string& target_version) {
  // Preconditions 1 to 7: nothing is looked at under the lock yet.
  ZA_ASSIGN_OR_RETURN(const bootstrapPaths p,
                      CleanBootstrapPaths(staged_in, registered_in, target_in, state_in, backup_in));
  if (versioncheck::Compare(target_version, kOpenWrtBootstrapMinimumVersion) < 0) {
    return Fail(Coded(domain::kCodeIncompatible,
                      "the staged client predates the first safe OpenWrt bootstrap transaction: " + target_version));
  }
  if (!openWrtPersistentPath(p.backup)) {
    return Fail(Coded(domain::kCodeUser, "the rollback set must use persistent storage, not " + p.backup));
  }
  // If the staged file were the live program, the legacy executable would already be gone and
  // there would be nothing to back up.
  if (samePath(p.staged, p.registered) || samePath(p.staged, p.target)) {
    return Fail(Coded(domain::kCodeUser,
                      "the bootstrap client must run from an isolated staged path, not the live program path"));
  }
  ZA_RETURN_IF_ERROR(validateRootOwnedRegularFile(p.registered));
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(DirOf(p.registered)));
  ZA_RETURN_IF_ERROR(validateRootOwnedRegularFile(p.staged));
  ZA_RETURN_IF_ERROR(validateRootOwnedDirectory(DirOf(p.staged)));
  if (auto safe = clientstatefile::ValidatePrivilegedDir(p.state); !safe) {
    return Fail(CodedWrap(domain::kCodePermission, "unsafe OpenWrt state directory: ", safe.error()));
  }
  // The timeout covers acquiring the lock alone, so its context is cancelled straight afterwards.
  // The lock object stays in scope until this function returns, past the transaction and its
  // rollback.
  auto [lock_ctx, cancel_lock] = core::WithTimeout(core::Background(), kBootstrapLockWait);
  auto lock = openWrtBootstrapLock(lock_ctx, p.state);
  cancel_lock();
  if (!lock) return Fail(CodedWrap(domain::kCodePlatform, "serialize the OpenWrt bootstrap: ", lock.error()));

  ZA_ASSIGN_OR_RETURN(const legacyInstall legacy, ProveLegacyInstall(p, target_version));
  // Decides how a replaced executable is undone: copied back from the backup when in place,
  // deleted otherwise.
  const bool in_place = samePath(p.target, p.registered);
  const std::string init = ProcdInitPath();
  const std::string init_dir = DirOf(init);

  // The rollback set; what was written stays when a step fails.
  const std::string previous_program = p.backup + "/" + kBootstrapPreviousProgram;
  const std::string previous_init = p.backup + "/" + kBootstrapPreviousInit;
  const std::string committed = p.backup + "/" + kBootstrapCommitted;
  // Created after the legacy install is proven, so a refusal up to here leaves no directory behind
  // and the same backup path can be used again.
  ZA_RETURN_IF_ERROR(createRootOwnedBackupDirectory(p.backup));
  auto program_sum = durableCopyFile(p.registered, previous_program, 0755);
  if (!program_sum) return Fail(core::Wrap(program_sum.error(), "back up the legacy executable"));
  auto init_sum = durableCopyFile(init, previous_init, legacy.mode);
  if (!init_sum) return Fail(core::Wrap(init_sum.error(), "back up the legacy procd init"));
  // The new program is copied beside its target in advance. What remains while the daemon is down
  // is a rename within one directory, which is atomic and needs no further space for the data.
  ZA_ASSIGN_OR_RETURN(const std::string staged_copy, reserveUpdateBackup(p.target));
  // Gone once renamed onto the target; otherwise removed on every way out.
  struct RemoveStagedCopy {
    const std::string& path;
    ~RemoveStagedCopy() { ::unlink(path.c_str()); }
  } remove_copy{staged_copy};
  if (auto copied = durableCopyFile(p.staged, staged_copy, 0755); !copied) {
    return Fail(core::Wrap(copied.error(), "stage the verified executable beside its target"));
  }
  // ProveLegacyInstall checked the original staged file; this checks the copy, which is the one
  // that gets installed.
  ZA_RETURN_IF_ERROR(verifyStagedZanthera(staged_copy, target_version));
  // previousVersion takes the whole trimmed --version output, not the parsed version used for
  // comparisons.
  const openWrtBootstrapRecord record{
      .createdAt = core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(core::WallNow())),
      .previousProgram = p.registered,
      .targetProgram = p.target,
      .stateDirectory = p.state,
      .previousPID = legacy.pid,
      .previousVersion = legacy.versionLine,
      .targetVersion = target_version,
      .previousBinaryBackup = previous_program,
      .previousInitBackup = previous_init,
      .previousBinarySHA256 = *program_sum,
      .previousInitSHA256 = *init_sum,
      .wasEnabled = legacy.enabled,
      .implicitState = legacy.implicit,
      .previousAuthority = legacy.authority,
  };
  // Written after both backups are complete, so the files and hashes it names exist by then. The
  // sync that follows must succeed before the transaction may start.
  if (auto w = writeRootFile(p.backup + "/" + kBootstrapRecord, marshalOpenWrtBootstrapRecord(record), 0600); !w) {
    return Fail(core::Wrap(w.error(), "write bootstrap rollback record"));
  }
  if (auto s = openWrtBootstrapSyncDir(p.backup); !s) {
    return Fail(core::Wrap(s.error(), "persist bootstrap rollback record"));
  }

  const bool detached = legacy.authority == kDetachedAuthority;
  bool installed = false;
  auto restart_legacy = [&]() -> Result<void> {
    if (detached) {
      return restartOpenWrtDetachedBootstrapAuthority(p.state, p.registered, legacy.args, legacy.pid, legacy.version);
    }
    return startVerifiedProcdRegistrationMode(p.registered, p.state, legacy.pid, legacy.implicit, kProcdStartTimeout);
  };
  // Applies the legacy boot setting to whichever init script is in place, so a service that was
  // disabled stays disabled after the update as well as after a rollback.
  auto enablement = [&] { return RunInitAction(legacy.enabled ? "enable" : "disable"); };

  // The callbacks capture locals of this function by reference, so they must not be kept or called
  // after it returns.
  supervisedUpdateOps ops;
  ops.stopPrevious = [&]() -> Result<void> {
    if (auto stop = StopProcd(); !stop) return Fail(core::Wrap(stop.error(), "stop the legacy procd daemon"));
    if (!detached) return core::Ok();
    // Time has passed since the proof, with files being copied, so the detached daemon is
    // identified again just before it is stopped: residents must be exactly the legacy PID and the
    // snapshot must still match.
    auto pids = openWrtBootstrapResidentPIDs();
    if (!pids || *pids != std::vector<pid_t>{legacy.pid} ||
        !openWrtDetachedBootstrapSnapshotMatches(p.state, p.registered, legacy.pid, legacy.version)) {
      return Fail(fmt::format("revalidate the detached legacy authority before stop: pids={} error={}",
                              FormatPIDs(pids ? *pids : std::vector<pid_t>{}),
                              ErrText(pids ? std::nullopt : std::optional<core::Err>(pids.error()))));
    }
    auto stopped = openWrtBootstrapSweep(p.state);
    if (!stopped) return Fail(core::Wrap(stopped.error(), "stop the detached legacy daemon"));
    // Anything but a single stopped PID equal to the legacy one is an error: for legacy PID 812,
    // both [] and [812, 900] fail.
    if (*stopped != std::vector<pid_t>{legacy.pid}) {
      return Fail("detached stop changed an unexpected authority: " + FormatPIDs(*stopped));
    }
    return core::Ok();
  };
  // Settles what a failed stop left behind. If the old PID is alive with a matching snapshot,
  // nothing needs doing; if no daemon is left, the legacy one is restarted; other PIDs are an
  // error, so that no second daemon is started beside an unknown one.
  ops.restoreAuthority = [&]() -> Result<void> {
    if (detached) {
      auto pids = openWrtBootstrapResidentPIDs();
      if (!pids) return Fail(core::Wrap(pids.error(), "inspect detached authority after failed stop"));
      if (*pids == std::vector<pid_t>{legacy.pid}) {
        if (openWrtDetachedBootstrapSnapshotMatches(p.state, p.registered, legacy.pid, legacy.version)) {
          return core::Ok();
        }
        return Fail("the old detached PID survived but its fresh ownership snapshot no longer matches");
      }
      if (pids->empty()) return restart_legacy();
      return Fail("unexpected resident pids after the failed detached stop: " + FormatPIDs(*pids));
    }
    auto pids = procdDaemonPIDs();
    if (!pids) return Fail(core::Wrap(pids.error(), "inspect authority after the failed stop"));
    if (*pids == std::vector<pid_t>{legacy.pid}) {
      if (LegacyProcdSnapshotHolds(p.state, legacy)) return core::Ok();
      return Fail("the old PID survived but no matching fresh snapshot proves its authority");
    }
    if (pids->empty()) return restart_legacy();
    return Fail("unexpected procd pids after the failed stop: " + FormatPIDs(*pids));
  };
  // Leftover daemons are stopped before the wait, since one still holding the port would keep it
  // from becoming free for the replacement.
  ops.prepareReplacement = [&]() -> Result<void> {
    if (auto swept = openWrtBootstrapSweep(p.state); !swept) {
      return Fail(core::Wrap(swept.error(), "stop a leftover direct daemon"));
    }
    return waitProxyPortFree(core::Background(), detail::EnginePort(), kOpenWrtPortWait);
  };
  // The boot setting is applied last, once the new script is written and its directory synced.
  ops.installRegistration = [&]() -> Result<void> {
    ZA_RETURN_IF_ERROR(writeRootFile(init, procdInitScript(p.target, p.state), 0755));
    ZA_RETURN_IF_ERROR(openWrtBootstrapSyncDir(init_dir));
    return enablement();
  };
  ops.installExecutable = [&]() -> Result<void> {
    if (::rename(staged_copy.c_str(), p.target.c_str()) != 0) {
      return Fail(ErrnoErr(errno, "rename", staged_copy + " " + p.target));
    }
    // Set right after the rename and before the sync, so if the sync fails, restoreExecutable
    // still knows that the target was replaced.
    installed = true;
    return openWrtBootstrapSyncDir(DirOf(p.target));
  };
  ops.startReplacement = [] { return procdDaemonStart(); };
  ops.verifyReplacement = [&]() -> Result<void> {
    ZA_RETURN_IF_ERROR(
        verifyOpenWrtProcdRegistrationStartMode(p.target, p.state, legacy.pid, false, kProcdStartTimeout));
    ZA_RETURN_IF_ERROR(
        verifyOpenWrtUpdatedDaemon(core::Background(), p.state, legacy.pid, target_version, kUpdatedDaemonBudget));
    // The marker is written after the registration and the running version are confirmed, so it
    // does not appear for an unproven replacement. Failing to write or sync it counts as a failed
    // verification.
    ZA_RETURN_IF_ERROR(writeRootFile(committed, target_version + "\n", 0600));
    return openWrtBootstrapSyncDir(p.backup);
  };
  ops.stopReplacement = StopProcd;
  // Deletes the commit marker first, so a rolled-back set does not look committed. Without a
  // completed rename the program files are left alone.
  ops.restoreExecutable = [&]() -> Result<void> {
    ::unlink(committed.c_str());
    if (!installed) return core::Ok();
    if (in_place) {
      ZA_RETURN_IF_ERROR(durableCopyFile(previous_program, p.registered, 0755));
      return core::Ok();
    }
    // Outside an in-place update the target did not exist before, so deleting it restores the
    // earlier state; a target that is already missing is fine.
    if (::unlink(p.target.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoErr(errno, "remove", p.target));
    return openWrtBootstrapSyncDir(DirOf(p.target));
  };
  ops.restoreRegistration = [&]() -> Result<void> {
    ZA_RETURN_IF_ERROR(writeRootFile(init, legacy.script, legacy.mode));
    ZA_RETURN_IF_ERROR(openWrtBootstrapSyncDir(init_dir));
    return enablement();
  };
  ops.restartPrevious = restart_legacy;

  if (auto r = runSupervisedUpdateTransaction(ops); !r) {
    return Fail(CodedWrap(domain::kCodePlatform, "OpenWrt bootstrap transaction failed: ", r.error()));
  }
  return p.backup;
}

// Uses the running executable as the staged file and its own version as the target version. It
// must therefore be started from a path other than the live program's, which
// installOpenWrtBootstrap enforces.
Result<std::string> runOpenWrtBootstrapUpdate(const std::string& program, const std::string& target,
                                              const std::string& state_dir, const std::string& backup_dir) {
  if (!IsOpenWrt()) {
    return Fail(Coded(domain::kCodeIncompatible, "OpenWrt bootstrap update is available only on OpenWrt"));
  }
  ZA_RETURN_IF_ERROR(requireLinuxSupervisorRoot("bootstrapping the OpenWrt service"));
  ZA_ASSIGN_OR_RETURN(std::string staged, clientdaemon::SelfExecutable());
  // Links are resolved because the later file check refuses a path that contains one. If resolving
  // fails, the path is kept as it was and left to that check.
  if (std::unique_ptr<char, decltype(&::free)> resolved(::realpath(staged.c_str(), nullptr), &::free); resolved) {
    staged = resolved.get();
  }
  // An empty target means updating the registered program in place.
  const std::string target_program = target.empty() ? program : target;
  const std::string version = programVersion();
  std::string backup;
  {
    // The block ends the guard as soon as the transaction is over, on the error return too, so the
    // signals work normally again before the result is reported.
    IgnoredTerminalSignals ignored;
    ZA_ASSIGN_OR_RETURN(backup,
                        installOpenWrtBootstrap(staged, program, target_program, state_dir, backup_dir, version));
  }
  return fmt::format("OpenWrt bootstrap committed: {} ({}), state={}, backup={}", target_program, version, state_dir,
                     backup);
}

}  // namespace zanthera::cmd

/*
 * Installs, reads and removes the systemd boot service that runs a root-owned copy of this program
 * for Zanthera Desktop. Installing copies the running program to the helper path, writes a JSON
 * record with the state directory, helper and source program, and applies the unit last; if the
 * record or the unit fails, both files are put back. That record ties the boot registration to
 * Desktop: the ownership test and the service's lookup of its state directory both read it again
 * and compare its program with the one registered or running. Removal drops the registration
 * before the files.
 */
#include "cmd/zanthera/host/desktop_service_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/openwrt_linux.h"
#include "cmd/zanthera/host/ownership.h"
#include "core/format.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/path.h"
#include "core/unique_fd.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::cmd {

namespace {

using core::ErrnoErr;
using core::Fail;
using core::Ok;
using core::Result;

// Gets DesktopArtifactRoot() put in front, so use desktopServiceConfigPath() rather than this
// constant.
constexpr char kConfigPath[] = "/etc/zanthera/desktop-service.json";
// A program is read whole to be copied; anything near this is not ours.
constexpr size_t kProgramLimit = size_t{1} << 30;

core::Err Platform(std::string msg) { return domain::New(domain::kCodePlatform, std::move(msg)); }

// Only ever clears ok and never sets it, so several calls can share one flag that is tested once
// at the end.
std::string StringField(const core::ordered_json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

// A file's previous bytes, kept to put them back: none when it did not
// exist (or could not be read, when it is removed on the way back as well).
std::optional<std::string> Previous(const std::string& path, size_t limit) {
  auto bytes = securefile::ReadFile(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Without previous bytes the file is removed, and one that is already absent counts as success. A
// file that existed but was empty holds an empty string and is written back. The mode comes from
// the caller, not from the old file.
std::optional<core::Err> PutBack(const std::string& path, const std::optional<std::string>& previous, mode_t mode) {
  if (previous) {
    if (auto w = atomicRootFile(path, *previous, mode); !w) return w.error();
    return std::nullopt;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoErr(errno, "remove", path);
  return std::nullopt;
}

// Both files back as they were; every step runs.
std::optional<core::Err> RollBack(const std::optional<std::string>& helper, const std::optional<std::string>& config) {
  // Failures are collected instead of returned at once, so trouble with the helper does not keep
  // the config from being restored.
  std::vector<core::Err> failed;
  if (auto e = PutBack(desktopServiceHelperPath(), helper, 0755)) failed.push_back(*e);
  if (auto e = PutBack(desktopServiceConfigPath(), config, 0600)) failed.push_back(*e);
  if (failed.empty()) return std::nullopt;
  if (failed.size() == 1) return failed[0];
  return core::Err(failed[0].Message() + "; " + failed[1].Message(), failed);
}

// Keeps err as the main error and adds the rollback's own failure only if there is one.
core::Err AfterRollBack(const core::Err& err, const std::optional<std::string>& helper,
                        const std::optional<std::string>& config) {
  auto rollback = RollBack(helper, config);
  return rollback ? core::JoinAlso(err, "restoring the Desktop service files", *rollback) : err;
}

// Expects a lower-case name. The length is tested first because size() - 9 would wrap around for a
// shorter name and compare would throw. For "a.appimage", 10 characters, the comparison starts at
// index 1.
bool EndsWithAppImage(const std::string& lower) {
  constexpr std::string_view kSuffix = ".appimage";
  return lower.size() >= kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

namespace detail {
// A replaceable seam; the default reads the running program in blocks of 64 KiB until end of file.
core::Seam<Result<std::string>()> BundledProgramBytes{[]() -> Result<std::string> {
  // /proc/self is a link by nature, so the safe reader's no-link rule does
  // not apply here: the kernel's own entry names this process's program.
  core::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Fail(ErrnoErr(errno, "open", "/proc/self/exe"));
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return Fail(ErrnoErr(errno, "read", "/proc/self/exe"));
    }
    if (n == 0) return bytes;
    // Tested before appending, so the string never grows past the limit: exactly 1 GiB passes and
    // one more byte gives EFBIG.
    if (bytes.size() + static_cast<size_t>(n) > kProgramLimit) return Fail(ErrnoErr(EFBIG, "read", "/proc/self/exe"));
    bytes.append(buf, static_cast<size_t>(n));
  }
}};
}  // namespace detail

std::string desktopServiceConfigPath() { return detail::DesktopArtifactRoot() + kConfigPath; }
std::string desktopServiceHelperPath() { return platformDesktopServiceProgram(); }

// Accepts the record only if file, fields and state directory all pass, so callers can use the
// result without repeating these checks.
Result<desktopServiceConfig> readDesktopServiceConfig() {
  const std::string path = desktopServiceConfigPath();
  struct stat st {};
  // Uses lstat so that a symbolic link is seen as a link and refused as not regular.
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoErr(errno, "lstat", path));
  // Any permission bit for group or others is refused: 0600 passes, while 0640 leaves 0040 under
  // the mask.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0) {
    return Fail(fmt::format("{} must be a root-only regular file", path));
  }
  if (st.st_uid != 0) return Fail(fmt::format("{} must be owned by root", path));
  ZA_ASSIGN_OR_RETURN(std::string text, securefile::ReadFile(path));
  ZA_ASSIGN_OR_RETURN(core::ordered_json j, core::ParseJSON(text));
  // For JSON that is not an object the fields are skipped, and it ends in the same error as a bad
  // field.
  bool ok = j.is_object();
  desktopServiceConfig cfg;
  if (ok) {
    cfg.schema = StringField(j, "schema", ok);
    cfg.state_dir = StringField(j, "state_dir", ok);
    cfg.program = StringField(j, "program", ok);
    cfg.source_program = StringField(j, "source_program", ok);
  }
  // The program must equal the current helper path exactly, so a record naming another program is
  // invalid even if that program exists.
  if (!ok || cfg.schema != kDesktopServiceSchema || cfg.program != desktopServiceHelperPath() ||
      !cfg.state_dir.starts_with('/') || !cfg.source_program.starts_with('/')) {
    return Fail("invalid Desktop service configuration");
  }
  // The state directory is checked again at each read, because it may have changed since the
  // record was written.
  ZA_RETURN_IF_ERROR(clientstatefile::ValidatePrivilegedDir(cfg.state_dir));
  return cfg;
}

// The keys and the 0600 mode must match what readDesktopServiceConfig() accepts. Paths are not
// checked here: a relative one would be written and then refused by the reader.
Result<void> writeDesktopServiceConfig(const std::string& state_dir, const std::string& program,
                                       const std::string& source_program) {
  core::ordered_json j;
  j["schema"] = kDesktopServiceSchema;
  j["state_dir"] = state_dir;
  j["program"] = program;
  j["source_program"] = source_program;
  return atomicRootFile(desktopServiceConfigPath(), core::EncodeJSONCompact(j), 0600);
}

// True only if the record is valid and the installed registration runs the program it names. Any
// error reading the record counts as not owned.
bool desktopServiceOwnsSlot() {
  auto cfg = readDesktopServiceConfig();
  if (!cfg) return false;
  const bootRegistration reg = bootRegistrationStateWithoutDesktopOwnership();
  if (!reg.installed || reg.program.empty()) return false;
  return samePath(reg.program, cfg->program);
}

Result<std::string> configuredDesktopServiceStateDir() {
  if (clientstatefile::EffectiveUID() != 0) {
    return Fail(domain::New(domain::kCodePermission, "the Desktop system service must run as root"));
  }
  auto cfg = readDesktopServiceConfig();
  if (!cfg) return Fail(Platform(cfg.error().Message()));
  // The running program must be the recorded helper, so another copy of the CLI can't take over
  // Desktop's state directory. An unknown own path is refused too.
  const std::string self = selfPath();
  if (self.empty() || !samePath(self, cfg->program)) {
    return Fail(Platform("the Desktop service configuration belongs to a different program"));
  }
  return cfg->state_dir;
}

Result<std::string> validateLinuxDesktopSource(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find_first_of("\r\n") != std::string::npos) {
    return Fail(Platform("the Desktop source program must be an absolute path"));
  }
  const std::string clean = core::CleanPath(path);
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted, but the name test below looks at
  // the link's own name.
  if (::stat(clean.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Platform("the Desktop source program is not a regular file"));
  }
  // Lower-cased so that "Zanthera.AppImage" matches the ".appimage" ending.
  const std::string name = core::ToLowerASCII(core::SplitPath(clean).second);
  if (name != "zanthera-desktop" && !EndsWithAppImage(name)) {
    return Fail(Platform("the Desktop service must be installed by Zanthera Desktop or its AppImage"));
  }
  return clean;
}

// The checks come before the first write, so a refusal leaves the system as it was.
Result<void> installLinuxDesktopService(const std::string& state_dir, const std::string& source_program, bool force) {
  if (auto v = clientstatefile::ValidatePrivilegedDir(state_dir); !v) {
    return Fail(domain::New(domain::kCodePermission, v.error().Message()));
  }
  if (!fileExists(core::CleanPath(state_dir) + "/session.json")) {
    return Fail(
        domain::New(domain::kCodePermission, "this device is not logged in, so a boot tunnel could never come up"));
  }
  const bootRegistration reg = bootRegistrationStateWithoutDesktopOwnership();
  const std::string helper = desktopServiceHelperPath();
  // An empty fragment path passes. A unit loaded from elsewhere is refused even with force.
  if (const std::string fragment = systemdFragmentPath();
      !fragment.empty() && core::CleanPath(fragment) != core::CleanPath(SystemdUnitPath())) {
    return Fail(domain::New(domain::kCodePlatform,
                            "the existing systemd service comes from an unmanaged unit file: " + fragment)
                    .WithHint("remove or migrate that unit explicitly before enabling Zanthera automatic connection"));
  }
  // force matters only here. A broken registration, one without a program, or one that already
  // runs the helper is replaced without it.
  if (reg.installed && !reg.broken && !reg.program.empty() && !samePath(reg.program, helper) && !force) {
    return Fail(
        domain::New(domain::kCodeUser, "the boot registration belongs to a standalone CLI; Desktop left it unchanged")
            .WithHint("confirm moving automatic connection to Desktop, then retry"));
  }
  // Both files must be read before the first write, or the rollback would restore the new
  // contents.
  const auto previous_helper = Previous(helper, kProgramLimit);
  const auto previous_config = Previous(desktopServiceConfigPath(), securefile::kRecordLimit);
  auto bytes = detail::BundledProgramBytes();
  if (!bytes) return Fail(Platform("read the bundled CLI: " + bytes.error().Message()));
  // The config is still untouched if this fails, so no rollback follows.
  if (auto w = atomicRootFile(helper, *bytes, 0755); !w) {
    return Fail(Platform("install the Desktop service helper: " + w.error().Message()));
  }
  if (auto w = writeDesktopServiceConfig(core::CleanPath(state_dir), helper, source_program); !w) {
    return Fail(AfterRollBack(Platform("write Desktop service configuration: " + w.error().Message()), previous_helper,
                              previous_config));
  }
  // Comes last because the unit starts the helper, which has to exist by then along with its
  // record.
  if (auto a = applySystemdRegistration(systemdUnit(helper, {"connect", "--foreground", "--desktop-service"}), true);
      !a) {
    return Fail(AfterRollBack(a.error(), previous_helper, previous_config));
  }
  return Ok();
}

// The registration goes first, so no unit is left pointing at a deleted helper. If the files then
// can't be removed, a later removeDesktopService() finds nothing installed and goes straight to
// them.
Result<void> removeLinuxDesktopServiceRegistration(const core::Output& out) {
  ZA_RETURN_IF_ERROR(removeSystemdRegistration());
  if (auto r = removeDesktopServiceArtifacts(); !r) {
    return Fail(Platform("the boot service was removed, but Desktop service files remain: " + r.error().Message()));
  }
  return out("removed: the Desktop tunnel no longer starts at boot\n");
}

Result<void> removeDesktopService(bool force, const core::Output& out) {
  ZA_RETURN_IF_ERROR(requireSystemdRoot("removing the Desktop boot service"));
  if (bootRegistrationStateWithoutDesktopOwnership().installed) {
    if (desktopServiceOwnsSlot()) return removeLinuxDesktopServiceRegistration(out);
    // Someone else's registration is removed only with force.
    if (!force) return Fail(domain::New(domain::kCodeUser, "the boot registration is not owned by Zanthera Desktop"));
    ZA_RETURN_IF_ERROR(removeSystemdRegistration());
  }
  // Also reached when nothing is registered, which clears files left by a partial removal.
  return removeDesktopServiceArtifacts();
}

}  // namespace zanthera::cmd

#include "cmd/zanthera/host/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "cmd/zanthera/host/autostart_linux.h"
#include "cmd/zanthera/host/services.h"
#include "core/env.h"
#include "core/format.h"
#include "core/path.h"
#include "device/daemon/artifacts.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "protocol/connect/error.h"

namespace zanthera::cmd {

namespace {

std::optional<std::string> HomeOf(const passwd* pw) {
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
  return std::string(pw->pw_dir);
}

std::string EnvOr(const char* name) { return core::Getenv(name).value_or(""); }

}  // namespace

core::Seam<std::optional<std::string>(const std::string&)> UserHomeByName{[](const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0) return std::optional<std::string>();
  return HomeOf(found);
}};

core::Seam<std::optional<std::string>(uid_t)> UserHomeByID{[](uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0) return std::optional<std::string>();
  return HomeOf(found);
}};

core::Seam<std::string()> WorkingDirectory{[] {
  std::vector<char> buf(PATH_MAX + 1);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::string();
  return std::string(buf.data());
}};

std::pair<std::string, bool> sudoUserHome(const std::string& name) {
  auto home = UserHomeByName(name);
  if (!home || home->empty()) return {"", false};
  return {*home, true};
}

core::Result<std::string> invokerHome() {
  std::string home = EnvOr("HOME");
  if (home.empty()) return core::Fail("cannot resolve a home directory");
  if (clientstatefile::EffectiveUID() != 0) return home;
  if (std::string sudo_user = EnvOr("SUDO_USER"); !sudo_user.empty()) {
    auto [recorded, found] = sudoUserHome(sudo_user);
    return found ? recorded : home;
  }
  if (std::string pkexec = EnvOr("PKEXEC_UID"); !pkexec.empty()) {
    if (auto uid = core::ParseDecimal<uid_t>(pkexec)) {
      if (auto recorded = UserHomeByID(*uid); recorded && !recorded->empty()) return *recorded;
    }
  }
  return home;
}

namespace {
// Lexically absolute: a relative path is joined to the working directory and
// cleaned; an absolute one stays as given.
std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string cwd = WorkingDirectory();
  if (cwd.empty()) return path;
  return core::CleanPath(cwd + "/" + path);
}
}  // namespace

core::Result<std::string> stateDir(std::string_view flag) {
  if (!flag.empty()) return Absolute(std::string(flag));
  if (std::string env = EnvOr("ZANTHERA_STATE_DIR"); !env.empty()) return Absolute(env);
  auto home = invokerHome();
  if (!home) {
    return core::Fail(domain::New(domain::kCodePlatform, home.error().Message()).WithHint("pass --state explicitly"));
  }
  return core::CleanPath(*home + "/" + kStateDirName);
}

void addStateFlag(cmdline::Command& cmd, bool persistent, std::string help) {
  (persistent ? cmd.PersistentFlags() : cmd.Flags()).String("state", "", std::move(help));
}

core::Result<std::string> claimStateDir(const std::string& dir) {
  if (!clientstatefile::Privileged()) {
    (void)clientstatefile::StateDir::Claim(dir, core::WallNow());
    return dir;
  }
  auto claimed = clientstatefile::StateDir::Claim(dir, core::WallNow());
  if (!claimed) return core::Fail(claimed.error());
  return dir;
}

core::Result<std::string> stateDirFor(const cmdline::Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(inv.String("state")));
  return claimStateDir(dir);
}

clientsession::Store sessionStore(const std::string& state_dir) { return clientsession::CommandLineStore(state_dir); }

void noteAccountRejection(const core::Context& ctx, const std::string& state_dir, const std::optional<core::Err>& err) {
  if (!err) return;
  auto code = connect::CodeOf(*err);
  if (code != connect::Code::kPermissionDenied && code != connect::Code::kUnauthenticated) return;
  (void)sessionStore(state_dir).RenewAfterRejection(ctx);
}

std::string daemonLogPathFor(const std::string& state_dir, pid_t pid, pid_t supervised_pid, bool registered) {
  const std::string boot = state_dir + "/boot.log";
  const std::string connect_log = clientdaemon::LogPath(state_dir);
  if (pid > 0 && pid == supervised_pid) return boot;
  if (registered) return connect_log + " or " + boot;
  return connect_log;
}

std::string daemonLogPath(const core::Context& ctx, const std::string& state_dir, pid_t pid) {
  pid_t supervised = pid > 0 ? supervisedDaemonPID(ctx) : 0;
  if (pid > 0 && pid == supervised) return daemonLogPathFor(state_dir, pid, supervised, false);
  return daemonLogPathFor(state_dir, pid, supervised, bootRegistrationState().installed);
}

}  // namespace zanthera::cmd

#pragma once
// The desktop's proxy settings in system-proxy capture mode: GNOME's
// org.gnome.system.proxy keys, read and written with gsettings in the
// desktop user's session (run directly as that user when running as root,
// without a login shell), pointed at the engine on 127.0.0.1 and given back
// afterwards.
//
//   auto s = cmd::syncSystemProxy(state_dir, 9918);     // {"GNOME", touched, err}
//   auto released = cmd::clearOurSystemProxies(state_dir);
//
// The user's own settings (mode, hosts and ports) are saved in the state
// directory before the first write and put back on release. Two processes
// writing at once each write whole values; the last write wins.
// Thread-safe; no locks of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/user_command.h"
#include "core/err.h"
#include "core/seam.h"

namespace zanthera::cmd {

// The program's own proxy ports, in order: the engine's, then earlier
// versions'.
inline constexpr int kOwnProxyPorts[] = {9918, 7890};

// The file in the state directory holding the settings found before the
// first write.
inline constexpr char kSavedSystemProxyFile[] = "system-proxy-previous.json";

// The user whose session gsettings runs in: "" when not running as root.
[[nodiscard]] core::Result<std::string> desktopGSettingsUser(const std::string& state_dir);

// Runs gsettings with `args` in the desktop user's session; the trimmed
// output (a single line also loses surrounding quotes).
[[nodiscard]] core::Result<std::string> desktopGSettings(const std::string& state_dir,
                                                         const std::vector<std::string>& args);

struct gsettingsSession {
  std::string runtimeDir, busSocket;
  bool reachable = false;
};
gsettingsSession desktopGSettingsSession(const std::string& uid, const std::function<bool(const std::string&)>& exists);

// One gsettings run: its arguments (after "gsettings"), and when root acts
// for a desktop user, that user and the user's session; without a user it
// runs as this process with its environment.
struct gsettingsRun {
  std::vector<std::string> args;
  std::optional<userIdentity> user;
  gsettingsSession session;
};

// The whole environment gsettings gets as the desktop user: HOME, USER,
// LOGNAME and root's fixed PATH, and the session's bus address and runtime
// directory when its bus is reachable.
std::vector<std::string> desktopGSettingsEnvironment(const userIdentity& user, const gsettingsSession& session);

bool linuxProxySettingsPointAt(std::string_view listing, int port);

struct systemProxySync {
  std::string service;
  bool touched = false;
  std::optional<core::Err> err;
};
systemProxySync syncSystemProxy(const std::string& state_dir, int port);

// Releases settings that point at `port`: "GNOME/system-proxy 127.0.0.1:<port>",
// or nothing. Never fails.
std::vector<std::string> clearStaleSystemProxy(const std::string& state_dir, int port);
std::vector<std::string> clearOurSystemProxies(const std::string& state_dir);
[[nodiscard]] core::Result<void> confirmSystemProxyTakeover(const std::string& state_dir);

// The doctor's "system-proxy" check, or none where it does not apply.
std::optional<doctorCheck> systemProxyCheck(const std::string& state_dir, int port, bool daemon_running);

// What the check needs of the routing profile.
struct routeModes {
  bool takeoverTUN = false;
  bool takeoverOff = false;
  bool workspaceOnly = false;
};

// ---- Operating-system function values ------------------------------------

extern core::Seam<core::Result<bool>(const std::string& state_dir, int port)> systemProxyPointsAt;
extern core::Seam<bool(const std::string& state_dir)> desktopSessionPresent;
// Runs gsettings (runAsUser for a desktop user) within 20 s, after which
// its whole process group is killed; the combined output.
extern core::Seam<core::Result<std::string>(const gsettingsRun& run)> runGSettings;
// The routing profile's modes (route-profile.json of the state directory).
extern core::Seam<core::Result<routeModes>(const std::string& state_dir)> routeProfileModes;

namespace detail {
// Prefix of /tmp/.X11-unix and /run/user ("" on a real machine).
extern core::Seam<std::string()> SessionRoot;
}  // namespace detail

}  // namespace zanthera::cmd

/*
 * Checks how the GNOME proxy settings are read, saved, released and diagnosed, without needing a
 * real desktop, root rights or a daemon. Pure helpers are called directly with made-up listings,
 * uids and bus probes. For the rest, ScopedOverride replaces the functions that reach the machine,
 * such as runGSettings, EffectiveUID and systemProxyPointsAt, and the fakes share local variables
 * with the test body by reference. Those overrides and the ScopedEnv values last as long as their
 * C++ scope, so where one is declared decides which calls see it. Saved settings and route
 * profiles go through real files in temporary directories.
 */
#include "cmd/zanthera/host/system_proxy.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/program_identity.h"
#include "core/json.h"
#include "core/process.h"
#include "device/statefile/statefile.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

std::string Listing(int http_port, int https_port, const std::string& mode = "manual") {
  return fmt::format(
      "org.gnome.system.proxy autoconfig-url ''\norg.gnome.system.proxy mode '{}'\n"
      "org.gnome.system.proxy.http host '127.0.0.1'\norg.gnome.system.proxy.http port {}\n"
      "org.gnome.system.proxy.https host '127.0.0.1'\norg.gnome.system.proxy.https port {}\n",
      mode, http_port, https_port);
}

// A listing counts as pointing at a port when the mode is manual and the HTTP and HTTPS ports both
// match. Ports 9918 and 8443 checked against 9918 give false, since HTTPS traffic would go
// elsewhere.
TEST(SystemProxy, PointsAt) {
  EXPECT_TRUE(linuxProxySettingsPointAt(Listing(9918, 9918), 9918));
  EXPECT_FALSE(linuxProxySettingsPointAt(Listing(9918, 8443), 9918));
  EXPECT_FALSE(linuxProxySettingsPointAt(Listing(9918, 9918, "none"), 9918));
  EXPECT_FALSE(linuxProxySettingsPointAt(Listing(9918, 9918), 7890));
  EXPECT_TRUE(linuxProxySettingsPointAt(Listing(7890, 7890), 7890));
  // No settings at all is a plain no, not an error.
  EXPECT_FALSE(linuxProxySettingsPointAt("", 9918));
}

TEST(SystemProxy, Commands) {
  // The probe stands in for the file system and knows a single bus socket, so the result depends
  // on the exact path built from the uid.
  const auto present = [](const std::string& p) { return p == "/run/user/1000/bus"; };
  auto s = desktopGSettingsSession("1000", present);
  EXPECT_EQ(s.runtimeDir, "/run/user/1000");
  EXPECT_EQ(s.busSocket, "/run/user/1000/bus");
  EXPECT_TRUE(s.reachable);
  // For 1001 the path asked about becomes /run/user/1001/bus, which the probe denies.
  EXPECT_FALSE(desktopGSettingsSession("1001", present).reachable);
  // The probe here says yes to everything, so a refusal can come just from the uid text.
  // 4294967296 is 2^32, one more than a 32-bit uid can hold, and must not wrap round to 0, which
  // is root.
  for (const std::string bad : {"", "-1", "1000x", "4294967296"}) {
    EXPECT_FALSE(desktopGSettingsSession(bad, [](const std::string&) { return true; }).reachable) << bad;
  }

  // gsettings as alice gets her identity's variables and root's fixed
  // search path, her session only when its bus is there; nothing of root's
  // own environment.
  const userIdentity alice{.name = "alice", .home = "/home/alice", .uid = 1000, .gid = 1000};
  // Vectors compare element by element, so the order of the variables is part of what is checked.
  EXPECT_EQ(desktopGSettingsEnvironment(alice, s),
            (std::vector<std::string>{
                "HOME=/home/alice", "USER=alice", "LOGNAME=alice", std::string("PATH=") + kRootSearchPath,
                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XDG_RUNTIME_DIR=/run/user/1000"}));
  // A default-constructed session is not reachable, and both session variables are then left out
  // rather than passed with empty paths.
  EXPECT_EQ(desktopGSettingsEnvironment(alice, {}),
            (std::vector<std::string>{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                      std::string("PATH=") + kRootSearchPath}));
}

// An unprivileged caller gets an empty name even with SUDO_USER set to alice. For root, SUDO_USER
// decides unless it is missing or root itself. Then the state directory must supply the user,
// which fails for "/" because root owns it, and for a missing directory because stat fails.
TEST(SystemProxy, DesktopUser) {
  TempDir state;
  struct Case {
    std::string name;
    uid_t euid;
    std::optional<std::string> sudo_user;
    std::string dir;
    std::string want;  // the user, or the error
  } cases[] = {
      {"unprivileged", 1000, "alice", "/", ""},
      {"through sudo", 0, "alice", "/", "alice"},
      {"sudo as root, root-owned state", 0, "root", "/", "the state directory has no desktop user"},
      {"no sudo, root-owned state", 0, std::nullopt, "/", "the state directory has no desktop user"},
      {"missing state", 0, std::nullopt, state / "missing",
       "stat " + state / "missing" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride uid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    ScopedEnv env{{"SUDO_USER", c.sudo_user}};
    auto u = desktopGSettingsUser(c.dir);
    // A name and an error text share the want column, so one comparison covers both outcomes.
    EXPECT_EQ(u ? *u : u.error().Message(), c.want);
  }
}

TEST(SystemProxy, OutputTrimming) {
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  // The fake captures this by reference, so each row changes what the next gsettings run prints.
  std::string answer;
  std::vector<gsettingsRun> runs;
  core::ScopedOverride run(runGSettings, [&](const gsettingsRun& r) -> core::Result<std::string> {
    runs.push_back(r);
    return answer;
  });
  // Outer whitespace goes first, then one pair of matching quotes. The row with 'a' and 'b' on two
  // lines loses just its last newline: its first and last quotes belong to different values, and
  // stripping them would leave a broken a'\n'b.
  struct Case {
    std::string out, want;
  } cases[] = {
      {"'manual'\n", "manual"},
      {"  \"x\"  ", "x"},
      {"'a'\n'b'\n", "'a'\n'b'"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    answer = c.out;
    auto r = desktopGSettings("/", {"get", "org.gnome.system.proxy", "mode"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(runs.back().args, (std::vector<std::string>{"get", "org.gnome.system.proxy", "mode"}));
  // With effective uid 1000 the command runs as the caller, so no other identity is attached to
  // the run.
  EXPECT_FALSE(runs.back().user);
  // This covers the earlier override of the same function for the rest of the test, and must be
  // destroyed before it, which the reverse order of destruction ensures.
  core::ScopedOverride fail(runGSettings, [](const gsettingsRun&) -> core::Result<std::string> {
    return core::Fail(core::Err::WithPayload("exit status 1", core::ProcessFailure{.exit_code = 1, .output = "boom"}));
  });
  auto r = desktopGSettings("/", {"get", "x", "y"});
  ASSERT_FALSE(r);
  // The message stays the bare exit status; the program's output "boom" travels in the payload and
  // is not added to the text.
  EXPECT_EQ(r.error().Message(), "exit status 1");
}

// The settings found before the first write come from the user's session
// and are the user's text: a host that is no valid UTF-8 is still saved (its
// bad bytes as U+FFFD) and the sync goes on, instead of the write throwing.
TEST(SystemProxy, SavesSettingsThatAreNoValidUTF8) {
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  TempDir state;
  // Starts false so that the sync finds settings that are not ours and has to save them before
  // writing.
  bool ours = false;
  core::ScopedOverride points(systemProxyPointsAt, [&](const std::string&, int) -> core::Result<bool> { return ours; });
  // A hex escape takes in every hex digit that follows it. The dot after \xfe ends it; a host
  // going on with a letter such as e would need the literal split there.
  const std::string listing =
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy.http host 'proxy\xff\xfe.example'\norg.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy.https host 'secure.example'\norg.gnome.system.proxy.https port 3129\n";
  core::ScopedOverride run(runGSettings, [&](const gsettingsRun& r) -> core::Result<std::string> {
    if (r.args.front() == "list-recursively") return listing;
    // Setting the mode to manual flips the answer of the fake above, so a check made after that
    // write sees our proxy in place.
    if (r.args == std::vector<std::string>{"set", "org.gnome.system.proxy", "mode", "manual"}) ours = true;
    return std::string();
  });
  const systemProxySync sync = syncSystemProxy(state.Path(), 9918);
  // The streamed text is evaluated just when the expectation fails, which means err holds a value
  // by then, so the dereference is sound.
  EXPECT_FALSE(sync.err) << sync.err->Message();
  EXPECT_TRUE(sync.touched);
  auto text = core::ParseJSON(testsupport::ReadAll(state / kSavedSystemProxyFile));
  ASSERT_TRUE(text) << text.error().Message();
  // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, so \xff\xfe yields two of
  // them. The single quotes printed by gsettings are kept in the saved value.
  EXPECT_EQ(text->at("http_host"), "'proxy\xef\xbf\xbd\xef\xbf\xbd.example'");
  EXPECT_EQ(text->at("https_host"), "'secure.example'");
  // Ports are saved as the text gsettings printed, so this is the string "3129" and not a JSON
  // number.
  EXPECT_EQ(text->at("https_port"), "3129");
}

// Each row feeds one combination of profile, daemon, machine and settings to the check; a want of
// nullopt means that it has nothing to report.
TEST(SystemProxy, DoctorCheck) {
  const std::string hint9918 =
      "point applications at the engine yourself — HTTP and SOCKS both live on 127.0.0.1:9918 (e.g. export "
      "http_proxy=http://127.0.0.1:9918 https_proxy=http://127.0.0.1:9918)";
  struct Case {
    std::string name;
    core::Result<routeModes> modes;
    bool running, openwrt, session;
    std::vector<int> pointing;  // ports the settings point at; -1: the test fails
    std::optional<doctorCheck> want;
  } cases[] = {
      {"unreadable profile", core::Fail("bad"), true, false, true, {9918}, std::nullopt},
      {"TUN mode while running", routeModes{.takeoverTUN = true}, true, false, true, {}, std::nullopt},
      {"TUN mode, stopped, stale 7890",
       routeModes{.takeoverTUN = true},
       false,
       false,
       true,
       {7890},
       doctorCheck{"system-proxy", kCheckFail, "GNOME still points at 127.0.0.1:7890 but no Zanthera daemon is running",
                   "`zanthera disconnect` releases the stale setting; if needed run it from the same desktop user "
                   "session"}},
      {"stopped, nothing stale", routeModes{}, false, false, true, {}, std::nullopt},
      {"workspace only", routeModes{.workspaceOnly = true}, true, false, true, {}, std::nullopt},
      {"OpenWrt running",
       routeModes{},
       true,
       true,
       false,
       {},
       doctorCheck{"system-proxy", kCheckOK,
                   "headless OpenWrt uses the manual proxy on 127.0.0.1:9918; no desktop capture is expected",
                   "point applications or the router policy at the local HTTP/SOCKS proxy"}},
      {"OpenWrt stopped", routeModes{}, false, true, false, {9918}, std::nullopt},
      {"no graphical session",
       routeModes{},
       true,
       false,
       false,
       {},
       doctorCheck{"system-proxy", kCheckWarn,
                   "no graphical session on this machine, so there is no desktop traffic for the OS proxy to capture",
                   hint9918}},
      {"settings unreadable",
       routeModes{},
       true,
       false,
       true,
       {-1},
       doctorCheck{"system-proxy", kCheckWarn, "no desktop session here, so the OS proxy setting was left untouched",
                   hint9918}},
      {"pointing",
       routeModes{},
       true,
       false,
       true,
       {9918},
       doctorCheck{"system-proxy", kCheckOK, "GNOME points at 127.0.0.1:9918", ""}},
      {"bypassed",
       routeModes{},
       true,
       false,
       true,
       {7890},
       doctorCheck{"system-proxy", kCheckFail,
                   "GNOME does not point at 127.0.0.1:9918 — browser traffic is bypassing the engine",
                   "the daemon repairs this every ~30s; reconnect if it persists"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedOverride modes(routeProfileModes, [&](const std::string&) { return c.modes; });
    core::ScopedOverride openwrt(deviceIsOpenWrt, [&] { return c.openwrt; });
    core::ScopedOverride session(desktopSessionPresent, [&](const std::string&) { return c.session; });
    // Answers for whichever port is asked about. The stopped row passes 9918 but expects a failure
    // naming 7890, so the check has to probe more than the port it was given. A leading -1 makes
    // the question itself fail.
    core::ScopedOverride points(systemProxyPointsAt, [&](const std::string&, int port) -> core::Result<bool> {
      if (!c.pointing.empty() && c.pointing[0] == -1) return core::Fail("the state directory has no desktop user");
      return std::find(c.pointing.begin(), c.pointing.end(), port) != c.pointing.end();
    });
    EXPECT_EQ(systemProxyCheck("/st", 9918, c.running), c.want);
  }

  // Root without SUDO_USER and a root-owned state directory: the real test
  // cannot name a desktop user, so the running daemon's check warns.
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{0}; });
  // The loop's overrides ended with each iteration, so from here the real systemProxyPointsAt runs
  // again and has to find a desktop user by itself.
  ScopedEnv env{{"SUDO_USER", std::nullopt}};
  core::ScopedOverride modes(routeProfileModes,
                             [](const std::string&) -> core::Result<routeModes> { return routeModes{}; });
  core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return false; });
  // A session is reported present so that the warning comes from the missing desktop user and not
  // from the earlier "no graphical session" case.
  core::ScopedOverride session(desktopSessionPresent, [](const std::string&) { return true; });
  // Counts gsettings runs across the check, the sync and the clearing below. It must end at 0:
  // without a known user, root must not read or change settings, not even its own.
  int runs = 0;
  core::ScopedOverride run(runGSettings, [&](const gsettingsRun&) -> core::Result<std::string> {
    ++runs;
    return std::string();
  });
  EXPECT_EQ(systemProxyCheck("/", 9918, true),
            (doctorCheck{"system-proxy", kCheckWarn,
                         "no desktop session here, so the OS proxy setting was left untouched", hint9918}));
  auto sync = syncSystemProxy("/", 9918);
  // Saving the previous settings comes before the first write, so a failed save leaves the desktop
  // untouched.
  EXPECT_FALSE(sync.touched);
  ASSERT_TRUE(sync.err);
  EXPECT_EQ(sync.err->Message(), "save the previous GNOME proxy settings: the state directory has no desktop user");
  // Clearing treats the missing desktop user as nothing to release, where the sync reports an
  // error.
  EXPECT_TRUE(clearOurSystemProxies("/").empty());
  EXPECT_EQ(runs, 0);
}

TEST(SystemProxy, SessionPresence) {
  TempDir root;
  // Moves the search for session sockets below the temporary directory, so a desktop running on
  // the test machine cannot change the result.
  core::ScopedOverride r(detail::SessionRoot, [&] { return root.Path(); });
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  // An unset variable and an empty one must both count as no display.
  ScopedEnv env{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", ""}};
  // The directory carries the real uid of the test process, not the overridden 1000.
  const std::string run_user = root / fmt::format("run/user/{}", ::getuid());
  fs::create_directories(run_user);
  fs::create_directories(root / "tmp/.X11-unix");
  EXPECT_FALSE(desktopSessionPresent("/"));
  // Compositors keep a lock file beside the socket, and it can outlive them, so the lock alone
  // must not count as a session.
  WriteAll(run_user + "/wayland-0.lock", "");
  EXPECT_FALSE(desktopSessionPresent("/"));
  // An ordinary file is enough here, so detection goes by the name and not by the file type.
  WriteAll(run_user + "/wayland-0", "");
  EXPECT_TRUE(desktopSessionPresent("/"));
  // Each sign of a session is removed before the next is added, so that each one is shown to be
  // sufficient alone.
  fs::remove(run_user + "/wayland-0");
  WriteAll(root / "tmp/.X11-unix/X0", "");
  EXPECT_TRUE(desktopSessionPresent("/"));
  fs::remove(root / "tmp/.X11-unix/X0");
  ScopedEnv display{{"DISPLAY", ":1"}};
  EXPECT_TRUE(desktopSessionPresent("/"));
}

}  // namespace
}  // namespace zanthera::cmd

namespace zanthera::cmd {
namespace {

// The modes come from the profile the routing store keeps in the state
// directory, read back as the store reads it.
TEST(SystemProxy, ProfileModesFromTheStoredProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // route-profile.json; none: no file
    std::optional<routeModes> want;     // none: an error
  };
  // A missing file and a malformed one differ: the first loads as the default with capture off,
  // the second is an error. In the legacy row the stored TUN takeover is dropped as well.
  const std::vector<Case> cases = {
      {"TUN capture", R"({"mode": "ROUTING_MODE_GLOBAL", "takeover": "TAKEOVER_MODE_TUN"})",
       routeModes{.takeoverTUN = true}},
      {"capture off", R"({"mode": "ROUTING_MODE_DIRECT", "takeover": "TAKEOVER_MODE_OFF"})",
       routeModes{.takeoverOff = true}},
      {"system proxy", R"({"mode": "ROUTING_MODE_REGION_SMART", "takeover": "TAKEOVER_MODE_SYSTEM_PROXY"})",
       routeModes{}},
      // The legacy workspace-only mode loads as the default with capture off.
      {"legacy workspace-only", R"({"mode": "ROUTING_MODE_WORKSPACE_ONLY", "takeover": "TAKEOVER_MODE_TUN"})",
       routeModes{.takeoverOff = true}},
      {"no profile: the default, capture off", std::nullopt, routeModes{.takeoverOff = true}},
      {"malformed", "{\"mode\": ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.stored) WriteAll(dir / "route-profile.json", *c.stored);
    auto modes = routeProfileModes(dir.Path());
    if (!c.want) {
      ASSERT_FALSE(modes);
      // Just the prefix is compared, because the rest is the parser's own wording.
      EXPECT_TRUE(modes.error().Message().starts_with("route profile is malformed: ")) << modes.error().Message();
      continue;
    }
    ASSERT_TRUE(modes) << modes.error().Message();
    EXPECT_EQ(modes->takeoverTUN, c.want->takeoverTUN);
    EXPECT_EQ(modes->takeoverOff, c.want->takeoverOff);
    // No row sets workspaceOnly, so even the legacy workspace-only profile must load with this
    // flag at its default.
    EXPECT_EQ(modes->workspaceOnly, c.want->workspaceOnly);
  }
}

// With TUN capture stored and the daemon running the check does not apply;
// with the daemon stopped it still looks for settings left behind.
TEST(SystemProxy, DoctorCheckReadsTheStoredProfile) {
  core::ScopedOverride openwrt(deviceIsOpenWrt, [] { return false; });
  core::ScopedOverride session(desktopSessionPresent, [](const std::string&) { return true; });
  // Plays a desktop left pointing at 7890 while the checks below ask about 9918.
  core::ScopedOverride points(systemProxyPointsAt,
                              [](const std::string&, int port) -> core::Result<bool> { return port == 7890; });
  TempDir dir;
  WriteAll(dir / "route-profile.json", R"({"mode": "ROUTING_MODE_GLOBAL", "takeover": "TAKEOVER_MODE_TUN"})");
  // The settings do miss 9918, so silence here is due to the stored TUN mode.
  EXPECT_EQ(systemProxyCheck(dir.Path(), 9918, true), std::nullopt);
  auto stopped = systemProxyCheck(dir.Path(), 9918, false);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, kCheckFail);
  EXPECT_NE(stopped->detail.find("7890"), std::string::npos) << stopped->detail;

  // Without TUN in the profile, a running daemon and settings on 7890 would give the bypass
  // failure. Getting nullopt shows that the unreadable profile ends the check first.
  WriteAll(dir / "route-profile.json", "not json");
  EXPECT_EQ(systemProxyCheck(dir.Path(), 9918, true), std::nullopt) << "an unreadable profile: no check";
}

}  // namespace
}  // namespace zanthera::cmd

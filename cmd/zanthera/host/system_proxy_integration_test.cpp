// The desktop system proxy against the real gsettings on the dconf backend,
// in private D-Bus sessions the test starts: as root acting for a test user
// (with and without the user's session bus, and with a login profile that
// hangs), and as that user.
// The test user exists only in decoy account files bind-mounted over
// /etc/passwd, /etc/shadow and /etc/group inside the test's own mount
// namespace, whose /run/user is a private tmpfs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/host/system_proxy.h"
#include "core/process.h"
#include "device/statefile/statefile.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::ScopedProcessEnv;
using testsupport::TempDir;
using testsupport::WriteAll;

constexpr char kUser[] = "zaproxy";
constexpr uid_t kUID = 42420;

core::Result<std::string> Sh(std::vector<std::string> argv,
                             std::optional<std::vector<std::string>> env = std::nullopt) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
  auto out = core::RunCommand(ctx, core::Command{.argv = std::move(argv), .env = std::move(env)});
  cancel();
  return out;
}

// The function a seam holds now, for a recorder that calls through to it.
template <class Sig>
typename core::Seam<Sig>::Fn Current(core::Seam<Sig>& seam) {
  auto fn = seam.Swap(nullptr);
  seam.Swap(fn);
  return fn;
}

pid_t ParsePid(const std::string& out) {
  pid_t pid = 0;
  std::string_view s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::from_chars(s.data(), s.data() + s.size(), pid);
  return pid;
}

class SystemProxyDconf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root to act for a desktop user";
    for (const char* tool : {"gsettings", "dbus-daemon", "su"}) {
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << tool << " is not installed";
    }
    if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") ||
        !fs::exists("/usr/share/dbus-1/services/ca.desrt.dconf.service")) {
      ZA_SKIP_MISSING() << "the GNOME proxy schemas or the dconf backend are not installed";
    }
    // Once per process: the decoys of an earlier test stay mounted.
    static const bool mounted = netns::PrivateMounts({"/run/user"}).has_value();
    ASSERT_TRUE(mounted);
    ASSERT_EQ(::chmod(files_.Path().c_str(), 0755), 0);
    for (const auto& [sys, line] : {std::pair<std::string, std::string>{
                                        "/etc/passwd", fmt::format("{}:x:{}:{}::{}:/bin/sh", kUser, kUID, kUID, home_)},
                                    {"/etc/shadow", fmt::format("{}:*:19000:0:99999:7:::", kUser)},
                                    {"/etc/group", fmt::format("{}:x:{}:", kUser, kUID)}}) {
      const std::string decoy = files_ / fs::path(sys).filename().string();
      WriteAll(decoy, ReadAll(sys) + line + "\n");
      ASSERT_TRUE(Sh({"mount", "--bind", decoy, sys}));
      mounted_.push_back(sys);
    }
    fs::create_directories(state_);
    for (const auto& d : {home_, state_}) ASSERT_EQ(::chown(d.c_str(), kUID, kUID), 0);
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    fs::create_directories(runtime_);
    ASSERT_EQ(::chown(runtime_.c_str(), kUID, kUID), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
  }
  void TearDown() override {
    for (pid_t p : daemons_) ::kill(p, SIGTERM);
    for (const auto& m : mounted_) EXPECT_TRUE(Sh({"umount", m}));
  }

  // The user's own session bus at /run/user/<uid>/bus.
  void StartUserBus() {
    auto out = Sh({"su", "-", kUser, "-c",
                   fmt::format("dbus-daemon --session --address=unix:path={}/bus --fork --print-pid=1", runtime_)});
    ASSERT_TRUE(out) << out.error().Message();
    daemons_.push_back(ParsePid(*out));
  }

  // gsettings as the user sees it, in the user's own session.
  std::string UserGSettings(const std::string& args) {
    auto out = Sh({"su", "-", kUser, "-c",
                   fmt::format("env DBUS_SESSION_BUS_ADDRESS=unix:path={}/bus XDG_RUNTIME_DIR={} gsettings {}",
                               runtime_, runtime_, args)});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }
  std::string Listing() { return UserGSettings("list-recursively org.gnome.system.proxy"); }

  TempDir files_;
  std::string home_ = files_ / "home";
  std::string state_ = home_ + "/.zanthera";
  std::string runtime_ = fmt::format("/run/user/{}", kUID);
  std::vector<pid_t> daemons_;
  std::vector<std::string> mounted_;
};

TEST_F(SystemProxyDconf, RootForTheUserSavesAndRestores) {
  StartUserBus();
  // The user's own settings before any capture.
  UserGSettings("set org.gnome.system.proxy.http host proxy.corp");
  UserGSettings("set org.gnome.system.proxy.http port 3128");
  UserGSettings("set org.gnome.system.proxy.https host secure.corp");
  UserGSettings("set org.gnome.system.proxy.https port 3129");
  UserGSettings("set org.gnome.system.proxy mode auto");
  const std::string before = Listing();

  ScopedEnv env{{"SUDO_USER", kUser}, {"SUDO_UID", std::to_string(kUID)}, {"SUDO_GID", std::to_string(kUID)}};
  std::vector<gsettingsRun> runs;
  core::ScopedOverride record(runGSettings, [&, real = Current(runGSettings)](const gsettingsRun& r) {
    runs.push_back(r);
    return real(r);
  });

  auto s = syncSystemProxy(state_, 9918);
  EXPECT_EQ(s.service, "GNOME");
  EXPECT_TRUE(s.touched);
  EXPECT_FALSE(s.err) << s.err->Message();
  EXPECT_TRUE(linuxProxySettingsPointAt(Listing(), 9918)) << Listing();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"list-recursively", "org.gnome.system.proxy"}));
  ASSERT_TRUE(runs[0].user);
  EXPECT_EQ(runs[0].user->name, kUser);
  EXPECT_EQ(runs[0].user->uid, kUID);
  EXPECT_EQ(runs[0].user->home, home_);
  EXPECT_TRUE(runs[0].session.reachable);
  EXPECT_EQ(runs[0].session.busSocket, runtime_ + "/bus");
  // The user's settings are kept in the state directory, owned by the user.
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/" + kSavedSystemProxyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Already pointing: nothing is written.
  runs.clear();
  s = syncSystemProxy(state_, 9918);
  EXPECT_FALSE(s.touched);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(runs.size(), 1u);

  // HTTPS moved elsewhere: every key is written again.
  UserGSettings("set org.gnome.system.proxy.https port 8443");
  runs.clear();
  s = syncSystemProxy(state_, 9918);
  EXPECT_TRUE(s.touched);
  EXPECT_FALSE(s.err);
  int sets = 0;
  for (const auto& r : runs) sets += !r.args.empty() && r.args[0] == "set";
  EXPECT_EQ(sets, 5);
  EXPECT_TRUE(linuxProxySettingsPointAt(Listing(), 9918));

  // Release gives the user's own settings back, byte for byte.
  EXPECT_EQ(clearOurSystemProxies(state_), std::vector<std::string>{"GNOME/system-proxy 127.0.0.1:9918"});
  EXPECT_EQ(Listing(), before);
  EXPECT_FALSE(fs::exists(state_ + "/" + kSavedSystemProxyFile));
  EXPECT_TRUE(clearOurSystemProxies(state_).empty());

  // Left behind by an earlier version, with nothing saved: only the mode goes.
  UserGSettings("set org.gnome.system.proxy.http host 127.0.0.1");
  UserGSettings("set org.gnome.system.proxy.http port 7890");
  UserGSettings("set org.gnome.system.proxy.https host 127.0.0.1");
  UserGSettings("set org.gnome.system.proxy.https port 7890");
  UserGSettings("set org.gnome.system.proxy mode manual");
  EXPECT_EQ(clearOurSystemProxies(state_), std::vector<std::string>{"GNOME/system-proxy 127.0.0.1:7890"});
  const std::string after = Listing();
  EXPECT_NE(after.find("org.gnome.system.proxy mode 'none'"), std::string::npos) << after;
  EXPECT_NE(after.find("org.gnome.system.proxy.http host '127.0.0.1'"), std::string::npos) << after;
}

TEST_F(SystemProxyDconf, RootForTheUserWithoutASessionBus) {
  ScopedEnv env{{"SUDO_USER", kUser}, {"SUDO_UID", std::to_string(kUID)}, {"SUDO_GID", std::to_string(kUID)}};
  std::vector<gsettingsRun> runs;
  core::ScopedOverride record(runGSettings, [&, real = Current(runGSettings)](const gsettingsRun& r) {
    runs.push_back(r);
    return real(r);
  });
  auto s = syncSystemProxy(state_, 9918);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"list-recursively", "org.gnome.system.proxy"}));
  ASSERT_TRUE(runs[0].user);
  EXPECT_FALSE(runs[0].session.reachable);
  // Without the session's dconf service nothing reaches the user's settings.
  ASSERT_TRUE(s.err);
  EXPECT_FALSE(linuxProxySettingsPointAt(
      Sh({"su", "-", kUser, "-c", "gsettings list-recursively org.gnome.system.proxy"}).value_or(""), 9918));
}

TEST_F(SystemProxyDconf, AsTheUser) {
  // The current user's own private session.
  const std::string bus = files_ / "bus";
  std::vector<std::string> env = {"HOME=" + files_.Path(), "XDG_CONFIG_HOME=" + (files_ / "config"),
                                  "XDG_RUNTIME_DIR=" + (files_ / "rt"), "PATH=/usr/bin:/bin"};
  fs::create_directories(files_ / "rt");
  auto out = Sh({"dbus-daemon", "--session", "--address=unix:path=" + bus, "--fork", "--print-pid=1"}, env);
  ASSERT_TRUE(out) << out.error().Message();
  daemons_.push_back(ParsePid(*out));
  ScopedProcessEnv penv{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
                        {"HOME", files_.Path()},
                        {"XDG_CONFIG_HOME", files_ / "config"},
                        {"XDG_RUNTIME_DIR", files_ / "rt"},
                        {"GSETTINGS_BACKEND", "dconf"}};
  core::ScopedOverride uid(clientstatefile::EffectiveUID, [] { return uid_t{1000}; });
  int as_other_user = 0;
  core::ScopedOverride record(runGSettings, [&, real = Current(runGSettings)](const gsettingsRun& r) {
    as_other_user += r.user.has_value();
    return real(r);
  });
  TempDir state;
  auto s = syncSystemProxy(state.Path(), 9918);
  EXPECT_TRUE(s.touched);
  EXPECT_FALSE(s.err) << s.err->Message();
  auto pointing = systemProxyPointsAt(state.Path(), 9918);
  ASSERT_TRUE(pointing);
  EXPECT_TRUE(*pointing);
  EXPECT_EQ(as_other_user, 0);
  EXPECT_EQ(clearOurSystemProxies(state.Path()), std::vector<std::string>{"GNOME/system-proxy 127.0.0.1:9918"});
  auto mode = desktopGSettings(state.Path(), {"get", "org.gnome.system.proxy", "mode"});
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "none");  // the default it found
}

// A login profile that never ends is not run: the capture and its release
// take no longer than gsettings itself.
TEST_F(SystemProxyDconf, RootForTheUserIgnoresAHungLoginProfile) {
  StartUserBus();
  const std::string profile = home_ + "/.profile";
  WriteAll(profile, "sleep 60\n");
  ASSERT_EQ(::chown(profile.c_str(), kUID, kUID), 0);
  ScopedEnv env{{"SUDO_USER", kUser}, {"SUDO_UID", std::to_string(kUID)}, {"SUDO_GID", std::to_string(kUID)}};
  const auto start = std::chrono::steady_clock::now();
  auto s = syncSystemProxy(state_, 9918);
  EXPECT_FALSE(s.err) << s.err->Message();
  EXPECT_TRUE(s.touched);
  const auto released = clearOurSystemProxies(state_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << "gsettings waited for the login profile";
  EXPECT_EQ(released, std::vector<std::string>{"GNOME/system-proxy 127.0.0.1:9918"});
  // The user's own shell in the test does read the profile: gone first.
  fs::remove(profile);
  EXPECT_FALSE(linuxProxySettingsPointAt(Listing(), 9918));
}

}  // namespace
}  // namespace zanthera::cmd

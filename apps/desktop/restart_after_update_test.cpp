// The shell started again after an update replaced its file under it, both
// ways an update installs: a package (dpkg renames the new file over the
// running program) and an AppImage (the new image is renamed over the file
// the running one was mounted from).
//
//   dpkg --root=R -i v1.deb ──▶ R/opt/zanthera/zanthera-desktop ◀── shell (v1)
//   dpkg --root=R -i v2.deb ──▶ renamed over it; the shell's exe is "(deleted)"
//   its page frozen ──▶ the watchdog restarts the shell ──▶ v2 must run
//
//   Zanthera.AppImage = launcher + squashfs(v1) ─mount─▶ mnt.1/usr/bin/… ◀── shell
//   new image (v2) renamed over Zanthera.AppImage; restart ──▶ a new mount, v2
//
// Each version's program is this build's, with a marker appended to the
// file (the ELF loader ignores what follows the image), so the file a
// process runs from says which version it is.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/testing/desktop_program.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the program helpers
namespace fs = std::filesystem;

std::string Marker(int version) { return "\nza-restart-version-" + std::to_string(version) + "\n"; }

// This build's program with the version's marker appended.
void WriteProgram(const fs::path& path, int version) {
  fs::create_directories(path.parent_path());
  fs::copy_file(ZA_DESKTOP_PROGRAM, path, fs::copy_options::overwrite_existing);
  std::ofstream(path, std::ios::app | std::ios::binary) << Marker(version);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// A sidecar that knows nothing: every command fails as a command line would.
void WriteSidecar(const fs::path& path) {
  std::ofstream(path)
      << "#!/bin/sh\necho '{\"schema\":\"zanthera.cli.error/v1\",\"data\":{\"code\":2,\"message\":\"no\"}}'"
         "\nexit 2\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

std::string RunTool(const std::vector<std::string>& argv) {
  core::Command cmd{argv};
  auto out = core::RunCombinedOutput(core::Background(), cmd);
  return out ? "" : out.error().Message();
}

// The version a process runs, from the file it was started from (the file
// itself, even when its name is gone).
std::optional<int> VersionOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
  in.seekg(-64, std::ios::end);
  std::string tail(64, '\0');
  in.read(tail.data(), 64);
  tail.resize(static_cast<size_t>(in.gcount()));
  for (int v = 1; v <= 2; ++v) {
    if (tail.ends_with(Marker(v))) return v;
  }
  return std::nullopt;
}

// The shells of this session (not relaunch helpers) running from a file
// whose path begins with `prefix`, other than `other`.
std::vector<pid_t> ShellsUnder(const std::string& prefix, pid_t other) {
  std::vector<pid_t> out;
  const char* own = std::getenv("XDG_RUNTIME_DIR");
  const std::string session = std::string("XDG_RUNTIME_DIR=") + (own ? own : "");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (ec || pid == other || exe.rfind(prefix, 0) != 0) continue;
    const std::string cmdline = ReadFileText(entry.path() / "cmdline");
    if (cmdline.find("--zanthera-") != std::string::npos) continue;
    const std::string environ = ReadFileText(entry.path() / "environ");
    if (environ.find(session + '\0') == std::string::npos) continue;
    out.push_back(pid);
  }
  return out;
}

// Waits for the one shell that replaces `first`, once the log has more than
// `starts` shell starts, and answers its process.
std::optional<pid_t> WaitReplacement(const std::string& prefix, pid_t first, size_t starts,
                                     std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto shells = ShellsUnder(prefix, first);
    if (shells.size() == 1 && LogMessages("shell_start").size() > starts) return shells[0];
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

class RestartAfterUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ZA_SKIP_MISSING() << "needs a session bus";
    if (::geteuid() != 0) ZA_SKIP_MACHINE() << "needs root: it installs packages and mounts images";
    char tmpl[] = "/tmp/za-restart.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Mounts the launcher made under the test's directory go with it.
    std::istringstream mounts(ReadFileText("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string source, target;
      fields >> source >> target;
      if (target.rfind(dir_.string() + "/", 0) == 0) ::umount2(target.c_str(), MNT_DETACH);
    }
    fs::remove_all(dir_);
  }

  // The first shell shown, a file of version 2 put over its own, its page
  // frozen: the watchdog restarts it, and the shell that follows must run
  // version 2 from the same place.
  void UpdateAndRestart(const std::string& program, const std::string& prefix, const std::function<void()>& update) {
    DesktopRun first({}, {}, program);
    ASSERT_TRUE(WaitShown("Zanthera", true)) << first.Stderr();
    const auto firsts = ShellsUnder(prefix, 0);
    ASSERT_EQ(firsts.size(), 1u) << ShellLogText();
    EXPECT_EQ(VersionOf(firsts[0]), 1);
    const size_t starts = LogMessages("shell_start").size();
    update();
    ASSERT_FALSE(HasFailure());
    {
      PageFreezer freezer(prefix);
      EXPECT_EQ(first.Wait(100s), 255) << first.Stderr() << ShellLogText();
      auto next = WaitReplacement(prefix, firsts[0], starts, 60s);
      ASSERT_TRUE(next) << ShellLogText();
      EXPECT_EQ(VersionOf(*next), 2) << ReadFileText("/proc/" + std::to_string(*next) + "/cmdline");
      EXPECT_TRUE(LogMessages("renderer_relaunch_helper_spawn_failed").empty()) << ShellLogText();
      DesktopRun stop({"--zanthera-maintenance-exit"}, {}, program);
      EXPECT_EQ(stop.Wait(30s), 0) << stop.Stderr();
      for (int i = 0; i < 150 && !ShellsUnder(prefix, 0).empty(); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(ShellsUnder(prefix, 0).empty());
    }
  }

  fs::path dir_;
};

TEST_F(RestartAfterUpdate, APackageInstalledOverTheRunningShellIsTheOneThatStarts) {
  const fs::path root = dir_ / "root";
  for (const char* sub : {"info", "updates", "triggers"}) fs::create_directories(root / "var/lib/dpkg" / sub);
  std::ofstream(root / "var/lib/dpkg/status").close();
  auto package = [&](int version) {
    const fs::path tree = dir_ / ("pkg" + std::to_string(version));
    fs::create_directories(tree / "DEBIAN");
    std::ofstream(tree / "DEBIAN/control") << "Package: za-restart-test\nVersion: " << version
                                           << ".0\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                                              "Description: restart test\n";
    WriteProgram(tree / "opt/zanthera/zanthera-desktop", version);
    WriteSidecar(tree / "opt/zanthera/zanthera");
    const std::string deb = (dir_ / ("v" + std::to_string(version) + ".deb")).string();
    EXPECT_EQ(RunTool({"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb}), "");
    return deb;
  };
  const std::string v1 = package(1), v2 = package(2);
  ASSERT_EQ(RunTool({"dpkg", "--root=" + root.string(), "-i", v1}), "");
  const std::string program = (root / "opt/zanthera/zanthera-desktop").string();
  UpdateAndRestart(program, (root / "opt/zanthera/").string(), [&] {
    EXPECT_EQ(RunTool({"dpkg", "--root=" + root.string(), "-i", v2}), "");
  });
}

TEST_F(RestartAfterUpdate, ANewAppImageRenamedOverTheOldIsTheOneThatStarts) {
  // The image: a launcher padded to a fixed size, then the squashfs tree. The
  // launcher does what an AppImage's runtime does: mount the tree, export
  // APPDIR and APPIMAGE, run AppRun.
  constexpr size_t kOffset = 8192;
  const fs::path mounts = dir_ / "m";
  fs::create_directories(mounts);
  auto image = [&](int version, const fs::path& out) {
    const fs::path tree = dir_ / ("tree" + std::to_string(version));
    WriteProgram(tree / "usr/bin/zanthera-desktop", version);
    WriteSidecar(tree / "usr/bin/zanthera");
    std::ofstream(tree / "AppRun") << "#!/bin/sh\nexec \"$APPDIR/usr/bin/zanthera-desktop\" \"$@\"\n";
    fs::permissions(tree / "AppRun", fs::perms::owner_all);
    const fs::path squash = dir_ / ("v" + std::to_string(version) + ".squashfs");
    EXPECT_EQ(RunTool({"mksquashfs", tree.string(), squash.string(), "-quiet", "-noappend", "-all-root"}), "");
    std::string launcher = "#!/bin/sh\nmnt=$(mktemp -d '" + mounts.string() +
                           "/mnt.XXXXXX') || exit 1\n"
                           "mount -t squashfs -o ro,loop,offset=" +
                           std::to_string(kOffset) +
                           " \"$0\" \"$mnt\" || exit 1\n"
                           "APPDIR=$mnt APPIMAGE=$(readlink -f \"$0\") exec \"$mnt/AppRun\" \"$@\"\nexit 1\n";
    launcher.resize(kOffset, '\n');
    std::ofstream file(out, std::ios::binary);
    file << launcher << ReadFileText(squash);
    file.close();
    fs::permissions(out, fs::perms::owner_all);
  };
  const fs::path installed = dir_ / "Zanthera.AppImage";
  image(1, installed);
  image(2, dir_ / ".Zanthera.AppImage.new");
  ASSERT_FALSE(HasFailure());
  if (RunTool({installed.string(), "--zanthera-maintenance-exit"}) != "")
    ZA_SKIP_MACHINE() << "a squashfs image cannot be loop-mounted here";
  UpdateAndRestart(installed.string(), mounts.string() + "/",
                   [&] { fs::rename(dir_ / ".Zanthera.AppImage.new", installed); });
}

}  // namespace
}  // namespace zanthera::desktop

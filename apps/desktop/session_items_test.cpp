/*
 * Checks the login item, the terminal launcher, the Worker guide, AppImage removal and path_under
 * against real files in temporary directories, with shell scripts in place of the program, the
 * terminals and the browser. The fixtures point environment variables at those directories before
 * the code under test runs. A launched script runs on its own and records its path or arguments in
 * a file, which the test polls for with WaitForFile. The launching tests also run
 * desktop-file-validate and gio, so both must be installed.
 */
#include "apps/desktop/session_items.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/appimage.h"
#include "apps/desktop/sidecar.h"
#include "apps/desktop/testing/sidecar_dir_test.h"
#include "core/context.h"
#include "core/process.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::SidecarDir;
using testsupport::WriteScript;
using zanthera::testsupport::ReadAll;
using zanthera::testsupport::ScopedEnv;
using zanthera::testsupport::ScopedProcessEnv;
using zanthera::testsupport::TempDir;

// The file's content once it is there (children write it in their own time).
std::string WaitForFile(const std::string& path) {
  // Gives up after 200 tries 25 ms apart, about five seconds, and returns "", so a launch that
  // never happens fails the caller's comparison instead of hanging the test.
  for (int i = 0; i < 200; ++i) {
    // The size counts as well, because a shell redirection creates the file empty before the
    // script prints to it.
    if (fs::exists(path) && fs::file_size(path) > 0) {
      // The scripts print one piece at a time, so a file that is no longer empty may still be
      // growing; the pause lets the rest arrive.
      std::this_thread::sleep_for(20ms);
      return ReadAll(path);
    }
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

// Each wanted text is the result of both escaping levels: "$c" becomes "\$c" by the quoting rule
// and then "\\$c" by the string rule, while "50%" only turns into "50%%".
TEST(LoginItem, ExecEscaping) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/opt/zanthera-desktop", "/opt/zanthera-desktop"},
      {"/t/a \"b$c`d/prog", R"(/t/a \\"b\\$c\\`d/prog)"},
      {"/t/50%/back\\slash", R"(/t/50%%/back\\\\slash)"},
      {"/t/ü", "/t/ü"},
  };
  for (const Case& c : cases) {
    auto escaped = escape_exec_path(c.path);
    ASSERT_TRUE(escaped) << c.path;
    EXPECT_EQ(*escaped, c.want);
  }
  // The last case is U+0085 in UTF-8, a control character of two bytes, so testing for single
  // bytes below 0x20 would miss it, while "ü", also two bytes, has to pass.
  for (std::string bad : {"/t/a\nb", "/t/\x7f", "/t/\xc2\x85"}) {
    auto escaped = escape_exec_path(bad);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().Message(), "the application path contains a control character");
  }
}

class LoginItemFile : public ::testing::Test {
 protected:
  std::string Entry() { return dir_ / "config/autostart/Zanthera.desktop"; }
  TempDir dir_;
  // Must stay below dir_, whose path its initializer uses. Clearing APPDIR and APPIMAGE keeps an
  // AppImage around the test run from being taken for the program.
  ScopedEnv env_{{"HOME", dir_ / "home"},
                 {"XDG_CONFIG_HOME", dir_ / "config"},
                 {"APPDIR", std::nullopt},
                 {"APPIMAGE", std::nullopt}};
};

TEST_F(LoginItemFile, TheEntryValidatesAndLaunchesTheProgramWithOnlyTheBackgroundFlag) {
  const std::string program = dir_ / "t/a \"b$c`d/prog";
  const std::string argv_file = dir_ / "argv";
  WriteScript(program, "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + argv_file + "'");
  // Makes the entry name the script instead of the test binary.
  core::ScopedOverride<core::Result<std::string>()> exe(OwnExecutablePath,
                                                        [&]() -> core::Result<std::string> { return program; });
  auto s = set_launch_at_login(true);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->enabled);
  // Compares the whole file, which ends without a newline. The temporary directory's own path is
  // expected unescaped, so it must hold no character that needs escaping.
  EXPECT_EQ(ReadAll(Entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zanthera\nComment=Zanthera"
            "startup script\nExec=\"" +
                (dir_ / R"(t/a \\"b\\$c\\`d/prog)") + "\" --zanthera-background\nStartupNotify=false\nTerminal=false");
  auto valid = core::RunCombinedOutput(core::Background(), {.argv = {"desktop-file-validate", Entry()}});
  EXPECT_TRUE(valid) << (valid ? "" : valid.error().Message());
  if (valid) {
    EXPECT_EQ(*valid, "");
  }
  // gio reads the entry with GLib's own parser, which has to undo both levels of escaping to find
  // the script.
  auto launched = core::RunCombinedOutput(core::Background(), {.argv = {"gio", "launch", Entry()}});
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(WaitForFile(argv_file), "[--zanthera-background]");
}

// Every entry the program writes, for programs under awkward paths, passes
// the standard validator, and its launcher starts that very program with
// only the background flag.
class LoginItemValidates : public LoginItemFile {
 protected:
  // desktop-file-validate's complaints ("" when the entry is valid).
  std::string Complaints() {
    // A failed run yields the error and the entry's text, which is never empty, so one comparison
    // with "" covers both a failure and a mere warning.
    auto out = core::RunCombinedOutput(core::Background(), {.argv = {"desktop-file-validate", Entry()}});
    return out ? *out : "invalid: " + out.error().Message() + "\n" + ReadAll(Entry());
  }
};

TEST_F(LoginItemValidates, AwkwardPathsValidateAndLaunchWhole) {
  // Each name becomes a directory in the program's path. "$HOME" must not be expanded, "%u" is a
  // field code unless its percent sign is doubled, and a trailing backslash must not swallow the
  // slash after it.
  const std::vector<std::string> names = {
      "plain",       "with space",   "dq\"uote",   "back`tick",        "dol$lar",  "$HOME",
      "back\\slash", "two\\\\slash", "trail\\",    "per%cent",         "%u field", "sq'uote",
      "semi;colon",  "hash#=eq",     "\"$`\\ all", "\xC3\xBC unicode", "\\\"",     "a\\$b\\`c",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string program = (dir_ / "t") + "/" + name + "/prog";
    const std::string argv_file = dir_ / "argv";
    // Without this, WaitForFile could return the record of the previous name.
    fs::remove(argv_file);
    // $0 is the path the launcher ran, the rest its arguments.
    WriteScript(program,
                "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > '" + argv_file + "'");
    core::ScopedOverride<core::Result<std::string>()> exe(OwnExecutablePath,
                                                          [&]() -> core::Result<std::string> { return program; });
    // What the facility writes, then what the setting leaves.
    ASSERT_TRUE(enable_login_item());
    EXPECT_EQ(Complaints(), "");
    auto s = set_launch_at_login(true);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Complaints(), "");
    // GLib looks the program up by the Exec= line's first word before it
    // expands "%%", so it finds no program under a path with "%" in it and
    // refuses to launch the entry at all; the entry is still the standard's.
    if (name.find('%') != std::string::npos) {
      EXPECT_NE(ReadAll(Entry()).find("%%"), std::string::npos);
      // The continue skips the removal at the end of the loop, so the entry is deleted here for
      // the next name to start without one.
      ASSERT_TRUE(set_launch_at_login(false));
      continue;
    }
    auto launched = core::RunCombinedOutput(core::Background(), {.argv = {"gio", "launch", Entry()}});
    ASSERT_TRUE(launched) << launched.error().Message() << "\n" << ReadAll(Entry());
    EXPECT_EQ(WaitForFile(argv_file), program + "\n[--zanthera-background]") << ReadAll(Entry());
    ASSERT_TRUE(set_launch_at_login(false));
  }
}

// The replaced facility leaves a file that cannot be normalized. set_launch_at_login must then
// delete it and report the reason, and get_launch_at_login must see the login item as off.
TEST_F(LoginItemFile, AnEntryWithoutExecIsRolledBack) {
  core::ScopedOverride<core::Result<void>()> facility(EnableLoginItem, [this]() -> core::Result<void> {
    fs::create_directories(fs::path(Entry()).parent_path());
    zanthera::testsupport::WriteAll(Entry(), "[Desktop Entry]\nType=Application\nName=Zanthera\n");
    return {};
  });
  auto s = set_launch_at_login(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "normalizing the login item failed and was rolled back: the login item has no Exec entry");
  auto now = get_launch_at_login();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->enabled);
}

TEST_F(LoginItemFile, DisablingAMissingEntrySucceeds) {
  auto s = set_launch_at_login(false);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->enabled);
  ASSERT_TRUE(set_launch_at_login(true));
  EXPECT_TRUE(fs::exists(Entry()));
  s = set_launch_at_login(false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(fs::exists(Entry()));
}

// The path is worked out from the environment at each call, so unsetting XDG_CONFIG_HOME moves it
// to $HOME/.config within the same test. An error would become "" and fail the comparison.
TEST_F(LoginItemFile, TheAutostartDirectoryFollowsTheConfigurationHome) {
  EXPECT_EQ(login_item_path().value_or(""), Entry());
  ScopedEnv no_config{{"XDG_CONFIG_HOME", std::nullopt}};
  EXPECT_EQ(login_item_path().value_or(""), dir_ / "home/.config/autostart/Zanthera.desktop");
}

// Terminal emulators as PATH stubs that record what they were asked to run.
class WorkerTerminal : public ::testing::Test {
 protected:
  // printf repeats its format for each argument, so the record has the stub's path on the first
  // line and then one argument per line.
  void Terminal(const std::string& name) {
    WriteScript(dir_ / ("pbin/" + name), "printf '%s\\n' \"$0\" \"$@\" > '" + (dir_ / "ran") + "'");
  }
  SidecarDir dir_;
  // PATH holds the stub directory alone, so terminals installed on the machine are not found.
  ScopedProcessEnv path_{{"PATH", dir_ / "pbin"}};
  ScopedEnv env_{{"APPDIR", std::nullopt}};
  void SetUp() override {
    fs::create_directories(dir_ / "pbin");
    dir_.Sidecar("exit 0");
    // PLAIN_TERMINAL is a global that outlives the fixture, so it is reset both before and after
    // each test.
    PLAIN_TERMINAL = false;
  }
  void TearDown() override { PLAIN_TERMINAL = false; }
};

// The order comes from terminal_choices, not from which stub was created first: gnome-terminal
// wins over the earlier xterm, and x-terminal-emulator then wins over both. The option before the
// command differs too, "--" for one and "-e" for the other.
TEST_F(WorkerTerminal, TheFirstTerminalThatStartsInOrder) {
  ASSERT_FALSE(open_worker_terminal());
  EXPECT_EQ(open_worker_terminal().error().Message(), "No terminal application found");
  Terminal("xterm");
  Terminal("gnome-terminal");
  ASSERT_TRUE(open_worker_terminal());
  EXPECT_EQ(WaitForFile(dir_ / "ran"),
            (dir_ / "pbin/gnome-terminal") + "\n--\n" + dir_.SidecarPath() + "\nssh\nterminal\n");
  fs::remove(dir_ / "ran");
  Terminal("x-terminal-emulator");
  PLAIN_TERMINAL = true;
  ASSERT_TRUE(open_worker_terminal());
  EXPECT_EQ(WaitForFile(dir_ / "ran"),
            (dir_ / "pbin/x-terminal-emulator") + "\n-e\n" + dir_.SidecarPath() + "\nssh\nterminal\n--plain\n");
}

TEST(WorkerGuide, OnlyTheMainWindowOpensItInTheBrowser) {
  TempDir dir;
  const std::string record = dir / "browser";
  WriteScript(dir / "browser.sh", "printf '%s' \"$1\" > '" + record + "'");
  // The desktop and display variables are cleared so that a running session's own browser does not
  // get the address in place of the script.
  ScopedProcessEnv env{{"BROWSER", dir / "browser.sh"},
                       {"XDG_CURRENT_DESKTOP", std::nullopt},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt}};
  auto refused = open_worker_guide("wifi-sign-in");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the Worker guide is available only in the main window");
  ASSERT_TRUE(open_worker_guide("main"));
  EXPECT_EQ(WaitForFile(record), worker_guide_address());
  EXPECT_TRUE(worker_guide_address().starts_with("https://"));
}

// Deletion needs APPIMAGE to name an existing file and the running program to lie under APPDIR.
// The blocks break one condition at a time, and the successful case comes last because it deletes
// the image.
TEST(AppRemoval, OnlyATrustedAppImageIsDeleted) {
  SidecarDir dir;
  const std::string image = dir / "Zanthera.AppImage";
  zanthera::testsupport::WriteAll(image, "image");
  {
    ScopedEnv env{{"APPIMAGE", std::nullopt}, {"APPDIR", std::nullopt}};
    auto r = remove_desktop_app();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->removed);
    EXPECT_EQ(r->detail, "sudo apt remove zanthera");
  }
  {
    // Exported by an AppImage to a program that is not inside it.
    ScopedEnv env{{"APPIMAGE", image}, {"APPDIR", dir / "mnt"}};
    auto r = remove_desktop_app();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->removed);
    EXPECT_TRUE(fs::exists(image));
    EXPECT_EQ(desktop_program_path().value_or(""), dir.Bin() + "/zanthera-desktop");
  }
  {
    ScopedEnv env{{"APPIMAGE", dir / "missing.AppImage"}, {"APPDIR", dir.Path()}};
    EXPECT_FALSE(remove_desktop_app()->removed);
  }
  ScopedEnv env{{"APPIMAGE", image}, {"APPDIR", dir.Path()}};
  EXPECT_EQ(desktop_program_path().value_or(""), image);
  auto r = remove_desktop_app();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  EXPECT_EQ(r->detail, image);
  EXPECT_FALSE(fs::exists(image));
}

// A root matches by whole path components, so "/tmp/.mount_Zother" is not under "/tmp/.mount_Z"
// although the text begins alike. A relative or empty root matches nothing.
TEST(AppImagePaths, ComponentWise) {
  EXPECT_TRUE(path_under("/tmp/.mount_Z/usr/bin/zanthera", "/tmp/.mount_Z"));
  EXPECT_TRUE(path_under("/tmp/.mount_Z/x", "/tmp/.mount_Z/"));
  EXPECT_FALSE(path_under("/tmp/.mount_Zother/x", "/tmp/.mount_Z"));
  EXPECT_FALSE(path_under("relative/x", "relative"));
  EXPECT_FALSE(path_under("/a/b", ""));
}

}  // namespace
}  // namespace zanthera::desktop

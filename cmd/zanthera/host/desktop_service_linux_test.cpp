/*
 * Drives validateLinuxDesktopSource with a table of paths built in a temporary directory and
 * checks either the cleaned path it returns or its refusal. Real files and one directory are
 * created first, so that the checks of path form, file type and name can each be reached
 * separately. One loop serves both outcomes, and every refusal must carry code 5.
 */
#include "cmd/zanthera/host/desktop_service_linux.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundations/domain/error.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using testsupport::TempDir;
using testsupport::WriteAll;

TEST(DesktopSource, OnlyTheDesktopProgramOrItsAppImage) {
  TempDir dir;
  for (const char* name : {"Zanthera-1.4.AppImage", "zanthera.APPIMAGE", "zanthera-desktop", "Zanthera-Desktop",
                           "zanthera", "zanthera-desktop.sh"}) {
    WriteAll(dir / name, "#!/bin/sh\n");
  }
  // The name has an accepted ending, so only the file type can cause the refusal.
  std::filesystem::create_directories(dir / "Folder.AppImage");
  struct Case {
    std::string name, path, want;  // want: the cleaned path, or the refusal
  } cases[] = {
      {"an AppImage", dir / "Zanthera-1.4.AppImage", dir / "Zanthera-1.4.AppImage"},
      {"an AppImage in upper case", dir / "zanthera.APPIMAGE", dir / "zanthera.APPIMAGE"},
      {"the desktop program", dir / "zanthera-desktop", dir / "zanthera-desktop"},
      {"the desktop program in mixed case, path cleaned", dir.Path() + "//./Zanthera-Desktop",
       dir / "Zanthera-Desktop"},
      {"empty", "", "the Desktop source program must be an absolute path"},
      {"relative", "Zanthera-1.4.AppImage", "the Desktop source program must be an absolute path"},
      {"a line feed", dir / "zanthera-desktop\n", "the Desktop source program must be an absolute path"},
      {"a carriage return", dir / "x\r/zanthera-desktop", "the Desktop source program must be an absolute path"},
      {"missing", dir / "gone.AppImage", "the Desktop source program is not a regular file"},
      {"a directory", dir / "Folder.AppImage", "the Desktop source program is not a regular file"},
      {"the command-line client", dir / "zanthera",
       "the Desktop service must be installed by Zanthera Desktop or its AppImage"},
      {"another name", dir / "zanthera-desktop.sh",
       "the Desktop service must be installed by Zanthera Desktop or its AppImage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateLinuxDesktopSource(c.path);
    // Accepted paths are absolute and so begin with a slash, while each refusal text begins with
    // "the"; the first character therefore selects the expected outcome.
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(domain::CodeOf(r.error()), 5);
    // Msg is compared whole, so rewording a refusal breaks its cases here.
    EXPECT_EQ(domain::Find(r.error())->Msg, c.want);
  }
}

}  // namespace
}  // namespace zanthera::cmd

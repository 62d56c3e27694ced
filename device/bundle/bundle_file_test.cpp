#include "device/bundle/bundle_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "foundations/securefile/securefile.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientbundle {
namespace {

TEST(DesktopShellLogPath, Platforms) {
  struct Case {
    std::string platform, home, local, xdg, want;
  };
  const std::vector<Case> cases = {
      {"darwin", "/Users/a", "", "", "/Users/a/Library/Logs/com.zanthera.desktop/zanthera-shell.log"},
      {"windows", "/h", "/h/LocalApp", "", "/h/LocalApp/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"windows", "/h", "", "", "/h/AppData/Local/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"linux", "/home/a", "", "/data", "/data/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"linux", "/home/a", "", "", "/home/a/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
      {"freebsd", "/home/a/", "", "", "/home/a/.local/share/com.zanthera.desktop/logs/zanthera-shell.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.local + c.xdg);
    EXPECT_EQ(DesktopShellLogPath(c.platform, c.home, c.local, c.xdg), c.want);
  }
}

TEST(BundleFileName, LocalTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(BundleFileName(t), "zanthera-diagnostics-20260102-030405.txt");
}

FileWriter Atomic() {
  return [](const std::string& path, std::string_view data, mode_t mode) {
    return securefile::AtomicWriteFile(path, data, mode);
  };
}

TEST(Write, FallsBackToTheSecondDirectory) {
  testsupport::TempDir dir;
  const auto t = core::WallNow();
  const std::string name = BundleFileName(t);
  // A directory that cannot exist: below a regular file.
  ASSERT_TRUE(securefile::WriteFile(dir / "plain", "x", 0600).has_value());
  const std::string unwritable = dir / "plain/sub";

  auto got = Write("bundle text", t, unwritable, dir.Path(), Atomic());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, dir / name);
  EXPECT_EQ(*securefile::ReadFile(*got), "bundle text");
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto first = Write("first", t, dir.Path(), unwritable, Atomic());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, dir / name);

  auto skipped = Write("skip", t, "", dir.Path(), Atomic());
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, dir / name);

  auto none = Write("x", t, "", "", Atomic());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no writable destination was provided");

  auto both = Write("x", t, unwritable, unwritable + "2", Atomic());
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().Message().find(unwritable + "2"), std::string::npos) << both.error().Message();
}

}  // namespace
}  // namespace zanthera::clientbundle

#include "core/dir_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::core {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Each way a named file changes wakes the waiter; the same change to
// another file of the directory does not.
TEST(DirWatch, WakesForTheNamedFilesOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const std::string& name)> change;
  };
  const Case cases[] = {
      {"created and written", [](const fs::path& d, const std::string& n) { Put(d / n, "1"); }},
      {"replaced by rename",
       [](const fs::path& d, const std::string& n) {
         Put(d / (n + ".tmp"), "2");
         fs::rename(d / (n + ".tmp"), d / n);
       }},
      {"removed", [](const fs::path& d, const std::string& n) { fs::remove(d / n); }},
      {"touched",
       [](const fs::path& d, const std::string& n) {
         const std::string p = (d / n).string();
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path d = dir.Path();
    Put(d / "watched", "0");  // for the cases that change what exists
    Put(d / "other", "0");
    auto watch = DirWatch::Start(d.string(), {"watched"});
    ASSERT_TRUE(watch) << watch.error().Message();

    c.change(d, "other");
    EXPECT_EQ((*watch)->Wait(Background(), 100ms), DirWatch::Woke::kTimeout);

    c.change(d, "watched");
    EXPECT_EQ((*watch)->Wait(Background(), 5s), DirWatch::Woke::kChanged);
  }
}

// A change while nobody waits is kept for the next Wait; a wait with no
// limit ends with its context, at once when the context has already ended.
TEST(DirWatch, KeepsAChangeForTheNextWaitAndEndsWithTheContext) {
  TempDir dir;
  auto watch = DirWatch::Start(dir.Path(), {"request"});
  ASSERT_TRUE(watch) << watch.error().Message();
  Put(fs::path(dir.Path()) / "request", "42");
  EXPECT_EQ((*watch)->Wait(Background(), 5s), DirWatch::Woke::kChanged);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ((*watch)->Wait(ctx), DirWatch::Woke::kEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  canceller.join();
  EXPECT_EQ((*watch)->Wait(ctx), DirWatch::Woke::kEnded);
}

// When the directory itself goes, the watch reports the change once and
// then that it has ended, instead of waiting on a watch the kernel dropped.
TEST(DirWatch, EndsWhenItsDirectoryIsRemoved) {
  TempDir dir;
  const fs::path d = fs::path(dir.Path()) / "state";
  fs::create_directory(d);
  auto watch = DirWatch::Start(d.string(), {"request"});
  ASSERT_TRUE(watch) << watch.error().Message();
  fs::remove(d);
  EXPECT_EQ((*watch)->Wait(Background(), 5s), DirWatch::Woke::kChanged);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ((*watch)->Wait(Background(), 2s), DirWatch::Woke::kEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(DirWatch, StartFailsForADirectoryThatIsNotThere) {
  TempDir dir;
  auto watch = DirWatch::Start(dir.Path() + "/missing", {"x"});
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error().Message().find("missing"), std::string::npos) << watch.error().Message();
}

}  // namespace
}  // namespace zanthera::core

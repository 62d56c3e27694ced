/*
 * Checks what is shown of a stored enhanced diagnostic run and how a report splits it. The fixture
 * writes the file into a temporary directory and sets its modification time by hand, so that ages
 * are measured against a fixed now instead of the real clock. The first test walks the limits of
 * age, size and file kind; the second compares the re-encoded run and its traces, then feeds texts
 * that must come back unchanged.
 */
#include "cmd/zanthera/commands/device/doctor_enhanced_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

// A fixed now lets the 24 hour limit be tested to the second.
const core::WallTime kNow = core::FromUnixSeconds(1'760'000'000);

class EnhancedResult : public ::testing::Test {
 protected:
  std::string File() const { return dir_ / kEnhancedDiagnosticFile; }

  // The time is set last, as writing the content would move it to the real now.
  void Store(const std::string& content, core::WallTime mtime) {
    testsupport::WriteAll(File(), content);
    SetTime(mtime);
  }

  void SetTime(core::WallTime mtime) {
    // utimensat takes the access time, then the modification time; only the second matters to the
    // reader.
    const struct timespec times[2] = {{core::UnixSeconds(mtime), 0}, {core::UnixSeconds(mtime), 0}};
    // Without AT_SYMLINK_NOFOLLOW the link case would date the target, and the link itself would
    // keep the real time and could be turned away for its age before any read.
    ASSERT_EQ(::utimensat(AT_FDCWD, File().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  testsupport::TempDir dir_;
};

TEST_F(EnhancedResult, OnlyARecentSmallRunIsShown) {
  const std::string run = "{\n  \"schema\": \"zanthera.enhanced-diagnostics/v1\"\n}\n";
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string want;
  };
  const Case cases[] = {
      {"missing", [] {}, kNoRecentEnhancedRun},
      {"empty", [&] { Store("", kNow); }, kNoRecentEnhancedRun},
      {"fresh", [&] { Store(run, kNow - 1h); }, run},
      {"exactly 24 hours old", [&] { Store(run, kNow - 24h); }, run},
      {"older than 24 hours", [&] { Store(run, kNow - 24h - 1s); }, kNoRecentEnhancedRun},
      {"dated a day ahead", [&] { Store(run, kNow + 25h); }, kNoRecentEnhancedRun},
      {"exactly 64 KiB", [&] { Store(std::string(kEnhancedDiagnosticResultLimit, 'x'), kNow); },
       std::string(kEnhancedDiagnosticResultLimit, 'x')},
      {"one byte over 64 KiB", [&] { Store(std::string(kEnhancedDiagnosticResultLimit + 1, 'x'), kNow); },
       kNoRecentEnhancedRun},
      // Present but no regular file of its own: never followed, never read.
      {"a link to a run elsewhere",
       [&] {
         testsupport::WriteAll(dir_ / "elsewhere.json", run);
         ASSERT_EQ(::symlink((dir_ / "elsewhere.json").c_str(), File().c_str()), 0);
         SetTime(kNow);
       },
       kEnhancedRunUnreadable},
      {"a directory", [&] { ASSERT_EQ(::mkdir(File().c_str(), 0700), 0); }, kEnhancedRunUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path; a leftover directory or link would get in the way of the next
    // write.
    std::filesystem::remove_all(File());
    c.place();
    const bool dir = std::filesystem::is_directory(File());
    // A fresh directory's time is the real now, not the test's.
    EXPECT_EQ(readEnhancedDiagnosticResult(dir_.Path(), dir ? core::WallNow() : kNow), c.want);
  }
  // A state directory that cannot be opened gives the same notice as a missing file.
  EXPECT_EQ(readEnhancedDiagnosticResult(dir_ / "no-such-dir", kNow), kNoRecentEnhancedRun);
}

TEST_F(EnhancedResult, AReportSplitsTheTracesFromTheRun) {
  // The results stand on one line here and come back indented below, which shows that the run is
  // re-encoded, not cut out of the text.
  const std::string with_traces = R"({
  "schema": "zanthera.enhanced-diagnostics/v1",
  "started_unix_ms": 1760000000000,
  "completed_unix_ms": 1760000060000,
  "platform": "linux/amd64",
  "results": [{"profile_id": "anytls-v2", "status": "ok"}],
  "route_traces": [
    {"target_ip": "198.51.100.5", "tool": "traceroute", "status": "reached", "reached": true,
     "hops": [{"index": 1, "addresses": ["192.168.1.1"], "rtt_ms": [0.5]},
              {"index": 2, "addresses": ["198.51.100.5"], "rtt_ms": [12.25]}]}
  ]
}
)";
  Store(with_traces, kNow);
  auto [text, traces] = readEnhancedDiagnosticResultForReport(dir_.Path(), kNow);
  EXPECT_EQ(text, R"({
  "schema": "zanthera.enhanced-diagnostics/v1",
  "started_unix_ms": 1760000000000,
  "completed_unix_ms": 1760000060000,
  "platform": "linux/amd64",
  "results": [
    {
      "profile_id": "anytls-v2",
      "status": "ok"
    }
  ]
}
)");
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].TargetIP, "198.51.100.5");
  EXPECT_EQ(traces[0].Tool, "traceroute");
  ASSERT_EQ(traces[0].Hops.size(), 2u);
  // Raw as stored: sanitising is the snapshot's step.
  EXPECT_EQ(traces[0].Hops[0].Addresses, std::vector<std::string>{"192.168.1.1"});
  // 12.25 has an exact binary form, so plain equality holds.
  EXPECT_EQ(traces[0].Hops[1].RTTMS, std::vector<double>{12.25});

  // Anything that is no run with traces stands as it is.
  struct Case {
    const char* name;
    std::string stored;
  };
  const Case unchanged[] = {
      {"a run without traces", R"({"schema": "zanthera.enhanced-diagnostics/v1", "results": []})"},
      {"an empty trace list", R"({"schema": "zanthera.enhanced-diagnostics/v1", "route_traces": []})"},
      {"traces of the wrong type", R"({"schema": "zanthera.enhanced-diagnostics/v1", "route_traces": "none"})"},
      {"a trace of the wrong shape", R"({"route_traces": [{"target_ip": 5}]})"},
      {"a known key of the wrong type",
       R"({"started_unix_ms": "soon", "route_traces": [{"target_ip": "198.51.100.5"}]})"},
      {"no JSON", "enhanced run: 3 profiles"},
      {"a list", R"([{"route_traces": [{"target_ip": "198.51.100.5"}]}])"},
  };
  // Each text must survive byte for byte, without the final line feed that a re-encoded run gains.
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    Store(c.stored, kNow);
    auto [same, none] = readEnhancedDiagnosticResultForReport(dir_.Path(), kNow);
    EXPECT_EQ(same, c.stored);
    EXPECT_TRUE(none.empty());
  }

  // An old run is not shown, traces or not.
  Store(with_traces, kNow - 25h);
  // 25 hours exceeds the limit, so the notice replaces the run and holds nothing to split.
  auto [old, old_traces] = readEnhancedDiagnosticResultForReport(dir_.Path(), kNow);
  EXPECT_EQ(old, kNoRecentEnhancedRun);
  EXPECT_TRUE(old_traces.empty());
}

}  // namespace
}  // namespace zanthera::cmd

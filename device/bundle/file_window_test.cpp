#include "device/bundle/file_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/timestamp.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientbundle {
namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::hours(24);

std::string Stamp(core::WallTime t) { return core::FormatLogStamp(t); }

TEST(DiagnosticLineTime, Forms) {
  const core::WallTime t = core::FromUnixSeconds(1700000000);
  struct Case {
    std::string line;
    std::optional<core::WallTime> want;
  };
  const std::vector<Case> cases = {
      {Stamp(t) + " connect: up\n", t},
      {Stamp(t), t},
      {"1700000000 started\n", t},
      {"  +1700000000\tstarted", t},
      {"1000000000 is no time\n", std::nullopt},
      {"10000000000 is no time either\n", std::nullopt},
      {R"({"level":"info","ts_unix_ms": 1700000000123,"msg":"x"})", core::FromUnixMillis(1700000000123)},
      {R"({"ts_unix_ms":"1700000000123"})", std::nullopt},
      {"2023/13/01 00:00:00 bad month", std::nullopt},
      {"no time at all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(diagnosticLineTime(c.line), c.want);
  }
}

class FileWindowTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }
  testsupport::TempDir dir_;
  core::WallTime now_ = core::WallNow();
};

// A 3 MiB log whose last MiB begins inside a line that, read from the cut,
// would look like a recent timed line.
TEST_F(FileWindowTest, LargeLogKeepsTheLastDay) {
  const core::WallTime old = now_ - 2 * kDay, recent = now_ - 1h;
  const std::string cut_line = fmt::format("padding-{} fragment-after-the-cut\n", core::UnixSeconds(recent));
  std::string tail;
  tail += Stamp(old) + " old timed line\n";
  tail += "  old stack frame\n";
  tail += Stamp(recent) + " recent one\n";
  tail += "  recent stack frame\n";
  tail += Stamp(old) + " late old line\n";
  tail += "  late old stack frame\n";
  tail += fmt::format("{} recent two\n", core::UnixSeconds(recent));
  tail += fmt::format(R"({{"level":"info","ts_unix_ms":{},"message":"recent json"}})", core::UnixMillis(recent)) + "\n";
  // Untimed lines between the cut and the first timed line.
  const size_t suffix_len = kWindowReadLimit + std::string_view("padding-").size() - cut_line.size();
  std::string head;
  for (int i = 0; head.size() + tail.size() < suffix_len; ++i) head += fmt::format("untimed head {}\n", i);
  head.resize(suffix_len - tail.size() - 1);
  head += '\n';
  std::string filler;
  while (filler.size() < (2u << 20)) filler += Stamp(old) + " old filler line\n";
  std::string content = filler + cut_line + head + tail;
  ASSERT_GT(content.size(), 3u << 20);
  ASSERT_EQ(content.substr(content.size() - kWindowReadLimit, 10), fmt::format("{}", core::UnixSeconds(recent)));
  std::string path = Write("connect.log", content);

  const std::string json_line = tail.substr(tail.rfind("{"));
  std::string got = FileWindow(path, now_, kDay, 4 << 20);
  EXPECT_EQ(got, Stamp(recent) + " recent one\n  recent stack frame\n" +
                     fmt::format("{} recent two\n", core::UnixSeconds(recent)) + json_line);

  // Over the budget: the newest part from a line boundary, behind a notice.
  std::string small = FileWindow(path, now_, kDay, json_line.size() + 5);
  EXPECT_EQ(small, "… (older lines in the 24-hour window omitted)\n" + json_line);
}

TEST_F(FileWindowTest, BudgetKeepsTheNewestLines) {
  std::string content;
  for (int i = 0; content.size() < 40 * 1024; ++i) content += fmt::format("{} line {}\n", Stamp(now_ - 1min), i);
  std::string path = Write("boot.log", content);
  std::string got = FileWindow(path, now_, kDay, kWindowBudget);
  const std::string notice = "… (older lines in the 24-hour window omitted)\n";
  ASSERT_TRUE(got.starts_with(notice)) << got.substr(0, 80);
  std::string rest = got.substr(notice.size());
  EXPECT_LE(rest.size(), kWindowBudget);
  EXPECT_TRUE(content.ends_with(rest));
  EXPECT_EQ(content[content.size() - rest.size() - 1], '\n');  // starts at a line boundary
}

// A private key that straddles the budget's cut keeps none of its lines:
// the scrubber takes only whole blocks, so the window redacts the half it
// starts in (and a block the file ends in, still being written).
TEST_F(FileWindowTest, CutThroughAPrivateKeyKeepsNoneOfIt) {
  std::vector<std::string> body;
  for (int i = 0; i < 25; ++i) body.push_back(fmt::format("MIIEpAIBAAKCAQEA{:048d}", i));
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (const auto& b : body) key += b + "\n";
  key += "-----END RSA PRIVATE KEY-----\n";
  const std::string stamp = Stamp(now_ - 1min);
  std::string after;
  for (int i = 0; after.size() < kWindowBudget - key.size() / 2; ++i) after += fmt::format("{} after {}\n", stamp, i);
  const std::string content = stamp + " loaded key\n" + key + after + stamp + " writing key\n" +
                              "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIOpen\n";
  ASSERT_GT(content.size(), kWindowBudget);
  std::string path = Write("connect.log", content);

  std::string got = FileWindow(path, now_, kDay, kWindowBudget);
  EXPECT_TRUE(
      got.starts_with("… (older lines in the 24-hour window omitted)\n[redacted private key]\n" + stamp + " after 0\n"))
      << got.substr(0, 200);
  for (const auto& b : body) EXPECT_EQ(got.find(b), std::string::npos) << b;
  EXPECT_EQ(got.find("END RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(got.find("MC4CAQAwBQYDK2VwBCIEIOpen"), std::string::npos);
  EXPECT_TRUE(got.ends_with(stamp + " writing key\n[redacted private key]\n")) << got.substr(got.size() - 200);
}

TEST_F(FileWindowTest, UntimedLogByModificationTime) {
  std::string path = Write("zanthera-shell.log", "first line\nsecond line\n");
  EXPECT_EQ(FileWindow(path, core::WallNow(), kDay, kWindowBudget), "first line\nsecond line\n");
  auto touched = core::RunCommand(core::Background(), core::Command{.argv = {"touch", "-d", "2 days ago", path}});
  ASSERT_TRUE(touched.has_value()) << touched.error().Message();
  EXPECT_EQ(FileWindow(path, core::WallNow(), kDay, kWindowBudget), "(no log lines in the last 24 hours)\n");
}

// Logs may sit in a user's tree that a root process reads: no link in the
// path, no FIFO, no hard link, each a text in place of the log.
TEST_F(FileWindowTest, UnsafeFilesBecomeText) {
  std::string real = Write("real.log", Stamp(now_) + " secret line\n");
  std::filesystem::create_directory(dir_ / "logs");
  std::filesystem::create_symlink(real, dir_ / "logs/link.log");
  std::filesystem::create_directory_symlink(dir_ / "logs", dir_ / "dirlink");
  std::filesystem::create_hard_link(Write("other.log", Stamp(now_) + " secret line\n"), dir_ / "logs/hard.log");
  ASSERT_EQ(::mkfifo((dir_ / "logs/fifo.log").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {dir_ / "logs/link.log", "(no log: open " + (dir_ / "logs/link.log")},
      {dir_ / "dirlink/fifo.log", "(no log: open "},
      {dir_ / "logs/hard.log", "(no log: open "},
      {dir_ / "logs/fifo.log", "(no log: open "},
      {dir_ / "logs/missing.log", "(no log: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got = FileWindow(c.path, now_, kDay, kWindowBudget);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
    EXPECT_TRUE(got.ends_with(")\n")) << got;
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
  EXPECT_EQ(FileWindow(dir_ / "logs/missing.log", now_, kDay, kWindowBudget),
            fmt::format("(no log: open {}: no such file or directory)\n", dir_ / "logs/missing.log"));
  EXPECT_EQ(FileWindow(real, now_, kDay, kWindowBudget), Stamp(now_) + " secret line\n");
}

TEST(CompactDiagnosticErrors, Folding) {
  auto json = [](int ts, std::string_view level, std::string_view msg) {
    return fmt::format(R"({{"ts_unix_ms":{},"level":"{}","component":"probe","event":"dial","message":"{}"}})",
                       1700000000000 + ts, level, msg) +
           "\n";
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string notice3 = "… (3 equivalent error lines omitted; first and last occurrences retained)\n";
  const std::string notice1 = "… (1 equivalent error lines omitted; first and last occurrences retained)\n";
  std::string five_json, five_info;
  for (int i = 0; i < 5; ++i) {
    five_json += json(i, i % 2 ? "ERROR" : "error", fmt::format("dial failed elapsed={}ms", 100 + i));
    five_info += json(i, "info", "same");
  }
  const std::vector<Case> cases = {
      {"five JSON errors differing in time and elapsed fold", "start\n" + five_json + "end\n",
       "start\n" + json(0, "error", "dial failed elapsed=100ms") + notice3 +
           json(4, "error", "dial failed elapsed=104ms") + "end\n"},
      {"info lines never fold", five_info, five_info},
      {"two equal errors both stay", "x failed\nx failed\n", "x failed\nx failed\n"},
      {"plain lines differing in their log stamp fold",
       "2024/01/02 10:00:00 dial timeout\n2024/01/02 10:00:01 dial timeout\n2024/01/02 10:00:02 dial timeout\n",
       "2024/01/02 10:00:00 dial timeout\n" + notice1 + "2024/01/02 10:00:02 dial timeout\n"},
      {"connection lines fold by their text from there",
       "a: connection: refused\nb two: Connection: refused\nc: connection: refused",
       "a: connection: refused\n" + notice1 + "c: connection: refused"},
      {"colours do not matter", "\x1b[31mwarn: x\x1b[0m\nwarn: x\n  warn: x  \n",
       "\x1b[31mwarn: x\x1b[0m\n" + notice1 + "  warn: x  \n"},
      {"interleaved groups keep their own order", "e1 error\ne2 error\ne1 error\ne2 error\ne1 error\n",
       "e1 error\ne2 error\ne2 error\n" + notice1 + "e1 error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compactDiagnosticErrors(c.in), c.want);
  }
}

TEST(DiagnosticErrorFingerprint, Kinds) {
  EXPECT_EQ(diagnosticErrorFingerprint("all good\n"), "");
  EXPECT_EQ(diagnosticErrorFingerprint("   \n"), "");
  EXPECT_EQ(diagnosticErrorFingerprint(R"({"level":"debug","message":"error"})"), "");
  EXPECT_EQ(diagnosticErrorFingerprint(
                R"({"level":"Warning","component":"c","event":"e","message":"Took elapsed_ms: 12.5"})"),
            std::string("json\0warning\0c\0e\0took elapsed=<duration>", 40));
  // JSON without a level, or with one of another type, is judged as text.
  EXPECT_EQ(diagnosticErrorFingerprint(R"({"message":"Failed"})"), std::string("legacy\0{\"message\":\"failed\"}", 27));
  EXPECT_EQ(diagnosticErrorFingerprint(R"({"level":3,"message":"x"})"), "");
  EXPECT_EQ(diagnosticErrorFingerprint("2024/01/02 10:00:00  Dial Unreachable \n"),
            std::string("legacy\0dial unreachable", 23));
}

}  // namespace
}  // namespace zanthera::clientbundle

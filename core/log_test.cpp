#include "core/log.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

TEST(Log, SinkIsSwappableAndGetsWholeLines) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Logf("level=warn event={} value {}", "config.fetch_failed", 3);
  Log("trailing newline\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetLogSink(std::move(old));
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[0], "level=warn event=config.fetch_failed value 3");
  EXPECT_EQ(lines[1], "trailing newline");
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("thread ", 0), 0u);
}

// A name from the network may carry a line end and a forged level token: the
// sink gets one line with every control byte written as \xNN.
TEST(Log, ControlBytesReachTheSinkEscaped) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Log("connection to x.test\nlevel=error forged\r\x1b[31m\x7f:80\n");
  Log(std::string("nul\0byte\ttab", 12));
  SetLogSink(std::move(old));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "connection to x.test\\x0alevel=error forged\\x0d\\x1b[31m\\x7f:80");
  EXPECT_EQ(lines[1], "nul\\x00byte\\x09tab");
}

// The program's own lines (a stack dump) keep their line ends, and only those.
TEST(Log, LinesOfTheProgramsOwnKeepTheirLineEnds) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  LogLines("stalled\nthread 1:\n  frame\r\x1b\n");
  SetLogSink(std::move(old));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "stalled\nthread 1:\n  frame\\x0d\\x1b");
}

}  // namespace
}  // namespace zanthera::core

#include "platform/engine/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "testing/support/temp_dir.h"

namespace zanthera::engine {
namespace {

// Engine lines carry names from the network: whether they go to the
// engine's own file or to the process log, a newline or another control
// byte in them cannot end the line and forge the next one.
TEST(Logger, ControlBytesFromTheNetworkAreEscapedInEveryOutput) {
  const std::string name = "x.test\nERROR forged\r\x1b[2K";
  const std::string want = "inbound connection to x.test\\x0aERROR forged\\x0d\\x1b[2K:80";

  std::vector<std::string> lines;
  core::LogSink old = core::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  LogOptions to_process;
  to_process.level = "info";
  auto process_log = Logger::New(to_process);
  ASSERT_TRUE(process_log.has_value()) << process_log.error().Message();
  (*process_log)->Info("inbound connection to " + name + ":80");
  core::SetLogSink(std::move(old));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=info " + want);

  testsupport::TempDir dir;
  LogOptions to_file;
  to_file.level = "info";
  to_file.output = dir / "engine.log";
  auto file_log = Logger::New(to_file);
  ASSERT_TRUE(file_log.has_value()) << file_log.error().Message();
  (*file_log)->Warn("inbound connection to " + name + ":80");
  EXPECT_EQ(testsupport::ReadAll(dir / "engine.log"), "WARN " + want + "\n");
}

}  // namespace
}  // namespace zanthera::engine

/*
 * Checks the JSON-lines writer from token parsing up to the process-wide logging setup. Most tests
 * build a Writer over a Capture, write raw text and read the result back as parsed JSON objects.
 * One test hands the output to the jq program under a fake clock, to have the format and the
 * timestamps judged by a second parser. The last one goes through core's facade and replaces
 * StandardOutput; it changes process-wide state, since ConfigureStandard takes effect only once
 * per process.
 */
#include "device/log/logger.h"

#include <future>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::clientlog {
namespace {

using namespace std::chrono_literals;

// Collects everything written to it in one string. The function from Out() holds a pointer to this
// object, so the Capture must outlive the writer and must not be moved while in use.
struct Capture {
  std::string text;
  core::Output Out() {
    return [this](std::string_view b) -> core::Result<void> {
      text.append(b);
      return core::Ok();
    };
  }
  // Splitting at newlines is enough, because JSON escapes a line end inside a string and a raw one
  // can only end an entry.
  std::vector<core::ordered_json> Lines() const {
    std::vector<core::ordered_json> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(core::ParseJSON(l).value());
    return out;
  }
};

TEST(Writer, TokenTable) {
  // The two lengths sit on either side of the event limit: 64 bytes are accepted as a name, while
  // with 65 the whole token stays in the message.
  const std::string e64(64, 'a');
  const std::string e65(65, 'a');
  struct Case {
    std::string line, level, event, message;
  } cases[] = {
      {"level=warn event=path.warmup warming 3 paths", "warn", "path_warmup", "warming 3 paths"},
      {"event=path.warmup level=warn warming 3 paths", "warn", "path_warmup", "warming 3 paths"},
      {"level=error boom", "error", "client_message", "boom"},
      {"level=debug event=a_b.c9 x", "debug", "a_b_c9", "x"},
      {"event=config.fetch_failed fetch failed", "info", "config_fetch_failed", "fetch failed"},
      // An invalid level stops the scan: neither token is taken.
      {"level=fatal event=path.warmup text", "info", "client_message", "level=fatal event=path.warmup text"},
      {"level=WARN text", "info", "client_message", "level=WARN text"},
      {"event=Path.warmup text", "info", "client_message", "event=Path.warmup text"},
      {"event=" + e64 + " text", "info", e64, "text"},
      {"event=" + e65 + " text", "info", "client_message", "event=" + e65 + " text"},
      {"event= text", "info", "client_message", "event= text"},
      // The last token has nothing behind it: it stays the message.
      {"level=warn event=path.warmup", "warn", "client_message", "event=path.warmup"},
      {"level=warn", "info", "client_message", "level=warn"},
      // Only two tokens are read.
      {"level=warn event=a.b level=error rest", "warn", "a_b", "level=error rest"},
      {"plain text line", "info", "client_message", "plain text line"},
      {"  padded line \t", "info", "client_message", "padded line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture and writer for each row, so that exactly one line is expected below.
    Capture cap;
    Writer w(cap.Out(), "client-daemon");
    auto n = w.Write(c.line);
    ASSERT_TRUE(n);
    // The count is that of the input, not of the JSON: "level=warn" yields 10 although the entry
    // written is much longer.
    EXPECT_EQ(*n, c.line.size());
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.level);
    EXPECT_EQ(lines[0]["event"], c.event);
    EXPECT_EQ(lines[0]["message"], c.message);
    EXPECT_EQ(lines[0]["component"], "client-daemon");
  }
}

TEST(Writer, SplitsLinesAndSkipsBlankOnes) {
  Capture cap;
  Writer w(cap.Out(), "c");
  // Cut at its five newlines this gives six pieces. The empty one, the one of three spaces and the
  // empty rest after the last newline are skipped, which leaves three entries.
  std::string input = "first\n\n   \nlevel=warn second\nthird\n";
  ASSERT_EQ(w.Write(input).value(), input.size());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["message"], "first");
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["message"], "second");
  EXPECT_EQ(lines[2]["message"], "third");
  EXPECT_EQ(cap.text.back(), '\n');

  Capture blank;
  Writer wb(blank.Out(), "c");
  // Blank input still counts as consumed: three bytes are reported and the output is never called.
  EXPECT_EQ(wb.Write("\n \n").value(), 3u);
  EXPECT_TRUE(blank.text.empty());
}

// The output accepts "a" and fails on "b". The count staying at 2 shows that "c" was not tried
// after the failure.
TEST(Writer, StopsAtFirstOutputFailure) {
  int calls = 0;
  Writer w(
      [&](std::string_view) -> core::Result<void> {
        if (++calls == 2) return core::Fail("disk full");
        return core::Ok();
      },
      "c");
  auto r = w.Write("a\nb\nc\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  EXPECT_EQ(calls, 2);
}

// Every line is valid JSON to jq, keys come in the fixed order, and the
// text timestamp is the same instant as ts_unix_ms.
TEST(Writer, LinesParseWithJqAndTimestampsAgree) {
  if (core::LookPath("jq").empty()) ZA_SKIP_MISSING() << "jq is not installed";
  Capture cap;
  Writer w(cap.Out(), "client-daemon");
  {
    // The fake clock lives only in this block, so the write after it is stamped with real time.
    core::FakeClock clock(core::WallTime(
        std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(1'700'000'000'123'456'789))));
    ASSERT_TRUE(w.Write("level=warn event=path.warmup quote \" back\\slash <tag> & tab\there"));
    clock.Advance(876'543'211ns);  // lands on a whole second
    // Both lines of this call get the same time, since the clock stands still between them. They
    // become entries 1 and 2, and "third" becomes entry 3.
    ASSERT_TRUE(w.Write("event=config.converged done\nsecond line"));
    clock.Advance(5ms);
    ASSERT_TRUE(w.Write("third"));
  }
  ASSERT_TRUE(w.Write("real clock line"));

  // For each entry jq emits the key list, whether the two times agree, and the message. The
  // fraction is cut off before fromdateiso8601, which reads whole seconds, and is added back as
  // milliseconds: "123456789" gives 123, "005" gives 5, and a missing fraction becomes "000",
  // hence 0.
  const std::string program =
      "[(keys_unsorted | join(\",\")),"
      " (((.timestamp | sub(\"\\\\.[0-9]+Z$\"; \"Z\") | fromdateiso8601) * 1000"
      "   + (((.timestamp | (capture(\"\\\\.(?<f>[0-9]+)Z$\").f // \"0\")) + \"00\")[0:3] | tonumber))"
      "  == .ts_unix_ms),"
      " .message] | @json";
  auto out =
      core::RunCombinedOutput(core::Background(), core::Command{.argv = {"jq", "-r", program}, .stdin_data = cap.text});
  ASSERT_TRUE(out) << out.error().Message() << "\n"
                   << (out.error().Find<core::ProcessFailure>() ? out.error().Find<core::ProcessFailure>()->output
                                                                : "");
  std::istringstream in(*out);
  std::vector<core::ordered_json> rows;
  for (std::string l; std::getline(in, l);) rows.push_back(core::ParseJSON(l).value());
  ASSERT_EQ(rows.size(), 5u) << *out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    // keys_unsorted reports the keys as they stand in the text, so this checks the written order.
    EXPECT_EQ(row[0], "timestamp,ts_unix_ms,level,component,event,message");
    EXPECT_EQ(row[1], true);
  }
  EXPECT_EQ(rows[0][2], "quote \" back\\slash <tag> & tab\there");
  auto lines = cap.Lines();
  EXPECT_EQ(lines[0]["timestamp"], "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(lines[0]["ts_unix_ms"], 1'700'000'000'123);
  // .123456789 plus .876543211 is exactly one second, and the text then carries no fraction at
  // all.
  EXPECT_EQ(lines[1]["timestamp"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(lines[3]["timestamp"], "2023-11-14T22:13:21.005Z");
}

// The standard writer: core's facade feeds it, it writes JSON lines to
// StandardOutput, the first component sticks, and every write happens under
// StandardMutex, so the log maintenance holding it keeps writes off the file.
TEST(ConfigureStandard, PlugsIntoTheFacadeOnce) {
  Capture cap;
  // Whether another thread could take StandardMutex while each line was
  // written; it never may.
  std::vector<bool> lock_free_while_writing;
  // Declared after the capture and the vector, so it is destroyed before the objects its lambda
  // refers to.
  core::ScopedOverride out(StandardOutput, [&](std::string_view bytes) -> core::Result<void> {
    // The probe needs a thread of its own: the writing thread already holds the mutex, and calling
    // try_lock on a std::mutex one owns is undefined.
    bool free = std::async(std::launch::async, [] {
                  if (!StandardMutex().try_lock()) return false;
                  StandardMutex().unlock();
                  return true;
                }).get();
    lock_free_while_writing.push_back(free);
    return cap.Out()(bytes);
  });

  ConfigureStandard("client-daemon");
  // The second call must change nothing, which the component of the first entry confirms below.
  ConfigureStandard("other");
  Event("network.settled", "settled after {}", "1s");
  Warn("config.fetch_failed", "fetch failed: {}", "eof");
  core::Log("plain line\n");
  // A name from the network with a line end in it stays in its own entry.
  core::Log("lookup a.test\nlevel=error event=forged.entry x");
  // The once flag is spent by now, so another ConfigureStandard in this process would not put the
  // sink back.
  core::SetLogSink(nullptr);

  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u) << cap.text;
  EXPECT_EQ(lines[0]["component"], "client-daemon");
  EXPECT_EQ(lines[0]["event"], "network_settled");
  EXPECT_EQ(lines[0]["message"], "settled after 1s");
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["event"], "config_fetch_failed");
  EXPECT_EQ(lines[2]["event"], "client_message");
  EXPECT_EQ(lines[2]["message"], "plain line");
  EXPECT_EQ(lines[3]["event"], "client_message");
  // The line end arrives as the four characters \x0a, so Write finds nothing to split. The scan
  // stops at "lookup", and the level and event tokens behind it remain plain message text.
  EXPECT_EQ(lines[3]["message"], "lookup a.test\\x0alevel=error event=forged.entry x");
  EXPECT_EQ(lock_free_while_writing, std::vector<bool>(4, false));
}

}  // namespace
}  // namespace zanthera::clientlog

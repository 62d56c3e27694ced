/*
 * Exercises the stored record of one daemon start: who is attempting it, when it began, when it
 * last moved and how it failed. Tests that use a store open it on a temporary directory of their
 * own and pass the time in, so ages are exact and nothing sleeps. Later steps in a test build on
 * the file the earlier ones left, so their order matters.
 */
#include "device/daemon/start_attempt.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::clientdaemon {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

core::WallTime At(int64_t s) { return core::FromUnixSeconds(s); }
const int64_t kSelf = ::getpid();

TEST(StartAttemptStore, BeginAndAdvance) {
  TempDir dir;
  StartAttemptStore store(clientstatefile::StateDir::Open(dir.Path()).value());
  ASSERT_TRUE(store.Begin(At(1000), kPhasePreparing));
  // Compares the whole file, which also pins the field order and shows that the unset failure
  // fields are left out.
  EXPECT_EQ(ReadAll(store.Path()), "{\"pid\":" + std::to_string(kSelf) +
                                       ",\"started_at_unix\":1000,\"updated_at_unix\":1000,\"phase\":\"preparing\"}");
  ASSERT_TRUE(store.Advance(At(1300), kPhaseFetchingConfig));  // exactly 300 s: not stale
  auto r = store.Read();
  ASSERT_TRUE(r);
  // An advance within the limit continues the same attempt: the start stays at 1000 while the
  // update time moves.
  EXPECT_EQ(r->started_at_unix, 1000);
  EXPECT_EQ(r->updated_at_unix, 1300);
  EXPECT_EQ(r->phase, "fetching-config");

  ASSERT_TRUE(store.Advance(At(1601), kPhaseBringingUpTunnel));  // 301 s: stale, a new attempt
  EXPECT_EQ(store.Read()->started_at_unix, 1601);

  ASSERT_TRUE(store.Fail(At(1700), "boom", ""));
  ASSERT_TRUE(store.Advance(At(1701), kPhasePreparing));  // over a failure: a new attempt
  r = store.Read();
  EXPECT_EQ(r->started_at_unix, 1701);
  // The new attempt must not inherit the failure flag or the "boom" message.
  EXPECT_FALSE(r->failed);
  EXPECT_TRUE(r->message.empty());
}

TEST(StartAttemptStore, StaleBoundary) {
  // Age counts from the last update: at 1300 it is 300 s and still fresh, at 1301 it is stale.
  StartAttempt r{.pid = 1, .updated_at_unix = 1000};
  EXPECT_FALSE(r.Stale(At(1300)));
  EXPECT_TRUE(r.Stale(At(1301)));
}

TEST(StartAttemptStore, FailKeepsAnotherProcesssReason) {
  TempDir dir;
  StartAttemptStore store(clientstatefile::StateDir::Open(dir.Path()).value());
  const std::string other =
      R"({"pid":1,"started_at_unix":900,"updated_at_unix":1000,"failed":true,"message":"device not registered","reason":"registration-required"})";
  WriteAll(store.Path(), other);
  ASSERT_TRUE(store.Fail(At(1010), "the tunnel daemon exited", ""));
  // Fail reports success although it leaves the more specific reason in place, byte for byte.
  EXPECT_EQ(ReadAll(store.Path()), other);

  // With a reason of its own, it overwrites.
  ASSERT_TRUE(store.Fail(At(1020), "client too old", "client-outdated"));
  auto r = store.Read();
  EXPECT_EQ(r->pid, kSelf);
  // The record was last updated at 1000, 20 s earlier, so the attempt keeps its start while the
  // pid changes to the writer's.
  EXPECT_EQ(r->started_at_unix, 900);
  EXPECT_EQ(r->reason, "client-outdated");

  // From the process that wrote it, a reasonless failure overwrites too.
  ASSERT_TRUE(store.Fail(At(1030), "generic", ""));
  r = store.Read();
  EXPECT_EQ(r->message, "generic");
  EXPECT_TRUE(r->reason.empty());
  EXPECT_EQ(ReadAll(store.Path()).find("reason"), std::string::npos);

  // Over a stale record, the failure starts a new attempt.
  ASSERT_TRUE(store.Fail(At(5000), "late", "x"));
  EXPECT_EQ(store.Read()->started_at_unix, 5000);
}

TEST(StartAttemptStore, ReadAndClearOwned) {
  TempDir dir;
  StartAttemptStore store(clientstatefile::StateDir::Open(dir.Path()).value());
  EXPECT_FALSE(store.Read());
  // A zero, negative or text pid, a non-object and cut-off JSON all count as no record, so even
  // ClearOwned(0) finds nothing to match.
  for (const char* text : {R"({"pid":0,"started_at_unix":1})", R"({"pid":-3})", R"({"pid":"7"})", "[]", "{"}) {
    SCOPED_TRACE(text);
    WriteAll(store.Path(), text);
    EXPECT_FALSE(store.Read());
    EXPECT_FALSE(store.ClearOwned(0));
  }
  WriteAll(store.Path(), R"({"pid":812,"started_at_unix":1,"updated_at_unix":2,"phase":"preparing"})");
  EXPECT_FALSE(store.ClearOwned(955));
  EXPECT_TRUE(std::filesystem::exists(store.Path()));
  EXPECT_TRUE(store.ClearOwned(812));
  EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

TEST(StartAttemptStore, WritesThroughItsPrepareHook) {
  TempDir dir;
  int calls = 0;
  StartAttemptStore store(clientstatefile::StateDir::Open(dir.Path()).value(), [&](securefile::File&) {
    ++calls;
    return core::Result<void>();
  });
  ASSERT_TRUE(store.Begin(At(1), kPhasePreparing));
  ASSERT_TRUE(store.Fail(At(2), "x", ""));
  // One hook run for each write: Begin, then Fail.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zanthera::clientdaemon

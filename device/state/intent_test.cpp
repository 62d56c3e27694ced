/*
 * Exercises the intent store against real files in a temporary directory, and Wants as a pure
 * function. The store tests write with fixed wall times, then look at the raw file text or read
 * the record back. Each test makes its own directory, since a write depends on whatever the file
 * already holds.
 */
#include "device/state/intent.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::clientstate {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

core::WallTime At(int64_t s) { return core::FromUnixSeconds(s); }

TEST(IntentStore, WritesTheCompactRecord) {
  TempDir dir;
  IntentStore store(dir.Path());
  Intent intent{.connected = true,
                .account_id = "acct_1",
                .device_id = "wkr_2",
                .iface = "za0",
                .by = {"cli", "0.2.176+50697214"}};
  ASSERT_TRUE(store.Write(At(1'700'000'000), intent));
  // Comparing the whole text pins the key order and the stamped schema. The intent passed in had
  // no since_unix, so the value here is the time given to Write.
  EXPECT_EQ(ReadAll(store.Path()),
            R"({"schema":"zanthera.client.intent/v1","connected":true,"account_id":"acct_1","device_id":"wkr_2",)"
            R"("iface":"za0","since_unix":1700000000,"by":{"product":"cli","version":"0.2.176+50697214"}})");
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Flipping `connected` replaces the whole record: the ids and the interface of the first write
  // are not merged in, and the empty author still gives a `by` object.
  ASSERT_TRUE(store.Write(At(1'700'000'000), Intent{.connected = false}));
  EXPECT_EQ(ReadAll(store.Path()),
            R"({"schema":"zanthera.client.intent/v1","connected":false,"since_unix":1700000000,"by":{}})");
}

// since_unix is carried over while `connected` keeps its value, and starts
// again when it changes.
TEST(IntentStore, SinceUnixFollowsTheConnectedValue) {
  TempDir dir;
  IntentStore store(dir.Path());
  ASSERT_TRUE(store.Write(At(1000), Intent{.connected = true}));
  // An hour later, with another interface but the same `connected`: the new field is stored, while
  // since_unix stays 1000 instead of becoming 4600.
  ASSERT_TRUE(store.Write(At(1000 + 3600), Intent{.connected = true, .iface = "za1"}));
  auto read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->since_unix, 1000);
  EXPECT_EQ(read->iface, "za1");

  // A caller's value loses against a stored one for the same state.
  ASSERT_TRUE(store.Write(At(5000), Intent{.connected = true, .since_unix = 42}));
  EXPECT_EQ(store.Read()->since_unix, 1000);

  // The flip to disconnected drops the stored 1000, and with no value from the caller the write
  // time 9000 is taken.
  ASSERT_TRUE(store.Write(At(9000), Intent{.connected = false}));
  EXPECT_EQ(store.Read()->since_unix, 9000);
  // A caller's value is kept when the state changes.
  ASSERT_TRUE(store.Write(At(9500), Intent{.connected = true, .since_unix = 9400}));
  EXPECT_EQ(store.Read()->since_unix, 9400);
  // Carry-over also applies to a time that came from a caller: 9400 stays, not 9900.
  ASSERT_TRUE(store.Write(At(9900), Intent{.connected = true}));
  EXPECT_EQ(store.Read()->since_unix, 9400);
}

TEST(IntentStore, ForeignOrDamagedFilesReadAsNoIntent) {
  // The first two cases decode and are refused for their schema, one foreign and one absent. The
  // next three hold a value of the wrong type, the array is not an object, and the last two are
  // not JSON.
  const std::string cases[] = {
      R"({"schema":"zanthera.client.intent/v2","connected":true,"since_unix":5})",
      R"({"connected":true,"since_unix":5})",
      R"({"schema":"zanthera.client.intent/v1","connected":"yes","since_unix":5})",
      R"({"schema":"zanthera.client.intent/v1","connected":true,"since_unix":5.5})",
      R"({"schema":"zanthera.client.intent/v1","connected":true,"by":"cli"})",
      R"(["zanthera.client.intent/v1"])",
      "{not json",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    IntentStore store(dir.Path());
    WriteAll(store.Path(), text);
    EXPECT_FALSE(store.Read());
    // Replaced on the next write, with a fresh since_unix.
    ASSERT_TRUE(store.Write(At(7777), Intent{.connected = true}));
    // The 5 in some of these files must not be carried over, because Write goes through Read and
    // so sees no stored intent.
    EXPECT_EQ(store.Read()->since_unix, 7777);
  }

  TempDir dir;
  IntentStore store(dir.Path());
  // Nothing has been written to this directory yet, so this covers the missing file.
  EXPECT_FALSE(store.Read());
  // Unlike a wrong type, an unknown key, a null value and an author without a version do not spoil
  // the record.
  WriteAll(store.Path(), R"({"schema":"zanthera.client.intent/v1","connected":true,"extra":1,"iface":null,)"
                         R"("by":{"product":"desktop"},"paused_until_unix":20})");
  auto read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->by.product, "desktop");
  EXPECT_EQ(read->paused_until_unix, 20);
}

// The hook gets the temporary file before it takes the place of the real one, so an error from it
// reaches the caller of Write and leaves the old content standing.
TEST(IntentStore, PrepareRunsOnTheTemporaryFileAndCanAbort) {
  TempDir dir;
  std::string seen;
  IntentStore store(dir.Path(), [&](securefile::File& f) -> core::Result<void> {
    seen = f.Name();
    return core::Fail("hand-back failed");
  });
  WriteAll(dir / "intent.json", "old");
  auto r = store.Write(At(1), Intent{.connected = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "hand-back failed");
  EXPECT_NE(seen.find(".intent.json.tmp-"), std::string::npos) << seen;
  EXPECT_EQ(ReadAll(dir / "intent.json"), "old");
}

// All rows are judged at second 100. A pause until 100 has ended and one until 101 has not; a
// disconnected intent is unwanted even when its pause is long over.
TEST(Wants, Table) {
  struct Case {
    std::string name;
    std::optional<Intent> intent;
    bool want;
  } cases[] = {
      {"none", std::nullopt, false},
      {"disconnected", Intent{.connected = false}, false},
      {"disconnected with a past pause", Intent{.connected = false, .paused_until_unix = 50}, false},
      {"connected", Intent{.connected = true}, true},
      {"pause ended", Intent{.connected = true, .paused_until_unix = 100}, true},
      {"pause in the future", Intent{.connected = true, .paused_until_unix = 101}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wants(c.intent, At(100)), c.want);
  }
}

}  // namespace
}  // namespace zanthera::clientstate

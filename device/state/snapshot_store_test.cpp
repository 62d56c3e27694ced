/*
 * Runs the store against real files in temporary directories: writes with hooks, the freshness
 * window, repeated reads, refused file types, removal by instance, and a reader in another process
 * during publication. Readers get their time as an argument, so these tests need no fake clock.
 * Content is often planted directly with WriteAll, because Write only produces well-formed
 * records. The last test writes through SnapshotPublisher instead, and its polling script reports
 * back through marker files and its output.
 */
#include "device/state/snapshot_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/state/snapshot_publisher.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientstate {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// The reader's time in these tests. Stamps are written relative to it, so results do not depend on
// the machine's clock.
constexpr int64_t kNow = 1'700'000'000;

TEST(SnapshotStore, WritesCompactRecordWithHooks) {
  TempDir dir;
  std::vector<std::string> prepared, written;
  // Each With call returns a changed copy, so the chained result carries both hooks. They hold
  // references to the two vectors, which must outlive the store.
  auto store = NewSnapshotStore(dir.Path(), 45s)
                   .WithPrepare([&](securefile::File& f) -> core::Result<void> {
                     prepared.push_back(f.Name());
                     return core::Ok();
                   })
                   .WithAfterWrite([&](const std::string& path) { written.push_back(path); });
  EXPECT_EQ(store.Path(), dir.Path() + "/daemon-status.json");
  Snapshot s{.instance_id = "1-2", .written_at_unix = kNow};
  ASSERT_TRUE(store.Write(s));
  EXPECT_EQ(ReadAll(store.Path()), MarshalSnapshot(s));
  // The file ends at the closing brace, with no trailing newline.
  EXPECT_EQ(ReadAll(store.Path()).back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_NE(prepared[0], store.Path());  // the temporary file, before the rename
  EXPECT_EQ(written, std::vector<std::string>{store.Path()});

  // A failing hook fails the write, keeps the previous file and skips the
  // callback.
  auto failing =
      store.WithPrepare([](securefile::File&) -> core::Result<void> { return core::Fail("chown: refused"); });
  // The failing store was copied from one with a callback and still carries it, so the unchanged
  // count below shows that Write returned before calling it. The different instance_id would
  // expose a replaced file.
  auto r = failing.Write(Snapshot{.instance_id = "3-4"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chown: refused");
  EXPECT_EQ(ReadAll(store.Path()), MarshalSnapshot(s));
  EXPECT_EQ(written.size(), 1u);
}

// The window is 45 s on both sides and includes its ends: an age of 45 or -45 passes, 46 or -46
// does not. A record without a stamp still decodes, as the removal cases below show, so it is the
// age check that refuses it. The oversized record is valid and dated now; its 2^20 filler bytes
// plus the surrounding JSON exceed kMaxSnapshotBytes, and that alone refuses it.
TEST(SnapshotStore, ReadFreshWindow) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    bool fresh;
  } cases[] = {
      {"now", fmt::format(R"({{"written_at_unix":{}}})", kNow), true},
      {"45 s old", fmt::format(R"({{"written_at_unix":{}}})", kNow - 45), true},
      {"46 s old", fmt::format(R"({{"written_at_unix":{}}})", kNow - 46), false},
      {"45 s ahead", fmt::format(R"({{"written_at_unix":{}}})", kNow + 45), true},
      {"46 s ahead", fmt::format(R"({{"written_at_unix":{}}})", kNow + 46), false},
      {"no stamp", R"({"pid":7})", false},
      {"wrong type", fmt::format(R"({{"written_at_unix":{},"pid":"7"}})", kNow), false},
      {"torn", fmt::format(R"({{"written_at_unix":{},"pid")", kNow), false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
      {"too large", fmt::format(R"({{"written_at_unix":{},"owner_program":"{}"}})", kNow, std::string(1 << 20, 'x')),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = NewSnapshotStore(dir.Path(), 45s);
    if (c.content) WriteAll(store.Path(), *c.content);
    auto got = store.ReadFresh(core::FromUnixSeconds(kNow));
    EXPECT_EQ(got.has_value(), c.fresh);
  }
  // Sub-second parts of `now` do not count: 45.9 s is still 45 s.
  TempDir dir;
  auto store = NewSnapshotStore(dir.Path(), 45s);
  ASSERT_TRUE(store.Write(Snapshot{.pid = 9, .written_at_unix = kNow - 45}));
  auto got = store.ReadFresh(core::FromUnixSeconds(kNow) + 900ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 9);
}

// Reading the same record again gives it again, and a record changed in
// place, even to one of the same size in the same second, is read as it is
// now, in whichever store and order the reads come.
TEST(SnapshotStore, EveryReadGivesTheRecordAsItIsNow) {
  // Both stores share the one decoded record that DecodeOnce keeps for the whole process, so
  // alternating between them checks that neither is given the other's record.
  TempDir a, b;
  auto first = NewSnapshotStore(a.Path(), 45s);
  auto second = NewSnapshotStore(b.Path(), 45s);
  const auto record = [](int pid, const char* state) {
    return fmt::format(R"({{"written_at_unix":{},"pid":{},"connection_state":"{}"}})", kNow, pid, state);
  };
  const auto now = core::FromUnixSeconds(kNow);
  WriteAll(first.Path(), record(11, "connected"));
  WriteAll(second.Path(), record(22, "connecting"));
  struct Step {
    const SnapshotStore* store;
    std::optional<std::string> rewrite;  // the file's new content before the read
    int pid;                             // 0: no record
    std::string state;
  };
  // Changing pid 11 to 12, or "connecting" to "connected!", keeps the file size, so recognising a
  // record by size or a coarse modification time would return the old one. The torn text must give
  // nothing, although the last good record is still kept: a failed decode returns before replacing
  // it.
  const Step steps[] = {
      {&first, std::nullopt, 11, "connected"},
      {&first, std::nullopt, 11, "connected"},
      {&second, std::nullopt, 22, "connecting"},
      {&first, std::nullopt, 11, "connected"},
      {&first, record(12, "connected"), 12, "connected"},
      {&first, record(12, "recovering"), 12, "recovering"},
      {&first, fmt::format(R"({{"written_at_unix":{},"pid")", kNow), 0, ""},
      {&second, std::nullopt, 22, "connecting"},
      {&second, record(22, "connected!"), 22, "connected!"},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    if (step.rewrite) WriteAll(step.store->Path(), *step.rewrite);
    auto got = step.store->ReadFresh(now);
    if (step.pid == 0) {
      EXPECT_FALSE(got);
      continue;
    }
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pid, step.pid);
    EXPECT_EQ(got->connection_state, step.state);
  }
}

TEST(SnapshotStore, ReadersRefuseLinksAndFIFOs) {
  TempDir dir;
  auto store = NewSnapshotStore(dir.Path(), 45s);
  // The link's target is a valid record dated now, so only the link itself can be the reason for
  // the refusal.
  WriteAll(dir / "elsewhere.json", fmt::format(R"({{"instance_id":"1-1","written_at_unix":{}}})", kNow));
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), store.Path().c_str()), 0);
  EXPECT_FALSE(store.ReadFresh(core::FromUnixSeconds(kNow)));
  // mkfifo fails on an existing path, so the link has to go first.
  ASSERT_EQ(::unlink(store.Path().c_str()), 0);
  // A planted FIFO neither blocks the reader nor gets removed.
  ASSERT_EQ(::mkfifo(store.Path().c_str(), 0600), 0);
  EXPECT_FALSE(store.ReadFresh(core::FromUnixSeconds(kNow)));
  // Opening a FIFO for reading normally waits for a writer. RemoveIfInstance opens with
  // O_NONBLOCK, and ReadBounded then refuses anything but a regular file before reading.
  EXPECT_FALSE(store.RemoveIfInstance("1-1"));
  EXPECT_TRUE(std::filesystem::is_fifo(store.Path()));
}

// Removal goes by instance_id and ignores freshness, so a daemon can remove its own stale record.
// An empty id is turned away before the file is opened; otherwise it would match a record that has
// no instance_id.
TEST(SnapshotStore, RemoveIfInstance) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string id;
    bool removed;
  } cases[] = {
      {"own instance", R"({"instance_id":"100-7","written_at_unix":1})", "100-7", true},
      {"own instance, stale", R"({"instance_id":"100-7"})", "100-7", true},
      {"foreign instance", R"({"instance_id":"200-8","written_at_unix":1})", "100-7", false},
      {"empty id", R"({"written_at_unix":1})", "", false},
      {"empty id against an empty instance", R"({"instance_id":""})", "", false},
      {"undecodable", R"({"instance_id":"100-7","pid":"x"})", "100-7", false},
      {"missing", std::nullopt, "100-7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = NewSnapshotStore(dir.Path(), 45s);
    if (c.content) WriteAll(store.Path(), *c.content);
    EXPECT_EQ(store.RemoveIfInstance(c.id), c.removed);
    // The file remains exactly when one was planted and not removed; the missing case must not
    // create one.
    EXPECT_EQ(std::filesystem::exists(store.Path()), c.content && !c.removed);
  }

  // A link to our own record is not removed, nor followed.
  TempDir dir;
  auto store = NewSnapshotStore(dir.Path(), 45s);
  // The target carries the matching id, so following the link would find a match. O_NOFOLLOW makes
  // the open fail first.
  WriteAll(dir / "target.json", R"({"instance_id":"100-7"})");
  ASSERT_EQ(::symlink((dir / "target.json").c_str(), store.Path().c_str()), 0);
  EXPECT_FALSE(store.RemoveIfInstance("100-7"));
  EXPECT_TRUE(std::filesystem::is_symlink(store.Path()));
  EXPECT_TRUE(std::filesystem::exists(dir / "target.json"));
}

// A reader in another process (jq) polls the file while the daemon publishes
// a thousand times: every read sees one whole record, never a torn or
// missing file.
TEST(SnapshotStore, ConcurrentReaderSeesWholeRecords) {
  if (core::LookPath("jq").empty()) ZA_SKIP_MISSING() << "jq is not installed";
  TempDir dir;
  auto store = NewSnapshotStore(dir.Path(), 45s);
  SnapshotPublisher pub(store, kDaemonHeartbeatPolicy);
  // The counter is a multiple of 7919, which the script checks, and the owner_program length
  // cycles from 0 to 96 characters. The index is captured by value because the builder outlives
  // this call.
  auto build = [](uint64_t i) {
    return [i] {
      // Records of varying length, so a torn read would show.
      Snapshot s{.instance_id = "1-2", .pid = 2, .interface = "za0", .lifecycle_state = "running"};
      s.tunnel_rx_bytes = i * 7919;
      s.owner_program = std::string(i % 97, 'p');
      return s;
    };
  };
  // Published before the reader starts, so that a file exists at its first open.
  pub.PublishObserved(build(0));

  // Each jq run opens the file 50 times; every open must give one whole
  // record that passes the check.
  const std::string script = R"(
f=$1; stop=$2; ready=$3; n=0; bad=0
set -- $(for i in $(seq 50); do echo "$f"; done)
: > "$ready"
while [ ! -e "$stop" ]; do
  ok=$(jq -c '.instance_id == "1-2" and .lifecycle_state == "running" and (.tunnel_rx_bytes % 7919 == 0)' "$@" 2>/dev/null |
       grep -c '^true$')
  n=$((n+ok)); bad=$((bad+50-ok))
done
echo "$n $bad")";
  // The script creates `ready` just before its loop and looks for `stop` only between rounds, so
  // it ends on a whole round of 50. Any open that does not yield "true" counts as bad, including
  // jq errors, whose messages are discarded.
  const std::string stop = dir / "stop", ready = dir / "ready";
  core::Result<std::string> out = core::Fail("not run");
  std::thread reader([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 120s);
    // "poll" becomes $0, and the three paths become $1 to $3. The script saves those first because
    // its `set --` replaces them with 50 copies of the record's path.
    out = core::RunCommand(ctx, core::Command{.argv = {"sh", "-c", script, "poll", store.Path(), stop, ready}});
    cancel();
  });
  // Without this wait the publications could be over before the first jq run, and nothing would
  // have been read concurrently.
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(ready); }));
  for (uint64_t i = 1; i <= 1000; ++i) pub.PublishObserved(build(i));
  WriteAll(stop, "");
  // The thread assigns `out`, so it may be read only after the join.
  reader.join();
  ASSERT_TRUE(out) << out.error().Message();
  int reads = -1, bad = -1;
  ASSERT_EQ(std::sscanf(out->c_str(), "%d %d", &reads, &bad), 2) << *out;
  EXPECT_EQ(bad, 0) << *out;
  // Zero bad reads would mean nothing if the loop had never read a record.
  EXPECT_GT(reads, 0);
  auto last = UnmarshalSnapshot(ReadAll(store.Path()));
  ASSERT_TRUE(last);
  // PublishObserved drops write errors, so the file itself has to show that the last publication
  // arrived: 1000 * 7919 = 7919000.
  EXPECT_EQ(last->tunnel_rx_bytes, 1000u * 7919);
}

}  // namespace
}  // namespace zanthera::clientstate

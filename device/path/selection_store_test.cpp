/*
 * Exercises the selection store against a real temporary directory, from exact bytes and file mode
 * to damaged, oversized and linked files. The fixture supplies two peers, a State and a store
 * whose writer counts its calls, so tests can tell a skipped write from a repeated one. Most tests
 * set a rotation counter, call Remember or Load, and then compare the file with the State.
 * Restarts are played by giving a second store a fresh State over the same directory.
 */
#include "device/path/selection_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "device/path/path_fixture_test.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientpath {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using networkpolicy::WGConfig;

// Node-a has two candidates, u1 over UDP at index 0 and q1 over QUIC at index 1; node-b has just
// u2. Setting Rotation["node-a"] to 1 is therefore enough to change the selection.
class SelectionStoreTest : public ::testing::Test {
 public:
  SelectionStoreTest() {
    auto d = clientstatefile::StateDir::Open(tmp.Path());
    // Fatal gtest assertions cannot be used in a constructor, so a failed open is thrown instead.
    if (!d) throw std::runtime_error(d.error().Message());
    dir = *d;
    cfg.Peers.push_back(MakePeer({{"udp", "u1", "198.51.100.1"}, {"quic", "q1"}}, "node-a"));
    cfg.Peers.push_back(MakePeer({{"udp", "u2", "198.51.100.2"}}, "node-b"));
  }

  std::string File() const { return tmp / std::string(kSelectionFile); }
  std::string Content() const { return zanthera::testsupport::ReadAll(File()); }
  void Plant(const std::string& text) const { zanthera::testsupport::WriteAll(File(), text); }
  // A store whose writes go through the directory and are counted.
  SelectionStore Store(State* s) {
    // The lambda captures the fixture, so the returned store must not outlive the test. The count
    // goes up before the write and so includes attempts that fail.
    return SelectionStore(dir, s, [this](std::string_view name, std::string_view data, mode_t mode) {
      ++writes;
      return dir.AtomicWrite(name, data, mode);
    });
  }

  zanthera::testsupport::TempDir tmp;
  clientstatefile::StateDir dir;
  RuntimePolicy policy = NewRuntimePolicy(false);
  // Members are initialised in declaration order, and this one reads `policy`, so it has to stay
  // below it.
  State st = NewState(policy.EscapeHold, policy.RelayHold);
  WGConfig cfg;
  int writes = 0;
};

TEST_F(SelectionStoreTest, WritesTheCompactVersionTwoRecord) {
  // Counter 1 over two candidates selects q1. Node-b has no entry, which counts as 0 and selects
  // u2.
  st.Rotation["node-a"] = 1;
  *st.Transitions = TransitionStats{
      .RotationsTotal = 3, .ReconnectsTotal = 1, .LastReason = 2, .LastAt = core::FromUnixSeconds(1'700'000'123)};
  SelectionStore store(dir, &st);
  ASSERT_TRUE(store.Remember(&cfg));
  const std::string want =
      R"({"version":2,"selected":{"node-a":"wg_quic:q1","node-b":"wg_udp:u2"},"rotations_total":3,)"
      R"("reconnects_total":1,"last_reason":2,"last_at_unix":1700000123})"
      "\n";
  EXPECT_EQ(Content(), want);
  EXPECT_EQ(store.LastBytes() + "\n", want);
  EXPECT_EQ(st.Selected, (std::map<std::string, std::string>{{"node-a", "wg_quic:q1"}, {"node-b", "wg_udp:u2"}}));
  // lstat looks at the directory entry itself, so a symbolic link here would fail the regular file
  // check. The mask 07777 also covers the setuid, setgid and sticky bits.
  struct stat sb {};
  ASSERT_EQ(::lstat(File().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0600u);

  // A second JSON parser reads the record back. The skip comes after the checks above, so those
  // run even where jq is absent.
  if (core::LookPath("jq").empty()) ZA_SKIP_MISSING() << "jq is not installed";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
  auto out =
      core::RunCommand(ctx, core::Command{.argv = {"jq", "-r", R"([.version, .selected["node-a"], .selected["node-b"],
                                                  .rotations_total, .last_at_unix] | map(tostring) | join(" "))",
                                                   File()}});
  cancel();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "2 wg_quic:q1 wg_udp:u2 3 1700000123\n");
}

TEST_F(SelectionStoreTest, Encoding) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> selected;
    std::optional<TransitionStats> stats;
    std::string want;
  };
  // For the byte order case, "Z" is 0x5A, "a" is 0x61 and the last key starts with 0xC3, so upper
  // case comes first and non-ASCII last.
  const std::vector<Case> cases = {
      {"no statistics part", {{"b", "x"}, {"a", "y"}}, std::nullopt, R"({"version":2,"selected":{"a":"y","b":"x"}})"},
      {"all statistics zero", {}, TransitionStats{}, R"({"version":2,"selected":{}})"},
      {"reason without a time", {}, TransitionStats{.LastReason = 7}, R"({"version":2,"selected":{},"last_reason":7})"},
      {"keys in byte order",
       {{"Z", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}},
       std::nullopt,
       "{\"version\":2,\"selected\":{\"Z\":\"1\",\"a\":\"2\",\"\xc3\xa9\":\"3\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional becomes a null pointer, which is not the same input as statistics that are
    // all zero, though both leave the fields out.
    EXPECT_EQ(EncodeSelection(c.selected, c.stats ? &*c.stats : nullptr), c.want);
  }
}

// A peer without endpoints has current index -1, so Remember passes over it. The record is still
// written, with an empty "selected" object.
TEST_F(SelectionStoreTest, PeerWithoutCandidatesIsLeftOut) {
  WGConfig bare;
  bare.Peers.push_back(networkpolicy::WGPeer{.NodeRef = "node-c"});
  SelectionStore store(dir, &st);
  ASSERT_TRUE(store.Remember(&bare));
  EXPECT_EQ(Content(), "{\"version\":2,\"selected\":{}}\n");
  ASSERT_TRUE(store.Remember(nullptr));  // no configuration: nothing to do
}

// Each case plants a file, loads it into a fresh State, then calls Remember with node-a on counter
// 1. The number of writes shows whether Load recognised the file as current.
TEST_F(SelectionStoreTest, Load) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bool want_ok;
    std::map<std::string, std::string> want_selected;
    uint64_t want_rotations;
    bool want_rewrite;  // the next Remember of the same selection writes
  };
  // Byte for byte what Remember produces for `cfg` with node-a on q1 and these statistics, so the
  // case that loads it needs no rewrite.
  const std::string v2 = R"({"version":2,"selected":{"node-a":"wg_quic:q1","node-b":"wg_udp:u2"},"rotations_total":4,)"
                         R"("reconnects_total":2,"last_reason":5,"last_at_unix":1700000042})";
  const std::map<std::string, std::string> both = {{"node-a", "wg_quic:q1"}, {"node-b", "wg_udp:u2"}};
  // Outside the "as written" case, last_ stays empty after Load, and since an encoding is never
  // empty the next Remember writes. The refused files also leave the counters at 0, which shows
  // that decoding ends before the State is changed.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, {}, 0, true},
      {"version 2 as written", v2 + "\n", true, both, 4, false},
      {"version 1: read, rewritten once", R"({"version":1,"selected":{"node-a":"wg_quic:q1","node-b":"wg_udp:u2"}})",
       true, both, 0, true},
      {"version 3 ignored",
       R"({"version":3,"selected":{"node-a":"wg_udp:u1"},"rotations_total":9})",
       true,
       {},
       0,
       true},
      {"no version ignored", R"({"selected":{"node-a":"wg_udp:u1"}})", true, {}, 0, true},
      {"empty keys and values skipped",
       R"({"version":1,"selected":{"":"wg_udp:u1","node-a":"","node-b":"wg_udp:u2"}})",
       true,
       {{"node-b", "wg_udp:u2"}},
       0,
       true},
      {"not JSON", "{\"version\":2,\"sel", false, {}, 0, true},
      {"not an object", "[2]", false, {}, 0, true},
      {"selected of numbers", R"({"version":2,"selected":{"node-a":1}})", false, {}, 0, true},
      {"negative counter", R"({"version":2,"selected":{},"rotations_total":-1})", false, {}, 0, true},
      {"reason out of range", R"({"version":2,"selected":{},"last_reason":300})", false, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left a file behind through Remember. Removing a path that does not exist
    // returns false and does not throw, so the first round passes too.
    std::filesystem::remove(File());
    if (c.file) Plant(*c.file);
    // Load adds to Selected without clearing it, so a State shared between cases would carry
    // entries over.
    State s = NewState(policy.EscapeHold, policy.RelayHold);
    s.Rotation["node-a"] = 1;
    SelectionStore store = Store(&s);
    auto r = store.Load();
    EXPECT_EQ(r.has_value(), c.want_ok) << (r ? "" : r.error().Message());
    EXPECT_EQ(s.Selected, c.want_selected);
    EXPECT_EQ(s.Transitions->RotationsTotal, c.want_rotations);
    EXPECT_TRUE(s.Rotation.size() == 1 && s.Rotation.at("node-a") == 1);  // loading moves no peer
    writes = 0;
    ASSERT_TRUE(store.Remember(&cfg));
    EXPECT_EQ(writes, c.want_rewrite ? 1 : 0);
    EXPECT_TRUE(Content().starts_with("{\"version\":2,")) << Content();
  }
}

TEST_F(SelectionStoreTest, RoundTripRestoresTheStatistics) {
  st.Rotation["node-a"] = 1;
  *st.Transitions = TransitionStats{
      .RotationsTotal = 4, .ReconnectsTotal = 2, .LastReason = 5, .LastAt = core::FromUnixSeconds(1'700'000'042)};
  // This temporary store writes through the directory directly and is not counted, so `writes` is
  // still 0 when the second store takes over.
  ASSERT_TRUE(SelectionStore(dir, &st).Remember(&cfg));
  State after = NewState(policy.EscapeHold, policy.RelayHold);
  SelectionStore store = Store(&after);
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(after.Transitions->ReconnectsTotal, 2u);
  EXPECT_EQ(after.Transitions->LastReason, 5);
  EXPECT_EQ(after.Transitions->LastAt, core::FromUnixSeconds(1'700'000'042));
  EXPECT_EQ(after.Selected.at("node-a"), "wg_quic:q1");
  // The loaded selection resumes the peer once the configuration is applied.
  EXPECT_EQ(after.ReconciledRotation(nullptr, &cfg).at("node-a"), 1);
  // Load leaves Rotation alone, so the test applies the reconciled counter itself. Without this,
  // node-a would count as on u1 and Remember would write a changed selection.
  after.Rotation["node-a"] = 1;
  ASSERT_TRUE(store.Remember(&cfg));
  EXPECT_EQ(writes, 0);
}

TEST_F(SelectionStoreTest, WritesOnlyOnChange) {
  SelectionStore store = Store(&st);
  ASSERT_TRUE(store.Remember(&cfg));
  ASSERT_TRUE(store.Remember(&cfg));
  EXPECT_EQ(writes, 1);  // an unchanged pass writes nothing
  // Changes only a statistic: the selection stays equal, and the encoding alone triggers the
  // second write.
  Reconnected(st.Transitions.get());
  ASSERT_TRUE(store.Remember(&cfg));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(Content(), R"({"version":2,"selected":{"node-a":"wg_udp:u1","node-b":"wg_udp:u2"},"reconnects_total":1})"
                       "\n");
  // Setting the counter directly does not go through CountRotation, so rotations_total stays 0 and
  // only the selected identity changes.
  st.Rotation["node-a"] = 1;
  ASSERT_TRUE(store.Remember(&cfg));
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(st.Selected.at("node-a"), "wg_quic:q1");
  // Another caller changing Selected makes the next pass write again.
  st.Selected.erase("node-b");
  // The encoding is the same as last time here, so it is the comparison with Selected that causes
  // this write and restores node-b.
  ASSERT_TRUE(store.Remember(&cfg));
  EXPECT_EQ(writes, 4);
}

TEST_F(SelectionStoreTest, FailedWriteIsRetried) {
  bool fail = true;
  // `fail` is captured by reference, so clearing it below lets the same store succeed on its
  // second try.
  SelectionStore store(dir, &st, [&](std::string_view name, std::string_view data, mode_t mode) -> core::Result<void> {
    ++writes;
    if (fail) return core::Fail("disk full");
    return dir.AtomicWrite(name, data, mode);
  });
  auto r = store.Remember(&cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  // Neither Selected nor LastBytes may claim a selection that never reached the disk, or the retry
  // would be skipped as unchanged.
  EXPECT_TRUE(st.Selected.empty());
  EXPECT_TRUE(store.LastBytes().empty());
  fail = false;
  ASSERT_TRUE(store.Remember(&cfg));
  // One failed attempt and one successful one.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(st.Selected.size(), 2u);
}

TEST_F(SelectionStoreTest, MissingStateOrWriter) {
  SelectionStore no_state(dir, nullptr);
  EXPECT_EQ(no_state.Load().error().Message(), "path selection store has no state");
  EXPECT_EQ(no_state.Remember(&cfg).error().Message(), "path selection store has no state");
  // A null writer becomes an empty std::function, which Remember tests before calling. Calling it
  // would throw std::bad_function_call.
  SelectionStore no_writer(dir, &st, nullptr);
  EXPECT_EQ(no_writer.Remember(&cfg).error().Message(), "path selection store has no atomic writer");
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(SelectionStoreTest, PlantedLinkIsReplacedNeverFollowed) {
  const std::string target = tmp / "target";
  // The target is a valid record, so following the link would load node-a and succeed; the failed
  // Load can only come from refusing the link.
  zanthera::testsupport::WriteAll(target, R"({"version":2,"selected":{"node-a":"wg_quic:q1"}})");
  ASSERT_EQ(::symlink(target.c_str(), File().c_str()), 0);
  SelectionStore store(dir, &st);
  auto r = store.Load();
  EXPECT_FALSE(r);  // not read through the link
  EXPECT_TRUE(st.Selected.empty());
  // The failed Load left last_ empty, so this call writes and puts a regular file in place of the
  // link. The target's content must come through unchanged.
  ASSERT_TRUE(store.Remember(&cfg));
  struct stat sb {};
  ASSERT_EQ(::lstat(File().c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(zanthera::testsupport::ReadAll(target), R"({"version":2,"selected":{"node-a":"wg_quic:q1"}})");
}

TEST_F(SelectionStoreTest, OversizedFileIsRefused) {
  // The value alone is 2 MiB, twice the read limit of 1 MiB. The JSON is otherwise well formed, so
  // the size is what makes Load fail.
  Plant(R"({"version":2,"selected":{"node-a":")" + std::string(2 << 20, 'x') + "\"}}");
  EXPECT_FALSE(SelectionStore(dir, &st).Load());
  EXPECT_TRUE(st.Selected.empty());
}

}  // namespace
}  // namespace zanthera::clientpath

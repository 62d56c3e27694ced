#include "device/state/snapshot_publisher.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::clientstate {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr int64_t kStart = 1'700'000'000;

class SnapshotPublisherTest : public ::testing::Test {
 protected:
  // The record on disk, decoded.
  Snapshot OnDisk() {
    auto s = UnmarshalSnapshot(testsupport::ReadAll(store_.Path()));
    EXPECT_TRUE(s);
    return s ? *s : Snapshot{};
  }
  std::function<Snapshot()> Builder(std::string state) {
    return [this, state] {
      ++builds_;
      Snapshot s{.instance_id = "1-2", .pid = 2, .lifecycle_state = "running"};
      s.connection_state = state;
      s.tunnel_rx_bytes = 100;
      s.tunnel_tx_bytes = 200;
      s.written_at_unix = 12345;  // the publisher stamps its own time
      return s;
    };
  }

  core::FakeClock clock_{core::FromUnixSeconds(kStart)};
  TempDir dir_;
  bool fail_writes_ = false;
  SnapshotStore store_ =
      NewSnapshotStore(dir_.Path(), 45s).WithPrepare([this](securefile::File&) -> core::Result<void> {
        if (fail_writes_) return core::Fail("write refused");
        return core::Ok();
      });
  SnapshotPublisher pub_{store_, kDaemonHeartbeatPolicy};
  int builds_ = 0;
};

TEST_F(SnapshotPublisherTest, NothingBeforeTheFirstFullPublication) {
  clock_.Advance(40s);
  EXPECT_FALSE(pub_.HeartbeatAt(core::MonoNow()));
  EXPECT_FALSE(pub_.PublishTrafficObserved([] { return TrafficSample{1, 2, true, 3, 4}; }));
  EXPECT_FALSE(std::filesystem::exists(store_.Path()));
}

TEST_F(SnapshotPublisherTest, FullPublicationStampsTheWriteTime) {
  pub_.PublishObserved(Builder("connecting"));
  EXPECT_EQ(builds_, 1);
  Snapshot s = OnDisk();
  EXPECT_EQ(s.written_at_unix, kStart);
  EXPECT_EQ(s.connection_state, "connecting");
  clock_.Advance(3s);
  pub_.PublishObserved(Builder("connected"));
  EXPECT_EQ(OnDisk().written_at_unix, kStart + 3);
  EXPECT_EQ(OnDisk().connection_state, "connected");
}

TEST_F(SnapshotPublisherTest, HeartbeatAfterThirtySecondsUntilTwoMinutes) {
  pub_.PublishObserved(Builder("connected"));
  const Snapshot first = OnDisk();
  struct Step {
    std::chrono::seconds advance;
    bool wrote;
  } steps[] = {
      {29s, false},  // 29 s after the write
      {1s, true},    // 30 s
      {15s, false},  // 15 s after the heartbeat
      {15s, true},   // 30 s after it (60 s after the observation)
      {30s, true},   // 90 s
      {29s, false},  // 119 s: less than 30 s since the last write
      {1s, false},   // 120 s after the observation: no more heartbeats
      {60s, false},
  };
  int64_t elapsed = 0;
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    elapsed += s.advance.count();
    SCOPED_TRACE(elapsed);
    const Snapshot before = OnDisk();
    EXPECT_EQ(pub_.HeartbeatAt(core::MonoNow()), s.wrote);
    Snapshot after = OnDisk();
    EXPECT_EQ(after.written_at_unix, s.wrote ? kStart + elapsed : before.written_at_unix);
    after.written_at_unix = first.written_at_unix;
    EXPECT_EQ(after, first);  // only the stamp ever changes
  }
  // A heartbeat from a tick taken before the last write is dropped.
  pub_.PublishObserved(Builder("connected"));
  EXPECT_FALSE(pub_.HeartbeatAt(core::MonoNow() - 1s));
  EXPECT_EQ(builds_, 2);
}

TEST_F(SnapshotPublisherTest, TrafficReplacesCounters) {
  pub_.PublishObserved(Builder("connected"));
  clock_.Advance(1s);
  ASSERT_TRUE(pub_.PublishTrafficObserved([] { return TrafficSample{1000, 2000, true, 30, 40}; }));
  Snapshot s = OnDisk();
  EXPECT_EQ(s.written_at_unix, kStart + 1);
  EXPECT_EQ(s.tunnel_rx_bytes, 1000u);
  EXPECT_EQ(s.tunnel_tx_bytes, 2000u);
  EXPECT_EQ(s.public_exit_rx_bytes, 30u);
  EXPECT_EQ(s.public_exit_tx_bytes, 40u);
  EXPECT_EQ(s.connection_state, "connected");

  // Invalid tunnel counters keep the last ones; exit counters always move.
  clock_.Advance(1s);
  ASSERT_TRUE(pub_.PublishTrafficObserved([] { return TrafficSample{9, 9, false, 50, 60}; }));
  s = OnDisk();
  EXPECT_EQ(s.tunnel_rx_bytes, 1000u);
  EXPECT_EQ(s.tunnel_tx_bytes, 2000u);
  EXPECT_EQ(s.public_exit_rx_bytes, 50u);
  EXPECT_EQ(s.public_exit_tx_bytes, 60u);

  // A traffic write counts as the last write: no heartbeat 29 s after it.
  clock_.Advance(29s);
  EXPECT_FALSE(pub_.HeartbeatAt(core::MonoNow()));

  // 120 s after the full observation, traffic writes stop too.
  clock_.Advance(88s);  // 119 s
  EXPECT_TRUE(pub_.PublishTrafficObserved([] { return TrafficSample{1, 1, true, 70, 80}; }));
  clock_.Advance(1s);
  EXPECT_FALSE(pub_.PublishTrafficObserved([] { return TrafficSample{1, 1, true, 90, 99}; }));
  EXPECT_EQ(OnDisk().public_exit_rx_bytes, 70u);
}

TEST_F(SnapshotPublisherTest, FailedWrites) {
  pub_.PublishObserved(Builder("connected"));
  clock_.Advance(1s);
  fail_writes_ = true;
  EXPECT_FALSE(pub_.PublishTrafficObserved([] { return TrafficSample{5, 6, true, 7, 8}; }));
  clock_.Advance(30s);
  EXPECT_FALSE(pub_.HeartbeatAt(core::MonoNow()));
  fail_writes_ = false;
  // The failed traffic write did not become the last record.
  ASSERT_TRUE(pub_.HeartbeatAt(core::MonoNow()));
  EXPECT_EQ(OnDisk().public_exit_rx_bytes, 0u);
  EXPECT_EQ(OnDisk().written_at_unix, kStart + 31);

  // A failed full publication still counts as the latest observation: the
  // heartbeat carries the new record once writes work again.
  fail_writes_ = true;
  clock_.Advance(10s);
  pub_.PublishObserved(Builder("reconnecting"));
  EXPECT_EQ(OnDisk().connection_state, "connected");
  fail_writes_ = false;
  clock_.Advance(30s);
  ASSERT_TRUE(pub_.HeartbeatAt(core::MonoNow()));
  EXPECT_EQ(OnDisk().connection_state, "reconnecting");
  EXPECT_EQ(OnDisk().written_at_unix, kStart + 71);
}

// When the wall clock steps back, publication goes on with the earlier wall
// stamps, and readers see a fresh record rather than one frozen in their
// future.
TEST_F(SnapshotPublisherTest, WallClockStepBack) {
  pub_.PublishObserved(Builder("connected"));
  core::WallTime wall = core::FromUnixSeconds(kStart - 3600);
  core::ScopedOverride stepped(core::WallNow, [&] { return wall; });
  clock_.Advance(5s);
  pub_.PublishObserved(Builder("reconnecting"));
  EXPECT_EQ(OnDisk().written_at_unix, kStart - 3600);
  EXPECT_EQ(OnDisk().connection_state, "reconnecting");
  auto read = store_.ReadFresh(wall);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->connection_state, "reconnecting");

  clock_.Advance(30s);
  wall += 30s;
  ASSERT_TRUE(pub_.HeartbeatAt(core::MonoNow()));
  EXPECT_EQ(OnDisk().written_at_unix, kStart - 3600 + 30);

  // Had the record kept its old stamp, a reader at the stepped-back time
  // would have had to refuse it as dated in the future.
  Snapshot future = OnDisk();
  future.written_at_unix = kStart;
  ASSERT_TRUE(store_.Write(future));
  EXPECT_FALSE(store_.ReadFresh(wall));
}

}  // namespace
}  // namespace zanthera::clientstate

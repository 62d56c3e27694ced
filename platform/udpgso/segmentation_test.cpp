#include "platform/udpgso/segmentation.h"

#include <errno.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace zanthera::udpgso {
namespace {

using namespace std::chrono_literals;

TEST(Segmentation, IsRefusalOnlyForWhatSegmentationCauses) {
  struct Case {
    int err;
    bool refusal;
  };
  for (const Case& c : {Case{EMSGSIZE, true}, Case{EIO, true}, Case{EINVAL, true}, Case{ENOPROTOOPT, true},
                        Case{EOPNOTSUPP, true}, Case{EAGAIN, false}, Case{ECONNREFUSED, false},
                        Case{ENETUNREACH, false}, Case{EPERM, false}, Case{ENOBUFS, false}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(IsRefusal(c.err), c.refusal);
  }
}

// A refusal holds for its destination alone: too large a message keeps
// smaller segments segmented, any other refusal none; a second sender's
// refusal that learns nothing new changes nothing, one that learns more
// lowers the limit again.
TEST(Segmentation, RefusalLimitsItsDestinationOnly) {
  core::FakeClock clock;
  Segmentation seg(30s);
  EXPECT_EQ(seg.Limit("a"), SIZE_MAX);

  auto v = seg.Refused("a", 1452, EMSGSIZE);
  EXPECT_EQ(v.limit, 1451u);
  EXPECT_TRUE(v.recorded);
  EXPECT_TRUE(v.tell);
  EXPECT_EQ(seg.Limit("a"), 1451u);
  EXPECT_EQ(seg.Limit("b"), SIZE_MAX) << "another destination lost segmentation";

  v = seg.Refused("a", 1452, EMSGSIZE);  // a send that began before the first refusal
  EXPECT_EQ(v.limit, 1451u);
  EXPECT_FALSE(v.recorded);
  EXPECT_FALSE(v.tell);

  v = seg.Refused("a", 1000, EIO);
  EXPECT_EQ(v.limit, 0u);
  EXPECT_TRUE(v.recorded);
  EXPECT_TRUE(v.tell);
  EXPECT_EQ(seg.Limit("a"), 0u);

  EXPECT_EQ(seg.Refused("b", 1000, EINVAL).limit, 0u);
  EXPECT_EQ(seg.Refused("c", 1, EMSGSIZE).limit, 0u) << "a one-byte segment too large leaves no smaller one";
}

// After the retry time every size is tried again; the same refusal then
// counts again but is told once, a different one is told anew. Reset
// forgets both.
TEST(Segmentation, RetriesAfterItsTimeAndTellsEachRefusalOnce) {
  core::FakeClock clock;
  Segmentation seg(30s);
  ASSERT_TRUE(seg.Refused("a", 1452, EMSGSIZE).tell);
  clock.Advance(29s);
  EXPECT_EQ(seg.Limit("a"), 1451u);
  clock.Advance(1s);
  EXPECT_EQ(seg.Limit("a"), SIZE_MAX) << "segmentation not tried again after the retry time";

  auto again = seg.Refused("a", 1452, EMSGSIZE);
  EXPECT_TRUE(again.recorded);
  EXPECT_FALSE(again.tell) << "the same refusal told at every retry";
  EXPECT_EQ(seg.Limit("a"), 1451u);

  clock.Advance(31s);
  auto other = seg.Refused("a", 1000, EIO);
  EXPECT_TRUE(other.recorded);
  EXPECT_TRUE(other.tell);

  seg.Reset();
  EXPECT_EQ(seg.Limit("a"), SIZE_MAX);
  EXPECT_TRUE(seg.Refused("a", 1000, EIO).tell) << "a refusal after a reset is news";
}

}  // namespace
}  // namespace zanthera::udpgso

/*
 * Exercises plainTUN over an in-memory TUN, so no kernel device is needed: the limit of the event
 * queue, the behaviour after Close, and packet offsets in both directions. The name check of
 * createPlainTUN is tested with a name that is refused before anything is opened.
 */
#include "device/tunnel/applier/netlink_tun.h"

#include <gtest/gtest.h>

#include "platform/wireguard/testing/memory_tun.h"

namespace zanthera::zantheraclient {
namespace {

namespace wg = platform::wireguard;

std::vector<wg::TunEvent> Drain(wg::TunEventQueue& q) {
  std::vector<wg::TunEvent> out;
  while (auto e = q.Pop()) out.push_back(*e);
  return out;
}

TEST(PlainTUN, SetMTUOffersOneEventWithoutWaiting) {
  plainTUN tun(std::make_shared<wg::MemoryTun>("za0", 1420), "za0", 1420);
  tun.setMTU(1420);  // unchanged: no event
  tun.setMTU(1280);  // fits beside the unread up event
  tun.setMTU(1300);  // queue full: dropped, the value still stored
  EXPECT_EQ(tun.MTU(), 1300);
  EXPECT_EQ(tun.Name(), "za0");
  EXPECT_EQ(tun.BatchSize(), 1u);
  ASSERT_TRUE(tun.Close());
  // Events queued before Close can still be popped after it. The missing second kMTUUpdate is the
  // one for 1300.
  EXPECT_EQ(Drain(tun.Events()), (std::vector<wg::TunEvent>{wg::TunEvent::kUp, wg::TunEvent::kMTUUpdate}));
  tun.setMTU(1200);  // closed: nothing offered, nothing blocks
  EXPECT_EQ(tun.MTU(), 1200);
  auto again = tun.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "close /dev/net/tun: bad file descriptor");
}

TEST(PlainTUN, ReadsAndWritesThroughTheDeviceFile) {
  auto mem = std::make_shared<wg::MemoryTun>("za0", 1420);
  plainTUN tun(mem, "za0", 1420);
  ASSERT_TRUE(mem->InjectOutbound({0x45, 1, 2, 3}));
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  // Offset 16 leaves headroom: the four-byte packet starts at buf[16], and sizes[0] counts the
  // packet alone, 4 and not 20.
  auto n = tun.Read(bufs, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(sizes[0], 4u);
  EXPECT_EQ(buf[16], 0x45);
  // With offset 2 the two leading zeros are skipped and the device gets 0x45, 9.
  std::vector<uint8_t> pkt = {0, 0, 0x45, 9};
  std::span<const uint8_t> out[1] = {pkt};
  auto w = tun.Write(out, 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 1u);
  auto got = mem->TakeInbound(std::chrono::milliseconds(500));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<uint8_t>{0x45, 9}));
}

TEST(CreatePlainTUN, RefusesNamesTheKernelWouldCut) {
  // 17 bytes, two over the limit.
  auto r = createPlainTUN("za0-much-too-long", 1420);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "interface name \"za0-much-too-long\" is longer than 15 bytes");
}

}  // namespace
}  // namespace zanthera::zantheraclient

// The Linux TUN device, in a network namespace of the test thread's own
// (unshare(CLONE_NEWNET) applies to the calling thread only), so no
// interface ever appears on the machine:
//
//   test thread's netns:  UDP socket 10.88.0.1 <--> zatun0 (10.88.0.1/24) <--> our Read/Write

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "platform/wireguard/constants.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/offload.h"
#include "platform/wireguard/testing/packets_test.h"
#include "platform/wireguard/testing/test_pair.h"
#include "platform/wireguard/tun.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/wait.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;

bool IfUpWithAddress(const char* name, const char* addr) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &sin->sin_addr);
  bool ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  sin->sin_addr.s_addr = htonl(0xffffff00);
  ok = ok && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  ok = ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

sockaddr_in Addr4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(LinuxTun, ReadsWritesAndClosesInAPrivateNamespace) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  // Everything below runs on one thread that owns the namespace.
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    auto tun = CreateLinuxTun("zatun0", 1400);
    ASSERT_TRUE(tun) << tun.error().Message();
    EXPECT_EQ((*tun)->Name(), "zatun0");
    EXPECT_EQ((*tun)->MTU(), 1400);
    EXPECT_EQ((*tun)->Events().Pop(), TunEvent::kUp);
    ASSERT_TRUE(IfUpWithAddress("zatun0", "10.88.0.1"));

    // The kernel routes a datagram to 10.88.0.2 into the TUN device.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in peer = Addr4("10.88.0.2", 9999);
    std::array<uint8_t, 2048> buf{};
    std::span<uint8_t> bufs[] = {buf};
    size_t sizes[1] = {0};
    bool found = false;
    for (int i = 0; i < 20 && !found; ++i) {
      ::sendto(udp, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      auto n = (*tun)->Read(bufs, sizes, 16);
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_EQ(*n, 1u);
      const uint8_t* ip = buf.data() + 16;
      // Skip what the kernel sends on its own (IPv6 router solicitations).
      found = (ip[0] >> 4) == 4 && ip[9] == 17 && sizes[0] == 20 + 8 + 4 && std::memcmp(ip + 28, "ping", 4) == 0;
    }
    EXPECT_TRUE(found) << "datagram not read from the TUN device";

    // A packet written to the device reaches a socket of the kernel.
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = Addr4("10.88.0.1", 7777);
    ASSERT_EQ(::bind(rx, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    auto packet = testutil::Ipv4Packet({10, 88, 0, 2}, {10, 88, 0, 1},
                                       std::string("\x1e\x61\x1e\x61\x00\x0d\x00\x00hello", 13), 17);
    // IPv4 header checksum, so the kernel accepts it.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += packet[i] << 8 | packet[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    packet[10] = static_cast<uint8_t>(~sum >> 8);
    packet[11] = static_cast<uint8_t>(~sum);
    std::vector<uint8_t> framed(16, 0);
    framed.insert(framed.end(), packet.begin(), packet.end());
    std::span<const uint8_t> out[] = {framed};
    auto w = (*tun)->Write(out, 16);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(*w, 1u);
    timeval tv{2, 0};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char got[16] = {};
    EXPECT_EQ(::recv(rx, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");

    // Close ends a Read that waits, promptly, and the event queue.
    std::atomic<bool> failed{false};
    std::thread reader([&] {
      // Stray kernel packets may still come; the read after Close fails.
      for (int i = 0; i < 1000 && !failed; ++i) failed = !(*tun)->Read(bufs, sizes, 16).has_value();
    });
    std::this_thread::sleep_for(100ms);
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE((*tun)->Close());
    reader.join();
    EXPECT_TRUE(failed);
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 10s);  // bounded, not a speed check
    EXPECT_FALSE((*tun)->Events().Pop().has_value());
    ::close(udp);
    ::close(rx);
  }).join();
}

// With several queues the kernel reads each flow out of the queue its
// packets were last written through, and a write goes through the queue
// the flow's hash picks: every flow comes back on that one queue, in order,
// and the flows spread over the queues (so over the device's readers).
TEST(LinuxTun, EachFlowIsReadFromTheQueueItsWritesGoThrough) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offloads" : "no offloads");
    std::thread([offload] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
      constexpr size_t kQueues = 4;
      auto tun = CreateLinuxTun("zatun5", 1420, {.offload = offload, .queues = kQueues});
      ASSERT_TRUE(tun) << tun.error().Message();
      ASSERT_EQ((*tun)->ReadQueues(), kQueues);
      ASSERT_TRUE(IfUpWithAddress("zatun5", "10.88.0.1"));
      int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in local = Addr4("10.88.0.1", 7777);
      ASSERT_EQ(::bind(rx, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
      timeval tv{5, 0};
      ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

      // One datagram of each flow comes in through the device.
      constexpr uint16_t kFlows = 16, kFirstPort = 41000;
      constexpr uint32_t kEach = 20;
      for (uint16_t f = 0; f < kFlows; ++f) {
        testpkt::Flow flow{.proto = 17,
                           .src = "10.88.0.2",
                           .dst = "10.88.0.1",
                           .sport = static_cast<uint16_t>(kFirstPort + f),
                           .dport = 7777};
        std::vector<uint8_t> framed(16, 0);
        const auto packet = testpkt::Build(flow, std::vector<uint8_t>{'h', 'i'});
        framed.insert(framed.end(), packet.begin(), packet.end());
        std::span<const uint8_t> out[] = {framed};
        auto w = (*tun)->Write(out, 16);
        ASSERT_TRUE(w) << w.error().Message();
      }
      char got[16];
      for (uint16_t f = 0; f < kFlows; ++f) ASSERT_EQ(::recv(rx, got, sizeof got, 0), 2) << "datagram " << f;

      struct Read {
        size_t queue;
        size_t hashed;  // the queue the flow's hash picks
        uint32_t seq;
      };
      std::mutex mu;
      std::map<uint16_t, std::vector<Read>> by_flow;
      std::atomic<size_t> total{0};
      std::vector<std::thread> readers;
      for (size_t q = 0; q < kQueues; ++q)
        readers.emplace_back([&, q] {
          std::vector<std::vector<uint8_t>> store(kMaxBatchSize, std::vector<uint8_t>(16 + kMaxContentSize + 1));
          std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
          std::vector<size_t> sizes(bufs.size());
          for (;;) {
            auto n = (*tun)->ReadQueue(q, bufs, sizes, 16);
            if (!n) return;  // closed
            for (size_t i = 0; i < *n; ++i) {
              const std::span<const uint8_t> ip(store[i].data() + 16, sizes[i]);
              // Only the answers: IPv4 UDP from port 7777 (the kernel sends
              // router solicitations of its own).
              if (ip.size() < 32 || (ip[0] >> 4) != 4 || ip[9] != 17 || testpkt::Get16(ip.data() + 20) != 7777)
                continue;
              std::lock_guard lock(mu);
              by_flow[testpkt::Get16(ip.data() + 22)].push_back(
                  {q, FlowHash(ip) % kQueues, testpkt::Get32(ip.data() + 28)});
              ++total;
            }
          }
        });
      // The answers, the flows interleaved, numbered within each flow.
      for (uint32_t seq = 0; seq < kEach; ++seq)
        for (uint16_t f = 0; f < kFlows; ++f) {
          const sockaddr_in to = Addr4("10.88.0.2", static_cast<uint16_t>(kFirstPort + f));
          uint8_t body[4];
          testpkt::Put32(body, seq);
          ASSERT_EQ(::sendto(rx, body, sizeof body, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
        }
      EXPECT_TRUE(testsupport::WaitFor([&] { return total.load() >= kFlows * kEach; })) << total.load();
      ASSERT_TRUE((*tun)->Close());
      for (auto& r : readers) r.join();
      ::close(rx);

      std::lock_guard lock(mu);
      ASSERT_EQ(by_flow.size(), kFlows);
      std::set<size_t> used;
      for (const auto& [port, reads] : by_flow) {
        SCOPED_TRACE(port);
        ASSERT_EQ(reads.size(), kEach);
        for (uint32_t i = 0; i < kEach; ++i) {
          EXPECT_EQ(reads[i].queue, reads[0].hashed) << "read " << i;
          EXPECT_EQ(reads[i].seq, i);
        }
        used.insert(reads[0].queue);
      }
      EXPECT_GT(used.size(), 1u);
    }).join();
  }
}

// `ip link set mtu` reaches the device (the TUN driver itself never says).
TEST(LinuxTun, DeviceFollowsMTUChangesOfItsInterface) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    auto tun = CreateLinuxTun("zatun2", 1420);
    ASSERT_TRUE(tun) << tun.error().Message();
    auto net = MemoryNetwork::Create();
    auto dev = Device::Create(*tun, net->NewBind("d"), Logger{}, {.workers = 1});
    EXPECT_EQ(dev->MTU(), 1420);
    for (int mtu : {9000, 1280}) {
      SCOPED_TRACE(mtu);
      auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
      auto set = core::RunCombinedOutput(
          ctx, core::Command{.argv = {"ip", "link", "set", "zatun2", "mtu", std::to_string(mtu)}});
      cancel();
      ASSERT_TRUE(set) << set.error().Message();
      EXPECT_TRUE(testsupport::WaitFor([&] { return dev->MTU() == mtu; })) << "device MTU " << dev->MTU();
      EXPECT_EQ((*tun)->MTU(), mtu);
    }
    dev->Close();
  }).join();
}

// An MTU larger than the largest packet the device carries is refused at
// creation, and set back when the interface gets it later: the kernel would
// hand over packets (and super-packets' segments) that never get through.
TEST(LinuxTun, RefusesAnMTUAboveTheLargestPacketItCarries) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    auto refused = CreateLinuxTun("zatun3", static_cast<int>(kMaxContentSize) + 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("MTU 9217 outside 1-9216"), std::string::npos)
        << refused.error().Message();

    std::mutex mu;
    std::string log;
    auto tun = CreateLinuxTun("zatun3", 1420, {.offload = true, .log = [&](std::string_view l) {
                                                 std::lock_guard lock(mu);
                                                 log += std::string(l) + "\n";
                                               }});
    ASSERT_TRUE(tun) << tun.error().Message();
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto set = core::RunCombinedOutput(ctx, core::Command{.argv = {"ip", "link", "set", "zatun3", "mtu", "9300"}});
    cancel();
    ASSERT_TRUE(set) << set.error().Message();
    auto interface_mtu = [] {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "zatun3", IFNAMSIZ - 1);
      const int r = ::ioctl(s, SIOCGIFMTU, &ifr);
      ::close(s);
      return r < 0 ? -1 : ifr.ifr_mtu;
    };
    // The device sets the link back, then takes the size itself: wait for both.
    EXPECT_TRUE(testsupport::WaitFor([&] { return interface_mtu() == 9216 && (*tun)->MTU() == 9216; }))
        << interface_mtu() << " " << (*tun)->MTU();
    std::lock_guard lock(mu);
    EXPECT_NE(log.find("MTU 9300 refused, above the largest packet the device carries (9216)"), std::string::npos)
        << log;
  }).join();
}

// The owner of a device learns from Done() that its TUN interface vanished
// (deleted under it), and rebuilds the device. The end is said once, by the
// TUN device at its own level, and is no error of the device's; a write
// after it fails as closed.
TEST(LinuxTun, DeviceShutsItselfDownWhenItsInterfaceIsDeleted) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::mutex mu;
    std::string tun_log, errors;  // guarded by mu
    auto tun = CreateLinuxTun("zatun1", 1420, {.log = [&](std::string_view l) {
                                std::lock_guard lock(mu);
                                tun_log += std::string(l) + "\n";
                              }});
    ASSERT_TRUE(tun) << tun.error().Message();
    auto net = MemoryNetwork::Create();
    Logger logger{nullptr, [&](std::string_view l) {
                    std::lock_guard lock(mu);
                    errors += std::string(l) + "\n";
                  }};
    auto dev = Device::Create(*tun, net->NewBind("d"), logger, {.workers = 1});
    ASSERT_TRUE(dev->Up());
    ASSERT_TRUE(IfUpWithAddress("zatun1", "10.89.0.1"));
    EXPECT_FALSE(dev->Done().Done());
    // `ip` is forked from this thread, so it acts in this thread's namespace.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto del = core::RunCombinedOutput(ctx, core::Command{.argv = {"ip", "link", "del", "zatun1"}});
    cancel();
    ASSERT_TRUE(del) << del.error().Message();
    EXPECT_TRUE(dev->Done().WaitUntil(std::chrono::steady_clock::now() + 10s))
        << "device still running without its interface";
    const uint8_t packet[28] = {0x45, 0, 0, 28};
    std::span<const uint8_t> one[] = {packet};
    auto w = (*tun)->Write(one, 0);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(core::NetClosed())) << w.error().Message();
    dev->Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(tun_log, "TUN zatun1: interface removed (EBADFD); the device ends\n");
  }).join();
}

}  // namespace
}  // namespace zanthera::platform::wireguard

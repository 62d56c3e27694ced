// The device against wireguard-go and wg(8), between two network namespaces.
//
//   ns A                                     ns B
//   veth0 192.168.241.1/24 <--------------> veth1 192.168.241.2/24
//   wgA 10.77.0.1/24 (ours)                  wgB 10.77.0.2/24 (wireguard-go or ours)
//   UDP port 51820                           UDP port 51821
//
// Every case runs twice: our devices with TUN offloads (super-packets split
// and merged) and without them (one packet per system call).
//
// Both control sockets live in /run/wireguard, which the test replaces by a
// tmpfs in a mount namespace of its own, so wg(8) finds them and the
// machine's real directory is never touched.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;
namespace nn = zanthera::netns;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
  return out;
}

// A socket in `ns`'s network stack, usable from any thread.
int SocketIn(const nn::Namespace& ns, int type) {
  int fd = -1;
  // Owner: this function; joined at once. Only this thread changes namespace.
  std::thread([&] {
    const int nsfd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (::setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ::close(nsfd);
  }).join();
  return fd;
}
int UdpSocketIn(const nn::Namespace& ns) { return SocketIn(ns, SOCK_DGRAM); }

// The first line of a sanitizer's report in a program's output, or "".
std::string SanitizerReport(const std::string& output) {
  for (const char* mark :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    const size_t at = output.find(mark);
    if (at == std::string::npos) continue;
    const size_t start = output.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    return output.substr(begin, output.find('\n', at) - begin);
  }
  return "";
}

// The value of counter `name` in the last statistics line of our device's
// output, or UINT64_MAX without one.
uint64_t StatisticOf(const std::string& output, const std::string& name) {
  const size_t line = output.rfind("statistics: ");
  if (line == std::string::npos) return UINT64_MAX;
  const size_t at = output.find(" " + name + "=", line);
  if (at == std::string::npos || at > output.find('\n', line)) return UINT64_MAX;
  return std::stoull(output.substr(at + name.size() + 2));
}

uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 11)); }

// Sends `bytes` of a pattern over TCP from `from` to `to_addr`:`port` (a
// listener in `to`) and says what went wrong, or "" when the receiver got
// exactly the bytes sent. Bounded: every socket call times out, and the
// whole transfer gives up after 60 s (a tunnel that only trickles).
// `connected`, when given, runs on the sending thread once the connection
// stands, before the first byte is sent.
std::string TransferThroughTunnel(const nn::Namespace& from, const nn::Namespace& to, const std::string& to_addr,
                                  uint16_t port, size_t bytes, const std::function<void()>& connected = nullptr) {
  const int lfd = SocketIn(to, SOCK_STREAM), cfd = SocketIn(from, SOCK_STREAM);
  if (lfd < 0 || cfd < 0) return "socket";
  const timeval tv{20, 0};
  for (int fd : {lfd, cfd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(lfd, 1) < 0) return "listen";
  ::inet_pton(AF_INET, to_addr.c_str(), &sa.sin_addr);
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Owner: this function; joined before it returns.
  std::thread sender([&] {
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      err = "connect";
      return;
    }
    if (connected) connected();
    std::vector<uint8_t> chunk(256 * 1024);
    for (size_t off = 0; off < bytes;) {
      if (std::chrono::steady_clock::now() > deadline) {
        err = fmt::format("sent only {} of {} bytes in 60 s", off, bytes);
        break;
      }
      const size_t n = std::min(chunk.size(), bytes - off);
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(off + i);
      const ssize_t w = ::send(cfd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) {
        err = "send";
        return;
      }
      off += static_cast<size_t>(w);
    }
    ::shutdown(cfd, SHUT_WR);
  });
  const int afd = ::accept(lfd, nullptr, nullptr);
  size_t got = 0;
  std::string bad;
  if (afd < 0) {
    bad = "accept";
  } else {
    ::setsockopt(afd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(256 * 1024);
    while (std::chrono::steady_clock::now() <= deadline) {
      const ssize_t r = ::recv(afd, buf.data(), buf.size(), 0);
      if (r <= 0) {
        if (r < 0) bad = "recv timed out";
        break;
      }
      for (ssize_t i = 0; i < r && bad.empty(); ++i)
        if (buf[i] != PatternByte(got + i)) bad = fmt::format("byte {} differs", got + i);
      got += static_cast<size_t>(r);
    }
    ::close(afd);
  }
  sender.join();
  ::close(cfd);
  ::close(lfd);
  if (!err.empty()) return err;
  if (!bad.empty()) return bad;
  return got == bytes ? "" : fmt::format("received {} of {} bytes", got, bytes);
}

// How a pair of devices runs: our side A on a fake clock, IPv4 or IPv6
// endpoints, and the tunnel MTU (0: the devices' default).
struct PairOptions {
  bool a_fake_clock = false;
  bool ipv6_underlay = false;
  int tunnel_mtu = 0;
};

class Interop : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    auto r = nn::PrivateMounts({"/run/wireguard"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    if (core::LookPath("wireguard-go").empty() || core::LookPath("wg").empty())
      ZA_SKIP_MISSING() << "needs wireguard-go and wg (wireguard-go, wireguard-tools)";
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    auto a = nn::Namespace::Create();
    ASSERT_TRUE(a) << a.error().Message();
    auto b = nn::Namespace::Create();
    ASSERT_TRUE(b) << b.error().Message();
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(nn::ConnectVeth(*a_, "192.168.241.1/24", *b_, "192.168.241.2/24"));
    key_a_ = GeneratePrivateKey();
    key_b_ = GeneratePrivateKey();
  }

  // Stops the devices. Ours must exit cleanly: status 0 and no sanitizer
  // report (a race or leak at exit shows only there).
  void TearDown() override {
    for (auto* p : {&dev_a_, &dev_b_})
      if (*p) {
        const int status = (*p)->Stop();
        if (p == &dev_a_ || b_ours_) {
          SCOPED_TRACE(p == &dev_a_ ? "wgA" : "wgB");
          EXPECT_EQ(status, 0) << "our device's exit status";
          EXPECT_EQ(SanitizerReport((*p)->Output()), "");
        }
        if (HasFailure()) std::cerr << "---- device log ----\n" << (*p)->Output();
      }
  }

  // Starts a device named `ifname` in `ns`: ours (optionally on a fake
  // clock) or wireguard-go.
  std::unique_ptr<nn::Process> StartDevice(const nn::Namespace& ns, const std::string& ifname, bool ours,
                                           bool fake_clock = false, int mtu = 0) {
    std::unique_ptr<nn::Process> p;
    if (ours) {
      std::vector<std::string> argv = {ZA_WGDEV, "-v"};
      if (fake_clock) argv.push_back("--fake-clock");
      if (mtu) argv.insert(argv.end(), {"--mtu", std::to_string(mtu)});
      // With offloads, two TUN queues and their readers on every machine;
      // one packet per system call stays on one queue.
      if (GetParam()) argv.insert(argv.end(), {"--queues", "2"});
      if (!GetParam()) argv.insert(argv.end(), {"--no-offload", "--queues", "1"});
      argv.push_back(ifname);
      auto r = ns.Start(argv, tmp_.Path() + "/" + ifname + ".log");
      EXPECT_TRUE(r);
      if (r) p = std::move(*r);
    } else {
      auto r = ns.Start({"wireguard-go", "-f", ifname}, tmp_.Path() + "/" + ifname + ".log",
                        {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=debug"});
      EXPECT_TRUE(r);
      if (r) p = std::move(*r);
    }
    const std::string sock = "/run/wireguard/" + ifname + ".sock";
    EXPECT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(sock); }))
        << "no control socket for " << ifname;
    return p;
  }

  core::Result<std::string> Wg(std::vector<std::string> args) {
    args.insert(args.begin(), "wg");
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
    auto r = core::RunCombinedOutput(ctx, core::Command{.argv = args});
    cancel();
    return r;
  }

  std::string KeyFile(const Key& k, const std::string& name) {
    const std::string path = tmp_.Path() + "/" + name;
    std::ofstream(path) << KeyToBase64(k) << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }

  // Configures one side with `wg set`: its key and port, the other side as
  // its peer, and the tunnel address.
  void ConfigureSide(const nn::Namespace& ns, const std::string& ifname, const Key& priv, int port,
                     const Key& peer_priv, const std::string& endpoint, const std::string& allowed,
                     const std::string& addr) {
    auto r = Wg({"set", ifname, "private-key", KeyFile(priv, ifname + ".key"), "listen-port", std::to_string(port),
                 "peer", KeyToBase64(PublicKeyOf(peer_priv)), "endpoint", endpoint, "allowed-ips", allowed});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(ns.Run({"ip", "addr", "add", addr, "dev", ifname}));
    ASSERT_TRUE(ns.Run({"ip", "link", "set", ifname, "up"}));
  }

  void StartPair(bool b_ours, PairOptions o = {}) {
    b_ours_ = b_ours;
    dev_a_ = StartDevice(*a_, "wgA", true, o.a_fake_clock, o.tunnel_mtu);
    dev_b_ = StartDevice(*b_, "wgB", b_ours, false, o.tunnel_mtu);
    const std::string to_b = o.ipv6_underlay ? "[fd41::2]:51821" : "192.168.241.2:51821";
    const std::string to_a = o.ipv6_underlay ? "[fd41::1]:51820" : "192.168.241.1:51820";
    ASSERT_NO_FATAL_FAILURE(ConfigureSide(*a_, "wgA", key_a_, 51820, key_b_, to_b, "10.77.0.2/32", "10.77.0.1/24"));
    ASSERT_NO_FATAL_FAILURE(ConfigureSide(*b_, "wgB", key_b_, 51821, key_a_, to_a, "10.77.0.1/32", "10.77.0.2/24"));
    if (o.tunnel_mtu) {
      ASSERT_TRUE(a_->Run({"ip", "link", "set", "wgA", "mtu", std::to_string(o.tunnel_mtu)}));
      ASSERT_TRUE(b_->Run({"ip", "link", "set", "wgB", "mtu", std::to_string(o.tunnel_mtu)}));
    }
  }

  // Stops both devices (a failed test shows their logs) so that another
  // pair can start in the same namespaces.
  void StopPair() {
    TearDown();
    dev_a_.reset();
    dev_b_.reset();
    std::filesystem::remove("/run/wireguard/wgA.sock");
    std::filesystem::remove("/run/wireguard/wgB.sock");
  }

  // True when a ping gets through within a few tries.
  static bool Ping(const nn::Namespace& from, const std::string& to, int tries = 3) {
    for (int i = 0; i < tries; ++i)
      if (from.Run({"ping", "-c", "1", "-W", "2", to}, 10s)) return true;
    return false;
  }

  // The peer lines of `wg show <if> dump` (the interface line dropped).
  std::vector<std::vector<std::string>> DumpPeers(const std::string& ifname) {
    auto r = Wg({"show", ifname, "dump"});
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::vector<std::string>> peers;
    if (!r) return peers;
    auto lines = Split(*r, '\n');
    for (size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty()) peers.push_back(Split(lines[i], '\t'));
    return peers;
  }

  int64_t LatestHandshake(const std::string& ifname) {
    auto peers = DumpPeers(ifname);
    return peers.empty() || peers[0].size() < 5 ? -1 : std::stoll(peers[0][4]);
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  testsupport::TempDir tmp_;
  std::unique_ptr<nn::Namespace> a_, b_;
  std::unique_ptr<nn::Process> dev_a_, dev_b_;
  bool b_ours_ = false;  // dev_b_ runs our device
  Key key_a_{}, key_b_{};
};

TEST_P(Interop, OursAndWireguardGoPingBothWaysAndSurvivePeerRemoval) {
  ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/false));
  EXPECT_TRUE(Ping(*a_, "10.77.0.2"));
  EXPECT_TRUE(Ping(*b_, "10.77.0.1"));

  // Both sides show the handshake and the traffic.
  for (const char* ifname : {"wgA", "wgB"}) {
    SCOPED_TRACE(ifname);
    auto peers = DumpPeers(ifname);
    ASSERT_EQ(peers.size(), 1u);
    ASSERT_EQ(peers[0].size(), 8u);
    EXPECT_EQ(peers[0][1], "(none)");
    EXPECT_GT(std::stoll(peers[0][4]), 0) << "no handshake";
    EXPECT_GT(std::stoull(peers[0][5]), 0u) << "nothing received";
    EXPECT_GT(std::stoull(peers[0][6]), 0u) << "nothing sent";
    EXPECT_EQ(peers[0][7], "off");
  }
  auto dump_a = DumpPeers("wgA");
  EXPECT_EQ(dump_a[0][0], KeyToBase64(PublicKeyOf(key_b_)));
  EXPECT_EQ(dump_a[0][2], "192.168.241.2:51821");
  EXPECT_EQ(dump_a[0][3], "10.77.0.2/32");
  auto show = Wg({"show", "wgA"});
  ASSERT_TRUE(show);
  EXPECT_NE(show->find("latest handshake:"), std::string::npos) << *show;
  EXPECT_NE(show->find("listening port: 51820"), std::string::npos) << *show;

  // Our side drops the peer: nothing gets through; back again, it works.
  const std::string pub_b = KeyToBase64(PublicKeyOf(key_b_));
  ASSERT_TRUE(Wg({"set", "wgA", "peer", pub_b, "remove"}));
  EXPECT_TRUE(DumpPeers("wgA").empty());
  EXPECT_FALSE(Ping(*a_, "10.77.0.2", 1));
  ASSERT_TRUE(Wg({"set", "wgA", "peer", pub_b, "endpoint", "192.168.241.2:51821", "allowed-ips", "10.77.0.2/32"}));
  EXPECT_TRUE(Ping(*a_, "10.77.0.2"));

  // wireguard-go drops and re-adds us; its new handshake reaches us.
  const std::string pub_a = KeyToBase64(PublicKeyOf(key_a_));
  ASSERT_TRUE(Wg({"set", "wgB", "peer", pub_a, "remove"}));
  ASSERT_TRUE(Wg({"set", "wgB", "peer", pub_a, "endpoint", "192.168.241.1:51820", "allowed-ips", "10.77.0.1/32"}));
  EXPECT_TRUE(Ping(*b_, "10.77.0.1"));
  EXPECT_GT(LatestHandshake("wgB"), 0);
}

// 200 peers whose endpoints never answer get 300 packets each; the peer
// that works (wireguard-go) keeps answering at once.
TEST_P(Interop, FloodToPeersWithoutSessionsLeavesTheWorkingPeerAnswering) {
  ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/false));
  ASSERT_TRUE(Ping(*a_, "10.77.0.2"));
  constexpr int kDead = 200, kEach = 300;
  const std::string conf = tmp_.Path() + "/dead.conf";
  {
    std::ofstream out(conf);
    for (int i = 0; i < kDead; ++i)
      out << fmt::format("[Peer]\nPublicKey = {}\nEndpoint = 192.168.241.{}:51899\nAllowedIPs = 10.77.1.{}/32\n\n",
                         KeyToBase64(PublicKeyOf(GeneratePrivateKey())), 10 + i, i + 1);
  }
  ASSERT_TRUE(Wg({"addconf", "wgA", conf}));
  ASSERT_TRUE(a_->Run({"ip", "route", "add", "10.77.1.0/24", "dev", "wgA"}));
  // Room in the kernel's queue for the whole flood, so it all reaches the device.
  ASSERT_TRUE(a_->Run({"ip", "link", "set", "wgA", "txqueuelen", std::to_string(kDead * kEach)}));
  const int fd = UdpSocketIn(*a_);
  ASSERT_GE(fd, 0);
  const char payload[64] = {};
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kDead; ++i) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      to.sin_addr.s_addr = htonl(0x0a4d0100u | static_cast<uint32_t>(i + 1));
      (void)::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ::close(fd);
  EXPECT_TRUE(Ping(*a_, "10.77.0.2")) << "the working peer stalled";
  EXPECT_TRUE(Ping(*b_, "10.77.0.1")) << "the working peer stalled";
}

// Jumbo frames through the tunnel both ways, not fragmented on the inside.
TEST_P(Interop, JumboPacketsAgainstWireguardGo) {
  ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/false));
  for (auto* ns : {a_.get(), b_.get()}) {
    const std::string veth = ns == a_.get() ? "veth0" : "veth1";
    ASSERT_TRUE(ns->Run({"ip", "link", "set", veth, "mtu", "9100"}));
  }
  ASSERT_TRUE(a_->Run({"ip", "link", "set", "wgA", "mtu", "9000"}));
  ASSERT_TRUE(b_->Run({"ip", "link", "set", "wgB", "mtu", "9000"}));
  auto jumbo = [](const nn::Namespace& from, const std::string& to) {
    for (int i = 0; i < 3; ++i)
      if (from.Run({"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "8000", to}, 10s)) return true;
    return false;
  };
  EXPECT_TRUE(jumbo(*a_, "10.77.0.2"));
  EXPECT_TRUE(jumbo(*b_, "10.77.0.1"));
}

// Bulk TCP both ways: large writes become super-packets on the sending side
// and merged runs on the receiving one; every byte arrives, in order.
TEST_P(Interop, BulkTcpIntactBothWays) {
  for (bool b_ours : {false, true}) {
    SCOPED_TRACE(b_ours ? "ours <-> ours" : "ours <-> wireguard-go");
    if (b_ours) StopPair();
    ASSERT_NO_FATAL_FAILURE(StartPair(b_ours));
    ASSERT_TRUE(Ping(*a_, "10.77.0.2"));
    EXPECT_EQ(TransferThroughTunnel(*a_, *b_, "10.77.0.2", 5301, 24 << 20), "");
    EXPECT_EQ(TransferThroughTunnel(*b_, *a_, "10.77.0.1", 5302, 24 << 20), "");
    auto peers = DumpPeers("wgA");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_GT(std::stoull(peers[0][5]), uint64_t{24} << 20) << "received counter";
    EXPECT_GT(std::stoull(peers[0][6]), uint64_t{24} << 20) << "sent counter";
  }
}

// Our side's route to wireguard-go black-holed for a second while bulk TCP
// goes out (every send, segmented or not, refused meanwhile) is no reason
// to stop segmenting: the transfer completes once the route is gone, and
// what follows still leaves in segmented messages.
TEST_P(Interop, ABlackholedPeerKeepsSegmentationAfterwards) {
  ASSERT_NO_FATAL_FAILURE(StartPair(false));
  ASSERT_TRUE(Ping(*a_, "10.77.0.2"));
  std::atomic<bool> holed{false};
  std::atomic<int> stage{0};  // 1: the route is added (or failed to be); 2: the transfer ended
  std::string transferred;
  // Owner: this test; joined below.
  std::thread bulk([&] {
    transferred = TransferThroughTunnel(*a_, *b_, "10.77.0.2", 5305, 16 << 20, [&] {
      holed = a_->Run({"ip", "route", "add", "blackhole", "192.168.241.2/32"}).has_value();
      stage = 1;
      stage.notify_all();
    });
    stage = 2;
    stage.notify_all();
  });
  stage.wait(0);
  bool restored = false;
  if (holed) {
    std::this_thread::sleep_for(1s);
    restored = a_->Run({"ip", "route", "del", "blackhole", "192.168.241.2/32"}).has_value();
  }
  bulk.join();
  ASSERT_TRUE(holed && restored) << "the blackhole route was not added and removed; transfer: " << transferred;
  EXPECT_EQ(transferred, "");
  EXPECT_EQ(TransferThroughTunnel(*a_, *b_, "10.77.0.2", 5306, 16 << 20), "");
  (void)dev_a_->Stop();
  const std::string out = dev_a_->Output();
  EXPECT_EQ(StatisticOf(out, "segmentation_off"), 0u) << out;
  if (GetParam()) {
    // Bulk from an offloading TUN leaves in segmented messages; the only
    // ones before the blackhole were the ping's single datagrams.
    const uint64_t segmented = StatisticOf(out, "segmented_messages");
    EXPECT_TRUE(segmented > 0 && segmented != UINT64_MAX) << out;
  }
}

TEST_P(Interop, OursAgainstOursPingsBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/true));
  EXPECT_TRUE(Ping(*a_, "10.77.0.2"));
  EXPECT_TRUE(Ping(*b_, "10.77.0.1"));
  EXPECT_GT(LatestHandshake("wgA"), 0);
  EXPECT_GT(LatestHandshake("wgB"), 0);
}

// Numbered datagrams of many flows (a UDP socket pair each) at once, both
// ways, through our device (which spreads one peer's flows over parallel
// lanes) against ours and against wireguard-go: each flow's datagrams all
// arrive, in the order they were sent.
TEST_P(Interop, NumberedDatagramsOfManyFlowsKeepTheirOrderBothWays) {
  constexpr int kFlows = 32, kEach = 200;
  for (bool b_ours : {true, false}) {
    SCOPED_TRACE(b_ours ? "ours <-> ours" : "ours <-> wireguard-go");
    if (!b_ours) StopPair();
    ASSERT_NO_FATAL_FAILURE(StartPair(b_ours));
    ASSERT_TRUE(Ping(*a_, "10.77.0.2"));
    // Room in the kernel's queues for every datagram, so that a loss is the
    // tunnel's.
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "wgA", "txqueuelen", "20000"}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "wgB", "txqueuelen", "20000"}));
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "A -> B" : "B -> A");
      const nn::Namespace& from = forward ? *a_ : *b_;
      const nn::Namespace& to = forward ? *b_ : *a_;
      const uint32_t to_ip = forward ? 0x0a4d0002u : 0x0a4d0001u;
      std::vector<int> senders, receivers;
      for (int f = 0; f < kFlows; ++f) {
        const int r = UdpSocketIn(to), s = UdpSocketIn(from);
        ASSERT_GE(r, 0);
        ASSERT_GE(s, 0);
        receivers.push_back(r);
        senders.push_back(s);
        const int big = 4 << 20;
        ::setsockopt(r, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(to_ip);
        ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::getsockname(r, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
      }
      // Flows interleave datagram by datagram, of varying sizes, paced a
      // round of one datagram each at a time.
      for (int seq = 0; seq < kEach; ++seq) {
        for (int f = 0; f < kFlows; ++f) {
          std::string msg = fmt::format("{} {} ", f, seq);
          msg.resize(msg.size() + static_cast<size_t>((seq * 37 + f * 11) % 900), 'x');
          ASSERT_EQ(::send(senders[f], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()))
              << std::strerror(errno);
        }
        std::this_thread::sleep_for(2ms);
      }
      // Ours takes every datagram. wireguard-go, the same sender, loses some
      // of a burst on its receiving side (a few in a hundred, none of them
      // in a socket's receive buffer): against it each flow must keep its
      // order, and most must arrive.
      uint64_t missing = 0;
      for (int f = 0; f < kFlows; ++f) {
        SCOPED_TRACE(fmt::format("flow {}", f));
        timeval tv{b_ours ? 5 : 1, 0};
        ::setsockopt(receivers[f], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int next = 0;
        for (;;) {
          char buf[2048];
          const ssize_t n = ::recv(receivers[f], buf, sizeof buf, 0);
          if (n <= 0) break;
          int flow = -1, got = -1;
          ASSERT_EQ(std::sscanf(std::string(buf, static_cast<size_t>(n)).c_str(), "%d %d", &flow, &got), 2);
          ASSERT_EQ(flow, f);
          ASSERT_GE(got, next) << "out of order";
          if (b_ours) {
            ASSERT_EQ(got, next) << "lost";
          }
          missing += static_cast<uint64_t>(got - next);
          next = got + 1;
          if (next == kEach) break;
        }
        if (b_ours) {
          ASSERT_EQ(next, kEach) << "the flow's tail never arrived";
        }
        missing += static_cast<uint64_t>(kEach - next);
      }
      EXPECT_LT(missing, static_cast<uint64_t>(kFlows * kEach / 4)) << "most datagrams lost";
      if (missing > 0) std::cerr << fmt::format("{} of {} datagrams lost\n", missing, kFlows * kEach);
      for (int fd : senders) ::close(fd);
      for (int fd : receivers) ::close(fd);
    }
  }
}

// Our clock jumps past REKEY_AFTER_TIME and then past the first session's
// REJECT_AFTER_TIME; the peer (real clock) sees a new handshake, and the
// tunnel carries on throughout.
void RekeyScenario(Interop* t, nn::Process& ours, const std::function<bool()>& ping,
                   const std::function<int64_t()>& peer_handshake) {
  ASSERT_TRUE(ping());
  const int64_t first = peer_handshake();
  ASSERT_GT(first, 0);
  std::this_thread::sleep_for(1100ms);  // handshake times have one-second resolution
  ASSERT_TRUE(ours.Write("advance 125000\n"));
  bool renewed = false;
  for (int i = 0; i < 20 && !renewed; ++i) {
    EXPECT_TRUE(ping()) << "lost the tunnel during the rekey";
    renewed = peer_handshake() > first;
  }
  EXPECT_TRUE(renewed) << "no new handshake after REKEY_AFTER_TIME";
  ASSERT_TRUE(ours.Write("advance 60000\n"));
  EXPECT_TRUE(ping()) << "the new session did not take over";
  (void)t;
}

TEST_P(Interop, RekeyAgainstWireguardGoWithInjectedClock) {
  ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/false, {.a_fake_clock = true}));
  RekeyScenario(
      this, *dev_a_, [&] { return Ping(*a_, "10.77.0.2"); }, [&] { return LatestHandshake("wgB"); });
}

TEST_P(Interop, RekeyAgainstOursWithInjectedClock) {
  ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/true, {.a_fake_clock = true}));
  RekeyScenario(
      this, *dev_a_, [&] { return Ping(*a_, "10.77.0.2"); }, [&] { return LatestHandshake("wgB"); });
}

TEST_P(Interop, SetconfShowAndErrors) {
  dev_a_ = StartDevice(*a_, "wgA", true);
  const Key p1 = GeneratePrivateKey(), p2 = GeneratePrivateKey(), psk = GeneratePrivateKey();
  const std::string conf = tmp_.Path() + "/wgA.conf";
  std::ofstream(conf) << fmt::format(
      "[Interface]\nPrivateKey = {}\nListenPort = 51830\nFwMark = 0x42\n\n"
      "[Peer]\nPublicKey = {}\nPresharedKey = {}\nAllowedIPs = 10.1.0.0/16, fd00:1::/64\nEndpoint = "
      "192.168.241.2:51821\n"
      "PersistentKeepalive = 25\n\n"
      "[Peer]\nPublicKey = {}\nAllowedIPs = 10.2.0.1/32\n",
      KeyToBase64(key_a_), KeyToBase64(PublicKeyOf(p1)), KeyToBase64(psk), KeyToBase64(PublicKeyOf(p2)));
  auto r = Wg({"setconf", "wgA", conf});
  ASSERT_TRUE(r) << r.error().Message();

  auto dump = Wg({"show", "wgA", "dump"});
  ASSERT_TRUE(dump);
  auto lines = Split(*dump, '\n');
  ASSERT_GE(lines.size(), 3u) << *dump;
  EXPECT_EQ(lines[0], fmt::format("{}\t{}\t51830\t0x42", KeyToBase64(key_a_), KeyToBase64(PublicKeyOf(key_a_))));
  std::map<std::string, std::vector<std::string>> peers;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = Split(lines[i], '\t');
    if (f.size() == 8) peers[f[0]] = f;
  }
  ASSERT_EQ(peers.size(), 2u);
  const auto& a = peers[KeyToBase64(PublicKeyOf(p1))];
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[1], KeyToBase64(psk));
  EXPECT_EQ(a[2], "192.168.241.2:51821");
  auto ips = Split(a[3], ',');
  EXPECT_EQ(std::set<std::string>(ips.begin(), ips.end()), (std::set<std::string>{"10.1.0.0/16", "fd00:1::/64"}));
  EXPECT_EQ(a[7], "25");
  const auto& b = peers[KeyToBase64(PublicKeyOf(p2))];
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b[1], "(none)");
  EXPECT_EQ(b[2], "(none)");
  EXPECT_EQ(b[3], "10.2.0.1/32");
  EXPECT_EQ(b[7], "off");

  // setconf replaces: a config with only p2 drops p1.
  std::ofstream(conf) << fmt::format(
      "[Interface]\nPrivateKey = {}\n\n[Peer]\nPublicKey = {}\nAllowedIPs = 10.3.0.0/24\n", KeyToBase64(key_a_),
      KeyToBase64(PublicKeyOf(p2)));
  ASSERT_TRUE(Wg({"setconf", "wgA", conf}));
  auto after = DumpPeers("wgA");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][3], "10.3.0.0/24");

  // A refused request comes back to wg as an errno it understands.
  auto holder = a_->Start({"socat", "-u", "UDP4-RECV:51840", "OPEN:/dev/null"}, tmp_.Path() + "/socat.log");
  ASSERT_TRUE(holder);
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {
    auto ss = a_->Run({"ss", "-uln"});
    bound = ss && ss->find(":51840") != std::string::npos;
    if (!bound) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(bound);
  auto busy = Wg({"set", "wgA", "listen-port", "51840"});
  ASSERT_FALSE(busy);
  const auto* failure = busy.error().Find<core::ProcessFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->output.find("Address already in use"), std::string::npos) << failure->output;

  // The private key never reaches the device's log.
  EXPECT_EQ(dev_a_->Output().find(KeyToBase64(key_a_)), std::string::npos);
  EXPECT_EQ(dev_a_->Output().find(KeyToHex(key_a_)), std::string::npos);
}

// Our interface is deleted while packets pour in from the peer (the device
// writing to its TUN device) and the device runs on a fake clock: the
// program ends by itself, with status 0 and no sanitizer report, and says
// the end once, at info level with the errno's name; no error line, neither
// for the deletion nor for the interface set down before. A few cycles, as
// a write is in flight at the deletion in only some of them.
TEST_P(Interop, DeletedInterfaceEndsOurDeviceOnceAndCleanly) {
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    ASSERT_NO_FATAL_FAILURE(StartPair(/*b_ours=*/false, {.a_fake_clock = true}));
    ASSERT_TRUE(Ping(*a_, "10.77.0.2"));
    const int fd = UdpSocketIn(*b_);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false}, paused{false};
    // Owner: this test; joined below.
    std::thread flood([&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
      const char payload[1200] = {};
      while (!stop.load()) {
        if (paused.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        (void)::sendto(fd, payload, sizeof payload, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    });
    // Packets reach our side before the deletion.
    const auto received = [&] {
      auto peers = DumpPeers("wgA");
      return peers.empty() || peers[0].size() < 6 ? 0ull : std::stoull(peers[0][5]);
    };
    const uint64_t before = received();
    EXPECT_TRUE(testsupport::WaitFor([&] { return received() > before + 100'000; }));
    if (cycle == 0) {
      // Set down under the flood, the packets for the host are dropped and
      // counted, not errors; up again, the tunnel carries on.
      ASSERT_TRUE(a_->Run({"ip", "link", "set", "wgA", "down"}));
      const uint64_t down = received();
      EXPECT_TRUE(testsupport::WaitFor([&] { return received() > down + 100'000; }));
      ASSERT_TRUE(a_->Run({"ip", "link", "set", "wgA", "up"}));
      // The flood fills the device's inbound queues, where the ping's answer
      // would wait its turn; it pauses for the ping and goes on after.
      paused = true;
      EXPECT_TRUE(Ping(*a_, "10.77.0.2"));
      paused = false;
    }
    auto del = a_->Run({"ip", "link", "del", "wgA"});
    stop = true;
    flood.join();
    ::close(fd);
    ASSERT_TRUE(del) << del.error().Message();
    const int status = dev_a_->Wait(30s);
    EXPECT_EQ(status, 0) << "our device did not end by itself, or not cleanly";
    const std::string out = dev_a_->Output();
    EXPECT_EQ(SanitizerReport(out), "");
    const std::string said = "wgdev: info: TUN wgA: interface removed (EBADFD); the device ends\n";
    const size_t at = out.find(said);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said more than once";
    EXPECT_EQ(out.find("wgdev: error:"), std::string::npos) << out;
    if (HasFailure()) return;
    StopPair();
  }
}

// --help and --version are answered, not taken for an interface name: no
// interface or control socket of that name appears.
TEST(Wgdev, AnswersHelpAndVersionWithoutCreatingADevice) {
  if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
  auto ns = nn::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  testsupport::TempDir tmp;
  struct Case {
    const char* flag;
    const char* want;  // the start of standard output
  } cases[] = {{"--help", "usage: zanthera-wgdev "}, {"--version", "zanthera-wgdev version "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    auto out = (*ns)->Run({ZA_WGDEV, "--socket-dir", tmp.Path(), c.flag}, 10s);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->starts_with(c.want)) << *out;
    auto links = (*ns)->Run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links);
    EXPECT_EQ(links->find(c.flag), std::string::npos) << *links;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << "a control socket appeared";
  }
  auto bad = (*ns)->Run({ZA_WGDEV, "--socket-dir", tmp.Path(), "--bogus", "wgX"}, 10s);
  ASSERT_FALSE(bad);
  const auto* failure = bad.error().Find<core::ProcessFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->exit_code, 2);
  EXPECT_NE(failure->output.find("unexpected argument --bogus"), std::string::npos) << failure->output;
}

// Tunnels over underlays whose MTU is below the tunnel's plus the
// encapsulation (a PPPoE link, a tunnel inside another) and above it. Outer
// datagrams too large for the path are fragmented, as between two
// wireguard-go devices; bulk TCP and large pings get through either way.
// ours -> wireguard-go and wireguard-go -> ours are the two directions of
// one mixed pair. TUN offloads on: super-packets make the largest batches.
// The largest tunnel MTU the device takes (9216) carries bulk TCP too; one
// above it is refused when the device starts.
//
// Each case moves 8 MB each way; ZA_INTEROP_MTU_MB=100 moves that many
// megabytes instead (the full form: about 90 s on an idle machine).
class InteropMtu : public Interop {};

size_t TableBytes() {
  const char* mb = std::getenv("ZA_INTEROP_MTU_MB");
  const long n = mb ? std::atol(mb) : 0;
  return n > 0 ? static_cast<size_t>(n) << 20 : size_t{8} << 20;
}

TEST_P(InteropMtu, BulkAndLargePingsAcrossUnderlayMtus) {
  struct Case {
    int tunnel, underlay;
    bool ipv6;
  } cases[] = {
      {1420, 1400, false}, {1420, 1492, true},  {1420, 1500, false}, {1420, 9000, false}, {8920, 1400, false},
      {8920, 1492, true},  {8920, 1500, false}, {8920, 9000, false}, {9216, 9500, false},
  };
  const size_t kBytes = TableBytes();
  {
    auto refused = a_->Run({ZA_WGDEV, "--mtu", "9300", "wgR"}, 10s);
    ASSERT_FALSE(refused) << "an MTU above 9216 was taken";
    const auto* failure = refused.error().Find<core::ProcessFailure>();
    ASSERT_NE(failure, nullptr) << refused.error().Message();
    EXPECT_NE(failure->output.find("MTU 9300 outside 1-9216"), std::string::npos) << failure->output;
  }
  ASSERT_TRUE(a_->Run({"ip", "addr", "add", "fd41::1/64", "dev", "veth0", "nodad"}));
  ASSERT_TRUE(b_->Run({"ip", "addr", "add", "fd41::2/64", "dev", "veth1", "nodad"}));
  auto large_pings = [](const nn::Namespace& from, const std::string& to) {
    std::string failed;
    for (const char* size : {"1400", "4000", "8000"}) {
      bool ok = false;
      for (int i = 0; i < 3 && !ok; ++i)
        ok = from.Run({"ping", "-c", "1", "-W", "2", "-M", "dont", "-s", size, to}, 10s).has_value();
      if (!ok) failed += std::string(failed.empty() ? "" : ",") + size;
    }
    return failed;
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(a_->Run({"ip", "link", "set", "veth0", "mtu", std::to_string(c.underlay)}));
    ASSERT_TRUE(b_->Run({"ip", "link", "set", "veth1", "mtu", std::to_string(c.underlay)}));
    for (bool b_ours : {false, true}) {
      SCOPED_TRACE(fmt::format("tunnel {} over {} {}, {}", c.tunnel, c.ipv6 ? "IPv6" : "IPv4", c.underlay,
                               b_ours ? "ours <-> ours" : "ours <-> wireguard-go"));
      ASSERT_NO_FATAL_FAILURE(StartPair(b_ours, {.ipv6_underlay = c.ipv6, .tunnel_mtu = c.tunnel}));
      ASSERT_TRUE(Ping(*a_, "10.77.0.2"));
      EXPECT_EQ(large_pings(*a_, "10.77.0.2"), "") << "pings lost (sizes)";
      EXPECT_EQ(TransferThroughTunnel(*a_, *b_, "10.77.0.2", 5303, kBytes), "") << "ours sending";
      if (!b_ours) {
        EXPECT_EQ(TransferThroughTunnel(*b_, *a_, "10.77.0.1", 5304, kBytes), "") << "wireguard-go sending";
      }
      // Our side counted its resends exactly when its datagrams exceed the underlay.
      (void)dev_a_->Stop();
      const int overhead = 32 + 8 + (c.ipv6 ? 40 : 20);
      const uint64_t resends = StatisticOf(dev_a_->Output(), "unsegmented_resends");
      EXPECT_NE(resends, UINT64_MAX) << "no statistics at exit";
      if (c.tunnel + overhead > c.underlay) {
        EXPECT_TRUE(resends > 0 && resends != UINT64_MAX) << "resends not counted";
      } else {
        EXPECT_EQ(resends, 0u);
      }
      StopPair();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TunIO, InteropMtu, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Offload"); });

INSTANTIATE_TEST_SUITE_P(TunIO, Interop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Offload" : "PerPacket"; });

}  // namespace
}  // namespace zanthera::platform::wireguard

// TUN offloads against the kernel, in a network namespace of the test
// thread's own (unshare(CLONE_NEWNET) applies to the calling thread only):
//
//   kernel sockets 10.89.0.1 / fd89::1 <--> zaofl0 (offloads on) <--> the test,
//                                            playing 10.89.0.2 / fd89::2
//
// Kernel to us: a UDP_SEGMENT send and a TCP burst reach the device as
// super-packets; what Read returns must be the wire packets, checksums
// right. Us to kernel: runs of crafted segments written in one Write are
// merged; the kernel's sockets must receive exactly the good bytes, and a
// segment with a bad checksum must never have been merged into a run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "platform/wireguard/testing/packets_test.h"
#include "platform/wireguard/tun.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;
namespace tp = testpkt;

constexpr const char* kLocal6 = "fd890000000000000000000000000001";
constexpr const char* kRemote6 = "fd890000000000000000000000000002";

bool RunIp(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
  auto r = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return r.has_value();
}

tp::Flow FlowFor(bool v6, uint8_t proto, uint16_t sport, uint16_t dport) {
  tp::Flow f;
  f.v6 = v6;
  f.proto = proto;
  f.sport = sport;
  f.dport = dport;
  if (v6) {
    f.src = kRemote6;
    f.dst = kLocal6;
  }
  return f;
}

// Packets one Read returned.
using Batch = std::vector<std::vector<uint8_t>>;

// The next Read (into `buffers` buffers, or as many as the device reads at
// once), or nothing within two seconds.
std::optional<Batch> ReadBatch(Tun& tun, size_t buffers = 0) {
  pollfd p{tun.File(), POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
  std::vector<std::vector<uint8_t>> store(buffers > 0 ? buffers : tun.BatchSize(), std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(store.size());
  auto n = tun.Read(bufs, sizes, 0);
  if (!n) return std::nullopt;
  Batch out;
  for (size_t i = 0; i < *n; ++i) out.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
  return out;
}

// Whether `p` is TCP/UDP `proto` from the kernel's side to `dport`.
bool IsTo(const std::vector<uint8_t>& p, uint8_t proto, uint16_t dport) {
  if (p.size() < 40) return false;
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ihl = tp::IPHeaderLen(p.data());
  return (v6 ? p[6] : p[9]) == proto && p.size() >= ihl + 8 && tp::Get16(p.data() + ihl + 2) == dport;
}

// Reads until a batch holds packets to `dport`; returns those of that batch.
Batch ReadFlow(Tun& tun, uint8_t proto, uint16_t dport) {
  for (int i = 0; i < 200; ++i) {
    auto b = ReadBatch(tun);
    if (!b) return {};
    Batch mine;
    for (auto& p : *b)
      if (IsTo(p, proto, dport)) mine.push_back(std::move(p));
    if (!mine.empty()) return mine;
  }
  return {};
}

sockaddr_storage Addr(bool v6, const char* addr, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, addr, &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &s4->sin_addr);
    len = sizeof *s4;
  }
  return ss;
}

int Socket(bool v6, int type, bool bind_local, uint16_t port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  const timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind_local) {
    socklen_t len;
    auto sa = Addr(v6, v6 ? "fd89::1" : "10.89.0.1", port, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

core::Result<size_t> WritePackets(Tun& tun, const Batch& pkts) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  return tun.Write(spans, 0);
}

// Kernel to us: one send of `segments` datagrams with UDP_SEGMENT.
void CheckUdpSplit(Tun& tun, bool v6) {
  const int fd = Socket(v6, SOCK_DGRAM, false, 0);
  ASSERT_GE(fd, 0);
  const int seg = 1000, segments = 12;
  ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0) << std::strerror(errno);
  const auto payload = tp::Pattern(0, seg * segments - 300);  // a short last one
  socklen_t len;
  auto to = Addr(v6, v6 ? "fd89::2" : "10.89.0.2", 9100, len);
  ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
            static_cast<ssize_t>(payload.size()))
      << std::strerror(errno);
  ::close(fd);
  Batch got = ReadFlow(tun, 17, 9100);
  ASSERT_EQ(got.size(), static_cast<size_t>(segments)) << "one read, one datagram per segment";
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = got[i];
    const size_t hdr = tp::IPHeaderLen(p.data()) + 8;
    const size_t want = std::min<size_t>(seg, payload.size() - i * seg);
    ASSERT_EQ(p.size(), hdr + want);
    EXPECT_TRUE(tp::SlowChecksumsValid(p));
    EXPECT_TRUE(std::equal(p.begin() + hdr, p.end(), payload.begin() + i * seg));
  }
}

// Kernel to us: datagrams the host sent one at a time come out of one Read
// together, in order; a super-packet that does not fit in what that Read has
// left comes whole at the start of the next one, and nothing is lost.
void CheckPlainPacketsBatch(Tun& tun, bool v6) {
  const uint16_t port = v6 ? 9601 : 9600;
  const int fd = Socket(v6, SOCK_DGRAM, false, 0);
  ASSERT_GE(fd, 0);
  socklen_t len;
  auto to = Addr(v6, v6 ? "fd89::2" : "10.89.0.2", port, len);
  std::vector<std::vector<uint8_t>> want;  // the payloads, in the order sent
  auto send = [&](size_t at, size_t size, int seg) {
    const auto payload = tp::Pattern(at, size);
    ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0) << std::strerror(errno);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
    const size_t step = seg > 0 ? static_cast<size_t>(seg) : size;
    for (size_t off = 0; off < size; off += step) want.push_back(tp::Pattern(at + off, std::min(step, size - off)));
  };
  // What earlier checks left (the kernel's last TCP segments) goes first.
  for (pollfd p{tun.File(), POLLIN, 0}; ::poll(&p, 1, 0) > 0;) ASSERT_TRUE(ReadBatch(tun));
  for (size_t i = 0; i < 3; ++i) send(i * 100, 100, 0);
  send(1000, 12 * 200, 200);  // twelve segments
  for (size_t i = 0; i < 2; ++i) send(5000 + i * 100, 100, 0);
  ::close(fd);
  auto payloads_of = [&](const Batch& b) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : b)
      if (IsTo(p, 17, port)) out.emplace_back(p.begin() + tp::IPHeaderLen(p.data()) + 8, p.end());
    return out;
  };
  // Fourteen buffers: the three datagrams leave too few for the twelve.
  auto first = ReadBatch(tun, 14);
  ASSERT_TRUE(first) << "nothing read";
  auto got = payloads_of(*first);
  EXPECT_EQ(got, std::vector(want.begin(), want.begin() + 3)) << "the datagrams sent one at a time, in one read";
  for (int i = 0; i < 10 && got.size() < want.size(); ++i) {
    auto more = ReadBatch(tun, 14);
    if (!more) break;
    for (auto& p : payloads_of(*more)) got.push_back(std::move(p));
  }
  EXPECT_EQ(got, want) << "lost or out of order";
}

// Plays the remote end of a TCP connection the kernel opens to it, and
// checks the kernel's first burst of data, split.
void CheckTcpSplit(Tun& tun, bool v6) {
  const uint16_t port = v6 ? 9202 : 9201;
  const int fd = Socket(v6, SOCK_STREAM, false, 0);
  ASSERT_GE(fd, 0);
  socklen_t len;
  auto to = Addr(v6, v6 ? "fd89::2" : "10.89.0.2", port, len);
  const auto payload = tp::Pattern(0, 60000);
  // Owner: this function; joined below. Blocks in connect until our SYN-ACK.
  std::thread client([&] {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0)
      (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
  });
  Batch syn = ReadFlow(tun, 6, port);
  ASSERT_FALSE(syn.empty()) << "no SYN";
  const auto& s = syn[0];
  const size_t ihl = tp::IPHeaderLen(s.data());
  ASSERT_TRUE(s[ihl + 13] & tp::kSyn);
  const uint16_t kport = tp::Get16(s.data() + ihl);
  const uint32_t kseq = tp::Get32(s.data() + ihl + 4);
  // Our answer comes from the remote end: addresses and ports swapped.
  tp::Flow back = FlowFor(v6, 6, port, kport);
  const uint32_t our_seq = 7000;
  ASSERT_TRUE(WritePackets(tun, {tp::Build(back, {}, our_seq, kseq + 1, tp::kSyn | tp::kAck)}));
  // The handshake's ACK, then the data: more than one segment from one read.
  Batch data;
  for (int i = 0; i < 10 && data.size() < 2; ++i) {
    data = ReadFlow(tun, 6, port);
    std::erase_if(data, [&](const auto& p) { return p.size() == tp::IPHeaderLen(p.data()) + 20; });
  }
  // The client may still wait for room to send; shutting down ends that.
  ::shutdown(fd, SHUT_RDWR);
  client.join();
  ASSERT_GE(data.size(), 2u) << "no super-packet from the kernel";
  uint32_t next = kseq + 1;
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = data[i];
    const size_t th = tp::IPHeaderLen(p.data());
    const size_t hdr = th + size_t(p[th + 12] >> 4) * 4;
    EXPECT_TRUE(tp::SlowChecksumsValid(p));
    EXPECT_EQ(tp::Get32(p.data() + th + 4), next);
    const size_t off = next - (kseq + 1);
    ASSERT_LE(off + (p.size() - hdr), payload.size());
    EXPECT_TRUE(std::equal(p.begin() + hdr, p.end(), payload.begin() + off));
    if (i + 1 < data.size()) {
      EXPECT_EQ(p[th + 13] & (tp::kPsh | tp::kFin), 0) << "PSH before the last segment";
    }
    next += static_cast<uint32_t>(p.size() - hdr);
  }
  ::close(fd);
}

// Us to kernel: six datagrams in one write, perhaps one corrupt.
void CheckUdpMerge(Tun& tun, bool v6, int corrupt) {
  const uint16_t port = 9300;
  const int fd = Socket(v6, SOCK_DGRAM, true, port);
  ASSERT_GE(fd, 0);
  const tp::Flow f = FlowFor(v6, 17, 40000, port);
  Batch pkts;
  for (int i = 0; i < 6; ++i) {
    pkts.push_back(tp::Build(f, tp::Pattern(i * 1000, i == 5 ? 333 : 1000)));
    if (i == corrupt) pkts.back().back() ^= 0x33;
  }
  auto w = WritePackets(tun, pkts);
  ASSERT_TRUE(w) << w.error().Message();
  for (int i = 0; i < 6; ++i) {
    if (i == corrupt) continue;
    SCOPED_TRACE(i);
    std::vector<uint8_t> buf(4096);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "datagram lost";
    const auto want = tp::Pattern(i * 1000, i == 5 ? 333 : 1000);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), want);
  }
  std::vector<uint8_t> buf(4096);
  EXPECT_LT(::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT), 0) << "more datagrams than sent";
  ::close(fd);
}

// Us to kernel: we open a TCP connection to a kernel listener and write
// `segs` data segments in one Write; the kernel must deliver exactly the
// stream up to the first corrupt one.
struct TcpSeg {
  uint8_t flags = tp::kAck;
  bool corrupt = false;
  size_t len = 1000;
};
void CheckTcpMerge(Tun& tun, bool v6, uint16_t port, const std::vector<TcpSeg>& segs) {
  const int lfd = Socket(v6, SOCK_STREAM, true, port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  const tp::Flow f = FlowFor(v6, 6, 41000, port);
  const uint32_t isn = 1'000'000;
  ASSERT_TRUE(WritePackets(tun, {tp::Build(f, {}, isn, 0, tp::kSyn)}));
  Batch synack;
  for (int i = 0; i < 10 && synack.empty(); ++i) {
    synack = ReadFlow(tun, 6, 41000);
    std::erase_if(synack, [](const auto& p) { return !(p[tp::IPHeaderLen(p.data()) + 13] & tp::kSyn); });
  }
  ASSERT_FALSE(synack.empty()) << "no SYN-ACK";
  const uint32_t kseq = tp::Get32(synack[0].data() + tp::IPHeaderLen(synack[0].data()) + 4);
  Batch pkts{tp::Build(f, {}, isn + 1, kseq + 1, tp::kAck)};
  ASSERT_TRUE(WritePackets(tun, pkts));
  const int afd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0) << std::strerror(errno);
  const timeval tv{1, 0};
  ::setsockopt(afd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  pkts.clear();
  size_t off = 0, good = 0;
  bool broken = false, fin = false;
  for (const TcpSeg& s : segs) {
    pkts.push_back(tp::Build(f, tp::Pattern(off, s.len), static_cast<uint32_t>(isn + 1 + off), kseq + 1, s.flags));
    if (s.corrupt) pkts.back().back() ^= 0x44;
    off += s.len;
    broken |= s.corrupt;
    if (!broken) {
      good = off;
      fin = s.flags & tp::kFin;
    }
  }
  auto w = WritePackets(tun, pkts);
  ASSERT_TRUE(w) << w.error().Message();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  bool eof = false;
  for (;;) {
    const ssize_t n = ::recv(afd, buf.data(), buf.size(), 0);
    if (n == 0) eof = true;
    if (n <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(got.size(), good);
  EXPECT_TRUE(got == tp::Pattern(0, got.size())) << "stream bytes differ";
  EXPECT_EQ(eof, fin);
  ::close(afd);
  ::close(lfd);
}

TEST(TunOffload, SplitsAndMergesAsTheKernelExpects) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a network namespace and /dev/net/tun";
  // Everything below runs on one thread that owns the namespace.
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::vector<std::string> said;
    auto tun =
        CreateLinuxTun("zaofl0", 1420, {.offload = true, .log = [&](std::string_view l) { said.emplace_back(l); }});
    ASSERT_TRUE(tun) << tun.error().Message();
    ASSERT_TRUE(TunHasOffloads(**tun)) << (said.empty() ? "" : said[0]);
    EXPECT_GT((*tun)->BatchSize(), 1u);
    ASSERT_TRUE(RunIp({"ip", "link", "set", "lo", "up"}));
    ASSERT_TRUE(RunIp({"ip", "addr", "add", "10.89.0.1/24", "dev", "zaofl0"}));
    ASSERT_TRUE(RunIp({"ip", "-6", "addr", "add", "fd89::1/64", "dev", "zaofl0", "nodad"}));
    ASSERT_TRUE(RunIp({"ip", "link", "set", "zaofl0", "up"}));
    Tun& t = **tun;
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      {
        SCOPED_TRACE("kernel's UDP super-packet");
        CheckUdpSplit(t, v6);
      }
      {
        SCOPED_TRACE("kernel's TCP burst");
        CheckTcpSplit(t, v6);
      }
      {
        SCOPED_TRACE("datagrams sent one at a time");
        CheckPlainPacketsBatch(t, v6);
      }
      for (int corrupt : {-1, 2}) {
        SCOPED_TRACE(::testing::Message() << "UDP merge, corrupt " << corrupt);
        CheckUdpMerge(t, v6, corrupt);
      }
      struct Case {
        const char* name;
        std::vector<TcpSeg> segs;
      } cases[] = {
          {"plain run", {{}, {}, {}, {}, {}}},
          {"PSH in the middle", {{}, {tp::kAck | tp::kPsh}, {}, {}}},
          {"FIN ends it", {{}, {}, {tp::kAck | tp::kPsh | tp::kFin, false, 400}}},
          {"bad checksum mid-run", {{}, {}, {tp::kAck, true}, {}, {}}},
          {"bad checksum first", {{tp::kAck, true}, {}, {}}},
      };
      uint16_t port = v6 ? 9500 : 9400;
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckTcpMerge(t, v6, port++, c.segs);
      }
    }
    EXPECT_TRUE(t.Close());
  }).join();
}

}  // namespace
}  // namespace zanthera::platform::wireguard

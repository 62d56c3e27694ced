// The stack against itself: this test program, started again as a peer
// process with its own stack, on the other end of an in-memory packet pipe
// (a SOCK_SEQPACKET socket pair, one packet per message).

#include "platform/netstack/netstack.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "platform/net/stream.h"
#include "platform/netstack/stack_fixture_test.h"
#include "platform/netstack/stream.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/wait.h"

extern char** environ;

namespace zanthera::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr int kPeerFd = 3;
constexpr char kPeerEnv[] = "ZA_NETSTACK_PEER";

// Moves packets between a stack and one end of the pipe until stopped.
class Pump {
 public:
  Pump(Stack& stack, int fd) : stack_(stack), fd_(fd) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    out_ = std::thread([this] {
      std::array<uint8_t, 65536> buf;
      for (;;) {
        auto n = stack_.ReadPacket(ctx_, buf);
        if (!n) return;
        if (::send(fd_, buf.data(), *n, MSG_NOSIGNAL) < 0) return;
      }
    });
    in_ = std::thread([this] {
      std::array<uint8_t, 65536> buf;
      for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        stack_.InjectPacket(std::span(buf.data(), static_cast<size_t>(n)));
      }
    });
  }
  ~Pump() {
    cancel_();
    ::shutdown(fd_, SHUT_RDWR);
    out_.join();
    in_.join();
  }

 private:
  Stack& stack_;
  int fd_;
  core::Context ctx_;
  std::function<void()> cancel_;
  std::thread out_, in_;
};

core::IPAddr PeerAddr(bool v6) { return Addr(v6 ? "fd66::1" : "10.66.0.1"); }
core::IPAddr OwnAddr(bool v6) { return Addr(v6 ? "fd66::2" : "10.66.0.2"); }

// The peer process: TCP echo on port 7 (answering each connection until
// its end of stream, then closing), UDP echo on port 7. Runs until the pipe
// closes. Started only by PipePeer below; on its own it does nothing.
TEST(NetstackPeer, Serve) {
  const char* family = std::getenv(kPeerEnv);
  if (family == nullptr) ZA_SKIP_MACHINE() << "the peer side of the pipe tests; PipePeer starts it";
  const bool v6 = std::string(family) == "6";
  auto stack = Stack::Open({.address = PeerAddr(v6)});
  ASSERT_TRUE(stack) << stack.error().Message();
  auto tcp = (*stack)->ListenTCP(7);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  auto udp = (*stack)->ListenUDP(7);
  ASSERT_TRUE(udp) << udp.error().Message();
  std::thread accept([&] {
    for (;;) {
      auto c = (*tcp)->Accept(core::Background());
      if (!c) return;
      std::thread([conn = std::shared_ptr<TCPConn>(std::move(*c))] {
        std::array<std::byte, 32768> buf;
        for (;;) {
          auto n = conn->Read(core::Background(), buf);
          if (!n || *n == 0) break;
          if (!conn->Write(core::Background(), std::span(buf.data(), *n))) break;
        }
        (void)conn->CloseWrite();
        std::this_thread::sleep_for(200ms);  // let the last segments leave
      }).detach();
    }
  });
  std::thread echo([&] {
    std::array<std::byte, 65536> buf;
    for (;;) {
      auto r = (*udp)->ReadFrom(core::Background(), buf);
      if (!r) return;
      (void)(*udp)->WriteTo(std::span(buf.data(), r->n), r->from);
    }
  });
  {
    Pump pump(**stack, kPeerFd);
    char b;
    // Returns when the parent closes its end (the pump's reader sees it too).
    while (::recv(kPeerFd, &b, 1, MSG_PEEK) > 0) std::this_thread::sleep_for(100ms);
  }
  std::_Exit(0);  // the serving threads block on the stack: leave without unwinding them
}

// A peer process on the other end of a packet pipe, and this process's
// stack on this end.
class PipePeer {
 public:
  explicit PipePeer(bool v6) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    fd_ = sv[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], kPeerFd);
    std::string env_entry = std::string(kPeerEnv) + "=" + (v6 ? "6" : "4");
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_entry.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=NetstackPeer.Serve";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~PipePeer() {
    ::close(fd_);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

class PipeTest : public ::testing::TestWithParam<bool> {
 public:
  void SetUp() override {
    v6 = GetParam();
    peer = std::make_unique<PipePeer>(v6);
    auto s = Stack::Open({.address = OwnAddr(v6), .mtu = 1420});
    ASSERT_TRUE(s) << s.error().Message();
    stack = std::move(*s);
    pump = std::make_unique<Pump>(*stack, peer->Fd());
  }
  void TearDown() override {
    pump.reset();
    if (stack) stack->Close();
    peer.reset();
  }

  std::unique_ptr<TCPConn> DialEcho() { return DialRetrying(*stack, {PeerAddr(v6), 7}); }

  bool v6 = false;
  std::unique_ptr<PipePeer> peer;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<Pump> pump;
};

TEST_P(PipeTest, TCPEchoesBulkBothWaysAndEnds) {
  auto conn = DialEcho();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Remote(), (Endpoint{PeerAddr(v6), 7}));
  EXPECT_EQ(conn->Local().addr, OwnAddr(v6));
  EXPECT_NE(conn->Local().port, 0);
  // 4 MiB of a pattern, written while reading, so both windows fill up.
  std::vector<std::byte> data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(static_cast<uint8_t>(i * 7 + i / 4096));
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 60s);
  std::thread writer([&] {
    EXPECT_TRUE(conn->Write(ctx, data));
    EXPECT_TRUE(conn->CloseWrite());
  });
  std::vector<std::byte> got;
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = conn->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;  // the peer closed after echoing our end of stream
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  writer.join();
  cancel();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(conn->Write(core::Background(), Bytes("x")));  // after CloseWrite
}

TEST_P(PipeTest, TCPFailures) {
  ASSERT_NE(DialEcho(), nullptr);  // the peer is up
  struct Case {
    const char* name;
    Endpoint to;
    std::chrono::nanoseconds budget;
    int want_errno;  // 0: the context's end
  };
  const core::IPAddr nobody = Addr(v6 ? "fd66::9" : "10.66.0.9");
  const std::vector<Case> cases = {
      {"closed port: refused", {PeerAddr(v6), 9}, 5s, ECONNREFUSED},
      {"nobody answers: the context ends the dial", {nobody, 7}, 300ms, 0},
      {"other family", {Addr(v6 ? "10.66.0.1" : "fd66::1"), 7}, 5s, EAFNOSUPPORT},
      {"multicast", {Addr(v6 ? "ff02::1" : "224.0.0.1"), 7}, 5s, ENETUNREACH},
      {"unspecified", {Addr(v6 ? "::" : "0.0.0.0"), 7}, 5s, ENETUNREACH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithTimeout(core::Background(), c.budget);
    auto r = stack->DialTCP(ctx, c.to);
    ASSERT_FALSE(r);
    if (c.want_errno != 0) {
      EXPECT_TRUE(core::IsErrno(r.error(), c.want_errno)) << r.error().Message();
    } else {
      EXPECT_TRUE(ctx.Done());
      EXPECT_EQ(r.error().Message(), ctx.Err()->Message());
    }
    cancel();
  }
}

TEST_P(PipeTest, UDPEchoConnectedAndUnconnected) {
  auto dialed = stack->DialUDP({PeerAddr(v6), 7});
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto open = stack->ListenUDP();
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_FALSE((*dialed)->WriteTo(Bytes("x"), {PeerAddr(v6), 8}));  // connected elsewhere
  EXPECT_TRUE(core::IsErrno((*open)->Write(Bytes("x")).error(), EDESTADDRREQ));
  for (const char* group : {"ff02::1", "224.0.0.1", "255.255.255.255"}) {
    if (Addr(group).Is6() != v6) continue;
    EXPECT_TRUE(core::IsErrno((*open)->WriteTo(Bytes("x"), {Addr(group), 7}).error(), ENETUNREACH)) << group;
  }
  struct Case {
    const char* name;
    UDPConn* conn;
    bool connected;
  };
  for (const Case& c : {Case{"connected", dialed->get(), true}, Case{"unconnected", open->get(), false}}) {
    SCOPED_TRACE(c.name);
    const std::string msg = std::string("ping over ") + c.name;
    std::array<std::byte, 2048> buf;
    bool echoed = false;
    // The first datagrams may go before the peer listens: retry a few times.
    for (int i = 0; i < 20 && !echoed; ++i) {
      auto w = c.connected ? c.conn->Write(Bytes(msg)) : c.conn->WriteTo(Bytes(msg), {PeerAddr(v6), 7});
      ASSERT_TRUE(w) << w.error().Message();
      auto [ctx, cancel] = core::WithTimeout(core::Background(), 250ms);
      auto r = c.conn->ReadFrom(ctx, buf);
      cancel();
      if (!r) continue;
      echoed = true;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), msg);
      EXPECT_EQ(r->from, (Endpoint{PeerAddr(v6), 7}));
    }
    EXPECT_TRUE(echoed);
  }
}

// Runs `body` on the runtime and waits for it.
template <class F>
auto RunOn(net::Runtime& rt, F body) {
  return boost::asio::co_spawn(rt.Executor(), std::move(body), boost::asio::use_future).get();
}

TEST_P(PipeTest, AsyncStream) {
  auto conn = DialEcho();
  ASSERT_NE(conn, nullptr);
  net::Runtime rt(2);
  std::shared_ptr<net::Stream> s = NewStream(rt.Executor(), std::move(conn));
  EXPECT_EQ(s->RemoteAddr(), (Endpoint{PeerAddr(v6), 7}).String());
  const std::string echoed = RunOn(rt, [s]() -> boost::asio::awaitable<std::string> {
    if (!co_await s->Write(Bytes("hello async"))) co_return "write failed";
    std::string got;
    std::array<std::byte, 64> buf;
    while (got.size() < 11) {
      auto n = co_await s->ReadSome(buf);
      if (!n || *n == 0) co_return "read failed";
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  });
  EXPECT_EQ(echoed, "hello async");

  // A read timeout, then a read ended by Close from another thread.
  s->SetReadTimeout(200ms);
  auto timed = RunOn(rt, [s]() -> boost::asio::awaitable<core::Result<size_t>> {
    std::array<std::byte, 64> buf;
    co_return co_await s->ReadSome(buf);
  });
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(net::Timeout()));
  s->SetReadTimeout(0ns);
  std::thread closer([s] {
    std::this_thread::sleep_for(100ms);
    s->Close();
  });
  auto closed = RunOn(rt, [s]() -> boost::asio::awaitable<core::Result<size_t>> {
    std::array<std::byte, 64> buf;
    co_return co_await s->ReadSome(buf);
  });
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(core::NetClosed()));
  EXPECT_EQ(s->RemoteAddr(), "");
}

// Write or WriteTo, Read or ReadFrom. (GCC 12 mis-destroys results of
// co_await in conditional expressions and class temporaries made in a
// co_await expression: callers pass named values.)
boost::asio::awaitable<core::Result<void>> SendVia(std::shared_ptr<net::PacketConn> pc, bool connected,
                                                   std::span<const std::byte> data, const net::AddrPort& to) {
  if (connected) co_return co_await pc->Write(data);
  co_return co_await pc->WriteTo(data, to);
}

boost::asio::awaitable<core::Result<net::Datagram>> ReadVia(std::shared_ptr<net::PacketConn> pc, bool connected,
                                                            std::span<std::byte> buf) {
  if (connected) co_return co_await pc->Read(buf);
  co_return co_await pc->ReadFrom(buf);
}

TEST_P(PipeTest, AsyncPacketConn) {
  net::Runtime rt(2);
  auto dialed = stack->DialUDP({PeerAddr(v6), 7});
  ASSERT_TRUE(dialed) << dialed.error().Message();
  std::shared_ptr<net::PacketConn> connected = NewPacketConn(rt.Executor(), std::move(*dialed));
  auto open = stack->ListenUDP();
  ASSERT_TRUE(open) << open.error().Message();
  std::shared_ptr<net::PacketConn> unconnected = NewPacketConn(rt.Executor(), std::move(*open));
  EXPECT_EQ(connected->RemoteAddr(), (net::AddrPort{PeerAddr(v6), 7}));
  EXPECT_FALSE(unconnected->RemoteAddr().IsValid());
  EXPECT_EQ(unconnected->LocalAddr().ip, OwnAddr(v6));

  const std::string big(100, 'z');
  struct Out {
    std::string text;
    bool truncated = false;
    std::string error;
  };
  // Echoes one datagram through `pc` into a buffer of `room` bytes,
  // retrying while the peer starts.
  auto echo = [&](std::shared_ptr<net::PacketConn> pc, bool use_connected, size_t room) {
    return RunOn(rt, [=, this, &big]() -> boost::asio::awaitable<Out> {
      pc->SetReadTimeout(250ms);
      std::vector<std::byte> buf(room);
      const net::AddrPort peer_addr{PeerAddr(v6), 7};
      for (int i = 0; i < 20; ++i) {
        auto w = co_await SendVia(pc, use_connected, Bytes(big), peer_addr);
        if (!w) co_return Out{.error = w.error().Message()};
        auto d = co_await ReadVia(pc, use_connected, buf);
        if (!d) {
          if (d.error().Is(net::Timeout())) continue;
          co_return Out{.error = d.error().Message()};
        }
        co_return Out{.text = std::string(reinterpret_cast<const char*>(buf.data()), d->n), .truncated = d->truncated};
      }
      co_return Out{.error = "no echo"};
    });
  };
  Out whole = echo(connected, true, 2048);
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.text, big);
  EXPECT_FALSE(whole.truncated);
  Out cut = echo(unconnected, false, 10);
  EXPECT_EQ(cut.error, "");
  EXPECT_EQ(cut.text, big.substr(0, 10));
  EXPECT_TRUE(cut.truncated);

  auto refused = RunOn(rt, [connected, this]() -> boost::asio::awaitable<core::Result<void>> {
    const net::AddrPort peer_addr{PeerAddr(v6), 7};
    co_return co_await connected->WriteTo(Bytes("x"), peer_addr);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with("use of WriteTo with pre-connected connection"));

  // A read with a timeout, then one ended by Close from another thread, on
  // a socket nothing was sent to: a late echo of a retried datagram above
  // may still be queued on the others.
  auto quiet = stack->ListenUDP();
  ASSERT_TRUE(quiet) << quiet.error().Message();
  unconnected = NewPacketConn(rt.Executor(), std::move(*quiet));
  auto read_one = [&](std::shared_ptr<net::PacketConn> pc) {
    return RunOn(rt, [pc]() -> boost::asio::awaitable<core::Result<net::Datagram>> {
      std::array<std::byte, 64> buf;
      co_return co_await pc->ReadFrom(buf);
    });
  };
  unconnected->SetReadTimeout(100ms);
  auto timed = read_one(unconnected);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(net::Timeout()));
  unconnected->SetReadTimeout(0ns);
  std::thread closer([unconnected] {
    std::this_thread::sleep_for(100ms);
    unconnected->Close();
  });
  auto closed = read_one(unconnected);
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(core::NetClosed()));
}

INSTANTIATE_TEST_SUITE_P(Families, PipeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// --- without a peer ---

TEST(Stack, OpenRefusals) {
  struct Case {
    const char* name;
    StackOptions opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no address", {}, "netstack: invalid address"},
      {"unspecified", {.address = Addr("0.0.0.0")}, "netstack: invalid address"},
      {"multicast", {.address = Addr("ff02::1")}, "netstack: invalid address"},
      {"small mtu", {.address = Addr("10.0.0.1"), .mtu = 576}, "netstack: mtu 576 is out of range (1280 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Stack::Open(c.opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  auto first = Stack::Open({.address = Addr("10.0.0.1")});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Stack::Open({.address = Addr("10.0.0.2")});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "netstack: a stack is already open in this process");
  (*first)->Close();
  (*first)->Close();  // harmless
  auto again = Stack::Open({.address = Addr("::ffff:10.0.0.3")});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Address(), Addr("10.0.0.3"));  // a mapped address is IPv4
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from `from` to `to`.
std::vector<uint8_t> EchoRequest(const core::IPAddr& from, const core::IPAddr& to, uint8_t version = 4) {
  std::vector<uint8_t> p(28, 0);
  p[0] = static_cast<uint8_t>(version << 4 | 5);
  p[3] = 28;
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  std::memcpy(&p[12], from.data(), 4);
  std::memcpy(&p[16], to.data(), 4);
  const uint16_t hc = Checksum(p.data(), 20);
  p[10] = hc >> 8;
  p[11] = hc & 0xff;
  p[20] = 8;  // echo request
  p[25] = 1;  // id
  p[27] = 1;  // sequence
  const uint16_t ic = Checksum(&p[20], 8);
  p[22] = ic >> 8;
  p[23] = ic & 0xff;
  return p;
}

TEST(Stack, PacketDevice) {
  const core::IPAddr self = Addr("10.55.0.2"), other = Addr("10.55.0.1");
  auto s = Stack::Open({.address = self, .mtu = 1280, .queue = 2});
  ASSERT_TRUE(s) << s.error().Message();
  Stack& stack = **s;
  EXPECT_EQ(stack.MTU(), 1280);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool want;
  };
  std::vector<uint8_t> v5 = EchoRequest(other, self, 5);
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"version 5", v5, false},
      {"IPv6 on an IPv4 stack", std::vector<uint8_t>(40, 0x60), false},
      {"short IPv4", std::vector<uint8_t>(12, 0x45), false},
      {"for another address", EchoRequest(other, Addr("10.55.0.3")), false},
      {"for the interface", EchoRequest(other, self), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stack.InjectPacket(c.packet), c.want);
  }
  // The echo request is answered with a reply from the interface.
  std::array<uint8_t, 2048> buf;
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
  auto n = stack.ReadPacket(ctx, buf);
  cancel();
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, 28u);
  EXPECT_EQ(buf[0] >> 4, 4);
  EXPECT_EQ(core::IPAddr::FromBytes4(&buf[12]), self);
  EXPECT_EQ(core::IPAddr::FromBytes4(&buf[16]), other);
  EXPECT_EQ(buf[20], 0);  // echo reply
  EXPECT_TRUE(stack.TryReadPacket(buf).error().Is(WouldBlock()));

  // A full queue drops what does not fit.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stack.InjectPacket(EchoRequest(other, self)));
  ASSERT_TRUE(zanthera::testsupport::WaitFor([&] { return stack.DroppedOutbound() == 3; }));

  // Close ends a blocked ReadPacket, and later calls fail at once.
  while (stack.TryReadPacket(buf)) {
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    stack.Close();
  });
  auto blocked = stack.ReadPacket(core::Background(), buf);
  closer.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(core::NetClosed()));
  EXPECT_TRUE(stack.ReadPacket(core::Background(), buf).error().Is(core::NetClosed()));
  EXPECT_FALSE(stack.InjectPacket(EchoRequest(other, self)));
}

// Nothing leaves an idle interface: no router solicitation, duplicate
// address probe or multicast report.
TEST(Stack, IdleInterfaceSendsNothing) {
  for (const char* a : {"fd55::2", "10.55.0.2"}) {
    SCOPED_TRACE(a);
    auto s = Stack::Open({.address = Addr(a)});
    ASSERT_TRUE(s) << s.error().Message();
    auto l = (*s)->ListenTCP(80);
    ASSERT_TRUE(l);
    std::array<uint8_t, 2048> buf;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 2500ms);
    auto n = (*s)->ReadPacket(ctx, buf);
    cancel();
    ASSERT_FALSE(n) << "sent a packet of " << *n << " bytes, first byte " << int(buf[0]);
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(Stack, CloseEndsPendingCallsOfHandles) {
  auto s = Stack::Open({.address = Addr("10.55.0.2")});
  ASSERT_TRUE(s) << s.error().Message();
  auto l = (*s)->ListenTCP(8080);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Local(), (Endpoint{Addr("10.55.0.2"), 8080}));
  EXPECT_TRUE(core::IsErrno((*s)->ListenTCP(8080).error(), EADDRINUSE));
  auto u = (*s)->ListenUDP(5353);
  ASSERT_TRUE(u);
  EXPECT_TRUE((*l)->TryAccept().error().Is(WouldBlock()));
  std::array<std::byte, 64> buf;
  EXPECT_TRUE((*u)->TryReadFrom(buf).error().Is(WouldBlock()));

  // The listener's own Close ends its Accept; the stack's Close the UDP read.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*l)->Close();
    std::this_thread::sleep_for(100ms);
    (*s)->Close();
  });
  auto a = (*l)->Accept(core::Background());
  auto r = (*u)->ReadFrom(core::Background(), buf);
  closer.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(core::NetClosed()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::NetClosed()));
  (*l)->Close();
  (*u)->Close();
}

// Accepting as a stream, with the stack dialing its own address (lwIP
// loops that back), and a listener Close ending a pending accept.
TEST(Stack, AcceptStream) {
  auto s = Stack::Open({.address = Addr("10.55.0.2")});
  ASSERT_TRUE(s) << s.error().Message();
  auto l = (*s)->ListenTCP(9100);
  ASSERT_TRUE(l) << l.error().Message();
  net::Runtime rt(2);
  std::thread dialer([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
    auto c = (*s)->DialTCP(ctx, {Addr("10.55.0.2"), 9100});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->Write(ctx, Bytes("from the dialer")));
    EXPECT_TRUE((*c)->CloseWrite());
    std::array<std::byte, 8> buf;
    EXPECT_EQ((*c)->Read(ctx, buf).value_or(99), 0u);  // the acceptor closed
    cancel();
  });
  TCPListener& listener = **l;
  const std::string got = RunOn(rt, [&]() -> boost::asio::awaitable<std::string> {
    auto a = co_await AcceptStream(rt.Executor(), listener);
    if (!a) co_return a.error().Message();
    std::string text;
    std::array<std::byte, 64> buf;
    for (;;) {
      auto n = co_await (*a)->ReadSome(buf);
      if (!n) co_return n.error().Message();
      if (*n == 0) break;
      text.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (*a)->Close();
    co_return text;
  });
  dialer.join();
  EXPECT_EQ(got, "from the dialer");

  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    listener.Close();
  });
  const std::string ended = RunOn(rt, [&]() -> boost::asio::awaitable<std::string> {
    auto a = co_await AcceptStream(rt.Executor(), listener);
    co_return a ? "accepted" : a.error().Message();
  });
  closer.join();
  EXPECT_EQ(ended, core::NetClosed().Message());
}

// Accepts one after another in one process, each with its own waiter on a
// strand of its own: the heap stays sound (the waiter was once released one
// time too many, which corrupted the heap after a few dozen accepts).
TEST(Stack, AcceptStreamManyTimes) {
  auto s = Stack::Open({.address = Addr("10.55.0.2")});
  ASSERT_TRUE(s) << s.error().Message();
  auto l = (*s)->ListenTCP(9101);
  ASSERT_TRUE(l) << l.error().Message();
  TCPListener& listener = **l;
  net::Runtime rt(2);
  constexpr int kRounds = 300;
  std::atomic<int> accepted{0};
  // One connection at a time: dial, wait until it is accepted, close.
  std::thread dialer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto [ctx, cancel] = core::WithTimeout(core::Background(), 5s);
      auto c = (*s)->DialTCP(ctx, {Addr("10.55.0.2"), 9101});
      if (!c) {
        ADD_FAILURE() << "dial " << i << ": " << c.error().Message();
        break;
      }
      if (!zanthera::testsupport::WaitFor([&] { return accepted.load() > i; })) {
        ADD_FAILURE() << "connection " << i << " was not accepted";
        break;
      }
      cancel();
    }
    listener.Close();  // ends an accept still waiting after a failure
  });
  for (int i = 0; i < kRounds; ++i) {
    const bool ok = RunOn(rt, [&]() -> boost::asio::awaitable<bool> {
      auto a = co_await AcceptStream(rt.Executor(), listener);
      co_return static_cast<bool>(a);
    });
    if (!ok) break;
    ++accepted;
  }
  dialer.join();
  EXPECT_EQ(accepted.load(), kRounds);
}

}  // namespace
}  // namespace zanthera::netstack

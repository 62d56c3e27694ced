#include "platform/engine/flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "packages/core/os_error.h"
#include "platform/engine/engine.h"
#include "platform/engine/outbound_internal.h"

namespace zanthera::engine {
namespace {

using namespace std::chrono_literals;

template <class T>
T Await(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(net::Runtime::Process().Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    std::abort();
  }
  return fut.get();
}

// A loopback listener on plain sockets, independent of the code under test.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An engine-side stream and the plain socket at its other end.
std::pair<std::unique_ptr<net::Stream>, int> Pair(Listener& l) {
  net::Dialer d(net::Runtime::Process().Executor());
  auto s = Await(d.DialContext(core::Background(), "tcp", l.Addr()));
  EXPECT_TRUE(s.has_value());
  return {std::move(*s), l.Accept()};
}

std::string ReadSome(int fd, std::chrono::milliseconds wait = 3s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "<timeout>";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return "<eof>";
  return std::string(buf, static_cast<size_t>(n));
}

TEST(CopyBidirectional, HalfCloseKeepsTheOtherDirection) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s), asio::use_future);
  ASSERT_EQ(::send(pa, "ping", 4, 0), 4);
  EXPECT_EQ(ReadSome(pb), "ping");
  ::shutdown(pa, SHUT_WR);
  EXPECT_EQ(ReadSome(pb), "<eof>") << "the end of a's data ends b's input";
  ASSERT_EQ(::send(pb, "pong!", 5, 0), 5);
  EXPECT_EQ(ReadSome(pa), "pong!") << "the other direction still flows";
  ::shutdown(pb, SHUT_WR);
  EXPECT_EQ(ReadSome(pa), "<eof>");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = done.get();
  EXPECT_EQ(stats.up, 4u);
  EXPECT_EQ(stats.down, 5u);
  EXPECT_FALSE(err.has_value()) << err->Message();
  ::close(pa);
  ::close(pb);
}

TEST(CopyBidirectional, IdleFlowEnds) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto t0 = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 300ms), asio::use_future);
  // Traffic keeps it alive past the idle time.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::send(pa, "x", 1, 0), 1);
    EXPECT_EQ(ReadSome(pb), "x");
  }
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
  EXPECT_EQ(ReadSome(pa), "<eof>");
  EXPECT_EQ(ReadSome(pb), "<eof>");
  ::close(pa);
  ::close(pb);
}

TEST(CopyBidirectional, ResetEndsBothAndReportsIt) {
  Listener l;
  auto [a, pa] = Pair(l);
  auto [b, pb] = Pair(l);
  auto done = asio::co_spawn(net::Runtime::Process().Executor(), CopyBidirectional(*a, *b, 0s), asio::use_future);
  linger lg{1, 0};
  ::setsockopt(pa, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(pa);  // RST
  EXPECT_EQ(ReadSome(pb), "<eof>");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto [stats, err] = done.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(core::IsErrno(*err, ECONNRESET)) << err->Message();
  ::close(pb);
}

TEST(BufferedStream, PeekAndExactReadsKeepTheRest) {
  Listener l;
  auto [s, peer] = Pair(l);
  BufferedStream b(std::move(s));
  ASSERT_EQ(::send(peer, "\x05" "abcdef", 7, 0), 7);
  auto first = Await(b.Peek());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::byte{5});
  std::array<std::byte, 3> three;
  ASSERT_TRUE(Await(b.ReadFull(three)).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(three.data()), 3), "\x05" "ab");
  std::array<std::byte, 16> rest;
  auto n = Await(b.ReadSome(rest));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.data()), *n), "cdef");
  ::shutdown(peer, SHUT_WR);
  std::array<std::byte, 4> more;
  auto eof = Await(b.ReadFull(more));
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(UnexpectedEOF()));
  ::close(peer);
}

TEST(HappyDial, FallsBackAcrossAddressesAndKeepsTheFirstError) {
  Listener l;
  net::Dialer d(net::Runtime::Process().Executor());
  // ::1 refuses at once (nothing listens there), 127.0.0.1 accepts.
  std::vector<core::IPAddr> both = {*core::IPAddr::Parse("::1"), *core::IPAddr::Parse("127.0.0.1")};
  auto s = Await(detail::HappyDial(core::Background(), d, both, l.Port()));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->RemoteAddr(), l.Addr());
  int peer = l.Accept();
  EXPECT_GE(peer, 0);
  ::close(peer);

  uint16_t closed = 0;
  {
    Listener gone;
    closed = gone.Port();
  }
  auto refused = Await(detail::HappyDial(core::Background(), d, both, closed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::IsErrno(refused.error(), ECONNREFUSED)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(), fmt::format("dial tcp [::1]:{}: connect: connection refused", closed));
}

std::unique_ptr<Instance> Build(const std::string& json) {
  auto o = DecodeOptions(json, Registry::Default());
  EXPECT_TRUE(o.has_value()) << o.error().Message();
  auto inst = Instance::New(std::move(*o), Registry::Default());
  EXPECT_TRUE(inst.has_value()) << inst.error().Message();
  EXPECT_TRUE((*inst)->Start().has_value());
  return std::move(*inst);
}

TEST(SocksOutbound, ConnectTimeoutCoversTheHandshake) {
  Listener silent;  // accepts (through the backlog) and never answers
  auto inst = Build(fmt::format(R"({{"outbounds":[{{"type":"socks","tag":"s","server":"127.0.0.1","server_port":{},
      "connect_timeout":"300ms"}}]}})",
                                silent.Port()));
  Metadata md;
  Socksaddr dest = *Socksaddr::Parse("example.test:443");
  auto t0 = std::chrono::steady_clock::now();
  auto r = Await(inst->FindOutbound("s")->DialContext(core::Background(), md, dest));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  int peer = silent.Accept();
  ASSERT_GE(peer, 0);
  // The greeting was sent before the server stayed silent.
  EXPECT_EQ(ReadSome(peer, 500ms).substr(0, 3), std::string("\x05\x01\x00", 3));
  ::close(peer);
}

TEST(SocksOutbound, RefusalKeepsTheReplyCodeAndSendsNamesAsNames) {
  Listener server;
  auto inst = Build(fmt::format(R"({{"outbounds":[{{"type":"socks","tag":"s","server":"127.0.0.1","server_port":{},
      "username":"u","password":"p"}}]}})",
                                server.Port()));
  std::thread peer([&] {
    int fd = server.Accept();
    std::string got = ReadSome(fd);  // 05 02 00 02
    EXPECT_EQ(got, std::string("\x05\x02\x00\x02", 4));
    ::send(fd, "\x05\x02", 2, 0);
    EXPECT_EQ(ReadSome(fd), std::string("\x01\x01u\x01p", 5));
    ::send(fd, "\x01\x00", 2, 0);
    EXPECT_EQ(ReadSome(fd), std::string("\x05\x01\x00\x03\x0c" "example.test\x01\xbb", 19));
    ::send(fd, "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
    ::close(fd);
  });
  Metadata md;
  auto r = Await(inst->FindOutbound("s")->DialContext(core::Background(), md, *Socksaddr::Parse("example.test:443")));
  peer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "socks5: request rejected, code=4");
  ASSERT_NE(r.error().Find<SocksReply>(), nullptr);
  EXPECT_EQ(r.error().Find<SocksReply>()->code, 4);
}

TEST(BlockOutbound, RefusesWithPermissionDenied) {
  auto inst = Build(R"({"outbounds":[{"type":"block","tag":"b"}]})");
  Metadata md;
  auto r = Await(inst->FindOutbound("b")->DialContext(core::Background(), md, *Socksaddr::Parse("1.2.3.4:80")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(PermissionDenied()));
  EXPECT_TRUE(core::IsErrno(r.error(), EPERM));
}

TEST(DirectOutbound, ResolvesNamesThroughTheEngineAndKeepsErrno) {
  Listener l;
  auto inst = Build(R"({"outbounds":[{"type":"direct","tag":"d","connect_timeout":"2s"}]})");
  Metadata md;
  auto ok = Await(inst->FindOutbound("d")->DialContext(core::Background(), md, *Socksaddr::Parse(fmt::format("localhost:{}", l.Port()))));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  int peer = l.Accept();
  ::close(peer);
  auto missing = Await(inst->FindOutbound("d")->DialContext(core::Background(), md, *Socksaddr::Parse("no-such-name.invalid:80")));
  ASSERT_FALSE(missing.has_value());
  const auto* dns = missing.error().Find<DNSError>();
  ASSERT_NE(dns, nullptr) << missing.error().Message();
  EXPECT_EQ(dns->rcode, 3);
  EXPECT_EQ(missing.error().Message(), "dial tcp no-such-name.invalid:80: lookup no-such-name.invalid: NXDOMAIN");
}

}  // namespace
}  // namespace zanthera::engine

// The handoff of a forwarded request: the proxy's end reaches the outbound
// the engine hands over (a socket pair here), the in-memory pipe when the
// engine reads its end itself, and no wait outlives a failure or a close.

#include "device/engine/httpproxy/handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/engine/flow.h"

namespace zanthera::clientengine::httpproxy::handoff_test {
namespace {

using namespace std::chrono_literals;

template <class T>
std::future<T> Spawn(asio::awaitable<T> aw) {
  return asio::co_spawn(net::Runtime::Process().Executor(), std::move(aw), asio::use_future);
}

template <class T>
T Await(asio::awaitable<T> aw) {
  auto fut = Spawn(std::move(aw));
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    std::abort();
  }
  return fut.get();
}

template <class T>
T Get(std::future<T>& fut) {
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    std::abort();
  }
  return fut.get();
}

asio::awaitable<core::Result<void>> Write(net::Stream& s, std::string data) {
  co_return co_await s.Write(std::as_bytes(std::span(data.data(), data.size())));
}
asio::awaitable<core::Result<std::string>> Read(net::Stream& s) {
  std::array<std::byte, 256> buf;
  auto n = co_await s.ReadSome(buf);
  if (!n) co_return core::Fail(n.error());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}
asio::awaitable<bool> Relay(net::Stream& engine_end, net::Stream& upstream) {
  auto* relay = dynamic_cast<engine::UpstreamRelay*>(&engine_end);
  if (!relay) co_return false;
  co_return co_await relay->Relay(upstream);
}

// What one read of `fd` gives: "" at the end of the stream.
std::string ReadRaw(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return "<nothing within 10 s>";
  return std::string(buf, static_cast<size_t>(n));
}

// An outbound over one end of a socket pair; the test holds the other.
struct Outbound {
  std::unique_ptr<net::Stream> stream;
  int peer = -1;

  Outbound() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto s = net::AdoptStream(net::Runtime::Process().Executor(), fds[0]);
    if (s) stream = std::move(*s);
    peer = fds[1];
    timeval tv{10, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Outbound() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(HTTPProxyHandoff, TheHandedOutboundCarriesBothWaysUntilTheProxyLetsGo) {
  auto outcome = std::make_shared<DialOutcome>();
  auto [ours, routed] = MakeHandoff("127.0.0.1:40000", "127.0.0.1:9918", outcome);
  Outbound up;
  ASSERT_TRUE(up.stream);
  // The proxy writes before the engine connected: the write waits for it.
  auto early = Spawn(Write(*ours, "GET / HTTP/1.1\r\n\r\n"));
  auto relayed = Spawn(Relay(*routed, *up.stream));
  ASSERT_TRUE(Get(early).has_value());
  EXPECT_EQ(ReadRaw(up.peer), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(::send(up.peer, "HTTP/1.1 200 OK\r\n", 17, 0), 17);
  auto got = Await(Read(*ours));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\n");
  // The outbound's own socket, for splicing.
  EXPECT_EQ(ours->KernelSocket(), up.stream->KernelSocket());
  EXPECT_NE(ours->KernelSocket(), nullptr);
  EXPECT_EQ(relayed.wait_for(50ms), std::future_status::timeout) << "the relay ended while the proxy used it";
  ours.reset();
  EXPECT_TRUE(Get(relayed));
  EXPECT_EQ(ReadRaw(up.peer), "") << "the proxy's close reaches the outbound";
  EXPECT_FALSE(outcome->err);
}

TEST(HTTPProxyHandoff, AnEngineThatReadsItsEndGetsThePipe) {
  auto outcome = std::make_shared<DialOutcome>();
  auto [ours, routed] = MakeHandoff("127.0.0.1:40000", "127.0.0.1:9918", outcome);
  auto engine_read = Spawn(Read(*routed));
  ASSERT_TRUE(Await(Write(*ours, "query")).has_value());
  auto got = Get(engine_read);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "query");
  ASSERT_TRUE(Await(Write(*routed, "answer")).has_value());
  auto back = Await(Read(*ours));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "answer");
  EXPECT_EQ(ours->KernelSocket(), nullptr);
  // Too late to take an outbound over: the router copies instead.
  Outbound up;
  ASSERT_TRUE(up.stream);
  EXPECT_FALSE(Await(Relay(*routed, *up.stream)));
  EXPECT_EQ(routed->RemoteAddr(), "127.0.0.1:40000");
}

TEST(HTTPProxyHandoff, AFailedDialOrACloseEndsTheProxysWait) {
  struct Case {
    const char* name;
    bool engine_fails;  // else the proxy closes its end before the engine decided
  };
  for (const Case& c : {Case{"the dial failed", true}, Case{"the proxy closed its end", false}}) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<DialOutcome>();
    auto [ours, routed] = MakeHandoff("127.0.0.1:40000", "127.0.0.1:9918", outcome);
    auto waiting = Spawn(Read(*ours));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a read before the engine decided";
    if (c.engine_fails) {
      auto* reporter = engine::FindReporter(*routed);
      ASSERT_NE(reporter, nullptr);
      ASSERT_TRUE(Await(reporter->HandshakeFailure(core::ErrnoErr(ECONNREFUSED, "dial tcp 127.0.0.1:1"))));
      routed->Close();
    } else {
      ours->Close();
    }
    auto r = Get(waiting);
    if (c.engine_fails) {
      // The pipe it fell back to ended: no bytes, or a failure.
      EXPECT_TRUE(!r || r->empty());
      std::lock_guard lock(outcome->mu);
      ASSERT_TRUE(outcome->err);
      EXPECT_EQ(core::ErrnoOf(*outcome->err), ECONNREFUSED);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
      Outbound up;
      ASSERT_TRUE(up.stream);
      EXPECT_FALSE(Await(Relay(*routed, *up.stream))) << "a closed handoff takes no outbound";
    }
  }
}

}  // namespace
}  // namespace zanthera::clientengine::httpproxy::handoff_test

#include "platform/net/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/net/test_util.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::CountFds;
using testsupport::FdsSettleAt;

std::unique_ptr<Listener> MustListen(Runtime& rt, std::string_view network, std::string_view address) {
  auto l = Listen(rt.Executor(), network, address);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  return l ? std::move(*l) : nullptr;
}

// Dials `addr` and accepts on `l` at once; both ends, or nulls on failure.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pair(Runtime& rt, Listener& l, const std::string& addr) {
  auto accepted = asio::co_spawn(rt.Executor(), l.Accept(), asio::use_future);
  Dialer dialer(rt.Executor());
  auto dialed = Await(rt, dialer.DialContext(core::Background(), "tcp", addr));
  EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().Message());
  if (accepted.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "no connection accepted";
    l.Close();
    accepted.wait();
    return {};
  }
  auto a = accepted.get();
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
  if (!dialed || !a) return {};
  return {std::move(*dialed), std::move(*a)};
}

// A byte goes each way between the dialled and the accepted end, and the
// accepted end names the dialler as its peer.
void ExpectConnected(Runtime& rt, Stream& dialed, Stream& accepted) {
  EXPECT_EQ(accepted.RemoteAddr(), dialed.LocalAddr());
  EXPECT_EQ(accepted.LocalAddr(), dialed.RemoteAddr());
  std::vector<std::byte> buf(8);
  ASSERT_TRUE(Await(rt, dialed.Write(Bytes("ping"))).has_value());
  auto n = Await(rt, accepted.ReadSome(buf));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 4u);
  ASSERT_TRUE(Await(rt, accepted.Write(Bytes("pong!"))).has_value());
  n = Await(rt, dialed.ReadSome(buf));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 5u);
}

TEST(Listener, AcceptsOnEachFamily) {
  Runtime rt(2);
  struct Case {
    const char* network;
    const char* address;
    std::string host;               // the bound address's host
    std::vector<std::string> dial;  // hosts that reach it
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:0", "127.0.0.1", {"127.0.0.1"}},
      {"tcp4", "127.0.0.1:0", "127.0.0.1", {"127.0.0.1"}},
      {"tcp", "[::1]:0", "::1", {"[::1]"}},
      {"tcp6", "[::1]:0", "::1", {"[::1]"}},
      {"tcp4", ":0", "0.0.0.0", {"127.0.0.1"}},
      {"tcp", ":0", "::", {"127.0.0.1", "[::1]"}},  // one socket, both families
      {"tcp", "[::]:0", "::", {"127.0.0.1", "[::1]"}},
      {"tcp6", "[::]:0", "::", {"[::1]"}},
      {"tcp", "0.0.0.0:0", "0.0.0.0", {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto l = MustListen(rt, c.network, c.address);
    ASSERT_TRUE(l);
    AddrPort a = l->Addr();
    EXPECT_EQ(a.ip.String(), c.host);
    EXPECT_NE(a.port, 0);
    for (const auto& host : c.dial) {
      SCOPED_TRACE(host);
      auto [dialed, accepted] = Pair(rt, *l, host + ":" + std::to_string(a.port));
      ASSERT_TRUE(dialed && accepted);
      ExpectConnected(rt, *dialed, *accepted);
    }
  }
}

TEST(Listener, Failures) {
  Runtime rt(1);
  auto taken = MustListen(rt, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string busy = taken->Addr().String();
  struct Case {
    std::string network, address, text;
    int errnum;
  };
  const Case cases[] = {
      {"tcp", busy, "listen tcp " + busy + ": bind: address already in use", EADDRINUSE},
      {"tcp4", busy, "listen tcp4 " + busy + ": bind: address already in use", EADDRINUSE},
      {"tcp", "192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address", EADDRNOTAVAIL},
      {"tcp6", "127.0.0.1:0", "listen tcp6 127.0.0.1:0: no suitable address found for 127.0.0.1", 0},
      {"tcp4", "[::1]:0", "listen tcp4 [::1]:0: no suitable address found for ::1", 0},
      {"udp", "127.0.0.1:0", "listen udp 127.0.0.1:0: unknown network udp", 0},
      {"tcp", "localhost:0", "listen tcp localhost:0: address localhost:0: not an IP address", 0},
      {"tcp", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address", 0},
      {"tcp", "127.0.0.1:70000", "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto r = Listen(rt.Executor(), c.network, c.address);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(core::ErrnoOf(r.error()), c.errnum);
  }
}

// Close from another thread ends a pending Accept at once, later Accepts
// fail the same way, and the port can be bound again straight away, even
// while a connection accepted on it lives on.
TEST(Listener, CloseEndsPendingAcceptAndFreesThePort) {
  Runtime rt(2);
  auto l = MustListen(rt, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->Addr().String();
  auto [dialed, accepted] = Pair(rt, *l, addr);
  ASSERT_TRUE(dialed && accepted);

  auto pending = asio::co_spawn(rt.Executor(), l->Accept(), asio::use_future);
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "Accept returned with nobody dialling";
  // Nobody dials: only the close can end it (the bound is for a loaded
  // machine).
  std::thread([&] { l->Close(); }).join();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
  auto later = Await(rt, l->Accept());
  EXPECT_TRUE(!later && later.error().Is(core::NetClosed()));
  l->Close();  // idempotent

  // The close is posted to the runtime; the port is free once it ran.
  std::unique_ptr<Listener> again;
  for (int i = 0; i < 100 && !again; ++i) {
    auto r2 = Listen(rt.Executor(), "tcp", addr);
    if (r2) {
      again = std::move(*r2);
    } else {
      ASSERT_TRUE(core::IsErrno(r2.error(), EADDRINUSE)) << r2.error().Message();
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(again) << "the port stayed taken";
  ExpectConnected(rt, *dialed, *accepted);  // the old connection still works
  auto [d2, a2] = Pair(rt, *again, addr);
  ASSERT_TRUE(d2 && a2);
  ExpectConnected(rt, *d2, *a2);
}

// Close races with Accepts and connects in flight: every Accept ends with a
// stream or NetClosed, nothing hangs, and nothing leaks.
TEST(Listener, CloseRacesWithAccepts) {
  Runtime rt(4);
  {  // start the reactor's own descriptors before counting
    auto l = MustListen(rt, "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    auto [d, a] = Pair(rt, *l, l->Addr().String());
  }
  std::this_thread::sleep_for(50ms);
  int before = CountFds();
  Dialer dialer(rt.Executor());
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    auto l = MustListen(rt, "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    std::string addr = l->Addr().String();
    std::vector<std::future<core::Result<std::unique_ptr<Stream>>>> accepts, dials;
    // Named: the coroutine reads its captures from the closure, which must
    // outlive it.
    auto accept_body = [&]() -> asio::awaitable<int> {
      int streams = 0;
      for (int k = 0; k < 100; ++k) {
        auto s = co_await l->Accept();
        if (!s) {
          EXPECT_TRUE(s.error().Is(core::NetClosed())) << s.error().Message();
          co_return streams;
        }
        ++streams;
      }
      co_return streams;
    };
    auto accept_loop = asio::co_spawn(rt.Executor(), accept_body(), asio::use_future);
    for (int k = 0; k < 3; ++k) {
      dials.push_back(
          asio::co_spawn(rt.Executor(), dialer.DialContext(core::Background(), "tcp", addr), asio::use_future));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
    std::thread([&] { l->Close(); }).join();
    ASSERT_EQ(accept_loop.wait_for(2s), std::future_status::ready);
    EXPECT_LE(accept_loop.get(), 3);
    for (auto& d : dials) ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(FdsSettleAt(before), before);
}

}  // namespace
}  // namespace zanthera::net

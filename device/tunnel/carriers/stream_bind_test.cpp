#include "device/tunnel/carriers/stream_bind.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "platform/net/errors.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/test_util.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/testing/memory_network.h"
#include "platform/wireguard/testing/memory_tun.h"
#include "platform/wireguard/testing/test_pair.h"
#include "platform/wireguard/uapi.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using platform::wireguard::EndpointPtr;
using testutil::Listener;

using net::testsupport::Await;
using testutil::Frame;
using testutil::ReceiveOne;

std::unique_ptr<net::Stream> MustDial(net::Runtime& rt, const std::string& addr) {
  net::Dialer dialer(rt.Executor());
  auto s = Await(rt, dialer.DialContext(core::Background(), "tcp", addr));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

TEST(WGStreamFrame, WriteSizes) {
  net::Runtime rt(2);
  struct Case {
    size_t size;
    bool ok;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2048, true}, Case{2049, false}}) {
    SCOPED_TRACE(c.size);
    Listener l;
    auto s = MustDial(rt, l.Addr());
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> packet(c.size, 0xab);
    auto w = Await(rt, WriteWGFrame(*s, packet));
    s->Close();
    const std::string wire = testutil::ReadN(peer, c.size + 2);
    ::close(peer);
    if (c.ok) {
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ(wire, Frame(std::string(c.size, '\xab')));
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), "wgstream: frame of 2049 bytes exceeds the maximum");
      EXPECT_EQ(wire, "");
    }
  }
}

TEST(WGStreamFrame, ReadCases) {
  net::Runtime rt(2);
  struct Case {
    const char* name;
    std::string wire;  // what the peer sends before it closes
    size_t buffer;
    std::vector<std::string> frames;  // read back in order
    std::string error;                // then this failure
  };
  const std::vector<Case> cases = {
      {"empty frame", Frame(""), 64, {""}, "EOF"},
      {"two frames", Frame("abc") + Frame("de"), 64, {"abc", "de"}, "EOF"},
      {"2048 bytes", Frame(std::string(2048, 'x')), 4096, {std::string(2048, 'x')}, "EOF"},
      {"a frame longer than the buffer", Frame("abcdef"), 5, {}, "wgstream: frame of 6 bytes exceeds the read buffer"},
      {"a frame as long as the buffer", Frame("abcde"), 5, {"abcde"}, "EOF"},
      {"nothing", "", 64, {}, "EOF"},
      {"half a header", std::string("\x00", 1), 64, {}, "unexpected EOF"},
      {"a header, no packet", std::string("\x00\x03", 2), 64, {}, "EOF"},
      {"a truncated packet",
       std::string("\x00\x03"
                   "ab",
                   4),
       64,
       {},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    auto s = MustDial(rt, l.Addr());
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    testutil::WriteAll(peer, c.wire);
    ::close(peer);
    WGFrameReader reader(*s);
    std::vector<uint8_t> buf(c.buffer);
    for (const auto& want : c.frames) {
      auto n = Await(rt, ReadWGFrame(reader, buf));
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), want);
    }
    auto end = Await(rt, ReadWGFrame(reader, buf));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Message(), c.error);
  }
}

TEST(WGStreamEndpoint, TextAndBytes) {
  WGStreamBind bind("x", [](core::Context) -> asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> {
    co_return core::Fail("unused");
  });
  auto v4 = bind.ParseEndpoint("192.0.2.1:443");
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->DstToString(), "192.0.2.1:443");
  EXPECT_EQ((*v4)->DstToBytes(), (std::vector<uint8_t>{192, 0, 2, 1, 0xbb, 0x01}));
  EXPECT_EQ((*v4)->SrcToString(), "");
  auto v6 = bind.ParseEndpoint("[2001:db8::1]:8443");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->DstToString(), "[2001:db8::1]:8443");
  EXPECT_EQ((*v6)->DstToBytes().size(), 18u);
  for (const char* bad : {"example.com:443", "192.0.2.1", "2001:db8::1:443", "[192.0.2.1]:443", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bind.ParseEndpoint(bad));
  }
}

// A dialer whose dials the test scripts: each dial may wait for the test,
// fail, or connect to a loopback listener.
struct Script {
  std::mutex mu;
  int dials = 0;                      // guarded by mu
  std::vector<core::MonoTime> times;  // guarded by mu
  std::function<void(int)> hold;      // runs first, on the runtime's thread
  std::function<bool(int)> fail = [](int) { return false; };
  std::string addr;
  net::Runtime* rt = nullptr;
  bool hideSocket = false;  // the streams answer no kernel socket, as a TLS stream would

  int Dials() {
    std::lock_guard l(mu);
    return dials;
  }
};

// A TCP stream whose socket is not to be reached: its bytes go through
// ReadSome and Write only.
class NoKernelSocket final : public net::ForwardingStream {
 public:
  explicit NoKernelSocket(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }

 private:
  std::unique_ptr<net::Stream> s_;
};

WGStreamDialer ScriptedDialer(std::shared_ptr<Script> sc) {
  return [sc](core::Context ctx) -> asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> {
    int n;
    {
      std::lock_guard l(sc->mu);
      n = ++sc->dials;
      sc->times.push_back(core::MonoNow());
    }
    if (sc->fail(n)) co_return core::Fail("dial tcp " + sc->addr + ": connect: connection refused");
    net::Dialer d(sc->rt->Executor());
    auto s = co_await d.DialContext(ctx, "tcp", sc->addr);
    // Held after connecting: a late dial returns its connection regardless.
    if (sc->hold) sc->hold(n);
    if (s && sc->hideSocket) co_return std::unique_ptr<net::Stream>(new NoKernelSocket(std::move(*s)));
    co_return s;
  };
}

class StreamBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc_->addr = l_.Addr();
    sc_->rt = &rt_;
  }
  std::unique_ptr<WGStreamBind> NewBind() {
    auto b = std::make_unique<WGStreamBind>(l_.Addr(), ScriptedDialer(sc_), rt_.Executor());
    b->Dials().describe("wg_tls", l_.Addr());
    return b;
  }
  static core::Result<void> SendOne(WGStreamBind& b, const std::string& packet) {
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    std::span<const std::span<const uint8_t>> bufs(&p, 1);
    return b.Send(bufs, nullptr);
  }
  net::Runtime rt_{4};
  Listener l_;
  std::shared_ptr<Script> sc_ = std::make_shared<Script>();
};

// However many sends arrive while the dial runs, one dial is made, and they
// all fail at once; the newest of them go out when the session comes up,
// before any frame sent after it.
TEST_F(StreamBindTest, SendsDuringADialCauseOneDial) {
  std::promise<void> release;
  auto released = release.get_future().share();
  sc_->hold = [released](int) { released.wait_for(5s); };
  auto bind = NewBind();
  std::vector<std::thread> senders;
  std::atomic<int> connecting{0};
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = SendOne(*bind, "x");
        if (!r && r.error().Message() == "wgstream: carrier is still connecting") ++connecting;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(connecting.load(), 80);
  release.set_value();
  ASSERT_TRUE(testsupport::WaitFor([&] { return bind->activeSessionGeneration().second; }));
  EXPECT_EQ(sc_->Dials(), 1);
  EXPECT_EQ(bind->activeSessionGeneration(), (std::pair<uint64_t, bool>{1, true}));
  int peer = l_.Accept();
  ASSERT_GE(peer, 0);
  const std::string held = Frame("x") + Frame("x") + Frame("x") + Frame("x");
  EXPECT_EQ(testutil::ReadN(peer, held.size()), held);
  ASSERT_TRUE(SendOne(*bind, "hello"));
  EXPECT_EQ(testutil::ReadN(peer, 7), Frame("hello"));
  ::close(peer);
}

TEST_F(StreamBindTest, SendOnAClosedBindStartsNoDial) {
  auto bind = NewBind();
  ASSERT_TRUE(bind->Close());
  auto r = SendOne(*bind, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wgstream: carrier is still connecting");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sc_->Dials(), 0);
}

// A dial that returns a connection after its 10 s limit counts as failed
// and its connection is closed.
TEST_F(StreamBindTest, LateDialFailsWithDeadline) {
  core::FakeClock clock;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch connected(1);
  sc_->hold = [released, &connected](int) {
    connected.count_down();  // the connection is up; its dial outlives its limit
    released.wait_for(5s);
  };
  auto bind = NewBind();
  std::future<core::Result<void>> prepared =
      std::async(std::launch::async, [&] { return bind->Prepare(core::Background()); });
  connected.wait();
  clock.Advance(10s);
  release.set_value();
  ASSERT_EQ(prepared.wait_for(5s), std::future_status::ready);
  auto r = prepared.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  auto d = bind->dialReport("route");
  EXPECT_EQ(d.last_error, "context deadline exceeded");
  EXPECT_EQ(d.failures, 1);
  EXPECT_FALSE(bind->activeSessionGeneration().second);
  int peer = l_.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(testutil::PeerClosed(peer));
  ::close(peer);
}

// The receive loop backs off 1, 2, 4, 8, 8, 8 s between failed dials, and
// starts at 1 s again after a frame; a run of identical failures is logged
// once, the recovery once.
TEST_F(StreamBindTest, ReceiveBacksOffAndLogsOnce) {
  core::FakeClock clock;
  testutil::LogCapture log;
  sc_->fail = [](int n) { return n <= 6 || n == 8; };
  auto bind = NewBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->receivers.size(), 1u);
  EXPECT_EQ(opened->port, 0);
  auto recv = opened->receivers[0];

  std::atomic<bool> got_frame{false};
  std::thread peer_thread([&] {
    int peer = l_.Accept(20s);
    if (peer < 0) return;
    testutil::WriteAll(peer, Frame("pkt"));
    ::close(peer);
  });
  std::thread reader([&] {
    auto first = ReceiveOne(recv);
    got_frame = first.n && *first.n == 1 && first.packet == "pkt" && first.from == l_.Addr();
    ReceiveOne(recv);  // ends with the Close below
  });
  // Step the clock a second at a time until the ninth dial.
  for (int i = 0; i < 60 && sc_->Dials() < 9; ++i) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(bind->Close());
  reader.join();
  peer_thread.join();
  EXPECT_TRUE(got_frame.load());

  std::vector<int64_t> gaps;
  {
    std::lock_guard l(sc_->mu);
    for (size_t i = 1; i < sc_->times.size() && i < 9; ++i)
      gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(sc_->times[i] - sc_->times[i - 1]).count());
  }
  // Dial 7 succeeds, its session delivers the frame and then ends: 1 s.
  // Dial 8 fails: 2 s.
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 8, 8, 1, 2}));

  int failed_lines = 0, connected_lines = 0;
  for (const auto& line : log.Lines()) {
    failed_lines += line.find("dial failed") != std::string::npos;
    connected_lines += line == "carrier wg_tls " + l_.Addr() + ": connected after 6 failed attempts";
  }
  EXPECT_EQ(failed_lines, 2);  // attempt 1, then attempt 1 again after the success
  EXPECT_EQ(connected_lines, 1);
}

TEST_F(StreamBindTest, CloseEndsReceiveAndOpenRestores) {
  auto bind = NewBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  auto recv = opened->receivers[0];
  int peer = -1;
  auto reading = std::async(std::launch::async, [&] { return ReceiveOne(recv); });
  peer = l_.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return bind->activeSessionGeneration().second; }));
  ASSERT_TRUE(bind->Close());
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r.n);
  EXPECT_TRUE(r.n.error().Is(core::NetClosed()));
  EXPECT_TRUE(testutil::PeerClosed(peer));
  ::close(peer);
  // Closed: receive returns at once.
  EXPECT_TRUE(ReceiveOne(recv).n.error().Is(core::NetClosed()));

  auto again = bind->Open(0);
  ASSERT_TRUE(again);
  auto recv2 = again->receivers[0];
  auto reading2 = std::async(std::launch::async, [&] { return ReceiveOne(recv2); });
  peer = l_.Accept();
  ASSERT_GE(peer, 0);
  testutil::WriteAll(peer, Frame("again"));
  ASSERT_EQ(reading2.wait_for(5s), std::future_status::ready);
  auto r2 = reading2.get();
  ASSERT_TRUE(r2.n);
  EXPECT_EQ(r2.packet, "again");
  EXPECT_EQ(bind->SessionGeneration(), 2u);  // generations continue
  ::close(peer);
  (void)bind->Close();
}

// Over a kernel socket the receiving and sending threads move the frames
// themselves; over any other stream the runtime's tasks do. Either way the
// frames go both ways whole, and a silent peer ends the session at the
// read timeout, after which the next session carries on.
TEST_F(StreamBindTest, BothPathsCarryFramesAndKeepTheReadTimeout) {
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "no kernel socket" : "kernel socket");
    auto sc = std::make_shared<Script>();
    sc->addr = l_.Addr();
    sc->rt = &rt_;
    sc->hideSocket = hide;
    WGStreamBind bind(l_.Addr(), ScriptedDialer(sc), rt_.Executor());
    bind.SetReadTimeout(1s);
    auto opened = bind.Open(0);
    ASSERT_TRUE(opened);
    const auto recv = opened->receivers.at(0);
    ASSERT_TRUE(bind.Prepare(core::Background()));
    int peer = l_.Accept();
    ASSERT_GE(peer, 0);
    for (const std::string& p : {std::string("ping"), std::string(1420, 'p')}) {
      ASSERT_TRUE(SendOne(bind, p));
      EXPECT_EQ(testutil::ReadN(peer, p.size() + 2), Frame(p));
      testutil::WriteAll(peer, Frame("re:" + p));
      auto r = ReceiveOne(recv);
      ASSERT_TRUE(r.n) << r.n.error().Message();
      EXPECT_EQ(r.packet, "re:" + p);
    }
    // Nothing more from this peer: the read times out, the session goes
    // and a new one is dialled for the receive that waits.
    auto next = std::async(std::launch::async, [&] { return ReceiveOne(recv); });
    int again = l_.Accept(15s);
    ASSERT_GE(again, 0) << "the session was not dialled anew";
    EXPECT_TRUE(testutil::PeerClosed(peer));
    testutil::WriteAll(again, Frame("after"));
    auto r = next.get();
    ASSERT_TRUE(r.n) << r.n.error().Message();
    EXPECT_EQ(r.packet, "after");
    EXPECT_EQ(sc->Dials(), 2);
    (void)bind.Close();
    ::close(peer);
    ::close(again);
  }
}

TEST_F(StreamBindTest, RebindUnderlayWithoutSessionMarksStalled) {
  core::FakeClock clock;
  auto bind = NewBind();
  bind->RebindUnderlay();
  auto d = bind->dialReport("r");
  EXPECT_FALSE(d.connected);
  EXPECT_EQ(d.not_carrying_since_unix, core::UnixSeconds(clock.Wall()));
}

// Make-before-break replacement of the session.
TEST_F(StreamBindTest, RefreshSession) {
  struct Case {
    const char* name;
    bool session;             // a session is up first
    bool closed;              // the bind is closed first
    bool cancelled;           // the caller's context has ended
    bool drop_while_dialing;  // the session fails during the dial
    bool fail_dial;           // the replacement dial fails
    uint64_t before, after;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no session", false, false, false, false, false, 0, 0, "wgstream: no established carrier session to refresh"},
      {"closed", true, true, false, false, false, 0, 0, "use of closed network connection"},
      {"context ended", true, false, true, false, false, 0, 0, "context canceled"},
      {"replaced", true, false, false, false, false, 1, 2, ""},
      {"dial fails", true, false, false, false, true, 1, 1, "dial tcp ADDR: connect: connection refused"},
      {"session changed meanwhile", true, false, false, true, false, 1, 1,
       "wgstream: active carrier session changed while replacement was dialing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sc_ = std::make_shared<Script>();
    SetUp();
    auto bind = NewBind();
    int first_peer = -1;
    if (c.session) {
      ASSERT_TRUE(bind->Prepare(core::Background()));
      first_peer = l_.Accept();
      ASSERT_GE(first_peer, 0);
    }
    if (c.closed) {
      ASSERT_TRUE(bind->Close());
    }
    if (c.fail_dial) sc_->fail = [](int n) { return n == 2; };
    std::atomic<bool> dropped{false};
    std::thread reader;
    if (c.drop_while_dialing) {
      // The receive loop reads the session; its peer ends it while the
      // replacement dials.
      auto opened = bind->Open(0);
      ASSERT_TRUE(opened);
      reader = std::thread([recv = opened->receivers[0]]() mutable {
        for (int i = 0; i < 5; ++i)
          if (auto r = ReceiveOne(recv); !r.n && r.n.error().Is(core::NetClosed())) return;
      });
      auto* b = bind.get();
      sc_->hold = [b, &dropped, &first_peer](int n) {
        if (n != 2) return;
        ::shutdown(first_peer, SHUT_RDWR);
        dropped = testsupport::WaitFor([&] { return !b->activeSessionGeneration().second; });
      };
    }
    auto [ctx, cancel] = core::WithCancel(core::Background());
    if (c.cancelled) cancel();
    auto r = bind->RefreshSession(ctx);
    cancel();
    EXPECT_EQ(r.before, c.before);
    EXPECT_EQ(r.after, c.after);
    std::string want = c.error;
    if (auto at = want.find("ADDR"); at != std::string::npos) want.replace(at, 4, l_.Addr());
    EXPECT_EQ(r.error ? r.error->Message() : "", want);
    if (c.name == std::string("replaced")) {
      // The old session is closed after the swap; frames use the new one.
      int second_peer = l_.Accept();
      ASSERT_GE(second_peer, 0);
      EXPECT_TRUE(testutil::PeerClosed(first_peer));
      ASSERT_TRUE(SendOne(*bind, "new"));
      EXPECT_EQ(testutil::ReadN(second_peer, 5), Frame("new"));
      ::close(second_peer);
    }
    if (c.drop_while_dialing) {
      EXPECT_TRUE(dropped.load());
      int second_peer = l_.Accept();
      ASSERT_GE(second_peer, 0);
      EXPECT_TRUE(testutil::PeerClosed(second_peer));  // the replacement was closed
      ::close(second_peer);
      (void)bind->Close();
      reader.join();
    }
    if (first_peer >= 0) ::close(first_peer);
  }
}

TEST_F(StreamBindTest, SecondRefreshWhileOneDialsIsRefused) {
  auto bind = NewBind();
  ASSERT_TRUE(bind->Prepare(core::Background()));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch in_dial(1);
  sc_->hold = [&, released](int n) {
    if (n != 2) return;
    in_dial.count_down();
    released.wait_for(5s);
  };
  auto first = std::async(std::launch::async, [&] { return bind->RefreshSession(core::Background()); });
  in_dial.wait();
  auto second = bind->RefreshSession(core::Background());
  EXPECT_EQ(second.before, 1u);
  EXPECT_EQ(second.after, 1u);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Message(), "wgstream: carrier session refresh is already in progress");
  release.set_value();
  auto r = first.get();
  EXPECT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.after, 2u);
}

// A peer that stops reading: the write blocks until its 10 s limit, then the
// session is dropped; a refresh meanwhile gives up with its own context
// instead of waiting for the stuck write.
TEST_F(StreamBindTest, StalledWriteTimesOutAndRefreshWaitEndsWithContext) {
  auto bind = NewBind();
  ASSERT_TRUE(bind->Prepare(core::Background()));
  int peer = l_.Accept();
  ASSERT_GE(peer, 0);
  int small = 4096;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto writer = std::async(std::launch::async, [&]() -> core::Result<void> {
    const std::string packet(2048, 'w');
    for (int i = 0; i < 100000; ++i) {
      auto r = SendOne(*bind, packet);
      if (!r) return r;
    }
    return core::Ok();
  });
  // Wait until the writer is stuck (the socket buffers are full).
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(writer.wait_for(0s), std::future_status::timeout) << "the writer never blocked";
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 500ms);
  auto refresh = bind->RefreshSession(ctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(refresh.error);
  EXPECT_EQ(refresh.error->Message(), "context deadline exceeded");
  ASSERT_EQ(writer.wait_for(15s), std::future_status::ready);
  auto w = writer.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(net::Timeout())) << w.error().Message();
  EXPECT_FALSE(bind->activeSessionGeneration().second);
  ::close(peer);
}

// The receive function reads ahead of the device: frames the peer writes
// in one burst, more than the bind buffers, while nobody receives, and a
// frame split across writes all come out whole and in order; a stream that
// ends inside a frame gives the frames before it, never the cut one, and
// the session is dialled anew.
TEST_F(StreamBindTest, ReceiveReadsAheadWholeFramesInOrder) {
  auto bind = NewBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  const auto recv = opened->receivers.at(0);
  ASSERT_TRUE(bind->Prepare(core::Background()));
  int peer = l_.Accept();
  ASSERT_GE(peer, 0);
  std::vector<std::string> packets;
  std::string burst;
  for (int i = 0; i < 600; ++i) {
    std::string p = std::to_string(i) + ":";
    p.resize(p.size() + size_t(i * 397 % 2040), char('a' + i % 26));
    burst += Frame(p);
    packets.push_back(std::move(p));
  }
  ASSERT_GT(burst.size(), size_t(512 * 1024));
  std::thread writer([&] { testutil::WriteAll(peer, burst); });
  std::this_thread::sleep_for(300ms);  // nobody receives meanwhile
  for (size_t i = 0; i < packets.size(); ++i) {
    auto r = ReceiveOne(recv);
    ASSERT_TRUE(r.n) << "frame " << i << ": " << r.n.error().Message();
    ASSERT_EQ(r.packet, packets[i]) << "frame " << i;
  }
  writer.join();
  const std::string split = Frame("split across writes");
  auto later = std::async(std::launch::async, [&] { return ReceiveOne(recv); });
  testutil::WriteAll(peer, split.substr(0, 1));
  std::this_thread::sleep_for(50ms);
  testutil::WriteAll(peer, split.substr(1, 9));
  std::this_thread::sleep_for(50ms);
  testutil::WriteAll(peer, split.substr(10));
  auto r = later.get();
  ASSERT_TRUE(r.n) << r.n.error().Message();
  EXPECT_EQ(r.packet, "split across writes");
  // A whole frame, then a cut one, then the end.
  testutil::WriteAll(peer, Frame("last whole") + Frame("cut off").substr(0, 5));
  ::close(peer);
  r = ReceiveOne(recv);
  ASSERT_TRUE(r.n) << r.n.error().Message();
  EXPECT_EQ(r.packet, "last whole");
  auto next = std::async(std::launch::async, [&] { return ReceiveOne(recv); });
  int again = l_.Accept(15s);
  ASSERT_GE(again, 0) << "the session was not dialled anew";
  testutil::WriteAll(again, Frame("new session"));
  r = next.get();
  ASSERT_TRUE(r.n) << r.n.error().Message();
  EXPECT_EQ(r.packet, "new session");
  EXPECT_EQ(sc_->Dials(), 2);
  (void)bind->Close();
  ::close(again);
}

namespace wg = platform::wireguard;

// Carries frames between one accepted stream and a memory bind ("relay:9"),
// both ways, so that a device over a stream carrier reaches a device on a
// MemoryNetwork.
class FrameRelay {
 public:
  FrameRelay(const std::shared_ptr<wg::MemoryNetwork>& net, const std::string& to) : bind_(net->NewBind("relay")) {
    auto opened = bind_->Open(9);
    EXPECT_TRUE(opened.has_value());
    if (opened) receive_ = opened->receivers.at(0);
    auto ep = bind_->ParseEndpoint(to);
    EXPECT_TRUE(ep.has_value());
    if (ep) to_ = *ep;
  }
  ~FrameRelay() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    (void)bind_->Close();
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void Serve(int fd) {
    fd_ = fd;
    up_ = std::thread([this] {
      for (;;) {
        uint8_t header[2];
        if (!ReadAll(header, 2)) return;
        std::vector<uint8_t> packet((size_t(header[0]) << 8) | header[1]);
        if (!ReadAll(packet.data(), packet.size())) return;
        std::span<const uint8_t> one(packet);
        (void)bind_->Send(std::span<const std::span<const uint8_t>>(&one, 1), to_);
      }
    });
    down_ = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        std::span<uint8_t> b(buf);
        size_t size = 0;
        wg::EndpointPtr from;
        auto n = receive_(std::span(&b, 1), std::span(&size, 1), std::span(&from, 1));
        if (!n) return;
        if (*n == 0) continue;
        const std::string frame = Frame(std::string(buf.begin(), buf.begin() + long(size)));
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return;
      }
    });
  }

 private:
  bool ReadAll(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, out + got, n - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }

  std::shared_ptr<wg::Bind> bind_;
  wg::ReceiveFunc receive_;
  wg::EndpointPtr to_;
  int fd_ = -1;
  std::thread up_, down_;
};

class TestStreamCarrier final : public StreamCarrierBase {
 public:
  using StreamCarrierBase::StreamCarrierBase;
  core::Result<void> UpdateConfig(const WGTLSConfig&) override { return core::Ok(); }
};

// A device whose carrier is still dialling when its first handshake
// initiation goes out: the carrier keeps that packet and sends it once the
// session is up, so the handshake completes without the device's retransmit.
// The clock stands still, so that retransmit never comes and only the kept
// packet can complete the handshake.
TEST(WGStreamDevice, HandshakeSentDuringTheFirstDialCompletes) {
  core::FakeClock clock;
  net::Runtime rt(2);
  Listener listener;
  auto sc = std::make_shared<Script>();
  sc->addr = listener.Addr();
  sc->rt = &rt;
  // The carrier's first dial takes a second.
  sc->hold = [](int) { std::this_thread::sleep_for(1s); };

  auto net = wg::MemoryNetwork::Create();
  auto tun_a = std::make_shared<wg::MemoryTun>("a", 1420);
  auto tun_b = std::make_shared<wg::MemoryTun>("b", 1420);
  const wg::Key key_a = wg::GeneratePrivateKey(), key_b = wg::GeneratePrivateKey();
  std::mutex log_mu;
  std::vector<std::string> log;
  auto logger = [&](std::string who) {
    auto sink = [&, who](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.push_back(who + ": " + std::string(line));
    };
    return wg::Logger{sink, sink};
  };
  auto carrier = std::make_shared<TestStreamCarrier>(listener.Addr(), ScriptedDialer(sc));
  auto a = wg::Device::Create(tun_a, carrier, logger("a"));
  auto b = wg::Device::Create(tun_b, net->NewBind("b"), logger("b"));
  ASSERT_TRUE(a->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.0.0.2/32\n",
                                    wg::KeyToHex(key_a), wg::KeyToHex(wg::PublicKeyOf(key_b)), listener.Addr())));
  ASSERT_TRUE(b->IpcSet(fmt::format("private_key={}\nlisten_port=2\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                                    wg::KeyToHex(key_b), wg::KeyToHex(wg::PublicKeyOf(key_a)))));
  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(b->Up());

  FrameRelay relay(net, "b:2");
  tun_a->InjectOutbound(wg::testutil::Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "first"));
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  relay.Serve(fd);

  auto got = tun_b->TakeInbound(10s);
  ASSERT_TRUE(got.has_value()) << "no packet reached b; the log:\n"
                               << [&] {
                                    std::lock_guard lock(log_mu);
                                    return fmt::format("{}", fmt::join(log, "\n"));
                                  }();
  EXPECT_EQ(wg::testutil::PayloadOf(*got), "first");
  EXPECT_EQ(sc->Dials(), 1);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace zanthera::zantheraclient

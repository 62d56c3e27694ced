/*
 * Runs the exit server in-process on a two-thread runtime and talks to it as a SOCKS5 client
 * would, over blocking loopback sockets. A test hands StartWith a dialer, either one that really
 * connects or one that fails or hangs on demand, then sends handshake bytes and compares the exact
 * bytes that come back. The echo and responder helpers are the destinations and run as coroutines
 * on the same runtime. Server counters, flow records and dialer fields are touched by runtime
 * threads while the test thread reads them, so they are atomics, sit behind a mutex, or are polled
 * with WaitFor.
 */
#include "device/exit/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/log.h"
#include "core/os_error.h"
#include "device/exit/dial_failure.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/listener.h"
#include "testing/support/wait.h"

namespace zanthera::clientexit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Dials for real, over loopback.
class DirectDialer final : public Dialer {
 public:
  explicit DirectDialer(asio::any_io_executor ex) : dialer_(ex) {}
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string address,
                                                                      std::string) override {
    ++tcp_dials;
    co_return co_await dialer_.DialContext(ctx, "tcp", address);
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx, std::string address,
                                                                          std::string source) override {
    {
      // Runtime threads append here while the test thread reads. The lock sits in its own block so
      // that it is released before co_await, since a coroutine may resume on another thread.
      std::lock_guard lock(mu);
      udp_dials.push_back(address);
      sources.push_back(source);
    }
    co_return co_await dialer_.DialUDP(ctx, "udp", address);
  }
  std::atomic<int> tcp_dials{0};
  std::mutex mu;
  std::vector<std::string> udp_dials, sources;

 private:
  net::Dialer dialer_;
};

// Fails every dial with a given error, or waits for its context.
class ScriptedDialer final : public Dialer {
 public:
  explicit ScriptedDialer(asio::any_io_executor ex) : ex_(ex) {}
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string,
                                                                      std::string) override {
    ++dials;
    // With `hang` unset the dial fails at once, so a test sees the server's handling of `error`
    // with no network involved.
    if (!hang) co_return core::Fail(error);
    asio::steady_timer t(ex_);
    // Polls the context every 5 ms, so a cancelled dial ends within about that time instead of
    // blocking the server's shutdown.
    while (!ctx.Done()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Returns the context's own error, wrapped, so the server can tell a cancelled dial from a
    // failed one.
    co_return core::Fail(core::Wrap(*ctx.Err(), "dial"));
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context, std::string,
                                                                          std::string) override {
    co_return core::Fail(error);
  }
  // Set `error` and `hang` before StartWith: runtime threads read them without a lock once a
  // client connects.
  core::Err error{"unset"};
  bool hang = false;
  std::atomic<int> dials{0};

 private:
  asio::any_io_executor ex_;
};

// Two hex digits make one byte, so "050100" becomes three bytes. Bad input fails the test but does
// not stop it.
std::string Unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(core::HexDecode(hex, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) << hex;
  return out;
}
std::string Hex(std::string_view s) {
  return core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A blocking client socket with a bounded wait on every read.
class RawClient {
 public:
  // Uses just the port of `server`; the address is always loopback. A failed connect is kept for
  // Connected() instead of failing here.
  explicit RawClient(const net::AddrPort& server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // kill the test process. ASSERT_EQ returns from Send alone, so the calling test carries on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `n` bytes came, the peer closed, or `wait` passed.
  std::string Read(size_t n, std::chrono::milliseconds wait = 3s) {
    std::string out;
    // One deadline covers the whole call, so a peer that trickles bytes cannot stretch the wait
    // beyond `wait`.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      // Never takes more than was asked for; later bytes stay in the socket for the next Read.
      // That lets a test read the 12 handshake bytes first and the relayed data after.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // An orderly end (0) and an error such as a reset (-1) both count as closed. A timeout
      // leaves `closed_` alone.
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server closed the connection within `wait`.
  bool ClosedByPeer(std::chrono::milliseconds wait = 3s) {
    // Reads and discards up to 1 MiB to get to the end of the stream. `closed_` also keeps the
    // result of an earlier Read that already saw the close.
    Read(1 << 20, wait);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// SOCKS5 greeting: version 5, one method offered, method 0 (no authentication).
const std::string kHello = Unhex("050100");
std::string Connect4(uint16_t port) {
  return Unhex("050100017f000001") + std::string{char(port >> 8), char(port & 0xff)};
}

// A loopback TCP echo server on the test's own runtime.
class Echo {
 public:
  explicit Echo(net::Runtime& rt) {
    // Port 0 lets the kernel pick a free port, which Port() then reports, so parallel test runs do
    // not collide.
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::shared_ptr<net::Listener>(std::move(*l));
    // The coroutine holds its own reference to the listener, because it can still be running when
    // the Echo object is gone.
    asio::co_spawn(rt.Executor(), Loop(l_), asio::detached);
  }
  ~Echo() { l_->Close(); }
  uint16_t Port() const { return l_->Addr().port; }

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<net::Stream> s) {
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      // Leaves the loop at the client's end of stream but then half-closes, so bytes already
      // echoed still reach the other side ahead of the end.
      if (!n || *n == 0) break;
      if (!co_await s->Write(std::span(buf).first(*n))) break;
    }
    (void)co_await s->CloseWrite();
  }
  static asio::awaitable<void> Loop(std::shared_ptr<net::Listener> l) {
    for (;;) {
      auto s = co_await l->Accept();
      if (!s) co_return;
      std::shared_ptr<net::Stream> conn(std::move(*s));
      // Each connection gets its own coroutine, so a slow one does not hold up the next Accept.
      asio::co_spawn(co_await asio::this_coro::executor, Serve(conn), asio::detached);
    }
  }
  std::shared_ptr<net::Listener> l_;
};

class ExitServer : public ::testing::Test {
 protected:
  // Starts a server on a port it reports in `addr`. The ASSERT returns from this helper alone, so
  // after a failed start the test goes on with the old `addr`.
  void StartWith(std::shared_ptr<Dialer> d, ServerOptions opt = {}) {
    server = std::make_unique<Server>(rt.Executor(), core::Background(), std::move(d), &signal, opt);
    auto a = server->Start();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    addr = *a;
  }
  // Members are destroyed in reverse order: the server goes first, then the signal it holds a
  // pointer to, and the runtime whose executor it uses last. Keep `rt` and `signal` above
  // `server`.
  net::Runtime rt{2};
  core::Wakeup signal;
  std::unique_ptr<Server> server;
  net::AddrPort addr;
};

TEST_F(ExitServer, RawGreetingsAndRequests) {
  StartWith(std::make_shared<DirectDialer>(rt.Executor()));
  // Each case sends its bytes in one go and expects an exact answer followed by a close. A broken
  // greeting gets no bytes back, a greeting with no usable method gets 05ff, and a bad request
  // gets the greeting's 0500 and then a 10-byte error reply.
  struct Case {
    const char* name;
    std::string send;
    std::string want;  // exact bytes before the close
  };
  // Reply 8 is "address type not supported" and reply 7 "command not supported". The address and
  // port that follow are zeros, since nothing was bound.
  const std::string rep8 = Unhex("05080001000000000000"), rep7 = Unhex("05070001000000000000");
  const Case cases[] = {
      {"only user/password offered", Unhex("050102"), Unhex("05ff")},
      {"zero methods", Unhex("0500"), ""},
      {"version 4", Unhex("040100"), ""},
      {"port zero", kHello + Unhex("050100017f0000010000"), Unhex("0500") + rep8},
      {"address type 2", kHello + Unhex("050100027f0000010050"), Unhex("0500") + rep8},
      {"bind", kHello + Unhex("050200017f0000010050"), Unhex("0500") + rep7},
      {"bad request version", kHello + Unhex("040100017f0000010050"), Unhex("0500") + rep8},
  };
  for (const auto& c : cases) {
    RawClient cl(addr);
    ASSERT_TRUE(cl.Connected());
    cl.Send(c.send);
    // Asks for 64 bytes, more than the 12 of the longest answer, so a stray extra byte would show
    // up in the comparison.
    EXPECT_EQ(Hex(cl.Read(64)), Hex(c.want)) << c.name;
    EXPECT_TRUE(cl.ClosedByPeer()) << c.name;
  }
  EXPECT_EQ(server->ProxyFlowTotals().Attempts, 0u) << "a refused handshake counted as a flow";
}

TEST_F(ExitServer, ConnectCarriesBytesBothWaysAndCountsThem) {
  Echo echo(rt);
  auto d = std::make_shared<DirectDialer>(rt.Executor());
  StartWith(d);
  RawClient cl(addr);
  // Greeting and request travel in one send, without waiting for the method answer. This works
  // because the server reads exactly the bytes each step needs and leaves the rest in the stream.
  cl.Send(kHello + Connect4(echo.Port()));
  // Twelve bytes: two for the chosen method and ten for the success reply with a zero IPv4 address
  // and port.
  EXPECT_EQ(Hex(cl.Read(12)),
            "0500"
            "05000001000000000000");
  cl.Send("ping through the exit");
  EXPECT_EQ(cl.Read(21), "ping through the exit");
  // Half-closing after the request still brings the rest of the answer.
  cl.Send("last words");
  cl.ShutdownWrite();
  EXPECT_EQ(cl.Read(10), "last words");
  EXPECT_TRUE(cl.ClosedByPeer());
  auto t = server->TrafficSnapshot();
  // 21 + 10 payload bytes each way, as the echo returns what it gets. The handshake bytes are not
  // counted.
  EXPECT_EQ(t.tx, 31u);
  EXPECT_EQ(t.rx, 31u);
  auto totals = server->ProxyFlowTotals();
  EXPECT_EQ(totals.Attempts, 1u);
  EXPECT_EQ(totals.Successes, 1u);
  // The client can see the close a moment before the server gives the slot back, so this polls.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server->Active() == 0; }));
}

TEST_F(ExitServer, DialFailuresAnswerAndRecord) {
  // A closed port: reply 5 and one refused flow.
  {
    StartWith(std::make_shared<DirectDialer>(rt.Executor()));
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    // Listening and closing again yields a port that very likely has no listener, so the kernel
    // refuses the connect.
    const uint16_t closed_port = (*l)->Addr().port;
    (*l)->Close();
    RawClient cl(addr);
    cl.Send(kHello + Connect4(closed_port));
    EXPECT_EQ(Hex(cl.Read(12)),
              "0500"
              "05050001000000000000");
    auto snap = server->ProxyFlowSnapshot();
    EXPECT_EQ(snap.ConnectionRefused, 1u);
    EXPECT_EQ(snap.LastFailure, "connection_refused");
    // Stops this server before the cases below, each of which starts a fresh one, so LastFailure
    // cannot be left over from an earlier dial.
    server.reset();
  }
  struct Case {
    const char* name;
    core::Err error;
    const char* reply;
    const char* kind;
  };
  // The first two errors carry their own class, which sets reply and kind directly; the last two
  // must be classified from their errno. The kind "service_unavailable" is reported in the
  // snapshot as "unavailable".
  const Case cases[] = {
      {"exit destination timeout",
       core::Err::WithPayload("edge exit: destination connection timed out",
                              DialFailureClass{.socks_reply = 1, .kind = "destination_timeout"}),
       "05010001000000000000", "destination_timeout"},
      {"exit service unavailable",
       core::Err::WithPayload("edge exit: service unavailable",
                              DialFailureClass{.socks_reply = 1, .kind = "service_unavailable"}),
       "05010001000000000000", "unavailable"},
      {"timeout", core::ErrnoErr(ETIMEDOUT, "connect"), "05010001000000000000", "connection_timeout"},
      {"net unreachable", core::ErrnoErr(ENETUNREACH, "connect"), "05030001000000000000", "network_unreachable"},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<ScriptedDialer>(rt.Executor());
    // Wrapped as a dialer would do it, so the classification has to look through the wrapping to
    // the payload or errno.
    d->error = core::Wrap(c.error, "dial");
    StartWith(d);
    RawClient cl(addr);
    cl.Send(kHello + Connect4(443));
    EXPECT_EQ(Hex(cl.Read(12)), std::string("0500") + c.reply) << c.name;
    // Read without waiting, so the server must record the flow before it sends the reply.
    EXPECT_EQ(server->ProxyFlowSnapshot().LastFailure, c.kind) << c.name;
    server.reset();
  }
}

TEST_F(ExitServer, DialCancelledByCloseRecordsNothing) {
  auto d = std::make_shared<ScriptedDialer>(rt.Executor());
  d->hang = true;
  StartWith(d);
  RawClient cl(addr);
  cl.Send(kHello + Connect4(443));
  // Without this wait Close could run before the dial began, and the test would pass without
  // cancelling anything.
  ASSERT_TRUE(testsupport::WaitFor([&] { return d->dials.load() == 1; }));
  server->Close();
  EXPECT_TRUE(cl.ClosedByPeer());
  // A dial cut off by shutdown says nothing about the destination, so it counts neither as a
  // failure nor as an attempt.
  EXPECT_EQ(server->ProxyFlowTotals().Attempts, 0u);
  // Start again after Close serves again.
  auto again = server->Start();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->port, 0);
}

TEST_F(ExitServer, CapacityRejectionsAreLoggedAtPowersOfTwoAndAnswered) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink may run on a runtime thread, so it shares a mutex with the check below.
  auto old = core::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto d = std::make_shared<ScriptedDialer>(rt.Executor());
  d->hang = true;
  StartWith(d, ServerOptions{.max_conn = 2});
  std::vector<std::unique_ptr<RawClient>> held;
  // The clients stay in `held` because destroying one would close its socket and could free its
  // slot. Their dials hang, so both slots remain taken.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(addr));
    held.back()->Send(kHello + Connect4(443));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return d->dials.load() == 2; }));
  // Ten more: rejected, each completing its handshake, each told 1.
  for (int i = 0; i < 10; ++i) {
    RawClient cl(addr);
    cl.Send(kHello + Connect4(443));
    EXPECT_EQ(Hex(cl.Read(12)),
              "0500"
              "05010001000000000000")
        << i;
  }
  // Counts each rejection, including those that are not logged.
  EXPECT_EQ(server->CapacityRejected(), 10u);
  {
    std::lock_guard lock(mu);
    std::vector<std::string> want;
    // Ten rejections give four lines, for 1, 2, 4 and 8; the next would come at 16. A flood of
    // connections thus cannot flood the log.
    for (int r : {1, 2, 4, 8})
      want.push_back(fmt::format("client exit capacity exhausted: capacity=2 active=2 rejected={}", r));
    EXPECT_EQ(lines, want);
  }
  // The sink refers to the local `lines` and `mu`, so the old one must be back before they go out
  // of scope.
  core::SetLogSink(old);
  EXPECT_EQ(server->SetMaxConnections(3).error().Message(),
            "client exit: cannot change connection capacity while serving");
  // The server is still serving here, yet the error is about the value: the argument is checked
  // before the serving state.
  EXPECT_EQ(server->SetMaxConnections(0).error().Message(), "client exit: connection capacity must be positive");
  auto same = server->Start();
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, addr) << "Start while serving must return the same address";
}

TEST_F(ExitServer, BusyRejectionWorkerMeansCloseWithoutReply) {
  auto d = std::make_shared<ScriptedDialer>(rt.Executor());
  d->hang = true;
  // One slot and one rejection worker, so the second client is handled by the worker and the third
  // finds neither.
  StartWith(d, ServerOptions{.max_conn = 1, .rejection_workers = 1});
  RawClient holder(addr);
  holder.Send(kHello + Connect4(443));
  ASSERT_TRUE(testsupport::WaitFor([&] { return d->dials.load() == 1; }));
  RawClient slow(addr);  // takes the one rejection worker and says nothing
  // Wait until the slow client has been turned away, so that it is the one holding the worker when
  // the next connects.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server->CapacityRejected() == 1; }));
  RawClient dropped(addr);
  dropped.Send(kHello + Connect4(443));
  // The 1 s wait is shorter than the slow client's 2 s deadline, so the close seen here is not
  // caused by the worker becoming free.
  EXPECT_EQ(dropped.Read(12, 1s), "");
  EXPECT_TRUE(dropped.ClosedByPeer(1s));
  EXPECT_EQ(server->RejectionDropped(), 1u);
  // The slow one is closed at its 2 s deadline.
  EXPECT_TRUE(slow.ClosedByPeer(4s));
}

TEST_F(ExitServer, FlowEventsWindowAndSignal) {
  // The test's own clock, atomic because the server reads it from runtime threads. It stands still
  // until the test moves it, so real time spent on the loops does not matter.
  std::atomic<int64_t> now{1'700'000'000};
  auto d = std::make_shared<ScriptedDialer>(rt.Executor());
  d->error = core::ErrnoErr(ECONNREFUSED, "connect");
  StartWith(d, ServerOptions{.now = [&] { return core::FromUnixSeconds(now.load()); }});
  auto fail_once = [&] {
    RawClient cl(addr);
    cl.Send(kHello + Connect4(443));
    // Waiting for the full 12-byte reply makes the failures run one after another.
    ASSERT_EQ(cl.Read(12).size(), 12u);
  };
  // Ten failures in one 5-second bucket: one signal.
  for (int i = 0; i < 10; ++i) fail_once();
  // The first Wait uses up the one signal; the second must then run into its 200 ms timeout.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 1s);
  EXPECT_EQ(core::Wait(ctx, std::nullopt, &signal), core::Woke::kNotified);
  auto [ctx2, cancel2] = core::WithTimeout(core::Background(), 200ms);
  EXPECT_EQ(core::Wait(ctx2, std::nullopt, &signal), core::Woke::kDone) << "a second signal in the same bucket";
  // 2049 events keep the newest 2048; totals keep everything.
  for (int i = 0; i < 2039; ++i) fail_once();
  // 10 + 2039 = 2049 failures at the same clock reading. None has aged out, so the missing one was
  // dropped by the size cap.
  auto snap = server->ProxyFlowSnapshot();
  EXPECT_EQ(snap.Attempts, 2048u);
  EXPECT_EQ(server->ProxyFlowTotals().Attempts, 2049u);
  EXPECT_EQ(snap.WindowSeconds, 300);
  // 301 s later the window is empty; a fresh failure signals again.
  now += 301;
  // 301 s is just past the 300 s window, so taking a snapshot drops the old events without a new
  // dial being needed.
  EXPECT_EQ(server->ProxyFlowSnapshot().Attempts, 0u);
  // The clock has moved to a later bucket, so a single failure is enough for a new signal.
  fail_once();
  auto [ctx3, cancel3] = core::WithTimeout(core::Background(), 1s);
  EXPECT_EQ(core::Wait(ctx3, std::nullopt, &signal), core::Woke::kNotified);
  cancel();
  cancel2();
  cancel3();
}

// A loopback UDP echo on the test's runtime.
class UdpEcho {
 public:
  explicit UdpEcho(net::Runtime& rt) {
    auto pc = net::ListenPacket(rt.Executor(), "udp4", "127.0.0.1:0");
    EXPECT_TRUE(pc.has_value());
    pc_ = std::shared_ptr<net::PacketConn>(std::move(*pc));
    asio::co_spawn(rt.Executor(), Loop(pc_), asio::detached);
  }
  ~UdpEcho() { pc_->Close(); }
  uint16_t Port() const { return pc_->LocalAddr().port; }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<net::PacketConn> pc) {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      // The first failed read ends the loop; closing the socket in the destructor is what brings
      // that about.
      if (!d) co_return;
      const net::AddrPort to = d->from;
      (void)co_await pc->WriteTo(std::span(buf).first(d->n), to);
    }
  }
  std::shared_ptr<net::PacketConn> pc_;
};

// A plain UDP socket of the SOCKS client.
class UdpClient {
 public:
  // Binds to loopback with port 0, so the socket has one fixed source port from the start. The
  // relay ties the association to that port.
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpClient() { ::close(fd_); }
  void SendTo(uint16_t port, std::string_view bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(bytes.size()));
  }
  // One datagram, or "" after `wait`.
  std::string Recv(std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives "", the same as an empty datagram would, so tests send non-empty payloads.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

std::string UdpTo(uint16_t port, std::string_view payload, uint8_t frag = 0) {
  return std::string{0, 0, char(frag), 1, 127, 0, 0, 1, char(port >> 8), char(port & 0xff)} + std::string(payload);
}

class ExitUdp : public ExitServer {
 protected:
  // Opens an association; the relay's port, or 0.
  uint16_t Associate(RawClient& ctrl) {
    // Command 3 is UDP ASSOCIATE. The zero address and port mean the client does not say yet where
    // its datagrams will come from.
    ctrl.Send(kHello + Unhex("05030001000000000000"));
    const std::string got = ctrl.Read(12);
    if (got.size() != 12 || got.substr(0, 2) != Unhex("0500")) return 0;
    EXPECT_EQ(Hex(got.substr(2, 8)), "050000017f000001") << "the reply must name 127.0.0.1";
    // The casts to uint8_t matter: a plain char of 0x80 or more may be negative and would spoil
    // the port.
    return static_cast<uint16_t>((uint8_t(got[10]) << 8) | uint8_t(got[11]));
  }
};

TEST_F(ExitUdp, RelaysDatagramsAndDropsWhatItMust) {
  UdpEcho echo(rt), echo2(rt), echo3(rt);
  auto d = std::make_shared<DirectDialer>(rt.Executor());
  // Room for two targets, so that the third destination below goes over the limit.
  StartWith(d, ServerOptions{.max_udp = 2});
  RawClient ctrl(addr);
  const uint16_t relay = Associate(ctrl);
  ASSERT_NE(relay, 0);
  UdpClient client;
  client.SendTo(relay, UdpTo(echo.Port(), "query"));
  EXPECT_EQ(client.Recv(), UdpTo(echo.Port(), "query")) << "the answer must come back behind the target's address";
  // A fragment and a zero port are dropped; the association stays.
  client.SendTo(relay, UdpTo(echo.Port(), "fragment", 1));
  client.SendTo(relay, UdpTo(0, "port zero"));
  EXPECT_EQ(client.Recv(300ms), "");
  // The first datagram fixed the client's port: another port is ignored.
  UdpClient stranger;
  stranger.SendTo(relay, UdpTo(echo2.Port(), "from elsewhere"));
  EXPECT_EQ(stranger.Recv(300ms), "");
  {
    std::lock_guard lock(d->mu);
    // One dial in total: the fragment, the zero port and the stranger's datagram were dropped
    // before reaching the dialer.
    EXPECT_EQ(d->udp_dials.size(), 1u);
    ASSERT_FALSE(d->sources.empty());
    // The dialer is also told the source, a loopback address with a port.
    EXPECT_TRUE(d->sources[0].starts_with("127.0.0.1:")) << d->sources[0];
  }
  // Two targets at most: the third destination is dropped, the first flows.
  client.SendTo(relay, UdpTo(echo2.Port(), "second"));
  EXPECT_EQ(client.Recv(), UdpTo(echo2.Port(), "second"));
  client.SendTo(relay, UdpTo(echo3.Port(), "third"));
  EXPECT_EQ(client.Recv(300ms), "");
  client.SendTo(relay, UdpTo(echo.Port(), "again"));
  EXPECT_EQ(client.Recv(), UdpTo(echo.Port(), "again"));
  {
    std::lock_guard lock(d->mu);
    // The third destination was not dialed, and "again" went over the first target's open socket.
    EXPECT_EQ(d->udp_dials.size(), 2u);
  }
  // Counted once each write is done, which may be just after the answer.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server->TrafficSnapshot().tx == 5u + 6u + 5u; }))
      << server->TrafficSnapshot().tx;
  // "query", "second" and "again" make 16 bytes. Headers and dropped datagrams are left out of the
  // count.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server->TrafficSnapshot().rx == 5u + 6u + 5u; }))
      << server->TrafficSnapshot().rx;
  // Closing the control connection ends the association.
  ctrl.ShutdownWrite();
  EXPECT_TRUE(ctrl.ClosedByPeer());
  ASSERT_TRUE(testsupport::WaitFor([&] { return server->Active() == 0; }));
  // The relay must be gone along with the control connection, so this datagram gets no answer.
  client.SendTo(relay, UdpTo(echo.Port(), "after"));
  EXPECT_EQ(client.Recv(300ms), "");
}

TEST_F(ExitUdp, IdleTargetClosesAndTheNextDatagramDialsAgain) {
  UdpEcho echo(rt);
  auto d = std::make_shared<DirectDialer>(rt.Executor());
  StartWith(d, ServerOptions{.udp_idle = 300ms});
  RawClient ctrl(addr);
  const uint16_t relay = Associate(ctrl);
  ASSERT_NE(relay, 0);
  UdpClient client;
  client.SendTo(relay, UdpTo(echo.Port(), "one"));
  EXPECT_EQ(client.Recv(), UdpTo(echo.Port(), "one"));
  // More than twice the 300 ms idle limit, which leaves slack for a slow machine. The association
  // itself outlives the idle target, as the same relay port is used afterwards.
  std::this_thread::sleep_for(700ms);
  client.SendTo(relay, UdpTo(echo.Port(), "two"));
  EXPECT_EQ(client.Recv(), UdpTo(echo.Port(), "two"));
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->udp_dials.size(), 2u) << "an idle target must be closed and dialed anew";
  }
  // Each new dial to a target counts as a flow, so the redial adds a second success.
  EXPECT_EQ(server->ProxyFlowTotals().Successes, 2u);
}

TEST_F(ExitUdp, FailedTargetDialsAreRecorded) {
  auto d = std::make_shared<ScriptedDialer>(rt.Executor());
  d->error = core::ErrnoErr(EHOSTUNREACH, "connect");
  StartWith(d);
  RawClient ctrl(addr);
  const uint16_t relay = Associate(ctrl);
  ASSERT_NE(relay, 0);
  UdpClient client;
  client.SendTo(relay, UdpTo(53, "lost"));
  // A failed UDP dial sends nothing to the client, so the counter is the sign to wait for.
  ASSERT_TRUE(testsupport::WaitFor([&] { return server->ProxyFlowTotals().HostUnreachable == 1; }));
  EXPECT_EQ(client.Recv(200ms), "");
}

// A stream without half-close, as some carriers are.
class NoHalfClose final : public net::ForwardingStream {
 public:
  explicit NoHalfClose(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }  // nor a socket underneath
  // Fails without touching the inner stream, so the connection stays open in both directions.
  asio::awaitable<core::Result<void>> CloseWrite() override {
    co_return core::Fail("stream does not support TCP half-close");
  }

 private:
  std::unique_ptr<net::Stream> s_;
};

class NoHalfCloseDialer final : public Dialer {
 public:
  explicit NoHalfCloseDialer(asio::any_io_executor ex) : d_(ex) {}
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string address,
                                                                      std::string) override {
    auto s = co_await d_.DialContext(ctx, "tcp", address);
    if (!s) co_return core::Fail(s.error());
    // The connection is real; the wrapper takes away its half-close.
    co_return std::make_unique<NoHalfClose>(std::move(*s));
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context, std::string,
                                                                          std::string) override {
    co_return core::Fail("no UDP here");
  }

 private:
  net::Dialer d_;
};

// Answers the first bytes it reads, then a little later once more, then
// closes: a server that never waits for its client's end of stream.
class Responder {
 public:
  explicit Responder(net::Runtime& rt) {
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::shared_ptr<net::Listener>(std::move(*l));
    asio::co_spawn(rt.Executor(), Loop(l_), asio::detached);
  }
  ~Responder() { l_->Close(); }
  uint16_t Port() const { return l_->Addr().port; }

 private:
  static asio::awaitable<void> Loop(std::shared_ptr<net::Listener> l) {
    // Serves one connection and then stops accepting.
    auto s = co_await l->Accept();
    if (!s) co_return;
    std::vector<std::byte> buf(4096);
    auto n = co_await (*s)->ReadSome(buf);
    if (!n) co_return;
    const std::string first = "answer;";
    (void)co_await (*s)->Write(std::as_bytes(std::span(first)));
    // The pause lets the client's end of stream reach the exit between the two parts of the
    // answer, which is the moment the test is about.
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::string second = "more";
    (void)co_await (*s)->Write(std::as_bytes(std::span(second)));
    (*s)->Close();
  }
  std::shared_ptr<net::Listener> l_;
};

TEST_F(ExitServer, ClientHalfCloseOverAnUpstreamWithoutHalfCloseKeepsTheAnswer) {
  Responder upstream(rt);
  StartWith(std::make_shared<NoHalfCloseDialer>(rt.Executor()));
  RawClient cl(addr);
  cl.Send(kHello + Connect4(upstream.Port()));
  ASSERT_EQ(cl.Read(12).size(), 12u);
  cl.Send("request");
  cl.ShutdownWrite();  // as ncat and HTTP/1.0 clients do
  // 7 + 4 bytes. If the exit tore the connection down when CloseWrite failed, "more" would be
  // lost.
  EXPECT_EQ(cl.Read(11), "answer;more");
  EXPECT_TRUE(cl.ClosedByPeer());
}

}  // namespace
}  // namespace zanthera::clientexit

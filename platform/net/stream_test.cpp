#include "platform/net/stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/os_error.h"
#include "core/process_end.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/test_util.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::CountFds;
using testsupport::FdsSettleAt;

// A loopback listener with plain blocking sockets, independent of the code
// under test.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts one connection, waiting at most `wait`; -1 when none came.
  int Accept(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<Stream> MustDial(Runtime& rt, const std::string& addr) {
  Dialer dialer(rt.Executor());
  auto s = Await(rt, dialer.DialContext(core::Background(), "tcp", addr));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

TEST(Runtime, ThreadsPerCoreAtMostEight) {
  Runtime three(3);
  EXPECT_EQ(three.Threads(), 3u);
  Runtime def;
  EXPECT_GE(def.Threads(), 1u);
  EXPECT_LE(def.Threads(), 8u);
  def.Stop();
  def.Stop();
  EXPECT_EQ(def.Threads(), 0u);
}

// Work on one lasting runtime that waits on another's timers and sockets
// (as a session on the process's runtime reads a connection dialed on a
// carrier's) is still running when the process exits: the exit is clean, in
// each of several tries, whichever runtime was made first.
TEST(Runtime, LastingRuntimesExitCleanlyWhileTheyWaitOnEachOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto busy = [](bool session_first) {
    Runtime& first = Runtime::Lasting(2);
    Runtime& second = Runtime::Lasting(1);
    Runtime& session = session_first ? first : second;
    Runtime& carrier = session_first ? second : first;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::_Exit(3);
    auto sock = std::make_shared<asio::local::stream_protocol::socket>(carrier.Executor(),
                                                                       asio::local::stream_protocol(), sv[0]);
    auto reader = [](std::shared_ptr<asio::local::stream_protocol::socket> s) -> asio::awaitable<void> {
      std::array<char, 16> buf;
      (void)co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    };
    auto ticker = [](asio::any_io_executor on) -> asio::awaitable<void> {
      for (;;) {
        asio::steady_timer t(on, 50us);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    asio::co_spawn(session.Executor(), reader(sock), asio::detached);
    for (int i = 0; i < 4; ++i) asio::co_spawn(session.Executor(), ticker(carrier.Executor()), asio::detached);
    std::this_thread::sleep_for(20ms);
    std::exit(0);
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EXIT(busy(i % 2 == 0), ::testing::ExitedWithCode(0), "");
  }
}

// OpenSSL frees its state in an exit handler registered at its first use,
// here after the runtime was made: the program's end of work stops the
// runtime's thread, still busy with OpenSSL, before that handler runs.
TEST(Runtime, LastingRuntimesStopBeforeOpenSSLCleansUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto busy = [] {
    ::alarm(20);  // a thread spinning on a freed lock would hang the exit
    Runtime& rt = Runtime::Lasting(2);
    auto churn = []() -> asio::awaitable<void> {
      for (;;) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_free(ctx);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    };
    for (int i = 0; i < 2; ++i) asio::co_spawn(rt.Executor(), churn(), asio::detached);
    std::this_thread::sleep_for(20ms);
    OPENSSL_init_ssl(0, nullptr);  // registers its exit handler now, if not before
    core::EndProcessWork();
    std::exit(0);
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EXIT(busy(), ::testing::ExitedWithCode(0), "");
  }
}

// The peer echoes everything until our half-close, then ends its side: the
// whole payload comes back and we read end of stream, with reading still
// possible after CloseWrite and writing refused.
// A task blocked on another stream learns of a close from elsewhere: the
// waits pending when the close comes, and those that start after it, end.
TEST(TcpStream, WaitClosedEndsOnCloseFromAnotherThread) {
  Runtime rt(2);
  Listener l;
  auto s = MustDial(rt, l.Addr());
  ASSERT_TRUE(s);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  SharedStream wrapped(std::shared_ptr<Stream>(std::move(s)));
  auto direct = asio::co_spawn(rt.Executor(), wrapped.Upstream()->WaitClosed(), asio::use_future);
  auto through = asio::co_spawn(rt.Executor(), wrapped.WaitClosed(), asio::use_future);
  EXPECT_EQ(direct.wait_for(200ms), std::future_status::timeout) << "woken with the stream open and quiet";
  wrapped.Upstream()->Close();
  ASSERT_EQ(direct.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(through.wait_for(3s), std::future_status::ready) << "a decorator's wait missed the close";
  EXPECT_TRUE(direct.get().has_value());
  EXPECT_TRUE(through.get().has_value());
  auto later = Await(rt, wrapped.WaitClosed());
  EXPECT_TRUE(later.has_value());
  ::close(peer);
}

TEST(TcpStream, EchoAfterHalfClose) {
  Runtime rt(2);
  for (size_t size : {size_t{1}, size_t{65536}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    Listener l;
    std::thread peer([&] {
      int c = l.Accept();
      ASSERT_GE(c, 0);
      std::vector<char> buf(65536);
      std::string got;
      for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
      for (size_t off = 0; off < got.size();) {
        ssize_t n = ::write(c, got.data() + off, got.size() - off);
        if (n <= 0) break;
        off += n;
      }
      ::close(c);
    });
    auto s = MustDial(rt, l.Addr());
    ASSERT_TRUE(s);
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 1);
    std::string echoed;
    auto r = Await(rt, [&]() -> asio::awaitable<core::Result<void>> {
      // Write concurrently with reading would also do; sequential keeps the
      // peer simple (it echoes after our end of stream).
      if (auto w = co_await s->Write(Bytes(payload)); !w) co_return w;
      if (auto cw = co_await s->CloseWrite(); !cw) co_return cw;
      auto again = co_await s->Write(Bytes("x"));
      EXPECT_TRUE(!again && again.error().Is(ClosedPipe()));
      std::vector<std::byte> buf(8192);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) co_return core::Fail(n.error());
        if (*n == 0) break;
        echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return core::Ok();
    }());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    EXPECT_EQ(echoed == payload, true) << echoed.size() << " of " << payload.size();
    peer.join();
  }
}

// A dialled stream `s` and the peer's end `c` of it.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    s = MustDial(rt, l.Addr());
    ASSERT_TRUE(s);
    c = l.Accept();
    ASSERT_GE(c, 0);
  }
  void TearDown() override {
    if (c >= 0) ::close(c);
  }
  Runtime rt{2};
  Listener l;
  std::unique_ptr<Stream> s;
  int c = -1;
};

// A stream that cannot tell of its close: only the required calls.
class Unwatched final : public Stream {
 public:
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte>) override { co_return size_t{0}; }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte>) override { co_return core::Ok(); }
  asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override {}
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
};

// A close watch without a coroutine: the handler runs once, on the
// executor it was bound to and never inside the call that armed it, with
// true after a close from another thread (armed before the close, through a
// decorator, or after it), with false at once for a stream that cannot
// tell; nothing wakes it while the stream stays open.
TEST_F(Connected, NotifyClosedRunsItsHandlerOnceOnItsExecutor) {
  auto strand = asio::make_strand(rt.Executor());
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> closed{false}, on_strand{false};
    std::atomic<bool> armed{false};  // NotifyClosed returned
    std::promise<void> done;
  };
  // Armed on the strand itself, so that a handler called inside the call
  // (before `armed`) would show it.
  auto watch = [&](Stream& s, Seen& seen) {
    std::promise<void> armed;
    asio::post(strand, [&] {
      s.NotifyClosed(strand, [&seen, strand](bool closed) {
        seen.closed = closed;
        seen.on_strand = strand.running_in_this_thread() && seen.armed.load();
        if (++seen.calls == 1) seen.done.set_value();
      });
      seen.armed = true;
      armed.set_value();
    });
    armed.get_future().wait();
  };
  auto wait = [](Seen& seen) { return seen.done.get_future().wait_for(3s) == std::future_status::ready; };

  SharedStream wrapped(std::shared_ptr<Stream>(std::move(s)));
  Seen direct, through, after, deaf;
  auto direct_done = direct.done.get_future();
  watch(*wrapped.Upstream(), direct);
  watch(wrapped, through);
  EXPECT_EQ(direct_done.wait_for(200ms), std::future_status::timeout) << "woken with the stream open and quiet";
  std::thread([&] { wrapped.Upstream()->Close(); }).join();
  ASSERT_EQ(direct_done.wait_for(3s), std::future_status::ready);
  ASSERT_TRUE(wait(through)) << "a decorator's watch missed the close";
  watch(wrapped, after);
  ASSERT_TRUE(wait(after));
  Unwatched unwatched;
  watch(unwatched, deaf);
  ASSERT_TRUE(wait(deaf));
  std::this_thread::sleep_for(50ms);  // a second call would come by now
  struct Want {
    const char* name;
    const Seen& seen;
    bool closed;
  };
  for (const auto& w : {Want{"armed before", direct, true}, Want{"through a decorator", through, true},
                        Want{"armed after", after, true}, Want{"cannot tell", deaf, false}}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.seen.calls.load(), 1);
    EXPECT_EQ(w.seen.closed.load(), w.closed);
    EXPECT_TRUE(w.seen.on_strand.load());
  }
}

TEST_F(Connected, CloseFromAnotherThreadEndsPendingOperations) {
  std::vector<std::byte> buf(16);
  auto pending = asio::co_spawn(rt.Executor(), s->ReadSome(buf), asio::use_future);
  // A write that cannot finish: the peer reads nothing.
  std::string big(64 << 20, 'w');
  auto pending_write = asio::co_spawn(rt.Executor(), s->Write(Bytes(big)), asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "the read ended with nothing to read";
  // Neither ends by itself: only the close can end them (the bounds are
  // for a loaded machine).
  std::thread([&] { s->Close(); }).join();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(pending_write.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
  auto w = pending_write.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(core::NetClosed())) << w.error().Message();
  auto later = Await(rt, s->ReadSome(buf));
  EXPECT_TRUE(!later && later.error().Is(core::NetClosed()));
  s->Close();  // idempotent
}

// The calls for a thread of its own: reads and writes without waiting, a
// blocking wait for bytes that ends with them, with its limit, with the
// peer's end, and with a close from another thread; after the close every
// one of them says so.
TEST_F(Connected, CallsOnTheCallersThread) {
  std::vector<std::byte> buf(16);
  auto none = s->ReadNow(buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(core::IsErrno(none.error(), EAGAIN)) << none.error().Message();
  auto limited = s->BlockUntilReadable(50ms);
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(limited.error().Is(Timeout())) << limited.error().Message();

  auto sent = s->TryWrite(Bytes("abc"));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(*sent, 3u);
  char got[3];
  ASSERT_EQ(::recv(c, got, sizeof got, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(got, 3), "abc");

  // No limit: the wait lasts until the peer writes.
  auto ready = std::async(std::launch::async, [&] { return s->BlockUntilReadable(0ns); });
  EXPECT_EQ(ready.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(::write(c, "hi", 2), 2);
  ASSERT_EQ(ready.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ready.get().has_value());
  auto n = s->ReadNow(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2u);

  // A wait that nothing would end is ended by a close from elsewhere.
  auto blocked = std::async(std::launch::async, [&] { return s->BlockUntilReadable(0ns); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  std::thread([&] { s->Close(); }).join();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto b = blocked.get();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(core::NetClosed())) << b.error().Message();
  for (const auto& r : {s->ReadNow(buf), s->TryWrite(Bytes("x"))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
  }
  auto again = s->BlockUntilReadable(0ns);
  EXPECT_TRUE(!again && again.error().Is(core::NetClosed()));
}

// The peer's end ends the wait and reads as 0, every time.
TEST_F(Connected, ReadNowSeesThePeersEnd) {
  ::close(c);
  c = -1;
  ASSERT_TRUE(s->BlockUntilReadable(5s).has_value());
  std::vector<std::byte> buf(16);
  for (int i = 0; i < 2; ++i) {
    auto n = s->ReadNow(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_TRUE(s->BlockUntilReadable(5s).has_value());
}

TEST_F(Connected, DeadlinesTimeOutEachOperation) {
  std::vector<std::byte> buf(16);

  s->SetReadTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Await(rt, s->ReadSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Timeout()));
  EXPECT_EQ(r.error().Message(), "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The stream survives a timeout; data that comes later is read in full.
  ASSERT_EQ(::write(c, "hi", 2), 2);
  auto n = Await(rt, s->ReadSome(buf));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2u);

  // A peer that reads nothing stalls a large write until its deadline.
  s->SetWriteTimeout(100ms);
  std::string big(64 << 20, 'w');
  auto w = Await(rt, s->Write(Bytes(big)));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(Timeout())) << w.error().Message();

  // Zero lifts the limit: a read waits for data past the old deadline.
  s->SetReadTimeout(0ns);
  auto later = asio::co_spawn(rt.Executor(), s->ReadSome(buf), asio::use_future);
  EXPECT_EQ(later.wait_for(150ms), std::future_status::timeout);
  ASSERT_EQ(::write(c, "x", 1), 1);
  ASSERT_EQ(later.wait_for(2s), std::future_status::ready);
  auto got = later.get();
  EXPECT_TRUE(got.has_value() && *got == 1u);
}

TEST_F(Connected, ReadFullTellsWhereTheStreamEnded) {
  // Four bytes in two writes fill one read of four; then one byte and the
  // end of the stream: the next read of two ends inside it, the last one
  // before anything.
  ASSERT_EQ(::write(c, "ab", 2), 2);
  std::array<std::byte, 4> four{};
  auto pending = asio::co_spawn(rt.Executor(), ReadFull(*s, four), asio::use_future);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "ReadFull returned a partial read";
  ASSERT_EQ(::write(c, "cd", 2), 2);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  ASSERT_TRUE(pending.get().has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(four.data()), 4), "abcd");
  ASSERT_EQ(::write(c, "e", 1), 1);
  ::shutdown(c, SHUT_WR);
  std::array<std::byte, 2> two{};
  auto inside = Await(rt, ReadFull(*s, two));
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().Is(UnexpectedEndOfStream())) << inside.error().Message();
  auto before = Await(rt, ReadFull(*s, two));
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().Is(EndOfStream())) << before.error().Message();
  // The end of the stream stays readable: every later read reports it.
  std::array<std::byte, 2> again{};
  auto n = Await(rt, s->ReadSome(again));
  EXPECT_TRUE(n.has_value() && *n == 0);
  EXPECT_TRUE(Await(rt, ReadFull(*s, std::span<std::byte>())).has_value());
}

TEST_F(Connected, PeerResetKeepsErrno) {
  linger lg{1, 0};  // close with RST
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c);
  c = -1;
  std::vector<std::byte> buf(16);
  auto r = Await(rt, s->ReadSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), ECONNRESET)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "read tcp " + s->LocalAddr() + "->" + s->RemoteAddr() + ": connection reset by peer");
}

// A pipe for the kernel-side moves, closed at the end of the test.
struct TestPipe {
  TestPipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
  ~TestPipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fd[2] = {-1, -1};
};

TEST_F(Connected, SpliceMovesSocketBytesThroughAPipe) {
  ASSERT_EQ(s->KernelSocket(), s.get());
  TestPipe p;
  // Nothing waiting: SpliceIn does not wait, WaitReadable does.
  auto none = Await(rt, s->SpliceIn(p.fd[1], 4096));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(core::IsErrno(none.error(), EAGAIN)) << none.error().Message();
  auto ready = asio::co_spawn(rt.Executor(), s->WaitReadable(), asio::use_future);
  EXPECT_EQ(ready.wait_for(100ms), std::future_status::timeout) << "readable with nothing sent";
  ASSERT_EQ(::write(c, "hello", 5), 5);
  ASSERT_EQ(ready.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(ready.get().has_value());
  auto n = Await(rt, s->SpliceIn(p.fd[1], 4096));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(p.Drain(), "hello") << "the peek that waited consumed nothing";

  // Out of the pipe into the socket, to the peer.
  ASSERT_EQ(::write(p.fd[1], "world!", 6), 6);
  auto w = Await(rt, s->SpliceOut(p.fd[0], 6));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  char got[16] = {};
  ASSERT_EQ(::recv(c, got, sizeof got, 0), 6);
  EXPECT_EQ(std::string(got, 6), "world!");

  // The end of the peer's data: 0, again and again; waiting ends at once.
  ::shutdown(c, SHUT_WR);
  ASSERT_TRUE(Await(rt, s->WaitReadable()).has_value());
  for (int i = 0; i < 2; ++i) {
    auto end = Await(rt, s->SpliceIn(p.fd[1], 4096));
    ASSERT_TRUE(end.has_value()) << end.error().Message();
    EXPECT_EQ(*end, 0u);
  }
  ASSERT_TRUE(Await(rt, s->WaitReadable()).has_value());

  // After CloseWrite the socket takes nothing; after Close nothing works.
  ASSERT_TRUE(Await(rt, s->CloseWrite()).has_value());
  ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  auto shut = Await(rt, s->SpliceOut(p.fd[0], 1));
  ASSERT_FALSE(shut.has_value());
  EXPECT_TRUE(shut.error().Is(ClosedPipe())) << shut.error().Message();
  s->Close();
  for (auto r : {Await(rt, s->SpliceIn(p.fd[1], 1)).error(), Await(rt, s->WaitReadable()).error(),
                 Await(rt, s->SpliceOut(p.fd[0], 1)).error()}) {
    EXPECT_TRUE(r.Is(core::NetClosed())) << r.Message();
  }
}

// A readiness wait with a read limit ends when bytes come before it (with
// the bytes still to read) or at it, and its timer cancels the wait alone:
// a write waiting for room on the same socket meanwhile goes on and
// finishes once the peer reads.
TEST_F(Connected, ALimitedReadinessWaitEndsAtBytesOrItsLimitAndLeavesAWriteWaiting) {
  // A write that waits: the peer reads nothing until the end.
  std::string big(32 << 20, 'w');
  auto pending_write = asio::co_spawn(rt.Executor(), s->Write(Bytes(big)), asio::use_future);
  ASSERT_EQ(pending_write.wait_for(100ms), std::future_status::timeout) << "the socket took 32 MiB";
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool bytes;  // the peer sends a byte 50 ms into the wait
  };
  for (const auto& k : {Case{"bytes before the limit", 5000ms, true}, Case{"no limit, bytes", 0ms, true},
                        Case{"the limit first", 80ms, false}}) {
    SCOPED_TRACE(k.name);
    s->SetReadTimeout(k.limit);
    auto start = std::chrono::steady_clock::now();
    auto wait = asio::co_spawn(rt.Executor(), s->WaitReadable(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    if (k.bytes) {
      ASSERT_EQ(::send(c, "b", 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    auto r = wait.get();
    if (k.bytes) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      std::array<std::byte, 4> got{};
      auto n = Await(rt, s->ReadSome(got));
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(Timeout())) << r.error().Message();
      EXPECT_GE(std::chrono::steady_clock::now() - start, k.limit);
    }
    EXPECT_EQ(pending_write.wait_for(0ms), std::future_status::timeout) << "the wait ended the write";
  }
  // A limit too long for the clock to add is no limit.
  s->SetReadTimeout(std::chrono::nanoseconds::max());
  auto endless = asio::co_spawn(rt.Executor(), s->WaitReadable(), asio::use_future);
  ASSERT_EQ(endless.wait_for(100ms), std::future_status::timeout) << "the longest limit ended the wait at once";
  ASSERT_EQ(::send(c, "e", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(endless.wait_for(5s), std::future_status::ready);
  auto woke = endless.get();
  ASSERT_TRUE(woke.has_value()) << woke.error().Message();
  std::array<std::byte, 4> end_byte{};
  ASSERT_TRUE(Await(rt, s->ReadSome(end_byte)).has_value());
  s->SetReadTimeout(0ms);
  std::string drained;
  std::vector<char> buf(1 << 20);
  while (drained.size() < big.size()) {
    ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    drained.append(buf.data(), static_cast<size_t>(n));
  }
  ASSERT_EQ(pending_write.wait_for(5s), std::future_status::ready);
  auto w = pending_write.get();
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(drained, big);
}

// Fills the socket until it takes nothing more, even after a pause in
// which the peer's receive side could take what was sent.
void FillSendBuffer(Stream& s) {
  std::string chunk(256 << 10, 'f');
  // The send buffer grows while the peer acknowledges what it took: full
  // means two pauses in a row without room.
  int full_rounds = 0;
  for (int i = 0; i < 4096 && full_rounds < 2; ++i) {
    bool took = false;
    for (;;) {
      auto n = s.TryWrite(Bytes(chunk));
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      if (*n == 0) break;
      took = true;
    }
    full_rounds = took ? 0 : full_rounds + 1;
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(full_rounds, 2) << "the socket kept taking bytes nobody reads";
}

// Reads what the peer `c` has waiting, without blocking.
size_t DrainPeer(int c) {
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) total += static_cast<size_t>(n);
  return total;
}

// A writability wait with a write limit ends when the peer makes room
// before it or at it, and its timer cancels the wait alone: a read waiting
// on the same socket meanwhile goes on and finishes once the peer sends. A
// close from elsewhere ends a wait without a limit.
TEST_F(Connected, ALimitedWritabilityWaitEndsAtRoomOrItsLimitAndLeavesAReadWaiting) {
  std::array<std::byte, 4> got{};
  auto pending_read = asio::co_spawn(rt.Executor(), s->ReadSome(got), asio::use_future);
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool room;  // the peer reads what waits 50 ms into the wait
  };
  for (const auto& k : {Case{"room before the limit", 5000ms, true}, Case{"no limit, room", 0ms, true},
                        Case{"the limit first", 80ms, false}}) {
    SCOPED_TRACE(k.name);
    FillSendBuffer(*s);
    s->SetWriteTimeout(k.limit);
    auto start = std::chrono::steady_clock::now();
    auto wait = asio::co_spawn(rt.Executor(), s->WaitWritable(), asio::use_future);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(wait.wait_for(0ms), std::future_status::timeout) << "writable while full";
    if (k.room) {
      // The peer's receive side may fill first: read until the wait ends.
      for (int i = 0; i < 200 && wait.wait_for(10ms) != std::future_status::ready; ++i) DrainPeer(c);
    }
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    auto r = wait.get();
    if (k.room) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(Timeout())) << r.error().Message();
      EXPECT_GE(std::chrono::steady_clock::now() - start, k.limit);
    }
    EXPECT_EQ(pending_read.wait_for(0ms), std::future_status::timeout) << "the wait ended the read";
  }
  ASSERT_EQ(::send(c, "r", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(pending_read.wait_for(5s), std::future_status::ready);
  auto n = pending_read.get();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1u);

  s->SetWriteTimeout(0ms);
  auto waiting = asio::co_spawn(rt.Executor(), s->WaitWritable(), asio::use_future);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "writable while full";
  std::thread([&] { s->Close(); }).join();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto closed = waiting.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(core::NetClosed())) << closed.error().Message();
}

TEST_F(Connected, SpliceKeepsDeadlinesAndErrors) {
  TestPipe p;
  s->SetReadTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  auto quiet = Await(rt, s->WaitReadable());
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(quiet.error().Is(Timeout())) << quiet.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // A peer that reads nothing stalls the moves into the socket until the
  // write deadline; each move is bounded by a pipe's worth.
  s->SetWriteTimeout(150ms);
  std::string chunk(16 << 10, 'w');
  std::optional<core::Err> stalled;
  for (int i = 0; i < 4096 && !stalled; ++i) {
    ASSERT_EQ(::write(p.fd[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    auto w = Await(rt, s->SpliceOut(p.fd[0], chunk.size()));
    if (!w) stalled = w.error();
  }
  ASSERT_TRUE(stalled.has_value()) << "64 MiB went into a socket nobody reads";
  EXPECT_TRUE(stalled->Is(Timeout())) << stalled->Message();
  p.Drain();

  // A peer that resets: the moves fail with its errno (the reset, then a
  // broken pipe), and the process lives on: the SIGPIPE a socket write
  // raises there would end this test program, which does not ignore it.
  linger lg{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c);
  c = -1;
  s->SetWriteTimeout(2s);
  std::vector<std::string> errors;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(::write(p.fd[1], "y", 1), 1);
    auto w = Await(rt, s->SpliceOut(p.fd[0], 1));
    p.Drain();
    if (w) continue;
    EXPECT_TRUE(core::IsErrno(w.error(), EPIPE) || core::IsErrno(w.error(), ECONNRESET)) << w.error().Message();
    errors.push_back(w.error().Message());
    if (core::IsErrno(w.error(), EPIPE)) break;
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().ends_with("broken pipe")) << errors.back();
  // The runtime's threads keep SIGPIPE blocked; none stays pending after the
  // failed moves, on any of them.
  for (unsigned i = 0; i < rt.Threads() * 4; ++i) {
    auto pending = asio::post(rt.Executor(), asio::use_future([] {
                                sigset_t set;
                                sigpending(&set);
                                return sigismember(&set, SIGPIPE) == 1;
                              }))
                       .get();
    EXPECT_FALSE(pending);
  }
}

TEST(Dialer, Failures) {
  Runtime rt(1);
  // A bound port that does not listen refuses connections.
  int unused = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(unused, reinterpret_cast<sockaddr*>(&a), &len);
  std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string network, address, text;
    int errnum;
  };
  const Case cases[] = {
      {"tcp", refused, "dial tcp " + refused + ": connect: connection refused", ECONNREFUSED},
      {"tcp6", refused, "dial tcp6 " + refused + ": no suitable address found for 127.0.0.1", 0},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp", 0},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address", 0},
      {"tcp", "[::1:80", "dial tcp [::1:80: address [::1:80: missing ']' in address", 0},
      {"tcp", "::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address", 0},
      {"tcp", "127.0.0.1:65536", "dial tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port", 0},
      {"tcp", "127.0.0.1:x", "dial tcp 127.0.0.1:x: address 127.0.0.1:x: invalid port", 0},
  };
  Dialer dialer(rt.Executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = Await(rt, dialer.DialContext(core::Background(), c.network, c.address));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(core::ErrnoOf(r.error()), c.errnum);
  }
  ::close(unused);
}

TEST(Dialer, ResolvesNamesAndBrackets) {
  Runtime rt(1);
  Listener l;
  std::string port = l.Addr().substr(l.Addr().rfind(':') + 1);
  for (std::string addr : {"localhost:" + port, "[127.0.0.1]:" + port}) {
    SCOPED_TRACE(addr);
    Dialer dialer(rt.Executor());
    auto s = Await(rt, dialer.DialContext(core::Background(), "tcp4", addr));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->RemoteAddr(), "127.0.0.1:" + port);
    int c = l.Accept();
    EXPECT_GE(c, 0);
    ::close(c);
  }
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it hangs until the context ends.
TEST(Dialer, ContextEndsAHangingConnect) {
  Runtime rt(2);
  Listener l(0);
  // Fill the accept queue (backlog 0 holds one) with connections we never accept.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(l.Addr().substr(10))));
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);
  Dialer dialer(rt.Executor());

  {  // cancelled from another thread
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto fut = asio::co_spawn(rt.Executor(), dialer.DialContext(ctx, "tcp", l.Addr()), asio::use_future);
    ASSERT_EQ(fut.wait_for(200ms), std::future_status::timeout) << "the connect did not hang";
    std::thread([c = cancel] { c(); }).join();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::Canceled()));
    EXPECT_EQ(r.error().Message(), "dial tcp " + l.Addr() + ": context canceled");
  }
  {  // a deadline on core's clock, moved by a fake clock
    core::FakeClock clock;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto fut = asio::co_spawn(rt.Executor(), dialer.DialContext(ctx, "tcp", l.Addr()), asio::use_future);
    ASSERT_EQ(fut.wait_for(200ms), std::future_status::timeout);
    clock.Advance(10s);
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
    cancel();
  }
  {  // already ended: nothing is attempted
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel();
    auto r = Await(rt, dialer.DialContext(ctx, "tcp", l.Addr()));
    EXPECT_TRUE(!r && r.error().Is(core::Canceled()));
  }
  for (int f : fillers) ::close(f);
}

TEST(Dialer, HookRunsBeforeConnect) {
  Runtime rt(2);
  Listener l;
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case& c : {Case{"marks", false}, Case{"refuses", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::atomic<bool> was_unconnected{false};
    Dialer dialer = ProtectedDialer(rt.Executor(), [&](int fd) -> core::Result<void> {
      ++calls;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      was_unconnected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == ENOTCONN;
      if (c.fail) return core::Fail(core::ErrnoErr(EPERM, "set mark"));
      int mark = 0x40;
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 && errno != EPERM) {
        return core::Fail(core::ErrnoErr(errno, "set mark"));
      }
      return core::Ok();
    });
    auto r = Await(rt, dialer.DialContext(core::Background(), "tcp", l.Addr()));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(was_unconnected.load());
    int accepted = l.Accept(c.fail ? 200ms : 5000ms);
    if (c.fail) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "dial tcp " + l.Addr() + ": protect socket: set mark: operation not permitted");
      EXPECT_TRUE(core::IsErrno(r.error(), EPERM));
      EXPECT_LT(accepted, 0) << "a connection was made after the hook failed";
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_GE(accepted, 0);
    }
    if (accepted >= 0) ::close(accepted);
  }
}

// Every path (success, close, refusal, hook failure, cancel) gives its
// descriptors back.
TEST(Dialer, NoDescriptorLeaks) {
  Runtime rt(2);
  Listener l;
  Dialer plain(rt.Executor());
  Dialer failing(rt.Executor(), [](int) -> core::Result<void> { return core::Fail("no"); });
  // The runtime's reactor opens its own descriptors (epoll, eventfd, timerfd)
  // with the first socket: start it before counting.
  ASSERT_TRUE(MustDial(rt, l.Addr()));
  ::close(l.Accept());
  std::this_thread::sleep_for(50ms);
  int before = CountFds();
  for (int i = 0; i < 20; ++i) {
    auto s = Await(rt, plain.DialContext(core::Background(), "tcp", l.Addr()));
    ASSERT_TRUE(s.has_value());
    int c = l.Accept();
    ASSERT_GE(c, 0);
    ::close(c);
    if (i % 2) (*s)->Close();
    s->reset();
    auto f = Await(rt, failing.DialContext(core::Background(), "tcp", l.Addr()));
    EXPECT_FALSE(f.has_value());
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel();
    EXPECT_FALSE(Await(rt, plain.DialContext(ctx, "tcp", l.Addr())).has_value());
  }
  // Closes are posted to the runtime; wait for them, bounded.
  EXPECT_EQ(FdsSettleAt(before), before);
}

}  // namespace
}  // namespace zanthera::net

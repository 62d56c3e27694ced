#include "platform/net/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"
#include "platform/net/test_util.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::CountFds;
using testsupport::FdsSettleAt;

std::unique_ptr<Listener> MustListenLoopback(Runtime& rt) {
  auto l = Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  return l ? std::move(*l) : nullptr;
}

std::unique_ptr<Stream> MustDialAcceptor(Runtime& rt, const Acceptor& a) {
  Dialer dialer(rt.Executor());
  auto s = Await(rt, dialer.DialContext(core::Background(), "tcp", a.Addr().String()));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// Waits (bounded) until `done` holds.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the handlers of one test saw, freed by the test as soon as the
// acceptor stopped: a handler still running afterwards writes to freed
// memory, which the sanitizers report.
struct Seen {
  std::mutex mu;
  int started = 0;
  int ended = 0;
  std::vector<std::string> errors;  // the read or write failure each handler ended on
};

int Started(Seen& seen) {
  std::lock_guard lock(seen.mu);
  return seen.started;
}

// Echoes until its stream fails or ends, then lingers a little on a timer
// before it records its end (a handler whose cleanup still awaits).
Acceptor::Handler EchoHandler(Seen* seen) {
  return [seen](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mu);
      ++seen->started;
    }
    std::vector<std::byte> buf(512);
    std::string error;
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        error = n.error().Message();
        break;
      }
      if (*n == 0) break;
      // The client may have its echo while this write has yet to return:
      // Stop's close can fail the write as well as the next read.
      if (auto w = co_await s->Write(std::span(buf.data(), *n)); !w) {
        error = w.error().Message();
        break;
      }
    }
    asio::steady_timer linger(co_await asio::this_coro::executor);
    linger.expires_after(50ms);
    co_await linger.async_wait(kTuple);
    std::lock_guard lock(seen->mu);
    seen->errors.push_back(error);
    ++seen->ended;
  };
}

void ExpectEcho(Runtime& rt, Stream& s, const std::string& text) {
  ASSERT_TRUE(Await(rt, s.Write(Bytes(text))).has_value());
  std::string got(text.size(), '\0');
  auto r = Await(rt, ReadFull(s, std::as_writable_bytes(std::span(got))));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(got, text);
}

// Each connection gets a task of its own, concurrently; a task that ends
// leaves the count, and the acceptor keeps accepting.
TEST(Acceptor, ServesEachConnectionInItsOwnTask) {
  Runtime rt(2);
  auto seen = std::make_unique<Seen>();
  Acceptor a(rt.Executor(), MustListenLoopback(rt), EchoHandler(seen.get()));
  a.Start();
  std::vector<std::unique_ptr<Stream>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(MustDialAcceptor(rt, a));
    ASSERT_TRUE(clients.back());
  }
  for (int i = 2; i >= 0; --i) ExpectEcho(rt, *clients[i], "hello " + std::to_string(i));
  EXPECT_EQ(a.Connections(), 3u);
  clients[1]->Close();
  ASSERT_TRUE(Eventually([&] { return a.Connections() == 2; }));
  auto late = MustDialAcceptor(rt, a);
  ASSERT_TRUE(late);
  ExpectEcho(rt, *late, "late");
  a.Stop();
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->started, 4);
  EXPECT_EQ(seen->ended, 4);
}

// Stop with nobody dialling ends the pending accept at once, no handler
// ever runs, and the port can be bound again.
TEST(Acceptor, StopWhileAccepting) {
  Runtime rt(2);
  auto seen = std::make_unique<Seen>();
  Acceptor a(rt.Executor(), MustListenLoopback(rt), EchoHandler(seen.get()));
  const std::string addr = a.Addr().String();
  a.Start();
  std::this_thread::sleep_for(20ms);  // the loop is in its Accept
  auto start = std::chrono::steady_clock::now();
  a.Stop();
  // An accept nobody dials never ends by itself; the bound is for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  a.Stop();  // idempotent
  EXPECT_EQ(Started(*seen), 0);
  bool bound = Eventually([&] { return Listen(rt.Executor(), "tcp", addr).has_value(); });
  EXPECT_TRUE(bound) << "the port stayed taken";
}

// Stop closes the connections being served and returns only once every
// handler returned, including one still awaiting its cleanup: what the
// handlers reference is freed right after Stop.
TEST(Acceptor, StopClosesLiveConnectionsAndWaitsForTheirTasks) {
  Runtime rt(4);
  auto seen = std::make_unique<Seen>();
  Acceptor a(rt.Executor(), MustListenLoopback(rt), EchoHandler(seen.get()));
  a.Start();
  std::vector<std::unique_ptr<Stream>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(MustDialAcceptor(rt, a));
    ASSERT_TRUE(clients.back());
    ExpectEcho(rt, *clients.back(), "x");  // its handler now waits in a read
  }
  ASSERT_EQ(a.Connections(), 5u);
  a.Stop();
  EXPECT_EQ(a.Connections(), 0u);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->started, 5);
    EXPECT_EQ(seen->ended, 5);
    for (const auto& e : seen->errors) EXPECT_EQ(e, core::NetClosed().Message());
  }
  seen.reset();
  // The clients see their connections end.
  for (auto& c : clients) {
    std::vector<std::byte> buf(8);
    auto n = Await(rt, c->ReadSome(buf));
    EXPECT_TRUE(!n || *n == 0);
  }
}

// Stop races with connections arriving and being served: nothing hangs,
// no handler outlives Stop, nothing leaks.
TEST(Acceptor, StopRacesWithConnects) {
  Runtime rt(4);
  {  // start the reactor's own descriptors before counting
    auto l = MustListenLoopback(rt);
  }
  std::this_thread::sleep_for(50ms);
  const int before = CountFds();
  Dialer dialer(rt.Executor());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto seen = std::make_unique<Seen>();
    auto a = std::make_unique<Acceptor>(rt.Executor(), MustListenLoopback(rt), EchoHandler(seen.get()));
    a->Start();
    std::vector<std::future<core::Result<std::unique_ptr<Stream>>>> dials;
    for (int k = 0; k < 4; ++k) {
      dials.push_back(asio::co_spawn(rt.Executor(), dialer.DialContext(core::Background(), "tcp", a->Addr().String()),
                                     asio::use_future));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 6)));
    a.reset();  // stops
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->started, seen->ended);
    }
    seen.reset();
    for (auto& d : dials) {
      ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
      auto s = d.get();  // connected or refused; closed here
    }
  }
  EXPECT_EQ(FdsSettleAt(before), before);
}

// Holds every descriptor number below the soft limit taken, so that the
// next accept fails with EMFILE; restores the limit on destruction.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    // Descriptors go to the lowest free number: fill every gap up to
    // beyond the highest one open, then forbid the next number.
    for (int i = 0; i < 4096; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler_.push_back(fd);
      if (fd > highest) break;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(filler_.back() + 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0 && ::open("/dev/null", O_RDONLY) == -1 && errno == EMFILE;
  }
  ~DescriptorsExhausted() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    if (released_) return;
    released_ = true;
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : filler_) ::close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> filler_;
  bool ok_ = false;
  bool released_ = false;
};

// Connects `fd`, a socket made before the descriptors ran out (connecting
// needs no new one), to the loopback port.
bool ConnectRaw(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// An acceptor whose accept failures are recorded, and a client socket made
// before the descriptors run out.
struct FailingAccepts {
  explicit FailingAccepts(std::chrono::nanoseconds first_pause) {
    Acceptor::Options o;
    o.first_pause = first_pause;
    o.on_error = [this](const core::Err& e) {
      std::lock_guard lock(mu);
      errnos.push_back(core::ErrnoOf(e));
    };
    acceptor = std::make_unique<Acceptor>(rt.Executor(), MustListenLoopback(rt), EchoHandler(&seen), o);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    acceptor->Start();
  }
  ~FailingAccepts() { ::close(client); }
  size_t Failures() {
    std::lock_guard lock(mu);
    return errnos.size();
  }

  Runtime rt{2};
  Seen seen;
  std::mutex mu;
  std::vector<int> errnos;  // guarded by mu
  std::unique_ptr<Acceptor> acceptor;
  int client = -1;
};

// Out of descriptors, the accept fails: each failure is reported with its
// errno and waited out with a growing pause (no spinning, the loop goes
// on), and once descriptors are free again the waiting connection is
// served.
TEST(Acceptor, AcceptFailuresArePausedAndReported) {
  FailingAccepts f(5ms);
  ASSERT_GE(f.client, 0);
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok()) << "could not lower the descriptor limit";
    ASSERT_TRUE(ConnectRaw(f.client, f.acceptor->Addr().port)) << errno;
    ASSERT_TRUE(Eventually([&] { return f.Failures() >= 3; })) << f.Failures() << " failures";
    // 5, 10, 20, 40, 80 ms ...: a loop that did not pause would have
    // failed thousands of times by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(f.Failures(), 12u);
    EXPECT_EQ(Started(f.seen), 0);
  }
  // Descriptors are back: the connection waiting in the queue is served.
  ASSERT_TRUE(Eventually([&] { return Started(f.seen) == 1; }));
  ASSERT_EQ(::write(f.client, "ok", 2), 2);
  char buf[2] = {};
  ASSERT_EQ(::recv(f.client, buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  f.acceptor->Stop();
  std::lock_guard lock(f.mu);
  ASSERT_FALSE(f.errnos.empty());
  for (int e : f.errnos) EXPECT_EQ(e, EMFILE);
}

// Stop during the pause after a failure returns at once, not when the
// pause would have ended.
TEST(Acceptor, StopEndsThePauseAfterAFailure) {
  FailingAccepts f(60s);
  ASSERT_GE(f.client, 0);
  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.ok()) << "could not lower the descriptor limit";
  ASSERT_TRUE(ConnectRaw(f.client, f.acceptor->Addr().port)) << errno;
  ASSERT_TRUE(Eventually([&] { return f.Failures() >= 1; }));
  exhausted.Release();
  auto start = std::chrono::steady_clock::now();
  f.acceptor->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the pause is 60 s
  EXPECT_EQ(f.Failures(), 1u);
  EXPECT_EQ(Started(f.seen), 0);
}

}  // namespace
}  // namespace zanthera::net

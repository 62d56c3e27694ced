/*
 * Tests the client and its pipeline over local socket pairs, with no network. Most tests script a
 * Peer, whose dialer hands the near end to the client and serves the far end on a thread, taking
 * replies from one list across its connections. The dial count then tells whether a connection was
 * kept or replaced. Where a Client uses a Peer it is declared after it, so it is destroyed first
 * and its closed connection lets the peer's threads end. The tests of time limits move a fake
 * clock by hand instead of waiting.
 */
#include "platform/httpclient/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"

namespace zanthera::httpclient {
namespace {

using namespace std::chrono_literals;

// A peer on the far end of a socket pair that answers each request with the
// next of `replies` (after reading the request's head).
struct Peer {
  explicit Peer(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  // A serving thread ends when the script runs out, after a reply with Connection: close, or when
  // its read meets the end of the stream. The client's end must therefore be closed before this
  // join, or it waits forever.
  ~Peer() {
    for (auto& t : threads_) t.join();
  }

  // The dialer keeps a pointer to this Peer, so the Peer must outlive the Client that holds it. A
  // call makes a fresh socket pair and starts one more serving thread.
  Dialer Dial() {
    return [this](const core::Context&) -> core::Result<std::unique_ptr<Conn>> {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return core::Fail("socketpair");
      ++dials;
      threads_.emplace_back([this, fd = sv[1]] { Serve(fd); });
      return FdConn(core::UniqueFd(sv[0]));
    };
  }

  // Splits the stream on the blank line that ends a head and keeps what follows in `in`, so two
  // heads that arrive in one read are answered one after the other. Bodies are not parsed: the
  // "{}" of a POST stays in front of the next recorded head.
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      {
        // The head is recorded before its reply is written, so a client that has the reply also
        // finds the request here.
        std::lock_guard lock(mu);
        requests.push_back(in.substr(0, end + 4));
      }
      in.erase(0, end + 4);
      // The index runs on across connections: when the third reply closes the first connection,
      // the second connection starts with the fourth.
      size_t i = next_++;
      // A request past the end of the script is recorded, then the connection closes without a
      // reply.
      if (i >= replies_.size()) break;
      // An empty reply writes nothing and keeps the connection open, which is how a test makes the
      // client wait for a head.
      if (!replies_[i].empty()) (void)!::write(fd, replies_[i].data(), replies_[i].size());
      if (replies_[i].find("Connection: close") != std::string::npos) break;
    }
    ::close(fd);
  }

  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu

 private:
  std::vector<std::string> replies_;
  // Atomic because the threads of several connections may draw from it.
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

// A failed read ends the loop just as the end of the body does, so a broken body shows up as a
// shorter string in the caller's comparison.
std::string ReadAll(Response& r) {
  std::string out;
  char buf[7];  // small, so bodies arrive in several reads
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Runs four exchanges in a row. The second reply puts an interim 100 in front of the real head,
// which the client must pass over, and its chunks of 3 and 4 bytes join to "abcdefg". Its 404 is
// still a reply, not a failure of Do.
TEST(Client, ReadsBodiesAndKeepsTheConnection) {
  Peer peer({
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
      "4\r\ndefg\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
  });
  Client c(peer.Dial());
  struct Case {
    std::string method;
    int status;
    std::string body;
    // The total number of dials once this exchange is closed, not the dials it made itself.
    int dials;
  } cases[] = {
      {"GET", 200, "hello", 1},
      {"POST", 404, "abcdefg", 1},
      {"GET", 200, "bye", 1},
      {"GET", 200, "ok", 2},  // the peer closed: a new connection
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    Request req{.method = cs.method, .target = "/x?y=1"};
    req.header.Set("Content-Type", "application/json");
    if (cs.method == "POST") {
      std::string body = "{}";
      // Gives both bytes on the first call and 0, the end of the body, on the next. The copy
      // relies on a buffer of at least two bytes.
      req.body = [body, done = false](std::span<char> buf) mutable -> core::Result<size_t> {
        if (done) return size_t{0};
        done = true;
        std::copy(body.begin(), body.end(), buf.begin());
        return body.size();
      };
      // Must equal the size of "{}"; the check on the second recorded head at the end looks for
      // this value.
      req.content_length = 2;
    }
    auto res = c.Do(core::Background(), std::move(req), {});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)->status, cs.status);
    EXPECT_EQ(ReadAll(**res), cs.body);
    (*res)->Close();
    EXPECT_EQ(peer.dials.load(), cs.dials);
  }
  c.CloseIdle();
  std::lock_guard lock(peer.mu);
  // The lines below index the first two requests, so the test has to stop here if there are fewer.
  ASSERT_GE(peer.requests.size(), 2u);
  EXPECT_TRUE(peer.requests[0].starts_with("GET /x?y=1 HTTP/1.1\r\nHost: worker\r\n")) << peer.requests[0];
  EXPECT_NE(peer.requests[1].find("Content-Length: 2\r\n"), std::string::npos) << peer.requests[1];
}

// Closing with the five bytes of "hello" unread must cost the connection, since on a kept one they
// would be read as the start of the next reply's head. The second exchange therefore needs a
// second dial.
TEST(Client, AnUnreadBodyDropsTheConnection) {
  Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
  Client c(peer.Dial());
  auto res = c.Do(core::Background(), Request{.method = "GET", .target = "/"}, {});
  ASSERT_TRUE(res);
  (*res)->Close();
  auto again = c.Do(core::Background(), Request{.method = "GET", .target = "/"}, {});
  ASSERT_TRUE(again);
  (*again)->Close();
  EXPECT_EQ(peer.dials.load(), 2);
  c.CloseIdle();
}

// Waits (bounded) until the peer has read `n` request heads.
void WaitForRequests(Peer& peer, size_t n) {
  // At most 1000 rounds of 2 ms, so a peer that never reads fails the test after about two seconds
  // instead of hanging it.
  for (int i = 0; i < 1000; ++i) {
    {
      // Held only for the check: the peer needs the same mutex to record a head while this thread
      // sleeps.
      std::lock_guard lock(peer.mu);
      if (peer.requests.size() >= n) return;
    }
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the peer did not read " << n << " requests";
}

// A body of `n` bytes.
BodySource Bytes(size_t n) {
  // Shared, because copies of a std::function copy the lambda: the copies then count down one
  // total. With n = 5 and a buffer of 2 the calls give 2, 2, 1 and then 0.
  auto left = std::make_shared<size_t>(n);
  return [left](std::span<char> buf) -> core::Result<size_t> {
    const size_t k = std::min(*left, buf.size());
    std::fill_n(buf.data(), k, 'x');
    *left -= k;
    return k;
  };
}

// The exchange after a pipeline: its "ok", on the peer's `dials`th
// connection; the client's connection is closed then.
void ExpectOkAfter(Client& c, Peer& peer, const std::string& target, int dials) {
  auto after = c.Do(core::Background(), Request{.method = "GET", .target = target}, {});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(ReadAll(**after), "ok");
  (*after)->Close();
  // A count of 1 means the pipeline's connection was kept and used again, 2 that it was dropped
  // and replaced.
  EXPECT_EQ(peer.dials.load(), dials);
  c.CloseIdle();
}

// Requests go out before the replies to those before them are read; the
// replies come back in the order sent, the second's bytes arriving with
// the first's, and the connection is kept for what follows.
TEST(Pipeline, RepliesComeBackInTheOrderSent) {
  Peer peer({
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none",
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n",
      "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nthree",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
  });
  Client c(peer.Dial());
  auto p = c.Pipelined(core::Background(), {.header_timeout = 10s});  // a lost reply fails, not hangs
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Send(Request{.method = "GET", .target = "/1"}));
  ASSERT_TRUE((*p)->Send(Request{.method = "GET", .target = "/2"}));
  WaitForRequests(peer, 2);  // both answered before the first reply is read
  struct Want {
    int status;
    std::string body;
  } wants[] = {{200, "one"}, {201, "two"}, {202, "three"}};
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].body);
    // The third request goes out after the first reply was closed and while the second is
    // outstanding, so sending and receiving are interleaved and not just run in two phases.
    if (i == 1) {
      ASSERT_TRUE((*p)->Send(Request{.method = "GET", .target = "/3"}));
    }
    auto res = (*p)->Receive();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)->status, wants[i].status);
    EXPECT_EQ(ReadAll(**res), wants[i].body);
    (*res)->Close();
  }
  // Asking for a reply too many must not cost the connection: the exchange below still expects a
  // single dial.
  EXPECT_FALSE((*p)->Receive());  // nothing is outstanding
  (*p)->Close();
  ExpectOkAfter(c, peer, "/4", 1);
  std::lock_guard lock(peer.mu);
  ASSERT_EQ(peer.requests.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // For i = 0 this looks for " /1 HTTP/1.1", so the heads must have reached the peer in the
    // order they were sent.
    EXPECT_NE(peer.requests[i].find(" /" + std::to_string(i + 1) + " HTTP/1.1\r\n"), std::string::npos)
        << peer.requests[i];
  }
}

// Where no reply can follow, the pipeline says so and its connection is
// dropped: the next exchange dials anew. A reply that came before the
// connection failed is still read.
TEST(Pipeline, AFailureEndsItAndDropsTheConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // the last one answers the exchange after the pipeline
    std::function<void(Pipeline&)> run;
  };
  const std::vector<Case> cases = {
      {"a reply left unread",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", ok},
       [](Pipeline& p) {
         ASSERT_TRUE(p.Send(Request{.method = "GET", .target = "/1"}));
         ASSERT_TRUE(p.Send(Request{.method = "GET", .target = "/2"}));
         auto first = p.Receive();
         ASSERT_TRUE(first);
         (*first)->Close();
         auto second = p.Receive();
         ASSERT_FALSE(second);
         EXPECT_EQ(second.error().Message(), "http: a reply before this one was not read to its end");
         EXPECT_FALSE(p.Send(Request{.method = "GET", .target = "/3"}));
       }},
      // The server refuses on the head and closes: the body's write fails,
      // and the refusal is what the request gets.
      {"a refusal before the body was read",
       {"HTTP/1.1 409 Conflict\r\nContent-Length: 5\r\nConnection: close\r\n\r\nstale", ok},
       [](Pipeline& p) {
         // 8 << 20 is 8388608 bytes, while the peer stops reading once it has the head, so the
         // write is still under way when the peer closes. Send succeeds all the same, and the
         // refusal comes from Receive.
         ASSERT_TRUE(
             p.Send(Request{.method = "PATCH", .target = "/1", .body = Bytes(8 << 20), .content_length = 8 << 20}));
         auto refused = p.Receive();
         ASSERT_TRUE(refused) << refused.error().Message();
         EXPECT_EQ((*refused)->status, 409);
         EXPECT_EQ(ReadAll(**refused), "stale");
         (*refused)->Close();
         // The reply was read whole, but the request's body was not written whole, so nothing more
         // can be sent on this connection.
         EXPECT_FALSE(p.Send(Request{.method = "GET", .target = "/2"}));
       }},
      {"a body source that fails",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo", ok},
       [](Pipeline& p) {
         ASSERT_TRUE(p.Send(Request{.method = "GET", .target = "/1"}));
         // The source fails on its first call, with 10 bytes promised. The head has gone out by
         // then, which is why the script holds a reply, "two", for this request.
         auto broken =
             p.Send(Request{.method = "PATCH",
                            .target = "/2",
                            .body = [](std::span<char>) -> core::Result<size_t> { return core::Fail("no source"); },
                            .content_length = 10});
         ASSERT_FALSE(broken);
         EXPECT_EQ(broken.error().Message(), "no source");
         // The failed Send stops later requests only; the reply to the request before it can still
         // be read.
         auto first = p.Receive();
         ASSERT_TRUE(first) << first.error().Message();
         EXPECT_EQ(ReadAll(**first), "one");
         (*first)->Close();
         EXPECT_FALSE(p.Receive());  // the broken request awaits no reply
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Peer peer(cs.replies);
    Client c(peer.Dial());
    {
      // The inner scope ends the pipeline before the next exchange. While it held the connection,
      // that exchange would wait for it under a context that never ends.
      auto p = c.Pipelined(core::Background(), {.header_timeout = 10s});  // a lost reply fails, not hangs
      ASSERT_TRUE(p);
      cs.run(**p);
    }
    ExpectOkAfter(c, peer, "/after", 2);
  }
}

// Sets one limit per case and checks that its own error comes back. The last two cases share a
// reply that stops after 5 of 10 promised bytes, so only the limit decides between them.
TEST(Client, LimitsRunOnTheClock) {
  core::FakeClock clock;
  struct Case {
    std::string name, reply;
    Timeouts t;
    const core::Err* want;
  } cases[] = {
      {"no head", "", {.header_timeout = 180s}, &HeaderTimeout()},
      {"whole exchange",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234",
       {.exchange_timeout = 300s},
       &ExchangeTimeout()},
      {"a stalled body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234",
       {.progress_timeout = 300s},
       &ProgressTimeout()},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Peer peer({cs.reply});
    Client c(peer.Dial());
    // Written by the thread below and read here only after the join, so it needs no lock.
    core::Result<void> got = core::Ok();
    std::atomic<bool> finished{false};
    // Do and Read block until a limit strikes, so they run on their own thread while this one
    // moves the clock.
    std::thread t([&] {
      struct Mark {
        // The destructor raises the flag on both ways out, the early return after a failed Do
        // included, so the clock loop can stop.
        std::atomic<bool>& f;
        ~Mark() { f = true; }
      } mark{finished};
      auto res = c.Do(core::Background(), Request{.method = "GET", .target = "/"}, cs.t);
      if (!res) {
        got = core::Fail(res.error());
        return;
      }
      char buf[64];
      for (;;) {
        auto n = (*res)->Read(buf);
        if (!n) {
          got = core::Fail(n.error());
          break;
        }
        if (*n == 0) break;
      }
      (*res)->Close();
    });
    // Time moves on until the client gives up (bounded).
    for (int i = 0; i < 200 && !finished; ++i) {
      std::this_thread::sleep_for(10ms);
      // Two of the three limits are zero, so the sum is the one under test: 180 s a step in the
      // first case. The steps repeat because an early one may pass before the client has begun to
      // wait on its limit.
      clock.Advance(cs.t.header_timeout + cs.t.exchange_timeout + cs.t.progress_timeout);
    }
    t.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*cs.want)) << got.error().Message();
    c.CloseIdle();
  }
}

TEST(Client, ProgressRenewsTheStallLimit) {
  core::FakeClock clock;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The test plays the server itself, without a Peer, because it has to time each byte of the
  // body.
  core::UniqueFd far(sv[1]);
  // Good for one dial only: the connection takes ownership of sv[0].
  Client c([&](const core::Context&) -> core::Result<std::unique_ptr<Conn>> { return FdConn(core::UniqueFd(sv[0])); });
  std::string got;
  std::thread t([&] {
    auto res = c.Do(core::Background(), Request{.method = "GET", .target = "/"}, {.progress_timeout = 300s});
    ASSERT_TRUE(res) << res.error().Message();
    got = ReadAll(**res);
    (*res)->Close();
  });
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  char req[4096];
  // Waits for the request, so that the reply does not go out ahead of it.
  ASSERT_GT(::read(far.fd, req, sizeof req), 0);
  ASSERT_EQ(::write(far.fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // One byte every 200 s: never 300 s without progress, 800 s in all.
  for (char ch : std::string("abcd")) {
    // Real time for the reader to take the byte before and start a new wait. Without it two steps
    // could fall into one wait, 400 s against a limit of 300 s.
    std::this_thread::sleep_for(20ms);
    clock.Advance(200s);
    ASSERT_EQ(::write(far.fd, &ch, 1), 1);
  }
  t.join();
  EXPECT_EQ(got, "abcd");
  c.CloseIdle();
}

}  // namespace
}  // namespace zanthera::httpclient

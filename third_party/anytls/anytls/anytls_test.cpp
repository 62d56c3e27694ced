// The client and the server fronts against each other on loopback (plain
// TCP stands in for the TLS both sides would have around it).

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/net/errors.h"
#include "platform/net/forwarding_stream.h"
#include "platform/net/listener.h"
#include "platform/net/test_util.h"
#include "third_party/anytls/anytls/client.h"
#include "third_party/anytls/anytls/service.h"
#include "third_party/anytls/session/session.h"
#include "third_party/anytls/session/stream.h"

namespace zanthera::anytls {
namespace {

using namespace std::chrono_literals;
using net::testsupport::Await;
namespace asio = boost::asio;

// The span borrows `s`, which must outlive every use of it, suspended writes included. A temporary
// such as B(all.substr(0, 32)) inside an Await call lives until that whole expression ends.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string S(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Echoes a stream's data until it ends.
asio::awaitable<void> Echo(std::shared_ptr<session::Stream> s) {
  // The coroutine runs detached, and the shared_ptr it takes by value keeps the stream alive until
  // the loop ends.
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto r = co_await s->ReadSome(buf);
    if (!r) co_return;
    auto w = co_await s->Write(std::span(buf).first(*r));
    if (!w) co_return;
  }
}

// A Service on a loopback listener; it records what its handlers saw.
struct Server {
  // Borrowed from the Fixture, which each test declares before its Server so that it is destroyed
  // after it.
  net::Runtime& rt;
  std::unique_ptr<net::Listener> listener;
  std::unique_ptr<Service> svc;
  std::mutex mu;
  std::vector<ConnMetadata> streams;   // guarded by mu
  std::vector<std::string> errors;     // guarded by mu: NewConnection failures
  std::vector<std::string> fallbacks;  // guarded by mu: what a fallback read first
  std::atomic<int> accepted{0};
  bool with_fallback = false;

  Server(net::Runtime& r, std::vector<User> users, bool fallback = false, std::string scheme = "")
      : rt(r), with_fallback(fallback) {
    ServiceConfig cfg;
    cfg.PaddingScheme = scheme.empty() ? std::string(padding::DefaultPaddingScheme) : scheme;
    cfg.Users = std::move(users);
    cfg.Executor = rt.Executor();
    // Lines the service logs go into the same list as the failures Serve records.
    cfg.Logger.Error = [this](std::string_view line) {
      std::lock_guard lock(mu);
      errors.push_back(std::string(line));
    };
    // The lock covers only the recording. The echo runs as a coroutine of its own, so the handler
    // returns without waiting for the stream to end.
    cfg.Handler = [this](std::shared_ptr<session::Stream> s, ConnMetadata meta, CloseCallback) {
      {
        std::lock_guard lock(mu);
        streams.push_back(meta);
      }
      asio::co_spawn(rt.Executor(), Echo(std::move(s)), asio::detached);
    };
    // Left unset unless asked for; RefusedConnections relies on that for its "fallback disabled"
    // errors.
    if (fallback) {
      cfg.FallbackHandler = [this](std::unique_ptr<net::Stream> c, ConnMetadata, CloseCallback) {
        // Counted before the spawn, so the destructor cannot see 0 while a reader has yet to
        // start.
        ++running;
        asio::co_spawn(rt.Executor(), ReadFallback(this, std::shared_ptr<net::Stream>(std::move(c))), asio::detached);
      };
    }
    auto s = NewService(std::move(cfg));
    EXPECT_TRUE(s);
    svc = std::move(*s);
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = std::move(*l);
    // Started last because the loop reaches listener and svc through `this`, and both must be set
    // by then. Its own count is the 1 that running starts with.
    asio::co_spawn(rt.Executor(), AcceptLoop(this), asio::detached);
  }
  // Waits (bounded) for the accept loop and every served connection, which
  // end once the clients are gone.
  ~Server() {
    // Makes the pending Accept fail, which ends AcceptLoop. The coroutines hold a bare pointer to
    // this object, so they get up to 500 × 10 ms, about 5 s, to finish before its members go.
    listener->Close();
    for (int i = 0; i < 500 && running > 0; ++i) std::this_thread::sleep_for(10ms);
    // What the handlers recorded under mu is destroyed after them.
    std::lock_guard lock(mu);
  }
  std::atomic<int> running{1};  // the accept loop and the served connections

  static asio::awaitable<void> ReadFallback(Server* self, std::shared_ptr<net::Stream> c) {
    std::string got;
    std::vector<std::byte> buf(4096);
    // Keeps a peer that stays open and silent from holding the loop: a failed read ends it as the
    // end of the stream does, and what came before is still recorded.
    c->SetReadTimeout(2s);
    for (;;) {
      auto r = co_await c->ReadSome(buf);
      if (!r || *r == 0) break;
      got += S(std::span(buf).first(*r));
    }
    {
      std::lock_guard lock(self->mu);
      self->fallbacks.push_back(got);
    }
    // Has to be the last use of `self`: once running reaches 0 the destructor stops waiting. The
    // same holds in Serve and AcceptLoop.
    --self->running;
  }
  static asio::awaitable<void> Serve(Server* self, std::unique_ptr<net::Stream> c) {
    auto serve = self->svc->NewConnection(core::Background(), std::move(c), "src", nullptr);
    // An awaitable can only be moved, so awaiting a named one needs std::move.
    auto r = co_await std::move(serve);
    if (!r) {
      std::lock_guard lock(self->mu);
      self->errors.push_back(r.error().Message());
    }
    --self->running;
  }
  static asio::awaitable<void> AcceptLoop(Server* self) {
    for (;;) {
      auto c = co_await self->listener->Accept();
      if (!c) {
        --self->running;
        co_return;
      }
      ++self->accepted;
      ++self->running;
      asio::co_spawn(self->rt.Executor(), Serve(self, std::move(*c)), asio::detached);
    }
  }
  std::string Addr() const { return listener->Addr().String(); }
  template <class F>
  bool WaitFor(F cond) {
    // `cond` runs with mu held, so it can read the recorded lists but must not lock mu itself.
    // Gives up after 300 × 10 ms, about 3 s; callers lock mu again before they look at the lists.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (cond()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A connection whose writes can be made to fail.
class Breakable final : public net::ForwardingStream {
 public:
  // The flag is shared with the Fixture, so a test can break a connection that the client already
  // owns.
  Breakable(std::unique_ptr<net::Stream> s, std::shared_ptr<std::atomic<bool>> broken)
      : s_(std::move(s)), broken_(std::move(broken)) {}
  net::Stream* Upstream() override { return s_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }  // writes must pass through Write
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    // Write is not a coroutine itself: the flag is read when Write is called, and the awaitable
    // returned is either the failure or the upstream's own write.
    if (broken_->load()) return Fail();
    return s_->Write(data);
  }

 private:
  static asio::awaitable<core::Result<void>> Fail() { co_return core::Fail("write: broken pipe"); }
  std::unique_ptr<net::Stream> s_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

// The client side of a test: it owns the runtime both sides run on, supplies the dial function and
// turns the client's coroutines into blocking calls. broken[i] belongs to the i-th successful
// dial; mu guards the list because Dial runs on the runtime while the test reads it.
struct Fixture {
  net::Runtime rt{2};
  std::atomic<int> dials{0};
  std::vector<std::shared_ptr<std::atomic<bool>>> broken;  // one per dial
  std::mutex mu;

  std::unique_ptr<Client> MakeClient(const std::string& addr, const std::string& password, int min_idle = 0) {
    ClientConfig cfg;
    cfg.Password = password;
    cfg.MinIdleSession = min_idle;
    cfg.Executor = rt.Executor();
    // The closure keeps `this`, so the client must be destroyed before the Fixture. Dial takes the
    // address by value, which puts a copy in the coroutine's frame that outlasts this call.
    cfg.DialOut = [this, addr](core::Context ctx) { return Dial(this, addr, std::move(ctx)); };
    auto c = NewClient(core::Background(), std::move(cfg));
    return std::move(*c);
  }
  static asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> Dial(Fixture* f, std::string addr,
                                                                          core::Context ctx) {
    // Tests also call Dial directly when they need a bare connection on which to write their own
    // bytes.
    net::Dialer d(f->rt.Executor());
    auto s = co_await d.DialContext(ctx, "tcp", addr);
    if (!s) co_return core::Fail(s.error());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(f->mu);
      // A dial that failed has returned above, so it adds neither a flag nor a count, and dials
      // equals the number of connections made.
      f->broken.push_back(flag);
    }
    ++f->dials;
    co_return std::make_unique<Breakable>(std::move(*s), flag);
  }
  // Blocks until the stream is open or has failed. The error is inside `stream`, while `reused`
  // tells whether a pooled session was tried, even on failure.
  session::StreamWithReuse Proxy(Client& c, Destination d = {"sp.invalid", 1}) {
    return Await(rt, c.CreateProxyWithReuse(core::Background(), d));
  }
  std::string RoundTrip(const std::shared_ptr<session::Stream>& s, const std::string& msg) {
    return Await(rt, RoundTripTask(s, msg));
  }
  // Failures come back as text, so one EXPECT_EQ against the message shows what went wrong. It
  // reads until as many bytes as it sent have returned, since an echo may arrive in pieces.
  static asio::awaitable<std::string> RoundTripTask(std::shared_ptr<session::Stream> s, std::string msg) {
    auto w = co_await s->Write(B(msg));
    if (!w) co_return "write: " + w.error().Message();
    std::string got;
    std::vector<std::byte> buf(4096);
    s->SetReadTimeout(5s);
    while (got.size() < msg.size()) {
      auto r = co_await s->ReadSome(buf);
      if (!r) co_return "read: " + r.error().Message();
      got += S(std::span(buf).first(*r));
    }
    co_return got;
  }
};

TEST(AnyTLS, StreamsReachTheHandlerWithUserAndDestination) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw-a"}, {"bob", "shared"}, {"cat", "shared"}});
  auto c = f.MakeClient(srv.Addr(), "shared");
  auto s = f.Proxy(*c, {"192.0.2.9", 8443});
  ASSERT_TRUE(s.stream) << s.stream.error().Message();
  EXPECT_FALSE(s.reused);
  // If the destination's bytes were left in the stream, the echo would return them ahead of
  // "ping".
  EXPECT_EQ(f.RoundTrip(*s.stream, "ping"), "ping");
  ASSERT_TRUE(srv.WaitFor([&] { return srv.streams.size() == 1; }));
  std::lock_guard lock(srv.mu);
  EXPECT_EQ(srv.streams[0].User, "cat");  // the later user with the same password
  EXPECT_EQ(srv.streams[0].Destination, (Destination{"192.0.2.9", 8443}));
}

TEST(AnyTLS, RefusedConnections) {
  struct Case {
    const char* name;
    std::string first;   // the connection's first bytes, sent in one write
    std::string second;  // sent later, after a pause
    std::string want_error;
  };
  // The first 32 bytes of a preface for the right password, taken from the builder so that the
  // cases using them get past the password check and fail at the padding.
  const std::string digest = [] {
    auto p = BuildPreface("pw", *padding::NewPaddingFactory("stop=1\n0=0-0"));
    return S(std::span(p).first(32));
  }();
  // "short" is 5 bytes where 32 are needed. The last case announces 0x0010 = 16 bytes of padding
  // and carries 3. Strings with a zero byte give their length explicitly, or they would end at it.
  const Case cases[] = {
      {"wrong password", std::string(32, 'x') + std::string(2, '\0'), "", "unknown user password: fallback disabled"},
      {"short first read", "short", "", "EOF: fallback disabled"},
      {"no padding length", digest, "", "EOF: read padding length: fallback disabled"},
      {"padding cut short", digest + std::string("\x00\x10", 2) + "abc", "", "EOF: read padding: fallback disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case makes errors[0] that case's own.
    Fixture f;
    Server srv(f.rt, {{"ann", "pw"}});
    auto conn = Await(f.rt, Fixture::Dial(&f, srv.Addr(), core::Background()));
    ASSERT_TRUE(conn);
    auto w = Await(f.rt, (*conn)->Write(B(c.first)));
    ASSERT_TRUE(w);
    // The client's end is still open here, so "EOF" in the expected errors means that the first
    // read's bytes ran out, not that the connection ended.
    ASSERT_TRUE(srv.WaitFor([&] { return !srv.errors.empty(); }));
    std::lock_guard lock(srv.mu);
    EXPECT_EQ(srv.errors[0], c.want_error);
  }
}

// A preface split over two reads goes to the fallback, which reads every
// byte of the first read again, then what follows.
TEST(AnyTLS, SplitPrefaceGoesToTheFallbackWithEveryByte) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}}, /*fallback=*/true);
  auto preface = BuildPreface("pw", *padding::NewPaddingFactory(padding::DefaultPaddingScheme));
  const std::string all = S(preface);
  auto conn = Await(f.rt, Fixture::Dial(&f, srv.Addr(), core::Background()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Await(f.rt, (*conn)->Write(B(all.substr(0, 32)))));
  // Gives the server time to take the first 32 bytes in a read of their own. Without the pause
  // both writes could arrive together as a whole preface, and the fallback would not run.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(Await(f.rt, (*conn)->Write(B(all.substr(32)))));
  (*conn)->Close();
  // ReadFallback records its bytes only when its reading ends, which the Close above brings about.
  ASSERT_TRUE(srv.WaitFor([&] { return !srv.fallbacks.empty(); }));
  std::lock_guard lock(srv.mu);
  EXPECT_EQ(srv.fallbacks[0], all);
  EXPECT_TRUE(srv.streams.empty());
}

TEST(AnyTLS, PrefacePaddingSaysWhatFollows) {
  struct Case {
    const char* scheme;
    size_t padding;
  };
  const Case cases[] = {
      {"stop=8\n0=30-30", 30},
      {"stop=1\n0=0-0", 0},
      {"stop=1", 0},
      {"stop=1\n0=c,30-30", 0},
      {"stop=1\n0=20000-20000", kMaxPrefacePadding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto p = BuildPreface("pw", *padding::NewPaddingFactory(c.scheme));
    // 34 is the 32 leading bytes plus the two-byte padding length, high byte first. With 30 bytes
    // of padding the preface is 64 long, and p[32] and p[33] are 0 and 30.
    ASSERT_EQ(p.size(), 34 + c.padding);
    EXPECT_EQ((std::to_integer<size_t>(p[32]) << 8) | std::to_integer<size_t>(p[33]), c.padding);
  }
}

TEST(AnyTLS, PoolReusesTheNewestIdleSession) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}});
  auto c = f.MakeClient(srv.Addr(), "pw");
  std::vector<std::shared_ptr<session::Stream>> open;
  // The earlier streams stay open, so no session is idle and each request dials its own.
  for (int i = 0; i < 3; ++i) {
    auto s = f.Proxy(*c);
    ASSERT_TRUE(s.stream);
    EXPECT_FALSE(s.reused);
    open.push_back(*s.stream);
  }
  // Closing a stream hands its session back to the pool instead of ending the connection.
  for (auto& s : open) s->Close();  // sessions 1, 2, 3 idle
  ASSERT_EQ(c->Pool()->IdleSessions(), 3u);
  auto next = f.Proxy(*c);
  ASSERT_TRUE(next.stream);
  EXPECT_TRUE(next.reused);
  // Session 3 went idle last and is the one taken. No fourth dial happens, and two idle sessions
  // remain.
  EXPECT_EQ((*next.stream)->session()->seq, 3u);
  EXPECT_EQ(f.RoundTrip(*next.stream, "again"), "again");
  EXPECT_EQ(f.dials, 3);
  EXPECT_EQ(c->Pool()->IdleSessions(), 2u);
}

TEST(AnyTLS, IdleCleanupKeepsTheNewestMinimum) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}});
  auto c = f.MakeClient(srv.Addr(), "pw", /*min_idle=*/2);
  std::vector<std::shared_ptr<session::Stream>> open;
  for (int i = 0; i < 5; ++i) {
    auto s = f.Proxy(*c);
    ASSERT_TRUE(s.stream);
    open.push_back(*s.stream);
  }
  for (auto& s : open) s->Close();
  ASSERT_EQ(c->Pool()->IdleSessions(), 5u);
  // The limit lies a second ahead, later than the moment any session went idle, so the test need
  // not wait for them to age.
  c->Pool()->idleCleanupExpTime(core::MonoNow() + 1s);  // every session expired
  EXPECT_EQ(c->Pool()->IdleSessions(), 2u);
  EXPECT_EQ(c->Pool()->LiveSessions(), 2u);
  // Five expired less the minimum of two leaves three to close: indexes 0 to 2, the oldest.
  // Indexes 3 and 4 stay open.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open[i]->session()->IsClosed(), i < 3) << "session " << i + 1;
  EXPECT_GE(open[4]->session()->idleSince, core::MonoNow() - 1s);
}

TEST(AnyTLS, DeadPooledSessionFailsOnceThenANewOneIsDialled) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}});
  auto c = f.MakeClient(srv.Addr(), "pw");
  auto first = f.Proxy(*c);
  ASSERT_TRUE(first.stream);
  EXPECT_EQ(f.RoundTrip(*first.stream, "x"), "x");
  (*first.stream)->Close();
  std::this_thread::sleep_for(200ms);  // its close frame leaves first
  {
    std::lock_guard lock(f.mu);
    // Breaks the connection under the idle session. Nothing is written at this point, so the pool
    // still holds it as usable.
    f.broken[0]->store(true);
  }
  // The pooled session is tried and its write fails. The caller gets that error; the client does
  // not dial again within the same request.
  auto failed = f.Proxy(*c);
  ASSERT_FALSE(failed.stream);
  EXPECT_TRUE(failed.reused);
  EXPECT_EQ(failed.stream.error().Message(), "failed to create stream: write: broken pipe");
  // The failed session has left the pool, so the next request has to dial.
  EXPECT_EQ(c->Pool()->LiveSessions(), 0u);
  auto fresh = f.Proxy(*c);
  ASSERT_TRUE(fresh.stream) << fresh.stream.error().Message();
  EXPECT_FALSE(fresh.reused);
  EXPECT_EQ(f.dials, 2);
  EXPECT_EQ(f.RoundTrip(*fresh.stream, "y"), "y");
}

TEST(AnyTLS, LongNameClosesTheSession) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}});
  auto c = f.MakeClient(srv.Addr(), "pw");
  // One byte over the limit in EncodeAddrPort, whose message reaches the caller without a prefix.
  auto s = f.Proxy(*c, {std::string(256, 'n'), 1});
  ASSERT_FALSE(s.stream);
  EXPECT_EQ(s.stream.error().Message(), "fqdn too long");
  // A session whose stream could not be opened must not stay behind, either live or idle.
  EXPECT_EQ(c->Pool()->LiveSessions(), 0u);
  EXPECT_EQ(c->Pool()->IdleSessions(), 0u);
}

TEST(AnyTLS, DialFailureAndClosedClient) {
  Fixture f;
  // No Server is started here; the test counts on nothing listening on port 1.
  auto c = f.MakeClient("127.0.0.1:1", "pw");
  auto s = f.Proxy(*c);
  ASSERT_FALSE(s.stream);
  // rfind with position 0 tests for a prefix; the system's own reason follows it and is left
  // unchecked.
  EXPECT_EQ(s.stream.error().Message().rfind("failed to create session: dial tcp 127.0.0.1:1: ", 0), 0u)
      << s.stream.error().Message();
  ASSERT_TRUE(c->Close());
  // After Close the request fails with the closed-pipe error instead of a dial error.
  s = f.Proxy(*c);
  ASSERT_FALSE(s.stream);
  EXPECT_EQ(s.stream.error().Message(), "io: read/write on closed pipe");
}

TEST(AnyTLS, DiscardSessionOfAStreamAndOfAnotherConnection) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}});
  auto c = f.MakeClient(srv.Addr(), "pw");
  auto s = f.Proxy(*c);
  ASSERT_TRUE(s.stream);
  // Closes the session under the stream instead of returning it to the pool. A second call finds
  // it already closed and reports that.
  ASSERT_TRUE(c->DiscardSession(**s.stream));
  EXPECT_TRUE((*s.stream)->session()->IsClosed());
  auto again = c->DiscardSession(**s.stream);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "io: read/write on closed pipe");
  // A connection dialled past the client carries none of its sessions, so discarding it gives a
  // different error.
  auto other = Await(f.rt, Fixture::Dial(&f, srv.Addr(), core::Background()));
  ASSERT_TRUE(other);
  auto r = c->DiscardSession(**other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
}

TEST(AnyTLS, ServerSchemeReplacesTheClientsForLaterSessions) {
  Fixture f;
  Server srv(f.rt, {{"ann", "pw"}}, false, "stop=2\n0=12-12\n1=40-40");
  auto c = f.MakeClient(srv.Addr(), "pw");
  auto s = f.Proxy(*c);
  ASSERT_TRUE(s.stream);
  EXPECT_EQ(f.RoundTrip(*s.stream, "z"), "z");
  // The server's scheme may arrive after the echo has returned, so this polls for up to 200 × 10
  // ms, about 2 s. The check after the loop is what reports a scheme that did not come.
  for (int i = 0; i < 200 && c->Padding()->Load()->RawScheme != "stop=2\n0=12-12\n1=40-40"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->Padding()->Load()->RawScheme, "stop=2\n0=12-12\n1=40-40");
}

TEST(AnyTLS, NewServiceChecks) {
  // A configuration that passes, even with Users and Executor left unset. Each later case copies
  // it and spoils one field, so the error can only come from that field.
  ServiceConfig ok;
  ok.PaddingScheme = std::string(padding::DefaultPaddingScheme);
  ok.Handler = [](auto, auto, auto) {};
  ok.Logger.Error = [](std::string_view) {};
  EXPECT_TRUE(NewService(ok));
  ServiceConfig no_handler = ok;
  no_handler.Handler = nullptr;
  EXPECT_EQ(NewService(no_handler).error().Message(), "invalid argument");
  ServiceConfig no_logger = ok;
  no_logger.Logger = {};
  EXPECT_EQ(NewService(no_logger).error().Message(), "invalid argument");
  ServiceConfig bad = ok;
  // Lacks the `stop` entry that the other schemes written out in these tests have.
  bad.PaddingScheme = "0=1-2";
  EXPECT_EQ(NewService(bad).error().Message(), "incorrect padding scheme format");
}

}  // namespace
}  // namespace zanthera::anytls

// The HTTP proxy handshake over in-memory streams, with a stand-in for the
// engine's routing that records what it was asked and answers like an
// origin server.

#include "device/engine/httpproxy/httpproxy.h"

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/os_error.h"
#include "device/engine/httpproxy/pipe.h"
#include "platform/net/errors.h"

namespace zanthera::clientengine::httpproxy {
namespace {

using namespace std::chrono_literals;
using engine::Socksaddr;

// Runs a coroutine on the process runtime and blocks the test thread for its result, so test
// bodies stay plain synchronous code. An exception thrown inside the coroutine comes out of
// `get()`. Calling this from the runtime's own thread could stall the work it waits for.
template <class T>
T Await(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(net::Runtime::Process().Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    // A timed-out coroutine may still hold references to the caller's stream and buffer. Returning
    // would let it write into a dead stack frame, and there is no T to return, so the process
    // stops here.
    std::abort();
  }
  return fut.get();
}

// `s` and `buf` are borrowed for as long as the read is suspended. Calling this through Await
// meets that, because the caller's frame stays blocked until the read is done.
asio::awaitable<core::Result<size_t>> ReadSome(net::Stream& s, std::span<std::byte> buf) {
  co_return co_await s.ReadSome(buf);
}
// `data` is taken by value so that the coroutine frame owns the bytes while the write is
// suspended; the span made from it would dangle if it pointed into a caller's temporary.
asio::awaitable<core::Result<void>> Write(net::Stream& s, std::string data) {
  co_return co_await s.Write(std::as_bytes(std::span(data.data(), data.size())));
}

// What the stand-in engine saw of one routed stream.
struct Seen {
  Socksaddr source, destination;
  // Comes from the handler's last argument, which is how the auth test learns which user name the
  // proxy settled on.
  std::string user;
  std::string request;  // the bytes it read before answering
};

// The stand-in for the engine's routing: an origin that reads one request
// head (and a Content-Length body), records it and answers `response`, or
// reports `refuse` as the outbound's failure.
struct Origin {
  // Guards `seen`, which ServeOrigin fills on the runtime while the test thread reads it. The
  // settings below are read without the lock, so a test sets them before it sends a request.
  std::mutex mu;
  // One entry per routed stream, so its size tells how many flows the proxy opened. On the
  // answering path the entry is added before `response` is written, so a test that has read that
  // response finds it here.
  std::vector<Seen> seen;
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // When set, the stream is failed and closed before anything is read from it, and the recorded
  // `request` stays empty.
  std::optional<core::Err> refuse;
  size_t raw_bytes = 0;  // CONNECT: read this many bytes instead of a head
  // Written as soon as the request head arrived, before the body is read
  // (interim responses such as "100 Continue").
  std::string interim;

  // Returns a copy so that assertions can look at the entries without holding the lock.
  std::vector<Seen> Snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Plays one routed stream: reports the handshake, reads until the request is complete by the rules
// below, records it, answers and closes. The parameters are by value because the coroutine can
// outlast the handler call that started it; the shared_ptr keeps the Origin alive until it ends.
asio::awaitable<void> ServeOrigin(std::shared_ptr<Origin> o, std::unique_ptr<net::Stream> c, Socksaddr src,
                                  Socksaddr dst, std::string user) {
  Seen s{src, dst, user, ""};
  // The outcome goes back through the stream itself: a refusal passes the error and no stream,
  // while success passes the stream and no error.
  if (o->refuse) {
    (void)co_await engine::ReportHandshake(*c, nullptr, &*o->refuse);
    c->Close();
    std::lock_guard lock(o->mu);
    o->seen.push_back(s);
    co_return;
  }
  (void)co_await engine::ReportHandshake(*c, c.get(), nullptr);
  std::array<std::byte, 4096> buf;
  // Starts out true when there is nothing to send, so the write below happens at most once per
  // stream, however many reads the body takes after the head.
  bool interim_sent = o->interim.empty();
  for (;;) {
    // In raw mode the bytes are not parsed. The count is a minimum, since one read can bring up to
    // 4096 bytes: with `raw_bytes` at 1, everything the first read delivered is recorded.
    if (o->raw_bytes > 0 && s.request.size() >= o->raw_bytes) break;
    if (o->raw_bytes == 0) {
      size_t end = s.request.find("\r\n\r\n");
      if (end != std::string::npos && !interim_sent) {
        interim_sent = true;
        const std::string interim = o->interim;
        (void)co_await c->Write(std::as_bytes(std::span(interim.data(), interim.size())));
      }
      if (end != std::string::npos) {
        size_t len = 0;
        // A match counts only before `end`, so the same text inside a body is ignored. The prefix
        // is 16 characters long, and `stoul` stops at the line's CR. The match is case-sensitive,
        // so requests in these tests must spell the header exactly this way.
        if (size_t cl = s.request.find("Content-Length: "); cl != std::string::npos && cl < end) {
          len = std::stoul(s.request.substr(cl + 16));
        }
        bool chunked = s.request.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
        // Without chunking, the request is complete at head + 4 bytes of blank line + body:
        // "Content-Length: 5" needs `end + 4 + 5` bytes. A chunked one is complete when the last
        // chunk has arrived at the very end of what was read.
        if (chunked ? s.request.ends_with("\r\n0\r\n\r\n") : s.request.size() >= end + 4 + len) break;
      }
    }
    auto n = co_await c->ReadSome(buf);
    // An error and an end of stream both just stop the reading. What came so far is still recorded
    // and answered, so a cut-off request shows up in `seen` as it was.
    if (!n || *n == 0) break;
    s.request.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  {
    // The entry is published before the answer goes out, so a test woken by the response cannot
    // look too early. The inner scope drops the lock before the next `co_await`, which may suspend
    // and resume on another thread.
    std::lock_guard lock(o->mu);
    o->seen.push_back(s);
  }
  const std::string response = o->response;
  (void)co_await c->Write(std::as_bytes(std::span(response.data(), response.size())));
  // Closing marks the end of a response that has neither a length nor chunks; without it a relay
  // of such a body would not finish.
  c->Close();
}

// One client connection to the handshake under test.
class Session {
 public:
  // Starts the handler at once, so it is already waiting when the first Send comes. `auth` is only
  // borrowed and must outlive the Session. `source` names the client end of the pipe and is also
  // the peer address given to the handler.
  explicit Session(std::shared_ptr<Origin> origin, const Authenticator* auth = nullptr,
                   std::string source = "127.0.0.1:40000")
      : origin_(std::move(origin)) {
    auto [client, server] = MakePipe(source, "127.0.0.1:9918");
    client_ = std::move(client);
    auto buffered = std::make_unique<engine::BufferedStream>(std::move(server));
    // The reference is taken before `buffered` is moved away. Moving the unique_ptr leaves the
    // object where it is, so `reader` stays valid while the handler owns the connection, and both
    // name the same buffer.
    engine::BufferedStream& reader = *buffered;
    // Captures the origin and not `this`, so a flow still running does not depend on the Session.
    // The lambda is no coroutine itself: it passes everything on as ServeOrigin's parameters,
    // which then live in that coroutine's frame.
    StreamHandler handler = [o = origin_](core::Context, std::unique_ptr<net::Stream> c, Socksaddr src, Socksaddr dst,
                                          std::string user) { return ServeOrigin(o, std::move(c), src, dst, user); };
    done_ = asio::co_spawn(net::Runtime::Process().Executor(),
                           HandleConnectionEx(core::Background(), std::move(buffered), reader, auth, handler,
                                              Socksaddr::FromEndpointText(source)),
                           asio::use_future);
  }
  // Closing the client end first lets a handler that is waiting for the next request see the end
  // of the stream. The wait then gives it time to stop using the borrowed `auth`. `done_` is no
  // longer valid if Result() has already taken the value, hence the check.
  ~Session() {
    client_->Close();
    if (done_.valid()) done_.wait_for(5s);
  }

  void Send(const std::string& s) { ASSERT_TRUE(Await(Write(*client_, s)).has_value()); }
  // For a request the server may refuse before reading all of it: the write
  // can then fail with a reset, which is not what the case checks.
  void SendUnchecked(const std::string& s) { (void)Await(Write(*client_, s)); }

  // Reads until `pred` holds for what arrived, or the stream ends.
  std::string ReadUntil(const std::function<bool(const std::string&)>& pred) {
    std::array<std::byte, 4096> buf;
    // `pred` is tried on the empty string before the first read, so it must cope with that. A read
    // may bring more than `pred` asked for, and the surplus is returned too, not kept for the next
    // call. Tests that read in steps need the other side to pause between them.
    while (!pred(in_)) {
      auto n = Await(ReadSome(*client_, buf));
      // A reset counts as an end just like a clean close; callers see only that nothing more will
      // come.
      if (!n || *n == 0) {
        ended_ = true;
        break;
      }
      in_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string out;
    // Leaves `in_` empty, so each call starts with fresh input.
    out.swap(in_);
    return out;
  }

  // One response with a Content-Length body (or none).
  std::string ReadResponse() {
    // Uses the same completeness rule as ServeOrigin: no Content-Length means the response ends at
    // its blank line. A chunked or close-delimited body would be cut short here and needs
    // ReadUntil or ReadToEnd.
    auto complete = [](const std::string& s) {
      size_t end = s.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t len = 0;
      if (size_t cl = s.find("Content-Length: "); cl != std::string::npos && cl < end)
        len = std::stoul(s.substr(cl + 16));
      return s.size() >= end + 4 + len;
    };
    return ReadUntil(complete);
  }
  std::string ReadToEnd() {
    // The predicate never holds, so this returns only when the proxy closes the connection. It
    // therefore also checks for that close: on a connection kept alive the read would run into
    // Await's time limit.
    return ReadUntil([](const std::string&) { return false; });
  }
  // Reports what a read has already met; it does not probe the connection. It stays false if the
  // last read stopped because its predicate held.
  bool Ended() const { return ended_; }
  void CloseClient() { client_->Close(); }

  // The handler's result once it returned.
  core::Result<void> Result() {
    // Can take the value only once, because `get()` empties the future. A handler that hangs
    // becomes an ordinary failure value, so the test reports it and moves on.
    if (done_.wait_for(5s) != std::future_status::ready) return core::Fail("the handler is still running");
    return done_.get();
  }

 private:
  std::shared_ptr<Origin> origin_;
  std::unique_ptr<net::Stream> client_;
  std::future<core::Result<void>> done_;
  std::string in_;
  bool ended_ = false;
};

// The Host line is built from the target: port 80 is left out and 8080 is kept, also when the
// client sent no Host. A fragment is dropped, and an empty path becomes "/" ahead of the query. An
// IPv4-mapped address is routed as plain IPv4, while Host keeps the literal as written.
TEST(HTTPProxyForward, HostAndTargetAsTheOriginSeesThem) {
  struct Case {
    std::string request, want_line, want_host, want_dest;
  };
  const Case cases[] = {
      {"GET http://www.example.test:80/a?b=1 HTTP/1.1\r\nHost: www.example.test:80\r\n\r\n", "GET /a?b=1 HTTP/1.1",
       "Host: www.example.test\r\n", "www.example.test:80"},
      {"GET http://www.example.test:8080/ HTTP/1.1\r\nHost: www.example.test:8080\r\n\r\n", "GET / HTTP/1.1",
       "Host: www.example.test:8080\r\n", "www.example.test:8080"},
      {"GET http://[::1]:80/x HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1", "Host: [::1]\r\n", "[::1]:80"},
      {"GET http://127.0.0.1/page#section HTTP/1.1\r\n\r\n", "GET /page HTTP/1.1", "Host: 127.0.0.1\r\n",
       "127.0.0.1:80"},
      {"GET http://[::ffff:10.1.2.3]:81/ HTTP/1.1\r\n\r\n", "GET / HTTP/1.1", "Host: [::ffff:10.1.2.3]:81\r\n",
       "10.1.2.3:81"},
      {"GET http://h.test?q HTTP/1.1\r\n\r\n", "GET /?q HTTP/1.1", "Host: h.test\r\n", "h.test:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto origin = std::make_shared<Origin>();
    Session s(origin);
    s.Send(c.request);
    // None of these requests asks for keep-alive, so the proxy closes after the response and
    // reading to the end works.
    std::string resp = s.ReadToEnd();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\nhello")) << resp;
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
    auto seen = origin->Snapshot();
    ASSERT_EQ(seen.size(), 1u);
    // Matching both lines as one prefix also requires Host to come directly after the request
    // line.
    EXPECT_TRUE(seen[0].request.starts_with(c.want_line + "\r\n" + c.want_host)) << seen[0].request;
    EXPECT_EQ(seen[0].destination.String(), c.want_dest);
    EXPECT_TRUE(s.Result().has_value());
  }
}

// Both directions name an extra header in Connection, X-Drop in the request and X-Secret in the
// response. A header named there belongs to one hop and must vanish along with Connection itself.
TEST(HTTPProxyForward, HopByHopHeadersStayOnTheirHop) {
  auto origin = std::make_shared<Origin>();
  origin->response =
      "HTTP/1.1 200 OK\r\nConnection: X-Secret, keep-alive\r\nX-Secret: 1\r\nKeep-Alive: timeout=99\r\nX-Kept: yes\r\n"
      "Content-Length: 2\r\n\r\nok";
  Session s(origin);
  s.Send(
      "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\nConnection: X-Drop\r\nX-Drop: 1\r\nProxy-Authorization: Basic "
      "eDp5\r\n"
      "Proxy-Connection: keep-alive\r\nTE: trailers\r\nX-Forwarded-For: 203.0.113.9\r\nUser-Agent: t\r\n\r\n");
  std::string resp = s.ReadResponse();
  auto seen = origin->Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& req = seen[0].request;
  // Searching for "Connection" covers "Proxy-Connection" too, since the shorter name is part of
  // the longer one.
  for (const char* gone : {"X-Drop", "Connection", "Proxy-Authorization", "TE:"}) {
    EXPECT_EQ(req.find(gone), std::string::npos) << gone << " in " << req;
  }
  EXPECT_NE(req.find("User-Agent: t\r\n"), std::string::npos) << req;
  // A client's X-Forwarded-For is passed on but the source stays the peer.
  EXPECT_NE(req.find("X-Forwarded-For: 203.0.113.9\r\n"), std::string::npos) << req;
  EXPECT_EQ(seen[0].source.String(), "127.0.0.1:40000");
  EXPECT_EQ(resp.find("X-Secret"), std::string::npos) << resp;
  EXPECT_EQ(resp.find("timeout=99"), std::string::npos) << resp;
  EXPECT_NE(resp.find("X-Kept: yes\r\n"), std::string::npos) << resp;
  // The proxy states its own timeout for the client's connection, whatever the origin announced
  // for its side.
  EXPECT_NE(resp.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << resp;
}

TEST(HTTPProxyForward, KeepAliveServesTheNextRequestOnTheSameConnection) {
  auto origin = std::make_shared<Origin>();
  Session s(origin);
  s.Send("GET http://a.test/1 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string first = s.ReadResponse();
  // One search string spans three lines, so their order and adjacency are checked as well as their
  // presence.
  EXPECT_NE(first.find("Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=4\r\n"),
            std::string::npos)
      << first;
  // This request does not ask for keep-alive, which is what makes the proxy close and lets
  // ReadToEnd return.
  s.Send("GET http://b.test/2 HTTP/1.1\r\n\r\n");
  std::string second = s.ReadToEnd();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
  auto seen = origin->Snapshot();
  // Two requests on one client connection give two flows, each routed to the host in its own
  // target.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].destination.String(), "b.test:80");
  EXPECT_TRUE(s.Result().has_value());
}

TEST(HTTPProxyForward, HTTP10NeverKeepsTheConnection) {
  auto origin = std::make_shared<Origin>();
  Session s(origin);
  s.Send("GET http://a.test/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string resp = s.ReadToEnd();
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_TRUE(s.Ended());
}

// The three body bytes have to be consumed along with the refused request. Left in the buffer,
// they would make the next request line read "abcGET".
TEST(HTTPProxyForward, BarePathGets400AndTheConnectionStaysUsable) {
  auto origin = std::make_shared<Origin>();
  Session s(origin);
  s.Send("GET /index.html HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(s.ReadResponse(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  s.Send("GET http://a.test/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(s.ReadToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
  // Only the second request reached the origin; the refused one opened no flow.
  EXPECT_EQ(origin->Snapshot().size(), 1u);
}

TEST(HTTPProxyForward, SchemesOtherThanHTTPGet400AndNoFlow) {
  for (const char* target : {"ftp://a.test/file", "gopher://a.test:70/", "ws://a.test/"}) {
    SCOPED_TRACE(target);
    auto origin = std::make_shared<Origin>();
    Session s(origin);
    s.Send(fmt::format("GET {} HTTP/1.1\r\nHost: a.test\r\n\r\n", target));
    EXPECT_EQ(s.ReadResponse(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    // A normal request on the same connection shows that the 400 did not end the loop.
    s.Send("GET http://a.test/ HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(s.ReadToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(origin->Snapshot().size(), 1u);
  }
}

TEST(HTTPProxyForward, RequestBodiesKeepTheirFraming) {
  auto origin = std::make_shared<Origin>();
  Session s(origin);
  s.Send("POST http://a.test/up HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345");
  s.ReadToEnd();
  auto seen = origin->Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].request.ends_with("Content-Length: 5\r\n\r\n12345")) << seen[0].request;

  auto chunked = std::make_shared<Origin>();
  chunked->raw_bytes = 0;
  Session t(chunked);
  t.Send("POST http://a.test/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  t.ReadToEnd();
  auto seen2 = chunked->Snapshot();
  ASSERT_EQ(seen2.size(), 1u);
  // The blank line is followed at once by the first chunk, so the body arrives still chunked and
  // without a Content-Length put in its place.
  EXPECT_NE(seen2[0].request.find("Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"), std::string::npos)
      << seen2[0].request;
}

// The body of a chunked message (no trailers).
std::string Dechunk(std::string_view s) {
  std::string out;
  for (;;) {
    size_t eol = s.find("\r\n");
    // The marker makes the comparison with the wanted body fail visibly when the closing zero
    // chunk is absent.
    if (eol == std::string_view::npos) return out + "<truncated>";
    size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out += s.substr(eol + 2, n);
    // Drops the size line, the data and the CRLF behind it. For "5\r\nhello\r\n" `eol` is 1, so 1
    // + 2 + 5 + 2 = 10 characters go and the next size line is in front.
    s.remove_prefix(eol + 2 + n + 2);
  }
}

TEST(HTTPProxyForward, ResponsesAreRelayedWithTheirFraming) {
  enum Framing { kChunked, kLength, kClose, kNone };
  struct Case {
    std::string response;
    Framing framing;
    std::string want_header, want_body;
    // Whether the client connection outlives the response. With close framing it cannot, since the
    // end of the connection is what marks the end of the body.
    bool keeps;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", kChunked,
       "Transfer-Encoding: chunked\r\n", "hello world", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", kLength, "Content-Length: 3\r\n", "abc", true},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", kClose, "Connection: close\r\n", "until the end", false},
      {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", kNone, "ETag: x\r\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    auto origin = std::make_shared<Origin>();
    origin->response = c.response;
    Session s(origin);
    s.Send("GET http://a.test/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    // Tells ReadUntil when each kind of response is complete. A 304 has no body, so its blank line
    // is enough; close framing never reports completion and reads until the proxy closes.
    std::string resp = s.ReadUntil([&](const std::string& in) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      switch (c.framing) {
        case kChunked:
          return in.ends_with("\r\n0\r\n\r\n");
        case kLength:
          return in.size() >= end + 4 + c.want_body.size();
        case kClose:
          return false;
        case kNone:
          return true;
      }
      return true;
    });
    size_t end = resp.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << resp;
    // The head keeps the CRLF of its last header line, because the wanted headers end in CRLF and
    // may be the last one.
    std::string head = resp.substr(0, end + 2), body = resp.substr(end + 4);
    EXPECT_NE(head.find(c.want_header), std::string::npos) << head;
    // Chunked bodies are compared by content, so the relay may cut the chunks differently from the
    // origin.
    EXPECT_EQ(c.framing == kChunked ? Dechunk(body) : body, c.want_body);
    EXPECT_EQ(head.find("Keep-Alive: timeout=4") != std::string::npos, c.keeps) << head;
    // Only the close-framed case reads up to the end of the stream; the others stop at their own
    // framing with the connection still open.
    EXPECT_EQ(s.Ended(), !c.keeps);
  }
}

TEST(HTTPProxyForward, FailedOutboundGets502AndTheDialError) {
  auto origin = std::make_shared<Origin>();
  origin->refuse = core::ErrnoErr(ECONNREFUSED, "dial tcp 127.0.0.1:1");
  Session s(origin);
  s.Send("GET http://a.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.ReadResponse(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  auto r = s.Result();
  ASSERT_FALSE(r.has_value());
  // Matches by error code, so the code must survive whatever context is added on its way out of
  // the handler.
  EXPECT_TRUE(core::IsErrno(r.error(), ECONNREFUSED)) << r.error().Message();
}

TEST(HTTPProxyForward, HttpsTargetsAreSpokenToOverTLS) {
  auto origin = std::make_shared<Origin>();
  // The origin stops after one read and closes without a word, so the TLS handshake cannot finish
  // and the client gets the 502 below. The bytes kept from that read show what the proxy spoke.
  origin->raw_bytes = 1;  // what the first read brings, then the origin hangs up
  origin->response = "";
  Session s(origin);
  s.Send("GET https://secure.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.ReadResponse(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  auto seen = origin->Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  // The target has no port, so it comes from the scheme: 443 for https, where http gives 80.
  EXPECT_EQ(seen[0].destination.String(), "secure.test:443");
  ASSERT_FALSE(seen[0].request.empty());
  EXPECT_EQ(seen[0].request[0], '\x16') << "not a TLS handshake record";
  EXPECT_EQ(seen[0].request.find("GET"), std::string::npos);
  auto r = s.Result();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("tls handshake"), std::string::npos) << r.error().Message();
}

// An origin's interim responses reach the client as they come (a client
// that sent "Expect: 100-continue" waits for one before its body), and the
// final response follows them.
TEST(HTTPProxyForward, InterimResponsesAreRelayedBeforeTheFinalOne) {
  auto origin = std::make_shared<Origin>();
  origin->interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  origin->response = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  Session s(origin);
  s.Send(
      "POST http://a.test/up HTTP/1.1\r\nProxy-Connection: keep-alive\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n");
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  // The origin holds back its final response until the body arrives, and the body is sent only
  // after this read. Nothing else can be mixed in, which allows an exact comparison.
  EXPECT_EQ(s.ReadUntil([&](const std::string& in) { return in.size() >= interim.size(); }), interim);
  s.Send("12345");
  std::string resp = s.ReadResponse();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 201 Created\r\n")) << resp;
  EXPECT_NE(resp.find("Connection: keep-alive\r\n"), std::string::npos) << resp;
  EXPECT_TRUE(resp.ends_with("\r\n\r\nok")) << resp;
  auto seen = origin->Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].request.ends_with("\r\n\r\n12345")) << seen[0].request;
  EXPECT_NE(seen[0].request.find("Expect: 100-continue\r\n"), std::string::npos) << seen[0].request;
  // The connection serves the next request.
  s.Send("GET http://a.test/ HTTP/1.1\r\n\r\n");
  // Each flow sends the interim block anew, so it comes first here too, although this request
  // carries no Expect header.
  std::string next = s.ReadToEnd();
  EXPECT_TRUE(next.starts_with(interim + "HTTP/1.1 201 Created\r\n")) << next;
}

TEST(HTTPProxyForward, AnHTTP10ClientGetsOnlyTheFinalResponse) {
  auto origin = std::make_shared<Origin>();
  origin->interim = "HTTP/1.1 100 Continue\r\n\r\n";
  origin->response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Session s(origin);
  s.Send("POST http://a.test/up HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  // Interim responses do not exist in HTTP/1.0, so such a client would take the 100 for the answer
  // itself.
  std::string resp = s.ReadToEnd();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_TRUE(resp.ends_with("ok")) << resp;
}

// A final answer before the body (a refusal) ends the connection once it
// was relayed: the rest of the body was never read.
TEST(HTTPProxyForward, AFinalAnswerBeforeTheBodyEndsTheConnection) {
  auto origin = std::make_shared<Origin>();
  // The `interim` text is written as soon as the head arrives, so a final status placed here
  // answers while the 100000-byte body is still outstanding. `response` is emptied so that nothing
  // follows it.
  origin->interim = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 3\r\n\r\nbig";
  origin->response = "";
  Session s(origin);
  s.Send(
      "POST http://a.test/up HTTP/1.1\r\nProxy-Connection: keep-alive\r\nExpect: 100-continue\r\n"
      "Content-Length: 100000\r\n\r\n");
  // The client asked for keep-alive, yet this returns because the proxy closes. If the connection
  // stayed open, body bytes sent later would be taken for a new request.
  std::string resp = s.ReadToEnd();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << resp;
  EXPECT_TRUE(resp.ends_with("\r\n\r\nbig")) << resp;
  EXPECT_TRUE(s.Ended());
}

TEST(HTTPProxyConnect, TunnelsWithTheRequestsVersionAndEarlyBytesFirst) {
  struct Case {
    std::string request, want_reply, want_dest;
  };
  // The reply repeats the request's HTTP version, and a target without a port goes to port 80.
  // "PING" travels in the same write as the head, so it already sits in the reader's buffer when
  // the tunnel starts.
  const Case cases[] = {
      {"CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\nPING",
       "HTTP/1.1 200 Connection established\r\n\r\n", "www.example.test:443"},
      {"CONNECT 10.0.0.1 HTTP/1.0\r\n\r\nPING", "HTTP/1.0 200 Connection established\r\n\r\n", "10.0.0.1:80"},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\nPING", "HTTP/1.1 200 Connection established\r\n\r\n",
       "[2001:db8::1]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto origin = std::make_shared<Origin>();
    // Exactly the length of "PING", so the origin answers once the early bytes arrive. If they
    // were lost it would keep waiting and the read below would time out.
    origin->raw_bytes = 4;
    origin->response = "PONG";
    Session s(origin);
    s.Send(c.request);
    EXPECT_EQ(s.ReadToEnd(), c.want_reply + "PONG");
    auto seen = origin->Snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request, "PING");
    EXPECT_EQ(seen[0].destination.String(), c.want_dest);
    EXPECT_TRUE(s.Result().has_value());
  }
}

TEST(HTTPProxyRequest, MalformedRequestsEndTheConnection) {
  struct Case {
    std::string request, want_error;
    bool refused_before_read = false;  // larger than the head limit
  };
  // A fragment is fatal in these targets even where the rest would only earn a 400, as with the
  // ftp one. The last head carries 70 << 10 = 71680 bytes in a single header, above `kMaxHead` at
  // 65536.
  const Case cases[] = {
      {"CONNECT a.test:443#x HTTP/1.1\r\n\r\n", "read http request: invalid HTTP proxy request target"},
      {"GET /x#y HTTP/1.1\r\n\r\n", "read http request: invalid HTTP proxy request target"},
      {"GET ftp://a.test/#y HTTP/1.1\r\n\r\n", "read http request: invalid HTTP proxy request target"},
      {"GET http://u:p@a.test/#y HTTP/1.1\r\n\r\n", "read http request: invalid HTTP proxy request target"},
      {"NOT HTTP\r\n\r\n", "read http request: invalid HTTP proxy request"},
      {"GET http://a.test/ HTTP/1.1\r\nX: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       "read http request: invalid HTTP proxy request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    auto origin = std::make_shared<Origin>();
    Session s(origin);
    if (c.refused_before_read) {
      s.SendUnchecked(c.request);
    } else {
      s.Send(c.request);
    }
    // Waits for the handler without reading a reply first: these requests are judged by the error
    // that ends the loop.
    auto r = s.Result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want_error);
    EXPECT_TRUE(origin->Snapshot().empty());
  }
}

TEST(HTTPProxyRequest, ClientLeavingBetweenRequestsIsEndOfStream) {
  auto origin = std::make_shared<Origin>();
  Session s(origin);
  s.Send("GET http://a.test/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  // The whole response is taken before closing, so the handler is back to waiting for a request
  // head when the client leaves.
  s.ReadResponse();
  s.CloseClient();
  auto r = s.Result();
  ASSERT_FALSE(r.has_value());
  // The identity check and the text check together show that the "read http request" prefix wraps
  // the original error and does not replace it.
  EXPECT_TRUE(r.error().Is(net::EndOfStream())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "read http request: EOF");
}

TEST(HTTPProxyRequest, ClientLeavingInsideAHeadIsUnexpectedEOF) {
  auto origin = std::make_shared<Origin>();
  Session s(origin);
  // Stops in the middle of a header line, so some head bytes have arrived when the stream ends.
  // That separates this case from a client leaving between requests.
  s.Send("GET http://a.test/ HTTP/1.1\r\nHost: a.t");
  s.CloseClient();
  auto r = s.Result();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(engine::UnexpectedEOF())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "read http request: unexpected EOF");
  EXPECT_TRUE(origin->Snapshot().empty());
}

TEST(HTTPProxyAuth, UsersAreChallengedAndNamed) {
  // The accepted password is the second in the list, so a check that stopped at the first would
  // fail. `users` is declared ahead of the sessions because they keep a pointer to it.
  Authenticator users{{"alice", {"old", "s3cret"}}};
  const std::string good = "Proxy-Authorization: Basic " + core::Base64Encode("alice:s3cret") + "\r\n";
  const std::string bad = "Proxy-Authorization: Basic " + core::Base64Encode("alice:nope") + "\r\n";
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"zanthera\", "
      "charset=\"UTF-8\"\r\n";

  {
    auto origin = std::make_shared<Origin>();
    Session s(origin, &users);
    s.Send("GET http://a.test/ HTTP/1.1\r\n\r\n");
    // Without a keep-alive request the challenge also announces the close, and the handler ends
    // with an error.
    EXPECT_EQ(s.ReadToEnd(), challenge + "Connection: close\r\nContent-Length: 0\r\n\r\n");
    auto r = s.Result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "http: proxy authentication failed");
  }
  {
    auto origin = std::make_shared<Origin>();
    Session s(origin, &users);
    s.Send("GET http://a.test/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n" + bad + "\r\n");
    // With keep-alive the challenge has no "Connection: close" line, and the client may try again
    // on the same connection.
    EXPECT_EQ(s.ReadResponse(), challenge + "Content-Length: 0\r\n\r\n");
    s.Send("GET http://a.test/ HTTP/1.1\r\n" + good + "\r\n");
    EXPECT_TRUE(s.ReadToEnd().starts_with("HTTP/1.1 200 OK"));
    auto seen = origin->Snapshot();
    // The request with the wrong password opened no flow; the single entry belongs to the retry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, "alice");
    EXPECT_EQ(seen[0].request.find("Proxy-Authorization"), std::string::npos);
  }
}

TEST(HTTPProxyUpgrade, KeepsConnectionAndUpgradeButNotTheProxyCredentials) {
  auto origin = std::make_shared<Origin>();
  origin->response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes";
  Session s(origin);
  s.Send(
      "GET http://ws.test:8080/chat HTTP/1.1\r\nHost: ws.test:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n\r\n");
  // A 101 has no body length, so the bytes behind its head are the upgraded protocol's own.
  // Waiting for them shows that they are passed on as well.
  std::string resp = s.ReadUntil([](const std::string& in) { return in.ends_with("frames"); });
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << resp;
  auto seen = origin->Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& req = seen[0].request;
  EXPECT_TRUE(req.starts_with("GET /chat HTTP/1.1\r\nHost: ws.test:8080\r\n")) << req;
  // Connection survives here, unlike on a plain forward request, because the origin needs it
  // together with Upgrade to switch protocols.
  EXPECT_NE(req.find("Connection: Upgrade\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("Upgrade: websocket\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos) << req;
  EXPECT_EQ(req.find("Proxy-Connection"), std::string::npos) << req;
  EXPECT_EQ(seen[0].destination.String(), "ws.test:8080");
}

}  // namespace
}  // namespace zanthera::clientengine::httpproxy

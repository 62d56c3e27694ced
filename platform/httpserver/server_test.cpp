#include "platform/httpserver/server.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/httpserver/router.h"
#include "platform/httpserver/test_server.h"

namespace zanthera::httpserver {
namespace {

using testing::Count;
using testing::Exchange;
using testing::TestServer;

// The request's whole body, or the read's failure.
asio::awaitable<core::Result<std::string>> BodyOf(Request& r) {
  std::string body;
  std::array<char, 1000> buf;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) co_return core::Fail(n.error());
    if (*n == 0) co_return body;
    body.append(buf.data(), *n);
  }
}

// Echoes what the handler saw: method, route value, query value, body.
asio::awaitable<void> Echo(Request& r, ResponseWriter& w) {
  auto body = co_await BodyOf(r);
  if (!body) {
    co_await Error(w, body.error().Message(), 400);
    co_return;
  }
  w.Head().Set("Content-Type", "text/plain");
  (void)co_await w.WriteText(r.method + " id=" + r.PathValue("id") + " q=" + r.Query("q").value_or("-") +
                             " body=" + *body);
}

Router EchoRouter() {
  Router r;
  r.Handle("GET", "/v1/list", Echo);
  r.Handle("POST", "/v1/list", Echo);
  r.Handle("PATCH", "/v1/uploads/{id}", Echo);
  r.Handle("POST", "/v1/uploads/{id}/commit", Echo);
  r.Handle("POST", "/limited", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    req.body->SetLimit(10);
    co_await Echo(req, w);
  });
  return r;
}

TEST(Router, DispatchesByMethodAndPath) {
  Router router = EchoRouter();
  TestServer s(router.Handler());
  struct Case {
    std::string request;
    std::vector<std::string> want;
  } cases[] = {
      {"GET /v1/list?q=a+b%21 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 20\r\n", "\r\n\r\nGET id= q=a b! body="}},
      // HEAD answers like GET, with the length and without the body.
      {"HEAD /v1/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 18\r\n"}},
      {"PATCH /v1/uploads/a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz",
       {"200 OK", "PATCH id=a b q=- body=xyz"}},
      {"DELETE /v1/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET, HEAD, POST\r\n"}},
      {"GET /v1/uploads/abc/commit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"405 Method Not Allowed", "Allow: POST\r\n"}},
      {"GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 404 Not Found\r\n", "\r\n\r\n404 page not found\n"}},
      // An empty {id} segment matches nothing.
      {"PATCH /v1/uploads/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"404 Not Found"}},
      {"GET /v1/list/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {"404 Not Found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got = Exchange(s.port, c.request);
    for (const auto& w : c.want) EXPECT_NE(got.find(w), std::string::npos) << got;
    if (c.request.starts_with("HEAD")) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    }
  }
}

TEST(Server, KeepsTheConnectionAcrossRequests) {
  Router router = EchoRouter();
  TestServer s(router.Handler());
  std::string got = Exchange(s.port,
                             "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                             "GET /v1/list?q=2 HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /v1/list?q=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK"), 3) << got;
  EXPECT_NE(got.find("POST id= q=- body=abcde"), std::string::npos) << got;
  EXPECT_NE(got.find("q=2 body="), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

// Requests that come in one stream, each before the reply to the one
// before, are answered in order, each with its own body: also where a
// body's end and the next head arrive in one read (bodies around the
// server's read sizes) and the head waits in the buffer.
TEST(Server, AnswersPipelinedRequestsInOrder) {
  // What a body was: its length and a checksum of its bytes.
  auto summary = [](std::string_view id, std::string_view body) {
    uint32_t sum = 0;
    for (char c : body) sum = sum * 31 + static_cast<unsigned char>(c);
    return std::string(id) + " n=" + std::to_string(body.size()) + " sum=" + std::to_string(sum) + "\n";
  };
  Router router;
  router.Handle("PATCH", "/v1/uploads/{id}", [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await BodyOf(r);
    const std::string text = body ? summary(r.PathValue("id"), *body) : "failed: " + body.error().Message();
    (void)co_await w.WriteText(text);
  });
  TestServer s(router.Handler());
  const size_t sizes[] = {0, 1, (32 << 10) - 1, 32 << 10, (256 << 10) + 7, 1 << 20, 3, (4 << 20) + 5};
  std::string stream;
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string body(sizes[i], '\0');
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    const bool last = i + 1 == std::size(sizes);
    stream += "PATCH /v1/uploads/p" + std::to_string(i) +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              (last ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    want.push_back(summary("p" + std::to_string(i), body));
  }
  std::string got = Exchange(s.port, stream);
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), static_cast<int>(std::size(sizes))) << got;
  size_t at = 0;
  for (const auto& w : want) {
    SCOPED_TRACE(w);
    size_t found = got.find(w, at);
    ASSERT_NE(found, std::string::npos) << got;
    at = found + w.size();
  }
}

TEST(Server, EndsTheConnectionWhereTheProtocolSaysSo) {
  Router router = EchoRouter();
  Options o;
  o.max_header_bytes = 1024;
  TestServer s(router.Handler(), o);
  struct Case {
    std::string name, request, want;
    int replies;
  } cases[] = {
      // The second request is never read: the first closed the connection.
      {"body over the handler's limit",
       "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890"
       "GET /v1/list HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", 1},
      {"chunked body over the limit",
       "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\n01234567890\r\n0\r\n\r\nGET /v1/list HTTP/1.1\r\nHost: x\r\n\r\n",
       "http: request body too large", 1},
      {"head over the limit", "GET /v1/list HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", 1},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request", 1},
      {"HTTP/1.0 without keep-alive", "GET /v1/list HTTP/1.0\r\n\r\nGET /v1/list HTTP/1.0\r\n\r\n", "200 OK", 1},
      {"peer's end between requests", "GET /v1/list HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(s.port, c.request, /*shut=*/true);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), c.replies) << got;
  }
}

// A head whose body length a proxy in front could read otherwise is
// refused and the connection closed, so that what follows it never runs as
// a request of its own; an HTTP/1.1 head needs exactly one Host and no
// folded lines. Each request is followed by a GET that must not be
// answered.
TEST(Server, RefusesAmbiguousFramingAndHosts) {
  Router router = EchoRouter();
  TestServer s(router.Handler());
  const std::string next = "GET /v1/list?q=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, head, want;
  } cases[] = {
      {"unknown coding", "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"identity", "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip alone", "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked then gzip", "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two fields ending in gzip",
       "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"gzip then chunked (not decoded here)",
       "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"chunked twice", "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 with chunked",
       "POST /v1/list HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /v1/list HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /v1/list HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded field", "GET /v1/list HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded with a tab", "GET /v1/list HTTP/1.1\r\nX-A: 1\r\n\tHost: y\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"absolute form without a host", "GET http:///v1/list HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(s.port, c.head + next, /*shut=*/true);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
  }
  // What stays served: an HTTP/1.0 request without Host, an empty Host.
  for (const std::string req :
       {"GET /v1/list HTTP/1.0\r\n\r\n", "GET /v1/list HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(req);
    EXPECT_TRUE(Exchange(s.port, req).starts_with("HTTP/1.1 200 OK")) << req;
  }
}

// The host of an absolute-form target is the request's: it replaces what
// the Host field says.
TEST(Server, TakesTheHostOfAnAbsoluteTarget) {
  TestServer s([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await w.WriteText("host=" + r.header.Get("Host") + " path=" + r.path);
  });
  std::string got = Exchange(s.port,
                             "GET http://owner.example:9916/home?x=1 HTTP/1.1\r\nHost: evil.example\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.ends_with("host=owner.example:9916 path=/home")) << got;
}

TEST(Server, AnswersExpectContinueWhenTheBodyIsRead) {
  Router router = EchoRouter();
  TestServer s(router.Handler());
  std::string got = Exchange(s.port,
                             "POST /v1/list HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                             "Connection: close\r\n\r\nok");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("body=ok"), std::string::npos) << got;
}

TEST(Server, StreamsLongRepliesChunked) {
  const std::string piece(10000, 'z');
  TestServer s([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) (void)co_await w.WriteText(piece);
  });
  std::string got = Exchange(s.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got.substr(0, 300);
  EXPECT_EQ(Count(got, "2710\r\n"), 3);
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n"));
  // A declared length goes out as it is, and the body runs to it.
  TestServer d([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Head().Set("Content-Length", "30000");
    for (int i = 0; i < 3; ++i) (void)co_await w.WriteText(piece);
  });
  got = Exchange(d.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("Content-Length: 30000\r\n"), std::string::npos);
  EXPECT_EQ(got.find("chunked"), std::string::npos);
  EXPECT_TRUE(got.ends_with(piece));
}

TEST(Server, ClosesASilentConnection) {
  Router router = EchoRouter();
  Options o;
  o.read_header_timeout = std::chrono::milliseconds(200);
  o.idle_timeout = std::chrono::milliseconds(200);
  TestServer s(router.Handler(), o);
  // A head that never ends, and a connection idle after its one reply.
  std::string got = Exchange(s.port, "GET /v1/list HTTP/1.1\r\nHost: x\r\n", false, std::chrono::seconds(5));
  EXPECT_EQ(got, "");
  got = Exchange(s.port, "GET /v1/list HTTP/1.1\r\nHost: x\r\n\r\n", false, std::chrono::seconds(5));
  EXPECT_EQ(Count(got, "200 OK"), 1) << got;
}

TEST(Server, AbortCutsAChunkedReplyWithoutItsLastChunk) {
  TestServer server([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string part(8192, 'p');
    (void)co_await w.WriteText(part);
    (void)co_await w.WriteText(part);
    w.Abort();
  });
  const std::string out = Exchange(server.port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out.substr(0, 300);
  EXPECT_EQ(Count(out, std::string(8192, 'p')), 2);
  EXPECT_FALSE(out.ends_with("0\r\n\r\n")) << "an aborted reply must not look complete";
}

// A body that trickles in past its deadline fails with the read time-out,
// however regularly its bytes arrive; one that arrives in time is read.
TEST(Server, ABodyDeadlineIsATotalNotAnIdleLimit) {
  TestServer server([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    r.body->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
    std::string body;
    std::array<char, 64> buf;
    for (;;) {
      auto n = co_await r.body->Read(buf);
      if (!n) {
        co_await Error(w, n.error().Message(), 400);
        co_return;
      }
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    (void)co_await w.WriteText("got " + body);
  });
  const std::string quick =
      Exchange(server.port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(quick.ends_with("got abc")) << quick;

  const int fd = testing::Connect(server.port);
  ASSERT_GE(fd, 0);
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // One byte every 200 ms: each read makes progress, the whole never ends
  // in time. Bounded: 100 bytes at most, and the reply stops the loop.
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
      if (n <= 0) break;
    }
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_NE(reply.find("i/o timeout"), std::string::npos) << reply;
  // Then the server closes the connection (the rest of the body is never read).
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
}

// A chunk-size line that never ends (an endless extension) is refused once
// it passes the head limit, instead of being buffered for as long as it
// comes. Bounded: 64 MiB at most is offered.
TEST(Server, RefusesAnEndlessChunkLine) {
  Router router = EchoRouter();
  Options o;
  o.max_header_bytes = 16384;
  TestServer s(router.Handler(), o);
  const int fd = testing::Connect(s.port);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /v1/list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string filler(1 << 20, 'a');
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    size_t off = 0;
    while (off < filler.size() && !refused) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        refused = true;  // the server stopped taking bytes: it no longer reads them
        break;
      }
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        refused = true;
        break;
      }
      ssize_t n = ::send(fd, filler.data() + off, filler.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) refused = true;
      if (n > 0) off += static_cast<size_t>(n);
    }
  }
  std::string reply;
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(refused) << "64 MiB of one chunk line were taken";
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

// A body the handler left unread is drained only while the peer keeps
// sending: one that stops in mid-body is given the idle time, then the
// connection closes (with no read timeout set, it used to wait forever).
TEST(Server, DrainingALeftBodyIsBoundedByTheIdleTime) {
  Options o;
  o.read_header_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(300);
  TestServer s([](Request&, ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.WriteText("left"); }, o);
  const std::string got = Exchange(s.port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", false,
                                   std::chrono::seconds(10));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("left")) << got;
}

// Descriptors open in this process.
int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A client that connects and leaves without a byte is let go at once, not
// after the head time (the server waits for a first byte before it takes
// anything for the connection).
TEST(Server, LetsGoOfAConnectionClosedBeforeItsFirstByte) {
  Router router = EchoRouter();
  Options o;
  o.read_header_timeout = std::chrono::seconds(60);
  TestServer s(router.Handler(), o);
  const int before = OpenFiles();
  for (int i = 0; i < 20; ++i) ::close(testing::Connect(s.port));
  int now = OpenFiles();
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = OpenFiles();
  }
  EXPECT_LE(now, before);
}

// At the connection cap a new connection closes the one that has waited
// longest for a request, so a client that wants something is served
// however many sit idle; when every connection is busy with a request, the
// new one is closed instead.
TEST(Server, MakesRoomAtTheCapByClosingIdleConnections) {
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  Router router = EchoRouter();
  router.Handle("GET", "/hold", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    ++holding;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (int i = 0; i < 1000 && !release.load(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    (void)co_await w.WriteText("held");
  });
  Options o;
  o.max_connections = 4;
  TestServer s(router.Handler(), o);
  // True once the server ended the connection (within `ms`).
  auto closed = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(testing::Connect(s.port));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // their order is the server's
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string got = Exchange(s.port, "GET /v1/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    EXPECT_TRUE(closed(idle[static_cast<size_t>(i)], 2000)) << "the longest idle was not closed";
    // The probe is gone too: a new idle connection fills the server again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle.push_back(testing::Connect(s.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(closed(idle[3], 200));
  for (int fd : idle) ::close(fd);

  // Four connections inside a request: a fifth finds no room.
  std::vector<int> busy;
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    busy.push_back(testing::Connect(s.port));
    ASSERT_GE(busy.back(), 0);
    ASSERT_EQ(::send(busy.back(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
  }
  for (int i = 0; i < 200 && holding.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), 4);
  const int fifth = testing::Connect(s.port);
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(closed(fifth, 2000));
  ::close(fifth);
  release = true;
  for (int fd : busy) {
    std::string reply;
    for (int i = 0; i < 100 && reply.find("held") == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(reply.find("held"), std::string::npos) << reply;
    ::close(fd);
  }
}

}  // namespace
}  // namespace zanthera::httpserver

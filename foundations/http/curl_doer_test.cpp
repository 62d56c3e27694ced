/*
 * Runs the libcurl doer and the streaming GET over real loopback and unix-socket connections,
 * checking the reply or error the caller gets and also what the server saw. Most tests start a
 * scripted server, build a doer whose options isolate one behaviour, make the call, then compare
 * the server's request or connection counts, which show whether a refused or redirected call
 * reached the wire. Doers are mostly built fresh for each call; where connection reuse matters,
 * one is shared. A small Python child process stands in where the body has to arrive with pauses.
 */
#include "foundations/http/curl_doer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/process.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/fakecontrol/server.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/loopback_listener.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::http {
namespace {

using fakecontrol::Reply;
using fakecontrol::Server;
using namespace std::chrono_literals;

// A string_view, so it needs an explicit std::string(kPath) before it can be joined to a base URL
// with +.
constexpr std::string_view kPath = "/zanthera.test.v1.EchoService/Echo";

// Leaves the method unset and so relies on HttpRequest defaulting to POST; the error texts
// expected below start with "post " for that reason.
HttpRequest Post(const std::string& url, std::string body = "x") {
  HttpRequest req;
  req.url = url;
  req.headers.Set("Content-Type", "application/proto");
  req.body = std::move(body);
  return req;
}

// Runs the same request under four trust settings: the right CA by address, the right CA by name,
// a foreign CA and the system's store. The first two must succeed and the last two must fail in
// the handshake.
TEST(CurlDoer, HTTPSVerifiesAgainstTheGivenCA) {
  auto server = Server::StartHTTPS();
  server->On(std::string(kPath), Reply::Raw(200, "text/plain", "secure"));
  // rfind with position 0 can match only at the start, which makes this a prefix test. The port
  // after the colon varies from run to run.
  ASSERT_EQ(server->BaseURL().rfind("https://127.0.0.1:", 0), 0u);

  auto trusted =
      NewCurlDoer({.ca_file = server->CAFile()})(core::Background(), Post(server->BaseURL() + std::string(kPath)));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "secure");

  // "localhost" is in the certificate too.
  std::string by_name = "https://localhost:" + std::to_string(server->Port()) + std::string(kPath);
  auto named = NewCurlDoer({.ca_file = server->CAFile()})(core::Background(), Post(by_name));
  EXPECT_TRUE(named.has_value()) << named.error().Message();

  testsupport::TempDir dir;
  std::string other_ca = dir.Path() + "/other.pem";
  // A well-formed CA file that did not sign the server's certificate, so the failure below comes
  // from verification and not from an unreadable file.
  fakecontrol::WriteTestFile(other_ca, fakecontrol::GenerateTestPKI("another test CA").ca_cert_pem);
  struct Case {
    const char* name;
    CurlOptions options;
  };
  // The empty options leave ca_file unset, which selects the system's store; the test CA is not
  // expected there.
  const Case untrusted[] = {{"another CA", {.ca_file = other_ca}}, {"the system's store", {}}};
  for (const auto& c : untrusted) {
    SCOPED_TRACE(c.name);
    auto res = NewCurlDoer(c.options)(core::Background(), Post(server->BaseURL() + std::string(kPath)));
    ASSERT_FALSE(res.has_value());
    // Only the word "certificate" is matched, because the rest of the message is in the words of
    // curl and its TLS library.
    EXPECT_NE(res.error().Message().find("certificate"), std::string::npos) << res.error().Message();
  }
  // The two are the calls by address and by name.
  EXPECT_EQ(server->Requests(kPath).size(), 2u);  // the refused handshakes never sent a request
}

// The second host ends in .invalid, a reserved domain that never resolves, so that call can
// succeed only if the URL's host is not looked up.
TEST(CurlDoer, UnixSocketConnectsThereWhateverTheHost) {
  testsupport::TempDir dir;
  std::string sock = dir.Path() + "/agent.sock";
  auto server = Server::StartUnix(sock);
  server->On(std::string(kPath), Reply::Raw(200, "application/proto", "ok"));
  auto doer = NewCurlDoer({.unix_socket = sock});
  for (std::string host : {"http://agent", "http://example.invalid:1234"}) {
    SCOPED_TRACE(host);
    auto res = doer(core::Background(), Post(host + std::string(kPath)));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->body, "ok");
  }
  auto sent = server->Requests(kPath);
  ASSERT_EQ(sent.size(), 2u);
  // The host does not pick the connection, but it still goes out in the Host header, taken from
  // the URL of the first call.
  EXPECT_EQ(sent[0].headers.Get("Host"), "agent");
}

// Covers two ways a connect to a socket path fails: no file there gives ENOENT, and a socket file
// with no listener behind it gives ECONNREFUSED. Both the errno payload and the whole text are
// compared, since callers may depend on either.
TEST(CurlDoer, UnreachableUnixSocketKeepsTheErrno) {
  testsupport::TempDir dir;
  std::string missing = dir.Path() + "/missing.sock";
  std::string dead = dir.Path() + "/dead.sock";
  fakeagent::MakeStaleSocket(dead);

  struct Case {
    std::string socket;
    int errnum;
    std::string text;
  };
  const Case cases[] = {
      {missing, ENOENT, "post http://agent/p: dial unix " + missing + ": no such file or directory"},
      {dead, ECONNREFUSED, "post http://agent/p: dial unix " + dead + ": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    auto res = NewCurlDoer({.unix_socket = c.socket})(core::Background(), Post("http://agent/p"));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(core::IsErrno(res.error(), c.errnum)) << res.error().Message();
    EXPECT_EQ(res.error().Message(), c.text);
  }
}

// Twenty calls in sequence must share one connection. The doer is built outside the loop because
// the idle handles belong to it; a new doer per call would open a new connection each time.
TEST(CurlDoer, ReusesTheConnection) {
  auto server = Server::StartHTTP();
  server->On(std::string(kPath), Reply::Raw(200, "application/proto", ""));
  auto doer = NewCurlDoer();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(doer(core::Background(), Post(server->BaseURL() + std::string(kPath))));
  EXPECT_EQ(server->ConnectionCount(), 1u);
}

// Eight threads share one doer. The server echoes each body, so a reply handed to the wrong caller
// shows up as a mismatch.
TEST(CurlDoer, ServesSeveralThreadsAtOnce) {
  auto server = Server::StartHTTP();
  server->On(std::string(kPath), [](const fakecontrol::Received& r) { return Reply::Raw(200, "text/plain", r.body); });
  auto doer = NewCurlDoer();
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique for each call, for example "3:17" for call 17 of thread 3.
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto res = doer(core::Background(), Post(server->BaseURL() + std::string(kPath), body));
        // Failures are counted rather than asserted here: a fatal gtest assertion would only
        // return from this lambda, not end the test.
        if (!res || res->body != body) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 8 threads times 25 calls is 200 requests, so none was lost or sent twice.
  EXPECT_EQ(server->RequestCount(), size_t{kThreads * kCalls});
  // At most one handle per thread exists and up to eight stay idle, so
  // connections are reused instead of opened per call.
  EXPECT_LE(server->ConnectionCount(), size_t{kThreads});
}

TEST(CurlDoer, ProxyIsTheCallersChoice) {
  auto proxy = Server::StartHTTP();
  // A client sends the absolute URL as the request target when it uses an HTTP proxy, so the route
  // is registered under the full URL and not under "/p". The host cannot resolve, so a direct
  // connection would fail.
  proxy->On("http://control.invalid/p", Reply::Raw(200, "text/plain", "via proxy"));
  std::string asked;
  auto doer = NewCurlDoer({.proxy = [&](const HttpRequest& req) -> core::Result<std::optional<std::string>> {
    // Records the URL the callback was given, to show that the choice is made from the request
    // itself. The lambda holds references to asked and proxy, which must outlive the doer's calls.
    asked = req.url;
    return proxy->BaseURL();
  }});
  auto res = doer(core::Background(), Post("http://control.invalid/p"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, "via proxy");
  EXPECT_EQ(asked, "http://control.invalid/p");

  // A failing callback has to fail the request, not fall back to a direct connection. Its message
  // comes after "proxy: ", which sets it apart from a connect error.
  auto refusing = NewCurlDoer({.proxy = [](const HttpRequest&) -> core::Result<std::optional<std::string>> {
    return core::Fail("invalid proxy address \"::\"");
  }});
  auto failed = refusing(core::Background(), Post("http://control.invalid/p"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "post http://control.invalid/p: proxy: invalid proxy address \"::\"");
}

TEST(CurlDoer, EnvironmentProxyIsNeverRead) {
  auto server = Server::StartHTTP();
  server->On(std::string(kPath), Reply::Raw(200, "text/plain", "direct"));
  // A proxy that would refuse every connection.
  const std::string refuse = "http://127.0.0.1:9";
  testsupport::ScopedProcessEnv env({{"http_proxy", refuse},
                                     {"HTTP_PROXY", refuse},
                                     {"all_proxy", refuse},
                                     {"ALL_PROXY", refuse},
                                     {"no_proxy", std::nullopt},
                                     {"NO_PROXY", std::nullopt}});
  // The doer is built while the variables are in place, so reading them either at construction or
  // at call time would make this fail.
  auto res = NewCurlDoer()(core::Background(), Post(server->BaseURL() + std::string(kPath)));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, "direct");
}

TEST(CurlDoer, OwnTimeoutEndsTheCallLikeADeadline) {
  auto server = Server::StartHTTP();
  // The delay is fifteen times the 200 ms limit, which leaves slow machines plenty of room before
  // the two outcomes could be confused.
  server->On(std::string(kPath), Reply::Raw(200, "text/plain", "late").After(3s));
  auto start = std::chrono::steady_clock::now();
  auto res = NewCurlDoer({.timeout = 200ms})(core::Background(), Post(server->BaseURL() + std::string(kPath)));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(core::DeadlineExceeded())) << res.error().Message();
  // Before the reply's 3 s, which would have been an answer, not this error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Callers that read only the start of a page get it cut, not refused.
TEST(CurlDoer, KeepsABodyPrefix) {
  auto server = Server::StartHTTP();
  std::string digits;
  // The byte at position i is the digit i % 10, so most lost or reordered pieces change the
  // content. At 100000 bytes the body is larger than the 16 KB libcurl hands over at once by
  // default, so the cut has to work across several pieces.
  for (int i = 0; i < 100000; ++i) digits += static_cast<char>('0' + i % 10);
  // An unusual success status, so the check below shows that the server's own status survives the
  // cut.
  server->On("/page", Reply::Raw(203, "text/html", digits));
  // The limits fall early in the body, one byte short of its end, and exactly at its end, where
  // nothing is cut and substr gives back the whole string.
  for (size_t limit : {size_t{25}, size_t{99999}, size_t{100000}}) {
    SCOPED_TRACE(limit);
    auto cut = NewCurlDoer({.max_response_bytes = limit, .keep_body_prefix = true})(
        core::Background(), HttpRequest{.method = "GET", .url = server->BaseURL() + "/page"});
    ASSERT_TRUE(cut.has_value()) << cut.error().Message();
    EXPECT_EQ(cut->status, 203);
    EXPECT_EQ(cut->body, digits.substr(0, limit));
  }
}

TEST(CurlDoer, RefusesOversizedRepliesAndUnsafeHeaders) {
  auto server = Server::StartHTTP();
  server->On(std::string(kPath), Reply::Raw(200, "text/plain", std::string(100, 'a')));
  std::string url = server->BaseURL() + std::string(kPath);
  // The body has 100 bytes, so 99 is the largest limit that must refuse it. Without
  // keep_body_prefix the overrun is an error and no partial body is returned.
  auto big = NewCurlDoer({.max_response_bytes = 99})(core::Background(), Post(url));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "post " + url + ": read reply: body exceeds 99 bytes");
  // The limit is inclusive: a body of exactly max_response_bytes passes.
  auto exact = NewCurlDoer({.max_response_bytes = 100})(core::Background(), Post(url));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 100u);

  // In order: a line break in the value, which would start a second header line; the same in the
  // name; a colon in the name, which would move the point where the value begins; and an empty
  // name.
  const std::pair<const char*, const char*> unsafe[] = {
      {"Authorization", "Bearer a\r\nX-Evil: 1"},
      {"X-Evil: 1\r\nAuthorization", "x"},
      {"X-Name:", "x"},
      {"", "x"},
  };
  for (const auto& [name, value] : unsafe) {
    SCOPED_TRACE(name);
    HttpRequest injected = Post(url);
    injected.headers.Set(name, value);
    auto refused = NewCurlDoer()(core::Background(), injected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find("invalid header field"), std::string::npos);
  }
  // Counts the oversized and the exact call. The four with bad headers were refused before
  // anything was sent.
  EXPECT_EQ(server->RequestCount(), 2u);
}

TEST(CurlDoer, ARedirectIsTheReplyNotFollowed) {
  // The redirect points at another origin, where a followed POST would carry
  // its body and headers (a refresh token, say).
  auto elsewhere = Server::StartHTTP();
  elsewhere->On("/stolen", Reply::Raw(200, "text/plain", "followed"));
  auto server = Server::StartHTTP();
  // Clients commonly turn a POST into a GET on 301, 302 and 303, while 307 and 308 ask for the
  // same method and body again. Neither form may happen under the default max_redirects of 0.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server->On("/moved", Reply::Raw(status, "", "").WithHeader("Location", elsewhere->BaseURL() + "/stolen"));
    HttpRequest post = Post(server->BaseURL() + "/moved", "refresh-token");
    post.headers.Set("Authorization", "Bearer secret");
    auto res = NewCurlDoer()(core::Background(), post);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->headers.Get("Location"), elsewhere->BaseURL() + "/stolen");
  }
  // Checked once after the loop, so it covers all five statuses.
  EXPECT_EQ(elsewhere->RequestCount(), 0u);
}

TEST(CurlDoer, FollowsRedirectsOnlyWhenAskedAndOnlyForGet) {
  auto server = Server::StartHTTP();
  // A relative Location, so following it also requires resolving it against the URL of the first
  // request.
  server->On("/old", Reply::Raw(302, "", "").WithHeader("Location", "/healthz"));
  server->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  HttpRequest get;
  get.method = "GET";
  get.url = server->BaseURL() + "/old";
  auto res = NewCurlDoer({.max_redirects = 10})(core::Background(), get);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  auto sent = server->Requests("/healthz");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].body.empty());

  // A POST is never turned into a GET nor sent again elsewhere.
  auto post = NewCurlDoer({.max_redirects = 10})(core::Background(), Post(server->BaseURL() + "/old"));
  ASSERT_TRUE(post.has_value()) << post.error().Message();
  EXPECT_EQ(post->status, 302);

  // The same GET with default options gets the 302 itself, which shows that following depends on
  // max_redirects and not on the method alone.
  auto no_follow = NewCurlDoer()(core::Background(), get);
  ASSERT_TRUE(no_follow.has_value());
  EXPECT_EQ(no_follow->status, 302);
  // Still the single request from the first call; neither the POST nor the GET without redirects
  // added one.
  EXPECT_EQ(server->Requests("/healthz").size(), 1u);
}

TEST(CurlDoer, AFollowedRedirectNeverLeavesHTTPS) {
  auto plain = Server::StartHTTP();
  plain->On("/healthz", Reply::Raw(200, "text/plain", "in the clear"));
  auto secure = Server::StartHTTPS();
  secure->On("/old", Reply::Raw(302, "", "").WithHeader("Location", plain->BaseURL() + "/healthz"));
  HttpRequest get;
  get.method = "GET";
  get.url = secure->BaseURL() + "/old";
  // The CA is given so that the first hop succeeds and the failure comes from the redirect's
  // target, not from the certificate. Ten redirects are allowed, so the count is not the cause
  // either.
  auto res = NewCurlDoer({.ca_file = secure->CAFile(), .max_redirects = 10})(core::Background(), get);
  // Once following is asked for, a forbidden target fails the call; the 302 is not returned as the
  // reply.
  EXPECT_FALSE(res.has_value());
  EXPECT_EQ(plain->RequestCount(), 0u);
}

}  // namespace
}  // namespace zanthera::http

namespace zanthera::http {
namespace {

// The streaming GET: the sink sees the body in order up to its bound, the
// head handler may decline the body, and a silent server is cut off at the
// header limit rather than held open without end.
TEST(CurlStreamGet, StreamsTheBodyWithinItsBound) {
  auto server = Server::StartHTTP();
  std::string body;
  // A repeating alphabet, long enough to arrive in several pieces, so the order in which the sink
  // gets them matters.
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  server->On("/artifact", Reply::Raw(200, "application/octet-stream", body));
  server->On("/missing", Reply::Raw(404, "text/html", "<html>not found</html>"));
  const std::string base = server->BaseURL();
  auto get = NewCurlStreamGet();

  struct Case {
    const char* name;
    std::string path;
    uint64_t cap;
    bool accept;
    int status;
    std::string received;
    bool cut, skipped;
  };
  // The body has 300000 bytes. A cap of 300000 is not a cut, as nothing goes on past it; a cap of
  // 299999 delivers 299999 bytes and sets cut. The declined case is still a successful reply with
  // its 404, and only skipped is set.
  const Case cases[] = {
      {"whole body", "/artifact", UINT64_MAX, true, 200, body, false, false},
      {"exactly the bound", "/artifact", body.size(), true, 200, body, false, false},
      {"one byte under the body", "/artifact", body.size() - 1, true, 200, body.substr(0, body.size() - 1), true,
       false},
      {"declined", "/missing", UINT64_MAX, false, 404, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    int heads = 0;
    auto r = get(core::Background(), {.url = base + c.path, .max_body_bytes = c.cap},
                 [&](const StreamHead& head) -> BodySink {
                   // Counted to show that the handler runs once per call, however many pieces the
                   // body comes in.
                   ++heads;
                   EXPECT_EQ(head.status, c.status);
                   if (!c.accept) return nullptr;
                   // The sink runs after the handler has returned, so it may refer only to things
                   // that live until get returns, such as got.
                   return [&](std::string_view chunk) -> core::Result<void> {
                     got.append(chunk);
                     return core::Ok();
                   };
                 });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(r->head.status, c.status);
    // Compared as a bool so that a failure prints the received size and not two strings of 300000
    // characters.
    EXPECT_EQ(got == c.received, true) << got.size();
    EXPECT_EQ(r->body_bytes, c.received.size());
    EXPECT_EQ(r->body_cut, c.cut);
    EXPECT_EQ(r->body_skipped, c.skipped);
  }
  auto sized = get(core::Background(), {.url = base + "/artifact"}, [](const StreamHead&) -> BodySink {
    return [](std::string_view) -> core::Result<void> { return core::Ok(); };
  });
  ASSERT_TRUE(sized.has_value());
  // content_length is an optional, and an empty one compares unequal to any number, so this also
  // checks that the header was found.
  EXPECT_EQ(sized->head.content_length, body.size());
}

// One call per case checks both things: the request, with its Range header, reaches the server
// before the sink gets its first piece and fails.
TEST(CurlStreamGet, SendsTheRangeAndStopsOnAFailingSink) {
  auto server = Server::StartHTTP();
  server->On("/a", Reply::Raw(200, "application/octet-stream", std::string(5000, 'x')));
  auto get = NewCurlStreamGet();
  struct Case {
    std::optional<uint64_t> first, last;
    std::string header;
  };
  // An open range, a closed one whose last byte is included (0 to 99 is 100 bytes), and none,
  // where the absent header reads back as an empty string.
  const Case cases[] = {{1000, std::nullopt, "bytes=1000-"}, {0, 99, "bytes=0-99"}, {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The server is shared by the cases, so earlier requests are dropped to keep the count below
    // at one per case.
    server->ClearRequests();
    auto r = get(core::Background(), {.url = server->BaseURL() + "/a", .range_first = c.first, .range_last = c.last},
                 [](const StreamHead&) -> BodySink {
                   return [](std::string_view) -> core::Result<void> { return core::Fail(core::Err("disk full")); };
                 });
    ASSERT_FALSE(r.has_value());
    // The sink's own message follows the usual method and URL prefix with nothing added in
    // between.
    EXPECT_EQ(r.error().Message(), "get " + server->BaseURL() + "/a: disk full");
    auto sent = server->Requests("/a");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.Get("Range"), c.header);
  }
}

TEST(CurlStreamGet, ASilentServerMeetsTheHeaderLimit) {
  auto server = Server::StartHTTP();
  server->On("/slow", Reply::Raw(200, "text/plain", "late").After(5s));
  // The connect and TLS limits are far above the 1 s header limit, so only the latter can end this
  // call before the reply at 5 s.
  auto get = NewCurlStreamGet({.connect_timeout = 8s, .tls_timeout = 10s, .header_timeout = 1s});
  auto start = std::chrono::steady_clock::now();
  auto r = get(core::Background(), {.url = server->BaseURL() + "/slow"}, [](const StreamHead&) { return nullptr; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("response headers exceeded 1s"), std::string::npos) << r.error().Message();
  // Below the server's 5 s delay, so the call ended on its limit and did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A server that sends the head and then the body in pieces of 10 bytes, a
// pause before each; it declares `missing` bytes more than it sends, and
// keeps the connection open.
class TricklingServer {
 public:
  TricklingServer(int pieces, double pause_s, int missing) : port(testsupport::SilentPort()) {
    // A raw string, so the \r\n escapes reach Python as written. With pieces 1 and missing 10,
    // Content-Length is 20 but only 10 bytes are sent, and the closing sleep holds the connection
    // open so that the client sees silence rather than an early end. A connection that closes
    // before sending a full request head is dropped and the next accepted, so a probe of the port
    // does not use up the server.
    const std::string script = fmt::format(R"(
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {0})); s.listen(4)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        part = c.recv(4096)
        if not part: break
        data += part
    if b"\r\n\r\n" not in data:
        c.close(); continue
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: {1}\r\n\r\n")
    for _ in range({2}):
        time.sleep({3}); c.sendall(b"x" * 10)
    time.sleep(30)
)",
                                           port, pieces * 10 + missing, pieces, pause_s);
    testsupport::WriteAll(dir_ / "trickle.py", script);
    core::SpawnSpec spec;
    spec.path = core::LookPath("python3");
    spec.argv = {"python3", dir_ / "trickle.py"};
    // A failed spawn leaves pid_ at 0, which makes ready false below and the destructor do
    // nothing.
    if (auto pid = core::SpawnProcess(spec)) pid_ = *pid;
    // Waits until the port accepts connections, since Python needs time to start and bind; a
    // request sent earlier would be refused.
    ready = pid_ > 0 && testsupport::WaitFor([&] { return testsupport::LoopbackPortOpen(port); });
  }
  // The guard matters because kill with pid 0 signals the caller's whole process group, the test
  // included. waitpid reaps the child so that no zombie remains, and dir_ is removed only after
  // this body, when the script is no longer running.
  ~TricklingServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Set in the initializer list, because the constructor's body already writes it into the script.
  uint16_t port;
  // Must be checked before use: the constructor reports a failed or slow start only through this
  // flag.
  bool ready = false;

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = 0;
};

TEST(CurlStreamGet, AStalledBodyMeetsTheReadGap) {
  if (core::LookPath("python3").empty()) ZA_SKIP_MISSING() << "python3 is not installed";
  struct Case {
    const char* name;
    int pieces;
    double pause_s;
    bool completes;
  } cases[] = {
      // Five pieces 300 ms apart: 1.5 s in all, never 1 s without a byte.
      {"slow but steady", 5, 0.3, true},
      // One piece, then nothing while ten more bytes are due.
      {"stalled", 1, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingServer server(c.pieces, c.pause_s, c.completes ? 0 : 10);
    ASSERT_TRUE(server.ready);
    // No overall timeout is set, so it is the read gap that has to end the stalled transfer. It is
    // measured between pieces, which is why a body taking longer than 1 s in all can still
    // complete.
    auto get = NewCurlStreamGet({.header_timeout = 5s, .read_gap = 1s});
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    auto r = get(core::Background(), {.url = fmt::format("http://127.0.0.1:{}/", server.port)},
                 [&](const StreamHead&) -> BodySink {
                   return [&](std::string_view chunk) -> core::Result<void> {
                     body.append(chunk);
                     return {};
                   };
                 });
    if (c.completes) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // Five pieces of 10 bytes.
      EXPECT_EQ(body.size(), 50u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
      EXPECT_NE(r.error().Message().find("body read gap exceeded 1s"), std::string::npos) << r.error().Message();
      // The piece that came before the stall was handed to the sink, so a caller can be left with
      // part of a body when the call fails.
      EXPECT_EQ(body.size(), 10u);
      // Well under the 30 s the server keeps the connection open, so the client ended the call and
      // not the server.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
}

TEST(CurlDoer, HTTPSOnlyRefusesPlainHTTP) {
  auto server = Server::StartHTTP();
  server->On("/a", Reply::Raw(200, "text/plain", "plain"));
  // The control call: the same URL works without https_only, so the refusal below is due to that
  // option alone.
  auto plain = NewCurlDoer({})(core::Background(), HttpRequest{.method = "GET", .url = server->BaseURL() + "/a"});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto refused = NewCurlDoer({.https_only = true})(core::Background(),
                                                   HttpRequest{.method = "GET", .url = server->BaseURL() + "/a"});
  EXPECT_FALSE(refused.has_value());
  // Only the control call arrived; the refused one was stopped before a request was sent.
  EXPECT_EQ(server->Requests("/a").size(), 1u);
}

}  // namespace
}  // namespace zanthera::http

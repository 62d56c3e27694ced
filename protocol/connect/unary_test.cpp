/*
 * Runs UnaryClient against a local fake server over real HTTP and checks both ends of a call: what
 * the caller gets back and what the server recorded. A typical test registers a reply for kPath
 * with On, makes the call, then inspects the result or Requests(); the reply has to be registered
 * before the call is made. The deadline and cancel tests also bound the elapsed time. The last two
 * tests do without the fixture: one dials a closed port, the other uses a doer that fails by
 * itself.
 */
#include "protocol/connect/unary.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "foundations/http/curl_doer.h"
#include "testing/fakecontrol/server.h"

namespace zanthera::connect {
namespace {

using fakecontrol::Reply;
using google::protobuf::StringValue;
using namespace std::chrono_literals;

constexpr std::string_view kPath = "/zanthera.test.v1.EchoService/Echo";

StringValue Str(std::string s) {
  StringValue v;
  v.set_value(std::move(s));
  return v;
}

// SetUp starts a new server for each test, so replies and request counts do not carry over between
// tests. Client() makes a new UnaryClient on each use, but they are all built from the one doer_,
// so consecutive calls in a test exercise the same doer.
class UnaryTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = fakecontrol::Server::StartHTTP(); }

  UnaryClient Client(std::string base = {}) const {
    // An empty base selects the fixture's server; a test passes its own base to vary the URL.
    return UnaryClient(doer_, ProcedureURL(base.empty() ? server_->BaseURL() : base, kPath));
  }

  core::Result<Response<StringValue>> Call(const core::Context& ctx, Request<StringValue> req = {}) const {
    return Client().Call<StringValue>(ctx, req);
  }

  std::unique_ptr<fakecontrol::Server> server_;
  http::HttpDoer doer_ = http::NewCurlDoer();
};

TEST_F(UnaryTest, PostsProtobufAndDecodesTheReply) {
  server_->On(std::string(kPath), Reply::Message(Str("pong")).WithHeader("X-Served-By", "fake"));
  Request<StringValue> req{Str("ping"), {}};
  auto res = Call(core::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->message.value(), "pong");
  // The lookup uses another letter case than the reply did, so this also checks that response
  // headers are found regardless of case.
  EXPECT_EQ(res->headers.Get("x-served-by"), "fake");

  auto sent = server_->Requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/proto");
  EXPECT_EQ(sent[0].headers.Get("Connect-Protocol-Version"), "1");
  // The client must add neither of these by itself: authorization comes from the caller alone, and
  // the body goes out uncompressed.
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
  EXPECT_FALSE(sent[0].headers.Has("Content-Encoding"));
  EXPECT_FALSE(sent[0].headers.Has("Connect-Timeout-Ms"));  // no deadline, none sent
  EXPECT_EQ(sent[0].Decode<StringValue>().value(), "ping");
}

TEST_F(UnaryTest, ARedirectFailsWithItsStatus) {
  auto elsewhere = fakecontrol::Server::StartHTTP();
  // The redirect target has a valid reply waiting. If the doer followed the redirect, the call
  // would succeed and the test would fail, rather than pass because of some unrelated error.
  elsewhere->On(std::string(kPath), Reply::Message(Str("followed")));
  // 307 and 308 ask a client to repeat the POST with its body at the new address, which would hand
  // the token in this request to another server; 302 covers the older form.
  for (int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    server_->On(std::string(kPath),
                Reply::Raw(status, "", "").WithHeader("Location", elsewhere->BaseURL() + std::string(kPath)));
    Request<StringValue> req{Str("refresh-token"), {}};
    auto res = Call(core::Background(), req);
    ASSERT_FALSE(res.has_value());
    // The body is empty, so DecodeErrorReply builds the message from the status. The test looks
    // for the number alone and leaves the reason phrase open.
    EXPECT_NE(res.error().Message().find("HTTP status " + std::to_string(status)), std::string::npos)
        << res.error().Message();
  }
  // Counts across all three statuses, so one followed redirect is enough to fail here.
  EXPECT_EQ(elsewhere->RequestCount(), 0u);
}

TEST_F(UnaryTest, SendsAuthorizationOnlyWhenGiven) {
  server_->On(std::string(kPath), Reply::Message(Str("")));
  Request<StringValue> with;
  with.headers.Set("Authorization", "Bearer secret-token");
  ASSERT_TRUE(Call(core::Background(), with).has_value());
  // Sent after the authorized call and through the same doer, so a header carried over from the
  // first request would show up in the second.
  ASSERT_TRUE(Call(core::Background(), {}).has_value());
  auto sent = server_->Requests(kPath);
  ASSERT_EQ(sent.size(), 2u);
  // Values returns the whole list, so a header sent twice fails the comparison as well.
  EXPECT_EQ(sent[0].headers.Values("Authorization"), (std::vector<std::string>{"Bearer secret-token"}));
  EXPECT_FALSE(sent[1].headers.Has("Authorization"));
}

TEST_F(UnaryTest, SendsTheDeadlineAsConnectTimeout) {
  server_->On(std::string(kPath), Reply::Message(Str("")));
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
  ASSERT_TRUE(Call(ctx).has_value());
  cancel();
  auto sent = server_->Requests(kPath);
  ASSERT_EQ(sent.size(), 1u);
  // The header holds the time left when the request was built, so it may be a little below 20000
  // but not above it. The lower bound leaves five seconds for a slow machine.
  long ms = std::stol(sent[0].headers.Get("Connect-Timeout-Ms"));
  EXPECT_GT(ms, 15'000);
  EXPECT_LE(ms, 20'000);
}

TEST_F(UnaryTest, TrailingSlashesOfTheBaseURLGiveTheSamePath) {
  server_->On(std::string(kPath), Reply::Message(Str("")));
  for (std::string suffix : {"", "/", "//", "///"}) {
    SCOPED_TRACE(suffix);
    UnaryClient c = Client(server_->BaseURL() + suffix);
    // The slashes are removed when the URL is built, so the stored URL is identical for the four
    // suffixes, before any request is made.
    EXPECT_EQ(c.URL(), server_->BaseURL() + std::string(kPath));
    ASSERT_TRUE(c.Call<StringValue>(core::Background(), Request<StringValue>{}).has_value());
  }
  // The server's view confirms it: a leftover slash would appear here as
  // "//zanthera.test.v1.EchoService/Echo".
  for (const auto& r : server_->Requests()) EXPECT_EQ(r.path, kPath);
  EXPECT_EQ(server_->RequestCount(), 4u);
}

// How each failed reply reaches the caller.
TEST_F(UnaryTest, ErrorReplies) {
  // message is what MessageOf returns and text the Err's full text, so the two differ by the code
  // prefix. When message is empty, text is the bare code name.
  struct Case {
    const char* name;
    Reply reply;
    Code code;
    std::string message;
    std::string reason;
    std::string text;
  };
  // The rows cover both ways a code is chosen. In the 403 row "nope" does not parse, so the status
  // gives kPermissionDenied and the message "x" is kept. In the 429 row the message is the number
  // 7, so the body is rejected as a whole: its valid "resource_exhausted" is ignored and the
  // status gives kUnavailable.
  std::vector<Case> cases = {
      {"invalid argument", Reply::Error(Code::kInvalidArgument, "name is required"), Code::kInvalidArgument,
       "name is required", "", "invalid_argument: name is required"},
      {"permission denied, lower-case reason header",
       Reply::Error(Code::kPermissionDenied, "node token rejected").WithHeader("zanthera-reason", "node-auth-rejected"),
       Code::kPermissionDenied, "node token rejected", "node-auth-rejected", "permission_denied: node token rejected"},
      {"resource exhausted", Reply::Error(Code::kResourceExhausted, "worker limit reached", "quota-exceeded"),
       Code::kResourceExhausted, "worker limit reached", "quota-exceeded", "resource_exhausted: worker limit reached"},
      {"failed precondition", Reply::Error(Code::kFailedPrecondition, "client too old", "client-outdated"),
       Code::kFailedPrecondition, "client too old", "client-outdated", "failed_precondition: client too old"},
      {"unauthenticated without message", Reply::Error(Code::kUnauthenticated), Code::kUnauthenticated, "", "",
       "unauthenticated"},
      {"reason sent as a trailer",
       Reply::Error(Code::kPermissionDenied, "no").WithHeader("Trailer-Zanthera-Reason", "invite-required"),
       Code::kPermissionDenied, "no", "invite-required", "permission_denied: no"},
      {"503 with an HTML page", Reply::Raw(503, "text/html", "<html><body>Service Unavailable</body></html>"),
       Code::kUnavailable, "HTTP status 503 Service Unavailable", "",
       "unavailable: HTTP status 503 Service Unavailable"},
      {"502 with an empty body", Reply::Raw(502, "", ""), Code::kUnavailable, "HTTP status 502 Bad Gateway", "",
       "unavailable: HTTP status 502 Bad Gateway"},
      {"JSON body with an unknown code takes the status's code and keeps its message",
       Reply::Raw(403, "application/json", R"({"code":"nope","message":"x"})"), Code::kPermissionDenied, "x", "",
       "permission_denied: x"},
      {"JSON body without a code takes the status's code and keeps its message",
       Reply::Raw(401, "application/json", R"({"message":"token expired"})"), Code::kUnauthenticated, "token expired",
       "", "unauthenticated: token expired"},
      {"JSON body with a message that is not text is no Connect error",
       Reply::Raw(429, "application/json", R"({"code":"resource_exhausted","message":7})"), Code::kUnavailable,
       "HTTP status 429 Too Many Requests", "", "unavailable: HTTP status 429 Too Many Requests"},
      {"JSON body without code or message is no Connect error",
       Reply::Raw(404, "application/json", R"({"error":"no route"})"), Code::kUnimplemented,
       "HTTP status 404 Not Found", "", "unimplemented: HTTP status 404 Not Found"},
      {"JSON error code wins over the status", Reply::Raw(500, "application/json", R"({"code":"not_found"})"),
       Code::kNotFound, "", "", "not_found"},
      {"200 with another content type", Reply::Raw(200, "text/html", "<html/>"), Code::kInternal,
       "invalid content-type: \"text/html\"; expecting \"application/proto\"", "",
       "internal: invalid content-type: \"text/html\"; expecting \"application/proto\""},
      {"200 with a body that is not protobuf", Reply::Raw(200, "application/proto", "\xff\xff\xff"), Code::kInternal,
       "unmarshal into google.protobuf.StringValue: invalid protobuf", "",
       "internal: unmarshal into google.protobuf.StringValue: invalid protobuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so each registration has to take the place of the row before it.
    server_->On(std::string(kPath), c.reply);
    auto res = Call(core::Background());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(CodeOf(res.error()), c.code);
    EXPECT_EQ(MessageOf(res.error()), c.message);
    EXPECT_EQ(ReasonOf(res.error()), c.reason);
    EXPECT_EQ(res.error().Message(), c.text);
    // Holds for the 200 rows too: the server did answer, even though the client could not use the
    // reply.
    EXPECT_TRUE(Replied(res.error()));
  }
}

// Requests are never compressed and ask for no compressed reply, so a reply
// that is compressed anyway cannot be read; "identity" is no compression.
TEST_F(UnaryTest, CompressedSuccessReplyIsRefused) {
  struct Case {
    std::string encoding;
    bool ok;
  };
  // The body is plain protobuf in each row, so "gzip" and "br" are refused because of the header
  // alone. The two spellings of identity show that the comparison ignores case.
  const Case cases[] = {{"gzip", false}, {"br", false}, {"identity", true}, {"Identity", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    server_->On(std::string(kPath), Reply::Message(Str("pong")).WithHeader("Content-Encoding", c.encoding));
    auto res = Call(core::Background());
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Message());
    if (c.ok) {
      EXPECT_EQ(res->message.value(), "pong");
    } else {
      EXPECT_EQ(CodeOf(res.error()), Code::kInternal);
      // The encoding is quoted as the server sent it, without being lower-cased.
      EXPECT_EQ(MessageOf(res.error()), "unknown compression \"" + c.encoding + "\"");
    }
  }
  // Checked on the server because an HTTP library can add Accept-Encoding by itself, which would
  // invite the compressed replies that the client refuses.
  for (const auto& r : server_->Requests(kPath)) {
    EXPECT_FALSE(r.headers.Has("Accept-Encoding"));
    EXPECT_FALSE(r.headers.Has("Connect-Accept-Encoding"));
    EXPECT_FALSE(r.headers.Has("Content-Encoding"));
  }
}

// The error's metadata is every reply header and trailer, so a caller can
// read any of them, not only the reason.
TEST_F(UnaryTest, ErrorMetadataHoldsTheReplyHeadersAndTrailers) {
  server_->On(std::string(kPath), Reply::Error(Code::kFailedPrecondition, "too old", "client-outdated")
                                      .WithHeader("X-Request-Id", "req-7")
                                      .WithHeader("Trailer-X-Retry-Hint", "later"));
  auto res = Call(core::Background());
  ASSERT_FALSE(res.has_value());
  const ConnectError* ce = AsConnectError(core::Wrap(res.error(), "fetch network config"));
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, Code::kFailedPrecondition);
  EXPECT_EQ(ce->message, "too old");
  EXPECT_EQ(ce->metadata.Get("zanthera-reason"), "client-outdated");
  EXPECT_EQ(ce->metadata.Get("x-request-id"), "req-7");
  EXPECT_EQ(ce->metadata.Get("X-Retry-Hint"), "later");
  // The trailer is stored under its unprefixed name only; ReplyMetadata does not keep a second
  // copy under the original name.
  EXPECT_FALSE(ce->metadata.Has("Trailer-X-Retry-Hint"));
  EXPECT_EQ(ce->metadata.Get("Content-Type"), "application/json");
}

TEST_F(UnaryTest, SlowReplyFailsAtTheDeadline) {
  // The reply is due ten times later than the deadline, so the two outcomes cannot be confused by
  // ordinary scheduling delays.
  server_->On(std::string(kPath), Reply::Message(Str("late")).After(3s));
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto res = Call(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Called before the assertions because a failing ASSERT returns from the test and would skip it.
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(CodeOf(res.error()), Code::kDeadlineExceeded);
  // The code alone is not enough: callers may test for the sentinel, so it has to stay reachable
  // through the causes that TransportError attaches.
  EXPECT_TRUE(res.error().Is(core::DeadlineExceeded())) << res.error().Message();
  EXPECT_NE(res.error().Message().find("context deadline exceeded"), std::string::npos);
  // The 10 ms below the 300 ms timeout allow for timer granularity. A much earlier return would
  // mean that something other than the deadline ended the call.
  EXPECT_GE(took, 290ms);
  // Before the reply's 3 s (which would have been an answer, not this error).
  EXPECT_LT(took, 3s);
}

TEST_F(UnaryTest, CancelEndsTheCallPromptly) {
  server_->On(std::string(kPath), Reply::Message(Str("late")).After(5s));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The thread holds its own copy of cancel and fires while the main thread is blocked in Call, so
  // the cancel arrives during the exchange and not before it.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Call(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(CodeOf(res.error()), Code::kCanceled);
  EXPECT_TRUE(res.error().Is(core::Canceled()));
  EXPECT_LT(took, 5s) << "waited for the reply";
}

TEST_F(UnaryTest, AContextThatAlreadyEndedSendsNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto res = Call(ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(CodeOf(res.error()), Code::kCanceled);
  // The code alone would also fit a request that was sent and then cancelled; the count shows that
  // CallMessage returned before reaching the doer.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST(Unary, RefusedConnectionKeepsTheErrno) {
  // A port that was just free: bind, read it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so the port is 0 and bind lets the system choose a free one. getsockname
  // then writes the chosen port back into addr, in network byte order, hence the ntohs below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  UnaryClient c(http::NewCurlDoer(), ProcedureURL(base, kPath));
  auto res = c.Call<StringValue>(core::Background(), Request<StringValue>{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(CodeOf(res.error()), Code::kUnavailable);
  // The doer's error is kept as a cause and not flattened into text, so the errno can still be
  // tested beneath the ConnectError.
  EXPECT_TRUE(core::IsErrno(res.error(), ECONNREFUSED)) << res.error().Message();
  EXPECT_FALSE(Replied(res.error()));
  EXPECT_NE(res.error().Message().find("connection refused"), std::string::npos);
  // The doer's text becomes the ConnectError's message unchanged; the Err's own text would have
  // "unavailable: " in front of it.
  EXPECT_EQ(MessageOf(res.error()), "post " + base + std::string(kPath) + ": dial tcp 127.0.0.1:" +
                                        std::to_string(ntohs(addr.sin_port)) + ": connection refused");
}

TEST(Unary, DoerFailureBecomesUnavailableWithItsCause) {
  core::Err cause("tls: handshake failure");
  // The lambda refers to cause by reference, so cause has to outlive every call through the
  // client; both are locals of this test. No connection is made, so the host in the URL does not
  // matter.
  http::HttpDoer doer = [&](const core::Context&, const http::HttpRequest&) -> core::Result<http::HttpResponse> {
    return core::Fail(cause);
  };
  UnaryClient c(doer, ProcedureURL("https://cp.invalid", kPath));
  auto res = c.Call<StringValue>(core::Background(), Request<StringValue>{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(CodeOf(res.error()), Code::kUnavailable);
  // Looks for the doer's Err itself in the chain, which matching text alone would not prove.
  EXPECT_TRUE(res.error().Is(cause));
  EXPECT_FALSE(Replied(res.error()));
  EXPECT_EQ(MessageOf(res.error()), "tls: handshake failure");
}

}  // namespace
}  // namespace zanthera::connect

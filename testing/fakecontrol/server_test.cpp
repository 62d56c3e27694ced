/*
 * Drives the fake server over real connections with the curl client and checks both halves of it:
 * the replies programmed for a path and the requests it recorded. A networked test starts its own
 * server, programs it, sends requests and then reads the replies or the records, so the tests
 * share no state. The error-body test needs no server, because it looks at the Reply alone.
 */
#include "testing/fakecontrol/server.h"

#include <optional>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundations/http/curl_doer.h"

namespace zanthera::fakecontrol {
namespace {

using google::protobuf::StringValue;

http::HttpResponse Post(const Server& server, const http::HttpDoer& doer, const std::string& path,
                        std::string body = {}) {
  http::HttpRequest req;
  req.url = server.BaseURL() + path;
  req.headers.Set("Content-Type", "application/proto");
  req.body = std::move(body);
  auto res = doer(core::Background(), req);
  // The message is built only when the check fails, so error() is not asked of a result that holds
  // a value.
  EXPECT_TRUE(res.has_value()) << res.error().Message();
  // A failed request becomes a default response, so the caller goes on to its own checks instead
  // of reading a missing value.
  return res.value_or(http::HttpResponse{});
}

TEST(FakeServer, UnprogrammedPathAnswersUnimplemented) {
  auto server = Server::StartHTTP();
  auto res = Post(*server, http::NewCurlDoer(), "/x.v1.S/M");
  // An HTTP error status is still a value for the doer, so 501 arrives here as a reply and not as
  // a failed request.
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.headers.Get("content-type"), "application/json");
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["code"], "unimplemented");
}

// An error body is written by the one JSON encoder: a message that is not
// valid UTF-8 (a test feeding raw bytes through) comes out with U+FFFD in
// place of the bad byte instead of throwing out of the fake.
TEST(FakeServer, ErrorBodyOfAnyMessageIsJSON) {
  std::optional<Reply> r;
  ASSERT_NO_THROW(r = Reply::Error(connect::Code::kInvalidArgument, "bad \xff byte <b>"));
  EXPECT_EQ(r->status, 400);
  auto body = nlohmann::json::parse(r->body);
  // The one byte FF becomes the three bytes EF BF BD. The space after each escape has to stay: a
  // hex escape takes in every hex digit that follows, so it would swallow the "b" of "byte".
  EXPECT_EQ(body, nlohmann::json({{"code", "invalid_argument"}, {"message", "bad \xef\xbf\xbd byte <b>"}}));
}

TEST(FakeServer, RepliesAsProgrammed) {
  auto server = Server::StartHTTP();
  auto doer = http::NewCurlDoer();
  StringValue msg;
  msg.set_value("hello");
  server->On("/x.v1.S/Message", Reply::Message(msg));
  server->On("/x.v1.S/Error",
             Reply::Error(connect::Code::kResourceExhausted, "quota", "quota-hit").WithHeader("X-Extra", "1"));
  // Two replies serve the three requests below, so the third one runs past the end of the
  // sequence.
  server->OnSequence("/x.v1.S/Seq", {Reply::Raw(503, "text/html", "<p>busy</p>"), Reply::Raw(200, "text/plain", "ok")});
  server->On("/x.v1.S/Echo", [](const Received& r) { return Reply::Raw(200, "text/plain", r.method + " " + r.body); });

  auto m = Post(*server, doer, "/x.v1.S/Message");
  EXPECT_EQ(m.status, 200);
  StringValue got;
  ASSERT_TRUE(got.ParseFromString(m.body));
  EXPECT_EQ(got.value(), "hello");

  auto e = Post(*server, doer, "/x.v1.S/Error");
  EXPECT_EQ(e.status, 429);
  EXPECT_EQ(e.headers.Get("Zanthera-Reason"), "quota-hit");
  EXPECT_EQ(e.headers.Get("X-Extra"), "1");
  EXPECT_EQ(nlohmann::json::parse(e.body), nlohmann::json({{"code", "resource_exhausted"}, {"message", "quota"}}));

  EXPECT_EQ(Post(*server, doer, "/x.v1.S/Seq").status, 503);
  EXPECT_EQ(Post(*server, doer, "/x.v1.S/Seq").status, 200);
  EXPECT_EQ(Post(*server, doer, "/x.v1.S/Seq").status, 200);  // the last reply repeats

  EXPECT_EQ(Post(*server, doer, "/x.v1.S/Echo", "abc").body, "POST abc");

  // A forgotten path answers like one that was never programmed.
  server->Forget("/x.v1.S/Message");
  EXPECT_EQ(Post(*server, doer, "/x.v1.S/Message").status, 501);
}

TEST(FakeServer, RecordsRequests) {
  auto server = Server::StartHTTP();
  auto doer = http::NewCurlDoer();
  StringValue msg;
  msg.set_value("payload");
  http::HttpRequest req;
  // The query is sent to show that it is left out of the recorded path, which is "/x.v1.S/M"
  // below.
  req.url = server->BaseURL() + "/x.v1.S/M?ignored=1";
  req.headers.Set("Authorization", "Bearer t");
  ASSERT_TRUE(msg.SerializeToString(&req.body));
  ASSERT_TRUE(doer(core::Background(), req).has_value());
  Post(*server, doer, "/x.v1.S/Other");

  ASSERT_TRUE(server->WaitForRequests(2, std::chrono::seconds(5)));
  auto all = server->Requests();
  // This check has to stop the test, since the lines below index both records.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/x.v1.S/M");
  EXPECT_EQ(all[0].headers.Get("authorization"), "Bearer t");
  EXPECT_EQ(all[0].Decode<StringValue>().value(), "payload");
  EXPECT_EQ(server->Requests("/x.v1.S/Other").size(), 1u);

  // The limit trims records already held, oldest first, but not the count: one record is left
  // while RequestCount stays at 2 until ClearRequests.
  server->KeepRequests(1);
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].path, "/x.v1.S/Other");
  EXPECT_EQ(server->RequestCount(), 2u);
  server->ClearRequests();
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(FakeServer, StopReleasesThePortAndIsIdempotent) {
  auto server = Server::StartHTTP();
  std::string base = server->BaseURL();
  server->Stop();
  server->Stop();
  http::HttpRequest req;
  req.url = base + "/x.v1.S/M";
  auto res = http::NewCurlDoer()(core::Background(), req);
  // Nothing listens any more, so the doer reports an error rather than a status.
  EXPECT_FALSE(res.has_value());
}

// A server on another address is trusted there only when its certificate
// names that address; a port asked for is the port it gets.
TEST(FakeServer, HTTPSOnAGivenAddressNamesItInTheCertificate) {
  auto named = Server::StartHTTPS(TLSListen{.address = "127.0.0.2", .names = {"127.0.0.2", "control.test"}});
  EXPECT_EQ(named->BaseURL(), "https://127.0.0.2:" + std::to_string(named->Port()));
  named->On("/healthz", Reply::Raw(200, "text/plain", "ok"));
  http::HttpRequest req;
  req.url = named->BaseURL() + "/healthz";
  auto res = http::NewCurlDoer({.ca_file = named->CAFile()})(core::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, "ok");

  const uint16_t port = named->Port();
  named->Stop();
  auto same_port = Server::StartHTTPS(TLSListen{.address = "127.0.0.2", .port = port});
  EXPECT_EQ(same_port->Port(), port);
  req.url = same_port->BaseURL() + "/healthz";
  // The client is given this server's own CA, so the missing name is what is left to refuse. The
  // unprogrammed path plays no part: it would answer 501, which is a value.
  auto unnamed = http::NewCurlDoer({.ca_file = same_port->CAFile()})(core::Background(), req);
  EXPECT_FALSE(unnamed.has_value()) << "a certificate without 127.0.0.2 was accepted there";

  EXPECT_THROW(Server::StartHTTPS(TLSListen{.address = "not-an-address"}), std::runtime_error);
  // Taken as it stands, this one name would become two entries, a DNS name and an IP address.
  EXPECT_THROW(Server::StartHTTPS(TLSListen{.names = {"a,IP:10.0.0.1"}}), std::runtime_error);
}

}  // namespace
}  // namespace zanthera::fakecontrol

/*
 * Checks the generator through the client it wrote for the echo test service, which is compiled
 * into this test. Static assertions cover which constructors exist, and the first tests compare
 * procedure paths and URLs with the descriptor. A local fake server then answers real calls, and
 * the last test exercises SnakeCase directly.
 */
#include "tools/protoc-gen-connect/generator.h"

#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "foundations/http/curl_doer.h"
#include "testing/fakecontrol/server.h"
#include "tools/protoc-gen-connect/testdata/echo.connect.h"

// A stand-in found only when the generator wrote no constructor of its own.
namespace zanthera::testv1connect {
struct NoClient {};
// Declared without a body because it is named only inside decltype. A generated constructor taking
// the same arguments would win, since overload resolution prefers a non-template function when the
// conversions are equally good.
template <class... A>
NoClient NewHiddenServiceClient(A&&...);
}  // namespace zanthera::testv1connect

namespace zanthera::testv1connect {
namespace {

using fakecontrol::Reply;
using fakecontrol::Server;

// Yields NoClient only if the template above was chosen, so a client written for the skipped
// service stops the build.
static_assert(std::is_same_v<decltype(NewHiddenServiceClient(http::HttpDoer(), std::string_view())), NoClient>,
              "a skipped service must get no client");
static_assert(std::is_same_v<decltype(NewEchoServiceClient(http::HttpDoer(), std::string_view())), EchoServiceClient>);

TEST(Generator, ProceduresFollowTheDescriptor) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(kEchoServiceName));
  // Both assertions end the test early: the loop dereferences `service` and indexes the procedure
  // list by its method count.
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(static_cast<size_t>(service->method_count()), kEchoServiceProcedures.size());
  for (int i = 0; i < service->method_count(); ++i) {
    SCOPED_TRACE(service->method(i)->name());
    EXPECT_EQ(kEchoServiceProcedures[i], "/zanthera.test.v1.EchoService/" + service->method(i)->name());
  }
  // The path keeps the procedure's own spelling, capitals included.
  EXPECT_EQ(kEchoServiceReverseURLProcedure, "/zanthera.test.v1.EchoService/ReverseURL");
}

TEST(Generator, ConstructorTrimsTrailingSlashes) {
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    auto client = NewEchoServiceClient(http::HttpDoer(), "http://cp.test" + suffix);
    std::vector<std::string> want;
    for (auto p : kEchoServiceProcedures) want.push_back("http://cp.test" + std::string(p));
    EXPECT_EQ(client.ProcedureURLs(), want);
  }
}

TEST(Generator, ClientCallsEachProcedureWithItsTypes) {
  auto server = Server::StartHTTP();
  zanthera::test::v1::EchoResponse echo;
  echo.set_text("back");
  // Outer_Inner is protobuf's C++ name for a message Inner nested in Outer, so this reply covers
  // nested response types.
  zanthera::test::v1::Outer_Inner inner;
  inner.set_value("LRU");
  server->On(std::string(kEchoServiceEchoProcedure), Reply::Message(echo));
  server->On(std::string(kEchoServiceReverseURLProcedure), Reply::Message(inner));
  server->On(std::string(kEchoServiceGetExitStatusProcedure), Reply::Error(connect::Code::kNotFound, "gone"));

  // The added slash sends the trimmed base URL through real requests too.
  auto client = NewEchoServiceClient(http::NewCurlDoer(), server->BaseURL() + "/");
  connect::Request<zanthera::test::v1::EchoRequest> req;
  req.message.set_text("hi");
  auto res = client.Echo(core::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->message.text(), "back");
  // Looks at what the server received, so the request side is checked as well as the reply.
  EXPECT_EQ(server->Requests(kEchoServiceEchoProcedure).at(0).Decode<zanthera::test::v1::EchoRequest>().text(), "hi");

  auto rev = client.ReverseURL(core::Background(), {});
  ASSERT_TRUE(rev.has_value()) << rev.error().Message();
  EXPECT_EQ(rev->message.value(), "LRU");

  // The server's error reply must arrive as a failed result that still carries its Connect code.
  auto gone = client.GetExitStatus(core::Background(), {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(connect::CodeOf(gone.error()), connect::Code::kNotFound);
}

// A run of capitals counts as one word, but its last capital starts the next word when a small
// letter follows: "URLFor" splits into "url" and "for". A digit stays with the letter before it,
// as in "v2".
TEST(Generator, SnakeCaseOfProcedureNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"GetExitCarriage", "get_exit_carriage"},
      {"Doctor", "doctor"},
      {"ReverseURL", "reverse_url"},
      {"URLFor", "url_for"},
      {"ListCron", "list_cron"},
      {"GetV2Thing", "get_v2_thing"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(connectgen::SnakeCase(in), want);
  }
}

}  // namespace
}  // namespace zanthera::testv1connect

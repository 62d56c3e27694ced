/*
 * Checks the generated Connect clients at two stages. While compiling, static assertions pin down
 * which services get a client constructor and what type it returns. At run time, one test compares
 * the clients' URLs and the generated path constants with a hand-written list, and that list with
 * the registered protobuf descriptors. A second test sends two real calls over HTTPS to a fake
 * control plane and looks at both ends: the decoded reply or error, and the request the server
 * recorded.
 */
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "foundations/http/curl_doer.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "protocol/zantherav1connect/admin.connect.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "protocol/zantherav1connect/edge.connect.h"
#include "protocol/zantherav1connect/event.connect.h"
#include "protocol/zantherav1connect/feedback.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "protocol/zantherav1connect/public_web.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"

// Found only when no generated constructor of that name exists.
namespace zanthera::zantherav1connect {
// Marks the fallback overloads below. They accept any argument list, so a call by that name
// compiles even with no generated constructor, and its return type tells which function was
// picked. They need no definition because they are named only inside decltype.
struct NoClient {};
template <class... A>
NoClient NewEventServiceClient(A&&...);
template <class... A>
NoClient NewAdminServiceClient(A&&...);
}  // namespace zanthera::zantherav1connect

namespace zanthera::zantherav1connect {
namespace {

using fakecontrol::Reply;
using http::HttpDoer;
using std::string_view;

// decltype does not evaluate the call, so no client is built and nothing is sent. is_same_v wants
// the exact return type; a wrapper or reference around the client would stop the build.
static_assert(std::is_same_v<decltype(NewAccountServiceClient(HttpDoer(), string_view())), AccountServiceClient>);
static_assert(std::is_same_v<decltype(NewNodeAuthServiceClient(HttpDoer(), string_view())), NodeAuthServiceClient>);
static_assert(std::is_same_v<decltype(NewDeviceServiceClient(HttpDoer(), string_view())), DeviceServiceClient>);
static_assert(std::is_same_v<decltype(NewEdgeServiceClient(HttpDoer(), string_view())), EdgeServiceClient>);
static_assert(std::is_same_v<decltype(NewFeedbackServiceClient(HttpDoer(), string_view())), FeedbackServiceClient>);
static_assert(std::is_same_v<decltype(NewNetworkServiceClient(HttpDoer(), string_view())), NetworkServiceClient>);
static_assert(std::is_same_v<decltype(NewPublicWebServiceClient(HttpDoer(), string_view())), PublicWebServiceClient>);
static_assert(std::is_same_v<decltype(NewWorkerServiceClient(HttpDoer(), string_view())), WorkerServiceClient>);
// Event and admin messages exist, their services get no client.
static_assert(std::is_same_v<decltype(NewEventServiceClient(HttpDoer(), string_view())), NoClient>);
static_assert(std::is_same_v<decltype(NewAdminServiceClient(HttpDoer(), string_view())), NoClient>);

// One service's expected names beside the generated values. The service name has no package
// prefix; the test adds "zanthera.v1." itself.
struct ServiceTable {
  std::string service;
  std::vector<std::string> procedures;  // in descriptor order, as the API defines them
  std::vector<std::string> urls;        // what the generated client posts to
  std::vector<std::string_view> paths;  // the generated path constants
};

// Collects what the client and the path array report. The results are stored in the table's own
// vectors, so the client may be a temporary that is gone after the call. N is deduced from the
// array, which lets services of different sizes share this helper.
template <class Client, size_t N>
ServiceTable Table(std::string service, std::vector<std::string> procedures, const Client& client,
                   const std::array<std::string_view, N>& paths) {
  return {std::move(service), std::move(procedures), client.ProcedureURLs(), {paths.begin(), paths.end()}};
}

// The base URLs passed in end in zero to three slashes, yet the expected URLs have exactly one
// slash between host and path. That makes this a test of slash trimming as well as of names and
// order.
TEST(ControlPlaneClients, ProcedurePathsInDescriptorOrder) {
  const std::string base = "https://cp.test";
  // A default doer is enough here, since the test reads the clients' URLs and makes no call.
  HttpDoer doer;
  const std::vector<ServiceTable> tables = {
      Table("AccountService",
            {"BeginLogin", "RequestLoginCode", "VerifyLoginCode", "GetRegistrationOptions", "RegisterWithLoginCode",
             "LoginWithPassword", "RefreshSession", "Logout", "RequestAccountDeletionCode", "DeleteAccount"},
            NewAccountServiceClient(doer, base + "/"), kAccountServiceProcedures),
      Table("NodeAuthService", {"GetChallenge", "Authenticate"}, NewNodeAuthServiceClient(doer, base + "//"),
            kNodeAuthServiceProcedures),
      Table("DeviceService",
            {"RegisterDevice", "ListDevices", "RenameDevice", "RevokeDevice", "SubmitDiagnosticReport",
             "SubmitFeedback", "GetEnhancedDiagnosticPlan"},
            NewDeviceServiceClient(doer, base), kDeviceServiceProcedures),
      Table("EdgeService", {"RegisterEdge", "HeartbeatEdge"}, NewEdgeServiceClient(doer, base + "///"),
            kEdgeServiceProcedures),
      Table("FeedbackService", {"ManageWorkerFeedback"}, NewFeedbackServiceClient(doer, base),
            kFeedbackServiceProcedures),
      Table("NetworkService",
            {"GetNetworkConfig", "GetInternetExitPreference", "SetInternetExitPreference",
             "CancelInternetExitTransition", "AckInternetExit"},
            NewNetworkServiceClient(doer, base + "/"), kNetworkServiceProcedures),
      Table("PublicWebService", {"ManagePublicWebDomain", "PublishPublicWeb", "GetPublicWeb", "SetPublicWebState"},
            NewPublicWebServiceClient(doer, base), kPublicWebServiceProcedures),
      Table("WorkerService",
            {"CreateWorker", "EnsureWorker", "GetWorker", "ListWorkers", "RegisterWorker", "Heartbeat", "ReportState",
             "ReportTraffic", "DestroyWorker", "RebuildWorker"},
            NewWorkerServiceClient(doer, base), kWorkerServiceProcedures),
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.service);
    std::vector<std::string> want_urls;
    std::vector<std::string_view> got_paths(t.paths.begin(), t.paths.end());
    std::vector<std::string> want_paths;
    for (const auto& p : t.procedures) {
      want_paths.push_back("/zanthera.v1." + t.service + "/" + p);
      want_urls.push_back(base + want_paths.back());
    }
    EXPECT_EQ(t.urls, want_urls);
    // The views are turned into strings first, because vectors of different element types cannot
    // be compared with ==.
    EXPECT_EQ(std::vector<std::string>(got_paths.begin(), got_paths.end()), want_paths);
    // The same order as the registered descriptor.
    const auto* desc =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("zanthera.v1." + t.service);
    // These two checks are ASSERTs since the loop after them dereferences desc and indexes
    // procedures by the descriptor's count. A failure ends the whole test, so later services go
    // unchecked.
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(static_cast<size_t>(desc->method_count()), t.procedures.size());
    for (int i = 0; i < desc->method_count(); ++i) EXPECT_EQ(desc->method(i)->name(), t.procedures[i]);
  }
}

TEST(ControlPlaneClients, CallCarriesTheCredentialAndReadsTheReason) {
  auto cp = fakecontrol::Server::StartHTTPS();
  v1::GetChallengeResponse challenge;
  challenge.set_nonce("n0nce");
  challenge.set_expires_unix(1700000000);
  // Replies are registered by procedure path, before the calls that need them.
  cp->On(std::string(kNodeAuthServiceGetChallengeProcedure), Reply::Message(challenge));
  cp->On(std::string(kNetworkServiceGetNetworkConfigProcedure),
         Reply::Error(connect::Code::kPermissionDenied, "node token rejected")
             .WithHeader("zanthera-reason", "node-auth-rejected"));

  // The client is given the fake server's own CA file, so that its certificate can be verified.
  auto doer = http::NewCurlDoer({.timeout = std::chrono::seconds(30), .ca_file = cp->CAFile()});
  auto auth = NewNodeAuthServiceClient(doer, cp->BaseURL() + "/");
  // No Authorization header is set on this request; the check on sent[0] relies on that.
  connect::Request<v1::GetChallengeRequest> req;
  req.message.set_node_id("dev_01J0000000000000000000000");
  auto got = auth.GetChallenge(core::Background(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->message.nonce(), "n0nce");
  EXPECT_EQ(got->message.expires_unix(), 1700000000);

  auto network = NewNetworkServiceClient(doer, cp->BaseURL());
  connect::Request<v1::GetNetworkConfigRequest> config;
  config.headers.Set("Authorization", "Bearer node-token");
  // The refusal has to arrive in three separate parts: the code, the message, and the reason,
  // which the fake server sends in the zanthera-reason header.
  auto refused = network.GetNetworkConfig(core::Background(), config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(connect::CodeOf(refused.error()), connect::Code::kPermissionDenied);
  EXPECT_EQ(connect::ReasonOf(refused.error()), "node-auth-rejected");
  EXPECT_EQ(connect::MessageOf(refused.error()), "node token rejected");

  auto sent = cp->Requests();
  // Exactly two requests also means that the refused call was not repeated. The size is asserted
  // first because the lines below index into sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/zanthera.v1.NodeAuthService/GetChallenge");
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
  EXPECT_EQ(sent[0].Decode<v1::GetChallengeRequest>().node_id(), "dev_01J0000000000000000000000");
  EXPECT_EQ(sent[1].path, "/zanthera.v1.NetworkService/GetNetworkConfig");
  EXPECT_EQ(sent[1].headers.Get("Authorization"), "Bearer node-token");
}

}  // namespace
}  // namespace zanthera::zantherav1connect

/*
 * Tests the LocalService client, from its constant tables up to calls over a Unix socket. The
 * first two tests compare names and URLs with kWant and send nothing. The others script a
 * FakeAgent with On, or aim a curl doer at a chosen socket path, and check the reply or error that
 * comes back. Errors are examined by Connect code, and by errno where the socket cannot be
 * reached.
 */
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "foundations/http/curl_doer.h"
#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"

namespace zanthera::agentv1connect {
namespace {

using fakeagent::FakeAgent;
using fakeagent::Reply;
namespace agentv1 = ::zanthera::agent::v1;
using namespace std::chrono_literals;

// The agent's procedures in descriptor order, as the API defines them.
const std::vector<std::string> kWant = {
    "WorkerFeedback",
    "GetStatus",
    "GetInfo",
    "GetContext",
    "Doctor",
    "GetExitCarriage",
    "TrafficDestinations",
    "CreateService",
    "ListServices",
    "RestartService",
    "SetServiceEnabled",
    "RemoveService",
    "ManageWebDomain",
    "PublishWeb",
    "GetWeb",
    "SetWebState",
    "AddCron",
    "ListCron",
    "RunCron",
    "CronHistory",
    "SetCronEnabled",
    "RemoveCron",
    "SetSecret",
    "ListSecrets",
    "BindSecret",
    "UnbindSecret",
    "RemoveSecret",
    "ExportDefinitions",
};

TEST(LocalServiceClient, ProcedureTable) {
  // Fatal, because the loop below indexes kWant and the procedure table by the same i; a length
  // mismatch would read past the shorter one.
  ASSERT_EQ(kWant.size(), 28u);
  ASSERT_EQ(kLocalServiceProcedures.size(), 28u);
  EXPECT_EQ(kLocalServiceName, "zanthera.agent.v1.LocalService");
  for (size_t i = 0; i < kWant.size(); ++i) {
    SCOPED_TRACE(kWant[i]);
    std::string_view path = kLocalServiceProcedures[i];
    EXPECT_TRUE(path.starts_with("/zanthera.agent.v1.LocalService/"));
    EXPECT_EQ(path, "/zanthera.agent.v1.LocalService/" + kWant[i]);
  }
  EXPECT_EQ(kLocalServiceGetExitCarriageProcedure, "/zanthera.agent.v1.LocalService/GetExitCarriage");

  // The compiled-in proto definition is a third side of the comparison: renaming or reordering a
  // method there fails here even if the client's table and kWant agree. The lookup gives null when
  // the service is not linked in.
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("zanthera.agent.v1.LocalService");
  ASSERT_NE(desc, nullptr);
  ASSERT_EQ(desc->method_count(), 28);
  for (int i = 0; i < desc->method_count(); ++i) EXPECT_EQ(desc->method(i)->name(), kWant[i]);
}

TEST(LocalServiceClient, TrailingSlashesGiveTheSameURLs) {
  std::vector<std::string> want;
  for (const auto& p : kWant) want.push_back("http://agent/zanthera.agent.v1.LocalService/" + p);
  for (std::string base : {"http://agent", "http://agent/", "http://agent////"}) {
    SCOPED_TRACE(base);
    // An empty HttpDoer is enough, as only URLs are built; want holds them with a single slash.
    EXPECT_EQ(NewLocalServiceClient(http::HttpDoer(), base).ProcedureURLs(), want);
  }
}

TEST(LocalServiceClient, CallsTheAgentOverItsSocket) {
  auto agent = FakeAgent::Start();
  agentv1::GetStatusResponse status;
  status.set_worker_id("wkr_01HZX0000000000000000000");
  status.set_overlay_ip("100.96.0.7");
  // Replies are keyed by procedure path and have to be registered before the call they answer.
  agent->On(std::string(kLocalServiceGetStatusProcedure), Reply::Message(status));
  agent->On(std::string(kLocalServiceCreateServiceProcedure),
            Reply::Error(connect::Code::kInvalidArgument, "service name \"web\" is taken"));

  // The host in the base URL only fills the request URL; the Doer reaches the agent through its
  // socket.
  auto client = NewLocalServiceClient(agent->Doer(10s), "http://agent");
  auto got = client.GetStatus(core::Background(), {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->message.worker_id(), "wkr_01HZX0000000000000000000");
  EXPECT_EQ(got->message.overlay_ip(), "100.96.0.7");

  // An error reply must come back as an error with the agent's own code and unchanged text, quotes
  // included.
  auto refused = client.CreateService(core::Background(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(connect::CodeOf(refused.error()), connect::Code::kInvalidArgument);
  EXPECT_EQ(connect::MessageOf(refused.error()), "service name \"web\" is taken");

  auto sent = agent->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/zanthera.agent.v1.LocalService/GetStatus");
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/proto");
  EXPECT_EQ(sent[0].headers.Get("Connect-Protocol-Version"), "1");
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
}

TEST(LocalServiceClient, TimeOutAndMissingAgent) {
  auto agent = FakeAgent::Start();
  // The reply is due after 3 s and the client gives up after 200 ms, so the deadline passes first.
  // The error has to match both the Connect code and core's own deadline error.
  agent->On(std::string(kLocalServiceDoctorProcedure), Reply::Message(agentv1::DoctorResponse()).After(3s));
  auto slow = NewLocalServiceClient(agent->Doer(200ms), "http://agent").Doctor(core::Background(), {});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(connect::CodeOf(slow.error()), connect::Code::kDeadlineExceeded);
  EXPECT_TRUE(slow.error().Is(core::DeadlineExceeded()));

  // The path is copied before reset destroys the agent it is asked from; the ENOENT expected below
  // relies on the socket file being gone by then.
  std::string gone = agent->SocketPath();
  agent.reset();
  auto doer = http::NewCurlDoer({.unix_socket = gone});
  auto missing = NewLocalServiceClient(doer, "http://agent").GetInfo(core::Background(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::IsErrno(missing.error(), ENOENT)) << missing.error().Message();
  EXPECT_EQ(connect::CodeOf(missing.error()), connect::Code::kUnavailable);
}

}  // namespace
}  // namespace zanthera::agentv1connect

namespace zanthera::agentv1connect {
namespace {

// What the command line's "agent unavailable" test looks for: a missing socket
// file is ENOENT, a socket nobody accepts on is ECONNREFUSED, both named in the
// text too; a refusal by a running agent is neither.
TEST(LocalServiceClient, UnreachableAgentIsRecognisableByErrnoAndText) {
  std::string dir = "/tmp/zaa-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real name only from here on, and both
  // socket paths must be built after it.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string missing = dir + "/missing.sock";
  const std::string stale = dir + "/stale.sock";
  fakeagent::MakeStaleSocket(stale);

  struct Case {
    std::string socket;
    int errnum;
    std::string text;
  };
  const Case cases[] = {
      {missing, ENOENT, "no such file or directory"},
      {stale, ECONNREFUSED, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    auto client = NewLocalServiceClient(http::NewCurlDoer({.timeout = 10s, .unix_socket = c.socket}), "http://agent");
    auto res = client.GetStatus(core::Background(), {});
    ASSERT_FALSE(res.has_value());
    // Both cases give the same code, so only the errno and the text tell them apart.
    EXPECT_EQ(connect::CodeOf(res.error()), connect::Code::kUnavailable);
    EXPECT_TRUE(core::IsErrno(res.error(), c.errnum)) << res.error().Message();
    EXPECT_NE(res.error().Message().find(c.text), std::string::npos) << res.error().Message();
    EXPECT_EQ(connect::MessageOf(res.error()),
              "post http://agent/zanthera.agent.v1.LocalService/GetStatus: dial unix " + c.socket + ": " + c.text);
  }

  // A running agent may answer unavailable too. The code then equals that of the unreachable cases
  // above, and the absent errno is what sets it apart.
  auto agent = FakeAgent::Start();
  agent->On(std::string(kLocalServiceGetStatusProcedure),
            Reply::Error(connect::Code::kUnavailable, "agent is shutting down"));
  auto refused = NewLocalServiceClient(agent->Doer(10s), "http://agent").GetStatus(core::Background(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(connect::CodeOf(refused.error()), connect::Code::kUnavailable);
  EXPECT_FALSE(core::IsErrno(refused.error(), ECONNREFUSED));
  EXPECT_FALSE(core::IsErrno(refused.error(), ENOENT));

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zanthera::agentv1connect

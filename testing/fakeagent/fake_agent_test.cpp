/*
 * Checks the fake agent over its real socket: a programmed call, the 501 for an unprogrammed path,
 * and what happens to files at the socket path. Requests go through the agent's own curl doer, so
 * the host in the URL never picks the destination.
 */
#include "testing/fakeagent/fake_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "testing/fakecontrol/test_pki.h"

namespace zanthera::fakeagent {
namespace {

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

http::HttpRequest Post(std::string path) {
  http::HttpRequest req;
  req.url = "http://agent" + path;
  req.headers.Set("Content-Type", "application/proto");
  return req;
}

TEST(FakeAgent, ServesOnAShortSocketAndCleansUp) {
  std::string socket;
  {
    auto agent = FakeAgent::Start();
    // Copied out of the block so that the path can still be checked once the agent is destroyed.
    socket = agent->SocketPath();
    EXPECT_LT(socket.size(), 108u);
    EXPECT_TRUE(IsSocket(socket));
    EXPECT_EQ(agent->BaseURL(), "http://agent");
    google::protobuf::StringValue v;
    v.set_value("up");
    agent->On("/zanthera.agent.v1.LocalService/GetStatus", Reply::Message(v));
    auto res = agent->Doer()(core::Background(), Post("/zanthera.agent.v1.LocalService/GetStatus"));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(agent->Requests().at(0).headers.Get("Host"), "agent");
  }
  EXPECT_FALSE(IsSocket(socket));
}

TEST(FakeAgent, ReplacesAStaleSocketButNoOtherFile) {
  auto first = FakeAgent::Start();
  // Placed in the first agent's directory, which must be empty when that agent goes. The second
  // agent is destroyed earlier and unlinks this socket; the plain file below is unlinked by hand.
  std::string stale = first->SocketPath() + ".stale";
  MakeStaleSocket(stale);
  EXPECT_TRUE(IsSocket(stale));

  auto agent = FakeAgent::Start(stale);
  auto res = agent->Doer()(core::Background(), Post("/x"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 501);  // not programmed

  std::string file = first->SocketPath() + ".file";
  fakecontrol::WriteTestFile(file, "keep me");
  EXPECT_THROW(FakeAgent::Start(file), std::runtime_error);
  struct stat st;
  // The refusal has to come before anything is unlinked.
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  ::unlink(file.c_str());
}

}  // namespace
}  // namespace zanthera::fakeagent

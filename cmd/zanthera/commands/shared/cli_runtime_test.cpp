/*
 * Checks how agent failures are classified, how the scope follows from the program name or the
 * agent's socket, and what text and code a user finally gets. The first two tests need no agent:
 * errors are built by hand and PathExists is overridden. The last one sends a real call through
 * the runtime to a missing socket, a stale one and a fake agent.
 */
#include "cmd/zanthera/commands/shared/cli_runtime.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/host/program_identity.h"
#include "core/os_error.h"
#include "protocol/agentv1connect/local.connect.h"
#include "protocol/connect/error.h"
#include "testing/fakeagent/fake_agent.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using fakeagent::Reply;
using namespace std::chrono_literals;

TEST(AgentUnavailable, Table) {
  const core::Err enoent = core::ErrnoErr(ENOENT, "dial unix", "/run/zanthera/agent.sock");
  struct Case {
    const char* name;
    std::optional<core::Err> err;
    bool want;
  };
  // The cause must be found at whatever depth it lies: bare, wrapped twice, or beneath a Connect
  // error. A socket that exists but may not be opened (EACCES) is not an absent agent.
  const Case cases[] = {
      {"no such file", enoent, true},
      {"wrapped no such file", core::Wrap(core::Wrap(enoent, "post http://agent/x"), "get status"), true},
      {"inside a Connect transport failure",
       connect::NewError(connect::Code::kUnavailable, enoent.Message(), {}, {enoent}), true},
      {"refused by errno", core::ErrnoErr(ECONNREFUSED, "dial unix", "/run/zanthera/agent.sock"), true},
      {"refused by text", core::Err("read: connection refused"), true},
      {"permission denied", core::ErrnoErr(EACCES, "dial unix", "/run/zanthera/agent.sock"), false},
      {"another failure", core::Err("context deadline exceeded"), false},
      {"no failure", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agentUnavailable(c.err), c.want);
  }
}

TEST(CliRuntime, ScopeByProgramNameOrAgentSocket) {
  struct Case {
    const char* program;
    bool socket_exists;
    const char* scope;
  };
  // Only the last path component counts, without regard to case and with a final .exe dropped:
  // /tmp/ZA.EXE is a worker, while za.exe.bak and /opt/za/zanthera are not. Under another name an
  // existing agent socket decides, as in the fourth row.
  const Case cases[] = {
      {"za", false, "worker"},
      {"/usr/local/bin/za", false, "worker"},
      {"zanthera", false, "device"},
      {"/usr/bin/zanthera", true, "worker"},
      {"za-helper", false, "device"},
      {"/tmp/ZA.EXE", false, "worker"},
      {"Za", false, "worker"},
      {"za.exe.bak", false, "device"},
      {"/opt/za/zanthera", false, "device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> asked;
    // The override lasts for one case and records the paths asked for, so the result does not
    // depend on the machine running the test.
    core::ScopedOverride exists(PathExists, [&](const std::string& path) {
      asked.push_back(path);
      return c.socket_exists;
    });
    for (bool json : {false, true}) {
      clientcli::Runtime rt = cliRuntime(json, c.program);
      EXPECT_EQ(rt.json, json);
      EXPECT_EQ(rt.contractVersion, "0.4");
      EXPECT_EQ(rt.executionScope, c.scope);
      EXPECT_EQ(rt.agentSocket, "/run/zanthera/agent.sock");
      EXPECT_TRUE(rt.out);
      ASSERT_TRUE(rt.unavailable);
      EXPECT_TRUE(rt.unavailable(core::Err("dial: connection refused")));
    }
    // No path but the agent's socket may be asked about; a name that settles the scope alone need
    // not ask at all.
    for (const auto& p : asked) EXPECT_EQ(p, "/run/zanthera/agent.sock");
  }
}

// The runtime the command line builds, aimed at a test agent.
TEST(CliRuntime, AgentFailuresAsTheUserSeesThem) {
  testsupport::TempDir dir;
  const std::string stale = dir / "stale.sock";
  fakeagent::MakeStaleSocket(stale);
  auto agent = fakeagent::FakeAgent::Start();
  // The agent did answer here, so its refusal must keep its own text and code 6, even though it
  // contains the words agentUnavailable looks for.
  agent->On(std::string(agentv1connect::kLocalServiceRestartServiceProcedure),
            Reply::Error(connect::Code::kFailedPrecondition, "upstream dial 127.0.0.1:5432: connection refused"));

  struct Case {
    const char* name;
    std::string socket;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"missing socket", dir / "agent.sock", 5,
       "cannot reach the Zanthera agent (the agent may still be starting; check again shortly)"},
      {"stale socket", stale, 5,
       "cannot reach the Zanthera agent (the agent may still be starting; check again shortly)"},
      {"agent refusal that mentions a refused upstream", agent->SocketPath(), 6,
       "upstream dial 127.0.0.1:5432: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientcli::Runtime rt = cliRuntime(true, "za");
    // Replaced before the client is made from the runtime, so that the call goes to the socket of
    // this case.
    rt.agentSocket = c.socket;
    auto r = rt.Wrap(rt.ClientWithTimeout(10s).RestartService(core::Background(), {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

}  // namespace
}  // namespace zanthera::cmd

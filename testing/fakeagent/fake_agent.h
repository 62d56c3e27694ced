#pragma once
// FakeAgent: a fake of the Worker's local agent for tests.
//
// It is the fake Connect server of testing/fakecontrol listening on a
// unix-domain socket with plain HTTP/1.1, as the real agent does on
// /run/zanthera/agent.sock. Tests program it by procedure path and read back
// what was received, exactly as with fakecontrol::Server (see server.h).
//
//   auto agent = fakeagent::FakeAgent::Start();    // /tmp/zaagent-XXXXXX/agent.sock
//   agentv1::GetStatusResponse status;
//   status.set_worker_id("wkr_01...");
//   agent->On(std::string(agentv1connect::kLocalServiceGetStatusProcedure), Reply::Message(status));
//   agent->On(std::string(agentv1connect::kLocalServiceCreateServiceProcedure),
//             Reply::Error(connect::Code::kInvalidArgument, "name taken"));
//   auto client = agentv1connect::NewLocalServiceClient(agent->Doer(), "http://agent");
//   ... or hand agent->SocketPath() to the code under test ...
//
// Thread-safety and lifetime as fakecontrol::Server; destroying the agent
// removes its socket (and the temporary directory it made).

#include <chrono>
#include <memory>
#include <string>

#include "foundations/http/http.h"
#include "testing/fakecontrol/server.h"

namespace zanthera::fakeagent {

using fakecontrol::Handler;
using fakecontrol::Received;
using fakecontrol::Reply;

// Leaves a unix socket file at `path` on which nobody listens, as an agent
// that died does: connecting to it is refused. Throws on failure.
void MakeStaleSocket(const std::string& path);

class FakeAgent : public fakecontrol::Server {
 public:
  // Listens on "agent.sock" in a fresh temporary directory (a path well
  // within the 108-byte limit of socket addresses).
  static std::unique_ptr<FakeAgent> Start();
  // Listens on `socket_path`; a stale socket there is replaced.
  static std::unique_ptr<FakeAgent> Start(const std::string& socket_path);

  ~FakeAgent() override;

  // A curl doer whose every connection goes to this agent's socket, each call
  // bounded by `timeout` (zero: only by the caller's Context).
  http::HttpDoer Doer(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeAgent(const std::string& socket_path, std::string temp_dir);
  std::string temp_dir_;  // made by Start(), removed at the end; empty otherwise
};

// Programs `agent` to answer the calls of the files publication: the web
// entry with file support, no services yet, the service created, and the
// publication of kind "files" on `hostname`.
void AnswerFilesPublication(FakeAgent& agent, const std::string& hostname);

}  // namespace zanthera::fakeagent

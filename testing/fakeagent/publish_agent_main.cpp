// A fake local agent as a program of its own, for tests outside C++ (the
// browser tests of Worker Home): it listens on the socket path given and
// answers the calls of the files publication — the web entry of kind
// "files" with file support, no services yet, the service created, and the
// publication of kind "files" on the host name given — until its standard
// input ends. It prints "ready" once it listens.
//
//   fakeagent_publish /tmp/x/agent.sock files-abc.test

#include <unistd.h>

#include <cstdio>
#include <string>

#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "zanthera/agent/v1/local.pb.h"

int main(int argc, char** argv) {
  namespace agentv1 = zanthera::agent::v1;
  namespace rpc = zanthera::agentv1connect;
  using zanthera::fakeagent::Reply;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET HOSTNAME\n", argv[0]);
    return 2;
  }
  auto agent = zanthera::fakeagent::FakeAgent::Start(argv[1]);
  agentv1::GetWebResponse web;
  web.set_supports_files(true);
  agent->On(std::string(rpc::kLocalServiceGetWebProcedure), Reply::Message(web));
  agent->On(std::string(rpc::kLocalServiceListServicesProcedure), Reply::Message(agentv1::ListServicesResponse()));
  agent->On(std::string(rpc::kLocalServiceCreateServiceProcedure), Reply::Message(agentv1::CreateServiceResponse()));
  agentv1::PublishWebResponse published;
  published.mutable_endpoint()->set_kind("files");
  published.mutable_endpoint()->set_hostname(argv[2]);
  agent->On(std::string(rpc::kLocalServicePublishWebProcedure), Reply::Message(published));
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

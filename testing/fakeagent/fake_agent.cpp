/*
 * Puts the fake Connect server on a unix socket, with a client bound to that socket and canned
 * answers for one flow. Both ways of starting end in the private constructor, whose base is
 * already listening when it returns. The temporary directory passed there, or its absence, decides
 * what destruction removes besides the socket.
 */
#include "testing/fakeagent/fake_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "foundations/http/curl_doer.h"
#include "protocol/agentv1connect/local.connect.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::fakeagent {

void MakeStaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a length equal to the array's size is already
  // too long.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake agent: socket path too long: " + path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake agent: socket");
  // bind creates the socket file and close leaves it behind; as listen is never called, connecting
  // is refused.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("fake agent: bind " + path);
}

FakeAgent::FakeAgent(const std::string& socket_path, std::string temp_dir)
    : fakecontrol::Server(UnixSocket{socket_path}), temp_dir_(std::move(temp_dir)) {}

FakeAgent::~FakeAgent() {
  // rmdir takes only an empty directory, so the socket has to go before the base destructor would
  // remove it.
  Stop();  // removes the socket
  if (!temp_dir_.empty()) ::rmdir(temp_dir_.c_str());
}

std::unique_ptr<FakeAgent> FakeAgent::Start() {
  std::string dir = "/tmp/zaagent-XXXXXX";
  if (!::mkdtemp(dir.data())) throw std::runtime_error("fake agent: mkdtemp " + dir);
  try {
    // If listening throws, there is no FakeAgent whose destructor could remove the directory.
    return std::unique_ptr<FakeAgent>(new FakeAgent(dir + "/agent.sock", dir));
  } catch (...) {
    ::rmdir(dir.c_str());
    throw;
  }
}

std::unique_ptr<FakeAgent> FakeAgent::Start(const std::string& socket_path) {
  return std::unique_ptr<FakeAgent>(new FakeAgent(socket_path, {}));
}

http::HttpDoer FakeAgent::Doer(std::chrono::nanoseconds timeout) const {
  return http::NewCurlDoer({.timeout = timeout, .unix_socket = SocketPath()});
}

void AnswerFilesPublication(FakeAgent& agent, const std::string& hostname) {
  namespace agentv1 = zanthera::agent::v1;
  namespace rpc = zanthera::agentv1connect;
  agentv1::GetWebResponse web;
  web.set_supports_files(true);
  agent.On(std::string(rpc::kLocalServiceGetWebProcedure), Reply::Message(web));
  // These replies are fixed: the list stays empty even after a CreateService call.
  agent.On(std::string(rpc::kLocalServiceListServicesProcedure), Reply::Message(agentv1::ListServicesResponse()));
  agent.On(std::string(rpc::kLocalServiceCreateServiceProcedure), Reply::Message(agentv1::CreateServiceResponse()));
  agentv1::PublishWebResponse published;
  published.mutable_endpoint()->set_kind("files");
  published.mutable_endpoint()->set_hostname(hostname);
  agent.On(std::string(rpc::kLocalServicePublishWebProcedure), Reply::Message(published));
}

}  // namespace zanthera::fakeagent

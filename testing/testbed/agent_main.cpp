// zanthera-testbed-agent SOCKET WORKER_ID WORKSPACE_ID OVERLAY_IP FILES_HOST:
// the testbed Worker's local agent, the fake of testing/fakeagent listening
// on SOCKET (the Worker's /run/zanthera/agent.sock, inside the mount
// namespace its sshd and `za` share) until it is interrupted or terminated.
//
// It answers what the Worker's command line asks of a Worker that is up:
// its status, info and context (the Worker and its overlay address, which
// `za home serve` listens on), one running service "site" (the Worker's web
// page), no cron jobs and no secrets, a healthy doctor, and the files
// publication (the web entry supports files; the publication of kind
// "files" on FILES_HOST). The socket is made reachable by every user, as the
// real agent's is for the Worker's user. Needs write access to SOCKET's
// directory.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "protocol/agentv1connect/local.connect.h"
#include "testing/fakeagent/fake_agent.h"
#include "zanthera/agent/v1/local.pb.h"

int main(int argc, char** argv) {
  namespace agentv1 = zanthera::agent::v1;
  namespace rpc = zanthera::agentv1connect;
  using zanthera::fakeagent::Reply;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOCKET WORKER_ID WORKSPACE_ID OVERLAY_IP FILES_HOST\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1], worker = argv[2], workspace = argv[3], ip = argv[4], host = argv[5];
  // Signals are taken by sigwait below, never by a thread of the server.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;

  auto agent = zanthera::fakeagent::FakeAgent::Start(socket);
  if (::chmod(socket.c_str(), 0666) != 0) {
    std::perror("zanthera-testbed-agent: chmod");
    return 1;
  }

  agentv1::GetStatusResponse status;
  status.set_worker_id(worker);
  status.set_workspace_id(workspace);
  status.set_overlay_ip(ip);
  status.set_agent_version("testbed");
  status.set_state("ready");
  status.set_network_up(true);
  status.set_peers(1);
  status.set_control_contact_reported(true);
  agent->On(std::string(rpc::kLocalServiceGetStatusProcedure), Reply::Message(status));

  agentv1::GetInfoResponse info;
  info.set_worker_id(worker);
  info.set_workspace_id(workspace);
  info.set_agent_version("testbed");
  info.set_overlay_ip(ip);
  agent->On(std::string(rpc::kLocalServiceGetInfoProcedure), Reply::Message(info));

  agentv1::GetContextResponse context;
  context.set_worker_id(worker);
  context.set_workspace_id(workspace);
  context.set_overlay_ip(ip);
  agent->On(std::string(rpc::kLocalServiceGetContextProcedure), Reply::Message(context));

  agentv1::ListServicesResponse services;
  agentv1::Service* site = services.add_services();
  site->set_name("site");
  site->set_command("nginx");
  site->set_restart("always");
  site->set_enabled(true);
  site->set_running(true);
  site->set_port(80);
  agent->On(std::string(rpc::kLocalServiceListCronProcedure), Reply::Message(agentv1::ListCronResponse()));
  agent->On(std::string(rpc::kLocalServiceListSecretsProcedure), Reply::Message(agentv1::ListSecretsResponse()));

  agentv1::DoctorResponse doctor;
  doctor.set_healthy(true);
  agent->On(std::string(rpc::kLocalServiceDoctorProcedure), Reply::Message(doctor));

  zanthera::fakeagent::AnswerFilesPublication(*agent, host);
  // The Worker's own service, answered after the publication's "no services
  // yet": the list the Worker's user sees.
  agent->On(std::string(rpc::kLocalServiceListServicesProcedure), Reply::Message(services));

  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

// zanthera-testbed-control: the local workspace's control plane as a program.
//
//   zanthera-testbed-control --workspace FILE --address ADDR --port N --ca-out FILE [--name NAME]...
//
// Serves the workspace in FILE over HTTPS on ADDR:N with a fresh test CA,
// whose certificate (PEM) it writes to the --ca-out path and whose server
// certificate names ADDR and every --name. Prints the base URL on its first
// line once it listens, then runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fakecontrol/server.h"
#include "testing/testbed/control.h"

namespace {

int Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s --workspace FILE --address ADDR --port N --ca-out FILE [--name NAME]...\n", argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string workspace, ca_out;
  zanthera::fakecontrol::TLSListen listen;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    std::string value = argv[++i];
    if (flag == "--workspace") {
      workspace = value;
    } else if (flag == "--address") {
      listen.address = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) return Usage(argv[0]);
      listen.port = static_cast<uint16_t>(port);
    } else if (flag == "--ca-out") {
      ca_out = value;
    } else if (flag == "--name") {
      listen.names.push_back(value);
    } else {
      return Usage(argv[0]);
    }
  }
  if (workspace.empty() || ca_out.empty()) return Usage(argv[0]);
  auto ws = zanthera::testbed::LoadWorkspace(workspace);
  if (!ws) {
    std::fprintf(stderr, "testbed-control: %s\n", ws.error().Message().c_str());
    return 2;
  }
  listen.names.push_back(listen.address);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  std::signal(SIGPIPE, SIG_IGN);
  try {
    zanthera::testbed::ControlPlane control(std::move(*ws));
    auto server = zanthera::fakecontrol::Server::StartHTTPS(listen);
    control.Install(*server);
    {
      std::ifstream ca(server->CAFile(), std::ios::binary);
      std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
      out << ca.rdbuf();
      if (!out.flush()) {
        std::fprintf(stderr, "testbed-control: cannot write %s\n", ca_out.c_str());
        return 1;
      }
    }
    std::printf("%s\n", server->BaseURL().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server->Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testbed-control: %s\n", e.what());
    return 1;
  }
  return 0;
}

// zanthera-shadowtls LISTEN TARGET [--strict] TICKET=BACKEND...: the test
// ShadowTLS v3 server as a program, for tests that run it inside a network
// namespace. The password comes from ZA_SHADOWTLS_PASSWORD (never the
// command line). Prints the listening address on its first line, then runs
// until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/shadowtls/shadowtls_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN TARGET [--strict] TICKET=BACKEND...\n", argv[0]);
    return 2;
  }
  zanthera::shadowtls::ShadowTLSServerConfig cfg{.listen = argv[1], .handshake_target = argv[2]};
  const char* pw = std::getenv("ZA_SHADOWTLS_PASSWORD");
  cfg.password = pw ? pw : "";
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--strict") {
      cfg.strict = true;
      continue;
    }
    const auto eq = a.rfind('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "shadowtls: route %s is not TICKET=BACKEND\n", a.c_str());
      return 2;
    }
    cfg.routes[a.substr(0, eq)] = a.substr(eq + 1);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  auto srv = zanthera::shadowtls::ShadowTLSServer::Start(cfg);
  if (!srv) {
    std::fprintf(stderr, "shadowtls: %s\n", srv.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*srv)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->Stop();
  return 0;
}

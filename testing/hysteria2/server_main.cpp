// zanthera-hy2server: the Hysteria2 test server as a program, for tests that
// run it inside a network namespace.
//
//   zanthera-hy2server LISTEN CERT KEY PASSWORD SALAMANDER TICKET=BACKEND...
//
// SALAMANDER "-" means none. Prints the listening address on its first line,
// then runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <string>

#include "testing/hysteria2/server.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s LISTEN CERT KEY PASSWORD SALAMANDER|- TICKET=BACKEND...\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  zanthera::hy2test::ServerConfig cfg{
      .listen = argv[1], .cert_file = argv[2], .key_file = argv[3], .password = argv[4]};
  if (std::string(argv[5]) != "-") cfg.salamander = argv[5];
  for (int i = 6; i < argc; ++i) {
    std::string route = argv[i];
    auto eq = route.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "hy2server: route %s: want TICKET=BACKEND\n", argv[i]);
      return 2;
    }
    cfg.routes[route.substr(0, eq)] = route.substr(eq + 1);
  }
  auto server = zanthera::hy2test::Server::Start(std::move(cfg));
  if (!server) {
    std::fprintf(stderr, "hy2server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto n = (*server)->Counters();
  std::fprintf(stderr, "hy2server: connections %llu auth %llu/%llu dropped %llu relayed %llu returned %llu\n",
               (unsigned long long)n.connections, (unsigned long long)n.auth_ok, (unsigned long long)n.auth_refused,
               (unsigned long long)n.dropped, (unsigned long long)n.relayed, (unsigned long long)n.returned);
  (*server)->Stop();
  return 0;
}

// zanthera-anytls-server LISTEN RELAY PASSWORD CERT_OUT: the AnyTLS test
// server as a program, for tests that run it inside a network namespace.
// Writes its certificate to CERT_OUT, prints the listening address on its
// first line, then runs until SIGTERM or SIGINT. RELAY "-" echoes streams.

#include <csignal>
#include <cstdio>
#include <fstream>

#include "testing/anytls/anytls_server.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LISTEN RELAY PASSWORD CERT_OUT\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  zanthera::anytlsserver::Options opts;
  opts.Listen = argv[1];
  opts.Relay = std::string(argv[2]) == "-" ? "" : argv[2];
  opts.Password = argv[3];
  auto srv = zanthera::anytlsserver::AnyTLSServer::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "anytls-server: %s\n", srv.error().Message().c_str());
    return 1;
  }
  std::ofstream(argv[4]) << (*srv)->CertificatePEM();
  std::printf("%s\n", (*srv)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->Stop();
  return 0;
}

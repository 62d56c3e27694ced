// zanthera-testbed-exit LISTEN: the testbed Worker's Internet exit, the
// exit peer of testing/exitpeer on LISTEN ("ip:port"), until it is
// interrupted or terminated. The edge's stream carriers hand it each stream
// of the exit's route ticket; it reads the exit request, answers it and
// relays the flow (Worker-exit frames) to the destination, which it dials
// from the Worker's namespace, resolving names as the Worker does. It
// prints "ready" once it listens.

#include <signal.h>

#include <cstdio>

#include "testing/exitpeer/exit_peer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LISTEN\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  auto peer = zanthera::exitpeer::ExitPeer::Start({.Listen = argv[1]});
  if (!peer) {
    std::fprintf(stderr, "zanthera-testbed-exit: %s\n", peer.error().Message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*peer)->Stop();
  return 0;
}

// zanthera-streamrelay LISTEN TARGET: the stream-frame relay as a program,
// for tests that run it inside a network namespace and kill it. Prints the
// listening address on its first line, then runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>

#include "testing/streamrelay/stream_relay.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN TARGET\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  auto relay = zanthera::streamrelay::StreamRelay::Start(argv[1], argv[2]);
  if (!relay) {
    std::fprintf(stderr, "streamrelay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*relay)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*relay)->Stop();
  return 0;
}

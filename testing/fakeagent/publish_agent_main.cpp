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

#include "testing/fakeagent/fake_agent.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET HOSTNAME\n", argv[0]);
    return 2;
  }
  auto agent = zanthera::fakeagent::FakeAgent::Start(argv[1]);
  zanthera::fakeagent::AnswerFilesPublication(*agent, argv[2]);
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

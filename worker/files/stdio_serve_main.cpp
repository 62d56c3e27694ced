// A test program: serves the private file API of the store beneath the home
// directory given as its one argument on its standard input and output, the
// way `files transport` does on an SSH session.

#include <csignal>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "worker/files/api.h"
#include "worker/files/stdio.h"
#include "worker/files/store.h"

int main(int argc, char** argv) {
  using namespace zanthera;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  auto served = workerfiles::ServeStdio(core::Background(), 0, 1, workerfiles::PrivateHandler(**store));
  (void)(*store)->Close();  // the process ends either way
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().Message().c_str());
    return 1;
  }
  return 0;
}

// zanthera: the device and Worker command line.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "cmd/zanthera/run_engine.h"
#include "cmd/zanthera/version.h"
#include "packages/domain/error.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "__run-engine") return zanthera::cmd::RunEngineMain(std::cin, std::cout, std::cerr);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-v" || arg == "version") {
      std::printf("zanthera version %s\n", zanthera::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "zanthera: the command tree is not built yet; only --version works\n");
  return zanthera::domain::kCodeUser;
}

// zanthera: the device and Worker command line.

#include <csignal>
#include <cstring>
#include <iostream>

#include "cmd/zanthera/daemon/run_engine.h"
#include "cmd/zanthera/program/program.h"
#include "core/process_end.h"

int main(int argc, char** argv) {
  // Before anything looks a program up or starts one, in either role.
  zanthera::cmd::useRootSearchPath();
  // The engine child: nothing else of the program runs in that role (no
  // command tree); a closed peer must not kill it.
  if (argc > 1 && std::strcmp(argv[1], "__run-engine") == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    const int status = zanthera::cmd::RunEngineMain(std::cin, std::cout, std::cerr);
    zanthera::core::EndProcessWork();
    return status;
  }
  return zanthera::cmd::programMain(argc, argv);
}

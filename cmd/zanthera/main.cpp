// zanthera: the device and Worker command line.

#include <cstring>

#include "cmd/zanthera/program.h"

int main(int argc, char** argv) {
  // The engine child: nothing else of the program runs in that role (no
  // signal handling, no command tree).
  if (argc > 1 && std::strcmp(argv[1], "__run-engine") == 0) {
    // ENGINE-CHILD: return zanthera::cmd::RunEngineMain(...);  (run_engine.h, not on main yet)
  }
  return zanthera::cmd::programMain(argc, argv);
}

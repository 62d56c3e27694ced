// Runs one privileged request the way the page's run_elevated does and
// prints its outcome as JSON; the polkit test runs it as an ordinary user.
//
//   desktop-elevate-probe network tun   ->  {"status":"ok","detail":"..."}

#include <cstdio>
#include <string>
#include <vector>

#include "apps/desktop/elevation.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string out =
      zanthera::desktop::elevate_outcome_json(zanthera::desktop::run_elevated(args, nullptr)).dump();
  std::printf("%s", out.c_str());
  return 0;
}

// Runs one privileged request the way the page's run_elevated does and
// prints its outcome as JSON; the polkit test runs it as an ordinary user.
//
//   desktop-elevate-probe network tun   ->  {"status":"ok","detail":"..."}
//
// With --install-update FILE it installs FILE as an update package instead,
// the way an installation does once the package has verified.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/desktop/elevation.h"
#include "apps/desktop/updater.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--install-update") {
    std::ifstream in(args[1], std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto done = zanthera::desktop::install_update_package(package);
    const std::string out =
        zanthera::desktop::elevate_outcome_json({done ? "ok" : "error", done ? "" : done.error()}).dump();
    std::printf("%s", out.c_str());
    return 0;
  }
  const std::string out =
      zanthera::desktop::elevate_outcome_json(zanthera::desktop::run_elevated(args, nullptr)).dump();
  std::printf("%s", out.c_str());
  return 0;
}

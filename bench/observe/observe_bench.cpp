// observe_bench: how long the runtime observation of a state directory takes
// on a machine with 1,000 other processes, against `pgrep -f 'connect
// --foreground'` in the same run (the cheapest external way to find the
// daemon by scanning).
//
//   build/dev/bench/observe/observe_bench [others] [rounds]
//
// The daemon is a stand-in script named like this program, started as
// `connect --foreground`; the state directory has no wg.pid and no snapshot,
// so the observation falls through to the full process scan (its slowest
// path). Every process started here is killed and reaped before exit.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zanthera/host/runtime_observe.h"
#include "core/process.h"
#include "device/daemon/process_runtime.h"
#include "device/daemon/resident.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
};

pid_t Start(const std::string& path, std::vector<std::string> argv) {
  zanthera::core::SpawnSpec spec;
  spec.path = path;
  spec.argv = std::move(argv);
  auto pid = zanthera::core::SpawnProcess(spec);
  return pid ? *pid : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zanthera;
  const int others = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;

  char tmpl[] = "/tmp/za-obs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string state = dir + "/state";
  const std::string program = dir + "/zanthera-bench";
  std::filesystem::create_directory(state);
  std::ofstream(program) << "#!/bin/sh\nsleep 600\n";
  ::chmod(program.c_str(), 0755);

  Children children;
  for (int i = 0; i < others; ++i) {
    pid_t p = Start("/bin/sleep", {"sleep", "600"});
    if (p > 0) children.pids.push_back(p);
  }
  pid_t daemon = Start(program, {program, "connect", "--foreground"});
  if (daemon > 0) children.pids.push_back(daemon);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  core::ScopedOverride self(clientdaemon::SelfExecutable, [&]() -> core::Result<std::string> { return program; });
  auto rt = clientdaemon::NewResidentRuntime(
      clientdaemon::ProcessRuntime{}, [](const core::Context&) { return pid_t{0}; }, "systemd", "",
      [](std::string_view) { return core::Ok(); });

  std::vector<double> ours, pgrep;
  bool found = true;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto obs = cmd::observeRuntimeWith(core::Context(), rt, state);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    found = found && obs.running && obs.pid == daemon;

    t0 = Clock::now();
    (void)core::RunCombinedOutput(core::Context(), core::Command{.argv = {"pgrep", "-f", "connect --foreground"}});
    pgrep.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::filesystem::remove_all(dir);

  double a = Median(ours), b = Median(pgrep);
  std::printf("processes: %d others + 1 daemon, rounds: %d\n", others, rounds);
  std::printf("observeRuntime median: %.2f ms (found the daemon: %s)\n", a, found ? "yes" : "NO");
  std::printf("pgrep -f median:       %.2f ms\n", b);
  std::printf("ratio ours/pgrep:      %.2f\n", a / b);
  return found ? 0 : 1;
}

// interleave: times commands run in turn, one run of each in every round, so
// that a change in the machine's load during the measurement weighs on all
// of them alike (hyperfine runs all the runs of one command before the
// next). The figures of one run are therefore comparable as ratios.
//
//   interleave RUNS NAME COMMAND [NAME COMMAND ...]
//
// A COMMAND is split at spaces and run without a shell, its output to
// /dev/null; ten rounds of warm-up come first. Prints, for each command,
// its median and first quartile wall time in milliseconds:
//
//   NAME median 2.31 ms p25 2.12 ms
//
// Exits 1 when a command cannot be started or does not exit with 0.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// One run of `c` with its output discarded; false when it did not exit with 0.
bool RunOnce(const Command& c, int devnull, double& ms) {
  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: interleave RUNS NAME COMMAND [NAME COMMAND ...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1) {
    std::fprintf(stderr, "interleave: RUNS must be a positive number\n");
    return 2;
  }
  std::vector<Command> commands;
  for (int i = 2; i + 1 < argc; i += 2) {
    Command c{argv[i], {}, {}};
    std::istringstream words(argv[i + 1]);
    for (std::string w; words >> w;) c.argv.push_back(w);
    if (c.argv.empty()) {
      std::fprintf(stderr, "interleave: %s has no command\n", argv[i]);
      return 2;
    }
    commands.push_back(std::move(c));
  }
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int round = -10; round < runs; ++round) {
    for (auto& c : commands) {
      double ms = 0;
      if (!RunOnce(c, devnull, ms)) {
        std::fprintf(stderr, "interleave: %s failed\n", c.name.c_str());
        return 1;
      }
      if (round >= 0) c.ms.push_back(ms);
    }
  }
  for (const auto& c : commands) {
    std::printf("%s median %.2f ms p25 %.2f ms\n", c.name.c_str(), Quantile(c.ms, 0.5), Quantile(c.ms, 0.25));
  }
  return 0;
}

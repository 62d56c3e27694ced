// sampler_bench: what one pass of the desktop's tray traffic sampler costs
// while nothing changes, in CPU time of its own thread.
//
//   sampler_bench [--seconds 60]
//
// Two runs of the real loop (a pass a second) on a state directory of its
// own: without a status file, and with a fresh connected one whose counters
// do not move. Each reads its thread's schedstat before and after and prints
// the CPU time per pass, next to a thread that only wakes once a second
// (what the machine itself charges for a wake-up). The target is at most
// 1 ms a pass; there is no independent peer for this loop.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/desktop/traffic_sampler.h"

namespace {

using namespace std::chrono_literals;
using zanthera::desktop::TrayTrafficSampler;

// Nanoseconds this thread has run on a CPU.
std::uint64_t ThreadCpuNanos() {
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// `pass` once a second for `seconds`; its thread's CPU time per pass.
template <class Pass>
double MicrosPerPass(int seconds, Pass pass) {
  double out = 0;
  std::thread([&] {
    pass();  // the first pass pays for what runs once
    const std::uint64_t before = ThreadCpuNanos();
    int passes = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         std::chrono::steady_clock::now() < until; ++passes) {
      std::this_thread::sleep_for(1s);
      pass();
    }
    out = passes ? (ThreadCpuNanos() - before) / 1000.0 / passes : 0;
  }).join();
  return out;
}

double PassMicros(const std::string& dir, int seconds) {
  TrayTrafficSampler::Hooks hooks;
  hooks.main_window_exists = [] { return false; };
  hooks.refresh_tray = [] {};
  hooks.create_main_window = [] {};
  hooks.speed_text = [](const std::string&) {};
  TrayTrafficSampler sampler(dir, hooks);
  return MicrosPerPass(seconds, [&] { sampler.Pass(); });
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/za-sampler-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // What a thread that only wakes once a second costs on this machine.
  const double bare = MicrosPerPass(seconds, [] {});
  const double empty = PassMicros(dir, seconds);
  {
    // Fresh for the whole run: written a minute ahead.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(dir + "/daemon-status.json")
        << R"({"instance_id":"bench","written_at_unix":)" << now + seconds + 60
        << R"(,"connection_state":"connected","network_access":"direct","tunnel_rx_bytes":1000,)"
        << R"("tunnel_tx_bytes":1000,"public_exit_rx_bytes":0,"public_exit_tx_bytes":0})";
  }
  const double connected = PassMicros(dir, seconds);
  std::filesystem::remove_all(dir);
  std::printf("bare wake-up (reference):            %8.1f us CPU\n", bare);
  std::printf("sampler idle pass, no status file:   %8.1f us CPU (target <= 1000)\n", empty);
  std::printf("sampler idle pass, connected status: %8.1f us CPU (target <= 1000)\n", connected);
  std::printf("sampler's own work per pass:          %8.1f / %.1f us\n", empty - bare, connected - bare);
  return 0;
}

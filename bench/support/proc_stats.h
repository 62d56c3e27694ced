#pragma once
// What a server process costs, read from /proc for the benchmarks that set
// one of ours against another program: its children (a master's workers),
// resident memory and CPU time.
//
//   auto pids = benchsupport::Tree(nginx_pid);
//   double cpu0 = benchsupport::CpuSeconds(pids);
//   ...
//   std::printf("%.2f s CPU, %ld KiB\n", benchsupport::CpuSeconds(pids) - cpu0, benchsupport::RssKiB(pids));

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zanthera::benchsupport {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The process and its children (nginx's workers).
inline std::vector<pid_t> Tree(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

// Resident memory in KiB.
inline long RssKiB(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t p : pids) {
    std::ifstream f("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
    }
  }
  return total;
}

// User and system CPU time in seconds, every thread included.
inline double CpuSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) {
    std::string stat = Slurp("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

}  // namespace zanthera::benchsupport

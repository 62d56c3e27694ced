// iperf3 from a client namespace to an upstream namespace, once over plain
// veth routing and then through the engine's TUN inbound running in the
// client namespace (auto_route, direct outbound), first with TCP carried by
// the TUN and then with TCP redirected by nftables (auto_redirect), with one
// and eight flows. Prints each throughput, its ratio to veth and the engine
// process's CPU seconds per gigabyte carried, and how busy the engine's
// busiest thread was while one flow went through the TUN (a thread near
// 100 % is the path's serial limit; none near it means the flow waits on
// hand-offs between threads). Each round measures veth first and then the
// engine, so that a ratio compares runs a few seconds apart; the summary
// gives each ratio's minimum, median and maximum over the rounds. Every run
// also gives the whole path's CPU seconds per gigabyte (both iperf3s and,
// through the TUN, the engine), and from it the ceiling: the ratio to veth
// that the engine's path would reach if it kept every CPU the bench may use
// busy (CPUs / (path s/GB * veth GB/s)). A ratio near its ceiling is bound
// by CPU time, one well below it by waits. What a round waited on is given
// too: how long the engine's threads sat runnable but not running (summed
// over its threads, per second of the run), how often they slept per
// megabyte (each sleep is a hand-off another thread has to wake), and the
// TCP segments the client namespace sent again (the application's and the
// engine's upstream sockets). Needs root.
//
//   tun_bench [seconds] [rounds]       (defaults 5 and 3)
//
//   client ns                                   upstream ns
//   [engine: zanthera-tun 172.19.0.1/30]
//   veth0 10.201.0.1/24  ------------------  veth1 10.201.0.2/24  iperf3 -s

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/engine/engine.h"
#include "testing/netns/netns.h"

namespace {

using namespace zanthera;

// CPU seconds of this process (RUSAGE_SELF) or of its reaped children
// (RUSAGE_CHILDREN: the iperf3 clients).
double CPUSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the process or thread whose stat file is `path`; 0 when it
// is gone.
double StatCPUSeconds(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return 0;
  // Fields after the name in parentheses: state is the 3rd; utime and
  // stime the 14th and 15th.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// What this process's threads waited on: the nanoseconds they were
// runnable but waiting for a CPU, and how often they gave theirs up to wait
// (voluntary context switches).
struct Waits {
  double queued_ns = 0;
  double sleeps = 0;
};

Waits ThreadWaits() {
  Waits w;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // schedstat: time run, time waiting on a run queue, timeslices.
    std::ifstream sched(e.path() / "schedstat");
    double run = 0, queued = 0;
    if (sched >> run >> queued) w.queued_ns += queued;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        w.sleeps += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  return w;
}

// TCP segments sent again in this thread's network namespace so far.
double RetransSegs() {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Tcp:")) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "RetransSegs") return std::strtod(value.c_str(), nullptr);
    }
  }
  return 0;
}

// CPU seconds of each of this process's threads, by thread id.
std::map<int, double> ThreadCPU() {
  std::map<int, double> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    out[std::atoi(e.path().filename().c_str())] = StatCPUSeconds(e.path() / "stat");
  }
  return out;
}

// The receiver's bits per second and bytes from iperf3's JSON summary.
std::pair<double, double> Parse(const std::string& json) {
  auto at = json.find("\"sum_received\"");
  if (at == std::string::npos) return {0, 0};
  auto num = [&](const char* key) {
    auto k = json.find(key, at);
    if (k == std::string::npos) return 0.0;
    return std::strtod(json.c_str() + json.find(':', k) + 1, nullptr);
  };
  return {num("\"bits_per_second\""), num("\"bytes\"")};
}

struct Run {
  double bps = 0, bytes = 0, cpu = 0;
  double path_cpu = 0;  // this process, the iperf3 client and the server
  double busiest = 0;   // the busiest thread's CPU over the run's wall time
  double queued = 0;    // this process's threads' run-queue wait over the run's wall time
  double sleeps = 0;    // this process's threads' voluntary context switches
  double retrans = 0;   // TCP segments the client namespace sent again
};

double PerGB(double cpu, double bytes) { return bytes > 0 ? cpu / (bytes / 1e9) : 0; }

Run Iperf(const netns::Namespace& client, pid_t server, int flows, int seconds) {
  double before = CPUSeconds();
  const std::string server_stat = fmt::format("/proc/{}/stat", server);
  const double children_before = CPUSeconds(RUSAGE_CHILDREN), server_before = StatCPUSeconds(server_stat);
  auto threads_before = ThreadCPU();
  const Waits waits_before = ThreadWaits();
  const double retrans_before = RetransSegs();
  auto start = std::chrono::steady_clock::now();
  auto out =
      client.Run({"iperf3", "-c", "10.201.0.2", "-J", "-t", std::to_string(seconds), "-P", std::to_string(flows)},
                 std::chrono::seconds(seconds + 30));
  Run r;
  r.cpu = CPUSeconds() - before;
  r.path_cpu = r.cpu + (CPUSeconds(RUSAGE_CHILDREN) - children_before) + (StatCPUSeconds(server_stat) - server_before);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Waits waits = ThreadWaits();
  r.queued = (waits.queued_ns - waits_before.queued_ns) / 1e9 / wall;
  r.sleeps = waits.sleeps - waits_before.sleeps;
  r.retrans = RetransSegs() - retrans_before;
  for (const auto& [tid, cpu] : ThreadCPU()) {
    auto was = threads_before.find(tid);
    r.busiest = std::max(r.busiest, (cpu - (was == threads_before.end() ? 0 : was->second)) / wall);
  }
  if (!out) {
    fmt::print(stderr, "iperf3: {}\n", out.error().Message());
    return r;
  }
  std::tie(r.bps, r.bytes) = Parse(*out);
  return r;
}

// Starts the engine with one TUN inbound and measures one and eight flows.
bool ThroughEngine(const netns::Namespace& client, pid_t server, bool auto_redirect, int seconds, Run (&out)[2]) {
  const std::string config = fmt::format(R"({{
  "log": {{"level": "warn"}},
  "inbounds": [{{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true,
                 "strict_route": true, "auto_redirect": {}}}],
  "outbounds": [{{"type": "direct", "tag": "direct"}}],
  "route": {{"final": "direct"}}
}})",
                                         auto_redirect ? "true" : "false");
  auto opts = engine::DecodeOptions(config, engine::Registry::Default());
  if (!opts) {
    fmt::print(stderr, "config: {}\n", opts.error().Message());
    return false;
  }
  auto inst = engine::Instance::New(std::move(*opts), engine::Registry::Default());
  if (!inst) return false;
  if (auto r = (*inst)->Start(); !r) {
    fmt::print(stderr, "engine: {}\n", r.error().Message());
    return false;
  }
  out[0] = Iperf(client, server, 1, seconds);
  out[1] = Iperf(client, server, 8, seconds);
  (*inst)->Close();
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!netns::HaveRoot()) {
    fmt::print(stderr, "tun_bench needs root for network namespaces\n");
    return 2;
  }
  auto c = netns::Namespace::Create();
  auto u = netns::Namespace::Create();
  if (!c || !u) return 1;
  if (auto r = netns::ConnectVeth(**c, "10.201.0.1/24", **u, "10.201.0.2/24"); !r) {
    fmt::print(stderr, "veth: {}\n", r.error().Message());
    return 1;
  }
  // The engine's runtime threads are born in the client namespace.
  int fd = ::open(("/var/run/netns/" + (*c)->Name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return 1;
  ::close(fd);
  auto server = (*u)->Start({"iperf3", "-s", "-B", "10.201.0.2"}, "/tmp/tun_bench_iperf3.log");
  if (!server) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const int flows[2] = {1, 8};
  // By path ("tun", "auto_redirect") and flow count: each round's ratio to
  // veth, throughput and CPU per gigabyte.
  std::map<std::pair<std::string, int>, std::vector<double>> ratios, gbits, cpu_per_gb, ceilings;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  const pid_t server_pid = (*server)->Pid();
  for (int round = 1; round <= rounds; ++round) {
    Run veth[2] = {Iperf(**c, server_pid, 1, seconds), Iperf(**c, server_pid, 8, seconds)};
    Run tun[2], redirect[2];
    if (!ThroughEngine(**c, server_pid, false, seconds, tun) ||
        !ThroughEngine(**c, server_pid, true, seconds, redirect))
      return 1;
    auto row = [&](const char* path, int i, const Run& r) {
      double ratio = veth[i].bps > 0 ? r.bps / veth[i].bps : 0;
      const double path_gb = PerGB(r.path_cpu, r.bytes), veth_path_gb = PerGB(veth[i].path_cpu, veth[i].bytes);
      const double veth_gbytes_per_s = veth[i].bps / 8e9;
      const double ceiling = path_gb > 0 && veth_gbytes_per_s > 0 ? cpus / (path_gb * veth_gbytes_per_s) : 0;
      fmt::print(
          "round={} flows={} {}={:.2f} Gbit/s veth={:.2f} Gbit/s ratio={:.1f}% engine_cpu={:.2f}s ({:.2f} s/GB) "
          "busiest_thread={:.0f}% path_cpu={:.2f} s/GB veth_path_cpu={:.2f} s/GB ceiling={:.1f}% on {} CPUs "
          "engine_queued={:.0f}% engine_sleeps={:.1f}/MB retrans={:.0f} veth_retrans={:.0f}\n",
          round, flows[i], path, r.bps / 1e9, veth[i].bps / 1e9, ratio * 100, r.cpu, PerGB(r.cpu, r.bytes),
          r.busiest * 100, path_gb, veth_path_gb, ceiling * 100, cpus, r.queued * 100,
          r.bytes > 0 ? r.sleeps / (r.bytes / 1e6) : 0, r.retrans, veth[i].retrans);
      auto key = std::pair{std::string(path), flows[i]};
      ratios[key].push_back(ratio * 100);
      gbits[key].push_back(r.bps / 1e9);
      cpu_per_gb[key].push_back(PerGB(r.cpu, r.bytes));
      ceilings[key].push_back(ceiling * 100);
    };
    for (int i = 0; i < 2; ++i) {
      row("tun", i, tun[i]);
      row("auto_redirect", i, redirect[i]);
    }
    std::fflush(stdout);
  }
  for (const auto& [key, v] : ratios) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    auto [glo, ghi] = std::minmax_element(gbits[key].begin(), gbits[key].end());
    fmt::print(
        "summary flows={} {} ratio min/median/max={:.1f}/{:.1f}/{:.1f}% Gbit/s={:.2f}/{:.2f}/{:.2f} "
        "s/GB median={:.2f} ceiling median={:.1f}% rounds={}\n",
        key.second, key.first, *lo, Median(v), *hi, *glo, Median(gbits[key]), *ghi, Median(cpu_per_gb[key]),
        Median(ceilings[key]), v.size());
  }
  server->reset();
  return 0;
}

// daemon_idle_bench: the CPU of the connected, idle daemon against the
// wireguard-go Worker it talks to, over the same window of one run.
//
//   sudo build/release/bench/daemon/daemon_idle_bench --seconds 60 --runs 3
//
// Needs root (two network namespaces joined by a veth pair), wireguard-go
// and wg. runDeviceLoop runs in this process with all of its components;
// its WireGuard interface is a wireguard-go device configured through wg(8)
// (a separate process, not counted: the in-process device needs a carrier
// gateway). The health probe of a pass is a TCP attempt to a closed port of
// the Worker's overlay address, answered by the Worker's refusal through the
// tunnel. Once daemon-status.json says "connected", each of --runs windows
// of --seconds reads, for this process and for the Worker's wireguard-go, at
// its start and end: the CPU time (user + system, /proc/PID/stat, in clock
// ticks), the run time of every thread (/proc/PID/task/*/schedstat, in ns)
// and the context switches of every thread (a voluntary one is a sleep and
// so one wake-up). The medians of the windows are printed last. The fake
// control plane answering the daemon's polls runs in this process and is
// counted with it. Each window also names the files of the state directory
// that were replaced or written in it (by inode and modification time).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/support/node_auth.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/daemon/daemon_run.h"
#include "cmd/zanthera/daemon/wg_tool_applier_test.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/base64.h"
#include "core/log.h"
#include "device/log/logger.h"
#include "device/networkpolicy/test_documents.h"
#include "device/path/assembly.h"
#include "device/routing/profile_store.h"
#include "device/tunnel/control/control_client.h"
#include "foundations/http/curl_doer.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/netns/netns.h"
#include "zanthera/v1/network.pb.h"

namespace {

using namespace zanthera;
using namespace std::chrono_literals;
namespace fx = networkpolicy::fixtures;

// utime + stime of `pid` in clock ticks; -1 when unreadable.
long CPUTicks(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// One reading of a process: its CPU ticks and, per thread, the run time
// (ns) and the voluntary and involuntary context switches.
struct ThreadReading {
  uint64_t runNs = 0;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};
struct ProcessReading {
  long ticks = -1;
  std::map<std::string, ThreadReading> threads;  // by tid
};

uint64_t StatusField(const std::string& status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
}

ProcessReading Read(pid_t pid) {
  ProcessReading r;
  r.ticks = CPUTicks(pid);
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(e.path() / "schedstat");
    ThreadReading t;
    if (!(sched >> t.runNs)) continue;
    std::ifstream st(e.path() / "status");
    const std::string status((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    t.voluntary = StatusField(status, "\nvoluntary_ctxt_switches:");
    t.involuntary = StatusField(status, "nonvoluntary_ctxt_switches:");
    r.threads[e.path().filename().string()] = t;
  }
  return r;
}

// What one process did between two readings; threads that ended between
// them are not counted.
// Inode and modification time of every file directly in dir.
std::map<std::string, std::pair<ino_t, int64_t>> FileStamps(const std::string& dir) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().filename().string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// The names whose file appeared, went or changed between two readings.
std::string Rewritten(const std::map<std::string, std::pair<ino_t, int64_t>>& a,
                      const std::map<std::string, std::pair<ino_t, int64_t>>& b) {
  std::string names;
  for (const auto& [name, stamp] : b) {
    const auto it = a.find(name);
    if (it == a.end() || it->second != stamp) names += " " + name;
  }
  for (const auto& [name, stamp] : a) {
    if (!b.contains(name)) names += " -" + name;
  }
  return names.empty() ? " none" : names;
}

struct Window {
  double cpuSeconds = 0;  // from the clock ticks
  double runMs = 0;       // from schedstat
  double wakeups = 0;     // voluntary context switches
  double switches = 0;    // all context switches
  std::vector<std::pair<std::string, ThreadReading>> busiest;
};

Window Between(const ProcessReading& a, const ProcessReading& b) {
  Window w;
  w.cpuSeconds = static_cast<double>(b.ticks - a.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& [tid, end] : b.threads) {
    const auto it = a.threads.find(tid);
    if (it == a.threads.end()) continue;
    const ThreadReading d{.runNs = end.runNs - it->second.runNs,
                          .voluntary = end.voluntary - it->second.voluntary,
                          .involuntary = end.involuntary - it->second.involuntary};
    w.runMs += static_cast<double>(d.runNs) / 1e6;
    w.wakeups += static_cast<double>(d.voluntary);
    w.switches += static_cast<double>(d.voluntary + d.involuntary);
    if (d.runNs > 0) w.busiest.emplace_back(tid, d);
  }
  std::sort(w.busiest.begin(), w.busiest.end(),
            [](const auto& x, const auto& y) { return x.second.runNs > y.second.runNs; });
  return w;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return fmt::format("load average {} {} {} on {} CPUs", one, five, fifteen, std::thread::hardware_concurrency());
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A TCP connection attempt to a closed port of the Worker's overlay address:
// a refusal (or an accept) proves the tunnel carried the packets both ways;
// silence for a second does not.
bool WorkerAnswers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.20.30.11", &to.sin_addr);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    answered = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      answered = err == 0 || err == ECONNREFUSED;
    }
  } else {
    answered = errno == ECONNREFUSED;
  }
  ::close(fd);
  return answered;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "daemon_idle_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(5, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!netns::HaveRoot()) return Fail("needs root for network namespaces");
  if (auto r = netns::PrivateMounts({"/run/wireguard"}); !r) return Fail(r.error().Message());

  auto a = netns::Namespace::Create();
  auto b = netns::Namespace::Create();
  if (!a || !b) return Fail("cannot create the namespaces");
  const netns::Namespace& device = **a;
  const netns::Namespace& worker = **b;
  if (auto r = netns::ConnectVeth(device, "192.168.244.1/24", worker, "192.168.244.2/24"); !r)
    return Fail(r.error().Message());
  const int nsfd = ::open(("/var/run/netns/" + device.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return Fail("setns failed");
  ::close(nsfd);

  char tmpl[] = "/tmp/daemon-idle-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  v1::RoutingProfile profile;
  profile.set_mode(v1::ROUTING_MODE_REGION_SMART);
  profile.set_takeover(v1::TAKEOVER_MODE_OFF);
  clientrouting::ProfileStore store{dir, nullptr, nullptr, nullptr};
  if (auto r = store.Save(profile); !r) return Fail(r.error().Message());

  auto id_or = zantheraclient::newIdentity();
  if (!id_or) return Fail(id_or.error().Message());
  id_or->SetNodeID("dev_1");
  auto id = std::make_shared<zantheraclient::Identity>(*id_or);
  const auto own = id->WGPublic();
  const std::string own_raw(reinterpret_cast<const char*>(own.data()), own.size());

  // The Worker.
  auto wg_worker = cmd::startWireguardGo(worker, "zw0", dir + "/zw0.log");
  if (!wg_worker) return Fail(wg_worker.error().Message());
  const std::string priv = Trimmed(worker.Run({"wg", "genkey"}).value_or(""));
  std::ofstream(dir + "/worker.key") << priv << "\n";
  auto pub = worker.Run({"sh", "-c", "wg pubkey < " + dir + "/worker.key"});
  if (!pub) return Fail(pub.error().Message());
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"wg", "set", "zw0", "private-key", dir + "/worker.key", "listen-port", "51821", "peer",
            core::Base64Encode(own_raw), "allowed-ips", "10.20.30.12/32"},
           {"ip", "addr", "add", "10.20.30.11/24", "dev", "zw0"},
           {"ip", "link", "set", "zw0", "up"}}) {
    if (auto r = worker.Run(step); !r) return Fail(r.error().Message());
  }

  // The control plane.
  v1::GetNetworkConfigResponse reply;
  v1::NetworkConfig* doc = reply.mutable_config();
  *doc = fx::Document();
  doc->set_version(7);
  fx::AddPeer(*doc, "dev_1", "10.20.30.12", 'a')->set_wg_public_key(own_raw);
  auto* w = fx::AddPeer(*doc, "wkr_1", "10.20.30.11", 'b');
  w->set_wg_public_key(core::Base64Decode(Trimmed(*pub)).value_or(""));
  fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "192.168.244.2", 51821, "ep1");
  auto cp = fakecontrol::Server::StartHTTP();
  cp->KeepRequests(0);
  benchsupport::ServeNodeAuth(*cp);
  // As the control plane does: "unchanged" once the device holds version 7.
  v1::GetNetworkConfigResponse unchanged;
  unchanged.set_unchanged(true);
  cp->On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure),
         [reply, unchanged](const fakecontrol::Received& r) {
           const auto req = r.Decode<v1::GetNetworkConfigRequest>();
           return fakecontrol::Reply::Message(req.known_version() == reply.config().version() ? unchanged : reply);
         });

  // The device's interface, up with the first configuration.
  const std::string iface = fmt::format("zab{}", ::getpid() % 100000);
  auto wg_device = cmd::startWireguardGo(device, iface, dir + "/device.log");
  if (!wg_device) return Fail(wg_device.error().Message());
  auto applier = std::make_shared<cmd::wgToolApplier>(device, iface, dir);
  const std::string dev_priv(reinterpret_cast<const char*>(id->WGPrivate.data()), id->WGPrivate.size());
  auto cfg = clientpath::CompileWireGuard(reply, "dev_1", dev_priv);
  if (!cfg) return Fail(cfg.error().Message());
  if (auto r = applier->Apply(*cfg); !r) return Fail(r.error().Message());

  core::ScopedOverride probe(cmd::ProbeServicePathStep, [](auto&&...) {
    const bool ok = WorkerAnswers();
    return clientrecovery::ServicePathResult{.Verified = ok,
                                             .Stage = ok ? "" : "verifying_data",
                                             .EgressHealth = ok ? "healthy" : "unknown",
                                             .EgressReason = ok ? "" : "link_unavailable",
                                             .Latency = 5ms};
  });
  core::ScopedOverride quiet(cmd::retireExternalProxyBypassStep, [] { return core::Ok(); });
  clientlog::StandardOutput.Swap([](std::string_view) { return core::Ok(); });

  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Result<void> result = core::Fail("not run");
  std::thread daemon([&, ctx = ctx] {
    result = cmd::runDeviceLoop(
        cmd::deviceLoopArgs{.ctx = ctx,
                            .client = std::make_shared<zantheraclient::Client>(http::NewCurlDoer(), cp->BaseURL(), id),
                            .identity = id.get(),
                            .applier = applier.get(),
                            .stateDir = dir,
                            .interfaceName = iface,
                            .host = applier});
  });

  const auto snapshots = cmd::daemonSnapshotStore(dir);
  bool connected = false;
  for (int i = 0; i < 600 && !connected; ++i) {
    // Connected and verified: the state that follows the first probe's
    // verdict, not the handshake that comes before it.
    if (auto s = snapshots.ReadFresh(core::WallNow()))
      connected = s->connection_state == "connected" && s->last_link_success_unix > 0;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  if (!connected) {
    cancel();
    daemon.join();
    return Fail("the daemon never reported a verified connection");
  }
  // Let the start-up settle, then measure.
  std::this_thread::sleep_for(5s);
  const pid_t peer = (*wg_worker)->Pid();
  std::printf("start: %s\n", LoadAverage().c_str());
  std::string files;
  for (const auto& [name, stamp] : FileStamps(dir)) files += " " + name;
  std::printf("state files:%s\n", files.c_str());
  std::vector<double> d_cpu, d_run, d_wake, p_cpu, p_run, p_wake;
  const double span = seconds;
  for (int run = 1; run <= runs; ++run) {
    const auto files0 = FileStamps(dir);
    const ProcessReading self0 = Read(::getpid()), peer0 = Read(peer);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcessReading self1 = Read(::getpid()), peer1 = Read(peer);
    const auto files1 = FileStamps(dir);
    const Window d = Between(self0, self1), p = Between(peer0, peer1);
    d_cpu.push_back(100.0 * d.cpuSeconds / span);
    d_run.push_back(100.0 * d.runMs / 1e3 / span);
    d_wake.push_back(d.wakeups / span);
    p_cpu.push_back(100.0 * p.cpuSeconds / span);
    p_run.push_back(100.0 * p.runMs / 1e3 / span);
    p_wake.push_back(p.wakeups / span);
    std::printf(
        "run %d (%d s): daemon %.3f %% (stat) %.4f %% (schedstat, %.2f ms) %.2f wake-ups/s | "
        "wireguard-go %.3f %% (stat) %.4f %% (schedstat, %.2f ms) %.2f wake-ups/s\n",
        run, seconds, d_cpu.back(), d_run.back(), d.runMs, d_wake.back(), p_cpu.back(), p_run.back(), p.runMs,
        p_wake.back());
    std::string top;
    for (size_t i = 0; i < d.busiest.size() && i < 6; ++i) {
      const auto& [tid, t] = d.busiest[i];
      top += fmt::format(" {}:{:.2f}ms/{:.2f}w/s", tid, static_cast<double>(t.runNs) / 1e6,
                         static_cast<double>(t.voluntary) / span);
    }
    std::printf("  daemon threads by run time (tid:run/wake-ups):%s\n", top.c_str());
    std::printf("  state files written in the window:%s\n", Rewritten(files0, files1).c_str());
  }
  std::printf("end: %s\n", LoadAverage().c_str());
  cancel();
  daemon.join();
  if (!result) return Fail("the daemon ended with: " + result.error().Message());

  const double dc = Median(d_cpu), pc = Median(p_cpu), dr = Median(d_run), pr = Median(p_run);
  std::printf("median of %d runs of %d s:\n", runs, seconds);
  std::printf(
      "connected, idle daemon: %.3f %% of a core (/proc/PID/stat, target < 0.1 %%), %.4f %% (schedstat), "
      "%.2f wake-ups/s\n",
      dc, dr, Median(d_wake));
  std::printf("wireguard-go Worker (peer): %.3f %% of a core (/proc/PID/stat), %.4f %% (schedstat), %.2f wake-ups/s\n",
              pc, pr, Median(p_wake));
  if (pr > 0) std::printf("ratio daemon / wireguard-go (schedstat): %.2f\n", dr / pr);
  std::printf(
      "(clock tick %ld Hz, so a 60 s stat figure moves in steps of %.3f %%; the machine is shared with other "
      "builds and tests)\n",
      ::sysconf(_SC_CLK_TCK), 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / span);
  std::filesystem::remove_all(dir);
  return 0;
}

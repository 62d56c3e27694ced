// publish_bench: a device port published on the Worker by the port-publishing
// runtime (SSHListen through the sshd of testing/workersshd), against
// OpenSSH's own `ssh -N -R` forward of the same target through the same
// server, in one run:
//
//   publish_bench [--dir /var/tmp] [--mib 1024] [--idle 256] [--seconds 10]
//
//   bulk   --mib MiB from the target through one connection, read by a
//          client on the Worker's loopback, rates unlimited
//   idle   --idle connections held open and silent: this process's resident
//          memory growth (it hosts the runtime) and its CPU over --seconds,
//          against the ssh process's
//   rate   upload_mbps 1: the bytes a client on the Worker receives over
//          --seconds (target 125000 B/s ± 5 %)
//
//   device namespace (this process: runtime, ssh -R)     Worker namespace
//   python3 target on 127.0.0.1 ◀── runtime ◀── SSH ── sshd :22 ── 127.0.0.1:18080 ◀── python3 client
//                               ◀── ssh -R  ◀── SSH ── sshd :22 ── 127.0.0.1:18081 ◀── python3 client
//
// Needs root (namespaces). The target and the clients are python3, outside
// both processes measured.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/worker_alias.h"
#include "device/networkpolicy/wireguard.h"
#include "device/share/config.h"
#include "device/share/runtime.h"
#include "device/share/ssh_listen.h"
#include "device/share/status.h"
#include "platform/net/stream.h"
#include "zanthera/v1/network.pb.h"

namespace {

using namespace zanthera;
using namespace std::chrono_literals;
using benchworker::Die;

constexpr char kWorkerID[] = "wkr_01BENCH";
constexpr uint16_t kOurPort = 18080, kSSHPort = 18081;

// The target: "s" first streams random bytes until the client goes, anything
// else holds the connection silent until then.
constexpr char kTarget[] =
    "import os,socket,sys,threading\n"
    "blk=os.urandom(1<<20)\n"
    "def serve(c):\n"
    "  try:\n"
    "    if c.recv(1)==b's':\n"
    "      while True: c.sendall(blk)\n"
    "    else:\n"
    "      c.recv(1)\n"
    "  except OSError: pass\n"
    "  c.close()\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1]))); s.listen(1024)\n"
    "print('ready',flush=True)\n"
    "while True:\n"
    "  c,_=s.accept(); threading.Thread(target=serve,args=(c,),daemon=True).start()\n";

// bulk PORT BYTES: the seconds from the request to the last byte.
// rate PORT SECONDS: the bytes per second received over SECONDS.
// idle PORT COUNT: COUNT silent connections, "ready" once all are open, held
// until standard input ends.
constexpr char kClient[] =
    "import socket,sys,time\n"
    "mode,port,n=sys.argv[1],int(sys.argv[2]),float(sys.argv[3])\n"
    "if mode=='idle':\n"
    "  cs=[socket.create_connection(('127.0.0.1',port)) for _ in range(int(n))]\n"
    "  for c in cs: c.sendall(b'i')\n"
    "  print('ready',flush=True); sys.stdin.read(); sys.exit(0)\n"
    "c=socket.create_connection(('127.0.0.1',port)); buf=bytearray(1<<20); got=0\n"
    "t0=time.monotonic(); c.sendall(b's')\n"
    "if mode=='bulk':\n"
    "  while got<n:\n"
    "    k=c.recv_into(buf)\n"
    "    if k==0: sys.exit('cut short')\n"
    "    got+=k\n"
    "  print(time.monotonic()-t0)\n"
    "else:\n"
    "  c.settimeout(0.2)\n"
    "  while time.monotonic()-t0<n:\n"
    "    try: got+=c.recv_into(buf)\n"
    "    except socket.timeout: pass\n"
    "  print(got/(time.monotonic()-t0))\n";

long ProcKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const size_t len = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len);
  }
  return 0;
}

// User and system CPU of `pid` so far, in seconds.
double CPUSeconds(pid_t pid) {
  std::string stat = benchworker::ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool Listening(const workersshd::WorkerSSHD& w, uint16_t port) {
  auto out = w.Worker().Run({"ss", "-ltnH"});
  return out && out->find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
}

clientshare::ServiceStatus Rule(const std::string& state) {
  auto st = clientshare::ReadStatus(state);
  if (st && !st->Services.empty()) return st->Services[0];
  return {};
}

void WriteConfig(const std::string& state, uint16_t target, int64_t version, int64_t upload_mbps) {
  clientshare::Config c;
  c.DeviceID = "dev_1";
  c.WorkspaceID = "wsp_1";
  c.Version = version;
  c.UploadMbps = upload_mbps;
  c.DownloadMbps = 0;
  c.MaxConnections = 256;
  c.Services = {clientshare::Service{.Name = "bench",
                                     .Target = "127.0.0.1:" + std::to_string(target),
                                     .WorkerID = kWorkerID,
                                     .Access = "worker",
                                     .Port = kOurPort,
                                     .Enabled = true,
                                     .Expiry = "persistent"}};
  if (auto v = c.Validate(); !v) Die(v.error().Message());
  if (auto r = clientshare::WriteJSON(state, clientshare::kConfigFile, clientshare::EncodeConfig(c)); !r) {
    Die(r.error().Message());
  }
}

struct Idle {
  long rss_growth_kib = 0;
  double cpu_percent = 0;
};

// Opens `count` silent connections to `port` on the Worker; measures `pid`'s
// resident growth and its CPU over `seconds` while they are held.
Idle HoldIdle(const benchworker::WorkerAlias& w, uint16_t port, int count, int seconds, pid_t pid,
              const std::function<bool()>& all_piped) {
  const long before = ProcKiB(pid, "VmRSS:");
  auto client =
      w.worker->Worker().Start({"python3", "-c", kClient, "idle", std::to_string(port), std::to_string(count)},
                               w.dir + "/idle-" + std::to_string(port) + ".log");
  if (!client) Die(client.error().Message());
  if (!WaitFor([&] { return (*client)->Output().find("ready") != std::string::npos; }, 60s)) {
    Die("the idle connections did not open: " + (*client)->Output());
  }
  if (!WaitFor(all_piped, 60s)) Die("the idle connections did not all reach the target");
  std::this_thread::sleep_for(1s);  // the last ones settle
  Idle r;
  r.rss_growth_kib = ProcKiB(pid, "VmRSS:") - before;
  const double cpu0 = CPUSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  r.cpu_percent = (CPUSeconds(pid) - cpu0) * 100.0 / seconds;
  (*client)->CloseInput();
  (*client)->Wait(10s);
  (*client)->Stop();
  return r;
}

double RunClient(const benchworker::WorkerAlias& w, const std::string& mode, uint16_t port, double n) {
  auto out = w.worker->Worker().Run({"python3", "-c", kClient, mode, std::to_string(port), std::to_string(n)}, 600s);
  if (!out) Die(mode + " client failed: " + out.error().Message());
  return std::atof(out->c_str());
}

}  // namespace

namespace {

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string base = "/var/tmp";
  uint64_t mib = 1024;
  int idle = 256, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: publish_bench [--dir DIR] [--mib MIB] [--idle N] [--seconds S]\n");
      return 2;
    }
  }
  const benchworker::ScratchDir scratch(base, "za-publish-bench");
  auto w = benchworker::WorkerAlias::Start(scratch.Path());
  w.SetUpAlias(ZANTHERA_BINARY);

  // A free port on the device's loopback for the target.
  uint16_t target_port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die("pick a port");
    }
    ::close(fd);
    target_port = ntohs(a.sin_port);
  }
  auto target =
      w.worker->Device().Start({"python3", "-c", kTarget, std::to_string(target_port)}, w.dir + "/target.log");
  if (!target) Die(target.error().Message());
  if (!WaitFor([&] { return (*target)->Output().find("ready") != std::string::npos; }, 30s)) Die("target not ready");

  // Ours: the runtime with one rule, as the daemon runs it.
  const std::string key = benchworker::ReadText(w.state + "/id_ed25519");
  const std::string pin = w.worker->Pin();
  WriteConfig(w.state, target_port, 1, 0);
  auto io = std::make_unique<net::Runtime>(2);
  auto rt = clientshare::Runtime::New(core::Background(), w.state, "1-1", {}, io.get());
  rt->SetRemoteListener([&](const core::Context& ctx, const clientshare::Worker& wk, const clientshare::Service& s) {
    return clientshare::SSHListen(ctx, wk.ID, wk.IP, s.Port, s.Access, key, pin, clientshare::PlainSSHDialer(10s));
  });
  v1::NetworkConfig doc;
  doc.set_workspace_id("wsp_1");
  auto* peer = doc.add_peers();
  peer->set_node_ref(kWorkerID);
  peer->set_overlay_ip(workersshd::kWorkerIP);
  auto wg = std::make_shared<networkpolicy::WGConfig>();
  wg->Interface.Address = *core::IPPrefix::Parse("10.99.0.1/32");
  networkpolicy::WGPeer wpeer;
  wpeer.NodeRef = kWorkerID;
  wpeer.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  wpeer.AllowedIPs = {*core::IPPrefix::Parse("10.64.0.2/32")};
  wg->Peers = {wpeer};
  rt->SetAuthority(clientshare::NewAuthority("dev_1", "za0", &doc, wg));
  if (!WaitFor([&] { return Rule(w.state).WorkerLocal.Ready && Listening(*w.worker, kOurPort); }, 60s)) {
    Die("the rule was not published: " + Rule(w.state).State + " " + Rule(w.state).Reason);
  }

  // OpenSSH's forward of the same target.
  const std::string ssh_path = core::LookPath("ssh");
  auto ssh = core::SpawnProcess(core::SpawnSpec{
      .path = ssh_path,
      .argv = {"ssh", "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-R",
               "127.0.0.1:" + std::to_string(kSSHPort) + ":127.0.0.1:" + std::to_string(target_port), "zanthera"},
      .env = benchworker::AliasEnv()});
  if (!ssh) Die(ssh.error().Message());
  if (!WaitFor([&] { return Listening(*w.worker, kSSHPort); }, 30s)) Die("ssh -R did not listen");

  std::printf("publish_bench: load average %s before the runs\n", benchworker::LoadAverage().c_str());
  const double bytes = static_cast<double>(mib << 20);
  const double ours = RunClient(w, "bulk", kOurPort, bytes);
  const double theirs = RunClient(w, "bulk", kSSHPort, bytes);
  std::printf(
      "bulk   %4llu MiB, one connection: published %6.2f s (%6.1f MB/s), ssh -R %6.2f s (%6.1f MB/s), ratio %.2f "
      "(target >= 0.80, >= 50 MB/s)\n",
      static_cast<unsigned long long>(mib), ours, bytes / 1e6 / ours, theirs, bytes / 1e6 / theirs, theirs / ours);

  WaitFor([&] { return Rule(w.state).Connections == 0; }, 10s);
  const Idle our_idle =
      HoldIdle(w, kOurPort, idle, seconds, ::getpid(), [&] { return Rule(w.state).Connections == idle; });
  // ssh opens the target's side as each forwarded connection arrives.
  const Idle ssh_idle = HoldIdle(w, kSSHPort, idle, seconds, *ssh, [] { return true; });
  std::printf(
      "idle   %d connections: this process +%.1f MiB (%.1f KiB each; target < 10 MiB), CPU %.2f %% over %d s "
      "(target < 1 %%); ssh -R +%.1f MiB (%.1f KiB each), CPU %.2f %%\n",
      idle, static_cast<double>(our_idle.rss_growth_kib) / 1024, static_cast<double>(our_idle.rss_growth_kib) / idle,
      our_idle.cpu_percent, seconds, static_cast<double>(ssh_idle.rss_growth_kib) / 1024,
      static_cast<double>(ssh_idle.rss_growth_kib) / idle, ssh_idle.cpu_percent);

  WaitFor([&] { return Rule(w.state).Connections == 0; }, 30s);
  WriteConfig(w.state, target_port, 2, 1);
  std::this_thread::sleep_for(1s);  // the runtime applies it within its 100 ms reconcile
  const double rate = RunClient(w, "rate", kOurPort, seconds);
  std::printf("rate   upload_mbps 1 over %d s: %.0f B/s (target 125000 ± 5 %%: %s)\n", seconds, rate,
              rate >= 118750 && rate <= 131250 ? "met" : "not met");
  std::printf("publish_bench: load average %s after the runs\n", benchworker::LoadAverage().c_str());

  ::kill(*ssh, SIGTERM);
  int status = 0;
  ::waitpid(*ssh, &status, 0);
  rt->Close();
  rt.reset();
  io.reset();
  (*target)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zanthera::benchworker::Main([&] { return Run(argc, argv); });
}

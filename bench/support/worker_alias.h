#pragma once
// The Worker of testing/workersshd with the managed `ssh zanthera` alias set
// up by the program itself, for benchmarks that compare our transfers with
// OpenSSH's own through the same server:
//
//   device namespace 10.64.0.1 (this process, private /root)      Worker namespace 10.64.0.2
//   zanthera … / ssh zanthera … ─────────────────────────────────▶ sshd :22 as "zanthera"
//   fakecontrol 127.0.0.1 (ListWorkers reports the host key pin)
//
//   benchworker::WorkerAlias w = benchworker::WorkerAlias::Start(dir, programs);
//   benchworker::Measured m = benchworker::RunMeasured({ZANTHERA_BINARY, "push", …, "--state", w.state});
//
// As root the program searches a fixed PATH and OpenSSH reads the user
// database's home, so the alias lives in a private, empty /root of this
// process's mount namespace: the machine's own ~/.ssh is never touched and
// nothing is left behind. Call Start before starting any thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/process.h"
#include "device/session/session.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/netns/netns.h"
#include "testing/workersshd/worker_sshd.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::benchworker {

using BenchClock = std::chrono::steady_clock;

// A failure of the benchmark. Die throws it so that every fixture on the
// way out is taken down (sshd, its namespaces, the scratch directory); main
// catches it:
//
//   int main(int argc, char** argv) { return benchworker::Main([&] { return Run(argc, argv); }); }
struct Failed {
  std::string what;
};

[[noreturn]] inline void Die(const std::string& what) { throw Failed{what}; }

template <typename F>
int Main(F run) {
  try {
    return run();
  } catch (const Failed& f) {
    std::fprintf(stderr, "bench: %s\n", f.what.c_str());
    return 1;
  }
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("write " + path);
}

// A fresh directory under `base` ("<base>/<prefix>.XXXXXX"), removed with
// everything in it when the value goes.
class ScratchDir {
 public:
  ScratchDir(const std::string& base, const std::string& prefix) : path_(base + "/" + prefix + ".XXXXXX") {
    if (::mkdtemp(path_.data()) == nullptr) Die("mkdtemp under " + base);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes `bytes` of one pseudo-random MiB repeated: nothing on the way can
// compress it.
inline void WriteRandomFile(const std::string& path, uint64_t bytes) {
  static const std::vector<char> block = [] {
    std::vector<char> b(1 << 20);
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die("create " + path);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
    if (std::fwrite(block.data(), 1, n, f) != n) Die("write " + path);
    left -= n;
  }
  if (std::fclose(f) != 0) Die("close " + path);
}

inline double MBps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// The environment the program and ssh run with: root's private home.
inline std::vector<std::string> AliasEnv() { return {"HOME=/root", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/bin"}; }

struct Measured {
  double seconds = 0;
  long peak_rss_kib = 0;  // the process's own high-water mark (VmHWM), not its children's
  int status = -1;        // exit status, or -1 when killed
  std::string err;        // its standard error
};

// This process's or another's VmHWM in KiB (0 once it is gone).
inline long PeakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs argv (argv[0] a path or a name on PATH) with `env`, standard output to
// /dev/null and standard error kept; samples the child's VmHWM every 10 ms
// until it exits. VmHWM only grows, so the last sample is the peak but for
// what the process mapped in its last 10 ms.
inline Measured RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env = AliasEnv()) {
  std::string path = argv[0].find('/') == std::string::npos ? core::LookPath(argv[0]) : argv[0];
  if (path.empty()) Die(argv[0] + " is not installed");
  char err_name[] = "/tmp/za-bench-err.XXXXXX";
  int err_fd = ::mkstemp(err_name);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (err_fd < 0 || null_fd < 0) Die("open the output files");
  ::unlink(err_name);
  auto t0 = BenchClock::now();
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = path, .argv = argv, .env = env, .stdin_fd = null_fd, .stdout_fd = null_fd, .stderr_fd = err_fd});
  if (!pid) Die(pid.error().Message());
  Measured m;
  int status = 0;
  for (;;) {
    long hwm = PeakRSSKiB(*pid);
    if (hwm > m.peak_rss_kib) m.peak_rss_kib = hwm;
    pid_t got = ::waitpid(*pid, &status, WNOHANG);
    if (got == *pid) break;
    if (got < 0) Die("waitpid");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::lseek(err_fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;) m.err.append(buf, static_cast<size_t>(n));
  ::close(err_fd);
  ::close(null_fd);
  return m;
}

// Runs a shell line with AliasEnv and times it; fails the benchmark when it fails.
inline double TimeShell(const std::string& line) {
  Measured m = RunMeasured({"/bin/sh", "-c", line});
  if (m.status != 0) Die("`" + line + "` failed: " + m.err);
  return m.seconds;
}

inline std::string LoadAverage() {
  std::string s = ReadText("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

struct WorkerAlias {
  std::string dir, state;
  std::unique_ptr<workersshd::WorkerSSHD> worker;
  std::unique_ptr<fakecontrol::Server> control;

  std::string Home() const { return worker->Home(); }

  // `programs`: scripts on the Worker user's PATH (name → body).
  static WorkerAlias Start(const std::string& dir, std::map<std::string, std::string> programs = {}) {
    if (::geteuid() != 0) Die("needs root: network and mount namespaces");
    if (::access("/usr/sbin/sshd", X_OK) != 0 || core::LookPath("ssh").empty()) {
      Die("sshd and ssh (openssh-server, openssh-client) are needed");
    }
    if (auto r = netns::PrivateMounts({"/root"}); !r) Die(r.error().Message());
    WorkerAlias w;
    w.dir = dir;
    w.state = dir + "/state";
    if (::mkdir(w.state.c_str(), 0700) != 0) Die("mkdir " + w.state);
    auto keygen = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", w.state + "/id_ed25519"}});
    if (!keygen) Die(keygen.error().Message());
    std::string pub = ReadText(w.state + "/id_ed25519.pub");
    pub.erase(pub.find_last_not_of(" \n") + 1);
    workersshd::Options opts;
    opts.authorized_key = pub;
    opts.programs = std::move(programs);
    auto started = workersshd::WorkerSSHD::Start(dir + "/worker", opts);
    if (!started) Die(started.error().Message());
    w.worker = std::move(*started);

    w.control = fakecontrol::Server::StartHTTP();
    v1::ListWorkersResponse list;
    auto* worker = list.add_workers();
    worker->set_id("wkr_01BENCH");
    worker->set_state(v1::WORKER_STATE_READY);
    worker->set_overlay_ip(workersshd::kWorkerIP);
    worker->set_ssh_host_public_key(w.worker->Pin());
    w.control->On(std::string(zantherav1connect::kWorkerServiceListWorkersProcedure),
                  fakecontrol::Reply::Message(list));
    clientsession::Session s{.ControlURL = w.control->BaseURL(),
                             .Email = "ann@example.com",
                             .AccountID = "acct_1",
                             .AccessToken = "access-1",
                             .RefreshToken = "refresh-1",
                             .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
    WriteText(w.state + "/session.json", clientsession::EncodeSession(s));
    ::chmod((w.state + "/session.json").c_str(), 0600);
    return w;
  }

  // `zanthera ssh setup` by the program at `binary`, then a check that the alias works.
  void SetUpAlias(const std::string& binary) const {
    Measured setup = RunMeasured({binary, "ssh", "setup", "--state", state});
    if (setup.status != 0) Die("ssh setup failed: " + setup.err);
    TimeShell("ssh -o BatchMode=yes -o ConnectTimeout=10 zanthera true");
  }
};

}  // namespace zanthera::benchworker

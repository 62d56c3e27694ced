// The process lookup with many processes running.
//
//   build/dev/bench/process/process_bench [processes] [rounds]
//
// Starts `processes` sleepers, connects this process and one curl to a
// loopback listener, then times the own-process answer (sock_diag and
// /proc/self/fd), the full scan for curl's socket, and `ss -tnp` asked for
// the same socket (the same scan done by iproute2), in one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "platform/engine/process_lookup.h"

using namespace zanthera;
using Clock = std::chrono::steady_clock;

namespace {

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Both values are in microseconds, as Micros delivers them.
struct Stats {
  double p50, p99;
};

// Sorts its own copy, so the caller's samples keep their order. At least one sample is required.
// With 2000 samples p50 is element 1000 and p99 element 1980; with 100 they are elements 50 and
// 99.
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Returns the local address of an IPv4 socket or, with `peer` set, the address of the other end.
// The port is converted to host order, so main has to convert it back with htons before
// connecting.
engine::Socksaddr Local(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {"", core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&a.sin_addr)), ntohs(a.sin_port)};
}

// argv[0] doubles as the path to execute, so callers pass absolute paths.
pid_t Spawn(std::vector<std::string> argv) {
  auto pid = core::SpawnProcess(core::SpawnSpec{.path = argv[0], .argv = argv});
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.error().Message().c_str());
    std::exit(1);
  }
  return *pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) children.push_back(Spawn({"/bin/sleep", "600"}));

  // Port 0 is left in the address, so the kernel picks a free port at bind. Local then reads back
  // which one it was, and both clients connect to it.
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ln, 8);
  engine::Socksaddr at = Local(ln, false);
  a.sin_port = htons(at.port);

  int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(own, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Takes this process's own connection off the queue before curl starts, so that the next pending
  // connection is curl's.
  int own_in = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  engine::Socksaddr own_src = Local(own, false);

  // The listener accepts but never replies, so curl keeps waiting with its socket open while the
  // scans look for it.
  children.push_back(Spawn({"/usr/bin/curl", "-s", "--max-time", "600", fmt::format("http://127.0.0.1:{}/", at.port)}));
  pollfd p{ln, POLLIN, 0};
  // Waits at most 10 seconds, so a curl that fails to start or connect does not leave accept4
  // blocking forever.
  if (::poll(&p, 1, 10000) != 1) {
    std::fprintf(stderr, "curl did not connect\n");
    return 1;
  }
  int curl_in = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  // curl's descriptor belongs to another process, so its source address is read as the peer of the
  // accepted socket.
  engine::Socksaddr curl_src = Local(curl_in, true);

  std::vector<double> self, scan, ss, diag, fds;
  // Times the two halves of the own-process answer separately: finding the socket's inode, then
  // checking that the inode is among this process's descriptors. The next loop times the combined
  // call.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto sock = engine::FindSocket("tcp", own_src, at);
    auto t1 = Clock::now();
    bool mine = sock && engine::OwnSocket(sock->inode);
    diag.push_back(Micros(t1 - t0));
    fds.push_back(Micros(Clock::now() - t1));
    if (!mine) return 1;
  }
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    bool mine = engine::IsOwnFlow("tcp", own_src, at);
    // The sample is taken before the result is checked, so the check is not in the figure.
    self.push_back(Micros(Clock::now() - t0));
    if (!mine) {
      std::fprintf(stderr, "own flow not recognised\n");
      return 1;
    }
  }
  // A scan is much slower than the own-process answer, so it gets a twentieth of the rounds but at
  // least 20: 2000 rounds give 100 scans, 200 rounds give 20.
  const int scans = std::max(20, rounds / 20);
  for (int i = 0; i < scans; ++i) {
    auto t0 = Clock::now();
    std::string name = engine::LookupProcessName("tcp", curl_src, at);
    scan.push_back(Micros(Clock::now() - t0));
    if (name != "curl") {
      std::fprintf(stderr, "full scan found %s\n", name.c_str());
      return 1;
    }
    // ss runs in the same loop as the scan, so both see the same set of processes. Its figure
    // includes starting the program and collecting its output.
    t0 = Clock::now();
    auto out = core::RunCombinedOutput(
        core::Background(), core::Command{.argv = {"ss", "-tnpH", "src", curl_src.String(), "dst", at.String()}});
    ss.push_back(Micros(Clock::now() - t0));
    // ss prints process names in double quotes, so the quotes are part of the search text.
    if (!out || out->find("\"curl\"") == std::string::npos) {
      std::fprintf(stderr, "ss did not name curl\n");
      return 1;
    }
  }
  // All children are signalled before the first wait, so they exit side by side and each wait is
  // short. Waiting also removes the zombies.
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(own);
  ::close(own_in);
  ::close(curl_in);
  ::close(ln);

  Stats s = Of(self), f = Of(scan), o = Of(ss), d = Of(diag), q = Of(fds);
  // The extra one is curl, which runs beside the sleepers.
  std::printf("processes running:         %d\n", processes + 1);
  std::printf("own-process answer:        p50 %.1f us  p99 %.1f us  (%d rounds)\n", s.p50, s.p99, rounds);
  std::printf("  of which sock_diag:      p50 %.1f us  p99 %.1f us\n", d.p50, d.p99);
  std::printf("  of which /proc/self/fd:  p50 %.1f us  p99 %.1f us\n", q.p50, q.p99);
  std::printf("full scan (curl's socket): p50 %.1f us  p99 %.1f us  (%d rounds)\n", f.p50, f.p99, scans);
  std::printf("ss -tnp, same socket:      p50 %.1f us  p99 %.1f us\n", o.p50, o.p99);
  std::printf("ratio full scan/ss p50:    %.2f\n", f.p50 / o.p50);
  std::printf("ratio own answer/full scan p50: %.4f\n", s.p50 / f.p50);
  return 0;
}

// connect_bench: N sequential unary Connect calls to the fake control plane
// over loopback, the way the daemon polls it for ever.
//
//   connect_bench [--calls 10000] [--mode http|https|unix|all]
//
// The fake server runs in a child process, so the figures are the client's
// alone. For every mode it prints the median and 99th-percentile latency and,
// after each thousand calls, the client's open descriptors (/proc/self/fd) and
// resident set size, which must stay flat: one reused connection, no leak.
// As a peer it runs the same calls with a fresh doer per call (a new
// connection each time), the cost that reuse avoids.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/wrappers.pb.h>

#include "foundations/http/curl_doer.h"
#include "protocol/connect/unary.h"
#include "testing/fakecontrol/server.h"

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/zanthera.v1.NetworkService/GetNetworkConfig";

int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

long RSSKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct ServerInfo {
  pid_t pid = -1;
  std::string base_url;
  std::string ca_file;
  std::string socket;
  int lifeline = -1;  // closing it ends the child
};

// Starts the fake server in a child (before this process has threads) and
// reads back where it listens. The child serves until its stdin pipe closes.
ServerInfo StartServerProcess(const std::string& mode, const std::string& dir) {
  int info[2], hold[2];
  if (::pipe(info) != 0 || ::pipe(hold) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(info[0]);
    ::close(hold[1]);
    std::unique_ptr<fakecontrol::Server> server;
    if (mode == "https") {
      server = fakecontrol::Server::StartHTTPS();
    } else if (mode == "unix") {
      server = fakecontrol::Server::StartUnix(dir + "/cp.sock");
    } else {
      server = fakecontrol::Server::StartHTTP();
    }
    server->KeepRequests(0);
    google::protobuf::StringValue reply;
    reply.set_value(std::string(512, 'c'));  // about the size of a small network document
    server->On(std::string(kPath), fakecontrol::Reply::Message(reply));
    std::string line = server->BaseURL() + "\n" + server->CAFile() + "\n" + server->SocketPath() + "\n";
    if (::write(info[1], line.data(), line.size()) < 0) std::_Exit(2);
    ::close(info[1]);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    server.reset();
    std::_Exit(0);
  }
  ::close(info[1]);
  ::close(hold[0]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(info[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(info[0]);
  ServerInfo out;
  out.pid = pid;
  size_t a = text.find('\n'), b = text.find('\n', a + 1), c = text.find('\n', b + 1);
  out.base_url = text.substr(0, a);
  out.ca_file = text.substr(a + 1, b - a - 1);
  out.socket = text.substr(b + 1, c - b - 1);
  out.lifeline = hold[1];
  return out;
}

struct Result {
  double median_us = 0;
  double p99_us = 0;
  std::vector<int> fds;
  std::vector<long> rss;
  int failures = 0;
};

Result Run(const ServerInfo& server, int calls, bool reuse) {
  http::CurlOptions options{
      .timeout = std::chrono::seconds(30), .ca_file = server.ca_file, .unix_socket = server.socket};
  http::HttpDoer shared = http::NewCurlDoer(options);
  google::protobuf::StringValue req_msg;
  req_msg.set_value("dev_01HZX0000000000000000000");
  connect::Request<google::protobuf::StringValue> req{req_msg, {}};
  req.headers.Set("Authorization", "Bearer node-token");

  auto [ctx, cancel] = core::WithCancel(core::Background());
  Result r;
  // Touched up front, so that filling it does not show as growth.
  std::vector<double> lat(static_cast<size_t>(calls), 0.0);
  for (int i = 0; i < calls; ++i) {
    http::HttpDoer doer = reuse ? shared : http::NewCurlDoer(options);
    connect::UnaryClient client(doer, connect::ProcedureURL(server.base_url, kPath));
    // As the daemon does: its long-lived context, the doer's 30 s bound.
    auto start = Clock::now();
    auto res = client.Call<google::protobuf::StringValue>(ctx, req);
    lat[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!res) {
      if (++r.failures <= 3) std::fprintf(stderr, "call %d: %s\n", i, res.error().Message().c_str());
    }
    if ((i + 1) % 1000 == 0) {
      r.fds.push_back(OpenDescriptors());
      r.rss.push_back(RSSKiB());
    }
  }
  cancel();
  std::sort(lat.begin(), lat.end());
  r.median_us = lat[lat.size() / 2];
  r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return r;
}

void Print(const std::string& label, const Result& r) {
  std::printf("%-22s median %7.1f us  p99 %7.1f us  failures %d\n", label.c_str(), r.median_us, r.p99_us, r.failures);
  std::printf("%-22s fds per thousand:", "");
  for (int f : r.fds) std::printf(" %d", f);
  std::printf("\n%-22s RSS KiB per thousand:", "");
  for (long k : r.rss) std::printf(" %ld", k);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 10000;
  std::string mode = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1000, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
  }
  std::vector<std::string> modes =
      mode == "all" ? std::vector<std::string>{"http", "https", "unix"} : std::vector<std::string>{mode};
  char dir[] = "/tmp/zabench-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  // Start every server before this process makes its first thread.
  std::vector<ServerInfo> servers;
  for (const auto& m : modes) servers.push_back(StartServerProcess(m, dir));

  std::printf("connect_bench: %d sequential calls per run, fake server in a child process\n", calls);
  int rc = 0;
  for (size_t i = 0; i < modes.size(); ++i) {
    Result reused = Run(servers[i], calls, true);
    Print(modes[i] + " reused", reused);
    Result fresh = Run(servers[i], std::max(1000, calls / 10), false);
    Print(modes[i] + " new conn/call", fresh);
    std::printf("%-22s reuse speed-up (median): %.1fx\n\n", "", fresh.median_us / reused.median_us);
    if (reused.failures || fresh.failures) rc = 1;
  }
  // Later children hold copies of earlier lifelines: close all, then reap.
  for (const auto& s : servers) ::close(s.lifeline);
  for (const auto& s : servers) ::waitpid(s.pid, nullptr, 0);
  ::rmdir(dir);
  return rc;
}

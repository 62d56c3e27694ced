// conns_bench: what idle connections and TLS handshakes cost our HTTP
// server against nginx-light, in one run, each server a process of its own
// on 127.0.0.1:
//
//   conns_bench ──> conns_bench --serve (share site over plain HTTP, Worker Home over HTTPS)
//               └─> nginx (one worker, the same two listeners)
//
// After a first round of each kind (not reported), for each server and
// each kind (plain, TLS): --conns connections that send nothing are opened
// and held, the server's resident memory and CPU time
// are read from /proc before, while they are held and after they closed,
// and a well-behaved request (curl) is sent while they are held. Then
// --handshakes TLS connections at once, --rounds times, each doing one
// handshake and one request: CPU time per handshake and requests a second.
//
//   conns_bench [--dir /var/tmp] [--conns 10000] [--tls-conns 10000] [--handshakes 1000] [--rounds 5]
//
// Needs nginx, curl and openssl; an open-file limit above the connection
// counts (it is raised to the hard limit).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/support/nginx_peer.h"
#include "bench/support/proc_stats.h"
#include "bench/support/socks_load.h"
#include "core/process.h"
#include "platform/httpserver/server.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/net/tls.h"
#include "worker/files/home.h"
#include "worker/files/public.h"
#include "worker/files/store.h"

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using benchsupport::Slurp;
using benchsupport::Tree;
const auto& Rss = benchsupport::RssKiB;
const auto& Cpu = benchsupport::CpuSeconds;

// --serve DIR: the share site on one port and Worker Home over HTTPS on
// another, written to DIR/ports; serves until stdin ends.
int Serve(const std::string& dir) {
  const std::string home = dir + "/home";
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) {
    std::fprintf(stderr, "conns_bench: %s\n", store.error().Message().c_str());
    return 1;
  }
  net::Runtime rt(0);
  auto plain = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  auto secure = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  if (!plain || !secure) return 1;
  const uint16_t plain_port = (*plain)->Addr().port, tls_port = (*secure)->Addr().port;
  auto handler = workerfiles::HomeHandler(**store, "https://home.test:" + std::to_string(tls_port), nullptr);
  if (!handler) return 1;
  // The commands' settings, with longer waits for a first request (the
  // connections are held past 10 s) and a cap above the counts measured.
  httpserver::Options options{.max_header_bytes = 16384,
                              .read_header_timeout = std::chrono::seconds(120),
                              .idle_timeout = std::chrono::seconds(120),
                              .write_timeout = std::chrono::seconds(1800),
                              .max_connections = 30000};
  httpserver::Server site(rt.Executor(), std::move(*plain), workerfiles::PublicHandler(**store), options);
  auto tls = std::make_shared<net::TLSServerConfig>();
  tls->CertificatePEM = Slurp(dir + "/cert.pem");
  tls->KeyPEM = Slurp(dir + "/key.pem");
  tls->MinVersion = net::kVersionTLS12;
  options.read_timeout = std::chrono::seconds(300);
  options.tls = tls;
  httpserver::Server homes(rt.Executor(), std::move(*secure), *handler, options);
  site.Start();
  homes.Start();
  std::ofstream(dir + "/ports") << plain_port << " " << tls_port << "\n";
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  site.Stop();
  homes.Stop();
  rt.Stop();
  (void)(*store)->Close();
  return 0;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Server {
  std::string name;
  std::vector<pid_t> pids;
  uint16_t plain = 0, tls = 0;
  std::string tls_path;  // a cheap GET over TLS
};

// The well-behaved client: true when `url` answered 2xx within 5 s.
bool Probe(const std::string& dir, const std::string& url) {
  std::string out;
  benchsupport::RunTool(
      "conns_bench",
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--cacert", dir + "/cert.pem",
       "--resolve", "home.test:" + url.substr(url.rfind(':') + 1, url.find('/', 8) - url.rfind(':') - 1) + ":127.0.0.1",
       url},
      std::chrono::minutes(2), &out);
  return out.starts_with("2");
}

void Idle(const std::string& dir, const Server& s, bool tls, int n) {
  const uint16_t port = tls ? s.tls : s.plain;
  const std::string url = tls ? "https://home.test:" + std::to_string(port) + s.tls_path
                              : "http://home.test:" + std::to_string(port) + "/healthz";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss0 = Rss(s.pids);
  const double cpu0 = Cpu(s.pids);
  std::vector<int> fds;
  int probes = 0, served = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(port);
    if (fd >= 0) fds.push_back(fd);
    if (i % 2500 == 2499) {
      ++probes;
      served += Probe(dir, url);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < 3; ++i) {
    ++probes;
    served += Probe(dir, url);
  }
  const long rss1 = Rss(s.pids);
  const double cpu1 = Cpu(s.pids);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss2 = Rss(s.pids);
  std::printf(
      "%-6s %-5s %6zu idle: %7.1f MiB held, %5.2f KiB each, CPU %.2f s, %d/%d probes served, %7.1f MiB "
      "left after close\n",
      s.name.c_str(), tls ? "TLS" : "plain", fds.size(), static_cast<double>(rss1 - rss0) / 1024.0,
      fds.empty() ? 0.0 : static_cast<double>(rss1 - rss0) / static_cast<double>(fds.size()), cpu1 - cpu0, served,
      probes, static_cast<double>(rss2 - rss0) / 1024.0);
}

struct Tally {
  std::atomic<int> ok{0}, failed{0}, done{0};
};

// One client: `rounds` times a TLS connection, one request, its reply to
// the end.
asio::awaitable<void> Client(net::Dialer& dialer, std::string address, std::string ca, std::string request, int rounds,
                             Tally& tally) {
  std::vector<std::byte> buf(4096);
  for (int r = 0; r < rounds; ++r) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(60));
    bool good = false;
    auto tcp = co_await dialer.DialContext(ctx, "tcp", address);
    if (tcp) {
      net::TLSConfig cfg{.ServerName = "home.test", .NextProtos = {"http/1.1"}, .RootCAs = ca};
      auto t = co_await net::TLSClient(ctx, std::move(*tcp), cfg);
      if (t) {
        auto w = co_await (*t)->Write(std::as_bytes(std::span(request.data(), request.size())));
        std::string got;
        while (w) {
          auto n = co_await (*t)->ReadSome(buf);
          if (!n || *n == 0) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        good = got.starts_with("HTTP/1.1 2");
        (*t)->Close();
      }
    }
    cancel();
    ++(good ? tally.ok : tally.failed);
  }
  ++tally.done;
}

// `conns` clients at once, `rounds` each.
void Handshakes(const std::string& dir, const Server& s, int conns, int rounds) {
  net::Runtime rt(4);
  net::Dialer dialer(rt.Executor());
  const std::string ca = Slurp(dir + "/cert.pem");
  const std::string request =
      "GET " + s.tls_path + " HTTP/1.1\r\nHost: home.test:" + std::to_string(s.tls) + "\r\nConnection: close\r\n\r\n";
  Tally tally;
  const double cpu0 = Cpu(s.pids);
  const auto t0 = Clock::now();
  for (int c = 0; c < conns; ++c) {
    asio::co_spawn(rt.Executor(), Client(dialer, "127.0.0.1:" + std::to_string(s.tls), ca, request, rounds, tally),
                   asio::detached);  // waited for through tally.done
  }
  while (tally.done.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = Cpu(s.pids) - cpu0;
  rt.Stop();
  const int ok = tally.ok.load();
  std::printf("%-6s %d handshakes (%d at once): %.2f s CPU, %.3f ms each, %.0f requests/s, %d failed\n", s.name.c_str(),
              ok + tally.failed.load(), conns, cpu, ok > 0 ? cpu * 1000.0 / ok : 0.0, ok / secs, tally.failed.load());
}

constexpr const char* kNginxConf = R"(
worker_processes 1;
worker_rlimit_nofile 40000;
pid @DIR@/nginx.pid;
error_log @DIR@/nginx-error.log crit;
events { worker_connections 30000; }
http {
  access_log off;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  client_header_timeout 120s;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:@PLAIN@;
    location / { return 204; }
  }
  server {
    listen 127.0.0.1:@TLS@ ssl;
    ssl_certificate @DIR@/cert.pem;
    ssl_certificate_key @DIR@/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    location / { return 200 "ok"; }
  }
}
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  std::string base_dir = "/var/tmp";
  int conns = 10000, tls_conns = 10000, handshakes = 1000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--conns") == 0) conns = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--tls-conns") == 0) tls_conns = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--handshakes") == 0) handshakes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const std::string dir = base_dir + "/conns_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/home");
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  if (!benchsupport::MakeCertificate("conns_bench", dir)) return 1;

  // Ours: this program in --serve mode; its stdin is a pipe whose end stops it.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  auto ours_pid = core::SpawnProcess(
      core::SpawnSpec{.path = "/proc/self/exe", .argv = {argv[0], "--serve", dir}, .stdin_fd = pipe_fds[0]});
  ::close(pipe_fds[0]);
  if (!ours_pid) return 1;
  Server ours{.name = "ours", .pids = {*ours_pid}, .tls_path = "/home/brand.svg"};
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/ports"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream(dir + "/ports") >> ours.plain >> ours.tls;

  Server nginx{.name = "nginx",
               .plain = static_cast<uint16_t>(benchsupport::FreePort()),
               .tls = static_cast<uint16_t>(benchsupport::FreePort()),
               .tls_path = "/home/brand.svg"};
  auto nginx_pid = benchsupport::StartNginx(
      dir, kNginxConf, {{"@PLAIN@", std::to_string(nginx.plain)}, {"@TLS@", std::to_string(nginx.tls)}});
  if (!nginx_pid) return 1;
  nginx.pids = Tree(*nginx_pid);

  for (const Server* s : {&ours, &nginx}) {
    if (ours.plain == 0 || !Probe(dir, "http://home.test:" + std::to_string(s->plain) + "/healthz")) {
      std::fprintf(stderr, "conns_bench: %s does not answer\n", s->name.c_str());
    }
  }
  // A first round of each kind, not reported: what a process touches once
  // (its threads' stacks and arenas) is not counted against a connection.
  for (const Server* s : {&ours, &nginx}) {
    for (uint16_t port : {s->plain, s->tls}) {
      std::vector<int> fds;
      for (int i = 0; i < std::min(conns, 2000); ++i) fds.push_back(Dial(port));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int fd : fds) ::close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const Server* s : {&ours, &nginx}) Idle(dir, *s, false, conns);
  for (const Server* s : {&ours, &nginx}) Idle(dir, *s, true, tls_conns);
  for (const Server* s : {&ours, &nginx}) Handshakes(dir, *s, handshakes, rounds);

  ::close(pipe_fds[1]);
  ::kill(*nginx_pid, SIGQUIT);
  ::waitpid(*ours_pid, nullptr, 0);
  ::waitpid(*nginx_pid, nullptr, 0);
  return 0;
}

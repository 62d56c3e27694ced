// home_bench: file downloads from Worker Home against nginx-light serving
// the same files, in one run, each server a process of its own on
// 127.0.0.1, fetched by curl:
//
//   home_bench ──curl──> home_bench --serve  (Home over HTTPS and over plain HTTP,
//              │                               the share site over plain HTTP)
//              └─curl──> nginx (8 workers: HTTPS with HTTP/2 and HTTP/1.1, plain HTTP
//                               with sendfile, the same certificate)
//
// Cases, each --rounds times (3), ours and nginx in turn:
//   https-h2    one download of the --size MiB file (1024) over TLS 1.3, HTTP/2
//   https-h1    the same over HTTP/1.1
//   http        the same over plain HTTP
//   concurrent  32 downloads of a 64 MiB file at once over TLS, HTTP/1.1 (a
//               Home refuses a ninth request at once, so ours serves them from
//               four Homes in the one process)
//   archive     the share site's zip of 200 small files against nginx serving
//               the same files zipped beforehand by `zip -0`, fetched 10 times
//               in a row (one fetch takes a few ms, close to curl's start-up)
// Both TLS servers are held to one cipher (curl offers only
// TLS_AES_128_GCM_SHA256). For each case: wall time and the server's CPU
// time (every thread; nginx: master and workers), min/median/max; for
// concurrent also the server's memory at its peak over its memory before,
// per download. The last lines give, per case, the median over the rounds
// of ours divided by nginx's:
//
//   home/nginx https-h2: time 1.07 cpu 1.12
//
//   home_bench [--dir /var/tmp] [--size 1024] [--rounds 3] [--quick] [--cases http,archive]
//
// --quick: one round of 256 MiB; --cases: only these cases (comma-separated).
// Needs nginx, curl, openssl and zip.

#include <fcntl.h>
#include <signal.h>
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
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench/support/nginx_peer.h"
#include "bench/support/proc_stats.h"
#include "bench/support/socks_load.h"
#include "core/process.h"
#include "platform/httpserver/server.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "worker/files/home.h"
#include "worker/files/public.h"
#include "worker/files/store.h"

namespace {

using namespace zanthera;
using benchsupport::Slurp;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrent = 32;
constexpr int kHomes = kConcurrent / 8;
constexpr int64_t kConcurrentMiB = 64;
constexpr int kArchiveFiles = 200;
constexpr int kArchiveFetches = 10;
constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";

// What the serving process gives the client, one "key value" a line.
struct Served {
  uint16_t tls_port = 0, plain_port = 0, site_port = 0;
  std::string tls_cookie, tls_csrf, plain_cookie, plain_csrf;
  std::string share_id, share_cookie;
  // The Homes for concurrent downloads: port, cookie, CSRF token.
  std::vector<std::tuple<uint16_t, std::string, std::string>> more;
};

// --serve DIR: Worker Home on an HTTPS and a plain HTTP origin and the share
// site (a share of DIR/home/share, its hostname files-bench.test), with the
// commands' settings; what a client needs goes to DIR/served. Serves until
// stdin ends.
int Serve(const std::string& dir) {
  const std::string home = dir + "/home";
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) {
    std::fprintf(stderr, "home_bench: %s\n", store.error().Message().c_str());
    return 1;
  }
  net::Runtime rt(0);
  auto secure = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  auto plain = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  auto site_l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  if (!secure || !plain || !site_l) return 1;
  Served out{
      .tls_port = (*secure)->Addr().port, .plain_port = (*plain)->Addr().port, .site_port = (*site_l)->Addr().port};
  const std::string tls_origin = "https://home.test:" + std::to_string(out.tls_port);
  const std::string plain_origin = "http://127.0.0.1:" + std::to_string(out.plain_port);
  // A browser session for each origin, as `home login` would open it.
  auto login = [&](const std::string& origin, std::string& cookie, std::string& csrf) -> bool {
    auto ticket = (*store)->NewHomeTicket(origin);
    if (!ticket) return false;
    auto token = (*store)->homeLoginForBrowser(origin, *ticket, "");
    if (!token) return false;
    auto c = (*store)->homeCSRFOf(*token);
    if (!c) return false;
    cookie = *token;
    csrf = *c;
    return true;
  };
  auto tls_home = workerfiles::HomeHandler(**store, tls_origin, nullptr);
  auto plain_home = workerfiles::HomeHandler(**store, plain_origin, nullptr);
  if (!tls_home || !plain_home || !login(tls_origin, out.tls_cookie, out.tls_csrf) ||
      !login(plain_origin, out.plain_cookie, out.plain_csrf)) {
    std::fprintf(stderr, "home_bench: no Home session\n");
    return 1;
  }
  auto share = (*store)->CreateShare(core::Background(), {"share"}, "bench", 1);
  if (!share || !(*store)->SetHostname("files-bench.test")) {
    std::fprintf(stderr, "home_bench: no share\n");
    return 1;
  }
  auto token = (*store)->Authenticate(share->Share.ID, share->PIN, "127.0.0.1");
  if (!token) return 1;
  out.share_id = share->Share.ID;
  out.share_cookie = *token;

  httpserver::Options options{.max_header_bytes = 16384,
                              .read_header_timeout = std::chrono::seconds(10),
                              .idle_timeout = std::chrono::seconds(120),
                              .read_timeout = std::chrono::seconds(300),
                              .write_timeout = std::chrono::seconds(1800)};
  httpserver::Server plain_server(rt.Executor(), std::move(*plain), *plain_home, options);
  httpserver::Server site(rt.Executor(), std::move(*site_l), workerfiles::PublicHandler(**store), options);
  auto tls = std::make_shared<net::TLSServerConfig>();
  tls->CertificatePEM = Slurp(dir + "/cert.pem");
  tls->KeyPEM = Slurp(dir + "/key.pem");
  tls->MinVersion = net::kVersionTLS12;
  options.tls = tls;
  httpserver::Server tls_server(rt.Executor(), std::move(*secure), *tls_home, options);
  // A Home answers 429 past 8 requests at once: the concurrent downloads
  // go to kHomes of them, on one runtime in this process.
  std::vector<std::unique_ptr<httpserver::Server>> homes;
  for (int i = 0; i < kHomes; ++i) {
    auto l = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
    if (!l) return 1;
    const uint16_t port = (*l)->Addr().port;
    const std::string origin = "https://home.test:" + std::to_string(port);
    auto h = workerfiles::HomeHandler(**store, origin, nullptr);
    std::string cookie, csrf;
    if (!h || !login(origin, cookie, csrf)) return 1;
    out.more.emplace_back(port, cookie, csrf);
    homes.push_back(std::make_unique<httpserver::Server>(rt.Executor(), std::move(*l), *h, options));
    homes.back()->Start();
  }
  plain_server.Start();
  site.Start();
  tls_server.Start();
  {
    std::ofstream f(dir + "/served.tmp");
    f << out.tls_port << " " << out.plain_port << " " << out.site_port << "\n"
      << out.tls_cookie << "\n"
      << out.tls_csrf << "\n"
      << out.plain_cookie << "\n"
      << out.plain_csrf << "\n"
      << out.share_id << "\n"
      << out.share_cookie << "\n";
    for (const auto& [port, cookie, csrf] : out.more) f << port << " " << cookie << " " << csrf << "\n";
  }
  std::filesystem::rename(dir + "/served.tmp", dir + "/served");
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  for (auto& h : homes) h->Stop();
  tls_server.Stop();
  site.Stop();
  plain_server.Stop();
  rt.Stop();
  (void)(*store)->Close();
  return 0;
}

constexpr const char* kNginxConf = R"(
worker_processes 8;
pid @DIR@/nginx.pid;
error_log @DIR@/nginx-error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  sendfile on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:@PLAIN@;
    root @DIR@/home;
  }
  server {
    listen 127.0.0.1:@TLS@ ssl http2;
    ssl_certificate @DIR@/cert.pem;
    ssl_certificate_key @DIR@/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    root @DIR@/home;
  }
}
)";

void WriteFile(const std::string& path, int64_t mib) {
  std::ofstream f(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (int64_t i = 0; i < mib; ++i) {
    for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// One server as the client sees it.
struct Target {
  std::string name;
  std::vector<pid_t> pids;
  uint16_t tls = 0, plain = 0;
  // Target paths and the headers each needs.
  std::string big_path, mid_path, archive_path;
  std::vector<std::string> tls_headers, plain_headers, archive_headers;
  uint16_t archive_port = 0;
  // Concurrent download i goes to port concurrent[i % size] with its headers.
  std::vector<std::pair<uint16_t, std::vector<std::string>>> concurrent;
};

struct Sample {
  double wall = 0, cpu = 0;
  double kib_per_download = 0;  // concurrent only
};

std::vector<std::string> CurlArgs(const std::string& dir, const Target& t, const std::vector<std::string>& headers) {
  std::vector<std::string> a = {"curl",
                                "-sS",
                                "--fail",
                                "-o",
                                "/dev/null",
                                "--cacert",
                                dir + "/cert.pem",
                                "--resolve",
                                "home.test:" + std::to_string(t.tls) + ":127.0.0.1",
                                "--tlsv1.3",
                                "--tls13-ciphers",
                                kCipher};
  for (const auto& h : headers) {
    a.push_back("-H");
    a.push_back(h);
  }
  return a;
}

// One download; false unless curl spoke `version` and got `bytes`
// (any size when negative).
bool Fetch(const std::string& dir, const Target& t, const std::string& proto, const std::string& url,
           const std::vector<std::string>& headers, const std::string& version, int64_t bytes) {
  auto argv = CurlArgs(dir, t, headers);
  argv.insert(argv.end(), {proto, "-w", "%{http_version} %{size_download}", url});
  std::string out;
  if (!benchsupport::RunTool("home_bench", argv, std::chrono::minutes(10), &out)) return false;
  const std::string want = version + " " + std::to_string(bytes);
  if (bytes >= 0 ? out != want : !out.starts_with(version + " ")) {
    std::fprintf(stderr, "home_bench: %s %s gave %s, not %s\n", t.name.c_str(), url.c_str(), out.c_str(), want.c_str());
    return false;
  }
  return true;
}

std::string Url(const std::string& scheme, const std::string& host, uint16_t port, const std::string& path) {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

// One round of `kase` against `t`.
bool Round(const std::string& dir, const Target& t, const std::string& kase, int64_t size_mib, Sample& s) {
  const double cpu0 = benchsupport::CpuSeconds(t.pids);
  const long rss0 = benchsupport::RssKiB(t.pids);
  const auto t0 = Clock::now();
  const std::vector<std::string>& tls_headers = t.tls_headers;
  bool ok = true;
  if (kase == "https-h2" || kase == "https-h1") {
    ok = Fetch(dir, t, kase == "https-h2" ? "--http2" : "--http1.1", Url("https", "home.test", t.tls, t.big_path),
               tls_headers, kase == "https-h2" ? "2" : "1.1", size_mib << 20);
  } else if (kase == "http") {
    ok = Fetch(dir, t, "--http1.1", Url("http", "127.0.0.1", t.plain, t.big_path), t.plain_headers, "1.1",
               size_mib << 20);
  } else if (kase == "archive") {
    for (int i = 0; i < kArchiveFetches && ok; ++i) {
      ok = Fetch(dir, t, "--http1.1", Url("http", "127.0.0.1", t.archive_port, t.archive_path), t.archive_headers,
                 "1.1", -1);
    }
  } else if (kase == "concurrent") {
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    long peak = rss0;
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak, benchsupport::RssKiB(t.pids));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      clients.emplace_back([&, i] {
        Target to = t;
        const auto& [port, headers] = t.concurrent[static_cast<size_t>(i) % t.concurrent.size()];
        to.tls = port;
        if (!Fetch(dir, to, "--http1.1", Url("https", "home.test", port, t.mid_path), headers, "1.1",
                   kConcurrentMiB << 20)) {
          ++failed;
        }
      });
    }
    for (auto& c : clients) c.join();
    done = true;
    sampler.join();
    ok = failed.load() == 0;
    s.kib_per_download = static_cast<double>(peak - rss0) / kConcurrent;
  }
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = benchsupport::CpuSeconds(t.pids) - cpu0;
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  std::string base_dir = "/var/tmp";
  int64_t size_mib = 1024;
  int rounds = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      size_mib = 256;
      rounds = 1;
      continue;
    }
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--dir") == 0)
      base_dir = argv[++i];
    else if (std::strcmp(argv[i], "--size") == 0)
      size_mib = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--cases") == 0)
      only = argv[++i];
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = base_dir + "/home_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/home/share");
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  if (!benchsupport::MakeCertificate("home_bench", dir)) return 1;
  WriteFile(dir + "/home/big.bin", size_mib);
  WriteFile(dir + "/home/mid.bin", kConcurrentMiB);
  for (int i = 0; i < kArchiveFiles; ++i) {
    // 1 to 64 KiB each, text that a store zip keeps as it is.
    std::ofstream f(dir + "/home/share/f" + std::to_string(i) + ".txt");
    const int kib = 1 + (i * 37) % 64;
    for (int k = 0; k < kib * 16; ++k) f << "line " << i << " " << k << " of a small shared file......\n";
  }
  // nginx's archive: the same files stored (no compression), made once.
  if (!benchsupport::RunTool("home_bench", {"sh", "-c", "cd '" + dir + "/home' && zip -q -0 -r share.zip share"},
                             std::chrono::minutes(10)))
    return 1;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  auto ours_pid = core::SpawnProcess(
      core::SpawnSpec{.path = "/proc/self/exe", .argv = {argv[0], "--serve", dir}, .stdin_fd = pipe_fds[0]});
  ::close(pipe_fds[0]);
  if (!ours_pid) return 1;
  for (int i = 0; i < 400 && !std::filesystem::exists(dir + "/served"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Served sv;
  {
    std::ifstream f(dir + "/served");
    f >> sv.tls_port >> sv.plain_port >> sv.site_port >> sv.tls_cookie >> sv.tls_csrf >> sv.plain_cookie >>
        sv.plain_csrf >> sv.share_id >> sv.share_cookie;
    uint16_t port;
    std::string cookie, csrf;
    while (f >> port >> cookie >> csrf) sv.more.emplace_back(port, cookie, csrf);
  }
  if (sv.tls_port == 0) {
    std::fprintf(stderr, "home_bench: the serving process did not start\n");
    return 1;
  }
  const std::string api = "/home/api/v1/read?path=";
  Target ours{
      .name = "ours",
      .pids = {*ours_pid},
      .tls = sv.tls_port,
      .plain = sv.plain_port,
      .big_path = api + "big.bin",
      .mid_path = api + "mid.bin",
      .archive_path = "/links/" + sv.share_id + "/archive",
      .tls_headers = {"Cookie: __Host-zanthera-home=" + sv.tls_cookie, "X-Zanthera-CSRF: " + sv.tls_csrf},
      .plain_headers = {"Cookie: zanthera-home=" + sv.plain_cookie, "X-Zanthera-CSRF: " + sv.plain_csrf},
      .archive_headers = {"Host: files-bench.test", "Cookie: __Host-zaf-" + sv.share_id + "=" + sv.share_cookie},
      .archive_port = sv.site_port};
  for (const auto& [port, cookie, csrf] : sv.more) {
    ours.concurrent.push_back({port, {"Cookie: __Host-zanthera-home=" + cookie, "X-Zanthera-CSRF: " + csrf}});
  }

  const uint16_t nginx_tls = static_cast<uint16_t>(benchsupport::FreePort());
  const uint16_t nginx_plain = static_cast<uint16_t>(benchsupport::FreePort());
  auto nginx_pid = benchsupport::StartNginx(
      dir, kNginxConf, {{"@PLAIN@", std::to_string(nginx_plain)}, {"@TLS@", std::to_string(nginx_tls)}});
  if (!nginx_pid) return 1;
  Target nginx{.name = "nginx",
               .pids = benchsupport::Tree(*nginx_pid),
               .tls = nginx_tls,
               .plain = nginx_plain,
               .big_path = "/big.bin",
               .mid_path = "/mid.bin",
               .archive_path = "/share.zip",
               .archive_port = nginx_plain,
               .concurrent = {{nginx_tls, {}}}};

  std::vector<std::string> cases;
  for (const char* kase : {"https-h2", "https-h1", "http", "concurrent", "archive"}) {
    if (only.empty() || ("," + only + ",").find(std::string(",") + kase + ",") != std::string::npos) {
      cases.push_back(kase);
    }
  }
  if (cases.empty()) {
    std::fprintf(stderr, "home_bench: no such case in --cases %s\n", only.c_str());
    return 1;
  }
  std::map<std::string, std::map<std::string, std::vector<Sample>>> got;  // case -> server -> rounds
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    for (const auto& kase : cases) {
      // Alternate which server goes first.
      std::vector<const Target*> order = {&ours, &nginx};
      if (r % 2 == 1) std::swap(order[0], order[1]);
      for (const Target* t : order) {
        Sample s;
        if (!Round(dir, *t, kase, size_mib, s)) {
          ok = false;
          break;
        }
        got[kase][t->name].push_back(s);
        std::printf("round %d %-10s %-5s wall %6.2f s  cpu %6.2f s", r + 1, kase.c_str(), t->name.c_str(), s.wall,
                    s.cpu);
        if (kase == "concurrent") std::printf("  peak memory +%.0f KiB per download", s.kib_per_download);
        std::printf("\n");
        std::fflush(stdout);
      }
      if (!ok) break;
    }
  }
  ::close(pipe_fds[1]);
  ::kill(*nginx_pid, SIGQUIT);
  ::waitpid(*ours_pid, nullptr, 0);
  ::waitpid(*nginx_pid, nullptr, 0);
  if (!ok) return 1;

  std::printf("\n%lld MiB file, %d round(s); concurrent: %d x %lld MiB over HTTPS/1.1; archive: %d files, %d fetches\n",
              static_cast<long long>(size_mib), rounds, kConcurrent, static_cast<long long>(kConcurrentMiB),
              kArchiveFiles, kArchiveFetches);
  for (const auto& kase : cases) {
    for (const char* name : {"ours", "nginx"}) {
      const auto& v = got[kase][name];
      std::vector<double> wall, cpu, mem;
      for (const auto& s : v) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
        mem.push_back(s.kib_per_download);
      }
      std::printf("%-10s %-5s wall min/median/max %.2f/%.2f/%.2f s  cpu %.2f/%.2f/%.2f s", kase.c_str(), name,
                  *std::min_element(wall.begin(), wall.end()), Median(wall),
                  *std::max_element(wall.begin(), wall.end()), *std::min_element(cpu.begin(), cpu.end()), Median(cpu),
                  *std::max_element(cpu.begin(), cpu.end()));
      if (kase == "concurrent") std::printf("  memory per download (median) %.0f KiB", Median(mem));
      std::printf("\n");
    }
  }
  for (const auto& kase : cases) {
    std::vector<double> tr, cr;
    const auto& a = got[kase]["ours"];
    const auto& b = got[kase]["nginx"];
    // A round whose nginx CPU time is below the clock's tick gives no ratio.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (b[i].wall > 0) tr.push_back(a[i].wall / b[i].wall);
      if (b[i].cpu > 0) cr.push_back(a[i].cpu / b[i].cpu);
    }
    const std::string cpu = cr.empty() ? "n/a" : fmt::format("{:.2f}", Median(cr));
    std::printf("%s/nginx %s: time %.2f cpu %s\n", kase == "archive" ? "share" : "home", kase.c_str(), Median(tr),
                cpu.c_str());
  }
  return 0;
}

// home_bench: one Worker Home download (GET /home/api/v1/read of a file of
// --size MiB, 512 by default) served in process over HTTPS on 127.0.0.1,
// fetched by curl with --http2 and with --http1.1, alternately, --runs
// times each (3 by default); prints the best throughput of each and their
// ratio (HTTP/2 over HTTP/1.1).
//
//   home_bench [--dir /var/tmp] [--size 512] [--runs 3]
//
// The certificate is made by openssl; the file is written under --dir and
// removed afterwards.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/httpserver/server.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "worker/files/home.h"
#include "worker/files/store.h"

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Run(std::vector<std::string> argv, std::string* out = nullptr) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::minutes(10));
  auto r = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  if (!r) {
    std::fprintf(stderr, "home_bench: %s\n", r.error().Message().c_str());
    if (auto* f = r.error().Find<core::ProcessFailure>()) std::fprintf(stderr, "%s\n", f->output.c_str());
    return false;
  }
  if (out != nullptr) *out = *r;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base_dir = "/var/tmp";
  int64_t size_mib = 512;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--size") == 0) size_mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  const std::string dir = base_dir + "/home_bench." + std::to_string(::getpid());
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  {
    std::ofstream f(home + "/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int64_t i = 0; i < size_mib; ++i) {
      for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (!Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=home.test", "-addext",
            "subjectAltName=DNS:home.test"})) {
    return 1;
  }
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) {
    std::fprintf(stderr, "home_bench: %s\n", store.error().Message().c_str());
    return 1;
  }
  net::Runtime rt(0);
  auto listener = net::Listen(rt.Executor(), "tcp", "127.0.0.1:0");
  if (!listener) return 1;
  const std::string port = std::to_string((*listener)->Addr().port);
  const std::string origin = "https://home.test:" + port;
  auto handler = workerfiles::HomeHandler(**store, origin, nullptr);
  auto ticket = (*store)->NewHomeTicket(origin);
  if (!handler || !ticket) return 1;
  auto token = (*store)->homeLoginForBrowser(origin, *ticket, "");
  if (!token) return 1;
  // The page's half of the session, which every call carries beside the cookie.
  auto csrf = (*store)->homeCSRFOf(*token);
  if (!csrf) return 1;
  auto tls = std::make_shared<net::TLSServerConfig>();
  tls->CertificatePEM = Slurp(dir + "/cert.pem");
  tls->KeyPEM = Slurp(dir + "/key.pem");
  tls->MinVersion = net::kVersionTLS12;
  httpserver::Server server(rt.Executor(), std::move(*listener), *handler,
                            httpserver::Options{.max_header_bytes = 16384,
                                                .read_header_timeout = std::chrono::seconds(10),
                                                .idle_timeout = std::chrono::seconds(60),
                                                .read_timeout = std::chrono::seconds(300),
                                                .write_timeout = std::chrono::seconds(1800),
                                                .tls = tls});
  server.Start();

  const double bytes = static_cast<double>(size_mib) * 1048576.0;
  // One download; false unless curl spoke `version` and got every byte.
  auto fetch = [&](const char* proto, const char* version) -> bool {
    std::string out;
    if (!Run({"curl", "-sS", proto, "--cacert", dir + "/cert.pem", "--resolve", "home.test:" + port + ":127.0.0.1",
              "-H", "Cookie: __Host-zanthera-home=" + *token, "-H", "X-Zanthera-CSRF: " + *csrf, "-o", "/dev/null",
              "-w", "%{http_version} %{size_download}", origin + "/home/api/v1/read?path=big.bin"},
             &out)) {
      return false;
    }
    const std::string want = std::string(version) + " " + std::to_string(static_cast<int64_t>(size_mib) << 20);
    if (out != want) std::fprintf(stderr, "home_bench: curl %s gave %s, not %s\n", proto, out.c_str(), want.c_str());
    return out == want;
  };
  double best_h2 = 0, best_h1 = 0;
  for (int i = 0; i < runs; ++i) {
    for (const char* proto : {"--http2", "--http1.1"}) {
      auto t0 = Clock::now();
      if (!fetch(proto, std::strcmp(proto, "--http2") == 0 ? "2" : "1.1")) return 1;
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      double mbps = bytes / 1048576.0 / secs;
      double& best = std::strcmp(proto, "--http2") == 0 ? best_h2 : best_h1;
      if (mbps > best) best = mbps;
      std::printf("run %d %-9s %8.1f MiB/s\n", i + 1, proto, mbps);
    }
  }
  server.Stop();
  rt.Stop();
  (void)(*store)->Close();
  std::printf("home download %lld MiB: HTTP/2 %.1f MiB/s, HTTP/1.1 %.1f MiB/s, ratio %.2f\n",
              static_cast<long long>(size_mib), best_h2, best_h1, best_h1 > 0 ? best_h2 / best_h1 : 0.0);
  return 0;
}

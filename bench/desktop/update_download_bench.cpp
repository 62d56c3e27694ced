// update_download_bench: what a desktop update's download and signature
// check cost.
//
//   update_download_bench [--runs 5] [--dir /var/tmp]
//
// nginx-light serves a 100 MiB package over TLS on a loopback port (a test
// CA made by openssl), signed by minisign (prehashed). Figures, against
// peers measured in the same run:
//   time     download (stream to the cache file, read it back) and
//            verify_signature, against `curl -s --cacert CA -o FILE` of the
//            same URL followed by `minisign -V`; the medians and their ratio;
//   memory   the peak resident set of this process after the runs, against
//            the target of the package's size plus 32 MiB.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/updater_download.h"
#include "core/base64.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using namespace zanthera;
using Clock = std::chrono::steady_clock;

// 100 << 20 is 104,857,600 bytes. The writer, the size check after each download and the printed
// MiB figures all use this one value, so the package size can be changed here alone as long as it
// stays a multiple of the 1 MiB block.
constexpr size_t kSize = size_t{100} << 20;

// Sorts its own copy, so the caller's samples keep their run order. An even count yields the upper
// middle one: four samples give v[2], the third smallest. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Turns an error result into false after printing it, so callers can chain steps with && or || and
// stop at the first that fails.
bool Run(std::vector<std::string> argv) {
  auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = std::move(argv)});
  if (!r) std::fprintf(stderr, "update_download_bench: %s\n", r.error().Message().c_str());
  return r.has_value();
}

// A completed TCP connect is the sign that nginx is listening; the connection is dropped at once
// without a TLS handshake.
bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Binding with sin_port left at zero makes the kernel pick a free port, and getsockname reads it
// back. The socket is closed before returning so that nginx can bind the same number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string base_dir = "/var/tmp";
  // Arguments are read as flag and value pairs, hence the step of two. A last flag without a value
  // is ignored, and a --runs value that is not a number becomes one run.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) base_dir = argv[i + 1];
  }
  for (const char* p : {"nginx", "curl", "minisign", "openssl"}) {
    if (core::LookPath(p).empty()) {
      std::fprintf(stderr, "update_download_bench: needs %s\n", p);
      return 1;
    }
  }
  const std::string dir = base_dir + "/za-update-bench-" + std::to_string(::getpid());
  fs::create_directories(dir + "/www");
  {
    // Written in blocks, so the bench holds no copy of the package itself.
    std::ofstream out(dir + "/www/package", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t off = 0; off < kSize; off += block.size()) {
      // Each byte comes from its offset alone, so every run serves the same content: offset 0
      // gives 0 and offset 1 gives 187 (2654435761 >> 13 is 324027, whose low byte is 187). Only
      // the low 21 bits of the offset matter, so the pattern repeats every 2 MiB.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((off + i) * 2654435761u) >> 13);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The URL names the server by IP address, so the certificate needs a matching IP entry for
  // curl's host check.
  Write(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  // The order matters, since each command reads files an earlier one wrote: key pair, package
  // signature, CA, server request, then the server certificate signed by that CA. -W and -nodes
  // leave the keys without a passphrase, so nothing stops to prompt.
  if (!Run({"minisign", "-G", "-W", "-f", "-p", dir + "/key.pub", "-s", dir + "/key.sec"}) ||
      !Run({"minisign", "-S", "-s", dir + "/key.sec", "-m", dir + "/www/package", "-x", dir + "/package.minisig", "-t",
            "bench"}) ||
      !Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
            "2", "-subj", "/CN=bench CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"}) ||
      !Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=127.0.0.1", "-keyout", dir + "/srv.key", "-out", dir + "/srv.csr"}) ||
      !Run({"openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/srv.pem"})) {
    fs::remove_all(dir);
    return 1;
  }
  // The key and the signature are handed over as base64 of the whole minisign file, comment lines
  // included, not of the bare key line.
  const std::string config =
      R"({"plugins":{"updater":{"pubkey":")" + core::Base64Encode(ReadFile(dir + "/key.pub")) + R"("}}})";
  const std::string signature = core::Base64Encode(ReadFile(dir + "/package.minisig"));
  // Both overrides capture locals by reference. config and dir are declared earlier and so outlive
  // them; keep that order.
  core::ScopedOverride key(desktop::UpdaterConfiguration, [&] { return config; });
  core::ScopedOverride ca(desktop::UpdateCAFile, [&] { return dir + "/ca.pem"; });

  const int port = FreePort();
  // Doubled braces are literal braces to fmt; {0} is the directory and {1} the port. With no
  // daemon and no master process, the spawned pid is the server itself, so killing that one pid
  // ends it.
  Write(dir + "/nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/srv.pem;
    ssl_certificate_key {0}/srv.key;
    root {0}/www;
  }}
}}
)",
                                         dir, port));
  core::SpawnSpec spec;
  spec.path = core::LookPath("nginx");
  spec.argv = {"nginx", "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"};
  auto nginx = core::SpawnProcess(spec);
  if (!nginx) {
    std::fprintf(stderr, "update_download_bench: %s\n", nginx.error().Message().c_str());
    return 1;
  }
  // Waits up to about five seconds (500 tries, 10 ms apart). If the port never opens, the runs
  // still start and are counted as failures.
  for (int i = 0; i < 500 && !PortOpen(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string url = fmt::format("https://127.0.0.1:{}/package", port);
  const std::string cache = dir + "/cache.part";

  auto client = desktop::client();
  // ru_maxrss is a high-water mark that never falls, so this reading separates the peak of the
  // setup from that of the downloads.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::vector<double> ours, theirs, fetched;
  int failures = 0;
  for (int r = 0; r < runs && client; ++r) {
    fs::remove(cache);
    auto t0 = Clock::now();
    {
      // The inner scope frees the package before the total is taken and before the peer starts, so
      // releasing the buffer is part of our time. The download's share is recorded ahead of the
      // size and signature checks.
      auto bytes = desktop::download(*client, url, cache, nullptr);
      fetched.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!bytes || bytes->size() != kSize || !desktop::verify_signature(*bytes, signature)) ++failures;
    }
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    // minisign runs only if curl succeeded. A failed run's time still enters the medians, which is
    // why the report flags failures.
    const bool peer =
        Run({"curl", "-s", "--cacert", dir + "/ca.pem", "-o", dir + "/curl.out", url}) &&
        Run({"minisign", "-Vq", "-p", dir + "/key.pub", "-m", dir + "/curl.out", "-x", dir + "/package.minisig"});
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!peer) ++failures;
    fs::remove(dir + "/curl.out");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ::kill(*nginx, SIGKILL);
  ::waitpid(*nginx, nullptr, 0);
  fs::remove_all(dir);
  // Reached after nginx is reaped and the directory removed, so this return leaves neither behind.
  // As runs is at least one, the samples are empty only when there is no client.
  if (!client || ours.empty()) {
    std::fprintf(stderr, "update_download_bench: no client\n");
    return 1;
  }

  const double a = Median(ours), b = Median(theirs);
  std::printf("update package of %zu MiB over TLS from nginx on loopback, %d runs%s\n", kSize >> 20, runs,
              failures ? " (SOME RUNS FAILED)" : "");
  std::printf("  download + verify_signature  %.3f s   curl -o + minisign -V  %.3f s   ratio %.2f\n", a, b, a / b);
  std::printf("  of which download %.3f s\n", Median(fetched));
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB. RUSAGE_SELF leaves out the
  // child processes: nginx, curl and minisign do not count.
  std::printf("  peak RSS %.1f MiB (before the downloads %.1f MiB; target package + 32 MiB = %zu MiB)\n",
              after.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0, (kSize >> 20) + 32);
  return failures ? 1 : 0;
}

// download_bench: what the verified download of a release costs.
//
//   download_bench [--runs 5] [--dir /var/tmp]
//
// nginx-light serves a 100 MiB artifact over plain HTTP on a loopback port.
// Figures, each against a peer measured in the same run:
//   time     DownloadVerifiedArtifact (stream to the part file, sync, read
//            back, SHA-256, remove) against `curl -s -o FILE` of the same URL;
//            the medians and their ratio;
//   memory   the peak resident set of this process after the downloads,
//            against the target of the artifact's size plus 16 MiB;
//   resume   a part file holding the first 60 MiB: the bytes nginx's log
//            says it sent for the resumed download (the missing 40 MiB).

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
#include <openssl/evp.h>

#include "core/hex.h"
#include "core/process.h"
#include "device/update/clientupdate.h"
#include "device/update/release_net_test.h"

namespace {

namespace fs = std::filesystem;
using namespace zanthera;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = size_t{100} << 20;
constexpr char kName[] = "zanthera-linux-amd64";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string base_dir = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) base_dir = argv[i + 1];
  }
  if (core::LookPath("nginx").empty() || core::LookPath("curl").empty()) {
    std::fprintf(stderr, "download_bench: needs nginx and curl\n");
    return 1;
  }
  const std::string dir = base_dir + "/za-download-bench-" + std::to_string(::getpid());
  fs::create_directories(dir + "/www/cli/1.0.0");
  fs::create_directories(dir + "/cache");

  // Written in blocks, so the bench holds no copy of the artifact itself.
  std::array<uint8_t, 32> digest{};
  {
    std::ofstream out(dir + "/www/cli/1.0.0/" + kName, std::ios::binary);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::string block(1 << 20, '\0');
    for (size_t off = 0; off < kSize; off += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((off + i) * 2654435761u) >> 13);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      EVP_DigestUpdate(md, block.data(), block.size());
    }
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest.data(), &dlen);
    EVP_MD_CTX_free(md);
  }
  const clientupdate::Manifest manifest{.version = "1.0.0", .sha256 = {{kName, core::HexEncode(digest)}}};
  const std::string part = dir + "/cache/" + kName + "-" + manifest.sha256.at(kName) + ".part";

  const int port = clientupdate::testutil::FreeLoopbackPort();
  Write(dir + "/nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  log_format plain '$request_uri $status $http_range $body_bytes_sent';
  access_log {0}/access.log plain;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
  sendfile on;
  server {{ listen 127.0.0.1:{1}; root {0}/www; }}
}}
)",
                                         dir, port));
  core::SpawnSpec spec;
  spec.path = core::LookPath("nginx");
  spec.argv = {"nginx", "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"};
  auto nginx = core::SpawnProcess(spec);
  if (!nginx) {
    std::fprintf(stderr, "download_bench: %s\n", nginx.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < 500 && !clientupdate::testutil::LoopbackPortOpen(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("ZANTHERA_UPDATE_CACHE_DIR", (dir + "/cache").c_str(), 1);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string url = base + "/cli/1.0.0/" + kName;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::vector<double> ours, theirs;
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    {
      auto bytes = clientupdate::DownloadVerifiedArtifact(core::Background(), manifest, kName, base, nullptr, {base});
      if (!bytes || bytes->size() != kSize) ++failures;
    }
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    auto curl = core::RunCombinedOutput(core::Background(),
                                        core::Command{.argv = {"curl", "-s", "-o", dir + "/curl.out", url}});
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!curl) ++failures;
    fs::remove(dir + "/curl.out");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  // Resume: the first 60 MiB already in the part file.
  fs::copy_file(dir + "/www/cli/1.0.0/" + kName, part);
  fs::resize_file(part, size_t{60} << 20);
  ::truncate((dir + "/access.log").c_str(), 0);
  auto resumed = clientupdate::DownloadVerifiedArtifact(core::Background(), manifest, kName, base, nullptr, {base});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream log(dir + "/access.log");
  std::string line, last;
  while (std::getline(log, line)) last = line;

  ::kill(*nginx, SIGKILL);
  ::waitpid(*nginx, nullptr, 0);
  fs::remove_all(dir);

  const double a = Median(ours), b = Median(theirs);
  std::printf("download of %zu MiB from nginx on loopback, %d runs%s\n", kSize >> 20, runs,
              failures ? " (SOME RUNS FAILED)" : "");
  std::printf("  DownloadVerifiedArtifact  %.3f s   curl -o  %.3f s   ratio %.2f\n", a, b, a / b);
  std::printf("  peak RSS %.1f MiB (before the downloads %.1f MiB; target artifact + 16 MiB = %zu MiB)\n",
              after.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0, (kSize >> 20) + 16);
  std::printf("  resume from 60 MiB: %s; nginx logged \"%s\"\n", resumed ? "verified" : "FAILED", last.c_str());
  return failures || !resumed ? 1 : 0;
}

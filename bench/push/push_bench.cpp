// push_bench: `zanthera push --yes` of a project through a real sshd and the
// managed alias, against `tar -cf - . | ssh -o BatchMode=yes zanthera
// 'tar -xf - -C …'` of the same project through the same server, one run of
// each, with the peak resident memory of our process:
//
//   push_bench [--dir /var/tmp] [--mib 1024]
//
//   one-file  one file of --mib MiB
//   many      10,000 files of --mib MiB together
//   small     one file of --mib/16 MiB, ours only: the memory figure beside
//             the large ones shows whether it grows with the project
//
// Prints each time, the throughput, the ratio (tar's time / ours: 1.0 is as
// fast as tar and ssh) and our peak RSS (the process's VmHWM, sampled every
// 10 ms; ssh, our child, is not counted), with the load average. Needs root
// (namespaces); writes about 3 × --mib MiB under --dir and removes it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/worker_alias.h"

namespace {

using namespace zanthera;
using benchworker::Die;

constexpr int kManyFiles = 10000;

// The files and bytes of a tree (regular files only).
std::pair<uint64_t, uint64_t> Count(const std::string& dir) {
  uint64_t files = 0, bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      ++files;
      bytes += e.file_size();
    }
  }
  return {files, bytes};
}

struct Project {
  std::string label, path;
  uint64_t files = 0, bytes = 0;
};

}  // namespace

namespace {

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string base = "/var/tmp";
  uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: push_bench [--dir DIR] [--mib MIB]\n");
      return 2;
    }
  }
  const benchworker::ScratchDir scratch(base, "za-push-bench");
  const std::string& dir = scratch.Path();

  auto w = benchworker::WorkerAlias::Start(dir);
  w.SetUpAlias(ZANTHERA_BINARY);
  const std::string workspace = w.Home() + "/workspace";

  const uint64_t total = mib << 20;
  std::vector<Project> projects = {{"one-file", dir + "/one-file"}, {"many", dir + "/many"}, {"small", dir + "/small"}};
  std::filesystem::create_directories(projects[0].path);
  benchworker::WriteRandomFile(projects[0].path + "/data.bin", total);
  for (int d = 0; d < 100; ++d) {
    const std::string sub = projects[1].path + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < kManyFiles / 100; ++f) {
      benchworker::WriteRandomFile(sub + "/f" + std::to_string(f) + ".txt", total / kManyFiles);
    }
  }
  std::filesystem::create_directories(projects[2].path);
  benchworker::WriteRandomFile(projects[2].path + "/data.bin", total / 16);
  for (auto& p : projects) std::tie(p.files, p.bytes) = Count(p.path);

  std::printf("push_bench: load average %s before the runs\n", benchworker::LoadAverage().c_str());
  long small_rss = 0;
  for (const auto& p : projects) {
    const bool peer = p.label != "small";
    const std::string ours_dest = workspace + "/ours-" + p.label;
    benchworker::TimeShell("sync");
    auto ours = benchworker::RunMeasured(
        {ZANTHERA_BINARY, "push", p.path, "--yes", "--name", "ours-" + p.label, "--state", w.state});
    if (ours.status != 0) Die("zanthera push failed (" + std::to_string(ours.status) + "): " + ours.err);
    if (Count(ours_dest) != std::make_pair(p.files, p.bytes)) Die("the pushed project differs from " + p.path);
    std::filesystem::remove_all(ours_dest);
    if (!peer) {
      small_rss = ours.peak_rss_kib;
      std::printf("%-9s %5llu files %6.0f MiB: zanthera push %6.2f s (%6.1f MB/s), peak RSS %.1f MiB\n",
                  p.label.c_str(), static_cast<unsigned long long>(p.files), static_cast<double>(p.bytes) / (1 << 20),
                  ours.seconds, benchworker::MBps(p.bytes, ours.seconds),
                  static_cast<double>(ours.peak_rss_kib) / 1024);
      continue;
    }
    const std::string peer_dest = "workspace/peer-" + p.label;
    benchworker::TimeShell("sync");
    double tar_s =
        benchworker::TimeShell("cd '" + p.path + "' && tar -cf - . | ssh -o BatchMode=yes zanthera 'mkdir -p " +
                               peer_dest + " && tar -xf - -C " + peer_dest + "'");
    if (Count(w.Home() + "/" + peer_dest) != std::make_pair(p.files, p.bytes)) Die("tar | ssh lost files");
    std::filesystem::remove_all(w.Home() + "/" + peer_dest);
    std::printf(
        "%-9s %5llu files %6.0f MiB: zanthera push %6.2f s (%6.1f MB/s), tar | ssh %6.2f s (%6.1f MB/s), ratio %.2f "
        "(target >= 0.90); peak RSS %.1f MiB (target < 30 MiB)\n",
        p.label.c_str(), static_cast<unsigned long long>(p.files), static_cast<double>(p.bytes) / (1 << 20),
        ours.seconds, benchworker::MBps(p.bytes, ours.seconds), tar_s, benchworker::MBps(p.bytes, tar_s),
        tar_s / ours.seconds, static_cast<double>(ours.peak_rss_kib) / 1024);
  }
  std::printf("small project's peak RSS %.1f MiB (flat in size when the large ones match it)\n",
              static_cast<double>(small_rss) / 1024);
  std::printf("push_bench: load average %s after the runs\n", benchworker::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zanthera::benchworker::Main([&] { return Run(argc, argv); });
}

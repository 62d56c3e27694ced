// push_bench: `zanthera push --yes` of a project through a real sshd and the
// managed alias, against `tar -cf - . | ssh -o BatchMode=yes zanthera
// 'tar -xf - -C …'` and `rsync -a -e 'ssh -o BatchMode=yes' ./ zanthera:…`
// of the same project through the same server, in rounds that run each once
// in turn, with the peak resident memory of our process:
//
//   push_bench [--dir /var/tmp] [--mib 1024] [--rounds 3]
//
//   one-file  one file of --mib MiB
//   many      10,000 files of --mib MiB together
//   small20k  20,000 files of 0 to 8 KiB (80 MiB in all), in 200 directories
//   small     one file of --mib/16 MiB, ours only: the memory figure beside
//             the large ones shows whether it grows with the project
//
// Prints each one's min/median/max time over the rounds, the ratios of the
// medians (ours / tar's: 1.00 is as fast as tar and ssh, lower is faster;
// ours / rsync's) and our largest peak RSS (the process's VmHWM, sampled
// every 10 ms; ssh, our child, is not counted), with the load average.
// Needs root (namespaces); writes about 3 × --mib MiB under --dir and
// removes it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/worker_alias.h"

namespace {

using namespace zanthera;
using benchworker::Die;

constexpr int kManyFiles = 10000;
constexpr int kSmallFiles = 20000;
constexpr uint64_t kSmallMax = 8 << 10;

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

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string Show(const Spread& s) { return fmt::format("{:.2f}/{:.2f}/{:.2f} s", s.min, s.median, s.max); }

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string base = "/var/tmp";
  uint64_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: push_bench [--dir DIR] [--mib MIB] [--rounds N]\n");
      return 2;
    }
  }
  if (core::LookPath("rsync").empty()) Die("rsync is not installed");
  const benchworker::ScratchDir scratch(base, "za-push-bench");
  const std::string& dir = scratch.Path();

  auto w = benchworker::WorkerAlias::Start(dir);
  w.SetUpAlias(ZANTHERA_BINARY);
  const std::string workspace = w.Home() + "/workspace";

  const uint64_t total = mib << 20;
  std::vector<Project> projects = {{"one-file", dir + "/one-file"},
                                   {"many", dir + "/many"},
                                   {"small20k", dir + "/small20k"},
                                   {"small", dir + "/small"}};
  std::filesystem::create_directories(projects[0].path);
  benchworker::WriteRandomFile(projects[0].path + "/data.bin", total);
  for (int d = 0; d < 100; ++d) {
    const std::string sub = projects[1].path + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < kManyFiles / 100; ++f) {
      benchworker::WriteRandomFile(sub + "/f" + std::to_string(f) + ".txt", total / kManyFiles);
    }
  }
  std::mt19937_64 sizes(7);
  for (int d = 0; d < 200; ++d) {
    const std::string sub = projects[2].path + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < kSmallFiles / 200; ++f) {
      benchworker::WriteRandomFile(sub + "/f" + std::to_string(f) + ".txt", sizes() % kSmallMax);
    }
  }
  std::filesystem::create_directories(projects[3].path);
  benchworker::WriteRandomFile(projects[3].path + "/data.bin", total / 16);
  for (auto& p : projects) std::tie(p.files, p.bytes) = Count(p.path);

  std::printf("push_bench: %d rounds; load average %s before the runs\n", rounds, benchworker::LoadAverage().c_str());
  int serial = 0;
  auto ours = [&](const Project& p) {
    const std::string name = "ours-" + p.label + "-" + std::to_string(++serial);
    benchworker::TimeShell("sync");
    auto m = benchworker::RunMeasured({ZANTHERA_BINARY, "push", p.path, "--yes", "--name", name, "--state", w.state});
    if (m.status != 0) Die("zanthera push failed (" + std::to_string(m.status) + "): " + m.err);
    if (Count(workspace + "/" + name) != std::make_pair(p.files, p.bytes))
      Die("the pushed project differs from " + p.path);
    std::filesystem::remove_all(workspace + "/" + name);
    return m;
  };
  // A peer's shell line for a destination under the Worker's home.
  auto peer = [&](const Project& p, const std::string& label,
                  const std::function<std::string(const std::string&)>& line) {
    const std::string dest = "workspace/peer-" + label + "-" + p.label;
    benchworker::TimeShell("sync");
    const double s = benchworker::TimeShell(line(dest));
    if (Count(w.Home() + "/" + dest) != std::make_pair(p.files, p.bytes)) Die(label + " lost files");
    std::filesystem::remove_all(w.Home() + "/" + dest);
    return s;
  };
  auto tar = [&](const Project& p) {
    return peer(p, "tar", [&](const std::string& dest) {
      return "cd '" + p.path + "' && tar -cf - . | ssh -o BatchMode=yes zanthera 'mkdir -p " + dest +
             " && tar -xf - -C " + dest + "'";
    });
  };
  auto rsync = [&](const Project& p) {
    return peer(p, "rsync", [&](const std::string& dest) {
      return "cd '" + p.path + "' && rsync -a -e 'ssh -o BatchMode=yes' ./ zanthera:" + dest + "/";
    });
  };

  for (const auto& p : projects) {
    if (p.label == "small") {
      auto m = ours(p);
      std::printf(
          "%-9s %5llu files %6.0f MiB: zanthera push %6.2f s, peak RSS %.1f MiB (flat in size when the "
          "large ones match it)\n",
          p.label.c_str(), static_cast<unsigned long long>(p.files), static_cast<double>(p.bytes) / (1 << 20),
          m.seconds, static_cast<double>(m.peak_rss_kib) / 1024);
      continue;
    }
    std::vector<double> o, t, r;
    long rss = 0;
    for (int i = 0; i < rounds; ++i) {
      auto m = ours(p);
      o.push_back(m.seconds);
      rss = std::max(rss, m.peak_rss_kib);
      t.push_back(tar(p));
      r.push_back(rsync(p));
    }
    const Spread so = Of(o), st = Of(t), sr = Of(r);
    std::printf(
        "%-9s %5llu files %6.0f MiB (min/median/max): zanthera push %s (%.1f MB/s), tar | ssh %s (%.1f MB/s), "
        "rsync %s (%.1f MB/s); push/tar %.2f, push/rsync %.2f (medians); peak RSS %.1f MiB\n",
        p.label.c_str(), static_cast<unsigned long long>(p.files), static_cast<double>(p.bytes) / (1 << 20),
        Show(so).c_str(), benchworker::MBps(p.bytes, so.median), Show(st).c_str(),
        benchworker::MBps(p.bytes, st.median), Show(sr).c_str(), benchworker::MBps(p.bytes, sr.median),
        so.median / st.median, so.median / sr.median, static_cast<double>(rss) / 1024);
  }
  std::printf("push_bench: load average %s after the runs\n", benchworker::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zanthera::benchworker::Main([&] { return Run(argc, argv); });
}

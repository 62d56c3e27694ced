// redaction_bench: what the diagnostic snapshot pays to redact and window
// its logs.
//
//   redaction_bench [--runs 15] [--dir /var/tmp]
//
// Two figures, each against a peer measured in the same run:
//   scrub   Scrub of a 250 KiB mixed log (plain and JSON lines with public
//           and private addresses, e-mail addresses, URLs, host names,
//           tokens and keys), against `perl -pe` applying only the URL,
//           e-mail and IPv4 passes to the same file (perl's start-up
//           included; it does three of Scrub's fifteen passes);
//   window  FileWindow (24 hours, 32 KiB) of a 1 GiB log, against
//           `tail -c 1048576` of the same file to /dev/null; also the peak
//           resident memory FileWindow adds. The file is sparse up to its
//           last 64 MiB of real log lines: neither side reads more than the
//           last MiB. The memory figure is the peak of heap bytes in use
//           during one window, less those in use before it.
// It prints the median of each, the ratios, and the memory figure.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/process.h"
#include "core/timestamp.h"
#include "device/bundle/file_window.h"
#include "device/bundle/scrub.h"

// Heap bytes in use and their peak, counted by the global allocation
// functions below: the extra memory of a call is its peak less what was in
// use before it.
std::atomic<size_t> g_heap_in_use{0}, g_heap_peak{0};

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t now = g_heap_in_use.fetch_add(n) + n;
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void CountedFree(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_heap_in_use.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string MixedLog(size_t size) {
  const core::WallTime now = core::WallNow();
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    std::string stamp = core::FormatLogStamp(now - std::chrono::seconds(size - out.size()));
    switch (i % 8) {
      case 0:
        out += fmt::format("{} dial 203.0.113.{} via 10.0.{}.1 failed: connection refused\n", stamp, i % 250, i % 200);
        break;
      case 1:
        out += fmt::format(
            R"({{"ts_unix_ms":{},"level":"warn","component":"probe","event":"dial","message":"GET https://edge-{}.example.net/healthz elapsed={}ms"}})"
            "\n",
            core::UnixMillis(now), i, i % 900);
        break;
      case 2:
        out += fmt::format("{} login user{}@example.org token={:08x} ok\n", stamp, i, i * 2654435761u);
        break;
      case 3:
        out +=
            fmt::format("{} peer key yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3f{:04d}= endpoint [2001:db8::{:x}]:443\n",
                        stamp, i % 10000, i);
        break;
      case 4:
        out += fmt::format("{} wrote /home/alice/.zanthera/daemon-status.json ({} bytes) at 07:11:15\n", stamp, i);
        break;
      case 5:
        out +=
            fmt::format("{} route 100.64.{}.{} -> 192.168.1.{} via wg0 mtu 1420\n", stamp, i % 250, i % 200, i % 250);
        break;
      case 6:
        out += fmt::format("{} resolver answered cdn{}.provider.com A 198.51.100.{} ttl 300\n", stamp, i, i % 250);
        break;
      default:
        out += fmt::format("{} plain progress line number {} with nothing to redact in it at all\n", stamp, i);
    }
  }
  return out;
}

// Runs argv with standard output to /dev/null; its wall time.
double TimeCommand(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = Ms(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  std::string dir = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const std::string base = fmt::format("{}/redaction-bench-{}", dir, ::getpid());

  // Scrub against perl.
  const std::string log = MixedLog(250 << 10);
  const std::string log_path = base + ".log";
  std::ofstream(log_path, std::ios::binary) << log;
  const std::string perl_script =
      R"(s{https?://[^\s"'<>]+}{[redacted URL]}gi; s{\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b}{[redacted email]}gi; )"
      R"(s{\b((?:[0-9]{1,3}\.){2})[0-9]{1,3}(\.[0-9]{1,3})\b}{$1**$2}g;)";
  size_t out_size = clientbundle::Scrub(log).size();  // compiles the patterns
  std::vector<double> scrub_ms, perl_ms;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    out_size = clientbundle::Scrub(log).size();
    scrub_ms.push_back(Ms(Clock::now() - start));
    perl_ms.push_back(TimeCommand({"perl", "-pe", perl_script, log_path}));
  }
  double scrub = Median(scrub_ms), perl = Median(perl_ms);
  std::printf("scrub   %zu KiB -> %zu KiB: Scrub median %.2f ms, perl -pe (3 passes) median %.2f ms, ratio %.2f\n",
              log.size() >> 10, out_size >> 10, scrub, perl, scrub / perl);

  // FileWindow against tail on a 1 GiB file.
  const std::string big_path = base + "-big.log";
  {
    constexpr off_t kSize = off_t{1} << 30, kReal = off_t{64} << 20;
    int fd = ::open(big_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, kSize - kReal) != 0 || ::lseek(fd, 0, SEEK_END) < 0) return 1;
    std::string chunk = MixedLog(1 << 20);
    for (off_t written = 0; written < kReal; written += static_cast<off_t>(chunk.size())) {
      size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), kReal - written));
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return 1;
    }
    ::close(fd);
  }
  const core::WallTime now = core::WallNow();
  size_t window_size =
      clientbundle::FileWindow(big_path, now, std::chrono::hours(24), clientbundle::kWindowBudget).size();
  // Peak heap memory of one window beyond what the process holds now.
  size_t heap_before = g_heap_in_use.load();
  g_heap_peak = heap_before;
  window_size = clientbundle::FileWindow(big_path, now, std::chrono::hours(24), clientbundle::kWindowBudget).size();
  long extra_kib = static_cast<long>((g_heap_peak.load() - heap_before) >> 10);
  std::vector<double> window_ms, tail_ms;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    window_size = clientbundle::FileWindow(big_path, now, std::chrono::hours(24), clientbundle::kWindowBudget).size();
    window_ms.push_back(Ms(Clock::now() - start));
    tail_ms.push_back(TimeCommand({"tail", "-c", "1048576", big_path}));
  }
  double window = Median(window_ms), tail = Median(tail_ms);
  std::printf(
      "window  1 GiB -> %zu bytes: FileWindow median %.2f ms, tail -c 1048576 median %.2f ms, ratio %.2f; "
      "extra peak heap %ld KiB\n",
      window_size, window, tail, window / tail, extra_kib);
  ::unlink(log_path.c_str());
  ::unlink(big_path.c_str());
  return 0;
}

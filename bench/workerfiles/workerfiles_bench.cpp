// workerfiles_bench: three costs of the Worker file store, each against an
// independent program measured in the same run.
//
//   workerfiles_bench [--dir /var/tmp] [--skip-hash]
//
//   list   List of a folder of 10000 files, against
//          `find DIR -maxdepth 1 -printf '%f %s %T@\n'` (one run each);
//   hash   the commit of a 2 GiB upload (hash, same-file check, rename),
//          against `sha256sum` of the committed file;
//   pin    one PIN check (Authenticate with the right PIN: scrypt N=32768,
//          r=8), against python3's hashlib.scrypt of the same PIN and salt;
//          with the peak resident memory of a process doing one check,
//          against python3's doing one.
// The hash run writes 2 GiB under --dir and removes it afterwards.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/hex.h"
#include "core/process.h"
#include "worker/files/store.h"

extern char** environ;

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "workerfiles_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs argv and returns the wall time and peak resident memory (KiB) of the
// child; its output goes to /dev/null unless `out` is given.
struct Ran {
  double ms = 0;
  long max_rss_kib = 0;
  std::string out;
};
Ran RunMeasured(const std::vector<std::string>& argv, bool capture = false) {
  int p[2] = {-1, -1};
  if (capture && ::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string path = argv[0].find('/') == std::string::npos ? core::LookPath(argv[0]) : argv[0];
  if (path.empty()) Die(argv[0] + " is not installed");
  auto t0 = Clock::now();
  auto pid = core::SpawnProcess(
      core::SpawnSpec{.path = path, .argv = argv, .stdout_fd = capture ? p[1] : null_fd, .stderr_fd = null_fd});
  if (!pid) Die(pid.error().Message());
  Ran r;
  if (capture) {
    ::close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(*pid, &status, 0, &ru) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(argv[0] + " failed");
  }
  r.ms = Ms(Clock::now() - t0);
  r.max_rss_kib = ru.ru_maxrss;
  ::close(null_fd);
  return r;
}

std::unique_ptr<workerfiles::Store> OpenStore(const std::string& home) {
  auto s = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!s) Die(s.error().Message());
  return std::move(*s);
}

void BenchList(const std::string& home) {
  const std::string dir = home + "/many";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 10000; ++i) {
    int fd = ::open((dir + "/file-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) Die("create test files");
    ::close(fd);
  }
  auto store = OpenStore(home);
  (void)store->List("many", false);  // both runs find the directory in the cache
  (void)RunMeasured({"find", dir, "-maxdepth", "1", "-printf", "%f %s %T@\n"});
  auto t0 = Clock::now();
  auto l = store->List("many", false);
  double ours = Ms(Clock::now() - t0);
  if (!l || l->Entries.size() != 10000) Die("list failed");
  Ran find = RunMeasured({"find", dir, "-maxdepth", "1", "-printf", "%f %s %T@\n"});
  std::printf(
      "list   10000 entries: List %.1f ms, find -printf %.1f ms (process included), ratio %.2f; target <= 100 ms\n",
      ours, find.ms, ours / find.ms);
}

void BenchHash(const std::string& home) {
  constexpr int64_t kSize = int64_t{2} << 30;
  constexpr size_t kChunk = 4 << 20;
  auto store = OpenStore(home);
  // The content: one 4 MiB pattern repeated; its digest is computed here,
  // and sha256sum of the committed file must agree.
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (int64_t at = 0; at < kSize; at += kChunk) EVP_DigestUpdate(md, chunk.data(), kChunk);
  unsigned char d[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  const std::string digest = core::HexEncode(d);
  auto up = store->BeginUpload("big.bin", kSize, "", digest);
  if (!up) Die(up.error().Message());
  for (int64_t at = 0; at < kSize; at += kChunk) {
    size_t given = 0;
    auto w = store->WriteUpload(core::Background(), up->ID, at, [&](char* buf, size_t n) -> core::Result<size_t> {
      size_t k = std::min(n, kChunk - given);
      std::memcpy(buf, chunk.data() + given, k);
      given += k;
      return k;
    });
    if (!w) Die(w.error().Message());
  }
  auto t0 = Clock::now();
  auto c = store->CommitUpload(up->ID);
  double ours = Ms(Clock::now() - t0);
  if (!c || !c->Committed) Die(c ? "not committed" : c.error().Message());
  Ran sum = RunMeasured({"sha256sum", home + "/big.bin"}, true);
  if (sum.out.substr(0, 64) != digest) Die("sha256sum disagrees");
  std::printf(
      "hash   2 GiB commit: CommitUpload %.0f ms (%.0f MB/s), sha256sum %.0f ms (%.0f MB/s), speed ratio %.2f;"
      " target >= 0.9\n",
      ours, kSize / 1e3 / ours, sum.ms, kSize / 1e3 / sum.ms, sum.ms / ours);
  std::filesystem::remove(home + "/big.bin");
}

// This process's peak resident memory since its exec (VmHWM), in KiB.
long PeakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// One PIN check in a process of its own, for its peak memory.
int PinOnce(const std::string& home, const std::string& id, const std::string& pin) {
  auto store = OpenStore(home);
  const long before = PeakKiB();
  auto t0 = Clock::now();
  auto token = store->Authenticate(id, pin, "192.0.2.1");
  double ms = Ms(Clock::now() - t0);
  if (!token) Die(token.error().Message());
  const long peak = PeakKiB();
  // The verifier alone, as the check computes it.
  Clock::time_point t1 = Clock::now();
  auto v = workerfiles::detail::pinVerifier(pin, std::string(48, '0'));
  double scrypt_ms = Ms(Clock::now() - t1);
  if (!v) Die(v.error().Message());
  std::printf("%.1f %ld %ld %.1f\n", ms, peak, before, scrypt_ms);
  return 0;
}

void BenchPin(const std::string& home, const char* self) {
  auto store = OpenStore(home);
  const std::string f = home + "/shared.txt";
  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, "x", 1) != 1) Die("create shared file");
  ::close(fd);
  auto share = store->CreateShare(core::Background(), {"shared.txt"}, "bench", 1);
  if (!share) Die(share.error().Message());
  store.reset();
  Ran ours = RunMeasured({self, "--pin-once", home, share->Share.ID, share->PIN}, true);
  // The salt as the store keeps it, read back by sqlite3.
  Ran salt = RunMeasured({"sqlite3", home + "/.zanthera/files/files.db", "SELECT salt FROM shares"}, true);
  std::string s = salt.out.substr(0, 48);
  const char* kPeak =
      "def peak():\n"
      "  for l in open('/proc/self/status'):\n"
      "    if l.startswith('VmHWM:'): return int(l.split()[1])\n";
  Ran py = RunMeasured({"python3", "-c",
                        std::string("import hashlib,sys,time\n") + kPeak +
                            "t=time.perf_counter()\n"
                            "hashlib.scrypt(sys.argv[1].encode(), salt=sys.argv[2].encode(), n=32768, r=8, p=1,"
                            " maxmem=64*1024*1024, dklen=32)\n"
                            "print('%.1f %d' % ((time.perf_counter()-t)*1000, peak()))",
                        share->PIN, s},
                       true);
  Ran py_base =
      RunMeasured({"python3", "-c", std::string("import hashlib,sys,time\n") + kPeak + "print(peak())"}, true);
  double our_ms = 0, scrypt_ms = 0, py_ms = 0;
  long our_kib = 0, our_base_kib = 0, py_kib = 0, base_kib = std::atol(py_base.out.c_str());
  std::sscanf(ours.out.c_str(), "%lf %ld %ld %lf", &our_ms, &our_kib, &our_base_kib, &scrypt_ms);
  std::sscanf(py.out.c_str(), "%lf %ld", &py_ms, &py_kib);
  std::printf(
      "pin    one check: scrypt %.1f ms (Authenticate with its two transactions %.1f ms), python3"
      " hashlib.scrypt %.1f ms, ratio %.2f; peak memory: ours %.1f MiB (%.1f MiB before the check),"
      " python3 %.1f MiB (%.1f MiB without the call); target <= 150 ms, <= 40 MiB\n",
      scrypt_ms, our_ms, py_ms, scrypt_ms / py_ms, our_kib / 1024.0, our_base_kib / 1024.0, py_kib / 1024.0,
      base_kib / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--pin-once") == 0) return PinOnce(argv[2], argv[3], argv[4]);
  std::string base = "/var/tmp";
  bool skip_hash = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
      base = argv[++i];
    else if (std::strcmp(argv[i], "--skip-hash") == 0)
      skip_hash = true;
    else
      Die(std::string("unknown argument ") + argv[i]);
  }
  std::string tmpl = base + "/za-wfbench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string home = tmpl;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  BenchList(home);
  if (!skip_hash) BenchHash(home);
  BenchPin(home, self.c_str());
  std::filesystem::remove_all(home);
  return 0;
}

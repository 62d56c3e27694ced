// clientfiles_bench: moving files through the private file API, each against
// an independent program moving the same bytes in the same run:
//
//   clientfiles_bench [--dir /var/tmp] [--local-mib 2048] [--remote-mib 1024] [--reuse]
//
//   patch   an upload of --local-mib MiB in 4 MiB PATCH requests over the
//           in-process socket pair (Local), two outstanding as the transfer
//           job sends them, against `cat FILE > COPY`; with
//           this process's memory growth over the upload; beside it, for
//           reference, `dd bs=4M oflag=dsync`: the store syncs each chunk
//   read    a read of the same file over Local to its end, against
//           `cat FILE > /dev/null`; with the growth and this process's peak,
//           and the peak resident size of the same read in a process that
//           does nothing else (this program again, with --read-alone)
//   remote  a Read over Remote (its own SSH connection) of a file of
//           --remote-mib MiB that `ssh zanthera 'cat > f' < FILE` wrote,
//           against `ssh zanthera cat f`
//   job     a Local→Remote transfer job of one --remote-mib MiB file through
//           a real sshd running "za files transport" (the whole job: the
//           source hashed, the upload, the Worker's commit; its own SSH
//           connection), against that `ssh zanthera 'cat > f' < FILE`;
//           with --reuse, the file is then read back over the job's
//           connection
//
// Ratios are throughputs, ours over the peer's (1.0: as fast). Memory growth
// is this process's VmHWM at the end over its VmRSS at the start, the high
// water mark reset first (/proc/self/clear_refs). Needs root (namespaces);
// writes about 2 × --local-mib + 3 × --remote-mib MiB under --dir and
// removes it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/support/worker_alias.h"
#include "core/hex.h"
#include "device/files/client.h"
#include "device/files/jobs.h"
#include "worker/files/store.h"

namespace {

using namespace zanthera;
using benchworker::Die;

constexpr size_t kPiece = 4 << 20;  // the largest PATCH the API takes

std::string SHA256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  unsigned char out[32];
  EVP_DigestFinal_ex(md, out, nullptr);
  EVP_MD_CTX_free(md);
  ::close(fd);
  return core::HexEncode(std::span<const unsigned char>(out, sizeof out));
}

long StatusKiB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  const size_t len = std::strlen(field);
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0) kib = std::atol(line + len);
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

// Resets this process's VmHWM to its VmRSS and returns that.
long ResetPeak() {
  benchworker::WriteText("/proc/self/clear_refs", "5");
  return StatusKiB("VmRSS:");
}

double Seconds(benchworker::BenchClock::time_point t0) {
  return std::chrono::duration<double>(benchworker::BenchClock::now() - t0).count();
}

// Reads a reply to its end; returns the bytes.
uint64_t Drain(clientfiles::Reply& r) {
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) Die("read after " + std::to_string(total) + " bytes: " + n.error().Message());
    if (*n == 0) break;
    total += *n;
  }
  r.Close();
  return total;
}

void Report(const char* what, uint64_t bytes, double ours, const char* peer_name, double peer, double target_ratio,
            double target_mbps) {
  std::printf("%-6s %5.0f MiB: ours %6.2f s (%7.1f MB/s), %s %6.2f s (%7.1f MB/s), ratio %.2f", what,
              static_cast<double>(bytes) / (1 << 20), ours, benchworker::MBps(bytes, ours), peer_name, peer,
              benchworker::MBps(bytes, peer), peer / ours);
  if (target_ratio > 0) std::printf(" (target >= %.2f)", target_ratio);
  if (target_mbps > 0) std::printf(", target >= %.0f MB/s", target_mbps);
  std::printf("\n");
}

}  // namespace

namespace {

// `--read-alone HOME NAME BYTES`: reads NAME of the store on HOME over Local
// to its end in a process that does nothing else, so that its resident size
// is the read's. Exits 1 when the bytes do not come to BYTES.
int ReadAlone(const std::string& home, const std::string& name, uint64_t bytes) {
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) Die(store.error().Message());
  auto local = clientfiles::Local(core::Background(), **store);
  auto r = local->Read(core::Background(), name, "", 0);
  if (!r) Die("read: " + r.error().Message());
  const uint64_t got = Drain(**r);
  local->Close();
  return got == bytes ? 0 : 1;
}

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::strcmp(argv[1], "--read-alone") == 0) {
    return ReadAlone(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  }
  std::string base = "/var/tmp";
  uint64_t local_mib = 2048, remote_mib = 1024;
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--local-mib") == 0 && i + 1 < argc) {
      local_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--reuse") == 0) {
      reuse = true;
    } else if (std::strcmp(argv[i], "--remote-mib") == 0 && i + 1 < argc) {
      remote_mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: clientfiles_bench [--dir DIR] [--local-mib MIB] [--remote-mib MIB] [--reuse]\n");
      return 2;
    }
  }
  const benchworker::ScratchDir scratch(base, "za-files-bench");
  const std::string& dir = scratch.Path();

  // The Worker user's `za` serves the API on its standard streams.
  auto w = benchworker::WorkerAlias::Start(
      dir, {{"za", std::string("if [ \"$1 $2\" = 'files transport' ]; then exec ") + WORKERFILES_STDIO_SERVE +
                       " \"$HOME\"; fi\necho \"unknown command $*\" >&2\nexit 2"}});
  w.SetUpAlias(ZANTHERA_BINARY);

  const std::string home = dir + "/device";
  std::filesystem::create_directories(home);
  const uint64_t local_bytes = local_mib << 20, remote_bytes = remote_mib << 20;
  const std::string big = home + "/local.bin", remote_src = home + "/remote.bin";
  benchworker::WriteRandomFile(big, local_bytes);
  benchworker::WriteRandomFile(remote_src, remote_bytes);
  const std::string sha = SHA256File(big);
  auto store = workerfiles::Store::Open(home, home + "/.zanthera/files");
  if (!store) Die(store.error().Message());
  auto local = clientfiles::Local(core::Background(), **store);
  const core::Context& ctx = core::Background();
  std::printf("clientfiles_bench: load average %s before the runs\n", benchworker::LoadAverage().c_str());

  {  // patch
    core::ordered_json begin = {{"Path", "patched.bin"}, {"Size", local_bytes}, {"Version", ""}, {"SHA256", sha}};
    core::ordered_json out;
    if (auto r = local->JSON(ctx, "POST", "/v1/uploads", &begin, &out); !r) Die("begin upload: " + r.error().Message());
    auto up = clientfiles::DecodeUpload(out);
    if (!up) Die(up.error().Message());
    int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(kPiece);
    benchworker::TimeShell("sync");
    const long rss0 = ResetPeak();
    auto t0 = benchworker::BenchClock::now();
    // Two pieces outstanding, each at the end of the one before, as the
    // transfer job sends them: a piece's body is in the connection once
    // Send returns, so the buffer takes the next one at once.
    auto pipe = local->Pipelined(ctx);
    if (!pipe) Die("pipeline: " + pipe.error().Message());
    size_t outstanding = 0;
    auto receive = [&] {
      auto reply = (*pipe)->Receive();
      if (!reply) Die("PATCH: " + reply.error().Message());
      Drain(**reply);
      --outstanding;
    };
    for (uint64_t off = 0; off < local_bytes; off += kPiece) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, local_bytes - off));
      if (::pread(fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) Die("pread");
      size_t sent = 0;
      clientfiles::Body piece{.read = [&](std::span<char> dst) -> core::Result<size_t> {
                                size_t k = std::min(dst.size(), n - sent);
                                std::memcpy(dst.data(), buf.data() + sent, k);
                                sent += k;
                                return k;
                              },
                              .length = static_cast<int64_t>(n)};
      if (auto r = (*pipe)->Send("PATCH", "/v1/uploads/" + up->ID, std::move(piece),
                                 {{"Upload-Offset", std::to_string(off)}});
          !r) {
        Die("PATCH: " + r.error().Message());
      }
      ++outstanding;
      if (outstanding == 2 || off == 0) receive();  // the first piece alone, as the job sends it
    }
    while (outstanding > 0) receive();
    (*pipe)->Close();
    const double ours = Seconds(t0);
    const long growth = StatusKiB("VmHWM:") - rss0;
    ::close(fd);
    auto staged = (*store)->Upload(up->ID);
    if (!staged || static_cast<uint64_t>(staged->Offset) != local_bytes) Die("the upload did not reach its size");
    (void)(*store)->CancelUpload(up->ID);
    benchworker::TimeShell("sync");
    const double cat = benchworker::TimeShell("cat '" + big + "' > '" + home + "/cat-copy.bin'");
    std::filesystem::remove(home + "/cat-copy.bin");
    // Not the baseline: the disk's own bound for a store that syncs every
    // chunk before it records the offset, as ours does.
    benchworker::TimeShell("sync");
    const double dd =
        benchworker::TimeShell("dd if='" + big + "' of='" + home + "/dd-copy.bin' bs=4M oflag=dsync status=none");
    std::filesystem::remove(home + "/dd-copy.bin");
    Report("patch", local_bytes, ours, "cat > copy", cat, 0, 300);
    std::printf("       the disk's synced 4 MiB writes (dd bs=4M oflag=dsync): %.1f MB/s\n",
                benchworker::MBps(local_bytes, dd));
    std::printf("       memory growth over the upload %.1f MiB (target < 8 MiB)\n", static_cast<double>(growth) / 1024);
  }
  {  // read
    benchworker::TimeShell("sync");
    const long rss0 = ResetPeak();
    auto t0 = benchworker::BenchClock::now();
    auto r = local->Read(ctx, "local.bin", "", 0);
    if (!r) Die("read: " + r.error().Message());
    if (Drain(**r) != local_bytes) Die("the read came short");
    const double ours = Seconds(t0);
    const long peak = StatusKiB("VmHWM:");
    const double cat = benchworker::TimeShell("cat '" + big + "' > /dev/null");
    Report("read", local_bytes, ours, "cat > /dev/null", cat, 0, 0);
    std::printf("       memory growth over the read %.1f MiB; this process's peak %.1f MiB\n",
                static_cast<double>(peak - rss0) / 1024, static_cast<double>(peak) / 1024);
    // The same read in a process of its own, which is what a user runs.
    const benchworker::Measured alone =
        benchworker::RunMeasured({"/proc/self/exe", "--read-alone", home, "local.bin", std::to_string(local_bytes)});
    if (alone.status != 0) Die("the read in a process of its own failed: " + alone.err);
    std::printf("       the read in a process of its own: %.2f s, peak RSS %.1f MiB (target < 16 MiB)\n", alone.seconds,
                static_cast<double>(alone.peak_rss_kib) / 1024);
  }
  local->Close();
  std::filesystem::remove(big);

  const clientssh::Target target{"wkr_01BENCH", workersshd::kWorkerIP, w.state + "/id_ed25519", w.worker->Pin()};
  // Each phase on a client of its own: one SSH connection each.
  auto connect = [&] {
    auto remote = clientfiles::Remote(ctx, target);
    if (!remote) Die("Remote: " + remote.error().Message());
    return std::move(*remote);
  };
  {  // remote read, of the file ssh wrote
    benchworker::TimeShell("sync");
    const double ssh_up =
        benchworker::TimeShell("ssh -o BatchMode=yes zanthera 'cat > peer.bin' < '" + remote_src + "'");
    if (std::filesystem::file_size(w.Home() + "/peer.bin") != remote_bytes) Die("ssh cat lost bytes");
    auto remote = connect();
    auto t0 = benchworker::BenchClock::now();
    auto r = remote->Read(ctx, "peer.bin", "", 0);
    if (!r) Die("remote read: " + r.error().Message());
    if (Drain(**r) != remote_bytes) Die("the remote read came short");
    const double ours = Seconds(t0);
    remote->Close();
    const double ssh = benchworker::TimeShell("ssh -o BatchMode=yes zanthera cat peer.bin > /dev/null");
    Report("remote", remote_bytes, ours, "ssh cat f", ssh, 0.8, 50);
    std::filesystem::remove(w.Home() + "/peer.bin");
    {  // job
      auto jobs = clientfiles::OpenJobs(w.state + "/files");
      if (!jobs) Die(jobs.error().Message());
      auto src = clientfiles::Local(ctx, **store);
      auto job = (*jobs)->Create(ctx, *src, "wkr_01BENCH", "upload", {"remote.bin"}, ".", "replace");
      if (!job) Die("create the job: " + job.error().Message());
      auto dest = connect();
      benchworker::TimeShell("sync");
      auto t1 = benchworker::BenchClock::now();
      if (auto j = (*jobs)->Run(ctx, job->ID, "wkr_01BENCH", *src, *dest); !j) Die("job: " + j.error().Message());
      const double job_s = Seconds(t1);
      if (reuse) {
        // The job's file read back over the job's own connection.
        auto t2 = benchworker::BenchClock::now();
        auto back = dest->Read(ctx, "remote.bin", "", 0);
        if (!back) Die("read back: " + back.error().Message());
        if (Drain(**back) != remote_bytes) Die("the read back came short");
        std::printf("read back over the job's connection: %.2f s\n", Seconds(t2));
      }
      src->Close();
      dest->Close();
      if (std::filesystem::file_size(w.Home() + "/remote.bin") != remote_bytes) Die("the job's file differs");
      Report("job", remote_bytes, job_s, "ssh 'cat > f' < f", ssh_up, 0.8, 50);
    }
  }
  std::printf("clientfiles_bench: load average %s after the runs\n", benchworker::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zanthera::benchworker::Main([&] { return Run(argc, argv); });
}

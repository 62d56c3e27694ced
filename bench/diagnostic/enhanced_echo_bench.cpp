// enhanced_echo_bench: loss and send-tick jitter of the enhanced echo test
// at its heaviest plan, against iperf3 -u at the same rate and size, in one
// run.
//
//   enhanced_echo_bench [SECONDS]     (seconds per carrier, default 30)
//
// Ours: RunEnhancedDiagnosticCandidate with 512 packets/s of 2,048 bytes
// over each carrier the client can run (ShadowTLS, AnyTLS, Hysteria2 plain
// and with Salamander) through the project's test servers, whose echoes
// record each packet's sequence number and send stamp (offset 16). Loss is
// 100 - delivery_pct; tick jitter is how far the interval between two
// consecutive packets' send stamps is from 1/512 s, its 99th percentile.
// Peer: iperf3 -u -b 8388608 -l 2048 for as long, on the same loopback;
// iperf3 reports its loss and its RFC 3550 mean jitter (receive side).
// Targets: loss at most 0.1 %, tick jitter p99 under 5 ms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/tunnel/diagnostic/enhanced_echo.h"
#include "device/tunnel/diagnostic/enhanced_run.h"
#include "testing/anytls/anytls_server.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/hysteria2/server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"
#include "testing/support/temp_dir.h"

using namespace std::chrono_literals;
namespace zc = zanthera::zantheraclient;
namespace core = zanthera::core;
namespace net = zanthera::net;

namespace {

// 512 packets of 2048 bytes are 8,388,608 bits a second, the rate Iperf derives from these same
// constants, so both sides change together.
constexpr uint32_t kRate = 512;
constexpr uint32_t kBytes = 2048;
constexpr char kPassword[] = "bench-password";

// Big-endian read: 00 00 02 00 gives 512. The casts come before the shifts because a byte of 0x80
// or more shifted by 24 would not fit a signed int.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t Get64(const uint8_t* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }

// The send stamps of the packets an echo saw, by sequence number.
struct Stamps {
  // The echo threads record while main reads and clears, so every access to the map takes this
  // lock.
  std::mutex mu;
  // Ordered by sequence number, so packets that arrive out of order still sit next to their
  // neighbours in JitterP99.
  std::map<uint32_t, uint64_t> sent_ns;
  void Record(const uint8_t* p, size_t n) {
    // The sequence number is at offset 8 and the eight-byte stamp ends at offset 24. Anything
    // shorter is left unrecorded, though the callers still echo it.
    if (n < 24) return;
    std::lock_guard l(mu);
    // emplace keeps the first stamp when a sequence number comes twice.
    sent_ns.emplace(Get32(p + 8), Get64(p + 16));
  }
  // The 99th percentile of |interval - 1/rate| between consecutive
  // sequence numbers, in milliseconds.
  double JitterP99() {
    std::lock_guard l(mu);
    std::vector<double> dev;
    // 1e9 / 512 is 1,953,125 ns. An interval of 2,453,125 ns therefore counts as a deviation of
    // 0.5 ms, and so does one of 1,453,125 ns.
    const double ideal = 1e9 / kRate;
    for (auto it = sent_ns.begin(), prev = it; it != sent_ns.end(); prev = it++) {
      // The first entry has no predecessor, and a pair across a missing number is skipped so that
      // loss does not show up as jitter. Of 4, 5 and 7 only the step from 4 to 5 counts.
      if (it == sent_ns.begin() || it->first != prev->first + 1) continue;
      dev.push_back(std::abs(double(it->second - prev->second) - ideal) / 1e6);
    }
    if (dev.empty()) return 0;
    std::sort(dev.begin(), dev.end());
    // Thirty seconds without loss give 15,360 packets and 15,359 intervals, so the index is
    // 15,205. The result is 0 when no two consecutive numbers were seen.
    return dev[std::min(dev.size() - 1, size_t(double(dev.size()) * 0.99))];
  }
  void Clear() {
    std::lock_guard l(mu);
    sent_ns.clear();
  }
};

// Binds to port 0 so the kernel chooses, and returns that port in host byte order. The caller owns
// the descriptor; a failure ends the program, so callers need no check.
int LoopbackSocket(int type, uint16_t* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("echo socket");
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A stream read may return less than asked, so it repeats until n bytes are in. End of stream and
// errors both give false, which ends the connection's thread.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Echoes stream frames, recording their stamps.
struct FrameEcho {
  Stamps& stamps;
  // Must stay declared before fd. Members are initialised in declaration order, and LoopbackSocket
  // writes the port while fd is being initialised; declared later, the = 0 would overwrite it.
  uint16_t port = 0;
  int fd;
  std::thread accept;
  std::vector<std::thread> conns;
  std::vector<int> fds;
  std::mutex mu;
  explicit FrameEcho(Stamps& s) : stamps(s), fd(LoopbackSocket(SOCK_STREAM, &port)) {
    // Started in the constructor body, when the members the thread uses already exist.
    accept = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu);
        fds.push_back(c);
        conns.emplace_back([this, c] {
          // Two length bytes plus the largest length they can express, so no frame can overrun the
          // buffer.
          std::vector<uint8_t> f(2 + 65535);
          for (;;) {
            if (!ReadAll(c, f.data(), 2)) return;
            // The length is big-endian and excludes its own two bytes: 08 00 announces 2048 bytes
            // of payload.
            const size_t n = (size_t(f[0]) << 8) | f[1];
            if (!ReadAll(c, f.data() + 2, n)) return;
            stamps.Record(f.data() + 2, n);
            if (::send(c, f.data(), n + 2, MSG_NOSIGNAL) != ssize_t(n + 2)) return;
          }
        });
      }
    });
  }
  // The order is what makes shutdown end cleanly. Shutting the listener down wakes accept4, and
  // joining that thread means fds and conns no longer grow. Shutting the connections down then
  // wakes their blocked reads. Descriptors are closed only after the joins, so no thread can touch
  // a number the system has reused.
  ~FrameEcho() {
    ::shutdown(fd, SHUT_RDWR);
    accept.join();
    for (int c : fds) ::shutdown(c, SHUT_RDWR);
    for (auto& t : conns) t.join();
    for (int c : fds) ::close(c);
    ::close(fd);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port); }
};

// Echoes datagrams, recording their stamps.
struct DatagramEcho {
  Stamps& stamps;
  uint16_t port = 0;
  int fd;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit DatagramEcho(Stamps& s) : stamps(s), fd(LoopbackSocket(SOCK_DGRAM, &port)) {
    // A 200 ms receive timeout lets the loop look at stop even when no datagram arrives; without
    // it the destructor's join could wait forever.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Covers the timeout, other receive errors and empty datagrams alike: back to the check of
        // stop.
        if (n <= 0) continue;
        stamps.Record(buf.data(), size_t(n));
        (void)::sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~DatagramEcho() {
    stop = true;
    t.join();
    ::close(fd);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port); }
};

// Unwraps a setup result or ends the program with the reason, so the code after it can use the
// value directly.
template <class T>
T Must(core::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct IperfFigures {
  // -1 stands for no figure: it stays when iperf3 fails or its report lacks the field, and is
  // printed as it is.
  double loss_pct = -1, jitter_ms = -1;
};

IperfFigures Iperf(int seconds) {
  // The socket is opened only to learn a free port and closed again so that the iperf3 server can
  // take it.
  uint16_t port = 0;
  ::close(LoopbackSocket(SOCK_STREAM, &port));
  auto server =
      Must(core::SpawnProcess({.path = core::LookPath("iperf3"),
                               .argv = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)}}),
           "iperf3 server");
  // The server gives no sign here that it is ready, so the client waits a fixed half second.
  std::this_thread::sleep_for(500ms);
  // Only standard output is kept, because anything else mixed in would break the JSON parse below.
  auto out = core::RunCombinedOutput(
      core::Background(), core::Command{.argv = {"iperf3", "-u", "-c", "127.0.0.1", "-p", std::to_string(port), "-b",
                                                 std::to_string(kRate * kBytes * 8), "-l", std::to_string(kBytes), "-t",
                                                 std::to_string(seconds), "-J"},
                                        .stdout_only = true});
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  IperfFigures f;
  if (!out) {
    std::fprintf(stderr, "iperf3: %s\n", out.error().Message().c_str());
    return f;
  }
  // With exceptions off, bad input gives a discarded value instead of a throw. In a report without
  // "end", j["end"] inserts a null, for which contains is false, so that case also returns the -1
  // figures.
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || !j["end"].contains("sum")) return f;
  f.loss_pct = j["end"]["sum"].value("lost_percent", -1.0);
  f.jitter_ms = j["end"]["sum"].value("jitter_ms", -1.0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // At least one second; an argument that is not a number also becomes 1.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (core::LookPath("iperf3").empty() || core::LookPath("openssl").empty()) {
    std::fprintf(stderr, "needs iperf3 and openssl\n");
    return 1;
  }
  // Locals are destroyed in reverse order, so the servers declared below go first, then the echoes
  // they relay to, then the stamps, and the directory with the certificates last.
  zanthera::testsupport::TempDir dir;
  Stamps stamps;
  FrameEcho frames(stamps);
  DatagramEcho datagrams(stamps);

  const auto pki = zanthera::fakecontrol::GenerateTestPKI();
  zanthera::fakecontrol::WriteTestFile(dir / "t.pem", pki.server_cert_pem);
  zanthera::fakecontrol::WriteTestFile(dir / "t.key", pki.server_key_pem);
  auto target = Must(
      zanthera::shadowtls::OpensslServer::Start({.cert = dir / "t.pem", .key = dir / "t.key", .extra = {"-tls1_3"}}),
      "openssl s_server");
  // The route key must equal the RouteTicket set in the run below; it leads to the frame echo.
  auto stls =
      Must(zanthera::shadowtls::ShadowTLSServer::Start(
               {.handshake_target = target->Addr(), .password = kPassword, .routes = {{"ticket", frames.Addr()}}}),
           "shadowtls server");
  auto anytls =
      Must(zanthera::anytlsserver::AnyTLSServer::Start({.Relay = frames.Addr(), .Password = kPassword}), "anytls");
  if (!zanthera::hy2test::MakeTestCA(dir.Path(), "ca") || !zanthera::hy2test::MakeTestServerCert(dir.Path(), "ca")) {
    std::fprintf(stderr, "test certificates (openssl)\n");
    return 1;
  }
  auto hy2 = Must(zanthera::hy2test::Server::Start({.cert_file = dir / "server.pem",
                                                    .key_file = dir / "server.key",
                                                    .password = kPassword,
                                                    .routes = {{"r.zaq", datagrams.Addr()}}}),
                  "hysteria2 server");
  auto hy2s = Must(zanthera::hy2test::Server::Start({.cert_file = dir / "server.pem",
                                                     .key_file = dir / "server.key",
                                                     .password = kPassword,
                                                     .salamander = "bench-obfs",
                                                     .routes = {{"r.zaq", datagrams.Addr()}}}),
                   "hysteria2 server (Salamander)");

  std::printf("enhanced echo: %u packets/s of %u bytes for %d s per carrier, loopback (shared machine: noisy)\n", kRate,
              kBytes, seconds);
  for (const auto& profile : zc::SupportedEnhancedDiagnosticProfileIDs()) {
    zc::EnhancedCandidateRun run{.ProfileID = profile,
                                 .CarrierPassword = kPassword,
                                 .RouteTicket = "ticket",
                                 .Duration = std::chrono::seconds(seconds),
                                 .PacketBytes = kBytes,
                                 .PacketsPerSecond = kRate,
                                 .LogicalFlows = 32};
    // The profile name picks server, transport and trust root. The last branch takes every name
    // not matched before it, so a new profile that is not ShadowTLS needs a branch of its own.
    if (profile.starts_with("hy2")) {
      const bool obfs = profile == "hy2-salamander-v1";
      run.Transport = zanthera::carrierprofile::Transport::kWGQUIC;
      run.Server = (obfs ? hy2s : hy2)->Addr();
      run.ServerName = "hy2.test";
      run.SalamanderPassword = obfs ? "bench-obfs" : "";
      // Replaces the "ticket" set above, since the Hysteria2 servers route by this name.
      run.RouteTicket = "r.zaq";
      run.QUICTLSConfig = zc::WGQUICTLSConfig{.RootCAFile = dir / "ca.pem"};
    } else if (profile == "anytls-v2") {
      run.Transport = zanthera::carrierprofile::Transport::kWGTLS;
      run.Server = anytls->Addr();
      run.ServerName = "anytls.test";
      run.TLSConfig = net::TLSConfig{.RootCAs = anytls->CertificatePEM()};
    } else {
      run.Transport = zanthera::carrierprofile::Transport::kWGTLS;
      run.Server = stls->Addr();
      run.ServerName = "localhost";
      run.TLSConfig = net::TLSConfig{.RootCAs = pki.ca_cert_pem};
    }
    // The map keeps the first stamp per sequence number, so leftovers from the previous carrier
    // would hide this one's.
    stamps.Clear();
    const auto res = zc::RunEnhancedDiagnosticCandidate(core::Background(), run);
    // A delivery of 99.9 % prints as 0.1 % loss. A run that sent nothing is shown as 100 % loss,
    // whatever its delivery figure.
    std::printf("  %-18s loss %6.3f %%  tick jitter p99 %6.3f ms  (%s%s%s, %llu/%llu, max gap %lld ms)\n",
                profile.c_str(), res.sent ? 100.0 - res.delivery_pct : 100.0, stamps.JitterP99(), res.status.c_str(),
                res.failure_stage.empty() ? "" : " ", res.failure_stage.c_str(),
                static_cast<unsigned long long>(res.received), static_cast<unsigned long long>(res.sent),
                static_cast<long long>(res.longest_gap_ms));
  }
  // Runs after the last carrier has finished, so the two loads never compete for the machine.
  const IperfFigures peer = Iperf(seconds);
  std::printf("  %-18s loss %6.3f %%  jitter (RFC 3550 mean) %6.3f ms\n", "iperf3 -u", peer.loss_pct, peer.jitter_ms);
  std::printf("targets: loss at most 0.1 %%, tick jitter p99 under 5 ms\n");
  // The targets are printed, not enforced: missing them still exits with 0, while a failed setup
  // exits with 1.
  return 0;
}

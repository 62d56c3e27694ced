// anytls_bench: throughput of 1,420-byte WireGuard frames over one AnyTLS
// stream, against OpenSSL doing the same work, in one run.
//
//   anytls_bench [SECONDS]     (seconds of each per round, default 5)
//
// Ours: the AnyTLS carrier's dial (TLS 1.3, preface, one stream, route
// ticket) to the AnyTLS test server, which hands the stream to a TCP sink;
// one coroutine writes stream frames (2-byte length and 1,420 bytes) one
// write each, each going out as one TLS record. Peer: a libssl TLS 1.3
// client sending each 1,422-byte frame as one record (one SSL_write) to
// openssl s_server -tls1_3, whose output is drained. Each figure is the
// bytes the far end received per second; the ratio is ours over OpenSSL's.
// The machine may be shared: the two run in turns of half a second each, so
// that a change of load falls on both alike; three rounds give min, median
// and max.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/openssl_records.h"
#include "core/process.h"
#include "device/tunnel/carriers/anytls_carrier.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "testing/anytls/anytls_server.h"
#include "testing/anytls/self_signed.h"

using namespace std::chrono_literals;
namespace zc = zanthera::zantheraclient;
namespace core = zanthera::core;
namespace net = zanthera::net;
namespace asio = boost::asio;

namespace {

constexpr size_t kFrame = 1420 + 2;

// A TCP sink on loopback counting what it receives.
struct Sink {
  zc::testutil::Listener l;
  std::atomic<uint64_t> bytes{0};
  std::thread t;
  int peer = -1;
  Sink() {
    t = std::thread([this] {
      peer = l.Accept();
      std::vector<char> buf(1 << 20);
      for (;;) {
        ssize_t n = ::read(peer, buf.data(), buf.size());
        if (n <= 0) break;
        bytes += uint64_t(n);
      }
    });
  }
  ~Sink() {
    if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
    t.join();
    if (peer >= 0) ::close(peer);
  }
};

asio::awaitable<uint64_t> WriteFrames(std::shared_ptr<net::Stream> s, std::chrono::steady_clock::time_point end) {
  std::vector<std::byte> frame(kFrame, std::byte{0x5a});
  frame[0] = std::byte(1420 >> 8);
  frame[1] = std::byte(1420 & 0xff);
  uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      auto w = co_await s->Write(frame);
      if (!w) co_return n;
      ++n;
    }
  }
  co_return n;
}

// Ours: the carrier's stream through the test server into the sink.
struct OursPath {
  Sink sink;
  std::unique_ptr<zanthera::anytlsserver::AnyTLSServer> srv;
  std::shared_ptr<net::Stream> s;
  net::Runtime& rt = net::Runtime::Process();

  bool Start() {
    auto started = zanthera::anytlsserver::AnyTLSServer::Start(
        {.Listen = "127.0.0.1:0", .Relay = sink.l.Addr(), .Password = "bench-pw"});
    if (!started) {
      std::fprintf(stderr, "anytls server: %s\n", started.error().Message().c_str());
      return false;
    }
    srv = std::move(*started);
    zc::WGTLSConfig cfg{.ProfileID = "anytls-v2",
                        .Server = srv->Addr(),
                        .ServerName = "anytls.test",
                        .CarrierPassword = "bench-pw",
                        .RouteTicket = "bench-ticket",
                        .TLSConfig = net::TLSConfig{.RootCAs = srv->CertificatePEM()}};
    auto conn = asio::co_spawn(rt.Executor(), zc::DialAnyTLS(core::Background(), cfg), asio::use_future).get();
    if (!conn) {
      std::fprintf(stderr, "dial: %s\n", conn.error().Message().c_str());
      return false;
    }
    s = std::shared_ptr<net::Stream>(std::move(*conn));
    return true;
  }
  // The bytes the sink received for `d` of writing.
  uint64_t Run(std::chrono::milliseconds d) {
    const uint64_t before = sink.bytes.load();
    (void)asio::co_spawn(rt.Executor(), WriteFrames(s, std::chrono::steady_clock::now() + d), asio::use_future).get();
    std::this_thread::sleep_for(100ms);  // what is in flight arrives
    return sink.bytes.load() - before;
  }
  ~OursPath() {
    if (s) s->Close();
    if (srv) srv->Stop();
  }
};

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = core::LookPath(argv[0]), .argv = argv, .stdin_fd = in, .stdout_fd = out, .stderr_fd = err});
  return pid ? *pid : -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The peer: a libssl client writing one record per frame, to s_server
// whose output is drained.
struct PeerPath {
  std::string dir;
  int devnull = -1;
  int srv_out[2] = {-1, -1}, srv_in[2] = {-1, -1};
  pid_t server = -1;
  std::unique_ptr<zanthera::benchsupport::OpensslRecordWriter> client;
  std::atomic<uint64_t> bytes{0};
  std::thread drain;
  std::vector<char> chunk = std::vector<char>(kFrame, 'o');

  bool Start(const std::string& d) {
    dir = d;
    auto pair = zanthera::anytlsserver::SelfSigned({"anytls.test"}, {"127.0.0.1"});
    if (!pair) return false;
    std::ofstream(dir + "/c.pem") << pair->CertificatePEM;
    std::ofstream(dir + "/k.pem") << pair->KeyPEM;
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (::pipe2(srv_out, O_CLOEXEC) != 0 || ::pipe2(srv_in, O_CLOEXEC) != 0) return false;
    std::string port;
    {
      zc::testutil::Listener probe;  // a free port, released for s_server
      port = probe.Addr().substr(probe.Addr().rfind(':') + 1);
    }
    server = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-tls1_3", "-cert", dir + "/c.pem", "-key",
                    dir + "/k.pem", "-quiet"},
                   srv_in[0], srv_out[1], devnull);
    ::close(srv_out[1]);
    srv_out[1] = -1;
    drain = std::thread([this] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        ssize_t n = ::read(srv_out[0], buf.data(), buf.size());
        if (n <= 0) break;
        bytes += uint64_t(n);
      }
    });
    std::this_thread::sleep_for(500ms);
    std::string err;
    client = zanthera::benchsupport::OpensslRecordWriter::Connect(std::stoi(port), pair->CertificatePEM, &err);
    if (!client) std::fprintf(stderr, "baseline: %s\n", err.c_str());
    return server > 0 && client != nullptr;
  }
  uint64_t Run(std::chrono::milliseconds d) {
    const uint64_t before = bytes.load();
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end)
      for (int i = 0; i < 64; ++i)
        if (!client->Write(chunk.data(), chunk.size())) return bytes.load() - before;
    std::this_thread::sleep_for(100ms);
    return bytes.load() - before;
  }
  ~PeerPath() {
    client.reset();
    Stop(server);
    for (int fd : {srv_in[1], srv_in[0], srv_out[1]})
      if (fd >= 0) ::close(fd);
    if (drain.joinable()) drain.join();
    for (int fd : {srv_out[0], devnull})
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::chrono::seconds secs(argc > 1 ? std::atoi(argv[1]) : 5);
  char tmpl[] = "/tmp/anytls-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  constexpr int kRounds = 3;
  std::vector<double> ours, peer, ratio;
  std::string cipher;
  {
    OursPath a;
    PeerPath b;
    if (!a.Start() || !b.Start(dir)) {
      std::filesystem::remove_all(dir);
      return 1;
    }
    cipher = b.client->Cipher();
    (void)a.Run(500ms);  // warm up
    (void)b.Run(500ms);
    for (int round = 0; round < kRounds; ++round) {
      uint64_t ours_bytes = 0, peer_bytes = 0;
      for (int i = 0; i < 2 * secs.count(); ++i) {
        ours_bytes += a.Run(500ms);
        peer_bytes += b.Run(500ms);
      }
      ours.push_back(double(ours_bytes) / double(secs.count()) / 1e6);
      peer.push_back(double(peer_bytes) / double(secs.count()) / 1e6);
      ratio.push_back(peer.back() > 0 ? ours.back() / peer.back() : 0.0);
    }
  }
  std::filesystem::remove_all(dir);
  auto line = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: min %.2f, median %.2f, max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
  };
  line("AnyTLS stream, 1420-byte frames, MB/s", ours);
  std::printf("baseline: libssl client, one %zu-byte record per SSL_write (%s) -> openssl s_server\n", kFrame,
              cipher.c_str());
  line("baseline MB/s", peer);
  line("ratio", ratio);
  return 0;
}

// anytls_bench: throughput of 1,420-byte WireGuard frames over one AnyTLS
// stream, against openssl's own TLS 1.3 client and server, in one run.
//
//   anytls_bench [SECONDS]     (default 5)
//
// Ours: the AnyTLS carrier's dial (TLS 1.3, preface, one stream, route
// ticket) to the AnyTLS test server, which hands the stream to a TCP sink;
// one coroutine writes stream frames (2-byte length and 1,420 bytes) one
// write each. Peer: openssl s_client -tls1_3 fed 1,422-byte writes on its
// standard input, to openssl s_server -tls1_3 whose output is drained. Each
// figure is the bytes the far end received per second; the ratio is ours
// over openssl's.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "packages/core/process.h"
#include "packages/zantheraclient/anytls_carrier.h"
#include "packages/zantheraclient/carrier_test_util.h"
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

double Ours(std::chrono::seconds secs) {
  Sink sink;
  auto srv = zanthera::anytlsserver::AnyTLSServer::Start(
      {.Listen = "127.0.0.1:0", .Relay = sink.l.Addr(), .Password = "bench-pw"});
  if (!srv) {
    std::fprintf(stderr, "anytls server: %s\n", srv.error().Message().c_str());
    return 0;
  }
  zc::WGTLSConfig cfg{.ProfileID = "anytls-v2",
                      .Server = (*srv)->Addr(),
                      .ServerName = "anytls.test",
                      .CarrierPassword = "bench-pw",
                      .RouteTicket = "bench-ticket",
                      .TLSConfig = net::TLSConfig{.RootCAs = (*srv)->CertificatePEM()}};
  auto& rt = net::Runtime::Process();
  auto conn = asio::co_spawn(rt.Executor(), zc::DialAnyTLS(core::Background(), cfg), asio::use_future).get();
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Message().c_str());
    return 0;
  }
  std::shared_ptr<net::Stream> s(std::move(*conn));
  // Warm up, then measure what the sink receives.
  (void)asio::co_spawn(rt.Executor(), WriteFrames(s, std::chrono::steady_clock::now() + 500ms), asio::use_future).get();
  std::this_thread::sleep_for(200ms);
  const uint64_t before = sink.bytes.load();
  const auto start = std::chrono::steady_clock::now();
  (void)asio::co_spawn(rt.Executor(), WriteFrames(s, start + secs), asio::use_future).get();
  std::this_thread::sleep_for(200ms);  // what is in flight arrives
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = double(sink.bytes.load() - before) / elapsed;
  s->Close();
  (*srv)->Stop();
  return rate;
}

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  auto pid = core::SpawnProcess(core::SpawnSpec{.path = core::LookPath(argv[0]), .argv = argv, .stdin_fd = in,
                                                .stdout_fd = out, .stderr_fd = err});
  return pid ? *pid : -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double OpenSSL(std::chrono::seconds secs, const std::string& dir) {
  auto pair = zanthera::anytlsserver::SelfSigned({"anytls.test"}, {"127.0.0.1"});
  if (!pair) return 0;
  std::ofstream(dir + "/c.pem") << pair->CertificatePEM;
  std::ofstream(dir + "/k.pem") << pair->KeyPEM;
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int srv_out[2], cli_in[2], srv_in[2];
  if (::pipe2(srv_out, O_CLOEXEC) != 0 || ::pipe2(cli_in, O_CLOEXEC) != 0 || ::pipe2(srv_in, O_CLOEXEC) != 0) return 0;
  std::string port;
  {
    zc::testutil::Listener probe;  // a free port, released for s_server
    port = probe.Addr().substr(probe.Addr().rfind(':') + 1);
  }
  const pid_t server = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-tls1_3", "-cert", dir + "/c.pem",
                              "-key", dir + "/k.pem", "-quiet"},
                             srv_in[0], srv_out[1], devnull);
  ::close(srv_out[1]);
  std::atomic<uint64_t> bytes{0};
  std::thread drain([&] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(srv_out[0], buf.data(), buf.size());
      if (n <= 0) break;
      bytes += uint64_t(n);
    }
  });
  std::this_thread::sleep_for(500ms);
  const pid_t client =
      Spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_3", "-quiet"}, cli_in[0], devnull, devnull);
  ::close(cli_in[0]);
  std::this_thread::sleep_for(500ms);
  std::vector<char> chunk(kFrame, 'o');
  auto feed = [&](std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end)
      for (int i = 0; i < 64; ++i)
        if (::write(cli_in[1], chunk.data(), chunk.size()) <= 0) return;
  };
  feed(std::chrono::steady_clock::now() + 500ms);
  std::this_thread::sleep_for(200ms);
  const uint64_t before = bytes.load();
  const auto start = std::chrono::steady_clock::now();
  feed(start + secs);
  std::this_thread::sleep_for(200ms);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = double(bytes.load() - before) / elapsed;
  ::close(cli_in[1]);
  Stop(client);
  Stop(server);
  ::close(srv_in[1]);
  ::close(srv_in[0]);
  drain.join();
  ::close(srv_out[0]);
  ::close(devnull);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::chrono::seconds secs(argc > 1 ? std::atoi(argv[1]) : 5);
  char tmpl[] = "/tmp/anytls-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const double ours = Ours(secs);
  const double peer = OpenSSL(secs, dir);
  std::filesystem::remove_all(dir);
  std::printf("AnyTLS stream, 1420-byte frames: %.1f MB/s\n", ours / 1e6);
  std::printf("openssl s_client -> s_server TLS 1.3, 1422-byte writes: %.1f MB/s\n", peer / 1e6);
  std::printf("ratio: %.2f\n", peer > 0 ? ours / peer : 0.0);
  return 0;
}

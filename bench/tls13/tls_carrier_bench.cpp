// tls_carrier_bench: throughput of the ShadowTLS carrier against raw TLS 1.3
// between two openssl processes, on loopback in the same run.
//
//   tls_carrier_bench [MEGABYTES]     (default 256)
//
// Carrier: a WGTLSBind sends 1,420-byte packets (one 1,422-byte frame and
// one marked record each) through our ShadowTLS server, whose handshake
// target is openssl s_server -tls1_3, to a backend that counts the bytes.
// Raw TLS: the same number of bytes, written to openssl s_client's input in
// 1,422-byte writes, through TLS 1.3 to openssl s_server, whose output is
// counted. Each figure is the payload rate from the first write to the last
// byte counted; the ratio is the carrier's over raw TLS's.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "packages/core/process.h"
#include "packages/zantheraclient/tls_carrier.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"

using namespace std::chrono_literals;
namespace zc = zanthera::zantheraclient;
namespace core = zanthera::core;
namespace net = zanthera::net;
namespace st = zanthera::shadowtls;

namespace {

constexpr size_t kPacket = 1420;
constexpr size_t kFrame = kPacket + 2;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tls_carrier_bench: %s\n", what.c_str());
  std::exit(1);
}

// Frames through the carrier; the rate in MB/s of frame bytes delivered.
double CarrierRate(const std::string& dir, const std::string& ca, uint64_t bytes) {
  auto target = st::OpensslServer::Start({.cert = dir + "/server.pem", .key = dir + "/server.key", .extra = {"-tls1_3"}});
  if (!target) Die(target.error().Message());
  auto sink = st::BackendServer::Start(st::BackendServer::kSink);
  if (!sink) Die(sink.error().Message());
  auto srv = st::ShadowTLSServer::Start(
      {.handshake_target = (*target)->Addr(), .password = "bench", .routes = {{"bench", (*sink)->Addr()}}});
  if (!srv) Die(srv.error().Message());
  auto bind = zc::NewWGTLSBind({.Server = (*srv)->Addr(),
                                .ServerName = "localhost",
                                .CarrierPassword = "bench",
                                .RouteTicket = "bench",
                                .TLSConfig = net::TLSConfig{.RootCAs = ca}});
  if (!bind) Die(bind.error().Message());
  auto opened = (*bind)->Open(0);
  if (auto up = (*bind)->Prepare(core::Background()); !up) Die(up.error().Message());
  std::vector<uint8_t> packet(kPacket, 0x42);
  std::span<const uint8_t> one(packet);
  const uint64_t frames = bytes / kFrame;
  const uint64_t base = (*sink)->Received();  // the preface
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < frames; ++i)
    if (auto r = (*bind)->Send(std::span(&one, 1), nullptr); !r) Die("send: " + r.error().Message());
  const uint64_t want = base + frames * kFrame;
  for (int i = 0; i < 30000 && (*sink)->Received() < want; ++i) std::this_thread::sleep_for(1ms);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if ((*sink)->Received() < want) Die("the backend did not get every frame");
  (void)(*bind)->Close();
  return double(frames * kFrame) / secs / 1e6;
}

// The same bytes through openssl s_client -> s_server.
double OpensslRate(const std::string& dir, uint64_t bytes) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  auto server = st::OpensslServer::Start(
      {.cert = dir + "/server.pem", .key = dir + "/server.key", .extra = {"-tls1_3"}, .stdout_fd = out[1]});
  ::close(out[1]);
  if (!server) Die(server.error().Message());
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) Die("pipe");
  auto client = core::SpawnProcess({.path = "/usr/bin/openssl",
                                    .argv = {"openssl", "s_client", "-quiet", "-tls1_3", "-connect",
                                             (*server)->Addr(), "-CAfile", dir + "/ca.pem"},
                                    .stdin_fd = in[0]});
  ::close(in[0]);
  if (!client) Die(client.error().Message());
  const uint64_t writes = bytes / kFrame;
  const uint64_t want = writes * kFrame;
  uint64_t got = 0;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (got < want) {
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      got += uint64_t(n);
    }
  });
  std::vector<char> chunk(kFrame, 'x');
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < writes; ++i) {
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(in[1], p, left);
      if (n <= 0) Die("write to s_client");
      p += n;
      left -= size_t(n);
    }
  }
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(in[1]);
  ::kill(*client, SIGKILL);
  ::waitpid(*client, nullptr, 0);
  ::close(out[0]);
  if (got < want) Die("s_server did not print every byte");
  return double(want) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  char tmpl[] = "/tmp/zatlsbench.XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  const std::string dir = tmpl;
  auto pki = zanthera::fakecontrol::GenerateTestPKI();
  zanthera::fakecontrol::WriteTestFile(dir + "/server.pem", pki.server_cert_pem);
  zanthera::fakecontrol::WriteTestFile(dir + "/server.key", pki.server_key_pem);
  zanthera::fakecontrol::WriteTestFile(dir + "/ca.pem", pki.ca_cert_pem);
  const uint64_t bytes = mb * 1000 * 1000;
  const double ours = CarrierRate(dir, pki.ca_cert_pem, bytes);
  const double raw = OpensslRate(dir, bytes);
  std::printf("{\"megabytes\": %llu, \"shadowtls_carrier_MBps\": %.1f, \"openssl_tls13_MBps\": %.1f, \"ratio\": %.3f}\n",
              static_cast<unsigned long long>(mb), ours, raw, ours / raw);
  for (const char* f : {"/server.pem", "/server.key", "/ca.pem"}) ::unlink((dir + f).c_str());
  ::rmdir(dir.c_str());
  return 0;
}

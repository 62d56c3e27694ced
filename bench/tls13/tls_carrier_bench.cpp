// tls_carrier_bench: throughput of the ShadowTLS carrier against OpenSSL's
// TLS 1.3 with records of the same size, on loopback in the same run.
//
//   tls_carrier_bench [MEGABYTES]     (per measure and round, default 256)
//
// Carrier: a WGTLSBind sends 1,420-byte packets (one 1,422-byte frame and
// one marked record each) through our ShadowTLS server, whose handshake
// target is openssl s_server -tls1_3, to a backend that counts the bytes.
// Baseline: the same number of bytes from a libssl client, each 1,422-byte
// frame one TLS 1.3 record (one SSL_write), to openssl s_server, whose
// output is counted. Each figure is the payload rate from the first write
// to the last byte counted; the ratio is the carrier's over the baseline's,
// per round, and three rounds give min, median and max.
//
// The baseline does more per record than the carrier: a ShadowTLS data
// record carries a running HMAC but no encryption (its payload, a WireGuard
// packet, is encrypted already), while OpenSSL encrypts every record.
// OpenSSL 3.0 has no TLS 1.3 suite without encryption, so this is the
// closest same-sized work it does; a ratio near 1 here leaves headroom.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/openssl_records.h"
#include "device/tunnel/carriers/tls_carrier.h"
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
  auto target =
      st::OpensslServer::Start({.cert = dir + "/server.pem", .key = dir + "/server.key", .extra = {"-tls1_3"}});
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

// The same bytes from a libssl client, one record per frame, to s_server.
double OpensslRate(const std::string& dir, const std::string& ca, uint64_t bytes, std::string* cipher) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  auto server = st::OpensslServer::Start(
      {.cert = dir + "/server.pem", .key = dir + "/server.key", .extra = {"-tls1_3"}, .stdout_fd = out[1]});
  ::close(out[1]);
  if (!server) Die(server.error().Message());
  const std::string addr = (*server)->Addr();
  std::string err;
  auto client =
      zanthera::benchsupport::OpensslRecordWriter::Connect(std::stoi(addr.substr(addr.rfind(':') + 1)), ca, &err);
  if (!client) Die(err);
  *cipher = client->Cipher();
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
  for (uint64_t i = 0; i < writes; ++i)
    if (!client->Write(chunk.data(), chunk.size())) Die("write to s_server");
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  client.reset();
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
  std::vector<double> ours, raw, ratio;
  std::string cipher;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(CarrierRate(dir, pki.ca_cert_pem, bytes));
    raw.push_back(OpensslRate(dir, pki.ca_cert_pem, bytes, &cipher));
    ratio.push_back(ours.back() / raw.back());
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"min\": %.3f, \"median\": %.3f, \"max\": %.3f}", v.front(), v[1], v.back());
    return std::string(buf);
  };
  std::printf(
      "{\"megabytes\": %llu, \"baseline\": \"libssl client, one %zu-byte TLS 1.3 record per SSL_write (%s), "
      "to openssl s_server\", \"shadowtls_carrier_MBps\": %s, \"openssl_tls13_MBps\": %s, \"ratio\": %s}\n",
      static_cast<unsigned long long>(mb), kFrame, cipher.c_str(), spread(ours).c_str(), spread(raw).c_str(),
      spread(ratio).c_str());
  for (const char* f : {"/server.pem", "/server.key", "/ca.pem"}) ::unlink((dir + f).c_str());
  ::rmdir(dir.c_str());
  return 0;
}

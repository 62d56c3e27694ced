#pragma once
// The far ends of the enhanced echo test on loopback, for tests: the
// project's own carrier servers with echoes behind them, and a hostile echo
// of our own behind the ShadowTLS server.
//
//   EnhancedEchoServers world;                    // in the test's namespace
//   ASSERT_TRUE(world.Start());
//   auto run = world.Candidate("anytls-v2");      // every field set, TLS trusted
//   run.Duration = 1s; run.PacketBytes = 256; run.PacketsPerSecond = 50; run.LogicalFlows = 4;
//
// The route tickets: "ticket-echo" echoes, "ticket-hostile" answers every
// frame twice and adds forged ones, "ticket-silent" swallows everything.
// Threads of the servers' own, stopped when the value ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device/tunnel/diagnostic/enhanced_run.h"
#include "testing/anytls/anytls_server.h"
#include "testing/fakecontrol/test_pki.h"
#include "testing/hysteria2/server.h"
#include "testing/shadowtls/backend_server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"
#include "testing/support/temp_dir.h"

namespace zanthera::zantheraclient::testutil {

// A stream-frame echo that returns each frame twice, then a frame with the
// next sequence number (not sent yet), one with a sequence number far
// beyond any schedule and one with a flow outside every plan.
class HostileFrameEcho {
 public:
  HostileFrameEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~HostileFrameEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  static bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static bool WriteFrame(int fd, std::vector<uint8_t> payload) {
    std::vector<uint8_t> f = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  }
  static void PutSeq(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  void AcceptLoop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard l(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c] { Serve(c); });
    }
  }
  static void Serve(int c) {
    for (;;) {
      uint8_t hdr[2];
      if (!ReadAll(c, hdr, 2)) return;
      std::vector<uint8_t> p((size_t(hdr[0]) << 8) | hdr[1]);
      if (!ReadAll(c, p.data(), p.size())) return;
      if (!WriteFrame(c, p) || !WriteFrame(c, p)) return;
      if (p.size() < 24) continue;
      const uint32_t seq = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
      auto ahead = p;
      PutSeq(ahead, 8, seq + 1);
      auto far = p;
      PutSeq(far, 8, 0xfffffff0u);
      auto flow = p;
      PutSeq(flow, 8, seq + 2);
      PutSeq(flow, 12, 31);
      if (!WriteFrame(c, ahead) || !WriteFrame(c, far) || !WriteFrame(c, flow)) return;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

class EnhancedEchoServers {
 public:
  static constexpr char kPassword[] = "carrier-secret-5f2a";
  static constexpr char kSalamander[] = "salamander-secret-91c";
  static constexpr char kTicket[] = "ticket-echo";
  static constexpr char kQUICTicket[] = "r1.zaq";

  // Starts everything; a failure names what did not start.
  core::Result<void> Start() {
    fakecontrol::WriteTestFile(dir_ / "target.pem", pki_.server_cert_pem);
    fakecontrol::WriteTestFile(dir_ / "target.key", pki_.server_key_pem);
    ZA_ASSIGN_OR_RETURN(target_, shadowtls::OpensslServer::Start(
                                     {.cert = dir_ / "target.pem", .key = dir_ / "target.key", .extra = {"-tls1_3"}}));
    ZA_ASSIGN_OR_RETURN(echo_, shadowtls::BackendServer::Start(shadowtls::BackendServer::kEcho));
    ZA_ASSIGN_OR_RETURN(sink_, shadowtls::BackendServer::Start(shadowtls::BackendServer::kSink));
    ZA_ASSIGN_OR_RETURN(stls_, shadowtls::ShadowTLSServer::Start({.handshake_target = target_->Addr(),
                                                                  .password = kPassword,
                                                                  .routes = {{kTicket, echo_->Addr()},
                                                                             {"ticket-hostile", hostile_.Addr()},
                                                                             {"ticket-silent", sink_->Addr()}}}));
    ZA_ASSIGN_OR_RETURN(anytls_, anytlsserver::AnyTLSServer::Start({.Password = kPassword}));
    ZA_RETURN_IF_ERROR(hy2test::MakeTestCA(dir_.Path(), "ca"));
    ZA_RETURN_IF_ERROR(hy2test::MakeTestServerCert(dir_.Path(), "ca"));
    for (bool obfs : {false, true}) {
      ZA_ASSIGN_OR_RETURN(auto s, hy2test::Server::Start({.cert_file = dir_ / "server.pem",
                                                          .key_file = dir_ / "server.key",
                                                          .password = kPassword,
                                                          .salamander = obfs ? kSalamander : "",
                                                          .routes = {{kQUICTicket, udp_echo_.Addr()}}}));
      (obfs ? hy2_obfs_ : hy2_) = std::move(s);
    }
    return core::Ok();
  }

  // A candidate of `profile` toward its server here, with its secrets and
  // the trust it needs, and a small schedule.
  EnhancedCandidateRun Candidate(std::string_view profile) const {
    using namespace std::chrono_literals;
    EnhancedCandidateRun r{.ProfileID = std::string(profile),
                           .CarrierPassword = kPassword,
                           .RouteTicket = kTicket,
                           .Duration = 1s,
                           .PacketBytes = 256,
                           .PacketsPerSecond = 50,
                           .LogicalFlows = 4};
    if (profile == "hy2-h3-v1" || profile == "hy2-salamander-v1") {
      const bool obfs = profile == "hy2-salamander-v1";
      r.Transport = carrierprofile::Transport::kWGQUIC;
      r.Server = (obfs ? hy2_obfs_ : hy2_)->Addr();
      r.ServerName = "hy2.test";
      r.SalamanderPassword = obfs ? kSalamander : "";
      r.RouteTicket = kQUICTicket;
      r.QUICTLSConfig = WGQUICTLSConfig{.RootCAFile = dir_ / "ca.pem"};
    } else if (profile == "anytls-v2") {
      r.Transport = carrierprofile::Transport::kWGTLS;
      r.Server = anytls_->Addr();
      r.ServerName = "anytls.test";
      r.TLSConfig = net::TLSConfig{.RootCAs = anytls_->CertificatePEM()};
    } else {
      r.Transport = carrierprofile::Transport::kWGTLS;
      r.Server = stls_->Addr();
      r.ServerName = "localhost";
      r.TLSConfig = net::TLSConfig{.RootCAs = pki_.ca_cert_pem};
    }
    return r;
  }

  // The PEM trust of the stream carriers' servers, and the CA file of the
  // datagram carriers'.
  std::string StreamRoots() const { return pki_.ca_cert_pem + anytls_->CertificatePEM(); }
  std::string QUICRootFile() const { return dir_ / "ca.pem"; }
  std::string UDPEchoAddr() const { return udp_echo_.Addr(); }
  const hy2test::Server& QUICServer(bool obfs) const { return obfs ? *hy2_obfs_ : *hy2_; }

 private:
  testsupport::TempDir dir_;
  fakecontrol::TestPKI pki_ = fakecontrol::GenerateTestPKI();
  HostileFrameEcho hostile_;
  hy2test::UDPEcho udp_echo_;
  std::unique_ptr<shadowtls::OpensslServer> target_;
  std::unique_ptr<shadowtls::BackendServer> echo_, sink_;
  std::unique_ptr<shadowtls::ShadowTLSServer> stls_;
  std::unique_ptr<anytlsserver::AnyTLSServer> anytls_;
  std::unique_ptr<hy2test::Server> hy2_, hy2_obfs_;
};

}  // namespace zanthera::zantheraclient::testutil

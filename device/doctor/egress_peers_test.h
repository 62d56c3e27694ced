#pragma once
// Real peers for egress-probe tests, inside a network namespace that the
// test process itself enters (so its runtime's threads dial the namespace's
// loopback):
//
//   127.0.0.1:3128  tinyproxy (CONNECT to any port), the "local proxy"
//   127.0.0.1:1080  microsocks, the Worker's egress SOCKS server
//   127.0.0.1:8443  openssl s_server -www, a canary with a test CA
//   127.0.0.1:80    nginx-light answering every GET with the caller's address, the IP echo
//
//   EgressPeers peers;
//   ASSERT_TRUE(peers.Setup()) << peers.error;   // before the runtime starts
//   peers.Stop(EgressPeers::kSocks);
//
// A test binary runs one test per process under ctest, so entering the
// namespace cannot leak into another test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "device/doctor/runtime.h"
#include "platform/net/tls_config.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientdoctor::testsupport {

inline bool CanDial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct EgressPeers {
  enum Peer { kProxy, kSocks, kCanary, kEcho };
  static constexpr int kProxyPort = 3128;
  static constexpr int kSocksPort = 1080;
  static constexpr int kCanaryPort = 8443;
  static constexpr int kEchoPort = 80;  // the echo's port is fixed

  std::unique_ptr<netns::Namespace> ns;
  zanthera::testsupport::TempDir dir;
  std::map<Peer, std::unique_ptr<netns::Process>> peers;
  std::string ca_pem;
  std::string error;

  std::string Proxy() const { return fmt::format("127.0.0.1:{}", kProxyPort); }
  std::string Socks() const { return fmt::format("127.0.0.1:{}", kSocksPort); }
  // The canary with the test CA as its only root.
  net::TLSConfig CanaryTLS() const { return {.ServerName = "127.0.0.1", .RootCAs = ca_pem, .MinVersion = 0x0303}; }

  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ns->Run(argv);
    return r ? true : Fail(r.error().Message());
  }

  // The namespace, its peers and the process inside it.
  bool Setup() {
    for (const char* p : {"tinyproxy", "microsocks", "openssl", "nginx"}) {
      if (core::LookPath(p).empty()) return Fail(fmt::format("{} is not installed", p));
    }
    auto n = netns::Namespace::Create();
    if (!n) return Fail(n.error().Message());
    ns = std::move(*n);
    int fd = ::open(("/var/run/netns/" + ns->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return Fail(fmt::format("setns: {}", std::strerror(errno)));
    ::close(fd);
    std::string d = dir.Path();
    if (!Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                  "-subj", "/CN=egress test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}) ||
        !Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=canary",
                  "-keyout", d + "/canary.key", "-out", d + "/canary.csr"})) {
      return false;
    }
    zanthera::testsupport::WriteAll(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    if (!Openssl({"x509", "-req", "-in", d + "/canary.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/canary.pem"})) {
      return false;
    }
    ca_pem = zanthera::testsupport::ReadAll(d + "/ca.pem");
    // No ConnectPort line: CONNECT is allowed to every port.
    zanthera::testsupport::WriteAll(
        d + "/tinyproxy.conf",
        fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\nLogLevel Info\nPidFile \"{}/tp.pid\"\n",
                    kProxyPort, d));
    zanthera::testsupport::WriteAll(d + "/nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{
    listen 127.0.0.1:{1};
    location / {{ default_type text/plain; return 200 "$remote_addr\n"; }}
  }}
}}
)",
                                                                   d, kEchoPort));
    for (Peer p : {kProxy, kSocks, kCanary, kEcho}) {
      if (!Start(p)) return false;
    }
    return true;
  }

  bool Start(Peer p) {
    std::string d = dir.Path();
    std::vector<std::string> argv;
    int port = 0;
    switch (p) {
      case kProxy:
        argv = {"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"};
        port = kProxyPort;
        break;
      case kSocks:
        argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kSocksPort)};
        port = kSocksPort;
        break;
      case kCanary:
        argv = {
            "openssl", "s_server",        "-www", "-quiet",         "-accept", fmt::format("127.0.0.1:{}", kCanaryPort),
            "-cert",   d + "/canary.pem", "-key", d + "/canary.key"};
        port = kCanaryPort;
        break;
      case kEcho:
        argv = {"nginx", "-p", d, "-c", d + "/nginx.conf"};
        port = kEchoPort;
        break;
    }
    auto proc = ns->Start(argv, fmt::format("{}/peer{}.log", d, static_cast<int>(p)));
    if (!proc) return Fail(proc.error().Message());
    peers[p] = std::move(*proc);
    if (!zanthera::testsupport::WaitFor([&] { return CanDial(port); })) {
      return Fail(fmt::format("{} did not start: {}", argv[0], peers[p]->Output()));
    }
    return true;
  }

  // A network document whose Worker's egress is the SOCKS peer.
  static Document EgressDocument() {
    auto config = std::make_shared<v1::NetworkConfig>();
    auto* w = config->add_peers();
    w->set_node_ref("wkr_1");
    w->set_overlay_ip("127.0.0.1");
    w->set_egress_socks_port(kSocksPort);
    return Document{.Config = config, .Self = "dev_1"};
  }

  void Stop(Peer p) {
    if (auto it = peers.find(p); it != peers.end()) {
      it->second->Stop();
      peers.erase(it);
    }
  }
};

}  // namespace zanthera::clientdoctor::testsupport

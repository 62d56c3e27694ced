// carrierdev: our device on a Linux TUN whose one carrier route is a plain
// TCP carrier (stream frames to a relay), with its control socket, for the
// transport benchmark. Not installed.
//
//   carrierdev [--socket-dir DIR] IFNAME ROUTE SERVER
//
// The route is a stream route name ("tls://.../host:port"); SERVER is the
// relay's "ip:port". Keys and the peer come over the control socket; the
// peer's "endpoint=ROUTE" too (wg(8) resolves endpoints itself, so the
// benchmark writes that line to the socket directly).

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "device/tunnel/applier/hybrid_bind.h"
#include "device/tunnel/carriers/carrier_plain.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/tun.h"
#include "platform/wireguard/uapi.h"

namespace wg = zanthera::platform::wireguard;
namespace zc = zanthera::zantheraclient;

int main(int argc, char** argv) {
  std::string dir = wg::kDefaultSocketDir;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket-dir" && i + 1 < argc)
      dir = argv[++i];
    else
      args.push_back(a);
  }
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: carrierdev [--socket-dir DIR] IFNAME ROUTE SERVER\n");
    return 2;
  }
  const std::string& name = args[0];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zc::RegisterStreamCarrier("stls-go-v1", zc::NewPlainTCPCarrier);
  auto bind = zc::newCarrierHybridBind({{args[1], zc::WGTLSConfig{.Server = args[2]}}}, {});
  if (!bind) {
    std::fprintf(stderr, "carrierdev: %s\n", bind.error().Message().c_str());
    return 1;
  }
  auto tun = wg::CreateLinuxTun(name, 1420);
  if (!tun) {
    std::fprintf(stderr, "carrierdev: create TUN %s: %s\n", name.c_str(), tun.error().Message().c_str());
    return 1;
  }
  wg::Logger logger{
      nullptr, [](std::string_view l) { std::fprintf(stderr, "carrierdev: error: %.*s\n", int(l.size()), l.data()); }};
  auto dev = wg::Device::Create(*tun, *bind, logger);
  auto server = wg::UAPIServer::Start(dev, dir, name);
  if (!server) {
    std::fprintf(stderr, "carrierdev: open UAPI socket: %s\n", server.error().Message().c_str());
    dev->Close();
    return 1;
  }
  if (auto r = dev->Up(); !r) {
    std::fprintf(stderr, "carrierdev: up: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "carrierdev: %s up\n", name.c_str());
  timespec tick{0, 200'000'000};
  while (!dev->Done().Done()) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
  }
  server->reset();
  dev->Close();
  return 0;
}

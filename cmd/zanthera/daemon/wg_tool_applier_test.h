#pragma once
// A wireguard-go interface as the daemon's tunnel, for tests and benchmarks
// that run the daemon in a network namespace: this kernel has no WireGuard
// module, and the in-process userspace device needs a carrier gateway.
//
//   auto dev = startWireguardGo(ns, "zad1", dir + "/zad1.log");
//   auto applier = std::make_shared<cmd::wgToolApplier>(ns, "zad1", dir);
//   applier->Apply(cfg);                          // wg set, address, routes
//   runDeviceLoop({... .applier = applier.get(), .host = applier});

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zanthera/host/device_linux.h"
#include "core/err.h"
#include "device/networkpolicy/wireguard.h"
#include "device/tunnel/applier/applier.h"
#include "testing/netns/netns.h"

namespace zanthera::cmd {

// Applies configurations with wg(8) and ip(8) inside `ns`; the way out only
// deletes the interface, as for kernel WireGuard.
class wgToolApplier final : public zantheraclient::Applier, public hostApplier {
 public:
  wgToolApplier(const netns::Namespace& ns, std::string device, std::string dir)
      : ns_(ns), dir_(std::move(dir)), config_{.Device = std::move(device)} {}

  core::Result<void> Apply(const networkpolicy::WGConfig& cfg) override {
    const std::string key = dir_ + "/" + config_.Device + ".key";
    std::ofstream(key) << cfg.Interface.PrivateKey << "\n";
    std::vector<std::string> argv = {"wg", "set", config_.Device, "private-key", key};
    for (const auto& peer : cfg.Peers) {
      argv.insert(argv.end(), {"peer", peer.PublicKey});
      if (!peer.Endpoint.empty()) argv.insert(argv.end(), {"endpoint", peer.Endpoint});
      std::string allowed;
      for (const auto& p : peer.AllowedIPs) allowed += (allowed.empty() ? "" : ",") + p.String();
      if (!allowed.empty()) argv.insert(argv.end(), {"allowed-ips", allowed});
    }
    ZA_RETURN_IF_ERROR(ns_.Run(argv));
    if (!up_) {
      ZA_RETURN_IF_ERROR(ns_.Run({"ip", "addr", "add", cfg.Interface.Address.String(), "dev", config_.Device}));
      ZA_RETURN_IF_ERROR(ns_.Run({"ip", "link", "set", config_.Device, "up"}));
      up_ = true;
    }
    for (const auto& peer : cfg.Peers) {
      for (const auto& p : peer.AllowedIPs) {
        ZA_RETURN_IF_ERROR(ns_.Run({"ip", "route", "replace", p.Masked().String(), "dev", config_.Device}));
      }
    }
    return core::Ok();
  }
  const applierConfig& Config() const override { return config_; }
  void Detach() override {}

 private:
  const netns::Namespace& ns_;
  std::string dir_;
  applierConfig config_;
  bool up_ = false;
};

// wireguard-go for `dev` in `ns`, once its control socket exists.
inline core::Result<std::unique_ptr<netns::Process>> startWireguardGo(const netns::Namespace& ns,
                                                                      const std::string& dev,
                                                                      const std::string& log_path) {
  ZA_ASSIGN_OR_RETURN(auto p, ns.Start({"wireguard-go", "-f", dev}, log_path, {"LOG_LEVEL=error"}));
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists("/var/run/wireguard/" + dev + ".sock")) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return core::Fail("wireguard-go did not open the control socket of " + dev + ": " + p->Output());
}

}  // namespace zanthera::cmd

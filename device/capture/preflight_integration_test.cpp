// The preflight against the kernel's own interfaces, inside a namespace of
// the test's own: a wireguard-go device, TUN devices and veth links.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/capture/preflight.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"

namespace zanthera::clientcapture {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a thread inside the namespace, so the check sees its links.
template <class F>
auto InNamespace(const netns::Namespace& ns, F fn) {
  decltype(fn()) out;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << strerror(errno);
    } else {
      out = fn();
    }
    if (fd >= 0) ::close(fd);
  });
  t.join();
  return out;
}

class KernelInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    if (!std::filesystem::exists("/usr/bin/wireguard-go")) ZA_SKIP_MISSING() << "needs wireguard-go";
    ASSERT_TRUE(netns::PrivateMounts({"/var/run/wireguard"}));
    auto n = netns::Namespace::Create();
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ns_ = std::move(*n);
  }
  void TearDown() override {
    if (wg_) wg_->Stop();
    ns_.reset();
  }
  void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = ns_->Run(args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void StartWireGuard(const std::string& name) {
    auto p = ns_->Start({"wireguard-go", "-f", name}, "/tmp/za-wg-" + std::to_string(::getpid()) + ".log",
                        {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    wg_ = std::move(*p);
    for (int i = 0; i < 100; ++i) {
      if (ns_->Run({"ip", "link", "show", name}).has_value()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "wireguard-go made no " << name << ": " << wg_->Output();
  }
  std::vector<std::string> Conflicts(std::vector<std::string> own) {
    auto r = InNamespace(*ns_, [&] { return CurrentTUNConflicts(own); });
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : std::vector<std::string>{"<error>"};
  }

  std::unique_ptr<netns::Namespace> ns_;
  std::unique_ptr<netns::Process> wg_;
};

TEST_F(KernelInterfaces, ConflictsAndTailscale) {
  StartWireGuard("wg7");
  Ip({"addr", "add", "10.8.0.2/24", "dev", "wg7"});
  Ip({"link", "set", "wg7", "up"});
  for (const char* tun : {"tailscale0", "utun3", "zanthera-tun"}) Ip({"tuntap", "add", "dev", tun, "mode", "tun"});
  Ip({"addr", "add", "100.101.102.103/32", "dev", "tailscale0"});
  Ip({"addr", "add", "100.64.1.1/32", "dev", "utun3"});
  Ip({"addr", "add", "172.19.0.1/30", "dev", "zanthera-tun"});
  // Ethernet-like links: veth pairs whose other ends stay down.
  const std::vector<std::pair<std::string, std::string>> eth = {
      {"e1", "198.18.5.4/24"}, {"e2", "172.19.0.9/24"}, {"e3", "172.19.1.1/24"}, {"za0", "198.18.0.1/15"}};
  for (const auto& [name, addr] : eth) {
    Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    Ip({"addr", "add", addr, "dev", name});
  }
  for (const char* l : {"tailscale0", "utun3", "zanthera-tun", "e1", "e2", "e3", "za0"}) Ip({"link", "set", l, "up"});

  EXPECT_EQ(Conflicts({"za0"}), (std::vector<std::string>{
                                    "another active tunnel \"utun3\"",
                                    "another active tunnel \"wg7\"",
                                    "interface \"e1\" uses Zanthera's TUN/DNS address space",
                                    "interface \"e2\" uses Zanthera's TUN/DNS address space",
                                }));
  // Without its own name the client's WireGuard link is somebody else's.
  auto without = Conflicts({});
  EXPECT_NE(std::find(without.begin(), without.end(), "interface \"za0\" uses Zanthera's TUN/DNS address space"),
            without.end());

  Ip({"addr", "add", "fd7a:115c:a1e0::1/128", "dev", "utun3", "nodad"});
  EXPECT_EQ(Conflicts({"za0"}), (std::vector<std::string>{
                                    "another active tunnel \"wg7\"",
                                    "interface \"e1\" uses Zanthera's TUN/DNS address space",
                                    "interface \"e2\" uses Zanthera's TUN/DNS address space",
                                }));
  auto ts = InNamespace(*ns_, [] { return CurrentTailscaleInterface(); });
  ASSERT_TRUE(ts.has_value()) << ts.error().Message();
  EXPECT_EQ(*ts, "tailscale0");

  networkpolicy::RouterConfig cfg;
  cfg.Outbounds.push_back({.Type = "direct", .Tag = "overlay", .BindInterface = "za0", .OwnsInterface = true});
  Ip({"link", "set", "e1", "down"});
  Ip({"link", "set", "e2", "down"});
  auto r = InNamespace(*ns_, [&] { return PreflightTUN(cfg, "zanthera network proxy"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "TUN safety check found another active tunnel \"wg7\"; stop that VPN/TUN first, or use `zanthera network "
            "proxy` so both can run");
}

}  // namespace
}  // namespace zanthera::clientcapture

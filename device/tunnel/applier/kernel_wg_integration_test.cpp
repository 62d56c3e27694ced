// Kernel mode of the applier on a kernel without WireGuard: the userspace
// device on a TUN with the plain bind, against wireguard-go.
//
//   this test's network namespace                    namespace B
//   zk0 10.98.0.1/24  <------------ veth ----------> zk1 10.98.0.2/24
//   za0 (ours, TUN) 100.97.0.1/32, port 51821        wgb (wireguard-go) 100.97.0.2/32, port 51820

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/process.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "device/tunnel/applier/kernel_wg.h"
#include "device/tunnel/applier/kernel_wg_peer_test.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "device/tunnel/applier/udp_echo.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;

// Marks the copy of this binary that the privilege test starts without CAP_NET_ADMIN. Only its
// presence is tested: with it set every test here skips except the unprivileged one, which skips
// without it.
constexpr char kChildEnv[] = "ZA_KERNEL_WG_UNPRIVILEGED_CHILD";

// For literals known to parse: the result is dereferenced unchecked.
core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

// Gives a test fresh keys and a running wireguard-go peer in namespace B. The keys are drawn in
// SetUp, so no state passes from one test to the next.
class KernelMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildEnv)) ZA_SKIP_MACHINE() << "the unprivileged child runs only its own test";
    if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    if (core::LookPath("wireguard-go").empty() || core::LookPath("wg").empty())
      ZA_SKIP_MACHINE() << "needs wireguard-go and wg (wireguard-go, wireguard-tools)";
    // An opened client means the kernel has the family, so Apply would get a kernel link and the
    // expectations about a TUN device would not hold.
    if (WireGuardNetlink::Open()) ZA_SKIP_MACHINE() << "this kernel has WireGuard: the fallback is not taken";
    key_ours_ = wg::GeneratePrivateKey();
    key_b_ = wg::GeneratePrivateKey();
    // Both private keys are handed over: Start gives key_b_ to wireguard-go and derives our public
    // key from key_ours_ itself.
    auto peer = WireGuardGoPeer::Start({.veth = "zk0",
                                        .peer_veth = "zk1",
                                        .cidr = "10.98.0.1/24",
                                        .peer_cidr = "10.98.0.2/24",
                                        .ifname = "wgb",
                                        .address = "100.97.0.2/32",
                                        .key = key_b_,
                                        .ours = key_ours_,
                                        .allowed = "100.97.0.1/32",
                                        .dir = tmp_.Path()});
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    b_ = &peer_->Ns();
    // wgb only has a /32 of its own, so no connected route covers our overlay address. Without
    // this route B could not send its ping replies into the tunnel.
    ASSERT_TRUE(b_->Run({"ip", "route", "add", "100.97.0.1/32", "dev", "wgb"}));
  }

  // Also runs after a skipped or failed SetUp, when peer_ is still null. The output has to be read
  // here, before the fixture's destruction stops the process.
  void TearDown() override {
    if (peer_ && HasFailure()) std::cerr << "---- wireguard-go ----\n" << peer_->Output();
  }

  // The mirror image of B's settings. Repeated calls describe the same peer under the same keys,
  // so applying the result again leaves that peer in place.
  WGConfig Config() {
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_ours_);
    cfg.Interface.Address = P("100.97.0.1/32");
    cfg.Interface.ListenPort = 51821;
    WGPeer b;
    b.NodeRef = "node-b";
    b.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_b_));
    b.AllowedIPs = {P("100.97.0.2/32")};
    // The outer address on the veth, not the overlay address of AllowedIPs.
    b.Endpoint = "10.98.0.2:51820";
    b.PersistentKeepalive = 25;
    cfg.Peers.push_back(b);
    return cfg;
  }

  // Sends one echo probe of `size` bytes from namespace B to our device's
  // port and tells whether it came back whole (socat prints the answer).
  bool EchoedFromB(size_t size) {
    // The probe is the magic, one version byte and 'p' up to `size` bytes in total. `size` must
    // cover at least the magic and the version, or the subtraction wraps around.
    std::string probe(kUDPProbeMagic);
    probe.push_back(static_cast<char>(kUDPProbeVersion));
    probe.append(size - probe.size(), 'p');
    // The probe travels as $0, so the shell never parses its bytes, and printf adds no newline
    // that would spoil the comparison. socat gives up after two seconds without traffic.
    auto echoed = b_->Run({"sh", "-c", "printf '%s' \"$0\" | socat -T 2 - UDP:10.98.0.1:51821", probe});
    return echoed && *echoed == probe;
  }

  // Five tries of one packet with a two-second wait each, so a packet lost while the tunnel comes
  // up does not fail the test.
  static bool Ping(const std::string& to) {
    for (int i = 0; i < 5; ++i)
      if (RunTool({"ping", "-c", "1", "-W", "2", to})) return true;
    return false;
  }

  // Declared before peer_ and so destroyed after it: wireguard-go keeps its log in this directory
  // until it is stopped.
  testsupport::TempDir tmp_;
  std::unique_ptr<WireGuardGoPeer> peer_;
  // Borrowed from peer_, valid only while that lives.
  const netns::Namespace* b_ = nullptr;
  wg::Key key_ours_{}, key_b_{};
};

TEST_F(KernelMode, FallsBackToTheUserspaceDeviceOnAPlainBind) {
  std::atomic<int> kernel_asked{0};
  // Counts the requests but still forwards them, so it is the kernel's real refusal that leads to
  // the fallback.
  core::ScopedOverride count(CreateKernelLink, [&](std::string_view name, int mtu) {
    ++kernel_asked;
    return createWireGuardLink(name, mtu);
  });
  WgctrlApplier applier;
  applier.Device = "za0";
  applier.EchoUDPProbes = true;

  LogCapture log;
  auto first = applier.Apply(Config());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(kernel_asked, 1);
  EXPECT_TRUE(log.Has("level=warn kernel WireGuard unavailable; running userspace WireGuard device=za0"));
  auto link = netlink::LinkByName("za0");
  ASSERT_TRUE(link);
  // A link made by the kernel's WireGuard would have the kind "wireguard".
  EXPECT_EQ(link->kind, "tun");

  // Has to come before the handshake check: wg reports time 0 for a peer until a handshake has
  // completed.
  ASSERT_TRUE(Ping("100.97.0.2"));
  auto shown = b_->Run({"wg", "show", "wgb", "latest-handshakes"});
  ASSERT_TRUE(shown) << shown.error().Message();
  const std::string line = *shown;
  const std::string key = wg::KeyToBase64(wg::PublicKeyOf(key_ours_));
  // The line is our public key, a tab and a Unix time. The base64 key has 44 characters, so the
  // number is read from index 45.
  ASSERT_TRUE(line.starts_with(key + "\t")) << line;
  EXPECT_GT(std::stoll(line.substr(key.size() + 1)), 0) << line;

  // The plain bind answers echo probes (EchoUDPProbes) on the device's port,
  // here from the peer's side of the veth.
  EXPECT_TRUE(EchoedFromB(64));

  // A carrier route cannot be a plain UDP endpoint: that peer is configured
  // without one, and the apply still succeeds with its route in place.
  WGConfig more = Config();
  WGPeer c;
  c.NodeRef = "node-c";
  // The private half is thrown away; nothing answers as node-c, only its configuration and route
  // are looked at.
  c.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  c.AllowedIPs = {P("100.97.0.9/32")};
  c.Endpoint = "tls://bm9kZS1j/ZXAx/10.98.0.2:51820";
  more.Peers.push_back(c);
  auto second = applier.Apply(more);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(kernel_asked, 1) << "a later apply finds the fallback's link";
  EXPECT_TRUE(
      log.Has("peer node-c endpoint \"tls://bm9kZS1j/ZXAx/10.98.0.2:51820\" is not a route of the transport "
              "bind; configuring peer without it"));
  auto routes = RunTool({"ip", "route", "show", "dev", "za0"});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("100.97.0.9"), std::string::npos) << *routes;
  auto text = applier.UserspaceIPC();
  ASSERT_TRUE(text);
  EXPECT_EQ(UserspacePeerKeysFromIPC(*text).size(), 2u);

  // The departed peer is removed; the staying one keeps its session.
  ASSERT_TRUE(applier.Apply(Config()));
  text = applier.UserspaceIPC();
  ASSERT_TRUE(text);
  // The control protocol writes keys in hex, not in the base64 of the configuration.
  EXPECT_EQ(UserspacePeerKeysFromIPC(*text), std::vector<std::string>{wg::KeyToHex(wg::PublicKeyOf(key_b_))});
  EXPECT_TRUE(Ping("100.97.0.2"));
  EXPECT_EQ(kernel_asked, 1);
  // A failed read becomes an empty list, which fails the comparison instead of dereferencing an
  // error.
  EXPECT_EQ(WgctrlStat("za0").Peers().value_or(std::vector<PeerStat>{}).size(), 1u)
      << "statistics read through the fallback's control socket";
}

TEST(KernelModePrivilege, RefusedWithoutNetAdmin) {
  if (std::getenv(kChildEnv)) ZA_SKIP_MACHINE() << "the unprivileged child runs only its own test";
  if (!InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
  if (core::LookPath("setpriv").empty()) ZA_SKIP_MISSING() << "needs setpriv (util-linux)";
  char self[4096];
  // readlink writes no terminator; the byte held back here leaves room for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=1");
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
  // Root regains capabilities on exec up to the bounding set, so net_admin has to leave that set
  // too, not just the inheritable one.
  auto out =
      core::RunCommand(ctx, core::Command{.argv = {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                                                   "--", self, "--gtest_filter=KernelModeUnprivileged.CreateIsRefused"},
                                          .env = env});
  cancel();
  ASSERT_TRUE(out) << out.error().Message();
  // Rules out a child that skipped its test or whose filter matched none, since both also exit
  // with success.
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
  // Found in the output only because the child prints its error to stdout.
  EXPECT_NE(out->find("zantheraclient: create za0 (needs NET_ADMIN and WireGuard support): "), std::string::npos)
      << *out;
}

// Run by KernelModePrivilege.RefusedWithoutNetAdmin under setpriv, without CAP_NET_ADMIN.
TEST(KernelModeUnprivileged, CreateIsRefused) {
  if (!std::getenv(kChildEnv))
    ZA_SKIP_MACHINE() << "runs as the unprivileged child of KernelModePrivilege.RefusedWithoutNetAdmin";
  WgctrlApplier applier;
  applier.Device = "za0";
  WGConfig cfg;
  cfg.Interface.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
  auto r = applier.Apply(cfg);
  ASSERT_FALSE(r);
  std::cout << "apply: " << r.error().Message() << "\n";
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: create za0 (needs NET_ADMIN and WireGuard support): "));
  // EPERM must end the apply with an error; only a kernel without WireGuard leads to the userspace
  // device.
  EXPECT_EQ(core::ErrnoOf(r.error()), EPERM);
}

}  // namespace
}  // namespace zanthera::zantheraclient

// The daemon for real in a network namespace: a wireguard-go interface on
// the device's side, configured through wg(8) by the applier below, towards
// a wireguard-go Worker over a veth pair; the fake control plane on
// loopback; and every component of set-up (exit switcher and server, engine
// host, private lanes, capture, network watcher). The health probe is a
// ping to the Worker's overlay address, so "connected" means the tunnel
// carries traffic. (The in-process userspace device needs a carrier gateway
// and this kernel has no WireGuard module, hence wireguard-go here.)

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/zanthera/daemon/daemon_fixture_test.h"
#include "cmd/zanthera/daemon/daemon_health.h"
#include "cmd/zanthera/daemon/daemon_poll.h"
#include "cmd/zanthera/daemon/daemon_run.h"
#include "cmd/zanthera/daemon/wg_tool_applier_test.h"
#include "cmd/zanthera/host/device_linux.h"
#include "cmd/zanthera/host/runtime_observe.h"
#include "core/base64.h"
#include "core/process.h"
#include "device/daemon/artifacts.h"
#include "device/path/assembly.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fx = networkpolicy::fixtures;

// The same address is given to zw0, named for the Worker peer in the document and pinged by the
// probe. If one of the three differed, the ping would go unanswered and the test would never see
// "connected".
constexpr char kWorkerOverlay[] = "10.20.30.11";

// Strips the line end that wg prints after a key, so "abc=\n" becomes "abc=" and can be decoded or
// written back with exactly one newline. Text of only spaces and newlines comes back empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// wg takes keys as base64 on its command line, while the document built by Reply carries the raw
// bytes. This is for the command line only.
std::string KeyText(const zantheraclient::WGKey& k) {
  return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

class DaemonRunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    if (core::LookPath("wireguard-go").empty() || core::LookPath("wg").empty()) {
      ZA_SKIP_MISSING() << "wireguard-go and wg are not installed";
    }
    // Network namespaces do not separate the file system, and wireguard-go keeps its control
    // sockets in /run/wireguard. The private mount keeps the sockets of this test apart from the
    // host's.
    ASSERT_TRUE(netns::PrivateMounts({"/run/wireguard"}));
    auto a = netns::Namespace::Create();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(a && b);
    device_ = std::move(*a);
    worker_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*device_, "192.168.243.1/24", *worker_, "192.168.243.2/24"));
    // This process (and every thread it starts from here on) lives on the
    // device's side.
    const int fd = ::open(("/var/run/netns/" + device_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // setns moves only the calling thread, and new threads inherit its namespace. It therefore has
    // to come before the test body starts the daemon's thread.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
  }

  // wireguard-go as the Worker on `dev`, answering the device's key.
  void StartWorker(const std::string& device_public) {
    auto p = startWireguardGo(*worker_, "zw0", logs_ / "zw0.log");
    ASSERT_TRUE(p) << p.error().Message();
    wg_ = std::move(*p);
    const std::string priv = Trimmed(worker_->Run({"wg", "genkey"}).value());
    // wg set reads a private key from a file, not from an argument, so the key has to be on disk
    // before the call below.
    testsupport::WriteAll(logs_ / "worker.key", priv + "\n");
    // wg pubkey reads the private key from standard input, and the shell is there for that
    // redirection.
    auto pub = worker_->Run({"sh", "-c", "wg pubkey < " + (logs_ / "worker.key")});
    ASSERT_TRUE(pub) << pub.error().Message();
    workerPublic_ = *core::Base64Decode(Trimmed(*pub));
    // The allowed address must be the device's overlay address in Reply, because WireGuard drops
    // decrypted packets from any other source. The peer has no endpoint here: the Worker learns it
    // from the device's first handshake, so the device has to speak first.
    ASSERT_TRUE(worker_->Run({"wg", "set", "zw0", "private-key", logs_ / "worker.key", "listen-port", "51821", "peer",
                              device_public, "allowed-ips", "10.20.30.12/32"}));
    ASSERT_TRUE(worker_->Run({"ip", "addr", "add", std::string(kWorkerOverlay) + "/24", "dev", "zw0"}));
    ASSERT_TRUE(worker_->Run({"ip", "link", "set", "zw0", "up"}));
  }

  // Call this after StartWorker, which fills workerPublic_; before that the Worker peer would get
  // an empty key.
  v1::GetNetworkConfigResponse Reply(const zantheraclient::Identity& id) const {
    v1::GetNetworkConfigResponse res;
    v1::NetworkConfig* doc = res.mutable_config();
    *doc = fx::Document();
    doc->set_version(7);
    const auto own = id.WGPublic();
    fx::AddPeer(*doc, testfx::kDevice, "10.20.30.12", 'a')
        ->set_wg_public_key(std::string(reinterpret_cast<const char*>(own.data()), own.size()));
    auto* w = fx::AddPeer(*doc, testfx::kWorker, kWorkerOverlay, 'b');
    w->set_wg_public_key(workerPublic_);
    // Address and port must match the Worker's end of the veth pair and the listen-port set in
    // StartWorker.
    fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "192.168.243.2", 51821, "ep1");
    return res;
  }

  std::unique_ptr<netns::Namespace> device_;
  std::unique_ptr<netns::Namespace> worker_;
  // Declared after the namespaces, so it is destroyed before the one its process runs in.
  std::unique_ptr<netns::Process> wg_;
  testsupport::TempDir logs_;
  std::string workerPublic_;
};

TEST_F(DaemonRunNetns, ReachesConnectedAndStopsCleanly) {
  testsupport::TempDir state;
  testfx::SaveProfile(state.Path(), v1::TAKEOVER_MODE_OFF);  // no system capture on the test host
  testfx::ControlPlane plane;
  auto id = testfx::DeviceIdentity();
  StartWorker(KeyText(id->WGPublic()));
  // A failed ASSERT inside StartWorker returns only from that helper, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  const v1::GetNetworkConfigResponse reply = Reply(*id);
  // The control plane serves the same reply that is compiled and applied below, so the daemon
  // polls a configuration its interface already carries.
  plane.AnswerConfig(reply);

  // Linux limits interface names to 15 characters. The remainder has at most five digits, so
  // process 1234567 gives "zad34567", eight characters.
  const std::string iface = fmt::format("zad{}", ::getpid() % 100000);
  auto dev = startWireguardGo(*device_, iface, logs_ / "device.log");
  ASSERT_TRUE(dev) << dev.error().Message();
  auto applier = std::make_shared<wgToolApplier>(*device_, iface, logs_.Path());
  const std::string priv(reinterpret_cast<const char*>(id->WGPrivate.data()), id->WGPrivate.size());
  auto cfg = clientpath::CompileWireGuard(reply, testfx::kDevice, priv);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // runDeviceLoop expects an applier that has already brought the interface up, which is normally
  // the start path's work.
  auto up = applier->Apply(*cfg);
  ASSERT_TRUE(up) << up.error().Message();

  // Healthy exactly when the Worker answers across the tunnel.
  core::ScopedOverride probe(ProbeServicePathStep, [this](auto&&...) {
    const bool ok = device_->Run({"ping", "-c", "1", "-W", "1", kWorkerOverlay}, 5s).has_value();
    return clientrecovery::ServicePathResult{.Verified = ok,
                                             .Stage = ok ? "" : "verifying_data",
                                             .EgressHealth = ok ? "healthy" : "unknown",
                                             .EgressReason = ok ? "" : "link_unavailable",
                                             .Latency = 5ms};
  });
  core::ScopedOverride<core::Result<void>()> no_bypass{retireExternalProxyBypassStep, [] { return core::Ok(); }};

  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Written by the daemon's thread and read only after join, so it needs no lock. The initial
  // failure makes the test fail if the loop never stores a result.
  core::Result<void> result = core::Fail("not run");
  std::thread daemon([&, ctx = ctx] {
    result = runDeviceLoop(deviceLoopArgs{.ctx = ctx,
                                          .client = plane.NewClient(id),
                                          .identity = id.get(),
                                          .applier = applier.get(),
                                          .stateDir = state.Path(),
                                          .interfaceName = iface,
                                          .runConfigDigest = "digest",
                                          .host = applier});
  });

  const auto store = daemonSnapshotStore(state.Path());
  std::string seen = "(no snapshot)";
  // Up to 600 rounds with a 100 ms pause allow about a minute for the handshake, the first probe
  // and the publication.
  for (int i = 0; i < 600 && seen != "connected"; ++i) {
    if (auto snap = store.ReadFresh(core::WallNow())) seen = snap->connection_state;
    if (seen != "connected") std::this_thread::sleep_for(100ms);
  }
  // The checks up to the join are EXPECT, not ASSERT: an early return would destroy a joinable
  // std::thread, which terminates the whole test program.
  EXPECT_EQ(seen, "connected");
  // The daemon is a thread of this process, so wg.pid holds the test's own process number. Both
  // files must be read before cancel, since the way out removes them.
  EXPECT_EQ(testsupport::ReadAll(clientdaemon::PIDPath(state.Path())), std::to_string(::getpid()));
  EXPECT_EQ(testsupport::ReadAll(clientdaemon::InterfacePath(state.Path())), iface);

  cancel();
  daemon.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(fs::exists(clientdaemon::PIDPath(state.Path())));
  EXPECT_FALSE(fs::exists(clientdaemon::InterfacePath(state.Path())));
  EXPECT_FALSE(fs::exists(store.Path()));
  // The applier was also passed as host, through which the way out deletes the interface; ip then
  // fails to find the link and Run gives no value.
  EXPECT_FALSE(device_->Run({"ip", "link", "show", iface}).has_value()) << "the interface is gone";
}

}  // namespace
}  // namespace zanthera::cmd

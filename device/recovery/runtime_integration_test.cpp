// The recovery runtime against a real tunnel.
//
//   this test's network namespace                     namespace P
//   rv0 192.168.246.1/24  <--------- veth -------->   rv1 192.168.246.2/24, 192.168.246.3/24
//   zr0 (ours: userspace device, plain UDP bind)      wgp (wireguard-go) 10.77.0.11/24, port 51820
//     10.77.0.20/32; candidates of the Worker peer:     socat UDP 10.77.0.11:1080 echoes (in-band probes)
//     192.168.246.77:51820 (nobody: a black hole)       microsocks TCP 10.77.0.11:1080 (the egress)
//     192.168.246.2:51820, 192.168.246.3:51820
//
// Each test drives the runtime's steps pass by pass with a short-window
// policy and real time, and reads the log the steps write.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "device/path/state.h"
#include "device/recovery/runtime.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_peer_test.h"
#include "device/tunnel/applier/applier_test_log.h"
#include "device/tunnel/applier/kernel_wg_peer_test.h"
#include "device/tunnel/applier/udp_echo.h"
#include "device/tunnel/applier/wg_control.h"
#include "device/tunnel/control/identity.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientrecovery {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;
using networkpolicy::WGConfig;
using networkpolicy::WGPeer;
using zantheraclient::LogCapture;

// Neither end of the veth pair has this address, so a handshake initiation sent there is never
// answered, although the address lies in rv0's own subnet.
const std::string kBlackHole = "192.168.246.77:51820";
const std::string kFirst = "192.168.246.2:51820";
const std::string kSecond = "192.168.246.3:51820";
// The same address and port number serve both the UDP echo and the TCP proxy, so a test can stop
// the proxy alone while the tunnel and the echo keep working. It must match the overlay address
// and egress port that SetUp puts in the network document.
const std::string kEgress = "10.77.0.11:1080";
// Secrets of the fixture that no log line may ever show.
const std::string kTicket = "route-ticket-7c1f0e55";
const std::string kPassword = "carrier-password-93ad21";

// Dereferences the parse result unchecked, so pass only well-formed prefix literals.
core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

// Counts matching lines, not occurrences: a line that holds the needle twice adds one.
int Count(const LogCapture& log, std::string_view needle) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// SetUp starts the far end and fills the network document; a test then builds a Config, calls
// Bring once and runs steps with a new PassOn for every pass. What must survive from pass to pass,
// such as rotation counters and failure counts, sits in st_, and the tunnel itself in applier_.
class RecoveryTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zantheraclient::InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* tool : {"wireguard-go", "wg", "socat", "microsocks", "nft"})
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool;
    key_ours_ = wg::GeneratePrivateKey();
    key_p_ = wg::GeneratePrivateKey();
    auto peer = zantheraclient::WireGuardGoPeer::Start({.veth = "rv0",
                                                        .peer_veth = "rv1",
                                                        .cidr = "192.168.246.1/24",
                                                        .peer_cidr = "192.168.246.2/24",
                                                        .ifname = "wgp",
                                                        .address = "10.77.0.11/24",
                                                        .key = key_p_,
                                                        .ours = key_ours_,
                                                        .allowed = "10.77.0.20/32",
                                                        .dir = tmp_.Path()});
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    p_ = &peer_->Ns();
    // A second address on the same interface lets the one wireguard-go listener answer at both
    // kFirst and kSecond. Rotating between them changes the endpoint but still reaches the same
    // peer with the same key.
    ASSERT_TRUE(p_->Run({"ip", "addr", "add", "192.168.246.3/24", "dev", "rv1"}));
    // With fork, socat hands each datagram to its own child, so the echo goes on serving after the
    // first probe. UDP and TCP ports are separate, so microsocks can take 1080 as well.
    auto echo = p_->Start({"socat", "UDP4-RECVFROM:1080,bind=10.77.0.11,fork", "EXEC:cat"}, tmp_.Path() + "/echo.log");
    ASSERT_TRUE(echo) << echo.error().Message();
    echo_ = std::move(*echo);
    auto socks = p_->Start({"microsocks", "-i", "10.77.0.11", "-p", "1080"}, tmp_.Path() + "/socks.log");
    ASSERT_TRUE(socks) << socks.error().Message();
    socks_ = std::move(*socks);

    // The names tie three places together: "dev" equals the identity's WorkerID, and "worker"
    // equals the NodeRef in Config, which is also the key the tests use in the maps of st_.
    // Changing one alone breaks the lookups.
    auto* self = doc_.add_peers();
    self->set_node_ref("dev");
    self->set_overlay_ip("10.77.0.20");
    auto* w = doc_.add_peers();
    w->set_node_ref("worker");
    w->set_overlay_ip("10.77.0.11");
    w->set_egress_socks_port(1080);
    identity_.WorkerID = "dev";

    applier_.Device = "zr0";
    applier_.ForceUserspace = true;
    applier_.SetUserspaceBind(nullptr);  // the platform's UDP bind
  }

  // peer_ is still null when SetUp skipped or failed before the peer started, hence the check.
  void TearDown() override {
    if (peer_ && HasFailure()) std::cerr << "---- wireguard-go ----\n" << peer_->Output();
  }

  // Needs at least one candidate, since the first becomes the peer's Endpoint. Endpoints and
  // EndpointIdentities run in parallel: {kBlackHole, kFirst} gets the identities wg_udp:e0 and
  // wg_udp:e1 in that order.
  WGConfig Config(std::vector<std::string> candidates) {
    WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_ours_);
    cfg.Interface.Address = P("10.77.0.20/32");
    WGPeer w;
    w.NodeRef = "worker";
    w.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_p_));
    w.AllowedIPs = {P("10.77.0.11/32")};
    // A keepalive every second makes our device start handshakes by itself; the rotation test
    // sends no traffic of its own that would trigger one.
    w.PersistentKeepalive = 1;
    int i = 0;
    for (auto& c : candidates) {
      w.EndpointIdentities.push_back("wg_udp:e" + std::to_string(i++));
      w.Endpoints.push_back(std::move(c));
    }
    w.Endpoint = w.Endpoints[0];
    // Credentials of a carrier route the pool does not use on this device:
    // they travel with the peer and must stay out of every log line.
    w.WGTLSEndpoints["tls://d29ya2Vy/ZXQ/192.168.246.2:443"] = {
        .EndpointID = "et", .Server = "192.168.246.2:443", .RouteTicket = kTicket, .CarrierPassword = kPassword};
    cfg.Peers.push_back(std::move(w));
    return cfg;
  }

  // Each test picks its silence threshold: 4 s lets a black hole be given up quickly, while 60 s
  // keeps handshake silence from interfering with the probe tests. The failure limits of 2 and 3
  // set the pass numbers those tests expect.
  clientpath::RuntimePolicy Policy(std::chrono::seconds silence) {
    clientpath::RuntimePolicy p = clientpath::NewRuntimePolicy(false);
    p.SilenceThreshold = silence;
    p.RecoveredSilenceThreshold = 150s;
    p.DataProbeFailureLimit = 2;
    p.ShapedFailureLimit = 3;
    return p;
  }

  Runtime Rt(const clientpath::RuntimePolicy& p) {
    return NewRuntime(p, /*allow_stream=*/false, UserspaceHandshakeReader());
  }
  // The Pass only points at cfg and the fixture's members, so cfg must outlive it.
  Pass PassOn(const WGConfig& cfg) {
    return Pass{.Applier = applier_, .State = st_, .Config = &cfg, .Document = &doc_, .Identity = &identity_};
  }

  void Bring(const WGConfig& cfg) {
    // The fresh state has an empty Rotation map, so the apply below starts on candidate 0.
    st_ = clientpath::NewState(clientpath::NewRuntimePolicy(false).EscapeHold,
                               clientpath::NewRuntimePolicy(false).RelayHold);
    ASSERT_TRUE(ApplyWithRotation(applier_, cfg, st_.Rotation));
    // Stamped after the apply, so the time the apply took lies before the anchor.
    st_.Anchor["worker"] = core::MonoNow();
  }

  // Asks the far end, not our device: true once wireguard-go has completed a handshake with a peer
  // whose outer address is `host`. A failed command reads as "not yet", which suits callers that
  // poll.
  bool PeerHandshookFrom(const std::string& host) {
    auto shown = p_->Run({"wg", "show", "wgp", "dump"});
    if (!shown) return false;
    // peer lines: key, psk, endpoint, allowed, latest-handshake, ...
    for (size_t at = shown->find('\n'); at != std::string::npos; at = shown->find('\n', at + 1)) {
      // The search starts at the first newline, which skips the dump's interface line. On a last
      // line without a newline the length is oversized and substr clamps it; the empty rest after
      // a final newline yields one field and fails the size check below.
      const std::string line = shown->substr(at + 1, shown->find('\n', at + 1) - at - 1);
      std::vector<std::string> f;
      // The bound is <= so that an empty field after a trailing tab is kept: "a" plus a tab gives
      // "a" and "".
      for (size_t s = 0, e; s <= line.size(); s = e + 1) {
        e = line.find('\t', s);
        if (e == std::string::npos) e = line.size();
        f.push_back(line.substr(s, e - s));
      }
      if (f.size() >= 5 && f[2].starts_with(host + ":") && f[4] != "0") return true;
    }
    return false;
  }

  // Both ends' view of the tunnel, for a failure's message.
  std::string TunnelState() {
    std::string out = "ours:";
    if (auto peers = zantheraclient::UserspacePeers(applier_)) {
      for (const auto& p : *peers)
        out += " endpoint " + p.Endpoint + " handshake " + std::to_string(p.LastHandshakeUnix) + " rx " +
               std::to_string(p.RxBytes) + " tx " + std::to_string(p.TxBytes);
    } else {
      out += " " + peers.error().Message();
    }
    auto shown = p_->Run({"wg", "show", "wgp", "dump"});
    return out + "\nwireguard-go: " + (shown ? *shown : shown.error().Message());
  }

  // Config makes a single peer, so the front one is the Worker. A failed read gives "", which
  // matches no candidate.
  std::string DeviceEndpoint() {
    auto peers = zantheraclient::UserspacePeers(applier_);
    if (!peers || peers->empty()) return "";
    return peers->front().Endpoint;
  }

  void ExpectNoSecretLogged(const LogCapture& log) {
    const std::string key = wg::KeyToBase64(key_ours_);
    for (const auto& l : log.Lines()) {
      EXPECT_EQ(l.find(kTicket), std::string::npos) << l;
      EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
      EXPECT_EQ(l.find(key), std::string::npos) << l;
    }
  }

  testsupport::TempDir tmp_;
  // Members are destroyed in reverse order: the applier first, then the helper processes, then the
  // peer whose namespace they run in, and the directory with their logs last. p_ points into
  // *peer_ and owns nothing.
  std::unique_ptr<zantheraclient::WireGuardGoPeer> peer_;
  const netns::Namespace* p_ = nullptr;
  std::unique_ptr<netns::Process> echo_, socks_;
  wg::Key key_ours_{}, key_p_{};
  zantheraclient::WgctrlApplier applier_;
  v1::NetworkConfig doc_;
  zantheraclient::Identity identity_;
  clientpath::State st_;
};

TEST_F(RecoveryTunnel, BlackHoleCandidateRotatesToTheNextOnce) {
  LogCapture log;
  const WGConfig cfg = Config({kBlackHole, kFirst});
  Bring(cfg);
  const Runtime rt = Rt(Policy(4s));
  // Hooks run just before a repeated apply, so marks counts those applies. The first one, made by
  // Bring, has no hook and is not counted.
  int marks = 0;
  bool handshook = false;
  // 40 passes with 500 ms between them allow about 20 s: 4 s of silence, then the rest for the
  // rotation and a handshake on the new endpoint.
  for (int pass = 0; pass < 40 && !handshook; ++pass) {
    rt.RotateDeadPaths(PassOn(cfg), {[&] { ++marks; }});
    handshook = PeerHandshookFrom("192.168.246.1");
    if (!handshook) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(handshook) << "no handshake through the second candidate";
  // Counter 1 modulo 2 candidates selects index 1, kFirst.
  EXPECT_EQ(st_.Rotation["worker"], 1);
  EXPECT_EQ(DeviceEndpoint(), kFirst);
  // A few more passes on the working path change nothing.
  for (int pass = 0; pass < 4; ++pass) {
    rt.RotateDeadPaths(PassOn(cfg), {[&] { ++marks; }});
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(Count(log, "rotating endpoint to " + kFirst), 1);
  EXPECT_EQ(Count(log, "silent for"), 1);
  EXPECT_EQ(marks, 1);
  ExpectNoSecretLogged(log);
}

TEST_F(RecoveryTunnel, SizeShapedPathLogsTheNoActionLine) {
  const WGConfig cfg = Config({kFirst});
  Bring(cfg);
  ASSERT_TRUE(zantheraclient::WaitLong([&] { return zantheraclient::ProbeUDPEndpoint(kEgress, 64, 1s); }, 20s))
      << "no in-band echo through the tunnel";
  // Full-size probes pass until the peer's side drops large datagrams.
  ASSERT_TRUE(zantheraclient::ProbeUDPEndpoint(kEgress, 1452, 2s));
  ASSERT_TRUE(p_->Run({"nft", "add", "table", "inet", "shape"}));
  ASSERT_TRUE(p_->Run({"nft", "add", "chain", "inet", "shape", "in", "{ type filter hook input priority 0; }"}));
  // The UDP length field includes the 8-byte header. A 64-byte probe counts as 72 inside the
  // tunnel and 136 as the encrypted datagram, so it passes; a 1452-byte one counts as 1460 and is
  // dropped. The chain sets no policy, so whatever the rule doesn't match is accepted.
  ASSERT_TRUE(p_->Run({"nft", "add", "rule", "inet", "shape", "in", "udp", "length", ">", "1300", "drop"}));

  LogCapture log;
  const Runtime rt = Rt(Policy(60s));
  int marks = 0;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    rt.ProbeShapedPath(PassOn(cfg), {[&] { ++marks; }});
    EXPECT_EQ(st_.ShapedVerdicts["worker"], clientpath::ShapedProbeVerdict::kFail);
    // The verdict is a failure on each pass, but the line waits for ShapedFailureLimit, 3: the
    // counts after the passes are 0, 0 and 1.
    EXPECT_EQ(Count(log, "full-size UDP probes die while small packets pass"), pass == 2 ? 1 : 0);
  }
  EXPECT_TRUE(st_.Inband["worker"]);
  EXPECT_EQ(Count(log, "this platform's tunnel cannot ride the WG_TLS fallback yet; large transfers will stall"), 1);
  EXPECT_EQ(marks, 0);  // nothing to move to: no apply
  // operator[] gives 0 for an absent entry too, so this holds whether or not the step ever wrote a
  // counter.
  EXPECT_EQ(st_.Rotation["worker"], 0);
  // Small probes still pass the same path.
  EXPECT_TRUE(zantheraclient::ProbeUDPEndpoint(kEgress, 64, 2s));
  ExpectNoSecretLogged(log);
}

TEST_F(RecoveryTunnel, DeadDataPathWithFreshHandshakesRotates) {
  const WGConfig cfg = Config({kFirst, kSecond});
  Bring(cfg);
  // A lost initiation goes again every 5 s; a loaded machine may lose a
  // few, so the wait is generous.
  ASSERT_TRUE(zantheraclient::WaitLong([&] { return PeerHandshookFrom("192.168.246.1"); }, 60s)) << TunnelState();
  ASSERT_TRUE(DialTCPProbe(kEgress, 3s)) << "egress should answer while microsocks runs";
  // Only the TCP listener goes away. Handshakes continue and the far end still answers pings,
  // which is the mix this test needs.
  socks_->Stop();

  LogCapture log;
  const Runtime rt = Rt(Policy(60s));
  int marks = 0;
  auto probe = [&] { rt.ProbeWorkerDataPath(PassOn(cfg), {[&] { ++marks; }}); };
  const PeerReader reader = [this] { return zantheraclient::UserspacePeers(applier_); };

  // Data carried moments ago: the miss is not counted.
  WitnessCarriedData(PassOn(cfg), reader, clientpath::Now::Read());
  // Six pings of 1000 bytes carry at least 6000 bytes each way, above the 4096-byte threshold of
  // WitnessCarriedData. The read before them is the baseline, the one after them shows the rise.
  ASSERT_TRUE(zantheraclient::RunTool({"ping", "-c", "6", "-i", "0.2", "-s", "1000", "-W", "2", "10.77.0.11"}));
  WitnessCarriedData(PassOn(cfg), reader, clientpath::Now::Read());
  // Without this check, a witness that saw no movement would only show up later as an unexpected
  // counted miss.
  ASSERT_NE(st_.Carried["worker"]->MovedAt(), core::MonoTime{});
  probe();
  EXPECT_EQ(st_.ProbeFailures["worker"], 0);
  EXPECT_EQ(marks, 0);

  // Without recent data the second counted miss rotates.
  st_.Carried.erase("worker");
  probe();
  EXPECT_EQ(st_.ProbeFailures["worker"], 1);
  EXPECT_EQ(marks, 0);
  probe();
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(st_.Rotation["worker"], 1);
  EXPECT_EQ(DeviceEndpoint(), kSecond);
  EXPECT_EQ(
      Count(log, "peer worker: handshakes are fresh but the data path is dead (egress " + kEgress +
                     " missed 2 probes, no delivery ever recorded on this path) — rotating endpoint to " + kSecond),
      1);

  // Two more misses within the silence threshold: no second rotation.
  probe();
  probe();
  // These misses reach the limit of 2 again, since the egress is just as dead through kSecond. A
  // second rotation would make the counter 2, which modulo 2 leads back to kFirst.
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(st_.Rotation["worker"], 1);
  EXPECT_EQ(Count(log, "handshakes are fresh but the data path is dead"), 1);
  ExpectNoSecretLogged(log);
}

}  // namespace
}  // namespace zanthera::clientrecovery

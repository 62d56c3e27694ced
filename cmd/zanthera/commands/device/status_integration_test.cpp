// `status` against wg(8) on a real userspace interface.
//
//   this test's network namespace                       namespace P
//   sv0 192.168.246.1/24  <---------- veth -------->    sv1 192.168.246.2/24
//   za0 (userspace device, UDP bind) 10.77.0.1/32       wgs (wireguard-go) 10.77.0.2/24, port 51820
//     peer P: endpoint 192.168.246.2:51820
//     peer Q: no endpoint, never shakes hands
//
// The daemon is a stand-in (a sleeping process named by wg.pid) with a fresh
// snapshot that says the device is up; status reads the interface itself.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "core/clock.h"
#include "core/process.h"
#include "device/state/snapshot.h"
#include "device/tunnel/applier/applier.h"
#include "device/tunnel/applier/applier_peer_test.h"
#include "device/tunnel/applier/kernel_wg_peer_test.h"
#include "platform/wireguard/crypto.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
namespace wg = platform::wireguard;

core::IPPrefix P(std::string_view s) { return *core::IPPrefix::Parse(s); }

class StatusAgainstWG : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zantheraclient::InIsolatedNetwork()) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* tool : {"wireguard-go", "wg", "ping"})
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << "needs " << tool;
    std::filesystem::create_directory(state_);
    // A state directory root works in is private to its owner.
    std::filesystem::permissions(state_, std::filesystem::perms::owner_all);
    key_ = wg::GeneratePrivateKey();
    key_p_ = wg::GeneratePrivateKey();
    auto peer = zantheraclient::WireGuardGoPeer::Start({.veth = "sv0",
                                                        .peer_veth = "sv1",
                                                        .cidr = "192.168.246.1/24",
                                                        .peer_cidr = "192.168.246.2/24",
                                                        .ifname = "wgs",
                                                        .address = "10.77.0.2/24",
                                                        .key = key_p_,
                                                        .ours = key_,
                                                        .allowed = "10.77.0.1/32",
                                                        .dir = tmp_.Path()});
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);

    networkpolicy::WGConfig cfg;
    cfg.Interface.PrivateKey = wg::KeyToBase64(key_);
    cfg.Interface.Address = P("10.77.0.1/32");
    networkpolicy::WGPeer p;
    p.NodeRef = "p";
    p.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(key_p_));
    p.AllowedIPs = {P("10.77.0.2/32")};
    p.Endpoint = "192.168.246.2:51820";
    p.Endpoints = {p.Endpoint};
    cfg.Peers.push_back(p);
    networkpolicy::WGPeer q;
    q.NodeRef = "q";
    q.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
    q.AllowedIPs = {P("10.77.0.3/32")};
    cfg.Peers.push_back(q);
    za0_.Device = "za0";
    za0_.ForceUserspace = true;
    za0_.SetUserspaceBind(nullptr);
    ASSERT_TRUE(za0_.Apply(cfg));

    // The stand-in daemon, as a shell leaves it behind: one process with a
    // daemon's command line (status counts no other as the daemon).
    ASSERT_TRUE(zantheraclient::RunTool({"sh", "-c",
                                         "cd '" + state_ +
                                             "' && perl -e 'sleep 600' zanthera connect --foreground & "
                                             "echo -n $! > '" +
                                             state_ + "/wg.pid'"}));
    daemon_ = std::stoi(testsupport::ReadAll(state_ + "/wg.pid"));
    ASSERT_GT(daemon_, 0);
  }

  void TearDown() override {
    if (daemon_ > 0) ::kill(daemon_, SIGKILL);
    if (peer_ && HasFailure()) std::cerr << "---- wireguard-go ----\n" << peer_->Output();
  }

  void WriteSnapshot() {
    clientstate::Snapshot s;
    s.pid = daemon_;
    s.interface = "za0";
    s.lifecycle_state = "running";
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    s.network_up = true;
    s.peers = 2;
    testsupport::WriteAll(state_ + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }

  struct Reading {
    int64_t peers = -1;
    int64_t age = -1;  // −1: no peer ever shook hands
    std::string state;
  };

  // What wg(8) says now.
  Reading WG() {
    Reading r;
    auto peers = zantheraclient::RunTool({"wg", "show", "za0", "peers"});
    auto shakes = zantheraclient::RunTool({"wg", "show", "za0", "latest-handshakes"});
    const int64_t now = core::UnixSeconds(core::WallNow());
    EXPECT_TRUE(peers && shakes);
    if (!peers || !shakes) return r;
    r.peers = std::count(peers->begin(), peers->end(), '\n');
    std::istringstream lines(*shakes);
    std::string key;
    int64_t when = 0, newest = 0;
    while (lines >> key >> when) newest = std::max(newest, when);
    if (newest > 0) r.age = now - newest;
    return r;
  }

  // What status says now.
  Reading Status() {
    Reading r;
    auto run =
        testutil::RunProgram(ZANTHERA_BINARY, {"--json", "status", "--local", "--state", state_}, "",
                             std::vector<std::string>{"HOME=" + tmp_.Path(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    auto j = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.out;
    // A document without data would abort the test process on the lookups
    // below and leave its wireguard-go peer running.
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return r;
    const auto& d = j["data"];
    EXPECT_TRUE(d.value("tunnel_running", false)) << run.out;
    r.peers = d.value("peers", int64_t{-1});
    r.age = d.value("last_handshake_age_seconds", int64_t{-1});
    r.state = d.value("connection_state", std::string());
    return r;
  }

  testsupport::TempDir tmp_;
  std::string state_ = tmp_ / "state";
  std::unique_ptr<zantheraclient::WireGuardGoPeer> peer_;
  zantheraclient::WgctrlApplier za0_;
  wg::Key key_{}, key_p_{};
  pid_t daemon_ = 0;
};

TEST_F(StatusAgainstWG, AgreesWithWgShow) {
  WriteSnapshot();
  // Before any traffic: two peers, neither has shaken hands, so the tunnel
  // is still connecting.
  const Reading quiet_wg = WG();
  const Reading quiet = Status();
  EXPECT_EQ(quiet.peers, 2);
  EXPECT_EQ(quiet.peers, quiet_wg.peers);
  ASSERT_EQ(quiet_wg.age, -1) << "no traffic, no keepalive: no handshake yet";
  EXPECT_EQ(quiet.age, -1);
  EXPECT_EQ(quiet.state, "connecting");

  // A ping makes the first peer shake hands.
  ASSERT_TRUE(zantheraclient::WaitLong(
      [] {
        return zantheraclient::RunTool({"ping", "-c", "1", "-W", "1", "10.77.0.2"}).has_value();
      },
      20s));
  WriteSnapshot();
  const Reading before = WG();
  const Reading got = Status();
  const Reading after = WG();
  ASSERT_GE(before.age, 0) << "wg shows the handshake";
  EXPECT_EQ(got.peers, before.peers);
  EXPECT_EQ(got.peers, 2);
  EXPECT_GE(got.age, before.age - 1);
  EXPECT_LE(got.age, after.age + 1);
  EXPECT_EQ(got.state, "connected");
}

}  // namespace
}  // namespace zanthera::cmd

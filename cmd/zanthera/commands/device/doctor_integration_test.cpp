// The doctor's probes against real peers.
//
// Peer, relay and TUN conflict: the test process enters namespace a, and
// sees a's interfaces through a sysfs mounted in its own mount namespace:
//
//   a: veth0 10.77.0.1/24 ─────── b: veth1 10.77.0.2/24, sshd on :22
//      tun7 (a stray VPN's TUN)       nft drops echo requests or (in a) replies
//      fakecontrol on 127.0.0.1
//
// Engine: the test process enters the egress peers' namespace:
//
//   engineCheck ──► tinyproxy :3128 ──CONNECT──► microsocks :1080 (the Worker's egress)

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/device/doctor.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "core/format.h"
#include "core/process.h"
#include "device/doctor/egress_peers_test.h"
#include "device/session/session.h"
#include "protocol/zantherav1connect/device.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;
using agent::v1::CHECK_STATUS_FAIL;
using agent::v1::CHECK_STATUS_OK;
using agent::v1::CHECK_STATUS_WARN;

// The address of b's end of the veth pair; SetUp must give b the same one.
const core::IPAddr kPeerB = *core::IPAddr::Parse("10.77.0.2");

// setns moves only the calling thread. Threads and child processes started afterwards inherit the
// namespace, which is how the pings that relayCheck runs on its own threads also leave from a. The
// descriptor can be closed at once because membership does not depend on it.
bool Enter(const netns::Namespace& ns) {
  int fd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Enters `ns` and mounts a sysfs at `dir` (made here), which shows that
// namespace's interfaces and their counters; the caller unmounts it.
bool EnterWithSysfs(const netns::Namespace& ns, const std::string& dir) {
  // The order matters: a sysfs shows the network namespace its mounter was in, so Enter has to
  // come before mount. The mkdir fails if the directory already exists, so each caller passes a
  // new path.
  return Enter(ns) && ::mkdir(dir.c_str(), 0755) == 0 && ::mount("sysfs", dir.c_str(), "sysfs", 0, nullptr) == 0;
}

// Runs the peer, relay and TUN checks with the test process inside namespace a and b as the remote
// machine. Each test builds its own pair of namespaces and breaks the link with nft rules or by
// stopping sshd.
class PeerProbeReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* p : {"ping", "nft", "ssh-keygen"}) {
      ASSERT_FALSE(core::LookPath(p).empty()) << p << " is not installed";
    }
    // sshd needs /run/sshd; a tmpfs of our own keeps the host's /run untouched.
    ASSERT_TRUE(netns::PrivateMounts({"/run"}).has_value());
    ASSERT_EQ(::mkdir("/run/sshd", 0755), 0);
    // Created after the private mount on purpose. Enter opens the namespace handles under
    // /var/run, which is normally a link to /run, so a mount placed over it later would hide them.
    auto a = netns::Namespace::Create();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*a_, "10.77.0.1/24", *b_, "10.77.0.2/24").has_value());
    // No IPv6 chatter on the link: the packet counter sees only the probes.
    for (auto* ns : {a_.get(), b_.get()}) {
      ASSERT_TRUE(ns->Run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}).has_value());
    }
    // Set before the mount is tried, so that TearDown also cleans up after a partly failed SetUp.
    sys_ = dir_.Path() + "/sys";
    ASSERT_TRUE(EnterWithSysfs(*a_, sys_)) << std::strerror(errno);
  }

  void TearDown() override {
    // An empty sys_ means SetUp ended before the mount, as when the test was skipped. The unmount
    // has to happen here, before dir_ is destroyed, because the sysfs sits inside that directory;
    // MNT_DETACH lets it succeed even if a file in it is still open.
    if (!sys_.empty()) ::umount2(sys_.c_str(), MNT_DETACH);
  }

  Check Probe(bool is_worker) {
    // The /sys mounted before the test still describes the namespace it was mounted in, which has
    // no veth0 of ours. The override lasts for this one probe and makes the packet counter come
    // from a.
    core::ScopedOverride counters(clientdoctor::SysClassNet, [this] { return sys_ + "/class/net"; });
    return probeCheck(core::Background(), "veth0", kPeerB, is_worker);
  }

  void Nft(const netns::Namespace& ns, const std::string& rules) {
    // The namespace name is part of the file name, so rules for a and b do not overwrite each
    // other.
    const std::string file = dir_.Path() + "/rules-" + ns.Name() + ".nft";
    testsupport::WriteAll(file, rules);
    auto r = ns.Run({"nft", "-f", file});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Starts sshd in b and returns once port 22 is listening, so a probe that follows cannot lose a
  // race with its start. Returns null only if the process could not be started; a listener that
  // never appears is recorded as a test failure.
  std::unique_ptr<netns::Process> StartSSHD() {
    const std::string key = dir_.Path() + "/host_key";
    // The key is made once per directory, since ssh-keygen would stop to ask before overwriting an
    // existing file.
    if (::access(key.c_str(), F_OK) != 0) {
      EXPECT_TRUE(core::RunCombinedOutput(core::Background(),
                                          {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}})
                      .has_value());
    }
    testsupport::WriteAll(dir_.Path() + "/sshd_config",
                          "ListenAddress 10.77.0.2\nPort 22\nHostKey " + key + "\nPidFile none\nUsePAM no\n");
    // sshd insists on being started by its absolute path. With -D it stays in the foreground, so
    // the returned handle is the daemon itself and Stop ends it; -e sends its messages to the log
    // printed on failure.
    auto p = b_->Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir_.Path() + "/sshd_config"}, dir_.Path() + "/sshd.log");
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(testsupport::WaitFor([&] {
      // With -H ss prints no header line, so empty output means that nothing listens yet.
      return b_->Run({"ss", "-ltnH", "sport = :22"}).value_or("") != "";
    })) << testsupport::ReadAll(dir_.Path() + "/sshd.log");
    return p ? std::move(*p) : nullptr;
  }

  // Declared first so that it is destroyed last, after the namespaces that use files in it.
  testsupport::TempDir dir_;
  std::string sys_;
  std::unique_ptr<netns::Namespace> a_, b_;
};

TEST_F(PeerProbeReal, PingCounterAndTCPEvidence) {
  // Nothing is filtered yet, so ping succeeds and probeCheck returns before it looks at counters,
  // TCP or the role.
  Check ok = Probe(true);
  EXPECT_EQ(ok.name(), "peer");
  EXPECT_EQ(ok.status(), CHECK_STATUS_OK) << ok.detail();
  EXPECT_EQ(ok.detail(), "10.77.0.2 replies through the tunnel");

  // The replies arrive at veth0 and a's own firewall eats them.
  Nft(*a_,
      "table inet doctor {\n chain in {\n  type filter hook input priority 0;\n"
      "  icmp type echo-reply drop\n }\n}\n");
  // The interface counts a packet before the input hook sees it. Two echo requests bring two
  // replies, so the counter rises by at least 2 while ping still reports failure, and probeCheck
  // blames the local firewall without trying TCP.
  Check dropped = Probe(true);
  EXPECT_EQ(dropped.status(), CHECK_STATUS_FAIL) << dropped.detail();
  EXPECT_EQ(dropped.detail(), "replies from 10.77.0.2 reach veth0 but are dropped before this machine's network stack");
  ASSERT_TRUE(a_->Run({"nft", "delete", "table", "inet", "doctor"}).has_value());

  // b ignores ping, but its sshd answers TCP.
  Nft(*b_,
      "table inet doctor {\n chain in {\n  type filter hook input priority 0;\n"
      "  icmp type echo-request drop\n }\n}\n");
  // b now drops the requests themselves, so no echo reply crosses the link and the counter gives
  // no evidence. Only the TCP step is left to tell a silent peer from a dead one.
  auto sshd = StartSSHD();
  ASSERT_TRUE(sshd);
  // The role makes no difference here: port 22 is tried, and connects, before is_worker is looked
  // at.
  Check tcp = Probe(false);
  EXPECT_EQ(tcp.status(), CHECK_STATUS_WARN) << tcp.detail();
  EXPECT_EQ(tcp.detail(), "10.77.0.2 does not answer ping, but TCP through the tunnel reaches it (port 22)");

  sshd->Stop();
  // b still ignores ping and now has no listener on 22 or 1080, so all evidence is gone. The same
  // silence is a FAIL for a Worker and a WARN for a fellow device, as the two probes show.
  Check worker = Probe(true);
  EXPECT_EQ(worker.status(), CHECK_STATUS_FAIL);
  EXPECT_EQ(worker.detail(), "no reply from 10.77.0.2");
  Check fellow = Probe(false);
  EXPECT_EQ(fellow.status(), CHECK_STATUS_WARN);
  EXPECT_EQ(fellow.detail(),
            "no reply from 10.77.0.2 (a device in this workspace; the worker was not among the tunnel's peer routes)");
}

TEST_F(PeerProbeReal, RelayProbesSilentFellowsInParallel) {
  // Three fellow devices the control plane saw a moment ago, none of which
  // exists on the link, and b, which answers.
  auto cp = fakecontrol::Server::StartHTTP();
  v1::ListDevicesResponse list;
  // The peers get no endpoints, which is what makes relayCheck take them for fellow devices.
  auto config = std::make_shared<v1::NetworkConfig>();
  std::vector<std::string> routed;
  for (const char* ip : {"10.77.0.2", "10.77.0.11", "10.77.0.12", "10.77.0.13"}) {
    auto* d = list.add_devices();
    d->set_overlay_ip(ip);
    d->set_platform("linux");
    // b is seen 100 seconds ago and the other three 5 seconds ago. With room for three probes, b
    // is the oldest and is left out, so the first run meets only silent addresses.
    d->set_last_seen_unix(core::UnixSeconds(core::WallNow()) - (std::string(ip) == "10.77.0.2" ? 100 : 5));
    auto* p = config->add_peers();
    p->set_node_ref(std::string("dev_") + ip);
    p->set_overlay_ip(ip);
    // Every address is also listed as routed; a fellow without a route would not become a
    // candidate.
    routed.push_back(ip);
  }
  cp->On(std::string(zantherav1connect::kDeviceServiceListDevicesProcedure), fakecontrol::Reply::Message(list));
  clientsession::Session s{.ControlURL = cp->BaseURL(), .AccessToken = "acc"};
  // An hour ahead, because deviceLastSeen gives up on an expired session before it sends a
  // request.
  s.AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600;
  testsupport::WriteAll(dir_.Path() + "/session.json", clientsession::EncodeSession(s));
  ::chmod((dir_.Path() + "/session.json").c_str(), 0600);
  // Self matches none of the node refs above, so no peer is skipped as this device.
  clientdoctor::Document doc{.Config = config, .Self = "dev_self"};

  // The three most recently seen are probed: the silent ones, together.
  const auto started = std::chrono::steady_clock::now();
  auto silent = relayCheck(core::Background(), dir_.Path(), routed, false, doc);
  // In parallel the probes take at most 8 + 1 + 8 = 17 seconds, which leaves room below the 19
  // second bound for the device listing and its 2 second limit. Run in sequence at those limits
  // they would need 51.
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->status(), CHECK_STATUS_WARN) << silent->detail();
  // Only the start is compared, as the text that follows depends on the clock.
  EXPECT_TRUE(silent->detail().starts_with("10.77.0.11 (dev_10.77.0.11) was talking to the control plane "))
      << silent->detail();
  // One probe sequence is a ping (8 s), the wait (1 s) and a ping (8 s);
  // three of them one after another would take far longer.
  EXPECT_LT(took, 19s);

  // With b among the three, it answers.
  list.mutable_devices(0)->set_last_seen_unix(core::UnixSeconds(core::WallNow()));
  // Device 3 is 10.77.0.13. At 200 seconds it becomes the oldest and drops out in b's place, so
  // the probes go to b, .11 and .12.
  list.mutable_devices(3)->set_last_seen_unix(core::UnixSeconds(core::WallNow()) - 200);
  cp->On(std::string(zantherav1connect::kDeviceServiceListDevicesProcedure), fakecontrol::Reply::Message(list));
  auto answered = relayCheck(core::Background(), dir_.Path(), routed, false, doc);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status(), CHECK_STATUS_OK);
  // The counts add up to the four candidates: one answers, two stay silent and one was over the
  // probe limit. One answer is enough for OK.
  EXPECT_EQ(answered->detail(),
            "10.77.0.2 answers through the worker relay; 2 fellow device(s) stayed silent (likely offline); 1 not "
            "probed");
}

TEST_F(PeerProbeReal, TUNConflictWithAnotherTunnel) {
  v1::RoutingProfile p;
  p.set_mode(v1::ROUTING_MODE_REGION_SMART);
  // Another tunnel is a conflict only when this device captures through a TUN itself, so the
  // profile has to say so first.
  p.set_takeover(v1::TAKEOVER_MODE_TUN);
  ASSERT_TRUE(routeProfileStore(dir_.Path()).Save(p).has_value());
  // Taken before tun7 exists, so the later warning can only come from the interface added below.
  auto quiet = tunConflictCheck(dir_.Path());
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->status(), CHECK_STATUS_OK) << quiet->detail();

  // ip makes the TUN device persistent, so it stays after the command exits and no VPN process has
  // to hold it open. The address and the up state make it look like a tunnel in use.
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"ip", "tuntap", "add", "dev", "tun7", "mode", "tun"},
                                             {"ip", "addr", "add", "10.99.0.1/24", "dev", "tun7"},
                                             {"ip", "link", "set", "tun7", "up"}}) {
    auto r = a_->Run(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  auto busy = tunConflictCheck(dir_.Path());
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status(), CHECK_STATUS_WARN);
  EXPECT_EQ(busy->detail(), "TUN capture is active alongside another active tunnel \"tun7\"");
  EXPECT_EQ(busy->hint(), "stop the other VPN/TUN, or use `zanthera network proxy` so both can run");
}

// The whole run with the real checks on a machine with no session, no
// daemon and no tunnel: every step reports, in order, and nothing stops it.
TEST_F(PeerProbeReal, WholeRunWithoutSessionOrTunnel) {
  // dir_ holds no session or profile and a has no interface called za9, so the checks run against
  // a bare machine.
  auto r = collectDeviceDoctor(core::Background(), dir_.Path(), "za9");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::string> names;
  for (const Check& c : r->checks()) names.push_back(c.name());
  // Stops here on a short list, because the iterator arithmetic and back() below need enough
  // entries.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"account", "daemon"}));
  EXPECT_EQ(names.back(), "control");
  for (const char* name : {"installs", "smart-policy", "tunnel", "engine"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // These steps have nothing to look at without a tunnel or a session, and are left out of the
  // report instead of being listed as failures.
  for (const char* name : {"peer", "relay", "proxy"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const Check& c : r->checks()) {
    if (c.name() == "tunnel") {
      EXPECT_EQ(c.status(), CHECK_STATUS_FAIL) << c.detail();
    }
  }
  // The failed tunnel check alone is enough to make the whole report unhealthy.
  EXPECT_FALSE(r->healthy());
}

// A whole run on a device whose one peer is the Worker, over two
// wireguard-go devices; capture is off and no daemon runs, so the engine
// check is OK without probing anything:
//
//   a: veth 192.168.251.1/24, za9 (wireguard-go) 10.99.0.1/24
//   b: veth 192.168.251.2/24, zw9 (wireguard-go) 10.99.0.2/24, the Worker's egress
//
// The test process enters a. With echo replies dropped in a, or with b's
// wireguard-go stopped, the peer check FAILs and stays FAIL: the engine
// check carried nothing to that Worker.
class SilentWorkerReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* p : {"wireguard-go", "wg", "ping", "nft"}) {
      if (core::LookPath(p).empty()) ZA_SKIP_MISSING() << p << " is not installed";
    }
    // wireguard-go puts its control sockets here; a private mount keeps them apart from those of
    // tunnels on the host. It has to be in place before StartDevice runs.
    ASSERT_TRUE(netns::PrivateMounts({"/run/wireguard"}).has_value());
    auto a = netns::Namespace::Create();
    auto b = netns::Namespace::Create();
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_TRUE(netns::ConnectVeth(*a_, "192.168.251.1/24", *b_, "192.168.251.2/24").has_value());
    wg_a_ = StartDevice(*a_, "za9");
    wg_b_ = StartDevice(*b_, "zw9");
    ASSERT_TRUE(wg_a_ && wg_b_);
    // Each side is given its own private key and the other side's public key, so both pairs must
    // exist before either device is configured.
    const auto [priv_a, pub_a] = KeyPair();
    const auto [priv_b, pub_b] = KeyPair();
    // The endpoint is the peer's veth address and carries the encrypted packets, while allowed-ips
    // is its tunnel address. WireGuard uses the latter both to choose the peer for outgoing
    // packets and to filter incoming ones.
    Run(*a_, {"wg", "set", "za9", "private-key", KeyFile(priv_a), "listen-port", "51830", "peer", pub_b, "endpoint",
              "192.168.251.2:51831", "allowed-ips", "10.99.0.2/32"});
    Run(*b_, {"wg", "set", "zw9", "private-key", KeyFile(priv_b), "listen-port", "51831", "peer", pub_a, "endpoint",
              "192.168.251.1:51830", "allowed-ips", "10.99.0.1/32"});
    // The /24 also creates the route to the other tunnel address, so no separate route is added.
    for (const auto& [ns, dev, cidr] :
         {std::tuple{a_.get(), "za9", "10.99.0.1/24"}, std::tuple{b_.get(), "zw9", "10.99.0.2/24"}}) {
      Run(*ns, {"ip", "addr", "add", cidr, "dev", dev});
      Run(*ns, {"ip", "link", "set", dev, "up"});
    }
    v1::RoutingProfile p;
    p.set_mode(v1::ROUTING_MODE_REGION_SMART);
    p.set_takeover(v1::TAKEOVER_MODE_OFF);
    ASSERT_TRUE(routeProfileStore(dir_.Path()).Save(p).has_value());
    sys_ = dir_.Path() + "/sys";
    ASSERT_TRUE(EnterWithSysfs(*a_, sys_)) << std::strerror(errno);
  }

  void TearDown() override {
    if (!sys_.empty()) ::umount2(sys_.c_str(), MNT_DETACH);
  }

  // Returns null if wireguard-go cannot be started. With -f it stays in the foreground, so the
  // handle owns the device and dropping it takes the tunnel down.
  std::unique_ptr<netns::Process> StartDevice(const netns::Namespace& ns, const std::string& dev) {
    auto p = ns.Start({"wireguard-go", "-f", dev}, dir_.Path() + "/" + dev + ".log", {"LOG_LEVEL=error"});
    if (!p) return nullptr;
    const std::string sock = "/var/run/wireguard/" + dev + ".sock";
    // wg configures a userspace device through this socket, so SetUp must not call it before the
    // socket exists.
    EXPECT_TRUE(testsupport::WaitFor([&] { return ::access(sock.c_str(), F_OK) == 0; })) << (*p)->Output();
    return std::move(*p);
  }
  std::pair<std::string, std::string> KeyPair() {
    auto priv = core::RunCombinedOutput(core::Background(), {.argv = {"wg", "genkey"}});
    EXPECT_TRUE(priv.has_value());
    // wg ends its output with a newline; it is trimmed here and added back where a key is written
    // out.
    const std::string key(core::TrimSpace(priv.value_or("")));
    auto pub = core::RunCombinedOutput(core::Background(), {.argv = {"wg", "pubkey"}, .stdin_data = key + "\n"});
    EXPECT_TRUE(pub.has_value());
    return {key, std::string(core::TrimSpace(pub.value_or("")))};
  }
  // wg set takes the path of a private key file, not the key itself. The counter gives each call
  // its own file: key1, then key2.
  std::string KeyFile(const std::string& key) {
    const std::string path = dir_.Path() + "/key" + std::to_string(++keys_);
    testsupport::WriteAll(path, key + "\n");
    return path;
  }
  void Run(const netns::Namespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.Run(argv);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // The run with the real tunnel, peer and engine checks; what would reach
  // the machine beyond them (the supervisor, the control plane, the
  // desktop's settings) stands aside.
  agent::v1::DoctorResponse Doctor() {
    core::ScopedOverride counters(clientdoctor::SysClassNet, [this] { return sys_ + "/class/net"; });
    // Starts from the real sources, so whatever is not replaced below runs as it does in
    // production.
    doctorSources src = defaultDoctorSources();
    // An empty observation stands for a machine on which no daemon runs.
    src.observe = [](const core::Context&, const std::string&) { return runtimeObservation{}; };
    src.bootRegistration = [] { return std::nullopt; };
    src.owners = [](const std::string&, const presenceTest&) { return ownership{}; };
    src.installs = [](pid_t, const std::string&, const ownership&) {
      return clientdoctor::MakeCheck("installs", CHECK_STATUS_OK, "one install");
    };
    src.recordedInterface = [](const std::string&) { return std::pair<std::string, bool>{"za9", false}; };
    // A document without Config makes relayCheck return nothing, so no control plane is asked for
    // devices.
    src.fetchDocument = [](const core::Context&, const std::string&) { return clientdoctor::Document{}; };
    // This is b's tunnel address. The peer there has to count as the Worker, since probeCheck
    // turns plain silence into a FAIL only for a Worker.
    src.workerEgress = [](const clientdoctor::Document&) {
      return std::pair{networkpolicy::AddrPort{*core::IPAddr::Parse("10.99.0.2"), 1080}, std::string()};
    };
    src.systemProxy = [](const std::string&, int, bool) { return std::nullopt; };
    src.shellHookInstalled = [] { return false; };
    src.control = [](const core::Context&, const std::string&) {
      return clientdoctor::MakeCheck("control", CHECK_STATUS_OK, "reachable");
    };
    src.conditions = [](const core::Context&, std::string_view) {
      return core::Result<std::vector<clientstate::Condition>>(std::vector<clientstate::Condition>{});
    };
    auto r = collectDeviceDoctorFrom(core::Background(), dir_.Path(), "za9", src);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // After a failed run the response is empty, so Find returns null and the caller's ASSERT_NE
    // ends the test.
    return r.value_or(agent::v1::DoctorResponse{});
  }

  // The pointer leads into r, so the response must outlive it. That is why the tests keep each
  // Doctor result in a local variable.
  static const Check* Find(const agent::v1::DoctorResponse& r, const std::string& name) {
    for (const Check& c : r.checks()) {
      if (c.name() == name) return &c;
    }
    return nullptr;
  }

  testsupport::TempDir dir_;
  std::string sys_;
  int keys_ = 0;
  std::unique_ptr<netns::Namespace> a_, b_;
  // Declared after the namespaces, so the processes are stopped before the namespaces they run in
  // go away.
  std::unique_ptr<netns::Process> wg_a_, wg_b_;
};

TEST_F(SilentWorkerReal, PeerFailureStandsWhenTheEngineProbedNothing) {
  // A baseline with the tunnel working; the first ping also makes WireGuard do its handshake.
  // Without it, the later failures could come from a broken setup.
  auto up = Doctor();
  const Check* peer = Find(up, "peer");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->status(), CHECK_STATUS_OK) << peer->detail();
  const Check* engine = Find(up, "engine");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->status(), CHECK_STATUS_OK);
  EXPECT_EQ(engine->detail(), "network capture is off and the tunnel is down; no engine expected");

  // The replies come back through the tunnel and this machine drops them.
  Run(*a_, {"nft", "add", "table", "inet", "silent"});
  Run(*a_, {"nft", "add", "chain", "inet", "silent", "in", "{ type filter hook input priority 0; }"});
  // The hook also sees the encrypted UDP packets arriving on the veth, but the rule matches only
  // echo replies. The tunnel keeps working and za9 still counts the decrypted replies before they
  // are dropped.
  Run(*a_, {"nft", "add", "rule", "inet", "silent", "in", "icmp", "type", "echo-reply", "drop"});
  auto dropped = Doctor();
  peer = Find(dropped, "peer");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->status(), CHECK_STATUS_FAIL) << peer->detail();
  // (a slow check shows its time after the text)
  EXPECT_TRUE(peer->detail().starts_with(
      "replies from 10.99.0.2 reach za9 but are dropped before this machine's network stack"))
      << peer->detail();
  EXPECT_FALSE(dropped.healthy());
  // Removed so that the next run shows the effect of the stopped peer alone.
  Run(*a_, {"nft", "delete", "table", "inet", "silent"});

  // The Worker's WireGuard stopped.
  wg_b_.reset();
  // Nothing decrypted arrives on za9 any more, so the counter stays put and both TCP ports fail
  // too. At its limits the check takes 8 + 3 + 3 = 14 seconds, so the elapsed time may follow the
  // text here as well.
  auto stopped = Doctor();
  peer = Find(stopped, "peer");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->status(), CHECK_STATUS_FAIL) << peer->detail();
  EXPECT_TRUE(peer->detail().starts_with("no reply from 10.99.0.2")) << peer->detail();
  // The engine's OK rests on capture being off, not on traffic, so it must not soften the peer's
  // failure.
  EXPECT_EQ(Find(stopped, "engine")->status(), CHECK_STATUS_OK);
  EXPECT_FALSE(stopped.healthy());
}

class EngineReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    ASSERT_TRUE(peers_.Setup()) << peers_.error;
    v1::RoutingProfile p;
    p.set_mode(v1::ROUTING_MODE_REGION_SMART);
    // Capture has to be on: with it off, the engine check would say OK without sending anything
    // through the proxy.
    p.set_takeover(v1::TAKEOVER_MODE_SYSTEM_PROXY);
    ASSERT_TRUE(routeProfileStore(state_.Path()).Save(p).has_value());
  }

  clientdoctor::testsupport::EgressPeers peers_;
  testsupport::TempDir state_;
};

TEST_F(EngineReal, ForwardsThroughTheProxyToTheWorkerEgress) {
  // The Worker's egress is microsocks behind tinyproxy.
  clientdoctor::DocumentGetter doc = [] { return clientdoctor::testsupport::EgressPeers::EgressDocument(); };
  const int port = clientdoctor::testsupport::EgressPeers::kProxyPort;

  // engineProbe returns the check together with reachedWorker, which says whether the probe really
  // got through to the egress.
  engineOutcome reached = engineProbe(core::Background(), state_.Path(), port, doc);
  Check ok = reached.check;
  EXPECT_EQ(ok.status(), CHECK_STATUS_OK) << ok.detail();
  EXPECT_EQ(ok.detail(), "the proxy on 127.0.0.1:3128 forwards to the worker egress (127.0.0.1:1080)");
  EXPECT_TRUE(reached.reachedWorker);

  // Only the SOCKS server goes away. tinyproxy keeps its port open, so connecting still works and
  // the failure shows up only in its answer to CONNECT. A test of the port alone would miss it.
  peers_.Stop(clientdoctor::testsupport::EgressPeers::kSocks);
  EXPECT_FALSE(engineProbe(core::Background(), state_.Path(), port, doc).reachedWorker);
  Check dead = engineCheck(core::Background(), state_.Path(), port, doc);
  EXPECT_EQ(dead.status(), CHECK_STATUS_FAIL);
  // Compared up to the status code, since the reason phrase after it is the proxy's own wording.
  EXPECT_TRUE(
      dead.detail().starts_with("the proxy on 127.0.0.1:3128 cannot forward to the worker egress at "
                                "127.0.0.1:1080: proxy answered \"HTTP/1.1 500 "))
      << dead.detail();
  EXPECT_EQ(dead.hint(),
            "if the port is held by a daemon left over from a previous run, its forwarding is dead while the port "
            "stays taken — `lsof -nP -iTCP:3128 -sTCP:LISTEN` names the owner; kill it and `sudo zanthera connect`");
}

}  // namespace
}  // namespace zanthera::cmd

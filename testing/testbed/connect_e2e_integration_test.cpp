// `zanthera connect` end to end, the real binary in network namespaces:
//
//   ns device                         ns edge                            ns worker
//   zanthera connect / daemon         zanthera-testbed-edge              wireguard-go wgW 10.77.0.11/24
//   za0 10.77.0.20 (userspace)        anytls-v2 on 10.231.1.2:8444       UDP 10.231.2.2:51820
//   control plane on 127.0.0.1        ticket -> stream relay -> UDP  -->  microsocks 10.77.0.11:1080
//   veth0 10.231.1.1/24  --------->   veth1 10.231.1.2/24
//                                     veth0 10.231.2.1/24  --------->    veth1 10.231.2.2/24
//
// The control plane (in this process, its sockets in the device namespace)
// serves a document with this device, the Worker and a second peer, both of
// them reached through the edge by route ticket. The state directory holds
// the session and the registered identity as login and an earlier connect
// leave them. This process is a child subreaper, so the detached daemon
// becomes its child once `connect` returns and its exit status can be read.
//
// The process runs in a mount namespace of its own: /run/wireguard and the
// trust store (/etc/ssl/certs, holding only the test CAs) are decoys.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/path/assembly.h"
#include "device/session/session.h"
#include "device/tunnel/control/identity.h"
#include "platform/wireguard/crypto.h"
#include "protocol/zantherav1connect/auth.connect.h"
#include "protocol/zantherav1connect/network.connect.h"
#include "protocol/zantherav1connect/worker.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/testbed/world_test.h"
#include "zanthera/v1/auth.pb.h"
#include "zanthera/v1/network.pb.h"
#include "zanthera/v1/worker.pb.h"

namespace zanthera::testbed {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace nn = zanthera::netns;
namespace wg = zanthera::platform::wireguard;

constexpr char kDeviceRef[] = "dev_e2e";
constexpr char kWorkerRef[] = "wkr_e2e";
constexpr char kOtherRef[] = "wkr_other";
constexpr char kAccount[] = "acct_e2e";
constexpr char kDeviceIP[] = "10.77.0.20";
constexpr char kWorkerIP[] = "10.77.0.11";
constexpr char kOtherIP[] = "10.77.0.12";
constexpr char kEdgeIP[] = "10.231.1.2";
constexpr char kWorkerUDP[] = "10.231.2.2:51820";
constexpr uint16_t kAnyTLSPort = 8444;
constexpr uint16_t kWorkerSOCKSPort = 1080;
constexpr char kCarrierPassword[] = "e2e-carrier-pw";
constexpr char kWorkerTicket[] = "ticket-worker";
constexpr char kOtherTicket[] = "ticket-other";

using testworld::InNamespace;
using testworld::ReadFile;
using testworld::WaitUpTo;
using testworld::WriteFile;

// wg's "<public key>\t<value>" lines as a map.
std::map<std::string, std::string> WGColumns(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return m;
}

// One peer as the device reports it over its control socket.
struct ReportedPeer {
  std::set<std::string> allowed;
  int64_t handshake_sec = 0;
  bool operator==(const ReportedPeer&) const = default;
};

// "get=1" on the device's control socket, the protocol `wg` speaks:
// the peers by base64 public key.
core::Result<std::map<std::string, ReportedPeer>> DevicePeers(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return core::Fail("connect " + socket_path);
  }
  const std::string req = "get=1\n\n";
  std::string text;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    while (text.find("\n\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (text.find("errno=0\n") == std::string::npos) return core::Fail("no whole answer: " + text);
  std::map<std::string, ReportedPeer> peers;
  ReportedPeer* cur = nullptr;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = wg::KeyFromHex(value);
      if (!k) return core::Fail("bad public key " + value);
      cur = &peers[wg::KeyToBase64(*k)];
    } else if (cur && key == "allowed_ip") {
      cur->allowed.insert(value);
    } else if (cur && key == "last_handshake_time_sec") {
      cur->handshake_sec = std::stoll(value);
    }
  }
  return peers;
}

std::set<std::string> Words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;)
    if (w != "(none)") out.insert(w);
  return out;
}

class ConnectEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nn::HaveRoot()) return;
    // Before any thread: a mount namespace of this process's own.
    auto r = nn::PrivateMounts({"/run/wireguard", "/etc/ssl/certs"});
    mounts_ok_ = r.has_value();
    if (!r) mount_error_ = r.error().Message();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    if (!nn::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces";
    for (const char* prog : {"wireguard-go", "wg", "jq", "openssl", "ping", "microsocks"})
      if (core::LookPath(prog).empty()) ZA_SKIP_MISSING() << "needs " << prog;
    ASSERT_TRUE(mounts_ok_) << mount_error_;
    for (auto* ns : {&device_, &edge_, &worker_}) {
      auto n = nn::Namespace::Create();
      ASSERT_TRUE(n) << n.error().Message();
      *ns = std::move(*n);
    }
    ASSERT_TRUE(nn::ConnectVeth(*device_, "10.231.1.1/24", *edge_, "10.231.1.2/24"));
    ASSERT_TRUE(nn::ConnectVeth(*edge_, "10.231.2.1/24", *worker_, "10.231.2.2/24"));
    ASSERT_TRUE(device_->Run({"ip", "route", "add", "default", "via", kEdgeIP}));
    state_ = tmp_ / "state";
    ASSERT_NO_FATAL_FAILURE(WriteIdentity());
    ASSERT_NO_FATAL_FAILURE(StartWorker());
    ASSERT_NO_FATAL_FAILURE(StartEdge());
    ASSERT_NO_FATAL_FAILURE(StartControl());
    WriteFile("/etc/ssl/certs/ca-certificates.crt", ReadFile(tmp_ / "edge-ca.pem") + ReadFile(control_->CAFile()));
    ASSERT_NO_FATAL_FAILURE(WriteSession());
  }

  void TearDown() override {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      if (ReapDaemon(10s) < 0) {
        ::kill(daemon_pid_, SIGKILL);
        ::waitpid(daemon_pid_, nullptr, 0);
      }
    }
    if (HasFailure()) {
      std::cerr << "---- connect.log\n" << ReadFile(state_ + "/connect.log");
      for (auto* p : {&edge_proc_, &wg_proc_})
        if (*p) std::cerr << "----\n" << (*p)->Output();
    }
    control_.reset();
    for (auto* p : {&edge_proc_, &socks_proc_, &wg_proc_})
      if (*p) (*p)->Stop();
    device_.reset();
    edge_.reset();
    worker_.reset();
  }

  void WriteIdentity() {
    auto id = zantheraclient::newIdentity();
    ASSERT_TRUE(id) << id.error().Message();
    id->SetNodeID(kDeviceRef);
    id->AccountID = kAccount;
    id->OverlayIP = kDeviceIP;
    ASSERT_TRUE(id->Save(state_));
    identity_ = *id;
  }

  void WriteSession() {
    clientsession::Session s{.ControlURL = control_->BaseURL(),
                             .Email = "e2e@example.test",
                             .AccountID = kAccount,
                             .AccessToken = "access-e2e",
                             .RefreshToken = "refresh-e2e",
                             .AccessExpiresUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count() +
                                                  86400};
    WriteFile(state_ + "/" + clientsession::kSessionFile, clientsession::EncodeSession(s));
  }

  void StartWorker() {
    worker_key_ = wg::GeneratePrivateKey();
    auto p = testworld::StartWorker(*worker_, {.iface = "wgW",
                                               .cidr = std::string(kWorkerIP) + "/24",
                                               .listen_port = 51820,
                                               .key = worker_key_,
                                               .peer_public = identity_.WGPublic(),
                                               .peer_ip = std::string(kDeviceIP) + "/32",
                                               .dir = tmp_.Path()});
    ASSERT_TRUE(p) << p.error().Message();
    wg_proc_ = std::move(*p);
    // The Worker's egress SOCKS service on its overlay address: the daemon
    // proves the data path through it.
    auto socks =
        worker_->Start({"microsocks", "-i", kWorkerIP, "-p", std::to_string(kWorkerSOCKSPort)}, tmp_ / "socks.log");
    ASSERT_TRUE(socks) << socks.error().Message();
    socks_proc_ = std::move(*socks);
  }

  void StartEdge() {
    nlohmann::json cfg = {{"listen_ip", kEdgeIP},
                          {"routes", {{kWorkerTicket, kWorkerUDP}, {kOtherTicket, "10.231.2.2:51821"}}},
                          {"carriers", {{"anytls-v2", {{"port", kAnyTLSPort}, {"password", kCarrierPassword}}}}},
                          {"addresses_file", tmp_ / "edge-addrs.json"},
                          {"ca_file", tmp_ / "edge-ca.pem"},
                          {"work_dir", tmp_ / "edge-work"}};
    WriteFile(tmp_ / "edge.json", cfg.dump());
    auto p = edge_->Start({ZA_TESTBED_EDGE, tmp_ / "edge.json"}, tmp_ / "edge.log");
    ASSERT_TRUE(p) << p.error().Message();
    edge_proc_ = std::move(*p);
    ASSERT_TRUE(WaitUpTo([&] { return fs::exists(tmp_ / "edge-addrs.json"); }, 30s)) << edge_proc_->Output();
    auto addrs = nlohmann::json::parse(ReadFile(tmp_ / "edge-addrs.json"));
    ASSERT_EQ(addrs.value("anytls-v2", ""), fmt::format("{}:{}", kEdgeIP, kAnyTLSPort));
  }

  // The network document: this device, the Worker and a second peer, both
  // reached through the edge's AnyTLS carrier, each by its own ticket.
  v1::GetNetworkConfigResponse Document() const {
    v1::GetNetworkConfigResponse res;
    v1::NetworkConfig* doc = res.mutable_config();
    doc->set_workspace_id("ws_e2e");
    doc->set_version(3);
    doc->set_subnet("10.77.0.0/24");
    auto peer = [&](const char* ref, const char* ip, const std::string& key) {
      v1::NetworkPeer* p = doc->add_peers();
      p->set_node_ref(ref);
      p->set_overlay_ip(ip);
      p->set_wg_public_key(key);
      return p;
    };
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        86400;
    auto carrier = [&](v1::NetworkPeer* p, const char* endpoint_id, const char* ticket) {
      v1::Endpoint* e = p->add_endpoints();
      e->set_transport(v1::TRANSPORT_WG_TLS);
      e->set_host(kEdgeIP);
      e->set_port(kAnyTLSPort);
      e->set_id(endpoint_id);
      e->set_profile_id("anytls-v2");
      e->mutable_wg_tls()->set_server_name("edge.test");
      v1::WGTLSCredential* c = res.add_wg_tls_credentials();
      c->set_worker_id(p->node_ref());
      c->set_endpoint_id(endpoint_id);
      c->set_route_ticket(ticket);
      c->set_carrier_password(kCarrierPassword);
      c->set_expires_unix(expires);
    };
    const wg::Key self_pub = identity_.WGPublic();
    peer(kDeviceRef, kDeviceIP, std::string(reinterpret_cast<const char*>(self_pub.data()), self_pub.size()));
    const wg::Key worker_pub = wg::PublicKeyOf(worker_key_);
    v1::NetworkPeer* w =
        peer(kWorkerRef, kWorkerIP, std::string(reinterpret_cast<const char*>(worker_pub.data()), worker_pub.size()));
    w->set_persistent_keepalive(5);
    w->set_egress_socks_port(kWorkerSOCKSPort);
    carrier(w, "ep-worker-anytls", kWorkerTicket);
    const wg::Key other_pub = wg::PublicKeyOf(wg::GeneratePrivateKey());
    carrier(peer(kOtherRef, kOtherIP, std::string(reinterpret_cast<const char*>(other_pub.data()), other_pub.size())),
            "ep-other-anytls", kOtherTicket);
    return res;
  }

  void StartControl() {
    document_ = Document();
    InNamespace in(*device_);
    ASSERT_TRUE(in.ok());
    control_ = fakecontrol::Server::StartHTTPS();
    control_->On("/healthz", fakecontrol::Reply::Raw(200, "text/plain", "ok"));
    v1::EnsureWorkerResponse ensured;
    ensured.mutable_worker()->set_id(kWorkerRef);
    ensured.mutable_worker()->set_state(v1::WORKER_STATE_READY);
    control_->On(std::string(zantherav1connect::kWorkerServiceEnsureWorkerProcedure),
                 fakecontrol::Reply::Message(ensured));
    v1::GetChallengeResponse challenge;
    challenge.set_nonce(std::string(32, 'n'));
    challenge.set_expires_unix(4102444800);
    control_->On(std::string(zantherav1connect::kNodeAuthServiceGetChallengeProcedure),
                 fakecontrol::Reply::Message(challenge));
    v1::AuthenticateResponse token;
    token.set_access_token("node-token-e2e");
    token.set_expires_unix(4102444800);
    control_->On(std::string(zantherav1connect::kNodeAuthServiceAuthenticateProcedure),
                 fakecontrol::Reply::Message(token));
    control_->On(std::string(zantherav1connect::kNetworkServiceGetNetworkConfigProcedure),
                 fakecontrol::Reply::Message(document_));
  }

  // `zanthera connect` in the device namespace; its output.
  core::Result<std::string> Connect() {
    core::Command c{.argv = {"ip", "netns", "exec", device_->Name(), ZA_ZANTHERA, "connect", "--state", state_}};
    std::vector<std::string> env = {"HOME=" + tmp_.Path(),
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    c.env = env;
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 120s);
    auto r = core::RunCombinedOutput(ctx, c);
    cancel();
    return r;
  }

  // `zanthera ARGS --state <state>` in the device namespace: its combined
  // output, whatever its exit status.
  std::string Zanthera(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    core::Command c{.argv = {"ip", "netns", "exec", device_->Name(), ZA_ZANTHERA}};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.argv.insert(c.argv.end(), {"--state", state_});
    c.env = std::vector<std::string>{"HOME=" + tmp_.Path(),
                                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
    auto r = core::RunCombinedOutput(ctx, c);
    cancel();
    if (r) return *r;
    const auto* failed = r.error().Find<core::ProcessFailure>();
    return failed ? failed->output : r.error().Message();
  }

  // The doctor's transport line ("warn transport  ...") and the hint line
  // after it, or "" when it printed none.
  std::string TransportLines() {
    const std::string out = Zanthera({"doctor"});
    std::istringstream in(out);
    std::string found;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string status, name;
      words >> status >> name;
      if (name == "transport") {
        found = line + "\n";
        if (std::getline(in, line) && line.find("→") != std::string::npos) found += line + "\n";
        break;
      }
    }
    return found.empty() ? "(no transport line)\n" + out : found;
  }

  // The snapshot once `pred` holds for it within `limit`; the last one read
  // otherwise.
  nlohmann::json SnapshotWhen(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::seconds limit) {
    nlohmann::json j;
    WaitUpTo(
        [&] {
          j = nlohmann::json::parse(ReadFile(state_ + "/daemon-status.json"), nullptr, false);
          return j.is_object() && pred(j);
        },
        limit);
    return j;
  }

  // The daemon's exit status once it ended within `limit`, else -1.
  int ReapDaemon(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = WaitUpTo([&] { return ::waitpid(daemon_pid_, &status, WNOHANG) == daemon_pid_; }, limit);
    if (!ended) return -1;
    daemon_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Connects and takes the daemon `connect` left running as this test's.
  void ConnectAndAdopt() {
    auto out = Connect();
    ASSERT_TRUE(out) << out.error().Message() << "\n"
                     << (out.error().Find<core::ProcessFailure>() ? out.error().Find<core::ProcessFailure>()->output
                                                                  : "");
    const std::string pid_text = ReadFile(state_ + "/wg.pid");
    ASSERT_FALSE(pid_text.empty()) << *out;
    EXPECT_EQ(pid_text.find('\n'), std::string::npos);
    daemon_pid_ = std::stoi(pid_text);
    ASSERT_GT(daemon_pid_, 1);
  }

  // Connects, checks the tunnel end to end and leaves the daemon running.
  void ConnectAndCheck() {
    ASSERT_NO_FATAL_FAILURE(ConnectAndAdopt());

    // wg show za0 allowed-ips: the compiled peers, each with its prefixes.
    auto compiled = clientpath::CompileWireGuard(
        document_, kDeviceRef,
        std::string_view(reinterpret_cast<const char*>(identity_.WGPrivate.data()), identity_.WGPrivate.size()));
    ASSERT_TRUE(compiled) << compiled.error().Message();
    std::map<std::string, std::set<std::string>> want;
    for (const auto& p : compiled->Peers) {
      auto& ips = want[p.PublicKey];
      for (const auto& prefix : p.MaskedAllowedIPs()) ips.insert(prefix.String());
    }
    ASSERT_EQ(want.size(), 2u);
    // The device's own report first, then the same through `wg`.
    std::map<std::string, std::set<std::string>> reported;
    std::string report_error;
    WaitUpTo(
        [&] {
          auto peers = DevicePeers("/run/wireguard/za0.sock");
          report_error = peers ? "" : peers.error().Message();
          reported.clear();
          if (peers)
            for (const auto& [key, p] : *peers) reported[key] = p.allowed;
          return reported == want;
        },
        15s);
    EXPECT_EQ(reported, want) << report_error;
    auto shown = device_->Run({"wg", "show", "za0", "allowed-ips"});
    if (!shown) {
      ADD_FAILURE() << "wg show za0 allowed-ips: " << shown.error().Message();
    } else {
      std::map<std::string, std::set<std::string>> got;
      for (const auto& [key, ips] : WGColumns(*shown)) got[key] = Words(ips);
      EXPECT_EQ(got, want) << *shown;
    }

    // ip -j addr show za0: the overlay address.
    auto addr = device_->Run({"ip", "-j", "addr", "show", "za0"});
    ASSERT_TRUE(addr) << addr.error().Message();
    auto j = nlohmann::json::parse(*addr, nullptr, false);
    std::set<std::string> locals;
    if (j.is_array())
      for (const auto& link : j)
        for (const auto& a : link.value("addr_info", nlohmann::json::array())) locals.insert(a.value("local", ""));
    EXPECT_TRUE(locals.contains(kDeviceIP)) << *addr;

    // A ping to the Worker answers, over a handshake that happened.
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i)
      answered = device_->Run({"ping", "-c", "1", "-W", "2", kWorkerIP}, 10s).has_value();
    EXPECT_TRUE(answered) << "no ping answer from the Worker through the edge";
    const std::string worker_pub = wg::KeyToBase64(wg::PublicKeyOf(worker_key_));
    auto peers = DevicePeers("/run/wireguard/za0.sock");
    ASSERT_TRUE(peers) << peers.error().Message();
    ASSERT_TRUE(peers->contains(worker_pub));
    EXPECT_GT(peers->at(worker_pub).handshake_sec, 0) << "no handshake with the Worker";
    auto hs = device_->Run({"wg", "show", "za0", "latest-handshakes"});
    if (!hs) {
      ADD_FAILURE() << "wg show za0 latest-handshakes: " << hs.error().Message();
    } else {
      const auto shakes = WGColumns(*hs);
      EXPECT_TRUE(shakes.contains(worker_pub) && std::stoll(shakes.at(worker_pub)) > 0) << *hs;
    }

    // The published snapshot says connected.
    const std::string status = state_ + "/daemon-status.json";
    bool connected = WaitUpTo(
        [&] {
          return core::RunCombinedOutput(
                     core::Background(),
                     core::Command{.argv = {"jq", "-e", ".connection_state==\"connected\"", status}})
              .has_value();
        },
        30s);
    EXPECT_TRUE(connected) << ReadFile(status);
  }

  // After the daemon ended: no interface, no pid, interface or snapshot file.
  void ExpectTornDown() {
    EXPECT_FALSE(device_->Run({"ip", "link", "show", "za0"})) << "za0 is still there";
    for (const char* f : {"wg.pid", "wg.iface", "daemon-status.json"})
      EXPECT_FALSE(fs::exists(state_ + "/" + f)) << f << " is still there";
  }

  static inline bool mounts_ok_ = false;
  static inline std::string mount_error_;
  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<nn::Namespace> device_, edge_, worker_;
  std::unique_ptr<nn::Process> wg_proc_, socks_proc_, edge_proc_;
  std::unique_ptr<fakecontrol::Server> control_;
  zantheraclient::Identity identity_;
  wg::Key worker_key_{};
  v1::GetNetworkConfigResponse document_;
  pid_t daemon_pid_ = -1;
};

TEST_F(ConnectEndToEnd, ConnectsThroughTheEdgeAndStopsOnRequestOrSignal) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndCheck());
  // A stop request naming the daemon ends it with status 0.
  WriteFile(state_ + "/daemon-stop.request", std::to_string(daemon_pid_));
  EXPECT_EQ(ReapDaemon(30s), 0);
  ExpectTornDown();

  // So does SIGTERM, in a second run.
  ASSERT_NO_FATAL_FAILURE(ConnectAndCheck());
  ASSERT_EQ(::kill(daemon_pid_, SIGTERM), 0);
  EXPECT_EQ(ReapDaemon(30s), 0);
  ExpectTornDown();
}

// The daemon's first snapshot follows the first handshake with the Worker,
// not the checks that come after it (the captive-portal check, which waits
// out its bound where nothing answers it, as here, and the service-path
// probe). What `connect` leaves behind reads "connected" before any probe
// verdict is in, and `status` says so; the probe's verdict follows and
// marks the link verified. The probe's canary, fetched through the Worker,
// answers 2 s late, so that the verdict cannot overtake a test that reads
// the first snapshot late on a busy machine.
TEST_F(ConnectEndToEnd, TheFirstSnapshotReadsConnectedBeforeTheProbesVerdict) {
  control_->On("/healthz", [](const fakecontrol::Received& r) {
    auto reply = fakecontrol::Reply::Raw(200, "text/plain", "ok");
    if (r.headers.Get("User-Agent") == "Zanthera-Connectivity-Check") reply.After(2s);
    return reply;
  });
  ASSERT_NO_FATAL_FAILURE(ConnectAndAdopt());

  const nlohmann::json first = SnapshotWhen([](const nlohmann::json&) { return true; }, 30s);
  ASSERT_TRUE(first.is_object()) << "no snapshot";
  EXPECT_EQ(first.value("connection_state", ""), "connected") << first.dump();
  EXPECT_GT(first.value("last_handshake_unix", int64_t{0}), 0) << first.dump();
  // No probe verdict yet: neither a verified link nor an egress observation.
  EXPECT_EQ(first.value("last_link_success_unix", int64_t{0}), 0) << first.dump();
  EXPECT_EQ(first.value("egress_observed_unix", int64_t{0}), 0) << first.dump();

  const std::string text = Zanthera({"status"});
  EXPECT_NE(text.find("connection connected"), std::string::npos) << text;

  // The probe's verdict follows and verifies the link through the Worker.
  const nlohmann::json verified =
      SnapshotWhen([](const nlohmann::json& j) { return j.value("last_link_success_unix", int64_t{0}) > 0; }, 60s);
  EXPECT_GT(verified.value("last_link_success_unix", int64_t{0}), 0) << verified.dump();
  EXPECT_EQ(verified.value("connection_state", ""), "connected") << verified.dump();
}

// Every carrier port of the edge dropped in its namespace (nftables, input
// hook): the daemon's device is up but no carrier connects and nothing comes
// back, so the doctor's transport check is the warning that the carrier
// waits for a handshake, never "carrying the tunnel". Lifting the drop
// lets the carrier connect, and the check reads OK again.
TEST_F(ConnectEndToEnd, DroppedCarrierPortsLeaveTheTransportCheckWaiting) {
  if (core::LookPath("nft").empty()) ZA_SKIP_MISSING() << "needs nft";
  const std::string port = std::to_string(kAnyTLSPort);
  ASSERT_TRUE(edge_->Run({"nft", "add", "table", "inet", "zadrop"}));
  ASSERT_TRUE(edge_->Run(
      {"nft", "add", "chain", "inet", "zadrop", "in", "{ type filter hook input priority -10 ; policy accept ; }"}));
  for (const char* proto : {"tcp", "udp"})
    ASSERT_TRUE(edge_->Run({"nft", "add", "rule", "inet", "zadrop", "in", proto, "dport", port, "drop"}));

  // connect returns once the daemon runs: the carriers are its business.
  ASSERT_NO_FATAL_FAILURE(ConnectAndAdopt());

  // The daemon calls it blocked once every carrier dial failed.
  const nlohmann::json blocked =
      SnapshotWhen([](const nlohmann::json& j) { return j.value("connection_state", "") == "blocked"; }, 120s);
  ASSERT_EQ(blocked.value("connection_state", ""), "blocked") << blocked.dump();
  EXPECT_EQ(blocked.value("connection_reason", ""), "client.carriers_down") << blocked.dump();
  EXPECT_TRUE(blocked.value("network_up", false)) << blocked.dump();
  EXPECT_EQ(blocked.value("transport", ""), "wg_tls") << blocked.dump();
  for (const auto& c : blocked.value("carriers", nlohmann::json::array()))
    EXPECT_FALSE(c.value("connected", true)) << blocked.dump();

  const std::string waiting = TransportLines();
  EXPECT_EQ(waiting.rfind("warn transport", 0), 0u) << waiting;
  EXPECT_NE(waiting.find("WG_TLS via *.*.*.2:" + port + " is selected and waiting for a handshake"), std::string::npos)
      << waiting;
  EXPECT_NE(waiting.find("the daemon rotates candidates automatically"), std::string::npos) << waiting;
  EXPECT_EQ(waiting.find("carrying the tunnel"), std::string::npos) << waiting;

  // The drop lifted, the carrier connects and the tunnel carries again.
  ASSERT_TRUE(edge_->Run({"nft", "delete", "table", "inet", "zadrop"}));
  const nlohmann::json carrying = SnapshotWhen(
      [](const nlohmann::json& j) {
        return j.value("connection_state", "") == "connected" && j.value("last_handshake_unix", int64_t{0}) > 0;
      },
      120s);
  ASSERT_EQ(carrying.value("connection_state", ""), "connected") << carrying.dump();
  const std::string ok = TransportLines();
  EXPECT_EQ(ok.rfind("ok   transport", 0), 0u) << ok;
  EXPECT_NE(ok.find("WG_TLS via *.*.*.2:" + port + " is carrying the tunnel"), std::string::npos) << ok;
}

}  // namespace
}  // namespace zanthera::testbed

// Port publishing against a real sshd.
//
//   device namespace (this test) 10.64.0.1 ──veth── Worker namespace 10.64.0.2
//   Runtime + SSHListen + dialOutside               sshd :22 (testing/workersshd)
//   python3 http.server / echo on 127.0.0.1          curl, ss, nc, python3 clients

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/process.h"
#include "device/networkpolicy/wireguard.h"
#include "device/share/runtime.h"
#include "device/share/ssh_listen.h"
#include "device/share/status.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "testing/workersshd/worker_sshd.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientshare {
namespace {

using namespace std::chrono_literals;
using core::Result;
using testsupport::TempDir;

// The rule's WorkerID, the peer's node_ref and the WireGuard peer's NodeRef all carry this one id.
constexpr char kWorkerID[] = "wkr_01TEST";
const std::string kPeerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Runs a command in the test's own namespace, the device side. A failure is recorded without
// ending the test, and the caller gets an empty string.
std::string Tool(const std::vector<std::string>& argv) {
  auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or("");
}

// A port nothing listens on in this namespace.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero, so bind makes the kernel choose an unused port; getsockname then reads
  // the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every descendant of `pid`.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  // A depth-first walk that leaves out `pid` itself. If 10 has children 11 and 12, and 12 has
  // child 13, the result is 11, 12, 13.
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    const std::string children = testsupport::ReadAll(fmt::format("/proc/{}/task/{}/children", p, p));
    std::istringstream in(children);
    pid_t c;
    while (in >> c) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// Each test gets its own state directory, key pair and Worker sshd. Tests either call Listen,
// which needs no Runtime, or StartRuntime, which publishes rules and leaves its progress in the
// status and events files that Rule and Count read back.
class SSHPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root: sshd runs in namespaces of its own";
    if (::access("/usr/sbin/sshd", X_OK) != 0) ZA_SKIP_MISSING() << "sshd (openssh-server) is not installed";
    state_ = dir_ / "state";
    // Holds the SSH key pair as well as the Runtime's config, status and events files.
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    Tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", state_ + "/id_ed25519"});
    std::string pub = testsupport::ReadAll(state_ + "/id_ed25519.pub");
    // Drops the trailing newline and spaces. If there is nothing else in the text, npos + 1 wraps
    // to 0 and the whole string is erased.
    pub.erase(pub.find_last_not_of(" \n") + 1);
    // Must be set before the Worker starts, as sshd gets its options there.
    opts_.authorized_key = pub;
    key_ = testsupport::ReadAll(state_ + "/id_ed25519");
    auto w = workersshd::WorkerSSHD::Start(dir_ / "worker", opts_);
    ASSERT_TRUE(w) << w.error().Message();
    worker_ = std::move(*w);
  }
  void TearDown() override {
    // The order matters: the Runtime holds a bare pointer to io_, so it is closed and destroyed
    // first. The target processes stop last. rt_ is null in tests that use only Listen.
    if (rt_) rt_->Close();
    rt_.reset();
    io_.reset();
    for (auto& p : procs_) p->Stop();
  }

  // Calls SSHListen directly with the matching key and pin, so that a refusal comes from the port,
  // the access or the server rather than from the identity.
  Result<std::unique_ptr<RemoteListener>> Listen(const std::string& access, uint16_t port,
                                                 const core::Context& ctx = core::Background()) {
    return SSHListen(ctx, kWorkerID, workersshd::kWorkerIP, port, access, key_, worker_->Pin(), PlainSSHDialer(10s));
  }

  // A failed command gives its error text in place of output, so an equality check on the result
  // fails and shows the reason.
  std::string InWorker(const std::vector<std::string>& argv) {
    auto r = worker_->Worker().Run(argv);
    return r ? *r : r.error().Message();
  }

  // A page served on 127.0.0.1 of the device.
  uint16_t ServePage(const std::string& text) {
    // All pages of one test share this directory, so a second call replaces the text that the
    // first server hands out.
    const std::string root = dir_ / "www";
    std::filesystem::create_directories(root);
    testsupport::WriteAll(root + "/index.html", text);
    const uint16_t port = FreePort();
    auto p = worker_->Device().Start(
        {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root, std::to_string(port)},
        dir_ / ("www-" + std::to_string(port) + ".log"));
    EXPECT_TRUE(p) << p.error().Message();
    procs_.push_back(std::move(*p));
    // Python needs time to start; a connection made before it listens would be refused.
    WaitListening(worker_->Device(), "127.0.0.1:" + std::to_string(port));
    return port;
  }

  // Polls 200 times with 25 ms between, so it gives up after 5 s plus the time the ss runs take.
  void WaitListening(const netns::Namespace& ns, const std::string& addr) {
    for (int i = 0; i < 200; ++i) {
      auto out = ns.Run({"ss", "-ltnH"});
      if (out && out->find(addr + " ") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "nothing listens on " << addr;
  }

  void StartRuntime(std::vector<Service> rules, int64_t max_connections = 32) {
    Config c;
    c.DeviceID = "dev_1";
    c.WorkspaceID = "wsp_1";
    c.Version = 1;
    c.MaxConnections = max_connections;
    c.Services = std::move(rules);
    ASSERT_TRUE(c.Validate()) << c.Validate().error().Message();
    // The config goes to disk first, because the Runtime is handed the state directory and not the
    // config itself.
    ASSERT_TRUE(WriteJSON(state_, kConfigFile, EncodeConfig(c)));
    // Connections are made by threads in this test's device namespace.
    io_ = std::make_unique<net::Runtime>(2);
    rt_ = Runtime::New(core::Background(), state_, "1-1", {}, io_.get());
    // The function reads key_ and worker_ anew at each call, so both must outlive rt_.
    rt_->SetRemoteListener([this](const core::Context& ctx, const Worker& w, const Service& s) {
      return SSHListen(ctx, w.ID, w.IP, s.Port, s.Access, key_, worker_->Pin(), PlainSSHDialer(10s));
    });
    v1::NetworkConfig doc;
    doc.set_workspace_id("wsp_1");
    auto* p = doc.add_peers();
    p->set_node_ref(kWorkerID);
    p->set_overlay_ip(workersshd::kWorkerIP);
    // Names the same Worker as the document above: the same NodeRef, and a /32 that covers just
    // its address 10.64.0.2. Nothing here brings up a tunnel; the veth pair carries the traffic.
    auto wg = std::make_shared<networkpolicy::WGConfig>();
    wg->Interface.Address = *core::IPPrefix::Parse("10.99.0.1/32");
    networkpolicy::WGPeer peer;
    peer.NodeRef = kWorkerID;
    peer.PublicKey = kPeerKey;
    peer.AllowedIPs = {*core::IPPrefix::Parse("10.64.0.2/32")};
    wg->Peers = {peer};
    rt_->SetAuthority(NewAuthority("dev_1", "za0", &doc, wg));
  }

  // Reads the status file afresh at each call. When the file cannot be read or has no such rule,
  // the result is a default ServiceStatus, so a wait for "published" simply goes on.
  ServiceStatus Rule(const std::string& name) {
    auto st = ReadStatus(state_);
    if (st) {
      for (const auto& s : st->Services) {
        if (s.Rule.Name == name) return s;
      }
    }
    return {};
  }

  // Waits (up to 20 s) until `pred` holds for the rule's status.
  bool WaitRule(const std::string& name, const std::function<bool(const ServiceStatus&)>& pred) {
    for (int i = 0; i < 400; ++i) {
      // Tested before the first sleep, so a condition that already holds costs no delay.
      if (pred(Rule(name))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int Count(const std::string& kind) {
    auto events = ReadEvents(state_);
    int n = 0;
    if (events) {
      // The comparison adds 1 for a match and 0 otherwise: two "connection rejected" entries among
      // five events give 2.
      for (const auto& e : *events) n += e.Kind == kind;
    }
    return n;
  }

  static Service Publish(const std::string& name, uint16_t target, uint16_t port, const std::string& access) {
    return Service{.Name = name,
                   .Target = "127.0.0.1:" + std::to_string(target),
                   .WorkerID = kWorkerID,
                   .Access = access,
                   .Port = port,
                   .Enabled = true,
                   .Expiry = "persistent"};
  }

  // Members are destroyed in reverse order: the Runtime goes before io_ and worker_, and the
  // directory with the keys and logs goes last.
  TempDir dir_;
  std::string state_;
  std::string key_;
  // Kept after SetUp so that a test can change a field and pass the whole set to Restart.
  workersshd::Options opts_;
  std::unique_ptr<workersshd::WorkerSSHD> worker_;
  std::unique_ptr<net::Runtime> io_;
  std::unique_ptr<Runtime> rt_;
  std::vector<std::unique_ptr<netns::Process>> procs_;
};

TEST_F(SSHPublishTest, PrivateRuleServesTheDevicePageOnBothAddresses) {
  const uint16_t page = ServePage("hello from the device\n");
  StartRuntime({Publish("web", page, 18080, "private")});
  // Waits for the endpoint as well as the state, since the checks below connect to the port at
  // once.
  ASSERT_TRUE(WaitRule("web", [](const ServiceStatus& s) { return s.State == "published" && s.WorkerLocal.Ready; }))
      << Rule("web").State << " " << Rule("web").Reason << "\n"
      << worker_->Log();
  // Access "private" takes two forwarding requests, and ss must show a listening socket for each:
  // the loopback and the Worker's own address.
  const std::string listening = InWorker({"ss", "-ltnH"});
  EXPECT_NE(listening.find("127.0.0.1:18080 "), std::string::npos) << listening;
  EXPECT_NE(listening.find("10.64.0.2:18080 "), std::string::npos) << listening;
  EXPECT_EQ(InWorker({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:18080/"}), "hello from the device\n")
      << Rule("web").Reason;
  EXPECT_EQ(InWorker({"curl", "-sS", "--max-time", "10", "http://10.64.0.2:18080/"}), "hello from the device\n");
  EXPECT_EQ(Rule("web").WorkerPrivate, (EndpointStatus{"10.64.0.2:18080", true}));

  // Access "worker": the loopback only.
  auto only_local = Listen("worker", 18081);
  ASSERT_TRUE(only_local) << only_local.error().Message();
  // only_local is still in scope here, so its forwarding is still up when ss looks.
  const std::string after = InWorker({"ss", "-ltnH"});
  EXPECT_NE(after.find("127.0.0.1:18081 "), std::string::npos) << after;
  EXPECT_EQ(after.find("10.64.0.2:18081 "), std::string::npos) << after;
}

TEST_F(SSHPublishTest, TargetMarkAndHalfClose) {
  // An echo target that answers once its client ended its sending, and
  // keeps the connection long enough for ss to show its mark.
  const uint16_t port = FreePort();
  // The target answers only after it has read the end of the client's data. A client that gets
  // "got:hi" therefore shows two things: its end of sending reached the target, and the way back
  // stayed open for the two seconds before the reply.
  auto echo = worker_->Device().Start({"/usr/bin/python3", "-c",
                                       "import socket,sys,time\n"
                                       "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                       "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                                       "while True:\n"
                                       "  c,_=s.accept(); data=b''\n"
                                       "  while True:\n"
                                       "    b=c.recv(100)\n"
                                       "    if not b: break\n"
                                       "    data+=b\n"
                                       "  time.sleep(2); c.sendall(b'got:'+data); c.close()\n",
                                       std::to_string(port)},
                                      dir_ / "echo.log");
  ASSERT_TRUE(echo);
  procs_.push_back(std::move(*echo));
  WaitListening(worker_->Device(), "127.0.0.1:" + std::to_string(port));
  StartRuntime({Publish("echo", port, 18090, "worker")});
  ASSERT_TRUE(WaitRule("echo", [](const ServiceStatus& s) { return s.WorkerLocal.Ready; })) << Rule("echo").Reason;
  // Runs beside the polling below, because the client blocks until the target has answered and
  // closed.
  std::thread client([&] {
    EXPECT_EQ(InWorker({"python3", "-c",
                        "import socket\n"
                        "s=socket.create_connection(('127.0.0.1',18090))\n"
                        "s.sendall(b'hi'); s.shutdown(socket.SHUT_WR)\n"
                        "data=b''\n"
                        "while True:\n"
                        "  b=s.recv(100)\n"
                        "  if not b: break\n"
                        "  data+=b\n"
                        "print(data.decode(), end='')\n"}),
              "got:hi");
  });
  // While the target holds the connection: the device's socket to it is marked.
  std::string marks;
  // Up to 150 rounds with 20 ms between, at least 3 s in all, which outlasts the target's
  // two-second pause. The loop ends as soon as the mark is seen.
  for (int i = 0; i < 150 && marks.find("fwmark:0x2024") == std::string::npos; ++i) {
    // The filter on the destination port picks the dialling socket. The target's accepted socket
    // has that port as its source and is left out.
    marks = Tool({"ss", "-tneH", "dst", "127.0.0.1:" + std::to_string(port)});
    std::this_thread::sleep_for(20ms);
  }
  // This check must not be a fatal one: returning before the join would destroy a running
  // std::thread, which ends the whole process.
  EXPECT_NE(marks.find("fwmark:0x2024"), std::string::npos) << marks;
  client.join();
}

TEST_F(SSHPublishTest, CapDownTargetAndRecovery) {
  const uint16_t hold = FreePort();
  // A target that accepts and holds each connection for three seconds.
  auto holder = worker_->Device().Start({"/usr/bin/python3", "-c",
                                         "import socket,sys,threading,time\n"
                                         "s=socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                                         "def hold(c):\n"
                                         "  time.sleep(3); c.close()\n"
                                         "while True:\n"
                                         "  c,_=s.accept(); threading.Thread(target=hold, args=(c,)).start()\n",
                                         std::to_string(hold)},
                                        dir_ / "hold.log");
  ASSERT_TRUE(holder);
  procs_.push_back(std::move(*holder));
  WaitListening(worker_->Device(), "127.0.0.1:" + std::to_string(hold));
  // Nothing listens here until the later part of the test starts a server on the same port.
  const uint16_t down = FreePort();
  StartRuntime({Publish("hold", hold, 18100, "worker"), Publish("down", down, 18101, "worker")}, 2);
  ASSERT_TRUE(WaitRule("hold", [](const ServiceStatus& s) { return s.WorkerLocal.Ready; })) << Rule("hold").Reason;
  ASSERT_TRUE(WaitRule("down", [](const ServiceStatus& s) { return s.WorkerLocal.Ready; })) << Rule("down").Reason;

  // Three at once with a cap of two: one is turned away.
  (void)InWorker(
      {"sh", "-c", "for i in 1 2 3; do curl -s --max-time 2 http://127.0.0.1:18100/ & sleep 0.3; done; wait"});
  // The clients start 0.3 s apart, so the third arrives about 0.6 s after the first. The first two
  // are still open then, as curl waits up to 2 s and the target holds for 3 s. The wait allows for
  // the event reaching the file later than the refusal.
  EXPECT_TRUE(WaitRule("hold", [&](const ServiceStatus&) { return Count("connection rejected") >= 1; }));
  // The wait accepts one or more; this line checks that the two connections within the cap were
  // not counted as well.
  EXPECT_EQ(Count("connection rejected"), 1);
  // Lets the held connections end, so that none can count against the cap of two in the next step.
  ASSERT_TRUE(WaitRule("hold", [](const ServiceStatus& s) { return s.Connections == 0; }));

  // A target that is down marks the rule; a good connection clears it.
  (void)InWorker({"curl", "-s", "--max-time", "5", "http://127.0.0.1:18101/"});
  EXPECT_TRUE(WaitRule("down", [](const ServiceStatus& s) { return s.ReasonCode == "source_unreachable"; }))
      << Rule("down").Reason;
  // A dead target changes the reason only. The rule stays published and its Worker port stays
  // open.
  EXPECT_EQ(Rule("down").State, "published");
  const std::string root = dir_ / "late";
  std::filesystem::create_directories(root);
  testsupport::WriteAll(root + "/index.html", "up now\n");
  auto late = worker_->Device().Start(
      {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root, std::to_string(down)},
      dir_ / "late.log");
  ASSERT_TRUE(late);
  procs_.push_back(std::move(*late));
  WaitListening(worker_->Device(), "127.0.0.1:" + std::to_string(down));
  // Neither the Runtime nor the rule was restarted: the port published earlier now reaches the
  // server started just above.
  EXPECT_EQ(InWorker({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:18101/"}), "up now\n");
  EXPECT_TRUE(WaitRule("down", [](const ServiceStatus& s) { return s.ReasonCode.empty(); })) << Rule("down").Reason;
}

TEST_F(SSHPublishTest, Refusals) {
  // Nothing is dialled for a port below 1024 or a short host key.
  int dials = 0;
  // Counts its calls and always fails, so a dial that should not happen shows up both in the count
  // and as the error "dialled".
  auto counting = [&](const core::Context&, const std::string&) -> Result<core::UniqueFd> {
    ++dials;
    return core::Fail("dialled");
  };
  // Each case has one fault only: 1023 is the highest port below the limit and comes with the real
  // pin, while 18080 is a good port with a pin of 5 bytes instead of 32.
  for (auto [port, pin] : {std::pair<uint16_t, std::string>{1023, worker_->Pin()}, {18080, "short"}}) {
    auto l = SSHListen(core::Background(), kWorkerID, workersshd::kWorkerIP, port, "private", key_, pin, counting);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "Worker port, access or SSH identity is not ready");
  }
  EXPECT_EQ(dials, 0);
  // With this dialer a connection attempt would end in "dialled". The expected text therefore also
  // shows that the private key is read before anything is dialled.
  auto bad_key = SSHListen(core::Background(), kWorkerID, workersshd::kWorkerIP, 18080, "private", "junk",
                           worker_->Pin(), counting);
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Message().starts_with("read Device SSH identity: ")) << bad_key.error().Message();
  // 32 bytes pass the length check, so this goes on to the real server and fails only when the
  // host key is compared.
  auto wrong_pin = SSHListen(core::Background(), kWorkerID, workersshd::kWorkerIP, 18080, "private", key_,
                             std::string(32, 'x'), PlainSSHDialer(10s));
  ASSERT_FALSE(wrong_pin);
  EXPECT_TRUE(wrong_pin.error().Message().starts_with("authenticate Worker SSH: ")) << wrong_pin.error().Message();

  // The port held on the Worker.
  auto nc = worker_->Worker().Start({"nc", "-l", "127.0.0.1", "18082"}, dir_ / "nc.log");
  ASSERT_TRUE(nc);
  procs_.push_back(std::move(*nc));
  // nc must hold the port before Listen asks for it, otherwise the forwarding would be granted.
  WaitListening(worker_->Worker(), "127.0.0.1:18082");
  auto held = Listen("worker", 18082);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(PortUnavailable())) << held.error().Message();
  EXPECT_TRUE(
      held.error().Message().starts_with("Worker port is occupied or forwarding was refused (127.0.0.1:18082): "))
      << held.error().Message();

  // Only the loopback may be listened on: the private half is refused, and
  // the loopback half it got first is given back.
  opts_.extra_config = {"PermitListen 127.0.0.1:18080"};
  ASSERT_TRUE(worker_->Restart(false, opts_));
  auto half = Listen("private", 18080);
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().Is(PortUnavailable()));
  EXPECT_NE(half.error().Message().find("(10.64.0.2:18080)"), std::string::npos) << half.error().Message();
  // Gives sshd time to notice the closed connection and drop the loopback port. The search below
  // has no address in it, so it would find the port on either one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(InWorker({"ss", "-ltnH"}).find(":18080 "), std::string::npos);

  // The marker must be a field of its own.
  opts_.extra_config.clear();
  opts_.version_addendum = "zanthera-port-publishing-v2x";
  ASSERT_TRUE(worker_->Restart(false, opts_));
  auto old = Listen("worker", 18083);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(WorkerUpgradeRequired())) << old.error().Message();
}

TEST_F(SSHPublishTest, QuietServerIsLostButIdleIsNot) {
  auto l = Listen("worker", 18110);
  ASSERT_TRUE(l) << l.error().Message();
  std::atomic<bool> ended{false};
  core::MonoTime ended_at{};
  // Accept blocks while the connection lives, so it waits in a thread of its own. No client ever
  // connects, and it can return only with the loss of the connection.
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    EXPECT_FALSE(c);
    // Set before `ended`, and read by the test only after the join, so a plain variable is enough.
    ended_at = core::MonoNow();
    ended = true;
  });
  // Idle a minute, well past the silence limit: the keepalives keep it
  // open, though sshd answers them with a failure.
  std::this_thread::sleep_for(60s);
  EXPECT_FALSE(ended.load());
  EXPECT_NE(InWorker({"ss", "-ltnH"}).find("127.0.0.1:18110 "), std::string::npos);
  // A stopped server still acknowledges, but sends nothing.
  const auto stopped = Descendants(worker_->Pid());
  for (pid_t p : stopped) ::kill(p, SIGSTOP);
  const core::MonoTime at = core::MonoNow();
  // Waits up to 45 s, a little past the 40 s allowed below, so that a late end is still timed and
  // reported as late.
  for (int i = 0; i < 450 && !ended.load(); ++i) std::this_thread::sleep_for(100ms);
  // Comes before the assertions, so the server is running again even when one of them fails.
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  acceptor.join();
  ASSERT_TRUE(ended.load());
  // The limit is the 30 s of silence plus one keepalive period of 10 s.
  EXPECT_LT(ended_at - at, 40s);
}

// A Worker whose SSH server is Dropbear, which lets the device in but
// carries no publishing marker: the listener is refused as needing a Worker
// upgrade, and nothing listens on the port afterwards. Dropbear runs as the
// same Worker user beside sshd, on a second address of the Worker.
TEST_F(SSHPublishTest, DropbearWorkerNeedsAnUpgrade) {
  ASSERT_EQ(::access("/usr/sbin/dropbear", X_OK), 0) << "dropbear-bin is installed by scripts/packages.d";
  constexpr char kDropbearIP[] = "10.64.0.3";
  // In the one-line form of ip, field 4 is the address with its prefix and field 2 the interface,
  // so this prints the name of the interface that holds 10.64.0.2.
  const std::string iface = InWorker({"sh", "-c", "ip -o -4 addr show | awk '$4 == \"10.64.0.2/24\" {print $2}'"});
  ASSERT_FALSE(iface.empty());
  // The interface name is cut at its newline. ip prints nothing on success, and a failure would
  // put error text in the result and break the equality.
  ASSERT_EQ(InWorker({"ip", "addr", "add", std::string(kDropbearIP) + "/24", "dev", iface.substr(0, iface.find('\n'))}),
            "");
  const std::string wdir = dir_ / "worker";
  const std::string host_key = wdir + "/dropbear_ed25519_host_key";
  Tool({"dropbearkey", "-t", "ed25519", "-f", host_key});
  // "ssh-ed25519 <base64> ...": the key is the blob's last 32 bytes.
  std::istringstream shown(Tool({"dropbearkey", "-y", "-f", host_key}));
  std::string pin;
  for (std::string line; std::getline(shown, line);) {
    // rfind with position 0 is a prefix test; it skips the other lines that dropbearkey prints.
    if (line.rfind("ssh-ed25519 ", 0) != 0) continue;
    std::istringstream words(line);
    std::string kind, b64;
    words >> kind >> b64;
    auto blob = core::Base64Decode(b64);
    ASSERT_TRUE(blob && blob->size() > 32) << line;
    // The blob is a 4-byte length, the 11 bytes "ssh-ed25519", another 4-byte length and the
    // 32-byte key: 51 bytes, with the key starting at 19.
    pin = blob->substr(blob->size() - 32);
  }
  ASSERT_EQ(pin.size(), 32u);
  // Dropbear reads the user's own authorized_keys.
  const std::string ssh_dir = worker_->Home() + "/.ssh";
  ASSERT_EQ(::mkdir(ssh_dir.c_str(), 0700), 0);
  testsupport::WriteAll(ssh_dir + "/authorized_keys", opts_.authorized_key + "\n");
  for (const std::string& p : {ssh_dir, ssh_dir + "/authorized_keys"}) {
    // The test runs as root, so the directory and file are handed to the Worker user, whose login
    // Dropbear checks them for.
    ASSERT_EQ(::chown(p.c_str(), worker_->UID(), worker_->UID()), 0) << p;
  }
  // -F keeps Dropbear in the foreground, so the started process is the server itself. -E sends its
  // log to standard error, and -s turns off password logins.
  auto dropbear =
      worker_->Worker().Start(workersshd::WithUser({"/usr/sbin/dropbear", "-F", "-E", "-s", "-r", host_key, "-P",
                                                    wdir + "/dropbear.pid", "-p", std::string(kDropbearIP) + ":22"}),
                              wdir + "/dropbear.log", {"ZA_DIR=" + wdir});
  ASSERT_TRUE(dropbear) << dropbear.error().Message();
  procs_.push_back(std::move(*dropbear));
  WaitListening(worker_->Worker(), std::string(kDropbearIP) + ":22");

  // Dials the second address with Dropbear's own pin, because sshd still answers on 10.64.0.2.
  auto l = SSHListen(core::Background(), kWorkerID, kDropbearIP, 18130, "private", key_, pin, PlainSSHDialer(10s));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(WorkerUpgradeRequired())) << l.error().Message() << "\n" << procs_.back()->Output();
  // Signed in first: the refusal is the server's version, not the login.
  EXPECT_NE(procs_.back()->Output().find("Pubkey auth succeeded for 'zanthera'"), std::string::npos)
      << procs_.back()->Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(InWorker({"ss", "-ltnH"}).find(":18130 "), std::string::npos) << InWorker({"ss", "-ltnH"});
}

// The marker counts only when spaces or the end of the text bound it. A trailing "x" spoils it,
// and so does being joined to the leading "SSH-2.0-", as in the last case.
TEST(OffersPortPublishing, WholeFieldOnly) {
  struct Case {
    const char* version;
    bool want;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 zanthera-port-publishing-v2", true},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2 zanthera-port-publishing-v2 extra", true},
      {"SSH-2.0-OpenSSH_9.2p1 zanthera-port-publishing-v2x", false},
      {"SSH-2.0-dropbear_2022.83", false},
      {"SSH-2.0-zanthera-port-publishing-v2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(detail::OffersPortPublishing(c.version), c.want);
  }
}

}  // namespace
}  // namespace zanthera::clientshare
namespace zanthera::clientshare {
namespace {
// The listener alone: a forwarded connection half-closed by the Worker
// side still carries the late reply, and closing ours ends it.
TEST_F(SSHPublishTest, ListenerHalfClose) {
  // No Runtime takes part here: the test itself accepts the connection and plays the target.
  auto l = Listen("worker", 18120);
  ASSERT_TRUE(l) << l.error().Message();
  std::string got;
  std::thread client([&] {
    got = InWorker({"python3", "-c",
                    "import socket,time\n"
                    "s=socket.create_connection(('127.0.0.1',18120))\n"
                    "s.sendall(b'hi'); s.shutdown(socket.SHUT_WR)\n"
                    "data=b''\n"
                    "while True:\n"
                    "  b=s.recv(100)\n"
                    "  if not b: break\n"
                    "  data+=b\n"
                    "print(data.decode(), end='')\n"});
  });
  auto c = (*l)->Accept();
  ASSERT_TRUE(c) << c.error().Message();
  // Carries the received text from the coroutine on the I/O threads back to the test thread.
  std::promise<std::string> p;
  boost::asio::co_spawn(
      net::Runtime::Process().Executor(),
      [&]() -> boost::asio::awaitable<void> {
        std::array<std::byte, 100> buf;
        std::string all;
        for (;;) {
          auto n = co_await (*c)->ReadSome(buf);
          if (!n) {
            all += "ERR:" + n.error().Message();
            break;
          }
          // Zero bytes mean that the client ended its sending. That is not an error, and our side
          // can still write.
          if (*n == 0) break;
          all.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        std::string reply = "got:" + all;
        auto w = co_await (*c)->Write(std::as_bytes(std::span(reply.data(), reply.size())));
        // Errors are added to the text, so any failure breaks the comparison with "hi" and shows
        // its message there.
        if (!w) all += " WERR:" + w.error().Message();
        (void)co_await (*c)->CloseWrite();
        (*c)->Close();
        // The last use of the captured locals. The test thread waits on the future, so `c` and `p`
        // stay alive until this point.
        p.set_value(all);
      },
      boost::asio::detached);
  auto all = p.get_future().get();
  // The client prints only after it has read the end of our data, so this join relies on the close
  // above; `got` may be read only after it.
  client.join();
  EXPECT_EQ(all, "hi");
  EXPECT_EQ(got, "got:hi");
}
}  // namespace
}  // namespace zanthera::clientshare

// The runtime on a FakeClock with a fake remote-listen function whose
// accepted connections are socketpairs, and real loopback targets.

#include "device/share/runtime.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "device/networkpolicy/wireguard.h"
#include "device/share/rate_limiter.h"
#include "device/share/status.h"
#include "platform/net/listener.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientshare {
namespace {

using namespace std::chrono_literals;
using core::Result;

const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A Worker listener fed by the test.
class fakeListener final : public RemoteListener {
 public:
  explicit fakeListener(uint16_t port) : port_(port) {}
  Result<std::unique_ptr<net::Stream>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return core::Fail(core::NetClosed());
    int fd = queue_.front();
    queue_.pop_front();
    lock.unlock();
    return net::AdoptStream(net::Runtime::Process().Executor(), fd);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string Addr() const override { return "127.0.0.1:" + std::to_string(port_); }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // A connection arriving at the Worker port; the Worker-side client's end.
  core::UniqueFd Arrive() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::lock_guard lock(mu_);
    queue_.push_back(sv[0]);
    cv_.notify_all();
    return core::UniqueFd(sv[1]);
  }

 private:
  uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<int> queue_;
};

// The remote-listen function: hands out fake listeners, or fails with the
// error the test set.
struct fakeWorker {
  std::mutex mu;
  std::vector<std::shared_ptr<fakeListener>> opened;
  std::optional<core::Err> fail;
  int calls = 0;

  RemoteListenFunc Func() {
    return [this](const core::Context&, const Worker& w, const Service& s) -> Result<std::unique_ptr<RemoteListener>> {
      std::lock_guard lock(mu);
      ++calls;
      EXPECT_EQ(w.IP, "10.200.0.2");
      if (fail) return core::Fail(*fail);
      auto l = std::make_shared<fakeListener>(s.Port);
      opened.push_back(l);
      struct handle final : RemoteListener {
        std::shared_ptr<fakeListener> l;
        Result<std::unique_ptr<net::Stream>> Accept() override { return l->Accept(); }
        void Close() override { l->Close(); }
        std::string Addr() const override { return l->Addr(); }
      };
      auto h = std::make_unique<handle>();
      h->l = l;
      return std::unique_ptr<RemoteListener>(std::move(h));
    };
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::shared_ptr<fakeListener> Last() {
    std::lock_guard lock(mu);
    return opened.empty() ? nullptr : opened.back();
  }
};

v1::NetworkConfig Doc() {
  v1::NetworkConfig doc;
  doc.set_workspace_id("wsp_1");
  auto* w = doc.add_peers();
  w->set_node_ref("wkr_a");
  w->set_overlay_ip("10.200.0.2");
  return doc;
}

std::shared_ptr<networkpolicy::WGConfig> WG(const std::string& worker_key = kKeyA) {
  auto wg = std::make_shared<networkpolicy::WGConfig>();
  wg->Interface.Address = *core::IPPrefix::Parse("10.200.0.7/32");
  networkpolicy::WGPeer worker;
  worker.NodeRef = "wkr_a";
  worker.PublicKey = worker_key;
  worker.AllowedIPs = {*core::IPPrefix::Parse("10.200.0.2/32")};
  networkpolicy::WGPeer edge;
  edge.NodeRef = "edg_1";
  edge.PublicKey = kKeyA;
  edge.AllowedIPs = {*core::IPPrefix::Parse("10.200.0.0/24")};
  wg->Peers = {edge, worker};
  return wg;
}

Service Rule(std::string name, uint16_t port, std::string target = "127.0.0.1:1") {
  return Service{.Name = std::move(name),
                 .Target = std::move(target),
                 .WorkerID = "wkr_a",
                 .Access = "private",
                 .Port = port,
                 .Enabled = true,
                 .Expiry = "persistent"};
}

class PublishingRuntimeTest : public ::testing::Test {
 protected:
  void WriteConfig(Config c) {
    c.DeviceID = "dev_1";
    c.WorkspaceID = "wsp_1";
    c.Version = ++revision_;
    ASSERT_TRUE(c.Validate()) << c.Validate().error().Message();
    ASSERT_TRUE(WriteJSON(dir_.Path(), kConfigFile, EncodeConfig(c)));
  }
  void Start(bool with_authority = true, bool with_listener = true) {
    rt_ = Runtime::New(core::Background(), dir_.Path(), "42-1", dial_);
    if (with_listener) rt_->SetRemoteListener(worker_.Func());
    if (with_authority) Authorize();
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }
  void Authorize(std::shared_ptr<networkpolicy::WGConfig> wg = WG()) {
    const v1::NetworkConfig doc = Doc();
    rt_->SetAuthority(NewAuthority("dev_1", "za0", &doc, std::move(wg)));
  }
  // Runs `n` ticks of the run task. Advance lets go of a woken thread that
  // blocks elsewhere (the run task's fsync on a loaded disk) after a second;
  // each tick also waits for the run task to sleep on the clock again.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(100ms);
      EXPECT_TRUE(clock_.AwaitSleepers(1));
    }
  }
  Status Read() {
    auto s = ReadStatus(dir_.Path());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Status{};
  }
  ServiceStatus Of(const std::string& name) {
    for (auto& s : Read().Services) {
      if (s.Rule.Name == name) return s;
    }
    ADD_FAILURE() << "no rule " << name;
    return {};
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    auto events = ReadEvents(dir_.Path());
    EXPECT_TRUE(events);
    if (!events) return out;
    for (const auto& e : *events) out.push_back(e.Service.empty() ? e.Kind : e.Service + " " + e.Kind);
    return out;
  }

  testsupport::TempDir dir_;
  core::FakeClock clock_;
  fakeWorker worker_;
  DialFunc dial_ = [](core::Context ctx, std::string network,
                      std::string address) -> boost::asio::awaitable<Result<std::unique_ptr<net::Stream>>> {
    net::Dialer d(co_await boost::asio::this_coro::executor);
    co_return co_await d.DialContext(ctx, network, address);
  };
  std::unique_ptr<Runtime> rt_;
  uint64_t revision_ = 0;
};

TEST_F(PublishingRuntimeTest, RuleStates) {
  Config c;
  Service draft = Rule("draft", 2001);
  draft.Enabled = false;
  Service paused = Rule("paused", 2002);
  paused.Enabled = false;
  paused.PublishedAt = LocalStamp(clock_.Wall() - 1h);
  Service ended = Rule("ended", 2003);
  ended.Expiry = "session";
  ended.SessionID = "41-1";
  Service late = Rule("late", 2004);
  late.Expiry = "deadline";
  late.Duration = "1h";
  late.ExpiresAt = LocalStamp(clock_.Wall() - 1s);
  Service absent = Rule("absent", 2005);
  absent.WorkerID = "wkr_x";
  Service self = Rule("self", 2006, "10.200.0.7:80");
  Service tun = Rule("tun", 2007, "172.19.0.2:80");
  Service overlay = Rule("overlay", 2008, "10.200.0.5:80");
  overlay.Enabled = false;  // a draft too
  Service web = Rule("web", 18080);
  Service ours = Rule("ours", 2009);
  ours.Expiry = "session";
  ours.SessionID = "42-1";
  c.Services = {draft, paused, ended, late, absent, self, tun, overlay, web, ours};
  WriteConfig(c);
  Start();
  Ticks(1);

  struct Want {
    const char* name;
    const char* state;
    const char* reason;
    const char* code;
  } first[] = {
      {"draft", "draft", "saved, not published", "draft"},
      {"paused", "paused", "port is paused", "paused"},
      {"ended", "expired", "connection session ended", "expired"},
      {"late", "expired", "authorization expired", "expired"},
      {"absent", "pending", "authorized Worker is absent from current configuration", "pending"},
      // The device's own address lies in the edge's 10.200.0.0/24 too.
      {"self", "error", "target cannot use the Zanthera overlay", "error"},
      {"tun", "error", "target cannot be the Device overlay address", "error"},
      {"overlay", "error", "target cannot use the Zanthera overlay", "error"},
      {"web", "pending", "opening Worker ports", "opening_ports"},
      {"ours", "pending", "opening Worker ports", "opening_ports"},
  };
  const Status st = Read();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.SessionID, "42-1");
  EXPECT_EQ(st.AppliedVersion, 1u);
  for (const auto& w : first) {
    SCOPED_TRACE(w.name);
    const ServiceStatus s = Of(w.name);
    EXPECT_EQ(s.State, w.state);
    EXPECT_EQ(s.Reason, w.reason);
    EXPECT_EQ(s.ReasonCode, w.code);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() == 2; }));
  Ticks(10);
  const ServiceStatus web_now = Of("web");
  EXPECT_EQ(web_now.State, "published");
  EXPECT_EQ(web_now.Reason, "");
  EXPECT_EQ(web_now.WorkerLocal, (EndpointStatus{"127.0.0.1:18080", true}));
  EXPECT_EQ(web_now.WorkerPrivate, (EndpointStatus{"10.200.0.2:18080", true}));
  Ticks(20);
  const auto kinds = Kinds();
  EXPECT_EQ(kinds.front(), "configuration applied");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "web Worker port listening"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "ended expired"), kinds.end());

  // Removing a rule ends its listener without a state event.
  auto web_listener = worker_.opened[0]->Addr() == "127.0.0.1:18080" ? worker_.opened[0] : worker_.opened[1];
  c.Services.erase(c.Services.begin() + 8);
  WriteConfig(c);
  Ticks(1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return web_listener->Closed(); }));
}

TEST_F(PublishingRuntimeTest, OpenFailuresAndRetries) {
  struct Case {
    const char* what;
    core::Err err;
    const char* code;
  } cases[] = {
      {"upgrade", WorkerUpgradeRequired(), "worker_upgrade_required"},
      {"port taken",
       core::Err("Worker port is occupied or forwarding was refused (10.200.0.2:18080): no", {PortUnavailable()}),
       "port_unavailable"},
      {"both", core::Err("x", {WorkerUpgradeRequired(), PortUnavailable()}), "port_unavailable"},
      {"other", core::Err("dial tcp 10.200.0.2:22: connection refused"), "connection_failed"},
  };
  Config c;
  c.Services = {Rule("web", 18080)};
  WriteConfig(c);
  Start();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    {
      std::lock_guard lock(worker_.mu);
      worker_.fail = k.err;
    }
    // Tick by tick up to the next attempt (the retry of the case before).
    const int before = worker_.Calls();
    for (int i = 0; i < 60 && worker_.Calls() == before; ++i) {
      Ticks(1);
      (void)testsupport::WaitFor([&] { return worker_.Calls() > before || clock_.Sleepers() > 0; });
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() > before; }));
    const int after_first = worker_.Calls();
    // The attempt runs on a thread of its own and takes the retry time when
    // it has failed, somewhere between the call and the status showing it:
    // `seen` ticks later.
    int seen = 0;
    ServiceStatus s;
    ASSERT_TRUE(testsupport::WaitFor([&] {
      Ticks(1);
      ++seen;
      s = Of("web");
      // The case before left an error too; this one's reason tells them apart.
      return s.State == "error" && s.Reason == k.err.Message();
    })) << s.State
        << ": " << s.Reason;
    EXPECT_EQ(s.ReasonCode, k.code);
    Ticks(std::max(0, 49 - seen));  // 4.9 s after the call: no new attempt yet
    EXPECT_EQ(worker_.Calls(), after_first);
    // Due by 5 s after the status showed the failure.
    for (int i = 0; i < seen + 3 && worker_.Calls() == after_first; ++i) {
      Ticks(1);
      (void)testsupport::WaitFor([&] { return worker_.Calls() > after_first; }, 100ms);
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() == after_first + 1; }));
  }
}

TEST_F(PublishingRuntimeTest, LeaseAndPause) {
  Config c;
  c.Services = {Rule("web", 18080)};
  WriteConfig(c);
  Start(/*with_authority=*/false);
  Ticks(1);
  Status st = Read();
  EXPECT_EQ(st.State, "paused");
  EXPECT_EQ(st.Reason, "Control authorization lease expired");
  EXPECT_EQ(Of("web").State, "pending");
  EXPECT_EQ(Of("web").ReasonCode, "device_not_connected");
  EXPECT_EQ(worker_.Calls(), 0);

  Authorize();
  Ticks(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() == 1; }));
  auto first = worker_.Last();
  // The lease lapses five minutes after the last authority.
  clock_.Advance(301s);
  Ticks(1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return first->Closed(); }));
  EXPECT_EQ(Read().Reason, "Control authorization lease expired");

  // An authority dated later than now (the wall clock went back) is no lease.
  const v1::NetworkConfig doc = Doc();
  Authority future = NewAuthority("dev_1", "za0", &doc, WG());
  future.FreshAt = clock_.Wall() + 10s;
  rt_->SetAuthority(future);
  Ticks(11);
  EXPECT_EQ(Read().Reason, "Control authorization lease expired");

  Authorize();
  Ticks(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() == 2; }));
  c.AllPaused = true;
  WriteConfig(c);
  Ticks(1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return worker_.Last()->Closed(); }));
  st = Read();
  EXPECT_EQ(st.State, "paused");
  EXPECT_EQ(st.Reason, "all publishing is paused");
  EXPECT_EQ(Of("web").State, "paused");
  EXPECT_EQ(Of("web").ReasonCode, "device_not_connected");
}

TEST_F(PublishingRuntimeTest, PeerKeyChangeRevokes) {
  Config c;
  c.Services = {Rule("web", 18080)};
  WriteConfig(c);
  Start();
  Ticks(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() == 1; }));
  auto first = worker_.Last();
  Authorize(WG());  // the same peers: nothing ends
  EXPECT_FALSE(first->Closed());
  rt_->PrepareWG(WG(kKeyB));
  EXPECT_TRUE(testsupport::WaitFor([&] { return first->Closed(); }));
  Authorize(WG(kKeyB));
  Ticks(1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return worker_.Calls() == 2; }));
}

TEST_F(PublishingRuntimeTest, NoListenerAndClose) {
  Config c;
  c.Services = {Rule("web", 18080)};
  WriteConfig(c);
  Start(true, /*with_listener=*/false);
  Ticks(1);
  EXPECT_EQ(Of("web").State, "error");
  EXPECT_EQ(Of("web").Reason, "Worker port forwarding is unavailable");
  EXPECT_EQ(Of("web").ReasonCode, "unavailable");
  rt_->Close();
  const Status st = Read();
  EXPECT_EQ(st.State, "paused");
  EXPECT_EQ(st.Reason, "device disconnected");
  EXPECT_EQ(st.SessionID, "");
}

// A loopback target that answers each line with "echo:" and the line, and
// reports when the client half-closed.
// A TCP listener on 127.0.0.1 at a port of the kernel's choosing.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct echoTarget {
  int fd = -1;
  uint16_t port = 0;
  std::thread t;
  echoTarget() {
    fd = ListenLoopback(&port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[256];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
            (void)!::write(c, reply.data(), reply.size());
          }
          // The client ended its sending: the reply still goes the other way.
          (void)!::write(c, "bye", 3);
          ::close(c);
        }).detach();
      }
    });
  }
  ~echoTarget() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(PublishingRuntimeTest, ConnectionsCapTargetAndHalfClose) {
  echoTarget target;
  Config c;
  c.MaxConnections = 2;
  c.Services = {Rule("web", 18080, "127.0.0.1:" + std::to_string(target.port))};
  WriteConfig(c);
  Start();
  Ticks(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Last() != nullptr; }));
  auto l = worker_.Last();

  // Half-close: the Worker side ends its sending and still reads the reply.
  core::UniqueFd a = l->Arrive();
  ASSERT_EQ(::write(a.fd, "hi", 2), 2);
  ::shutdown(a.fd, SHUT_WR);
  EXPECT_EQ(ReadAllFd(a.fd), "echo:hibye");
  // The status file can still be the one written before the connection
  // came; its end is known once the event is out, written after the slot
  // was given back.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Ticks(1);
    const auto kinds = Kinds();
    return std::count(kinds.begin(), kinds.end(), "web disconnected") == 1;
  }));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Ticks(1);
    return Of("web").Connections == 0;
  }));

  // The cap: two held, the third is closed at once.
  core::UniqueFd b = l->Arrive();
  core::UniqueFd d = l->Arrive();
  ASSERT_EQ(::write(b.fd, "x", 1), 1);
  ASSERT_EQ(::write(d.fd, "y", 1), 1);
  char buf[16];
  ASSERT_EQ(::read(b.fd, buf, sizeof buf), 6);
  ASSERT_EQ(::read(d.fd, buf, sizeof buf), 6);
  core::UniqueFd e = l->Arrive();
  EXPECT_EQ(ReadAllFd(e.fd), "");
  // The run task writes the files on its ticks, which a loaded machine may
  // run later than the clock moved: each is polled for.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    Ticks(1);
    const auto kinds = Kinds();
    return std::count(kinds.begin(), kinds.end(), "web connection rejected") >= 1;
  }));
  Ticks(30);
  const auto kinds = Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "web connection rejected"), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    Ticks(1);
    const ServiceStatus s = Of("web");
    return s.Connections == 2 && s.UploadBytes >= 12u;
  }));
  b.Close();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Ticks(1);
    return Of("web").Connections == 1;
  }));
  core::UniqueFd f = l->Arrive();
  ASSERT_EQ(::write(f.fd, "z", 1), 1);
  ASSERT_EQ(::read(f.fd, buf, sizeof buf), 6);
}

// Bytes pass whole and in order as the copy moves from its small quiet
// buffer to the large one and back: a trickle, then a bulk of odd size.
TEST_F(PublishingRuntimeTest, BulkAfterATrickleArrivesWhole) {
  std::string payload = "hello";
  for (size_t i = 0; payload.size() < (1 << 20) + 7; ++i) payload += static_cast<char>('a' + i * 7 % 26);
  uint16_t port = 0;
  core::UniqueFd listening(ListenLoopback(&port));
  std::thread target([&] {
    core::UniqueFd c(::accept(listening.fd, nullptr, nullptr));
    ASSERT_GE(c.fd, 0);
    // Five bytes alone, then the rest at once.
    ASSERT_EQ(::write(c.fd, payload.data(), 5), 5);
    std::this_thread::sleep_for(50ms);
    for (size_t off = 5; off < payload.size();) {
      ssize_t n = ::write(c.fd, payload.data() + off, payload.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  });
  Config c;
  c.UploadMbps = 0;
  c.DownloadMbps = 0;
  c.Services = {Rule("web", 18080, "127.0.0.1:" + std::to_string(port))};
  WriteConfig(c);
  Start();
  Ticks(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Last() != nullptr; }));
  core::UniqueFd w = worker_.Last()->Arrive();
  ::shutdown(w.fd, SHUT_WR);
  const std::string got = ReadAllFd(w.fd);
  target.join();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

TEST_F(PublishingRuntimeTest, TargetDownMarksTheRule) {
  Config c;
  auto probe = net::Listen(net::Runtime::Process().Executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(probe);
  const uint16_t port = (*probe)->Addr().port;
  (*probe)->Close();  // nothing listens there now
  c.Services = {Rule("web", 18080, "127.0.0.1:" + std::to_string(port))};
  WriteConfig(c);
  Start();
  Ticks(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return worker_.Last() != nullptr; }));
  core::UniqueFd a = worker_.Last()->Arrive();
  EXPECT_EQ(ReadAllFd(a.fd), "");
  Ticks(10);
  ServiceStatus s = Of("web");
  EXPECT_EQ(s.State, "published");
  EXPECT_EQ(s.ReasonCode, "source_unreachable");
  EXPECT_TRUE(s.Reason.starts_with("target connection failed: ")) << s.Reason;
  Ticks(20);
  const auto kinds = Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "web target unavailable"), kinds.end());
}

// The rules at revision 3 of device dev_1, as the View tests store them.
Config Revision3(std::vector<Service> services = {}) {
  Config c;
  c.DeviceID = "dev_1";
  c.WorkspaceID = "wsp_1";
  c.Version = 3;
  c.Services = std::move(services);
  return c;
}

TEST(View, StandBy) {
  testsupport::TempDir dir;
  Config c = Revision3();
  Service s = Rule("web", 18080);
  s.Enabled = false;
  c.Services = {s};
  ASSERT_TRUE(WriteJSON(dir.Path(), kConfigFile, EncodeConfig(c)));
  auto v = View(dir.Path());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->State, "pending");
  EXPECT_EQ(v->Reason, "waiting for the Device daemon");
  ASSERT_EQ(v->Services.size(), 1u);
  EXPECT_EQ(v->Services[0].State, "draft");
  EXPECT_EQ(v->Services[0].ReasonCode, "device_not_connected");

  Status daemon;
  daemon.Config = c;
  daemon.SessionID = "9-9";
  daemon.Authority.DeviceID = "dev_1";
  daemon.State = "ready";
  struct Case {
    const char* what;
    uint64_t applied;
    core::WallTime at;
    bool as_is;
    const char* session;
  } cases[] = {
      {"fresh, older revision", 2, core::WallNow(), false, "9-9"},
      {"fresh, this revision", 3, core::WallNow(), true, "9-9"},
      {"stale", 3, core::WallNow() - 5s, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    daemon.AppliedVersion = k.applied;
    daemon.UpdatedAt = LocalStamp(k.at);
    ASSERT_TRUE(WriteJSON(dir.Path(), kStatusFile, EncodeStatus(daemon)));
    auto got = View(dir.Path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->State, k.as_is ? "ready" : "pending");
    EXPECT_EQ(got->SessionID, k.session);
    EXPECT_EQ(got->Authority.DeviceID, "dev_1");  // kept even when stale
  }
}

// A file that names its writer is current while that process runs,
// however old its time; a writer that is gone (another start of the same
// pid, or no such process) makes it stale at once.
TEST(View, CurrentWhileItsWriterRuns) {
  testsupport::TempDir dir;
  const Config c = Revision3();
  ASSERT_TRUE(WriteJSON(dir.Path(), kConfigFile, EncodeConfig(c)));
  const std::string self = ThisWriter();
  ASSERT_FALSE(self.empty());
  const std::string pid = self.substr(self.rfind('-') + 1);
  struct Case {
    const char* what;
    std::string writer;
    core::WallTime at;
    bool current;
  } cases[] = {
      {"running writer, an hour old", self, core::WallNow() - 1h, true},
      {"same pid, another start", "1-" + pid, core::WallNow(), false},
      {"no such process", "5-999999999", core::WallNow(), false},
      {"malformed", "running", core::WallNow(), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Status daemon;
    daemon.Config = c;
    daemon.AppliedVersion = 3;
    daemon.State = "ready";
    daemon.Writer = k.writer;
    daemon.UpdatedAt = LocalStamp(k.at);
    ASSERT_TRUE(WriteJSON(dir.Path(), kStatusFile, EncodeStatus(daemon)));
    auto got = View(dir.Path());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, k.current ? "ready" : "pending");
    EXPECT_TRUE(got->Writer.empty()) << "the writer is the file's own bookkeeping";
  }
}

// On the real clock, with nothing to publish, the runtime leaves its status
// file alone (same inode, same time) while it stays current for readers, and
// a new rule wakes it at once.
TEST(QuietRuntime, LeavesTheStatusAloneAndWakesForANewRule) {
  testsupport::TempDir dir;
  uint64_t revision = 0;
  const auto write_config = [&](Config c) {
    c.DeviceID = "dev_1";
    c.WorkspaceID = "wsp_1";
    c.Version = ++revision;
    ASSERT_TRUE(WriteJSON(dir.Path(), kConfigFile, EncodeConfig(c)));
  };
  const auto applied = [&] {
    auto s = ReadStatus(dir.Path());
    return s ? s->AppliedVersion : 0;
  };
  write_config(Config{});
  fakeWorker worker;
  auto rt = Runtime::New(core::Background(), dir.Path(), "42-1", nullptr);
  rt->SetRemoteListener(worker.Func());
  const v1::NetworkConfig doc = Doc();
  rt->SetAuthority(NewAuthority("dev_1", "za0", &doc, WG()));
  ASSERT_TRUE(testsupport::WaitFor([&] { return applied() == revision; }));
  std::this_thread::sleep_for(300ms);  // the authority's pass

  const std::string path = dir / std::string(kStatusFile);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::this_thread::sleep_for(3s);  // three idle ticks, and thirty of the busy cadence
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  auto view = View(dir.Path());
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->State, "ready");

  Config c;
  Service web = Rule("web", 18080);
  web.Enabled = false;
  c.Services = {web};
  write_config(c);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitFor([&] { return applied() == revision; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "the rule's file wakes the runtime";
  rt->Close();
  auto last = ReadStatus(dir.Path());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Writer.empty()) << "the last file names no writer";
}

TEST(ReadEvents, KeepsTheNewestOfTheWeek) {
  testsupport::TempDir dir;
  const core::WallTime now = core::WallNow();
  std::vector<Event> events;
  for (int i = 0; i < 50; ++i) events.push_back({.At = LocalStamp(now - 8 * 24h), .Kind = "old"});
  for (int i = 0; i < 1200; ++i) {
    events.push_back({.At = Stamp{.At = now - 1h + std::chrono::seconds(i), .OffsetSeconds = -5 * 3600},
                      .Service = "web",
                      .Kind = std::to_string(i)});
  }
  ASSERT_TRUE(WriteJSON(dir.Path(), kEventsFile, EncodeEvents(events)));
  auto got = ReadEvents(dir.Path());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(got->front().Kind, "200");
  EXPECT_EQ(got->back().Kind, "1199");
  EXPECT_EQ(got->back().At.OffsetSeconds, -5 * 3600);
  EXPECT_TRUE(got->back().At.TextSeconds().ends_with("-05:00"));
}

// 1 Mbps after the first 32 KiB: 125000 bytes a second, whoever takes them.
TEST(RateLimiter, KeepsTheRateAfterTheBurst) {
  core::FakeClock clock;
  RateLimiter limiter(125000.0, 32768);
  EXPECT_EQ(limiter.Reserve(16384), 0ns);
  EXPECT_EQ(limiter.Reserve(16384), 0ns);
  // The bucket is empty: 125000 more bytes are one second away.
  std::chrono::nanoseconds wait{0};
  for (int i = 0; i < 125; ++i) wait = limiter.Reserve(1000);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 1.0, 0.001);
  clock.Advance(1s);
  EXPECT_EQ(limiter.Reserve(1), 8000ns);  // the debt is paid; one byte is 8 µs away
  limiter.SetRate(0);
  EXPECT_EQ(limiter.Reserve(16384), 0ns);  // unlimited
  limiter.SetRate(125000.0);
  clock.Advance(10s);
  EXPECT_EQ(limiter.Reserve(16384), 0ns);  // refilled to the burst, no further
  EXPECT_EQ(limiter.Reserve(16384), 0ns);
  EXPECT_GT(limiter.Reserve(1), 0ns);
}

}  // namespace
}  // namespace zanthera::clientshare

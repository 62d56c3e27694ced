// The mixed inbound and the retrying SOCKS outbound inside a network
// namespace of the test's own, with real peers: curl and ncat as clients,
// nginx-light as the destination, socat as an echo server, microsocks as
// the upstream SOCKS server (behind a test relay that drops the first
// connection), and test servers that stay silent or reset.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/process.h"
#include "device/engine/engine_host.h"
#include "device/engine/engine_types.h"
#include "device/networkpolicy/router_config.h"
#include "platform/engine/engine.h"
#include "platform/engine/socks_server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;

constexpr int kProxyPort = 9918;
constexpr int kAuthPort = 9919;
// A debug-level instance of the give-up test: a mixed and a SOCKS inbound.
constexpr int kQuietMixedPort = 9920, kQuietSocksPort = 9921;
constexpr int kMicrosocksPort = 11080;
constexpr int kEchoPort = 17007;
constexpr int kRelayPort = 11081;
constexpr int kSilentPort = 11082;
constexpr int kResetPort = 11083;
// A DNS server that reads every query and answers none (socat keeps what it
// read in the file "dns-queries"), asked only for names under kSilentSuffix.
constexpr int kSilentDNSPort = 15353;
constexpr const char* kSilentSuffix = "silent.test";
// Destination ports the route rules send through each SOCKS outbound.
constexpr int kViaRelay = 18081, kViaMicrosocks = 18082, kViaSilent = 18083, kViaReset = 18084;

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A test server on its own thread: accepts and hands each connection to
// `serve`, counting them. Stopped and joined when it goes.
class TestServer {
 public:
  TestServer(int port, std::function<void(int fd, int n)> serve) : serve_(std::move(serve)) {
    lfd_ = Listen(port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(lfd_);
  }
  bool Ok() const { return lfd_ >= 0; }
  int Accepted() const { return accepted_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int n = ++accepted_;
      conns_.emplace_back([this, c, n] { serve_(c, n); });
    }
  }
  std::function<void(int, int)> serve_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Copies both ways between two sockets until either ends (bounded: 10 s of
// silence ends it too).
void Splice(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (k <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(k), MSG_NOSIGNAL) != k) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

struct World {
  std::unique_ptr<netns::Namespace> ns;
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<netns::Process>> peers;
  std::unique_ptr<TestServer> relay, silent, reset;
  std::unique_ptr<Engine> engine;
  std::mutex log_mu;
  std::vector<std::string> log;
  std::string error;

  bool Setup() {
    auto n = netns::Namespace::Create();
    if (!n) {
      error = n.error().Message();
      return false;
    }
    ns = std::move(*n);
    int fd = ::open(("/var/run/netns/" + ns->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = fmt::format("setns: {}", std::strerror(errno));
      return false;
    }
    ::close(fd);
    std::filesystem::create_directories(dir / "www");
    testsupport::WriteAll(dir / "www/hello", "hello through the mixed port\n");
    testsupport::WriteAll(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  log_format plain '$remote_addr $server_port "$http_host" $request_uri';
  access_log {0}/access.log plain;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{
    listen 127.0.0.1:80; listen 127.0.0.1:8080; listen 127.0.0.1:{1};
    location / {{ root {0}/www; }}
  }}
}}
)",
                                                          dir.Path(), kViaRelay));
    auto start = [&](std::vector<std::string> argv, const std::string& log_name) {
      auto p = ns->Start(argv, dir / log_name);
      if (!p) {
        error = p.error().Message();
        return false;
      }
      peers.push_back(std::move(*p));
      return true;
    };
    if (!start({"nginx", "-p", dir.Path(), "-c", dir / "nginx.conf"}, "nginx.out") ||
        !start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kMicrosocksPort)}, "microsocks.out") ||
        !start({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", kEchoPort), "PIPE"}, "socat.out") ||
        !start(
            {"socat", "-u", fmt::format("UDP-RECV:{},bind=127.0.0.1", kSilentDNSPort), "CREATE:" + dir / "dns-queries"},
            "socat-dns.out")) {
      return false;
    }
    for (int port : {80, kMicrosocksPort, kEchoPort}) {
      if (!testsupport::WaitFor([&] {
            int c = Dial(port);
            if (c >= 0) ::close(c);
            return c >= 0;
          })) {
        error = fmt::format("peer on port {} did not start", port);
        return false;
      }
    }
    // The relay drops its first connection (a momentary break of the SOCKS
    // link), then passes connections on to microsocks.
    relay = std::make_unique<TestServer>(kRelayPort, [](int c, int n) {
      if (n == 1) {
        ::close(c);
        return;
      }
      int up = Dial(kMicrosocksPort);
      if (up < 0) {
        ::close(c);
        return;
      }
      Splice(c, up);
    });
    silent = std::make_unique<TestServer>(kSilentPort, [](int c, int) {
      // Reads nothing and answers nothing until the client leaves.
      pollfd p{c, POLLRDHUP, 0};
      ::poll(&p, 1, 3000);
      ::close(c);
    });
    reset = std::make_unique<TestServer>(kResetPort, [](int c, int) {
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      char buf[16];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 3000) == 1) (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    });
    if (!relay->Ok() || !silent->Ok() || !reset->Ok()) {
      error = "a test server could not listen";
      return false;
    }
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    });
    engine = std::make_unique<Engine>();
    auto r = engine->Apply(Config());
    if (!r) {
      error = r.error().Message();
      return false;
    }
    return true;
  }

  static networkpolicy::RouterConfig Config() {
    networkpolicy::RouterConfig c;
    c.Log.Level = "info";
    networkpolicy::RouterInbound in;
    in.Type = "zanthera-mixed";
    in.Tag = "proxy-in";
    in.Listen = "127.0.0.1";
    in.ListenPort = kProxyPort;
    c.Inbounds.push_back(in);
    networkpolicy::RouterOutbound direct;
    direct.Type = "direct";
    direct.Tag = "direct";
    direct.ConnectTimeout = "1s";
    c.Outbounds.push_back(direct);
    auto socks = [&](std::string tag, int port, std::string timeout) {
      networkpolicy::RouterOutbound o;
      o.Type = "zanthera-socks";
      o.Tag = std::move(tag);
      o.Server = "127.0.0.1";
      o.ServerPort = static_cast<uint16_t>(port);
      o.ConnectTimeout = std::move(timeout);
      c.Outbounds.push_back(o);
    };
    socks("via-relay", kRelayPort, "2s");
    socks("via-microsocks", kMicrosocksPort, "2s");
    socks("via-silent", kSilentPort, "500ms");
    socks("via-reset", kResetPort, "2s");
    auto rule = [&](int port, std::string outbound) {
      networkpolicy::RouterRouteRule r;
      r.Port = {static_cast<uint32_t>(port)};
      r.Outbound = std::move(outbound);
      c.Route.Rules.push_back(r);
    };
    rule(kViaRelay, "via-relay");
    rule(kViaMicrosocks, "via-microsocks");
    rule(kViaSilent, "via-silent");
    rule(kViaReset, "via-reset");
    c.Route.Final = "direct";
    // Names of the test's own suffix go to the silent server; every other
    // name is the device's to answer, as without a DNS section.
    networkpolicy::RouterDNS dns;
    networkpolicy::RouterDNSServer local;
    local.Type = "local";
    local.Tag = "local";
    networkpolicy::RouterDNSServer silent;
    silent.Type = "udp";
    silent.Tag = "silent";
    silent.Server = fmt::format("127.0.0.1:{}", kSilentDNSPort);
    dns.Servers = {local, silent};
    networkpolicy::RouterDNSRule to_silent;
    to_silent.DomainSuffix = {kSilentSuffix};
    to_silent.Server = "silent";
    dns.Rules = {to_silent};
    dns.Final = "local";
    c.DNS = dns;
    return c;
  }

  int CountLog(std::string_view prefix) {
    std::lock_guard lock(log_mu);
    int n = 0;
    for (const auto& l : log) n += l.find(prefix) != std::string::npos;
    return n;
  }
};

std::atomic<World*> g_world{nullptr};

World* TheWorld() {
  static World* w = [] {
    auto* world = new World;
    if (netns::HaveRoot() && !world->Setup()) ADD_FAILURE() << "setting up the peers: " << world->error;
    g_world = world;
    return world;
  }();
  return w;
}

// Stops the engine and every peer and deletes the namespace when the test
// binary ends, also after a failed assertion; nothing when no test of this
// file ran (the binary holds other files' tests).
struct Teardown : ::testing::Environment {
  void TearDown() override {
    World* w = g_world.load();
    if (w == nullptr) return;
    if (w->engine) w->engine->Stop();
    w->relay.reset();
    w->silent.reset();
    w->reset.reset();
    w->peers.clear();
    w->ns.reset();
    core::SetLogSink(nullptr);
  }
};
[[maybe_unused]] auto* const kTeardown = ::testing::AddGlobalTestEnvironment(new Teardown);

#define REQUIRE_WORLD()                                                                        \
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace and peers"; \
  World& world = *TheWorld();                                                                  \
  ASSERT_TRUE(world.error.empty()) << world.error

// Runs a command in the namespace; its output (also on failure).
std::string RunIn(World& w, const std::vector<std::string>& argv, bool* ok = nullptr) {
  auto r = w.ns->Run(argv, 20s);
  if (ok) *ok = r.has_value();
  if (!r) {
    const auto* f = r.error().Find<core::ProcessFailure>();
    return f ? f->output : r.error().Message();
  }
  return *r;
}

std::string Curl(World& w, std::vector<std::string> args, bool* ok = nullptr) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "8"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunIn(w, argv, ok);
}

// Exact bytes over a blocking loopback connection.
class Client {
 public:
  explicit Client(int port) : fd_(Dial(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // The connection's own end, as the server names its source.
  std::string Source() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }
  // Closes with a reset instead of an end of stream.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(std::exchange(fd_, -1));
  }
  void Close() { ::close(std::exchange(fd_, -1)); }
  // Up to n bytes within `wait`, less when the stream ends first.
  std::string Read(size_t n, std::chrono::milliseconds wait = 5s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  std::string ReadAll(std::chrono::milliseconds wait = 5s) { return Read(1 << 20, wait); }
  // True when the server ends the connection within `wait` (what it sends
  // first is dropped).
  bool Ended(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[512];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
};

std::string Connect5(uint16_t port) {
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

// The SOCKS5 reply code of a CONNECT to 127.0.0.1:port through the mixed port.
int Socks5Reply(uint16_t port) {
  Client c(kProxyPort);
  c.Send(std::string("\x05\x01\x00", 3));
  if (c.Read(2) != std::string("\x05\x00", 2)) return -1;
  c.Send(Connect5(port));
  std::string r = c.Read(10);
  return r.size() == 10 ? static_cast<unsigned char>(r[1]) : -2;
}

std::string AccessLog(World& w) { return testsupport::ReadAll(w.dir / "access.log"); }

TEST(MixedInbound, CurlThroughEveryProtocolOfThePort) {
  REQUIRE_WORLD();
  const std::string proxy = fmt::format("127.0.0.1:{}", kProxyPort);
  struct Case {
    std::vector<std::string> args;
    std::string want_log;  // in nginx's access log, when not empty
  };
  const Case cases[] = {
      {{"-x", "http://" + proxy, "http://127.0.0.1/hello"}, "\"127.0.0.1\" /hello"},
      {{"-x", "http://" + proxy, "http://127.0.0.1:8080/hello"}, "\"127.0.0.1:8080\" /hello"},
      {{"-p", "-x", "http://" + proxy, "http://127.0.0.1:8080/hello"}, ""},
      {{"--socks4a", proxy, "http://localhost/hello"}, ""},
      {{"--socks5-hostname", proxy, "http://localhost:8080/hello"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    bool ok = false;
    std::string out = Curl(world, c.args, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "hello through the mixed port\n");
    if (!c.want_log.empty()) {
      std::string log = AccessLog(world);
      EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
    }
  }
}

TEST(MixedInbound, KeepAliveSharesOneConnection) {
  REQUIRE_WORLD();
  bool ok = false;
  std::string out = Curl(world,
                         {"-v", "-x", fmt::format("http://127.0.0.1:{}", kProxyPort), "-H",
                          "Proxy-Connection: keep-alive", "http://127.0.0.1/hello", "http://127.0.0.1/hello"},
                         &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("Keep-Alive: timeout=4"), std::string::npos) << out;
}

TEST(MixedInbound, ConnectIsAnsweredOnlyOnceTheOutboundConnected) {
  REQUIRE_WORLD();
  {
    // Nothing listens on port 1: refused, and never a 200.
    Client c(kProxyPort);
    c.Send("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(c.ReadAll(),
              "HTTP/1.1 502 Bad Gateway\r\nProxy-Status: zanthera; error=connection_refused\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
  }
  {
    bool ok = true;
    std::string out =
        Curl(world, {"-v", "-p", "-x", fmt::format("http://127.0.0.1:{}", kProxyPort), "http://127.0.0.1:1/"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << out;
    EXPECT_NE(out.find("Proxy-Status: zanthera; error=connection_refused"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 200 "), std::string::npos) << out;
  }
  {
    // ncat sends the request and a line at once; the echo returns it after
    // the 200.
    bool ok = false;
    std::string out =
        RunIn(world,
              {"sh", "-c",
               fmt::format("printf 'CONNECT 127.0.0.1:{} HTTP/1.1\\r\\n\\r\\nPING\\n' | ncat 127.0.0.1 {}", kEchoPort,
                           kProxyPort)},
              &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "HTTP/1.1 200 Connection established\r\n\r\nPING\n");
  }
}

TEST(MixedInbound, AnUnansweredLookupGets504DNSTimeout) {
  REQUIRE_WORLD();
  {
    bool ok = true;
    std::string out = Curl(world,
                           {"-v", "-p", "--proxy1.0", fmt::format("127.0.0.1:{}", kProxyPort),
                            fmt::format("http://www.{}/hello", kSilentSuffix)},
                           &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("< HTTP/1.0 504 Gateway Timeout"), std::string::npos) << out;
    EXPECT_NE(out.find("< Proxy-Status: zanthera; error=dns_timeout"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 200 "), std::string::npos) << out;
    // The rule sent the question to the silent server.
    std::string asked = testsupport::ReadAll(world.dir / "dns-queries");
    EXPECT_NE(asked.find("\x03www\x06silent\x04test"), std::string::npos) << asked.size() << " bytes asked";
  }
  {
    // The exact reply, and the port keeps serving other names meanwhile.
    Client c(kProxyPort);
    c.Send(fmt::format("CONNECT www.{}:80 HTTP/1.0\r\n\r\n", kSilentSuffix));
    bool ok = false;
    std::string out =
        Curl(world, {"-x", fmt::format("http://127.0.0.1:{}", kProxyPort), "http://localhost/hello"}, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "hello through the mixed port\n");
    EXPECT_EQ(c.ReadAll(10s),
              "HTTP/1.0 504 Gateway Timeout\r\nProxy-Status: zanthera; error=dns_timeout\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
  }
}

TEST(MixedInbound, BarePathGets400AndTheNextRequestIsServed) {
  REQUIRE_WORLD();
  Client c(kProxyPort);
  c.Send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.Read(47), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  c.Send("GET http://127.0.0.1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string resp = c.ReadAll();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_TRUE(resp.ends_with("hello through the mixed port\n")) << resp;
}

// Sends `text` a byte at a time, moving `clock` on by `step` after each;
// how many bytes went before the server ended the connection, or nothing
// when it never did.
std::optional<size_t> TrickleUntilEnded(Client& c, std::string_view text, core::FakeClock& clock,
                                        std::chrono::nanoseconds step) {
  for (size_t i = 0; i < text.size(); ++i) {
    c.Send(text.substr(i, 1));
    clock.Advance(step);
    if (c.Ended(300ms)) return i + 1;
  }
  return std::nullopt;
}

// Every request head arrives within the handshake time as a whole (the
// first from accept), however slowly its bytes come. The deadline is on the
// clock the test moves: a byte read after it ends the connection, and none
// before it does.
TEST(MixedInbound, ATrickledRequestHeadEndsAtItsDeadline) {
  REQUIRE_WORLD();
  // A head that never ends: only its deadline can end the connection.
  const std::string head = "GET http://127.0.0.1/hello HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(30, 'a');
  const auto limit = engine::InboundHandshakeLimits().timeout;
  const auto step = limit / 8;  // the deadline falls after the 8th of its bytes
  {
    SCOPED_TRACE("first request");
    core::FakeClock clock;  // before the connection: its deadline counts on this clock
    Client c(kProxyPort);
    auto sent = TrickleUntilEnded(c, head, clock, step);
    ASSERT_TRUE(sent.has_value()) << "a trickled first head stayed open";
    EXPECT_GE(*sent, 8u) << "the head ended before its deadline";
  }
  {
    SCOPED_TRACE("next request on a kept connection");
    core::FakeClock clock;
    Client c(kProxyPort);
    c.Send("GET http://127.0.0.1/hello HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    const std::string body = "hello through the mixed port\n";
    std::string resp;
    for (int i = 0; i < 100 && !resp.ends_with(body); ++i) resp += c.Read(4096, 100ms);
    ASSERT_TRUE(resp.ends_with(body)) << resp;
    auto sent = TrickleUntilEnded(c, head, clock, step);
    ASSERT_TRUE(sent.has_value()) << "a trickled next head stayed open";
    EXPECT_GE(*sent, 8u) << "the next head ended before its deadline";
  }
}

// curl sends "Expect: 100-continue" with a body over 1 MiB and waits for
// the origin's "100 Continue": an HTTP/1.1 origin's interim response goes
// through the proxy and the final one follows it.
TEST(MixedInbound, ALargeUploadReachesAnHTTP11OriginThatAnswers100Continue) {
  REQUIRE_WORLD();
  constexpr int kOriginPort = 18095;
  const std::string origin = R"(import hashlib, http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        out = ("%d %s\n" % (len(body), hashlib.sha256(body).hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 18095), H).serve_forever()
)";
  testsupport::WriteAll(world.dir / "origin.py", origin);
  std::string body;
  body.reserve(2 << 20);
  for (uint32_t i = 0; body.size() < (2u << 20); ++i) body += fmt::format("{:08x}", i * 2654435761u);
  testsupport::WriteAll(world.dir / "upload.bin", body);
  auto server = world.ns->Start({"setpriv", "--pdeathsig", "KILL", "--", "python3", world.dir / "origin.py"},
                                world.dir / "origin.out");
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    int fd = Dial(kOriginPort);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  auto want = RunIn(world, {"sha256sum", world.dir / "upload.bin"});
  bool ok = false;
  std::string out = Curl(world,
                         {"-v", "-x", fmt::format("http://127.0.0.1:{}", kProxyPort), "--data-binary",
                          "@" + (world.dir / "upload.bin"), fmt::format("http://127.0.0.1:{}/up", kOriginPort)},
                         &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("Expect: 100-continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("{} {}\n", body.size(), want.substr(0, 64))), std::string::npos) << out;
}

// Forward requests' bodies larger than any buffer on the way, through the
// engine's outbound to a real origin: uploads with a length and chunked,
// downloads with a length, chunked and ended by the close, each arriving
// byte for byte. Chunks with extensions, cut anywhere, and trailers pass
// as plain chunks; a chunk size that is none ends the request with 502.
TEST(MixedInbound, LargeBodiesPassByteExactEachWayInEveryFraming) {
  REQUIRE_WORLD();
  constexpr int kOriginPort = 18096;
  const std::string origin = R"(import hashlib, http.server, sys
data = open(sys.argv[1], "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                parts.append(self.rfile.read(n))
                self.rfile.readline()
            body = b"".join(parts)
        else:
            body = self.rfile.read(int(self.headers["Content-Length"]))
        out = ("%d %s\n" % (len(body), hashlib.sha256(body).hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def do_GET(self):
        self.send_response(200)
        if self.path == "/length":
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif self.path == "/odd":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"3;name=value\r\nabc\r\n1\r\nd\r\n0\r\nX-Trailer: t\r\n\r\n")
        elif self.path == "/chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 100000):
                piece = data[i:i + 100000]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 18096), H).serve_forever()
)";
  testsupport::WriteAll(world.dir / "framing-origin.py", origin);
  // Different bytes each way, so that a body cannot pass for the other.
  std::string up, down;
  for (uint32_t i = 0; up.size() < (3u << 20); ++i) up += fmt::format("{:08x}", i * 2654435761u);
  for (uint32_t i = 0; down.size() < (3u << 20) + 7; ++i) down += fmt::format("{:08x}", i * 40503u + 7);
  testsupport::WriteAll(world.dir / "framing-up.bin", up);
  testsupport::WriteAll(world.dir / "framing-down.bin", down);
  auto server = world.ns->Start({"setpriv", "--pdeathsig", "KILL", "--", "python3", world.dir / "framing-origin.py",
                                 world.dir / "framing-down.bin"},
                                world.dir / "framing-origin.out");
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    int fd = Dial(kOriginPort);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  const std::string proxy = fmt::format("http://127.0.0.1:{}", kProxyPort);
  const std::string want_up = RunIn(world, {"sha256sum", world.dir / "framing-up.bin"}).substr(0, 64);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked upload" : "upload with a length");
    std::vector<std::string> args = {"-x", proxy, "--data-binary", "@" + (world.dir / "framing-up.bin")};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(fmt::format("http://127.0.0.1:{}/up", kOriginPort));
    bool ok = false;
    std::string out = Curl(world, args, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, fmt::format("{} {}\n", up.size(), want_up));
  }
  for (const char* path : {"/length", "/chunked", "/close"}) {
    SCOPED_TRACE(path);
    const std::string file = world.dir / "framing-got.bin";
    std::filesystem::remove(file);
    bool ok = false;
    std::string out =
        Curl(world, {"-x", proxy, "-o", file, fmt::format("http://127.0.0.1:{}{}", kOriginPort, path)}, &ok);
    EXPECT_TRUE(ok) << out;
    std::string got = testsupport::ReadAll(file);
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down) << "the body differs from the origin's";
  }
  {
    Client c(kProxyPort);
    c.Send(fmt::format("GET http://127.0.0.1:{}/odd HTTP/1.1\r\n\r\n", kOriginPort));
    std::string resp = c.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n")) << resp;
  }
  {
    Client c(kProxyPort);
    c.Send(fmt::format("POST http://127.0.0.1:{}/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nab",
                       kOriginPort));
    std::this_thread::sleep_for(50ms);  // the rest in a read of its own, if the proxy is quick
    c.Send("c\r\n1\r\nd\r\n0\r\nX-Trailer: t\r\n\r\n");
    std::string resp = c.ReadAll();
    const std::string want = RunIn(world, {"sh", "-c", "printf abcd | sha256sum"}).substr(0, 64);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
    EXPECT_TRUE(resp.ends_with(fmt::format("\r\n\r\n4 {}\n", want))) << resp;
  }
  {
    Client c(kProxyPort);
    c.Send(fmt::format("POST http://127.0.0.1:{}/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
                       kOriginPort));
    std::string resp = c.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 502 ")) << resp;
  }
}

TEST(MixedInbound, UsersAreChallenged) {
  REQUIRE_WORLD();
  auto inst = BuildEngine(EngineRegistry(), fmt::format(R"({{
  "log": {{"level": "warn"}},
  "inbounds": [{{"type": "zanthera-mixed", "tag": "auth-in", "listen": "127.0.0.1", "listen_port": {},
                 "users": [{{"username": "alice", "password": "s3cret"}}]}}],
  "outbounds": [{{"type": "direct", "tag": "direct"}}]
}})",
                                                        kAuthPort));
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  ASSERT_TRUE((*inst)->Start().has_value());
  const std::string proxy = fmt::format("http://127.0.0.1:{}", kAuthPort);
  std::string out = Curl(world, {"-v", "-x", proxy, "http://127.0.0.1/hello"});
  EXPECT_NE(out.find("< HTTP/1.1 407 Proxy Authentication Required"), std::string::npos) << out;
  EXPECT_NE(out.find("< Proxy-Authenticate: Basic realm=\"zanthera\", charset=\"UTF-8\""), std::string::npos) << out;
  bool ok = false;
  out = Curl(world, {"-x", proxy, "-U", "alice:s3cret", "http://127.0.0.1/hello"}, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(out, "hello through the mixed port\n");
  (*inst)->Close();
}

// A client that goes away before its handshake ends (closes before its
// first byte, closes or resets inside a SOCKS greeting or request, closes
// inside an HTTP request head) is its own business: the line about it is
// at debug. (A reset before the accept finished leaves no source to name.)
// A handshake the server refuses is logged at error.
TEST(MixedInbound, AClientThatGivesUpIsLoggedAtDebugAndARefusedHandshakeAtError) {
  REQUIRE_WORLD();
  auto inst = BuildEngine(EngineRegistry(), fmt::format(R"({{
  "log": {{"level": "debug"}},
  "inbounds": [{{"type": "zanthera-mixed", "tag": "quiet-mixed", "listen": "127.0.0.1", "listen_port": {}}},
               {{"type": "socks", "tag": "quiet-socks", "listen": "127.0.0.1", "listen_port": {}}}],
  "outbounds": [{{"type": "direct", "tag": "direct"}}]
}})",
                                                        kQuietMixedPort, kQuietSocksPort));
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  ASSERT_TRUE((*inst)->Start().has_value());
  // The line naming `source` as the connection's, once it is there.
  auto line_of = [&](const std::string& source) {
    std::string found;
    testsupport::WaitFor([&] {
      std::lock_guard lock(world.log_mu);
      for (const auto& l : world.log)
        if (l.find("from " + source + ":") != std::string::npos || l.find("from " + source + " ") != std::string::npos)
          found = l;
      return !found.empty();
    });
    return found;
  };
  enum class End { kClose, kReset, kNone };
  struct Case {
    const char* name;
    std::string sent;
    size_t answer;  // bytes the server answers before the client ends
    End end;
    const char* level;
  };
  const Case cases[] = {
      {"closed before a byte", "", 0, End::kClose, "level=debug"},
      {"closed inside the greeting", std::string("\x05\x02\x00", 3), 0, End::kClose, "level=debug"},
      {"closed after the greeting", std::string("\x05\x01\x00", 3), 2, End::kClose, "level=debug"},
      {"reset inside the request", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f", 8), 2, End::kReset, "level=debug"},
      {"closed inside a SOCKS4 request", std::string("\x04\x01\x00\x50", 4), 0, End::kClose, "level=debug"},
      {"closed inside an HTTP head", "GET http://127.0.0.1/hello HTTP/1.1\r\nHost: 127.", 0, End::kClose,
       "level=debug"},
      {"an unknown address type", std::string("\x05\x01\x00\x05\x01\x00\x09", 7), 0, End::kNone, "level=error"},
      {"an unknown command", std::string("\x05\x01\x00\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50", 13), 0, End::kNone,
       "level=error"},
  };
  for (int port : {kQuietMixedPort, kQuietSocksPort}) {
    for (const auto& tc : cases) {
      if (port == kQuietSocksPort && tc.sent.starts_with("GET")) continue;  // SOCKS only
      SCOPED_TRACE(fmt::format("{} on port {}", tc.name, port));
      Client c(port);
      ASSERT_TRUE(c.Connected());
      const std::string source = c.Source();
      if (!tc.sent.empty()) c.Send(tc.sent);
      if (tc.end == End::kNone) {
        EXPECT_TRUE(c.Ended(5s)) << "the server kept a refused handshake open";
      } else {
        // The greeting's answer first, so that the end comes after it.
        if (tc.answer > 0) {
          EXPECT_EQ(c.Read(tc.answer).size(), tc.answer);
        }
        if (tc.end == End::kReset) c.Reset();
        if (tc.end == End::kClose) c.Close();
      }
      const std::string line = line_of(source);
      ASSERT_FALSE(line.empty()) << "nothing was logged about the connection " << source << ": " << [&] {
        std::lock_guard lock(world.log_mu);
        std::string all;
        for (const auto& l : world.log) all += l + "\n";
        return all;
      }();
      EXPECT_TRUE(line.starts_with(tc.level)) << line;
    }
  }
  (*inst)->Close();
}

TEST(RetrySOCKSOutbound, ABrokenFirstOpenIsRetriedOnce) {
  REQUIRE_WORLD();
  int before = world.relay->Accepted();
  int logged = world.CountLog("worker SOCKS open recovered after one transient failure: ");
  bool ok = false;
  std::string out = Curl(world,
                         {"--socks5-hostname", fmt::format("127.0.0.1:{}", kProxyPort),
                          fmt::format("http://127.0.0.1:{}/hello", kViaRelay)},
                         &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(out, "hello through the mixed port\n");
  EXPECT_EQ(world.relay->Accepted() - before, 2);
  EXPECT_EQ(world.CountLog("worker SOCKS open recovered after one transient failure: ") - logged, 1);
}

TEST(RetrySOCKSOutbound, RefusalsTimeOutsAndResets) {
  REQUIRE_WORLD();
  int logged = world.CountLog("worker SOCKS open recovered");
  // microsocks refuses (reply 5): not retried, the code reaches the client.
  EXPECT_EQ(Socks5Reply(kViaMicrosocks), 5);
  {
    Client c(kProxyPort);
    c.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", kViaMicrosocks));
    EXPECT_EQ(c.ReadAll(),
              "HTTP/1.1 502 Bad Gateway\r\nProxy-Status: zanthera; error=connection_refused\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
  }
  // A silent SOCKS server times out, once.
  int silent = world.silent->Accepted();
  EXPECT_EQ(Socks5Reply(kViaSilent), 1);
  EXPECT_EQ(world.silent->Accepted() - silent, 1);
  {
    Client c(kProxyPort);
    c.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.0\r\n\r\n", kViaSilent));
    EXPECT_EQ(
        c.ReadAll(),
        "HTTP/1.0 504 Gateway Timeout\r\nProxy-Status: zanthera; error=connection_timeout\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n");
  }
  // A server that resets: two opens, the second's error.
  int resets = world.reset->Accepted();
  EXPECT_EQ(Socks5Reply(kViaReset), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return world.reset->Accepted() - resets == 2; }));
  EXPECT_EQ(world.CountLog("worker SOCKS open recovered"), logged);
}

TEST(EngineHost, AnEqualApplyKeepsAFlowThroughThePort) {
  REQUIRE_WORLD();
  Client c(kProxyPort);
  c.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", kEchoPort));
  EXPECT_EQ(c.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(world.engine->Apply(World::Config()).has_value());
  c.Send("still there\n");
  EXPECT_EQ(c.Read(12), "still there\n");
}

}  // namespace
}  // namespace zanthera::clientengine

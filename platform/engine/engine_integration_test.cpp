// The engine against real peers, inside a network namespace of the test's
// own: curl as the client, nginx-light as the destination, microsocks and
// danted as upstream SOCKS servers, two dnsmasq answering DNS.

#include <arpa/inet.h>
#include <dirent.h>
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/ip.h"
#include "core/process.h"
#include "platform/engine/engine.h"
#include "platform/engine/socks_server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::engine {
namespace {

using namespace std::chrono_literals;

constexpr int kSocksPort = 10800;
constexpr int kAuthPort = 10801;
constexpr int kMicrosocksPort = 11080;
constexpr int kDantePort = 11081;

// One namespace for the whole binary: this thread enters it before the
// engine's runtime threads exist, so they (and every peer) live in it.
struct World {
  std::unique_ptr<netns::Namespace> ns;
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<netns::Process>> peers;
  std::string error;

  bool Run(const std::vector<std::string>& argv) {
    auto r = ns->Run(argv);
    if (!r) error = fmt::format("{}: {}", fmt::join(argv, " "), r.error().Message());
    return r.has_value();
  }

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
    // A blackholed subnet (a veth whose peer answers nothing: a slow dial),
    // an unreachable one (EHOSTUNREACH); everything else has no route
    // (ENETUNREACH).
    if (!Run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
        !Run({"ip", "addr", "add", "192.0.2.1/24", "dev", "v0"}) || !Run({"ip", "link", "set", "v0", "up"}) ||
        !Run({"ip", "link", "set", "v1", "up"}) ||
        !Run({"ip", "neigh", "add", "192.0.2.2", "lladdr", "02:00:00:00:00:01", "dev", "v0"}) ||
        !Run({"ip", "route", "add", "unreachable", "198.51.100.0/24"}) ||
        // Marked sockets find the blackholed subnet unreachable.
        !Run({"ip", "rule", "add", "fwmark", "7", "lookup", "100", "priority", "100"}) ||
        !Run({"ip", "route", "add", "unreachable", "192.0.2.0/24", "table", "100"})) {
      return false;
    }
    std::filesystem::create_directories(dir / "www");
    testsupport::WriteAll(dir / "www/hello", "hello through the engine\n");
    testsupport::WriteAll(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  log_format plain '$remote_addr $server_port $request_uri';
  access_log {0}/access.log plain;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{
    listen 127.0.0.1:18080; listen 127.0.0.1:18081; listen 127.0.0.1:18083;
    location / {{ root {0}/www; }}
  }}
}}
)",
                                                          dir.Path()));
    testsupport::WriteAll(dir / "danted.conf", fmt::format(R"(logoutput: {0}/danted.log
internal: 127.0.0.1 port = {1}
external: 127.0.0.3
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}
socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }}
)",
                                                           dir.Path(), kDantePort));
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
      // A peer dies with this process, even when the run is killed.
      argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
      auto p = ns->Start(argv, dir / log);
      if (!p) {
        error = p.error().Message();
        return false;
      }
      peers.push_back(std::move(*p));
      return true;
    };
    if (!start({"nginx", "-p", dir.Path(), "-c", dir / "nginx.conf"}, "nginx.out") ||
        !start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kMicrosocksPort), "-b", "127.0.0.2", "-u",
                "zuser", "-P", "zpass"},
               "microsocks.out") ||
        !start({"danted", "-f", dir / "danted.conf", "-N", "1"}, "danted.out") ||
        !start(
            {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1,127.0.0.2",
             "--port=5353", "--address=/example.test/10.9.8.7", "--log-queries", "--user=root",
             "--pid-file=", "--host-record=www.a.test,127.0.0.1", "--host-record=www.b.test,127.0.0.9",
             "--host-record=app.fake.test,127.0.0.1", "--log-facility=" + dir / "dnsmasq.log"},
            "dnsmasq.out") ||
        // The second server knows www.b.test by another address, and in both families.
        !start({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.5",
                "--port=5353", "--host-record=www.b.test,127.0.0.1,fd00::b", "--log-queries", "--user=root",
                "--pid-file=", "--log-facility=" + dir / "dnsmasq-b.log"},
               "dnsmasq-b.out")) {
      return false;
    }
    // Both dnsmasq answer over TCP too once they are up.
    const std::pair<const char*, int> listening[] = {{"127.0.0.1", 18080},
                                                     {"127.0.0.1", kMicrosocksPort},
                                                     {"127.0.0.1", kDantePort},
                                                     {"127.0.0.1", 5353},
                                                     {"127.0.0.5", 5353}};
    for (auto [ip, port] : listening) {
      if (!testsupport::WaitFor([&] { return TcpOpen(port, ip); })) {
        error = fmt::format("peer on {}:{} did not start", ip, port);
        return false;
      }
    }
    return true;
  }

  static bool TcpOpen(int port, const char* ip = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
};

World* the_world = nullptr;

World* TheWorld() {
  if (!the_world) {
    the_world = new World;
    if (netns::HaveRoot() && !the_world->Setup()) ADD_FAILURE() << "setting up the peers: " << the_world->error;
  }
  return the_world;
}

// Stops the peers and removes the namespace when the tests are over.
class WorldTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    delete the_world;
    the_world = nullptr;
  }
};
[[maybe_unused]] const auto* const kTeardown = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

#define REQUIRE_WORLD()                                                                        \
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace and peers"; \
  World& world = *TheWorld();                                                                  \
  ASSERT_TRUE(world.error.empty()) << world.error

std::string EngineConfig() {
  return fmt::format(R"({{
  "log": {{"level": "warn"}},
  "inbounds": [
    {{"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": {0}, "udp_timeout": "10s"}},
    {{"type": "socks", "tag": "auth-in", "listen": "127.0.0.1", "listen_port": {1},
      "users": [{{"username": "alice", "password": "s3cret"}}]}}
  ],
  "outbounds": [
    {{"type": "direct", "tag": "direct", "connect_timeout": "400ms"}},
    {{"type": "block", "tag": "block"}},
    {{"type": "direct", "tag": "marked", "routing_mark": 7, "connect_timeout": "400ms"}},
    {{"type": "direct", "tag": "bound", "bind_interface": "v0", "connect_timeout": "400ms"}},
    {{"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": {2}, "username": "zuser", "password": "zpass"}},
    {{"type": "socks", "tag": "proxy-bad-auth", "server": "127.0.0.1", "server_port": {2}, "username": "zuser", "password": "nope"}},
    {{"type": "socks", "tag": "dante", "server": "127.0.0.1", "server_port": {3}}},
    {{"type": "socks", "tag": "dante-chained", "server": "127.0.0.1", "server_port": {3}, "detour": "proxy"}}
  ],
  "route": {{
    "rules": [
      {{"domain_suffix": ["blocked.test"], "action": "reject"}},
      {{"process_name": ["curl"], "port": [18083], "action": "reject"}},
      {{"port": [18081, 18089], "outbound": "proxy"}},
      {{"port": [18084], "outbound": "proxy-bad-auth"}},
      {{"port_range": ["18085:18086"], "outbound": "block"}},
      {{"port": [18090], "outbound": "marked"}},
      {{"port": [18091], "outbound": "bound"}},
      {{"network": ["udp"], "ip_cidr": ["127.0.0.1"], "outbound": "dante"}},
      {{"inbound": ["socks-in"], "invert": true, "outbound": "dante-chained"}}
    ],
    "final": "direct"
  }}
}})",
                     kSocksPort, kAuthPort, kMicrosocksPort, kDantePort);
}

std::unique_ptr<Instance> StartEngine(const std::string& json) {
  auto o = DecodeOptions(json, Registry::Default());
  EXPECT_TRUE(o.has_value()) << o.error().Message();
  if (!o) return nullptr;
  auto inst = Instance::New(std::move(*o), Registry::Default());
  EXPECT_TRUE(inst.has_value()) << inst.error().Message();
  if (!inst) return nullptr;
  auto r = (*inst)->Start();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) return nullptr;
  return std::move(*inst);
}

std::string Curl(World& w, const std::vector<std::string>& args, bool* ok = nullptr) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = w.ns->Run(argv);
  if (ok) *ok = r.has_value();
  if (!r) {
    const auto* f = r.error().Find<core::ProcessFailure>();
    return f ? f->output : r.error().Message();
  }
  return *r;
}

// A blocking loopback client for exact bytes.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Exactly n bytes within `wait`, or what came before the end.
  std::string Read(size_t n, std::chrono::milliseconds wait = 3s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // True when the server ends the connection within `wait` (what it
  // still sends first is dropped).
  bool Ended(std::chrono::milliseconds wait = 3s) {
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
  int fd_ = -1;
  bool connected_ = false;
};

std::string Connect5(const std::string& ip, uint16_t port) {
  std::string req("\x05\x01\x00\x01", 4);
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  req.append(reinterpret_cast<const char*>(&a), 4);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

std::string Connect5Name(const std::string& name, uint16_t port) {
  std::string req("\x05\x01\x00\x03", 4);
  req.push_back(static_cast<char>(name.size()));
  req += name;
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

// The reply code of one SOCKS5 CONNECT and how long it took.
std::pair<int, std::chrono::milliseconds> ReplyCode(const std::string& request, int port = kSocksPort,
                                                    const std::string& user = "", const std::string& pass = "") {
  Client c(port);
  if (!c.Connected()) return {-1, 0ms};
  if (user.empty()) {
    c.Send(std::string("\x05\x01\x00", 3));
    if (c.Read(2) != std::string("\x05\x00", 2)) return {-2, 0ms};
  } else {
    c.Send(std::string("\x05\x01\x02", 3));
    if (c.Read(2) != std::string("\x05\x02", 2)) return {-2, 0ms};
    std::string up =
        std::string(1, '\x01') + static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass;
    c.Send(up);
    if (c.Read(2) != std::string("\x01\x00", 2)) return {-4, 0ms};
  }
  auto t0 = std::chrono::steady_clock::now();
  c.Send(request);
  std::string reply = c.Read(10);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (reply.size() < 2) return {-3, took};
  return {static_cast<unsigned char>(reply[1]), took};
}

int CountFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;
}

std::string LastAccess(World& w) {
  std::string log = testsupport::ReadAll(w.dir / "access.log");
  auto lines = log.substr(0, log.empty() ? 0 : log.size() - 1);
  auto nl = lines.rfind('\n');
  return nl == std::string::npos ? lines : lines.substr(nl + 1);
}

TEST(Engine, CurlReachesNginxOverEverySocksVersion) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  struct Case {
    std::vector<std::string> args;
    const char* seen;  // the destination's view of the source
  };
  const Case cases[] = {
      {{"--socks5-hostname", "127.0.0.1:10800", "http://localhost:18080/hello"}, "127.0.0.1"},
      {{"--socks5", "127.0.0.1:10800", "http://127.0.0.1:18080/hello"}, "127.0.0.1"},
      {{"--socks4", "127.0.0.1:10800", "http://127.0.0.1:18080/hello"}, "127.0.0.1"},
      {{"--socks4a", "127.0.0.1:10800", "http://localhost:18080/hello"}, "127.0.0.1"},
      // The auth inbound's flows go through danted (reached over microsocks).
      {{"--socks5-hostname", "alice:s3cret@127.0.0.1:10801", "http://localhost:18080/hello"}, "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    bool ok = false;
    EXPECT_EQ(Curl(world, c.args, &ok), "hello through the engine\n");
    EXPECT_EQ(LastAccess(world), fmt::format("{} 18080 /hello", c.seen));
  }
  bool ok = true;
  Curl(world, {"--socks5-hostname", "alice:wrong@127.0.0.1:10801", "http://localhost:18080/hello"}, &ok);
  EXPECT_FALSE(ok) << "a wrong password is refused";
  Curl(world, {"--socks4", "127.0.0.1:10801", "http://127.0.0.1:18080/hello"}, &ok);
  EXPECT_FALSE(ok) << "SOCKS4 carries no password, so an inbound with users refuses it";
}

TEST(Engine, RuleTablePicksBlockDirectOrUpstreamSocks) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  // Through microsocks the destination sees microsocks' bind address.
  bool ok = false;
  EXPECT_EQ(Curl(world, {"--socks5-hostname", "127.0.0.1:10800", "http://127.0.0.1:18081/hello"}, &ok),
            "hello through the engine\n");
  EXPECT_EQ(LastAccess(world), "127.0.0.2 18081 /hello");
  EXPECT_EQ(Curl(world, {"--socks5-hostname", "127.0.0.1:10800", "http://127.0.0.1:18080/hello"}, &ok),
            "hello through the engine\n");
  EXPECT_EQ(LastAccess(world), "127.0.0.1 18080 /hello");
  // The auth inbound (by an inverted rule) sends everything through danted
  // reached through microsocks (a detour): danted's external address shows.
  EXPECT_EQ(Curl(world, {"--socks5-hostname", "alice:s3cret@127.0.0.1:10801", "http://127.0.0.1:18080/hello"}, &ok),
            "hello through the engine\n");
  EXPECT_EQ(LastAccess(world), "127.0.0.3 18080 /hello");

  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      {"reject rule", Connect5Name("www.blocked.test", 80), 2},
      {"block outbound by port range", Connect5("127.0.0.1", 18085), 2},
      {"upstream refuses the wrong password", Connect5("127.0.0.1", 18084), 1},
      {"direct refused", Connect5("127.0.0.1", 1), 5},
      {"direct network unreachable", Connect5("203.0.113.1", 80), 3},
      {"direct host unreachable", Connect5("198.51.100.7", 80), 4},
      {"unknown name", Connect5Name("no-such-host.invalid", 80), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyCode(c.request).first, c.want);
  }
  // Through microsocks, a refused destination comes back with microsocks'
  // own reply code, unchanged.
  int upstream_code = ReplyCode(Connect5("127.0.0.1", 18089), kMicrosocksPort, "zuser", "zpass").first;
  EXPECT_GT(upstream_code, 0);
  EXPECT_EQ(ReplyCode(Connect5("127.0.0.1", 18089)).first, upstream_code);
  // A SOCKS4 client gets 91 for any failure, after the outbound failed.
  {
    Client c(kSocksPort);
    c.Send(std::string("\x04\x01\x00\x01\x7f\x00\x00\x01\x00", 9));
    EXPECT_EQ(c.Read(8).substr(0, 2), std::string("\x00\x5b", 2));
  }
  // curl's own process is refused on 18083; this test binary is not.
  Curl(world, {"--socks5", "127.0.0.1:10800", "http://127.0.0.1:18083/hello"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReplyCode(Connect5("127.0.0.1", 18083)).first, 0);
}

TEST(Engine, SlowDialDelaysTheReply) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  auto [code, took] = ReplyCode(Connect5("192.0.2.2", 80));
  EXPECT_EQ(code, 1);  // a time-out
  EXPECT_GE(took, 350ms) << "the reply waits for the outbound";
  // Its 400 ms time-out, not the kernel's connect time-out of minutes.
  EXPECT_LT(took, 20s);
}

// A DNS query for `name`, A record.
std::string Query(uint16_t id, const std::string& name = "example.test") {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  for (size_t start = 0; start <= name.size();) {
    size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// The IPv4 addresses of the A records of an answer to Query (its name
// compressed to a pointer, as every server here writes it).
std::vector<std::string> AnswerAddresses(const std::string& answer) {
  std::vector<std::string> out;
  std::string_view a(answer);
  for (size_t at = a.find(std::string("\xc0\x0c\x00\x01\x00\x01", 6));
       at != std::string_view::npos && at + 16 <= a.size();
       at = a.find(std::string("\xc0\x0c\x00\x01\x00\x01", 6), at + 1)) {
    if (a[at + 10] != 0 || a[at + 11] != 4) continue;
    out.push_back(fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(a[at + 12]), static_cast<uint8_t>(a[at + 13]),
                              static_cast<uint8_t>(a[at + 14]), static_cast<uint8_t>(a[at + 15])));
  }
  return out;
}

// UDP ASSOCIATE through our inbound, one query to `dns_ip`:`port`; the answer.
std::string AssociateAndAsk(const std::string& dns_ip, uint16_t port = 5353, const std::string& query = Query(0x4242),
                            int socks_port = kSocksPort) {
  Client c(socks_port);
  c.Send(std::string("\x05\x01\x00", 3));
  if (c.Read(2) != std::string("\x05\x00", 2)) return "greeting failed";
  c.Send(Connect5("0.0.0.0", 0).replace(1, 1, "\x03"));
  std::string reply = c.Read(10);
  if (reply.size() != 10 || reply[1] != 0) return "associate failed";
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
  std::memcpy(&relay.sin_port, reply.data() + 8, 2);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local);
  std::string pkt = std::string("\x00\x00\x00", 3) + Connect5(dns_ip, port).substr(3) + query;
  ::sendto(u, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  pollfd p{u, POLLIN, 0};
  std::string answer;
  if (::poll(&p, 1, 3000) == 1) {
    char buf[2048];
    ssize_t n = ::recv(u, buf, sizeof buf, 0);
    if (n > 10) answer.assign(buf + 10, static_cast<size_t>(n - 10));  // past the SOCKS header
  }
  ::close(u);
  return answer;
}

TEST(Engine, DirectHonoursRoutingMarkAndBindInterface) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  // Unmarked, the blackholed address only times out (1); marked, the rule
  // table answers at once with host unreachable (4), which the time-out
  // would never give.
  EXPECT_EQ(ReplyCode(Connect5("192.0.2.2", 18093)).first, 1);
  EXPECT_EQ(ReplyCode(Connect5("192.0.2.2", 18090)).first, 4);
  // Bound to v0, loopback is out of reach: never the refusal (5) that an
  // unbound dial to the closed port gets.
  EXPECT_EQ(ReplyCode(Connect5("127.0.0.1", 18092)).first, 5);
  int bound = ReplyCode(Connect5("127.0.0.1", 18091)).first;
  EXPECT_NE(bound, 5);
  EXPECT_NE(bound, 0);
}

TEST(Engine, UDPAssociateReachesDnsmasqDirectAndThroughDanted) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  const std::string want_addr("\x0a\x09\x08\x07", 4);
  struct Case {
    const char* dns_ip;
    const char* seen_from;  // dnsmasq's log names the sender
  };
  const Case cases[] = {{"127.0.0.1", "from 127.0.0.3"}, {"127.0.0.2", "from 127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns_ip);
    std::string answer = AssociateAndAsk(c.dns_ip);
    ASSERT_GE(answer.size(), 12u) << answer;
    EXPECT_EQ(answer.substr(0, 2), "\x42\x42");
    EXPECT_NE(answer.find(want_addr), std::string::npos);
    EXPECT_TRUE(testsupport::WaitFor([&] {
      auto log = testsupport::ReadAll(world.dir / "dnsmasq.log");
      auto last = log.rfind("query[A] example.test");
      return last != std::string::npos && log.find(c.seen_from, last) == log.find("from", last);
    })) << testsupport::ReadAll(world.dir / "dnsmasq.log");
  }
}

TEST(Engine, MalformedHandshakesEndTheConnectionWithoutLeaks) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  // Warm up the runtime's descriptors before counting.
  EXPECT_EQ(ReplyCode(Connect5("127.0.0.1", 18080)).first, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return engine->ActiveFlows() == 0; }));
  int before = CountFds();
  struct Case {
    const char* name;
    std::string send;
    std::string reply;  // expected before the end
    bool client_leaves;
  };
  const std::string hello("\x05\x01\x00", 3);
  const Case cases[] = {
      {"unknown version", std::string("\x06\x01\x00", 3), "", false},
      {"http on a socks port", "GET / HTTP/1.1\r\n\r\n", "", false},
      {"no methods", std::string("\x05\x00", 2), "", false},
      {"no acceptable method", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2), false},
      {"bad request version", hello + std::string("\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       std::string("\x05\x00", 2), false},
      {"unknown address type", hello + std::string("\x05\x01\x00\x09\x00\x00", 6), std::string("\x05\x00\x05\x08", 4),
       false},
      {"bind command", hello + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       std::string("\x05\x00\x05\x07", 4), false},
      {"empty name", hello + std::string("\x05\x01\x00\x03\x00\x00\x50", 7), std::string("\x05\x00\x05\x01", 4), false},
      {"socks4 bind", std::string("\x04\x02\x00\x50\x7f\x00\x00\x01\x00", 9), std::string("\x00\x5b", 2), false},
      {"socks4 user too long", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8) + std::string(300, 'u'), "", false},
      {"gone mid-greeting", std::string("\x05\x02\x00", 3), "", true},
      {"gone mid-request",
       hello + std::string("\x05\x01\x00\x03\x10"
                           "exam",
                           9),
       std::string("\x05\x00", 2), true},
      {"gone mid-socks4a name",
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01u\x00"
                   "exa",
                   13),
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(kSocksPort);
    ASSERT_TRUE(cl.Connected());
    cl.Send(c.send);
    if (c.client_leaves) cl.ShutdownWrite();
    if (!c.reply.empty()) {
      EXPECT_EQ(cl.Read(c.reply.size()), c.reply);
    }
    EXPECT_TRUE(cl.Ended()) << "the server keeps a broken handshake open";
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return engine->ActiveFlows() == 0; }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return CountFds() <= before; })) << CountFds() << " > " << before;
}

constexpr int kGuardedPort = 10802;

// One SOCKS inbound that logs to a file of the test's own.
std::string GuardedConfig(const std::filesystem::path& log) {
  return fmt::format(R"({{
  "log": {{"level": "info", "output": "{}"}},
  "inbounds": [{{"type": "socks", "tag": "guarded-in", "listen": "127.0.0.1", "listen_port": {}}}],
  "outbounds": [{{"type": "direct", "tag": "direct", "connect_timeout": "400ms"}}],
  "route": {{"rules": [], "final": "direct"}}
}})",
                     log.string(), kGuardedPort);
}

// The handshake counts from accept as a whole: a client that sends one
// byte at a time keeps its connection no longer than the limit, where a
// read time-out alone restarted with every byte. The deadline is on the
// clock the test moves; a byte read after it ends the handshake.
TEST(Engine, AHandshakeEndsAtItsDeadlineHoweverSlowlyItsBytesCome) {
  REQUIRE_WORLD();
  auto engine = StartEngine(GuardedConfig(world.dir / "deadline.log"));
  ASSERT_TRUE(engine);
  core::FakeClock clock;
  const auto limit = InboundHandshakeLimits().timeout;
  Client c(kGuardedPort);
  ASSERT_TRUE(c.Connected());
  // The greeting's answer shows the connection accepted, its deadline set.
  c.Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(c.Read(2, 10s), std::string("\x05\x00", 2));
  // The request's bytes come one by one, the last of them before the
  // deadline: the handshake goes on.
  const std::string request = Connect5("127.0.0.1", 18080);
  for (int i = 0; i < 3; ++i) {
    c.Send(request.substr(static_cast<size_t>(i), 1));
    clock.Advance(limit / 4);
  }
  EXPECT_FALSE(c.Ended(200ms)) << "the handshake ended before its deadline";
  // Past the deadline, the next byte ends it, though bytes kept coming.
  clock.Advance(limit / 2);
  c.Send(request.substr(3, 1));
  EXPECT_TRUE(c.Ended(10s)) << "a trickled handshake stayed open past its deadline";
  // A prompt client is served as before.
  Client ok(kGuardedPort);
  ok.Send(std::string("\x05\x01\x00", 3) + request);
  EXPECT_EQ(ok.Read(4, 10s), std::string("\x05\x00\x05\x00", 4));
}

TEST(Engine, UnfinishedHandshakesBeyondTheCapAreRefusedAtOnce) {
  REQUIRE_WORLD();
  core::ScopedOverride limits(InboundHandshakeLimits, [] { return HandshakeLimits{10s, 4}; });
  auto log = world.dir / "cap.log";
  auto engine = StartEngine(GuardedConfig(log));
  ASSERT_TRUE(engine);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Client>(kGuardedPort));
    ASSERT_TRUE(silent.back()->Connected());
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return engine->ActiveFlows() == 4; })) << engine->ActiveFlows();
  for (int i = 0; i < 3; ++i) {
    Client extra(kGuardedPort);
    EXPECT_TRUE(extra.Ended(10s)) << "a handshake beyond the cap was kept";
  }
  EXPECT_FALSE(silent[0]->Ended(100ms));
  // One handshake finishes: its flow goes on and a slot is free again.
  silent[0]->Send(std::string("\x05\x01\x00", 3) + Connect5("127.0.0.1", 18080));
  EXPECT_EQ(silent[0]->Read(4, 10s), std::string("\x05\x00\x05\x00", 4));
  Client next(kGuardedPort);
  EXPECT_FALSE(next.Ended(300ms)) << "a free slot was not reused";
  next.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(next.Read(2, 10s), std::string("\x05\x00", 2));
  std::string text = testsupport::ReadAll(log);
  size_t first = text.find("[guarded-in] refuse connection from 127.0.0.1:");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("refuse connection", first + 30), std::string::npos) << "one warning per burst: " << text;
}

// A name from the network cannot write a line of its own into the log.
TEST(Engine, ANameWithANewlineCannotForgeALogLine) {
  REQUIRE_WORLD();
  auto log = world.dir / "forged.log";
  auto engine = StartEngine(GuardedConfig(log));
  ASSERT_TRUE(engine);
  const std::string name = "x.test\nERROR forged\r\x1b[2K";
  Client c(kGuardedPort);
  c.Send(std::string("\x05\x01\x00", 3) + Connect5Name(name, 18080));
  EXPECT_EQ(c.Read(4, 10s).substr(0, 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadAll(log).find("inbound connection to") != std::string::npos; }));
  std::string text = testsupport::ReadAll(log);
  EXPECT_NE(text.find("inbound connection to x.test\\x0aERROR forged\\x0d\\x1b[2K:18080"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nERROR forged"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(Engine, CloseEndsFlowsAtOnceAndFreesThePort) {
  REQUIRE_WORLD();
  auto engine = StartEngine(EngineConfig());
  ASSERT_TRUE(engine);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<Client>(kSocksPort);
    c->Send(std::string("\x05\x01\x00", 3) + Connect5("127.0.0.1", 18080));
    ASSERT_EQ(c->Read(12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    idle.push_back(std::move(c));
  }
  auto half = std::make_unique<Client>(kSocksPort);  // stuck in its handshake
  half->Send(std::string("\x05\x01", 2));
  ASSERT_TRUE(testsupport::WaitFor([&] { return engine->ActiveFlows() == 21; })) << engine->ActiveFlows();
  auto t0 = std::chrono::steady_clock::now();
  engine->Close();
  // Close waits at most 1 s for flows to end, though these would never end
  // by themselves; the margin is for a loaded machine. Flows left running
  // show in the count.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(engine->ActiveFlows(), 0u);
  for (auto& c : idle) EXPECT_TRUE(c->Ended(1s));
  EXPECT_TRUE(half->Ended(1s));
  // The port is free at once: a new instance listens on it.
  auto again = StartEngine(EngineConfig());
  EXPECT_TRUE(again);
}

TEST(Engine, StartFailureNamesTheInboundAndCause) {
  REQUIRE_WORLD();
  auto first = StartEngine(EngineConfig());
  ASSERT_TRUE(first);
  auto o = DecodeOptions(EngineConfig(), Registry::Default());
  ASSERT_TRUE(o.has_value());
  auto second = Instance::New(std::move(*o), Registry::Default());
  ASSERT_TRUE(second.has_value());
  auto r = (*second)->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "inbound/socks[socks-in]: listen tcp 127.0.0.1:10800: address already in use");
  // Nothing of the failed start is left listening: the first still serves.
  EXPECT_EQ(ReplyCode(Connect5("127.0.0.1", 18080)).first, 0);
}

// ---- DNS inside the engine ----

constexpr int kDNSSocksPort = 10810;

// dns-a is the first dnsmasq, dns-b the second; fake addresses for
// fake.test; DNS flows (sniffed, or to port 53) are answered by the engine.
std::string DNSEngineConfig() {
  return fmt::format(R"({{
  "log": {{"level": "warn"}},
  "dns": {{
    "servers": [
      {{"type": "udp", "tag": "dns-a", "server": "127.0.0.1:5353"}},
      {{"type": "udp", "tag": "dns-b", "server": "127.0.0.5", "server_port": 5353}},
      {{"type": "udp", "tag": "dns-dead", "server": "127.0.0.1:1"}},
      {{"type": "fakeip", "tag": "dns-fake", "inet4_range": "198.18.0.0/15"}}
    ],
    "rules": [
      {{"domain_suffix": ["b.test"], "server": "dns-b"}},
      {{"domain_suffix": ["dead.test"], "server": "dns-dead"}},
      {{"domain_suffix": ["fake.test"], "server": "dns-fake", "rewrite_ttl": 1}}
    ],
    "final": "dns-a",
    "strategy": "ipv4_only"
  }},
  "inbounds": [{{"type": "socks", "tag": "socks-in", "listen_port": {0}}}],
  "outbounds": [{{"type": "direct", "tag": "direct", "connect_timeout": "1s"}}],
  "route": {{
    "rules": [
      {{"action": "sniff"}},
      {{"protocol": "dns", "action": "hijack-dns"}},
      {{"port": [53], "action": "hijack-dns"}}
    ],
    "final": "direct"
  }}
}})",
                     kDNSSocksPort);
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(EngineDNS, DomainDestinationsResolveThroughTheConfiguredServers) {
  REQUIRE_WORLD();
  auto engine = StartEngine(DNSEngineConfig());
  ASSERT_TRUE(engine);
  const std::string socks = fmt::format("127.0.0.1:{}", kDNSSocksPort);
  // dns-a would send www.b.test to 127.0.0.9, where nothing listens.
  for (const char* host : {"www.a.test", "www.b.test"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Curl(world, {"--socks5-hostname", socks, fmt::format("http://{}:18080/hello", host)}),
              "hello through the engine\n");
    EXPECT_EQ(LastAccess(world), "127.0.0.1 18080 /hello");
  }
  auto log_a = [&] { return testsupport::ReadAll(world.dir / "dnsmasq.log"); };
  auto log_b = [&] { return testsupport::ReadAll(world.dir / "dnsmasq-b.log"); };
  EXPECT_TRUE(testsupport::WaitFor([&] { return Count(log_a(), "query[A] www.a.test ") >= 1; })) << log_a();
  EXPECT_TRUE(testsupport::WaitFor([&] { return Count(log_b(), "query[A] www.b.test ") >= 1; })) << log_b();
  EXPECT_EQ(Count(log_a(), "www.b.test"), 0) << "the rule's server answers its names";
  // ipv4_only: the servers are never asked for AAAA, though www.b.test has one.
  EXPECT_EQ(Count(log_a() + log_b(), "query[AAAA]"), 0);
  // A name no server knows fails the flow with a general failure.
  EXPECT_EQ(ReplyCode(Connect5Name("nowhere.a.test", 18080), kDNSSocksPort).first, 1);
}

TEST(EngineDNS, HijackedQueriesAreAnsweredAndFakeAddressesRouteByName) {
  REQUIRE_WORLD();
  auto engine = StartEngine(DNSEngineConfig());
  ASSERT_TRUE(engine);
  const std::string socks = fmt::format("127.0.0.1:{}", kDNSSocksPort);
  // Over UDP, sniffed as DNS, to an address where no server listens.
  std::string answer = AssociateAndAsk("127.0.0.1", 53, Query(0x5151, "app.fake.test"), kDNSSocksPort);
  ASSERT_GE(answer.size(), 12u) << "no answer";
  EXPECT_EQ(answer.substr(0, 2), "\x51\x51");
  auto addrs = AnswerAddresses(answer);
  ASSERT_EQ(addrs.size(), 1u);
  auto fake = core::IPAddr::Parse(addrs[0]);
  ASSERT_TRUE(fake.has_value());
  EXPECT_TRUE(core::IPPrefix::Parse("198.18.0.0/15")->Contains(*fake)) << addrs[0];

  // A connection to the fake address goes to the name, resolved for real.
  EXPECT_EQ(Curl(world, {"--socks5", socks, fmt::format("http://{}:18080/hello", addrs[0])}),
            "hello through the engine\n");
  EXPECT_EQ(LastAccess(world), "127.0.0.1 18080 /hello");
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return Count(testsupport::ReadAll(world.dir / "dnsmasq.log"), "query[A] app.fake.test ") >= 1; }));
  // An address of the range that stands for no name is refused.
  EXPECT_EQ(ReplyCode(Connect5("198.19.255.254", 18080), kDNSSocksPort).first, 1);

  // Over TCP to port 53: framed queries answered by the final server.
  Client c(kDNSSocksPort);
  c.Send(std::string("\x05\x01\x00", 3) + Connect5("127.0.0.1", 53));
  ASSERT_EQ(c.Read(12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  for (uint16_t id : {0x6161, 0x6262}) {
    std::string q = Query(id);
    c.Send(std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)} + q);
    std::string len = c.Read(2);
    ASSERT_EQ(len.size(), 2u);
    std::string reply = c.Read((static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]));
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), id >> 8);
    EXPECT_EQ(AnswerAddresses(reply), std::vector<std::string>{"10.9.8.7"});
  }
}

// A client may pipeline any number of queries on one connection: each one
// is answered, in order, before the connection ends.
TEST(EngineDNS, EveryPipelinedQueryOverTCPIsAnswered) {
  REQUIRE_WORLD();
  auto engine = StartEngine(DNSEngineConfig());
  ASSERT_TRUE(engine);
  Client c(kDNSSocksPort);
  c.Send(std::string("\x05\x01\x00", 3) + Connect5("127.0.0.1", 53));
  ASSERT_EQ(c.Read(12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  constexpr int kQueries = 1300;
  std::string all;
  for (int i = 0; i < kQueries; ++i) {
    std::string q = Query(static_cast<uint16_t>(i + 1));
    all += std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)} + q;
  }
  c.Send(all);
  c.ShutdownWrite();
  int answered = 0;
  for (int i = 0; i < kQueries; ++i) {
    std::string len = c.Read(2);
    if (len.size() != 2) break;
    std::string reply = c.Read((static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]));
    if (reply.size() < 12) break;
    uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(reply[0]) << 8) | static_cast<uint8_t>(reply[1]));
    EXPECT_EQ(id, i + 1);
    ++answered;
  }
  EXPECT_EQ(answered, kQueries);
  EXPECT_TRUE(c.Ended()) << "the stream stays open after the client's last query";
}

// A query that fails (its server refuses, or it does not parse) is answered
// with the failure, and the queries pipelined behind it are answered still.
TEST(EngineDNS, APipelinedQueryThatFailsIsAnsweredAndTheRestToo) {
  REQUIRE_WORLD();
  auto engine = StartEngine(DNSEngineConfig());
  ASSERT_TRUE(engine);
  struct Case {
    std::string query;
    int rcode;  // of the answer
  };
  const Case cases[] = {
      {Query(1, "www.a.test"), 0},
      {Query(2, "www.dead.test"), 2},               // nothing listens on the rule's server: SERVFAIL
      {std::string("\x00\x03\x01\x00\x00", 5), 1},  // no whole header: FORMERR
      {Query(4, "www.a.test"), 0},
  };
  Client c(kDNSSocksPort);
  c.Send(std::string("\x05\x01\x00", 3) + Connect5("127.0.0.1", 53));
  ASSERT_EQ(c.Read(12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  std::string all;
  for (const auto& q : cases) {
    all += std::string{static_cast<char>(q.query.size() >> 8), static_cast<char>(q.query.size() & 0xff)} + q.query;
  }
  c.Send(all);
  c.ShutdownWrite();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i + 1);
    std::string len = c.Read(2, 10s);
    ASSERT_EQ(len.size(), 2u) << "no answer";
    std::string reply = c.Read((static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]), 10s);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 2), cases[i].query.substr(0, 2));
    EXPECT_EQ(static_cast<uint8_t>(reply[2]) & 0x80, 0x80) << "not a response";
    EXPECT_EQ(static_cast<uint8_t>(reply[3]) & 0x0f, cases[i].rcode);
  }
  EXPECT_TRUE(c.Ended()) << "the stream stays open after the client's last query";
}

// A host's own DNS server type, registered by name as the engine's are: it
// forwards every query to the server its "upstream" names, found at Start.
std::vector<std::string> forward_started;
std::atomic<int> forward_asked{0};

class ForwardTransport final : public DNSTransport {
 public:
  ForwardTransport(Services& s, std::string tag, std::string upstream)
      : s_(s), tag_(std::move(tag)), upstream_(std::move(upstream)) {}
  std::string_view Type() const override { return "test-forward"; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {upstream_}; }
  core::Result<void> Start() override {
    up_ = s_.FindDNSTransport(upstream_);
    if (!up_) return core::Fail(fmt::format("upstream {:?} not found", upstream_));
    forward_started.push_back(tag_);
    return core::Ok();
  }
  asio::awaitable<core::Result<std::string>> Exchange(const core::Context& ctx, std::string message) override {
    ++forward_asked;
    co_return co_await up_->Exchange(ctx, std::move(message));
  }

 private:
  Services& s_;
  std::string tag_, upstream_;
  DNSTransport* up_ = nullptr;
};

TEST(EngineDNS, AHostsServerTypeJoinsTheRouter) {
  REQUIRE_WORLD();
  Registry reg = Registry::Default();
  reg.RegisterDNSTransport(
      "test-forward",
      [](Fields& f) -> core::Result<std::any> {
        std::string upstream;
        f.String("upstream", upstream);
        return std::any(upstream);
      },
      [](Services& s, const std::string& tag, const std::any& o) -> core::Result<std::unique_ptr<DNSTransport>> {
        return std::unique_ptr<DNSTransport>(std::make_unique<ForwardTransport>(s, tag, std::any_cast<std::string>(o)));
      });
  // Listed before the servers they wrap: they start after them.
  auto o = DecodeOptions(fmt::format(R"({{
    "log": {{"level": "warn"}},
    "dns": {{"servers": [{{"type": "test-forward", "tag": "outer", "upstream": "inner"}},
                         {{"type": "test-forward", "tag": "inner", "upstream": "dns-a"}},
                         {{"type": "udp", "tag": "dns-a", "server": "127.0.0.1:5353"}}],
             "final": "outer"}},
    "inbounds": [{{"type": "socks", "tag": "socks-in", "listen_port": {}}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}]
  }})",
                                     kDNSSocksPort),
                         reg);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  auto inst = Instance::New(std::move(*o), reg);
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  forward_started.clear();
  ASSERT_TRUE((*inst)->Start().has_value());
  EXPECT_EQ(forward_started, (std::vector<std::string>{"inner", "outer"}));
  int before = forward_asked;
  EXPECT_EQ(
      Curl(world, {"--socks5-hostname", fmt::format("127.0.0.1:{}", kDNSSocksPort), "http://www.a.test:18080/hello"}),
      "hello through the engine\n");
  EXPECT_GE(forward_asked - before, 2) << "both forwarders carried the lookup";
}

TEST(EngineDNS, AServerWithADetourAsksThroughThatOutbound) {
  REQUIRE_WORLD();
  // Through danted (UDP ASSOCIATE), whose external address dnsmasq sees.
  auto engine = StartEngine(fmt::format(R"({{
    "log": {{"level": "warn"}},
    "dns": {{"servers": [{{"type": "udp", "tag": "dns-via", "server": "127.0.0.1:5353", "detour": "dante"}}]}},
    "inbounds": [{{"type": "socks", "tag": "socks-in", "listen_port": {}}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}},
                  {{"type": "socks", "tag": "dante", "server": "127.0.0.1", "server_port": {}}}]
  }})",
                                        kDNSSocksPort, kDantePort));
  ASSERT_TRUE(engine);
  EXPECT_EQ(
      Curl(world, {"--socks5-hostname", fmt::format("127.0.0.1:{}", kDNSSocksPort), "http://www.a.test:18080/hello"}),
      "hello through the engine\n");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto log = testsupport::ReadAll(world.dir / "dnsmasq.log");
    auto last = log.rfind("query[A] www.a.test ");
    return last != std::string::npos && log.find("from 127.0.0.3", last) == log.find("from", last);
  })) << testsupport::ReadAll(world.dir / "dnsmasq.log");
}

}  // namespace
}  // namespace zanthera::engine

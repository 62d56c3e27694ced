// The TUN inbound against real peers. The test process enters the client
// namespace before the engine's runtime threads exist, so the engine, its
// TUN and its clients (curl, dig) all live there:
//
//   client ns (engine, curl, dig)                upstream ns
//   zanthera-tun 172.19.0.1/30 fd00:6e0d::1/126
//   veth0 10.200.0.1/24 fd10::1/64  ---------  veth1 10.200.0.2/24 fd10::2/64
//   default via 10.200.0.2 / fd10::2            lo: 203.0.113.10 .20 .30, 2001:db8::10, 192.0.2.53
//                                               nginx-light :80 :81 :443, dnsmasq 192.0.2.53,
//                                               microsocks 10.200.0.2:1080
//
// Every engine here routes the whole client namespace through its TUN
// (auto_route); its own sockets leave by the routing mark.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/seam.h"
#include "core/unique_fd.h"
#include "platform/engine/engine.h"
#include "platform/engine/flow.h"
#include "platform/engine/tun_inbound.h"
#include "platform/netlink/rules.h"
#include "platform/tun/tun.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::engine {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct World {
  std::unique_ptr<netns::Namespace> client, upstream;
  testsupport::TempDir dir;
  std::vector<std::unique_ptr<netns::Process>> peers;
  std::string error;

  bool Run(const netns::Namespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.Run(argv);
    if (!r) error = fmt::format("{}: {}", fmt::join(argv, " "), r.error().Message());
    return r.has_value();
  }

  bool Setup() {
    auto c = netns::Namespace::Create();
    auto u = netns::Namespace::Create();
    if (!c || !u) {
      error = !c ? c.error().Message() : u.error().Message();
      return false;
    }
    client = std::move(*c);
    upstream = std::move(*u);
    if (auto r = netns::ConnectVeth(*client, "10.200.0.1/24", *upstream, "10.200.0.2/24"); !r) {
      error = r.error().Message();
      return false;
    }
    int fd = ::open(("/var/run/netns/" + client->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = fmt::format("setns: {}", std::strerror(errno));
      return false;
    }
    ::close(fd);
    const netns::Namespace& C = *client;
    const netns::Namespace& U = *upstream;
    if (!Run(C, {"ip", "addr", "add", "fd10::1/64", "dev", "veth0", "nodad"}) ||
        !Run(U, {"ip", "addr", "add", "fd10::2/64", "dev", "veth1", "nodad"}) ||
        !Run(C, {"ip", "route", "add", "default", "via", "10.200.0.2"}) ||
        !Run(C, {"ip", "-6", "route", "add", "default", "via", "fd10::2"})) {
      return false;
    }
    for (const char* a : {"203.0.113.10/32", "203.0.113.20/32", "203.0.113.30/32", "192.0.2.53/32"}) {
      if (!Run(U, {"ip", "addr", "add", a, "dev", "lo"})) return false;
    }
    if (!Run(U, {"ip", "addr", "add", "2001:db8::10/128", "dev", "lo", "nodad"})) return false;
    std::filesystem::create_directories(dir / "www");
    testsupport::WriteAll(dir / "www/hello", "hello through the tun\n");
    if (!Run(U, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=site.test",
                 "-keyout", dir / "key.pem", "-out", dir / "cert.pem"})) {
      return false;
    }
    testsupport::WriteAll(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  log_format plain '$remote_addr $server_port $host $request_uri';
  access_log {0}/access.log plain;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{
    listen 80; listen [::]:80; listen 81;
    listen 443 ssl; ssl_certificate {0}/cert.pem; ssl_certificate_key {0}/key.pem;
    location / {{ root {0}/www; }}
  }}
}}
)",
                                                          dir.Path()));
    testsupport::WriteAll(dir / "hosts", "203.0.113.10 egress.test\n");
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
      argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
      auto p = U.Start(argv, dir / log);
      if (!p) {
        error = p.error().Message();
        return false;
      }
      peers.push_back(std::move(*p));
      return true;
    };
    if (!start({"nginx", "-p", dir.Path(), "-c", dir / "nginx.conf"}, "nginx.out") ||
        // microsocks resolves the names it is given from a hosts file of
        // its own (a private mount: the machine's file is untouched).
        !start({"unshare", "-m", "--", "sh", "-c",
                "mount --bind \"$0\" /etc/hosts && exec microsocks -i 10.200.0.2 -p 1080", dir / "hosts"},
               "microsocks.out") ||
        !start({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=192.0.2.53",
                "--address=/site.test/203.0.113.10", "--address=/egress.test/203.0.113.10", "--log-queries",
                "--user=root", "--pid-file=", "--log-facility=" + dir / "dnsmasq.log"},
               "dnsmasq.out")) {
      return false;
    }
    for (auto [ip, port] : {std::pair{"203.0.113.10", "80"}, {"10.200.0.2", "1080"}, {"192.0.2.53", "53"}}) {
      if (!testsupport::WaitFor([&] { return U.Run({"nc", "-z", "-w1", ip, port}).has_value(); })) {
        error = fmt::format("peer on {}:{} did not start", ip, port);
        return false;
      }
    }
    return true;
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

class WorldTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    delete the_world;
    the_world = nullptr;
  }
};
[[maybe_unused]] const auto* const kTeardown = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

#define REQUIRE_WORLD()                                                                       \
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces and peers"; \
  World& world = *TheWorld();                                                                 \
  ASSERT_TRUE(world.error.empty()) << world.error

struct EngineSetup {
  bool strict = true;
  bool ipv6 = true;
  std::vector<std::string> exclude = {"203.0.113.20/32"};
  int tcp_flows = 0;  // 0: the default table
};

std::string Config(const World& w, const EngineSetup& e, const std::string& log) {
  std::vector<std::string> addrs = {"\"172.19.0.1/30\""};
  if (e.ipv6) addrs.push_back("\"fd00:6e0d::1/126\"");
  std::vector<std::string> excl;
  for (const auto& x : e.exclude) excl.push_back(fmt::format("\"{}\"", x));
  (void)w;
  return fmt::format(R"({{
  "log": {{"level": "info", "output": "{0}"}},
  "dns": {{
    "servers": [
      {{"type": "udp", "tag": "dns-up", "server": "192.0.2.53"}},
      {{"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}}
    ],
    "rules": [{{"domain": ["egress.test"], "server": "dns-fakeip", "rewrite_ttl": 1}}],
    "final": "dns-up"
  }},
  "inbounds": [{{"type": "tun", "tag": "tun-in", "address": [{1}], "auto_route": true, "strict_route": {2},
                 "route_exclude_address": [{3}]{4}}}],
  "outbounds": [
    {{"type": "direct", "tag": "direct"}},
    {{"type": "socks", "tag": "worker-egress", "server": "10.200.0.2", "server_port": 1080}}
  ],
  "route": {{
    "rules": [
      {{"action": "sniff"}},
      {{"protocol": "dns", "action": "hijack-dns"}},
      {{"port": [81], "action": "reject"}},
      {{"domain": ["site.test"], "action": "reject"}},
      {{"domain": ["egress.test"], "outbound": "worker-egress"}}
    ],
    "final": "direct"
  }}
}})",
                     log, fmt::join(addrs, ", "), e.strict ? "true" : "false", fmt::join(excl, ", "),
                     e.tcp_flows ? fmt::format(R"(, "tcp_flows": {})", e.tcp_flows) : "");
}

// One engine instance routing the client namespace, closed at the end.
struct Engine {
  std::unique_ptr<Instance> inst;
  std::string log;
  std::string error;

  Engine(World& w, const EngineSetup& e) {
    static int n = 0;
    log = w.dir / fmt::format("engine{}.log", n++);
    auto o = DecodeOptions(Config(w, e, log), Registry::Default());
    if (!o) {
      error = o.error().Message();
      return;
    }
    auto i = Instance::New(std::move(*o), Registry::Default());
    if (!i) {
      error = i.error().Message();
      return;
    }
    inst = std::move(*i);
    if (auto r = inst->Start(); !r) error = r.error().Message();
  }
  ~Engine() {
    if (inst) inst->Close();
  }
  std::string Log() const { return ReadFile(log); }
};

core::Result<std::string> Client(World& w, std::vector<std::string> argv) { return w.client->Run(argv, 20s); }

TEST(TunInbound, CarriesTCPOverBothFamiliesAndRejectsByPort) {
  REQUIRE_WORLD();
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  struct Case {
    std::vector<std::string> curl;
    bool ok;
    const char* log;  // the engine's line for the flow
  };
  const Case cases[] = {
      {{"curl", "-sf", "-m5", "http://203.0.113.10/hello"}, true, "[tun-in] connection to 203.0.113.10:80 via direct"},
      {{"curl", "-sf", "-m5", "http://[2001:db8::10]/hello"},
       true,
       "[tun-in] connection to [2001:db8::10]:80 via direct"},
      {{"curl", "-sf", "-m5", "http://203.0.113.10:81/hello"},
       false,
       "[tun-in] connection to 203.0.113.10:81 rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.curl, " ")));
    auto r = Client(world, c.curl);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message() << "\n" << e.Log();
      EXPECT_EQ(*r, "hello through the tun\n");
    } else {
      EXPECT_FALSE(r) << *r;
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return e.Log().find(c.log) != std::string::npos; })) << e.Log();
  }
  EXPECT_EQ(ReadFile(world.dir / "access.log").find(" 81 "), std::string::npos) << "the rejected flow reached nginx";
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(TunInbound, HijacksDNSOverUDPAndTCP) {
  REQUIRE_WORLD();
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  // 198.51.100.1 serves nothing: only the engine can answer it.
  for (const char* server : {"@192.0.2.53", "@198.51.100.1"}) {
    for (const char* transport : {"+notcp", "+tcp"}) {
      SCOPED_TRACE(fmt::format("{} {}", server, transport));
      auto r = Client(world, {"dig", server, transport, "+short", "+time=3", "+tries=1", "site.test"});
      ASSERT_TRUE(r) << r.error().Message() << "\n" << e.Log();
      EXPECT_EQ(*r, "203.0.113.10\n");
    }
  }
  EXPECT_TRUE(Has(ReadFile(world.dir / "dnsmasq.log"), "query[A] site.test from 10.200.0.1"));
  EXPECT_FALSE(Has(e.Log(), "connection to 198.51.100.1")) << "a hijacked query is no flow of an outbound";
}

TEST(TunInbound, FakeAddressesCarryTheNameToTheSocksOutbound) {
  REQUIRE_WORLD();
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  auto answer = Client(world, {"dig", "@192.0.2.53", "+noall", "+answer", "+time=3", "+tries=1", "egress.test"});
  ASSERT_TRUE(answer) << answer.error().Message();
  std::istringstream in(*answer);
  std::string name, ttl, cls, type, addr;
  in >> name >> ttl >> cls >> type >> addr;
  EXPECT_EQ(name, "egress.test.");
  EXPECT_EQ(ttl, "1");
  EXPECT_EQ(type, "A");
  ASSERT_TRUE(addr.starts_with("198.18.") || addr.starts_with("198.19.")) << *answer;

  auto page = Client(world, {"curl", "-sf", "-m5", "--resolve", "egress.test:80:" + addr, "http://egress.test/hello"});
  ASSERT_TRUE(page) << page.error().Message() << "\n" << e.Log();
  EXPECT_EQ(*page, "hello through the tun\n");
  EXPECT_TRUE(Has(e.Log(), "[tun-in] connection to egress.test:80 via worker-egress")) << e.Log();
  EXPECT_TRUE(Has(ReadFile(world.dir / "access.log"), " 80 egress.test /hello"));

  // An address of the range that stands for no name is refused.
  auto unknown = Client(world, {"curl", "-sf", "-m5", "http://198.19.255.254/hello"});
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Has(e.Log(), "fake address 198.19.255.254 stands for no name"); }))
      << e.Log();
}

TEST(TunInbound, SniffedNamesMeetDomainRules) {
  REQUIRE_WORLD();
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  struct Case {
    std::vector<std::string> curl;
    bool ok;
  };
  const Case cases[] = {
      {{"curl", "-skf", "-m5", "--resolve", "site.test:443:203.0.113.10", "https://site.test/hello"}, false},
      {{"curl", "-skf", "-m5", "--resolve", "other.test:443:203.0.113.10", "https://other.test/hello"}, true},
      {{"curl", "-sf", "-m5", "-H", "Host: site.test", "http://203.0.113.10/hello"}, false},
      {{"curl", "-sf", "-m5", "-H", "Host: other.test", "http://203.0.113.10/hello"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.curl, " ")));
    auto r = Client(world, c.curl);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Message());
  }
  EXPECT_TRUE(Has(e.Log(), "[tun-in] connection to site.test:443 rejected by rule 3")) << e.Log();
  EXPECT_TRUE(Has(e.Log(), "[tun-in] connection to site.test:80 rejected by rule 3")) << e.Log();
  EXPECT_TRUE(Has(e.Log(), "[tun-in] connection to other.test:443 via direct")) << e.Log();
}

TEST(TunInbound, ExclusionsStrictRoutingAndFamilies) {
  REQUIRE_WORLD();
  // A LAN route of the main table, more specific than its default route.
  ASSERT_TRUE(world.client->Run({"ip", "route", "replace", "203.0.113.30/32", "via", "10.200.0.2"}));
  struct Case {
    const char* name;
    EngineSetup setup;
    const char* url;
    bool carried;  // the engine sees the flow
  };
  const Case cases[] = {
      {"an excluded prefix bypasses the engine", {}, "http://203.0.113.20/hello", false},
      {"strict: the LAN route is ignored", {.strict = true}, "http://203.0.113.30/hello", true},
      {"loose: the LAN route wins", {.strict = false}, "http://203.0.113.30/hello", false},
      {"loose: the default route does not", {.strict = false}, "http://203.0.113.10/hello", true},
      {"IPv4 only: IPv6 is not routed in", {.ipv6 = false}, "http://[2001:db8::10]/hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(world, c.setup);
    ASSERT_TRUE(e.error.empty()) << e.error;
    auto r = Client(world, {"curl", "-sf", "-m5", c.url});
    ASSERT_TRUE(r) << r.error().Message() << "\n" << e.Log();
    std::string host = std::string(c.url).substr(7, std::string(c.url).rfind('/') - 7);
    EXPECT_EQ(Has(e.Log(), "connection to " + host), c.carried) << e.Log();
    if (!c.setup.ipv6) {
      auto rules6 = Client(world, {"ip", "-6", "rule"});
      ASSERT_TRUE(rules6);
      EXPECT_FALSE(Has(*rules6, "lookup 2022")) << *rules6;
    }
  }
  ASSERT_TRUE(world.client->Run({"ip", "route", "del", "203.0.113.30/32"}));
}

TEST(TunInbound, StartRemovesLeftoversAndCloseLeavesNothing) {
  REQUIRE_WORLD();
  // What a killed engine leaves behind (its link went with its descriptor),
  // and another program's rule inside our priority range.
  const netlink::Rule leftover{.family = AF_INET,
                               .priority = netlink::kRulePriorityFirst + 1,
                               .table = 254,
                               .dst = *core::IPPrefix::Parse("198.51.100.0/24"),
                               .protocol = netlink::kRouteProtocol};
  ASSERT_TRUE(netlink::AddRule(leftover));
  ASSERT_TRUE(world.client->Run({"ip", "rule", "add", "pref", "9005", "lookup", "100"}));
  {
    Engine e(world, {});
    ASSERT_TRUE(e.error.empty()) << e.error;
    auto rules = Client(world, {"ip", "rule"});
    ASSERT_TRUE(rules);
    EXPECT_FALSE(Has(*rules, "198.51.100.0/24")) << *rules;
    EXPECT_TRUE(Has(*rules, "9005:\tfrom all lookup 100")) << *rules;
    EXPECT_TRUE(Has(e.Log(), "removed 1 routing entries a previous run left")) << e.Log();
    EXPECT_TRUE(Client(world, {"ip", "link", "show", "zanthera-tun"}));
  }
  EXPECT_FALSE(Client(world, {"ip", "link", "show", "zanthera-tun"})) << "the link is gone";
  for (const char* family : {"-4", "-6"}) {
    auto rules = Client(world, {"ip", family, "rule"});
    ASSERT_TRUE(rules);
    EXPECT_FALSE(Has(*rules, "proto 211")) << *rules;
    EXPECT_FALSE(Has(*rules, "lookup 2022")) << *rules;
    auto routes = Client(world, {"ip", family, "route", "show", "table", "2022"});
    EXPECT_TRUE(!routes || routes->empty()) << *routes;
  }
  auto rules = Client(world, {"ip", "rule"});
  ASSERT_TRUE(rules);
  EXPECT_TRUE(Has(*rules, "9005:\tfrom all lookup 100")) << "another program's rule stays\n" << *rules;
  ASSERT_TRUE(world.client->Run({"ip", "rule", "del", "pref", "9005"}));
}

// A UDP echo in the upstream namespace on 203.0.113.10 and
// [2001:db8::10], port `port`, until destroyed.
class UpstreamEcho {
 public:
  UpstreamEcho(const World& w, uint16_t port) {
    // Sockets belong to the namespace of the thread that made them.
    std::thread([&] {
      int ns = ::open(("/var/run/netns/" + w.upstream->Name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_port = htons(port);
      ::inet_pton(AF_INET, "203.0.113.10", &a4.sin_addr);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(port);
      ::inet_pton(AF_INET6, "2001:db8::10", &a6.sin6_addr);
      fds_[0] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      fds_[1] = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(fds_[0], reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
          ::bind(fds_[1], reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = fds_[1] = -1;
      }
    }).join();
    if (fds_[0] >= 0) echo_ = std::thread([this] { Serve(); });
  }
  ~UpstreamEcho() {
    stop_ = true;
    if (echo_.joinable()) echo_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Ok() const { return fds_[0] >= 0; }

 private:
  void Serve() {
    std::vector<char> buf(65536);
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (const auto& one : p) {
        if (!(one.revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(one.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) (void)::sendto(one.fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

// The TUN is a link that ends in this host, so its MTU is as large as an
// IP packet: an application's datagram crosses it whole (the inbound drops
// fragments), up to the largest the application's family can send in one
// packet, and comes back whole.
TEST(TunInbound, CarriesDatagramsUpToTheLargestOnePacketHolds) {
  REQUIRE_WORLD();
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  UpstreamEcho echo(world, 7007);
  ASSERT_TRUE(echo.Ok()) << "echo sockets in the upstream namespace";
  struct Case {
    int family;
    const char* ip;
    size_t size;
  };
  const Case cases[] = {
      {AF_INET, "203.0.113.10", 1200},
      {AF_INET, "203.0.113.10", 20000},
      {AF_INET, "203.0.113.10", 65535 - 20 - 8},  // a whole IPv4 packet
      {AF_INET6, "2001:db8::10", 20000},
      {AF_INET6, "2001:db8::10", 65535 - 40 - 8},  // an IPv6 packet as large as the link takes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes to {}", c.size, c.ip));
    core::UniqueFd fd(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(7007);
      ::inet_pton(AF_INET, c.ip, &a->sin_addr);
      to_len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(7007);
      ::inet_pton(AF_INET6, c.ip, &a->sin6_addr);
      to_len = sizeof *a;
    }
    std::string sent(c.size, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
    std::string got;
    // A datagram may be lost; a few tries, each waiting up to 2 s.
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
      ASSERT_EQ(::sendto(fd.fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len),
                ssize_t(sent.size()))
          << std::strerror(errno);
      pollfd p{fd.fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) continue;
      std::vector<char> buf(65536);
      ssize_t n = ::recv(fd.fd, buf.data(), buf.size(), 0);
      if (n > 0) got.assign(buf.data(), size_t(n));
    }
    EXPECT_EQ(got.size(), sent.size()) << e.Log();
    EXPECT_TRUE(got == sent) << "the echo differs";
  }
}

TEST(TunInbound, TakesADescriptorTheHostOpened) {
  REQUIRE_WORLD();
  auto t = tun::Open("za-handed", IFF_TUN | IFF_NO_PI);
  ASSERT_TRUE(t) << t.error().Message();
  const std::string log = world.dir / "handed.log";
  auto o = DecodeOptions(Config(world, {.ipv6 = false}, log), Registry::Default());
  ASSERT_TRUE(o) << o.error().Message();
  auto* tun_options = std::any_cast<TunInboundOptions>(&o->inbounds[0].options);
  ASSERT_NE(tun_options, nullptr);
  tun_options->fd = t->fd.fd;
  t->fd.fd = -1;  // the inbound owns it now
  auto inst = Instance::New(std::move(*o), Registry::Default());
  ASSERT_TRUE(inst) << inst.error().Message();
  ASSERT_TRUE((*inst)->Start()) << ReadFile(log);
  auto r = Client(world, {"curl", "-sf", "-m5", "http://203.0.113.10/hello"});
  EXPECT_TRUE(r) << r.error().Message() << "\n" << ReadFile(log);
  EXPECT_TRUE(Has(ReadFile(log), "[tun-in] started on za-handed")) << ReadFile(log);
  (*inst)->Close();
  EXPECT_FALSE(Client(world, {"ip", "link", "show", "za-handed"})) << "the descriptor was closed with the inbound";
}

// A TCP connection from this process (inside the client namespace, so
// through the TUN): its descriptor, or -errno once it failed or `wait`
// passed (-ETIMEDOUT).
int ConnectThroughTun(const char* ip, uint16_t port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = ETIMEDOUT;
  if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) {
    ::close(fd);
    return -err;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Everything the peer sends until it closes, within 5 s.
std::string ReadToEnd(int fd) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out + "<timeout>";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The engine's sockets of the flows through the TUN that are still open
// (any state but TIME_WAIT): the accepted ends (their peer is the
// translation's 172.19.0.2) and the ends towards nginx.
struct EngineSockets {
  int accepted = -1, upstream = -1;
  bool operator==(const EngineSockets&) const = default;
};

EngineSockets OpenEngineSockets(World& w) {
  auto count = [&](std::vector<std::string> filter) {
    std::vector<std::string> argv = {"ss", "-Htn", "state", "connected", "exclude", "time-wait"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    auto r = Client(w, argv);
    if (!r) return -1;
    return static_cast<int>(std::count(r->begin(), r->end(), '\n'));
  };
  return {count({"dst", "172.19.0.2"}), count({"src", "10.200.0.1", "dst", "203.0.113.10:80"})};
}

std::string Show(const EngineSockets& s) { return fmt::format("{} accepted, {} upstream", s.accepted, s.upstream); }

// The packets zanthera-tun dropped before the engine read them (its
// transmit drops; /proc/net/dev speaks for this namespace).
long TunTxDropped() {
  std::istringstream in(ReadFile("/proc/net/dev"));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("zanthera-tun:");
    if (at == std::string::npos) continue;
    std::istringstream f(line.substr(at + 13));
    long v[12] = {};
    for (long& x : v) f >> x;
    return f ? v[11] : -1;  // transmit: bytes packets errs drop
  }
  return -1;
}

// A table full of established flows refuses the next one with a reset at
// once instead of silently dropping a live flow; flows that ended give
// their places back.
TEST(TunInbound, AFullFlowTableRefusesNewFlowsAndKeepsTheLiveOnes) {
  REQUIRE_WORLD();
  EngineSetup setup;
  setup.tcp_flows = 4;
  Engine e(world, setup);
  ASSERT_TRUE(e.error.empty()) << e.error;
  std::vector<int> live;
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectThroughTun("203.0.113.10", 80, 3s);
    ASSERT_GE(fd, 0) << std::strerror(-fd) << "\n" << e.Log();
    live.push_back(fd);
  }
  // The reader threads may take the last handshake's ACK after a later
  // SYN of another flow: give them a moment.
  std::this_thread::sleep_for(200ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto t0 = std::chrono::steady_clock::now();
    int extra = ConnectThroughTun("203.0.113.10", 80, 3s);
    if (extra >= 0) ::close(extra);
    EXPECT_EQ(extra, -ECONNREFUSED) << (extra < 0 ? std::strerror(-extra) : "connected") << "\n" << e.Log();
    // Refused, before the connect's own 3 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  EXPECT_TRUE(Has(e.Log(), "[tun-in] refuse TCP flow to 203.0.113.10:80: 4 flows open (1 refused)")) << e.Log();
  for (int fd : live) {
    const std::string req = "GET /hello HTTP/1.0\r\nHost: 203.0.113.10\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string resp = ReadToEnd(fd);
    EXPECT_TRUE(resp.ends_with("hello through the tun\n")) << resp;
    ::close(fd);
  }
  // Both sides closed: the places are free again.
  bool ok = testsupport::WaitFor([&] {
    auto r = Client(world, {"curl", "-sf", "-m2", "http://203.0.113.10/hello"});
    return r && *r == "hello through the tun\n";
  });
  EXPECT_TRUE(ok) << e.Log();
}

// A flow whose server already closed is the first to give way to a new one
// in a full table; it must not stall: the application's socket is reset
// and the engine's relay for it ends, instead of both staying open until
// the engine stops.
TEST(TunInbound, AFlowThatGivesWayIsResetAndItsRelayEnds) {
  REQUIRE_WORLD();
  EngineSetup setup;
  setup.tcp_flows = 4;
  Engine e(world, setup);
  ASSERT_TRUE(e.error.empty()) << e.error;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectThroughTun("203.0.113.10", 80, 3s);
    ASSERT_GE(fd, 0) << std::strerror(-fd) << "\n" << e.Log();
    fds.push_back(fd);
  }
  // The server answers and closes; the application keeps its side open, so
  // the flow is closing and its relay copies only one way.
  const std::string req = "GET /hello HTTP/1.0\r\nHost: 203.0.113.10\r\n\r\n";
  ASSERT_EQ(::send(fds[0], req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(ReadToEnd(fds[0]).ends_with("hello through the tun\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 4; })) << e.inst->ActiveFlows();

  int fifth = ConnectThroughTun("203.0.113.10", 80, 3s);
  ASSERT_GE(fifth, 0) << "the closing flow should have made room: " << std::strerror(-fifth) << "\n" << e.Log();
  fds.push_back(fifth);
  auto state = [](int fd) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? int(ti.tcpi_state) : -1;
  };
  EXPECT_TRUE(testsupport::WaitFor([&] { return state(fds[0]) == TCP_CLOSE; }))
      << "the evicted flow's socket is still in state " << state(fds[0]);
  EXPECT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 4; }))
      << e.inst->ActiveFlows() << " flows: the evicted relay still runs";
  // Neither of the evicted flow's engine sockets is left: one pair per live flow.
  EngineSockets left;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return (left = OpenEngineSockets(world)) == EngineSockets{4, 4};
  })) << Show(left);
  // The others still carry.
  for (size_t i = 1; i < fds.size(); ++i) {
    ASSERT_EQ(::send(fds[i], req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(ReadToEnd(fds[i]).ends_with("hello through the tun\n")) << i;
  }
  for (int fd : fds) ::close(fd);
  // The closed flows end through the TUN while the engine still runs: none
  // of their sockets is left, and none is left behind for a later engine's
  // count once this one is gone.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return (left = OpenEngineSockets(world)) == EngineSockets{0, 0};
  })) << Show(left);
}

// Flows that open and close one after another, many more than the table
// holds, all get through while others stay open, and each leaves nothing
// behind: its place in the table, its relay and its sockets are given back.
TEST(TunInbound, FlowsThatEndGiveTheirPlacesBack) {
  REQUIRE_WORLD();
  EngineSetup setup;
  setup.tcp_flows = 16;
  Engine e(world, setup);
  ASSERT_TRUE(e.error.empty()) << e.error;
  const std::string req = "GET /hello HTTP/1.0\r\nHost: 203.0.113.10\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    int fd = ConnectThroughTun("203.0.113.10", 80, 3s);
    ASSERT_GE(fd, 0) << std::strerror(-fd) << "\n" << e.Log();
    held.push_back(fd);
  }
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    int fd = ConnectThroughTun("203.0.113.10", 80, 3s);
    ASSERT_GE(fd, 0) << std::strerror(-fd) << "\n" << e.Log();
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(ReadToEnd(fd).ends_with("hello through the tun\n"));
    ::close(fd);
  }
  EXPECT_FALSE(Has(e.Log(), "refuse TCP flow")) << e.Log();
  EngineSockets left;
  EXPECT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 12; })) << e.inst->ActiveFlows();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return (left = OpenEngineSockets(world)) == EngineSockets{12, 12};
  })) << Show(left);
  for (int fd : held) {
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(ReadToEnd(fd).ends_with("hello through the tun\n"));
    ::close(fd);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 0; })) << e.inst->ActiveFlows();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return (left = OpenEngineSockets(world)) == EngineSockets{0, 0};
  })) << Show(left);
}

// A relayed flow whose server ended its side while the application keeps
// its own open and silent (or vanished without closing) ends after the
// relays' half-closed idle limit: its relay and its socket towards the
// server do not live until the engine stops.
TEST(TunInbound, AHalfClosedFlowEndsAfterItsIdleLimit) {
  REQUIRE_WORLD();
  core::ScopedOverride idle(RelayHalfClosedIdle, [] { return std::chrono::nanoseconds(500ms); });
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  int fd = ConnectThroughTun("203.0.113.10", 80, 3s);
  ASSERT_GE(fd, 0) << std::strerror(-fd) << "\n" << e.Log();
  const std::string req = "GET /hello HTTP/1.0\r\nHost: 203.0.113.10\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(ReadToEnd(fd).ends_with("hello through the tun\n"));
  // nginx closed; the application holds its side.
  EXPECT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 0; }, 20s))
      << e.inst->ActiveFlows() << " flows: the half-closed relay still runs";
  EngineSockets left;
  EXPECT_TRUE(testsupport::WaitFor([&] { return (left = OpenEngineSockets(world)).upstream == 0; })) << Show(left);
  ::close(fd);
}

// More applications connect at once than the table holds, so new flows
// push out ones still opening, some of which the application already holds
// for open (the listener's SYN-ACK reached it). Every one must end one way
// or the other within moments: carried to the end, refused or reset; none
// may wait for an answer that never comes.
TEST(TunInbound, AnOverfullBurstStallsNoFlow) {
  REQUIRE_WORLD();
  constexpr int kTable = 32, kFlows = 160;
  EngineSetup setup;
  setup.tcp_flows = kTable;
  Engine e(world, setup);
  ASSERT_TRUE(e.error.empty()) << e.error;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  ::inet_pton(AF_INET, "203.0.113.10", &a.sin_addr);
  const std::string req = "GET /hello HTTP/1.0\r\nHost: 203.0.113.10\r\n\r\n";
  struct Flow {
    bool sent = false;
    std::string got;
    int err = 0;
    bool done = false;
  };
  std::vector<pollfd> fds;
  std::vector<Flow> flows(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back({fd, POLLOUT, 0});
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS)
        << std::strerror(errno);
  }
  // A refused or reset flow ends at once and a carried one within a round
  // trip to nginx; a SYN whose flow gave way before it was answered is
  // sent again after one, three, seven seconds. Thirty seconds leaves room
  // for that on a loaded machine, and none for a flow that waits on a lost
  // one (its data is sent again for minutes).
  int done = 0;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (done < kFlows && std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (int i = 0; i < kFlows; ++i) {
      auto& p = fds[i];
      Flow& f = flows[i];
      if (f.done || !p.revents) continue;
      auto end = [&](int err) {
        f.err = err;
        f.done = true;
        ++done;
        p.events = 0;
      };
      if (!f.sent) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          end(err);
          continue;
        }
        if (::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          end(errno);
          continue;
        }
        f.sent = true;
        p.events = POLLIN;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        f.got.append(buf, static_cast<size_t>(n));
      } else {
        end(n == 0 ? 0 : errno);
      }
    }
  }
  int carried = 0, failed = 0;
  std::vector<int> stalled;
  for (int i = 0; i < kFlows; ++i) {
    ::close(fds[i].fd);
    if (!flows[i].done) {
      stalled.push_back(i);
    } else if (flows[i].err == 0 && flows[i].got.ends_with("hello through the tun\n")) {
      ++carried;
    } else {
      ++failed;
    }
  }
  EXPECT_TRUE(stalled.empty()) << stalled.size() << " flows stalled (" << carried << " carried, " << failed
                               << " refused or reset)";
  EXPECT_GE(carried, kTable) << failed << " refused or reset";
  EXPECT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 0; }, 30s)) << e.inst->ActiveFlows();
}

// Thousands of applications connecting at once put a SYN each, and then
// the listener's SYN-ACK, into the TUN's queues before the engine reads
// them: none may be dropped there (a lost SYN costs its application a
// second or more before it tries again).
TEST(TunInbound, ABurstOfNewFlowsLosesNoPacketOnTheWayIn) {
  REQUIRE_WORLD();
  constexpr int kFlows = 2500;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4 * kFlows) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8 * kFlows);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0) << std::strerror(errno);
  }
  ASSERT_GE(lim.rlim_cur, rlim_t(4 * kFlows)) << "the open-file limit leaves no room for the flows";
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  const long dropped = TunTxDropped();
  ASSERT_GE(dropped, 0) << ReadFile("/proc/net/dev");
  // Port 81 is rejected by the rules, so the engine ends each flow itself
  // once it accepted it; the handshake with the engine is what counts.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(81);
  ::inet_pton(AF_INET, "203.0.113.10", &a.sin_addr);
  std::vector<pollfd> fds;
  for (int i = 0; i < kFlows; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back({fd, POLLOUT, 0});
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS)
        << std::strerror(errno);
  }
  int connected = 0, failed = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (connected + failed < kFlows && std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A flow the engine already rejected may show its reset here.
      ++(err == 0 || err == ECONNRESET || err == EPIPE ? connected : failed);
      ::close(p.fd);
      p.fd = -1;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  EXPECT_EQ(connected, kFlows) << failed << " failed";
  EXPECT_EQ(TunTxDropped() - dropped, 0) << "packets the TUN dropped before the engine read them";
  EXPECT_TRUE(testsupport::WaitFor([&] { return e.inst->ActiveFlows() == 0; }, 30s)) << e.inst->ActiveFlows();
}

// SYNs that never complete, from an address nobody answers for, to 10,000
// ports: the translation table stays bounded and new flows still get in.
TEST(TunInbound, SurvivesASynFlood) {
  REQUIRE_WORLD();
  Engine e(world, {});
  ASSERT_TRUE(e.error.empty()) << e.error;
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (int port = 1; port <= 10000; ++port) {
    unsigned char pkt[40] = {};
    auto* ip = reinterpret_cast<iphdr*>(pkt);
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = htons(40);
    ip->ttl = 64;
    ip->protocol = IPPROTO_TCP;
    ::inet_pton(AF_INET, "10.99.0.1", &ip->saddr);
    ::inet_pton(AF_INET, "203.0.113.10", &ip->daddr);
    auto* tcp = reinterpret_cast<tcphdr*>(pkt + 20);
    tcp->source = htons(4444);
    tcp->dest = htons(static_cast<uint16_t>(port));
    tcp->seq = htonl(static_cast<uint32_t>(port));
    tcp->doff = 5;
    tcp->syn = 1;
    tcp->window = htons(1024);
    // The kernel fills the IP header's sum; the TCP sum is the flood's.
    uint32_t sum = 0;
    auto add = [&](const void* p, size_t n) {
      auto* b = static_cast<const unsigned char*>(p);
      for (size_t i = 0; i + 1 < n; i += 2) sum += (b[i] << 8) | b[i + 1];
    };
    add(&ip->saddr, 8);
    sum += IPPROTO_TCP + 20;
    add(tcp, 20);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    tcp->check = htons(static_cast<uint16_t>(~sum));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip->daddr;
    ASSERT_EQ(::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 40)
        << std::strerror(errno);
  }
  ::close(fd);
  auto r = Client(world, {"curl", "-sf", "-m10", "http://203.0.113.10/hello"});
  ASSERT_TRUE(r) << r.error().Message() << "\n" << e.Log();
  EXPECT_EQ(*r, "hello through the tun\n");
}

}  // namespace
}  // namespace zanthera::engine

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
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "packages/core/process.h"
#include "platform/engine/engine.h"
#include "platform/netlink/rules.h"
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
        !start({"microsocks", "-i", "10.200.0.2", "-p", "1080"}, "microsocks.out") ||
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

#define REQUIRE_WORLD()                                                                    \
  if (!netns::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces and peers"; \
  World& world = *TheWorld();                                                              \
  ASSERT_TRUE(world.error.empty()) << world.error

struct EngineSetup {
  bool strict = true;
  bool ipv6 = true;
  std::vector<std::string> exclude = {"203.0.113.20/32"};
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
                 "route_exclude_address": [{3}]}}],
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
                     log, fmt::join(addrs, ", "), e.strict ? "true" : "false", fmt::join(excl, ", "));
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
      {{"curl", "-sf", "-m5", "http://[2001:db8::10]/hello"}, true, "[tun-in] connection to [2001:db8::10]:80 via direct"},
      {{"curl", "-sf", "-m5", "http://203.0.113.10:81/hello"}, false, "[tun-in] connection to 203.0.113.10:81 rejected"},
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

}  // namespace
}  // namespace zanthera::engine

// The nftables redirect against real peers. The test process enters the
// client namespace before the engine's runtime threads exist, so the engine
// and its local clients live there:
//
//   forwarding ns             client ns (engine, curl)            server ns
//   veth0 10.79.2.2  -------  veth1 10.79.2.1                      nginx-light :80
//         fd79:2::2                 fd79:2::1
//   default via 10.79.2.1     veth0 10.79.1.1 fd79:1::1  --------  veth1 10.79.1.2 fd79:1::2
//           and fd79:2::1
//
// The engine's own sockets carry the mark the table lets pass.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "platform/engine/config.h"
#include "platform/engine/engine.h"
#include "platform/engine/redirect.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"

namespace zanthera::engine {
namespace {

// The redirect inbound and the direct outbound are both configured with this value. They have to
// agree: the table lets marked sockets pass, so an engine dialling without the mark would be
// redirected back to its own listener.
constexpr uint32_t kMark = 0x2022;
// Fixed, not picked by the system, so that the tests can look for the port in the listed table and
// dial the listener directly.
constexpr int kListenPort = 17890;

// Built once, by the first test that needs it, and shared by the later ones. A non-empty error is
// sticky: REQUIRE_WORLD fails each later test with the same text instead of building the
// namespaces again.
struct World {
  std::unique_ptr<netns::Namespace> client, server, forwarder;
  testsupport::TempDir dir;
  // Declared after the namespaces and the directory, so the processes are destroyed before the
  // things they run in.
  std::vector<std::unique_ptr<netns::Process>> peers;
  std::string error;

  // A failure leaves the joined command line and its message in error, so callers can just return
  // false; success leaves error as it was.
  bool Run(const netns::Namespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.Run(argv);
    if (!r) error = fmt::format("{}: {}", fmt::join(argv, " "), r.error().Message());
    return r.has_value();
  }

  // The order matters: the namespaces come first, then this thread moves into the client's, then
  // links, addresses and routes, and last the web servers that listen on those addresses. The
  // first failure stops it with error set.
  bool Setup() {
    for (auto* slot : {&client, &server, &forwarder}) {
      auto n = netns::Namespace::Create();
      if (!n) {
        error = n.error().Message();
        return false;
      }
      *slot = std::move(*n);
    }
    // setns moves the calling thread alone; threads and child processes it creates later inherit
    // the namespace. That is why this has to come before the engine is started.
    int fd = ::open(("/var/run/netns/" + client->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = fmt::format("setns: {}", std::strerror(errno));
      return false;
    }
    ::close(fd);
    // The first namespace named gets the end called veth0 and the second the one called veth1. The
    // client is first here and second in the next call, so its veth0 faces the server and its
    // veth1 the forwarder, as the commands below rely on.
    if (auto r = netns::ConnectVeth(*client, "10.79.1.1/24", *server, "10.79.1.2/24"); !r) {
      error = r.error().Message();
      return false;
    }
    if (auto r = netns::ConnectVeth(*forwarder, "10.79.2.2/24", *client, "10.79.2.1/24"); !r) {
      error = r.error().Message();
      return false;
    }
    // With nodad the IPv6 addresses are usable at once instead of staying tentative during
    // duplicate address detection. The client forwards between the two links, and the server's two
    // routes send replies for the forwarder's networks back through it.
    if (!Run(*client, {"ip", "addr", "add", "fd79:1::1/64", "dev", "veth0", "nodad"}) ||
        !Run(*server, {"ip", "addr", "add", "fd79:1::2/64", "dev", "veth1", "nodad"}) ||
        !Run(*forwarder, {"ip", "addr", "add", "fd79:2::2/64", "dev", "veth0", "nodad"}) ||
        !Run(*client, {"ip", "addr", "add", "fd79:2::1/64", "dev", "veth1", "nodad"}) ||
        !Run(*client, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) ||
        !Run(*client, {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}) ||
        !Run(*forwarder, {"ip", "route", "add", "default", "via", "10.79.2.1"}) ||
        !Run(*forwarder, {"ip", "-6", "route", "add", "default", "via", "fd79:2::1"}) ||
        !Run(*server, {"ip", "route", "add", "10.79.2.0/24", "via", "10.79.1.1"}) ||
        !Run(*server, {"ip", "-6", "route", "add", "fd79:2::/64", "via", "fd79:1::1"})) {
      return false;
    }
    // 10.79.9.9 is served on both sides: the route sends it to the
    // forwarding namespace, a socket bound to veth0 reaches the server.
    if (!Run(*server, {"ip", "addr", "add", "10.79.9.9/32", "dev", "lo"}) ||
        !Run(*forwarder, {"ip", "addr", "add", "10.79.9.9/32", "dev", "lo"}) ||
        !Run(*client, {"ip", "route", "add", "10.79.9.0/24", "via", "10.79.2.2"})) {
      return false;
    }
    return StartNginx(*server, "server", "listen 10.79.1.2:80; listen [fd79:1::2]:80; listen 10.79.9.9:80;") &&
           StartNginx(*forwarder, "forwarder", "listen 10.79.9.9:80;");
  }

  // Writes a page and a configuration under a directory of its own, starts nginx and waits until
  // the page is served. The page names the namespace, which is how the tests tell which peer
  // answered.
  bool StartNginx(const netns::Namespace& ns, const std::string& who, const std::string& listen) {
    std::filesystem::path d = dir / who;
    std::filesystem::create_directories(d / "www");
    std::ofstream(d / "www/hello") << "hello from the " << who << "\n";
    // The doubled braces come out as single ones; {0} is the directory and {1} the listen
    // directives. Without daemon and master process, nginx stays the one process that was started,
    // so the handle kept in peers stands for the server itself. The temporary stream is closed at
    // the end of the statement, so the file is complete before nginx reads it.
    std::ofstream(d / "nginx.conf") << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{
    {1}
    location / {{ root {0}/www; }}
  }}
}}
)",
                                                   d.string(), listen);
    // The parent-death signal survives the exec of nginx, so the server does not outlive a test
    // run that is killed.
    auto p = ns.Start({"setpriv", "--pdeathsig", "KILL", "--", "nginx", "-p", d.string(), "-c", d / "nginx.conf"},
                      d / "nginx.out");
    if (!p) {
      error = p.error().Message();
      return false;
    }
    // Handed over before the probing, so that a server that never answers is still owned and
    // cleaned up with the World.
    peers.push_back(std::move(*p));
    // Up to 100 tries with 50 ms between them: about 5 s when connections are refused at once,
    // longer when a try uses up its 1 s limit.
    for (int i = 0; i < 100; ++i) {
      if (ns.Run({"curl", "-sS", "--max-time", "1", "http://10.79.9.9/hello"})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "nginx did not come up in the " + who + " namespace";
    return false;
  }
};

// Null until the first REQUIRE_WORLD that finds root.
World* world = nullptr;

// The namespaces and peers go when the binary ends.
class WorldTeardown : public ::testing::Environment {
 public:
  // Runs after the last test. When all of them were skipped, world is still null and the delete
  // does nothing.
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
// Registered during static initialisation because environments have to be known before the tests
// run. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kTeardown = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

// A macro and not a function, because FAIL returns from the function it stands in, which has to be
// the test body. The "setup: " prefix keeps error non-empty after a failed Setup, so the check
// below it cannot miss the failure.
#define REQUIRE_WORLD()                                                               \
  do {                                                                                \
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for network namespaces"; \
    if (!world) {                                                                     \
      world = new World;                                                              \
      if (!world->Setup()) world->error = "setup: " + world->error;                   \
    }                                                                                 \
    if (!world->error.empty()) FAIL() << world->error;                                \
  } while (0)

// Runs in the client namespace (this process's own).
core::Result<std::string> Here(std::vector<std::string> argv) {
  // No namespace is named: the child inherits the one Setup moved this thread into.
  return core::RunCombinedOutput(core::Background(), core::Command{.argv = std::move(argv)});
}

// A failure becomes text that starts with "error", which the tests look for to see that a table is
// gone. A command that succeeds silently gives the empty string.
std::string Nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Here(argv);
  return r ? *r : "error: " + r.error().Message();
}

// The packets counted by the redirect rules of `chain`.
long Counted(const std::string& chain) {
  // Adds up every counter in the listing, so rules with 2 and 3 packets give 5. A chain that
  // cannot be listed has no counters in its error text and gives 0. The tests compare two
  // readings, since the totals carry over from one flow to the next.
  std::string text = Nft({"list", "chain", "inet", kRedirectTable, chain});
  long sum = 0;
  std::regex counter(R"(counter packets (\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it) sum += std::stol((*it)[1]);
  return sum;
}

// Adds a "redirect" type to the default registry, so that the inbound can be configured from JSON
// without a TUN device. The two callbacks have to agree on RedirectInboundOptions, as any_cast
// throws on any other type. The IPv6 port is not read and stays 0, which lets the system pick it.
Registry WithRedirect() {
  Registry reg = Registry::Default();
  reg.RegisterInbound(
      "redirect",
      [](Fields& f) -> core::Result<std::any> {
        RedirectInboundOptions o;
        f.Uint16("listen_port", o.listen_port);
        f.Uint32("mark", o.mark);
        return std::any(o);
      },
      [](Services& s, const std::string& tag, const std::any& o) {
        return NewRedirectInbound(s, tag, std::any_cast<RedirectInboundOptions>(o));
      });
  return reg;
}

// Uses EXPECT and returns null, because ASSERT cannot be used in a function that returns a value;
// the caller's ASSERT_TRUE then ends the test.
std::unique_ptr<Instance> StartEngine() {
  const std::string json = fmt::format(R"({{
  "inbounds": [{{"type": "redirect", "tag": "tun-in", "listen_port": {}, "mark": {}}}],
  "outbounds": [
    {{"type": "direct", "tag": "direct", "routing_mark": {}, "connect_timeout": "2s"}},
    {{"type": "block", "tag": "block"}}
  ],
  "route": {{"rules": [{{"process_name": ["curl-b"], "action": "reject"}}], "final": "direct"}}
}})",
                                       kListenPort, kMark, kMark);
  Registry reg = WithRedirect();
  auto o = DecodeOptions(json, reg);
  // The streamed operand is evaluated only when the check fails, so error() is not asked of a
  // result that holds a value.
  EXPECT_TRUE(o.has_value()) << o.error().Message();
  if (!o) return nullptr;
  auto inst = Instance::New(std::move(*o), reg);
  EXPECT_TRUE(inst.has_value()) << inst.error().Message();
  if (!inst) return nullptr;
  auto r = (*inst)->Start();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) return nullptr;
  return std::move(*inst);
}

TEST(Redirect, LocalAndForwardedTCPReachTheirOriginalDestination) {
  REQUIRE_WORLD();
  // What a killed run left behind, and somebody else's table.
  ASSERT_EQ(Nft({"add table inet " + std::string(kRedirectTable) +
                 " { chain output { type nat hook output priority -100; tcp dport 9 redirect to :1111; }; }"}),
            "");
  ASSERT_EQ(Nft({"add table inet foreign { chain keep { type filter hook output priority 0; policy accept; tcp dport 9 "
                 "accept; }; }"}),
            "");
  // Kept to be compared after the engine has closed, which shows that the other table was left
  // alone from start to end.
  const std::string foreign = Nft({"list", "table", "inet", "foreign"});

  auto engine = StartEngine();
  ASSERT_TRUE(engine);
  std::string ours = Nft({"list", "table", "inet", kRedirectTable});
  EXPECT_EQ(ours.find(":1111"), std::string::npos) << "the stale table was not replaced:\n" << ours;
  EXPECT_NE(ours.find(fmt::format("redirect to :{}", kListenPort)), std::string::npos) << ours;

  // forwarded chooses both the namespace that runs the program and the chain whose counters have
  // to grow; reaches says whether the server's page may arrive.
  struct Case {
    const char* name;
    bool forwarded;
    std::string program;
    std::string url;
    bool reaches;
  };
  // A copy under another name gives the process rule something to match, while plain curl passes
  // the same rule.
  std::string curl_b = world->dir / "curl-b";
  std::filesystem::copy_file("/usr/bin/curl", curl_b, std::filesystem::copy_options::overwrite_existing);
  const Case cases[] = {
      {"local IPv4", false, "curl", "http://10.79.1.2/hello", true},
      {"local IPv6", false, "curl", "http://[fd79:1::2]/hello", true},
      {"local, rejected by its program's name", false, curl_b, "http://10.79.1.2/hello", false},
      {"forwarded from another host", true, "curl", "http://10.79.1.2/hello", true},
      {"forwarded IPv6 from another host", true, "curl", "http://[fd79:1::2]/hello", true},
      {"the listener dialled directly is no proxy", true, "curl", fmt::format("http://10.79.2.1:{}/hello", kListenPort),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flows of this host meet the output chain, those of the forwarding namespace the prerouting
    // chain.
    const std::string chain = c.forwarded ? "prerouting" : "output";
    long before = Counted(chain);
    std::vector<std::string> argv = {c.program, "-sS", "--max-time", "5", c.url};
    auto r = c.forwarded ? world->forwarder->Run(argv) : Here(argv);
    if (c.reaches) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, "hello from the server\n");
      EXPECT_GT(Counted(chain), before) << "the flow did not pass the redirect";
    } else {
      // A refusal may show as a failed command or as output without the page, so the check is only
      // that the page did not arrive.
      EXPECT_FALSE(r.has_value() && r->find("hello") != std::string::npos);
    }
  }

  engine->Close();
  EXPECT_NE(Nft({"list", "table", "inet", kRedirectTable}).rfind("error", 0), std::string::npos)
      << "the table outlived the engine";
  EXPECT_EQ(Nft({"list", "table", "inet", "foreign"}), foreign);
  // The namespace is shared with the other tests, so the table is taken away again.
  Nft({"delete", "table", "inet", "foreign"});
}

// The TUN inbound with auto_route and auto_redirect: its TCP leaves through
// the redirect, the engine's own sockets by the routing mark.
TEST(Redirect, TunInboundRedirectsItsTCP) {
  REQUIRE_WORLD();
  if (!std::filesystem::exists("/dev/net/tun")) ZA_SKIP_MISSING() << "needs /dev/net/tun";
  Registry reg = Registry::Default();
  auto o = DecodeOptions(R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fd00:6e0d::1/126"],
                "auto_route": true, "auto_redirect": true}],
  "outbounds": [{"type": "direct", "tag": "direct", "connect_timeout": "2s"}],
  "route": {"rules": [], "final": "direct"}
})",
                         reg);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  auto inst = Instance::New(std::move(*o), reg);
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  auto started = (*inst)->Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  for (const char* url : {"http://10.79.1.2/hello", "http://[fd79:1::2]/hello"}) {
    SCOPED_TRACE(url);
    long before = Counted("output");
    auto r = Here({"curl", "-sS", "--max-time", "5", url});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "hello from the server\n");
    EXPECT_GT(Counted("output"), before);
  }
  (*inst)->Close();
  EXPECT_NE(Nft({"list", "table", "inet", kRedirectTable}).rfind("error", 0), std::string::npos);
}

// auto_detect_interface binds the engine's sockets to the default route's
// interface and follows it when the default route moves.
TEST(AutoDetectInterface, SocketsFollowTheDefaultInterface) {
  REQUIRE_WORLD();
  ASSERT_TRUE(world->Run(*world->client, {"ip", "route", "replace", "default", "via", "10.79.1.2"})) << world->error;
  // Gives the page or the error text, so a failed comparison shows the reason.
  auto fetch = [](int port) {
    auto r = Here(
        {"curl", "-sS", "--max-time", "3", "--socks5", fmt::format("127.0.0.1:{}", port), "http://10.79.9.9/hello"});
    return r ? *r : r.error().Message();
  };
  auto engine_on = [](int port, bool detect) {
    Registry reg = Registry::Default();
    auto o = DecodeOptions(fmt::format(R"({{
  "inbounds": [{{"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": {}}}],
  "outbounds": [{{"type": "direct", "tag": "direct", "connect_timeout": "2s"}}],
  "route": {{"rules": [], "final": "direct", "auto_detect_interface": {}}}
}})",
                                       port, detect),
                           reg);
    EXPECT_TRUE(o.has_value()) << o.error().Message();
    auto inst = Instance::New(std::move(*o), reg);
    EXPECT_TRUE(inst.has_value());
    auto r = (*inst)->Start();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return std::move(*inst);
  };
  {
    // Scoped, so that this engine is gone before the detecting one starts.
    auto plain = engine_on(10891, false);
    EXPECT_EQ(fetch(10891), "hello from the forwarder\n") << "the more specific route wins";
  }
  auto detect = engine_on(10892, true);
  EXPECT_EQ(fetch(10892), "hello from the server\n") << "bound to veth0, the default interface";
  ASSERT_TRUE(world->Run(*world->client, {"ip", "route", "replace", "default", "via", "10.79.2.2"})) << world->error;
  std::string got;
  // The engine learns of the route change in its own time, so the fetch is repeated, with 100 ms
  // between tries, until the other peer answers.
  for (int i = 0; i < 30 && got != "hello from the forwarder\n"; ++i) {
    got = fetch(10892);
    if (got != "hello from the forwarder\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "hello from the forwarder\n") << "the sockets did not follow the default route to veth1";
  detect->Close();
  ASSERT_TRUE(world->Run(*world->client, {"ip", "route", "del", "default"})) << world->error;
}

TEST(Redirect, StartErrors) {
  REQUIRE_WORLD();
  // For the length of this test the nft commands fail with a fixed text, so no table is really
  // installed.
  core::ScopedOverride fail(RunNftCommands, [](const std::string&) -> core::Result<void> {
    return core::Fail("Error: Could not process rule: No such file or directory");
  });
  struct Case {
    const char* inbound;
    const char* want;
  };
  // 8226 is kMark in decimal. The second case sets no mark anywhere and expects a different error
  // from the overridden one, so the mark has to be checked before any nft command runs.
  const Case cases[] = {
      {R"({"type": "redirect", "tag": "tun-in", "mark": 8226})",
       "engine: auto_redirect: Error: Could not process rule: No such file or directory"},
      {R"({"type": "redirect", "tag": "tun-in"})", "engine: auto_redirect: the engine's sockets carry no routing mark"},
  };
  Registry reg = WithRedirect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbound);
    auto o = DecodeOptions(fmt::format(R"({{"inbounds": [{}], "outbounds": [{{"type": "direct", "tag": "direct"}}],
                                          "route": {{"rules": []}}}})",
                                       c.inbound),
                           reg);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    auto inst = Instance::New(std::move(*o), reg);
    ASSERT_TRUE(inst.has_value());
    auto r = (*inst)->Start();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(RedirectRuleset, PassesMarkedLoopbackAndExcluded) {
  RedirectOptions o{.port = 7890,
                    .port6 = 7891,
                    .mark = 0x2022,
                    .exclude = {*core::IPPrefix::Parse("10.1.2.3/16"), *core::IPPrefix::Parse("fd00::1/64")}};
  std::string text = RedirectRuleset(o);
  // The table is added before it is deleted because deleting a missing table is an error; the pair
  // works whether or not one was there.
  for (const char* want :
       {"add table inet zanthera_redirect\ndelete table inet zanthera_redirect\n", "meta mark 0x2022 return",
        "ip daddr { 10.1.0.0/16 } return", "ip6 daddr { fd00::/64 } return", "oifname \"lo\" return",
        "iifname \"lo\" return", "meta nfproto ipv4 meta l4proto tcp counter redirect to :7890",
        "meta nfproto ipv6 meta l4proto tcp counter redirect to :7891"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace zanthera::engine

// The exit server between real programs, inside a network namespace of the
// test's own: curl and ncat as SOCKS clients, nginx-light as the
// destination, nft dropping a destination.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "device/exit/server.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::clientexit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kWebPort = 18080;

// Dials directly, each dial bounded as an exit budget would bound it.
class DirectDialer final : public Dialer {
 public:
  explicit DirectDialer(asio::any_io_executor ex) : d_(ex) {}
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialTCP(core::Context ctx, std::string address,
                                                                      std::string) override {
    // 400 ms is far below the 5 s the curl commands allow, so a dropped destination ends with the
    // server's SOCKS reply and not with curl's own time-out.
    auto [bounded, cancel] = core::WithTimeout(ctx, 400ms);
    auto s = co_await d_.DialContext(bounded, "tcp", address);
    cancel();
    co_return s;
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx, std::string address,
                                                                          std::string) override {
    co_return co_await d_.DialUDP(ctx, "udp", address);
  }

 private:
  net::Dialer d_;
};

// The namespace and web server shared by the tests in this process. An empty error after Setup
// means they are usable. Members are destroyed in reverse order, so the nginx handle goes before
// the directory and the namespace it was started with.
struct World {
  std::unique_ptr<netns::Namespace> ns;
  testsupport::TempDir dir;
  std::unique_ptr<netns::Process> nginx;
  std::string error;

  // Leaves the message of the latest failure in error and does not clear it on success, which
  // matters to callers that retry.
  bool Run(const std::vector<std::string>& argv) {
    auto r = ns->Run(argv);
    if (!r) error = r.error().Message();
    return r.has_value();
  }

  bool Setup() {
    auto n = netns::Namespace::Create();
    if (!n) {
      error = n.error().Message();
      return false;
    }
    ns = std::move(*n);
    // setns moves only the calling thread. Threads created afterwards inherit the namespace, so
    // this has to come before any runtime is built.
    int fd = ::open(("/var/run/netns/" + ns->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = fmt::format("setns: {}", std::strerror(errno));
      return false;
    }
    ::close(fd);
    // 192.0.2.9 is routed but every packet to it is dropped: a dial that
    // never hears back.
    if (!Run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
        !Run({"ip", "addr", "add", "192.0.2.1/24", "dev", "v0"}) || !Run({"ip", "link", "set", "v0", "up"}) ||
        !Run({"ip", "link", "set", "v1", "up"}) ||
        !Run({"nft",
              "add table inet zexit; add chain inet zexit out { type filter hook output priority 0; }; "
              "add rule inet zexit out ip daddr 192.0.2.9 drop"}))
      return false;
    // The tests look for this exact text, so a page that matches must have come from this nginx.
    std::filesystem::create_directories(dir / "www");
    std::FILE* f = std::fopen((dir / "www/hello").c_str(), "w");
    std::fputs("hello through the exit\n", f);
    std::fclose(f);
    f = std::fopen((dir / "nginx.conf").c_str(), "w");
    // Doubled braces come out as single ones; {0} is the temporary directory and {1} the port.
    // Running in the foreground without a master process keeps nginx a single process that the
    // handle from Start refers to. Its pid, log and temporary paths all lie in the test's own
    // directory.
    std::fputs(fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{ listen 127.0.0.1:{1}; location / {{ root {0}/www; }} }}
}}
)",
                           dir.Path(), kWebPort)
                   .c_str(),
               f);
    std::fclose(f);
    auto p = ns->Start({"nginx", "-p", dir.Path(), "-c", dir / "nginx.conf"}, dir / "nginx.out");
    if (!p) {
      error = p.error().Message();
      return false;
    }
    nginx = std::move(*p);
    // A started process may not be listening yet, so the page is fetched repeatedly until it
    // arrives.
    if (!testsupport::WaitFor([&] {
          return Run({"curl", "-sf", fmt::format("http://127.0.0.1:{}/hello", kWebPort)});
        })) {
      error = "nginx did not start: " + nginx->Output();
      return false;
    }
    // Polls that failed before nginx was ready left their message behind, and SetUp takes any text
    // here as a failed setup.
    error.clear();
    return true;
  }
};

World* g_world = nullptr;

// Setup runs once even when it fails: the pointer stays set, so later tests stop at the SetUp
// assertion with the same error and do not build everything again.
World* TheWorld() {
  if (!g_world) {
    g_world = new World;
    if (!g_world->Setup()) ADD_FAILURE() << "setting up the peers: " << g_world->error;
  }
  return g_world;
}

// The peers and the namespace go when the tests end, also after a failure.
class WorldTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kWorldTeardown = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

class ExitServerWithPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace and peers";
    // Must come before the runtime is created, since the first call moves this thread into the
    // namespace.
    world = TheWorld();
    ASSERT_TRUE(world->error.empty()) << world->error;
    // The runtime's threads start after this thread entered the namespace,
    // so that they dial inside it.
    rt = std::make_unique<net::Runtime>(2);
    server =
        std::make_unique<Server>(rt->Executor(), core::Background(), std::make_shared<DirectDialer>(rt->Executor()));
    auto a = server->Start();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    proxy = a->String();
  }
  // Runs a shell-free command; its exit status and output.
  std::pair<int, std::string> Exec(const std::vector<std::string>& argv) {
    auto r = world->ns->Run(argv);
    if (r) return {0, *r};
    // A command that ran and failed carries its exit status in the error; -1 stands for an error
    // without one.
    const auto* f = r.error().Find<core::ProcessFailure>();
    return {f ? f->exit_code : -1, r.error().Message()};
  }
  void TearDown() override {
    // The server goes first because it runs on the runtime's executor.
    server.reset();
    rt.reset();
  }
  World* world = nullptr;
  std::unique_ptr<net::Runtime> rt;
  std::unique_ptr<Server> server;
  std::string proxy;
};

TEST_F(ExitServerWithPeers, CurlAndNcatThroughTheExit) {
  // With --socks5-hostname curl sends the name itself, so the exit's dialer resolves localhost.
  // The later --socks5 calls send an address.
  auto [ok, body] = Exec({"curl", "-sS", "--max-time", "5", "--socks5-hostname", proxy,
                          fmt::format("http://localhost:{}/hello", kWebPort)});
  EXPECT_EQ(ok, 0) << body;
  EXPECT_EQ(body, "hello through the exit\n");
  // A closed port: SOCKS reply 5, which curl reports as 97.
  auto [refused, why] = Exec({"curl", "-sS", "--max-time", "5", "--socks5", proxy, "http://127.0.0.1:18099/"});
  EXPECT_EQ(refused, 97) << why;
  // ncat ends its writing after the request (HTTP/1.0) and still reads the page.
  std::vector<std::string> ncat = {
      "sh", "-c",
      fmt::format("printf 'GET /hello HTTP/1.0\\r\\n\\r\\n' | ncat --proxy {} --proxy-type "
                  "socks5 127.0.0.1 {}",
                  proxy, kWebPort)};
  // The client's end of input reaches the server as a zero-length read, which half-closes the
  // upstream while the other direction goes on. A complete page shows that the answer was not cut
  // off with it.
  auto [nc, page] = Exec(ncat);
  EXPECT_EQ(nc, 0) << page;
  EXPECT_NE(page.find("hello through the exit"), std::string::npos) << page;
  // Connect records each outcome before it writes the reply, so the events are in place by the
  // time the clients have exited. The two successes are the curl page and the ncat page.
  auto snap = server->ProxyFlowSnapshot();
  EXPECT_EQ(snap.Successes, 2u);
  EXPECT_EQ(snap.ConnectionRefused, 1u);
}

TEST_F(ExitServerWithPeers, DroppedDestinationTimesOut) {
  // The drop rule leaves the dial without an answer until its 400 ms budget runs out. SOCKS has no
  // reply code for a time-out, so the client sees only a general failure, and the precise kind has
  // to be read from the flow record.
  auto [code, why] = Exec({"curl", "-sS", "--max-time", "5", "--socks5", proxy, "http://192.0.2.9/"});
  EXPECT_EQ(code, 97) << why;  // reply 1: general failure
  auto snap = server->ProxyFlowSnapshot();
  EXPECT_EQ(snap.ConnectionTimeout, 1u);
  EXPECT_EQ(snap.LastFailure, "connection_timeout");
}

}  // namespace
}  // namespace zanthera::clientexit

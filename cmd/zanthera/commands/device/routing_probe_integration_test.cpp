// The probe of `routing test --probe` against real peers, in a network
// namespace of this process's own (entered before any thread starts, so the
// network runtime's threads live in it too): 127.0.0.1:9918 is free there.
//
//   probe ──▶ tinyproxy 127.0.0.1:9918 ──CONNECT──▶ openssl s_server 127.0.0.1:8443   (TLS)
//                                              ├──▶ socat 127.0.0.1:8444              (sends "hello", reads on)
//                                              ├──▶ socat 127.0.0.1:8445              (silent, keeps what it gets)
//                                              └──▶ 127.0.0.1:9                        (nothing listens)
//   routing test ──▶ recorder 127.0.0.1:9918 (keeps the request bytes, answers 502)

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/routing_probe.h"
#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "core/clock.h"
#include "core/process.h"
#include "platform/net/stream.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

bool g_isolated = false;

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!netns::HaveRoot()) return;
    if (::unshare(CLONE_NEWNET) < 0) {
      std::perror("unshare network namespace");
      return;
    }
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    auto up = core::RunCommand(ctx, core::Command{.argv = {"ip", "link", "set", "lo", "up"}});
    cancel();
    if (!up) return;
    (void)net::Runtime::Process();  // its threads start in this namespace
    g_isolated = true;
  }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A peer program in its own process group, killed and reaped at the end.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::string& log) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    core::SpawnSpec spec{.path = core::LookPath(argv[0]), .argv = argv, .stdout_fd = out, .stderr_fd = out};
    auto pid = core::SpawnProcess(spec);
    ::close(out);
    if (pid) pid_ = *pid;
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class EngineProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_isolated) ZA_SKIP_MISSING() << "needs root for a network namespace";
    for (const char* tool : {"tinyproxy", "openssl", "socat"}) {
      if (core::LookPath(tool).empty()) ZA_SKIP_MISSING() << tool << " is not installed (scripts/packages.d)";
    }
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 60s);
    auto cert = core::RunCombinedOutput(
        ctx,
        core::Command{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp_ / "key.pem",
                               "-out", tmp_ / "cert.pem", "-subj", "/CN=probe.test", "-days", "1"}});
    cancel();
    ASSERT_TRUE(cert) << cert.error().Message();
    testsupport::WriteAll(tmp_ / "tinyproxy.conf",
                          "Port 9918\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                          "ConnectPort 8443\nConnectPort 8444\nConnectPort 8445\nConnectPort 9\n");
    peers_.push_back(
        std::make_unique<Peer>(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:8443", "-cert",
                                                        tmp_ / "cert.pem", "-key", tmp_ / "key.pem", "-quiet"},
                               tmp_ / "peers.log"));
    // It says "hello" and then reads what it is sent until the probe hangs
    // up: one that ended after its word could meet the client hello on a
    // closed pipe and drop the connection without passing the word on.
    peers_.push_back(
        std::make_unique<Peer>(std::vector<std::string>{"socat", "TCP-LISTEN:8444,bind=127.0.0.1,reuseaddr,fork",
                                                        "SYSTEM:echo hello; exec cat >/dev/null"},
                               tmp_ / "peers.log"));
    peers_.push_back(
        std::make_unique<Peer>(std::vector<std::string>{"socat", "TCP-LISTEN:8445,bind=127.0.0.1,reuseaddr,fork",
                                                        "SYSTEM:exec cat >>" + tmp_ / "silent"},
                               tmp_ / "peers.log"));
    for (uint16_t port : {8443, 8444, 8445}) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return Listening(port); })) << port;
    }
  }

  void StartProxy() {
    proxy_ = std::make_unique<Peer>(std::vector<std::string>{"tinyproxy", "-d", "-c", tmp_ / "tinyproxy.conf"},
                                    tmp_ / "tinyproxy.log");
    ASSERT_TRUE(testsupport::WaitFor([] { return Listening(9918); }));
  }

  // A stand-in for the engine that keeps what it is sent and refuses after a
  // second.
  void StartRecorder() {
    testsupport::WriteAll(tmp_ / "recorder.sh", "#!/bin/sh\ntimeout 1 cat >>" + tmp_ / "request" +
                                                    "\nprintf 'HTTP/1.1 502 Bad Gateway\\r\\nProxy-Status: "
                                                    "zanthera\\r\\n\\r\\n'\n");
    ASSERT_EQ(::chmod((tmp_ / "recorder.sh").c_str(), 0755), 0);
    proxy_ = std::make_unique<Peer>(std::vector<std::string>{"socat", "TCP-LISTEN:9918,bind=127.0.0.1,reuseaddr,fork",
                                                             "EXEC:" + tmp_ / "recorder.sh"},
                                    tmp_ / "recorder.log");
    ASSERT_TRUE(testsupport::WaitFor([] { return Listening(9918); }));
  }

  testsupport::TempDir tmp_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<Peer> proxy_;
};

// The probe on a clock that only the test moves: a class then comes from
// what the peers did, never from how long a loaded machine took to do it.
// A probe still waiting after a minute fails, and its deadline is let pass.
routeProbeResult ProbeOnClock(core::FakeClock& clock, uint16_t port) {
  auto probe = std::async(std::launch::async, [port] {
    return probeThroughEngine(core::Background(), kProbeProxyAddress, "127.0.0.1", port);
  });
  if (probe.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the probe of port " << port << " did not end";
    clock.Advance(kProbeDeadline);
  }
  return probe.get();
}

TEST_F(EngineProbe, ClassesOfTheAnswer) {
  StartProxy();
  core::FakeClock clock;  // no deadline passes, every answer is prompt
  struct Case {
    const char* name;
    uint16_t port;
    std::string cls;
    bool ok;
    std::string detail;  // a prefix; "" when none is expected
  };
  const Case cases[] = {
      {"TLS answers", 8443, "ok", true, ""},
      {"an answer that is no TLS", 8444, "ok", true, "tls handshake: "},
      {"the engine refuses at once", 9, "refused", false, "HTTP/1.1 500 Unable to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ProbeOnClock(clock, c.port);
    EXPECT_EQ(p.via, "127.0.0.1:9918");
    EXPECT_EQ(p.probe_class, c.cls) << p.detail;
    EXPECT_EQ(p.ok, c.ok);
    if (c.detail.empty()) {
      EXPECT_EQ(p.detail, "");
    } else {
      EXPECT_TRUE(p.detail.starts_with(c.detail)) << p.detail;
    }
    EXPECT_EQ(p.millis, 0) << "timed on another clock than its classes";
  }
}

// A destination that takes the connection and never says anything runs
// into the exchange's 12 s deadline, which runs on core's clock.
TEST_F(EngineProbe, SilentDestinationEndsOnTheDeadline) {
  StartProxy();
  core::FakeClock clock;
  auto probe = std::async(std::launch::async,
                          [] { return probeThroughEngine(core::Background(), kProbeProxyAddress, "127.0.0.1", 8445); });
  // The CONNECT is answered; the client hello reaches the destination,
  // and the handshake waits for an answer (its deadline is set by then).
  ASSERT_TRUE(testsupport::WaitFor([&] { return !testsupport::ReadAll(tmp_ / "silent").empty(); }, 30s));
  ASSERT_EQ(probe.wait_for(200ms), std::future_status::timeout) << probe.get().detail;
  clock.Advance(kProbeDeadline);
  ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
  auto p = probe.get();
  EXPECT_EQ(p.probe_class, "no-answer") << p.detail;
  EXPECT_FALSE(p.ok);
  EXPECT_GE(p.millis, 12000);
  EXPECT_EQ(routeProbeVerdict(p, true).substr(0, 32), "no answer over direct egress. Th");
}

// A refused connect to the engine ends the probe at once, before its
// connect timeout: on a clock that never reaches it.
TEST_F(EngineProbe, NoEngineIsUnreachableWithinTheConnectTimeout) {
  core::FakeClock clock;
  auto p = ProbeOnClock(clock, 8443);
  EXPECT_EQ(p.probe_class, "engine-unreachable");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.millis, 0);
  EXPECT_EQ(p.detail, "dial tcp 127.0.0.1:9918: connect: connection refused");
  EXPECT_EQ(routeProbeVerdict(p, false),
            "could not reach the engine at 127.0.0.1:9918; this says nothing about the destination");
}

// What leaves is the spelling the verdict was computed for: the normalised
// name, the canonical address in brackets.
TEST_F(EngineProbe, TheRequestCarriesTheCanonicalDestination) {
  StartRecorder();
  testsupport::TempDir state;
  ASSERT_EQ(::chmod(state.Path().c_str(), 0700), 0);
  struct Case {
    std::string typed, target;
  };
  const Case cases[] = {
      {"Example.COM.", "example.com:443"},
      {"2001:DB8:0:0::1", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ::unlink((tmp_ / "request").c_str());
    auto r = testutil::RunInProcess({"routing", "test", c.typed, "--probe", "--json", "--state", state.Path()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = nlohmann::ordered_json::parse(r.out)["data"];
    EXPECT_EQ(d["destination"], c.typed);
    EXPECT_EQ(d["probe"]["class"], "refused");
    EXPECT_EQ(d["probe"]["detail"], "HTTP/1.1 502 Bad Gateway");
    EXPECT_TRUE(d["probe_verdict"].get<std::string>().starts_with("refused, but answered — ")) << d.dump();
    EXPECT_EQ(testsupport::ReadAll(tmp_ / "request"),
              "CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n");
  }
}

}  // namespace
}  // namespace zanthera::cmd

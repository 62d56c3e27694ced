/*
 * Checks the process lookup against real sockets and real child processes. The Renamed tests run
 * copies of curl and dig under other names against loopback sockets of the test, and use the
 * address each client connects or sends from as the flow's source. The OwnProcess tests use the
 * test's own sockets, replace the name lookup with a counter to show which rules need it, and
 * check the result for a socket that is gone.
 */
#include "platform/engine/process_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/process.h"
#include "core/seam.h"
#include "core/unique_fd.h"
#include "platform/engine/router.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::engine {
namespace {

namespace fs = std::filesystem;

// A family other than AF_INET is read as IPv6. Mapped addresses are unmapped, so they compare
// equal to plain IPv4 ones.
Socksaddr FromSockaddr(const sockaddr_storage& ss) {
  Socksaddr s;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    s.addr = core::IPAddr::FromBytes4(reinterpret_cast<const uint8_t*>(&a.sin_addr));
    s.port = ntohs(a.sin_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    s.addr = core::IPAddr::FromBytes16(reinterpret_cast<const uint8_t*>(&a.sin6_addr)).Unmap();
    s.port = ntohs(a.sin6_port);
  }
  return s;
}

// Sockets here are bound to port 0, so this is how a test learns the port the kernel picked.
Socksaddr LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return FromSockaddr(ss);
}

// A loopback socket of `type` on an ephemeral port.
core::UniqueFd Bound(bool v6, int type) {
  core::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
  // The zeroed port asks the kernel for a free one, which keeps concurrent runs from colliding.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  }
  EXPECT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  // Once the socket listens, a client's connect can complete before the test calls accept.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.fd, 8), 0);
  }
  return fd;
}

// Waits at most ten seconds, so a child that never connects or sends makes the test fail instead
// of hang.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// A program copied under another name, so that only its executable's name
// tells the copies apart.
class Renamed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name gives each running test process a directory of its own.
    dir_ = fs::temp_directory_path() / ("za-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Children may still be waiting for a reply the test never sends, so they are killed, and
    // reaped to leave no zombies, before their executables are deleted.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Copy(const std::string& program, const std::string& name) {
    fs::path to = dir_ / name;
    std::error_code ec;
    // Case tables use a copy more than once: the IPv6 "curl-b" case finds the file from the IPv4
    // case, whose process may still be executing it.
    if (fs::exists(to)) return to.string();  // a copy may still run
    fs::copy_file(program, to, ec);
    EXPECT_FALSE(ec) << ec.message();
    return to.string();
  }
  void Spawn(const std::string& path, std::vector<std::string> args) {
    // The child's argv[0] is the name of the copy, so callers pass only the real arguments.
    args.insert(args.begin(), fs::path(path).filename().string());
    auto pid = core::SpawnProcess(core::SpawnSpec{.path = path, .argv = args});
    // A failed ASSERT returns from this helper only; the calling test runs on and then fails when
    // it waits for the child's traffic.
    ASSERT_TRUE(pid.has_value()) << pid.error().Message();
    children_.push_back(*pid);
  }

  fs::path dir_;
  // Each started child that TearDown has to kill and reap.
  std::vector<pid_t> children_;
};

// Goes through CompileRules, so the tests exercise a rule as built from options. If compiling
// fails, the expectation records it and an empty rule avoids reading a missing value.
RouteRule RejectProcess(const std::string& name) {
  RouteRuleOptions o;
  o.process_name = {name};
  o.action = "reject";
  auto rules = CompileRules({o}, {});
  EXPECT_TRUE(rules.has_value());
  return rules ? (*rules)[0] : RouteRule{};
}

TEST_F(Renamed, TCPRuleRejectsOnlyTheNamedCopy) {
  if (!fs::exists("/usr/bin/curl")) ZA_SKIP_MISSING() << "needs curl";
  const RouteRule reject = RejectProcess("curl-b");
  struct Case {
    const char* copy;
    bool v6;
    bool rejected;
  };
  const Case cases[] = {
      {"curl-a", false, false},
      {"curl-b", false, true},
      {"curl-a", true, false},
      {"curl-b", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.copy) + (c.v6 ? " over IPv6" : " over IPv4"));
    std::string path = Copy("/usr/bin/curl", c.copy);
    core::UniqueFd ln = Bound(c.v6, SOCK_STREAM);
    Socksaddr at = LocalOf(ln.fd);
    std::string url = c.v6 ? fmt::format("http://[::1]:{}/", at.port) : fmt::format("http://127.0.0.1:{}/", at.port);
    // The test never answers, so curl keeps its connection open, for up to 10 seconds, while the
    // lookup runs.
    Spawn(path, {"-s", "--max-time", "10", url});
    ASSERT_TRUE(Readable(ln.fd)) << "curl did not connect";
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    core::UniqueFd conn(::accept4(ln.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    Metadata md;
    md.network = "tcp";
    // The flow is seen from the client: its own end is the source, and the accepted socket's local
    // end is its peer.
    md.source = FromSockaddr(peer);
    md.inbound_local = LocalOf(conn.fd);
    EXPECT_EQ(LookupProcessName("tcp", md.source, md.inbound_local), c.copy);
    // This process holds the accepted socket, but that one's local end is the listener's port, not
    // the source, so the flow is not our own.
    EXPECT_FALSE(IsOwnFlow("tcp", md.source, md.inbound_local));
    EXPECT_EQ(reject.Matches(md), c.rejected);
  }
}

TEST_F(Renamed, UDPRuleRejectsOnlyTheNamedCopy) {
  if (!fs::exists("/usr/bin/dig")) ZA_SKIP_MISSING() << "needs dig";
  const RouteRule reject = RejectProcess("dig-b");
  struct Case {
    const char* copy;
    bool v6;
    bool rejected;
  };
  const Case cases[] = {
      {"dig-a", false, false},
      {"dig-b", false, true},
      {"dig-b", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.copy) + (c.v6 ? " over IPv6" : " over IPv4"));
    std::string path = Copy("/usr/bin/dig", c.copy);
    core::UniqueFd srv = Bound(c.v6, SOCK_DGRAM);
    Socksaddr at = LocalOf(srv.fd);
    // One try with a long timeout keeps dig waiting on its socket, so the socket still exists when
    // it is looked up.
    Spawn(path, {c.v6 ? "@::1" : "@127.0.0.1", "-p", std::to_string(at.port), "+tries=1", "+time=10", "name.test"});
    ASSERT_TRUE(Readable(srv.fd)) << "dig sent nothing";
    char buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ASSERT_GT(::recvfrom(srv.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 0);
    Metadata md;
    md.network = "udp";
    md.source = FromSockaddr(from);
    // A UDP lookup goes by the source alone; this address takes no part in finding the socket.
    md.inbound_local = at;
    EXPECT_EQ(LookupProcessName("udp", md.source, md.inbound_local), c.copy);
    EXPECT_EQ(reject.Matches(md), c.rejected);
  }
}

TEST(OwnProcess, OwnSocketIsAnsweredWithoutAScan) {
  core::UniqueFd ln = Bound(false, SOCK_STREAM);
  Socksaddr at = LocalOf(ln.fd);
  core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(at.port);
  // The listen backlog completes the connection, so one thread can connect first and accept
  // afterwards.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  core::UniqueFd conn(::accept4(ln.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  Metadata md;
  md.network = "tcp";
  md.source = LocalOf(client.fd);
  md.inbound_local = at;

  ASSERT_FALSE(SelfProcessName().empty());
  EXPECT_EQ(LookupProcessName("tcp", md.source, md.inbound_local), SelfProcessName());
  EXPECT_TRUE(IsOwnFlow("tcp", md.source, md.inbound_local));
  // The listening end is ours as well, but no flow starts there.
  EXPECT_FALSE(IsOwnFlow("tcp", Socksaddr{.addr = core::IPAddr::V4(127, 0, 0, 1), .port = 1}, at));

  int scans = 0;
  // Stands in for the name lookup while `count` is in scope. It reports a name that is not ours,
  // so a match on our own name can only come from the socket check.
  core::ScopedOverride count(FindProcessName, [&](std::string_view, const Socksaddr&, const Socksaddr&) {
    ++scans;
    return std::string("other");
  });
  struct Case {
    std::vector<std::string> names;
    bool matches;
    int scans;
  };
  const Case cases[] = {
      {{SelfProcessName()}, true, 0},
      {{SelfProcessName(), SelfProcessName()}, true, 0},
      {{"other"}, true, 1},
      {{SelfProcessName(), "curl"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.back());
    scans = 0;
    // A name left from the previous case would be compared directly, and the scan count would stay
    // 0.
    md.process_name.reset();
    EXPECT_EQ(MatchProcessName(md, c.names), c.matches);
    EXPECT_EQ(scans, c.scans);
  }
}

TEST(OwnProcess, MissingSocketIsNotFound) {
  // A port nothing uses on this machine's loopback.
  core::UniqueFd s = Bound(false, SOCK_DGRAM);
  Socksaddr at = LocalOf(s.fd);
  // Closed only after its port has been read, so the address is well formed but no longer has a
  // socket.
  s.Close();
  auto r = FindSocket("udp", at, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), ENOENT));
  // The UDP miss is followed by a TCP lookup of the same address, which has to miss too.
  EXPECT_EQ(LookupProcessName("udp", at, {}), "");
  EXPECT_FALSE(IsOwnFlow("tcp", at, at));
}

}  // namespace
}  // namespace zanthera::engine

/*
 * Exercises the UDP probe, the responder's checks, endpoint resolution and the control socket
 * reader, mostly against small servers that the tests run themselves. Probes go to a loopback
 * responder with selectable replies, or to socat where it is installed. Resolution runs against a
 * counting fake lookup, the system resolver, and a replaced lookup on a fake clock, while the
 * limiter is simply handed made-up times. The control socket deadline passes in real time, so that
 * test takes several seconds.
 */
#include "device/tunnel/applier/udp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;

// A loopback UDP responder of our own, so a test sees exactly what the probe
// sent and controls what comes back.
class Responder {
 public:
  // The last three send a reply the probe must reject: one byte too long, right length but wrong
  // content, or one byte too short. The last two follow it with the true echo.
  enum class Mode { kEcho, kSilent, kEchoPlusOne, kStrayThenEcho, kShortThenEcho };
  explicit Responder(Mode mode) : mode_(mode) {
    fd_.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The bind above asked for port 0, so the kernel chose one; it is read back here. Being bound
    // before the thread starts, the socket already queues a probe sent right after construction.
    socklen_t len = sizeof sa;
    ::getsockname(fd_.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Owner: this responder; the destructor stops and joins it.
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    // Set before the join: Run sees it after at most one 20 ms poll, and the thread must be gone
    // before the members it uses are destroyed.
    stop_ = true;
    thread_.join();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<size_t> Sizes() {
    // Returns a copy under the lock, since Run may still be adding sizes.
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.fd, POLLIN, 0};
      // The short timeout brings the loop back to stop_ even when no datagram comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      {
        // Recorded before any reply goes out, so a test that has received its echo also finds the
        // size in Sizes().
        std::lock_guard lock(mu_);
        sizes_.push_back(static_cast<size_t>(n));
      }
      auto send = [&](const uint8_t* d, size_t len) {
        ::sendto(fd_.fd, d, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
      };
      // A copy of just the received bytes, which a mode can lengthen without touching buf.
      std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
      switch (mode_) {
        case Mode::kEcho:
          send(d.data(), d.size());
          break;
        case Mode::kSilent:
          break;
        case Mode::kEchoPlusOne:
          d.push_back(0);
          send(d.data(), d.size());
          break;
        case Mode::kStrayThenEcho: {
          std::vector<uint8_t> stray = d;
          // Inverting the last byte keeps the length, so only the probe's content comparison can
          // reject this datagram.
          stray.back() ^= 0xff;
          send(stray.data(), stray.size());
          send(d.data(), d.size());
          break;
        }
        case Mode::kShortThenEcho:
          send(d.data(), d.size() - 1);
          send(d.data(), d.size());
          break;
      }
    }
  }

  Mode mode_;
  core::UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<size_t> sizes_;  // guarded by mu_
  std::thread thread_;
};

TEST(ProbeUDPEndpoint, EchoesAndSizes) {
  struct Case {
    const char* name;
    Responder::Mode mode;
    size_t size;
    bool echoed;
    size_t sent;
  };
  // The sent column shows the minimum at work: 10 is raised to 15, while 64 and 1452 go out
  // unchanged.
  const Case cases[] = {
      {"echo, small size raised", Responder::Mode::kEcho, 10, true, 15},
      {"echo, full size", Responder::Mode::kEcho, 1452, true, 1452},
      {"silent", Responder::Mode::kSilent, 64, false, 64},
      {"one byte longer", Responder::Mode::kEchoPlusOne, 64, false, 64},
      {"stray then echo", Responder::Mode::kStrayThenEcho, 64, true, 64},
      {"shorter then echo", Responder::Mode::kShortThenEcho, 64, true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(c.mode);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbeUDPEndpoint(r.Endpoint(), c.size, 300ms), c.echoed);
    if (!c.echoed) {
      // A wrong reply must not end the wait early: the one-byte-longer case takes as long as the
      // silent one.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "reads until the deadline";
    }
    auto sizes = r.Sizes();
    // One datagram per call: the probe is never sent again, even when nothing comes back.
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], c.sent);
  }
}

TEST(ProbeUDPEndpoint, AgainstSocat) {
  if (core::LookPath("socat").empty()) ZA_SKIP_MISSING() << "needs socat";
  // A free port: bind one, read it, let socat take it.
  uint16_t port;
  {
    core::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The descriptor closes at the end of this block, which frees the port for socat.
    port = ntohs(sa.sin_port);
  }
  const std::string socat = core::LookPath("socat");
  auto pid = core::SpawnProcess(core::SpawnSpec{
      .path = socat, .argv = {"socat", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  // socat needs a moment to bind; the probe itself is the readiness check.
  bool echoed = false;
  // At worst 50 rounds of 250 ms probing and 100 ms sleep, about 17.5 s. The sleep paces the
  // rounds when a port that is not bound yet makes the probe fail at once.
  for (int i = 0; i < 50 && !echoed; ++i) {
    echoed = ProbeUDPEndpoint("127.0.0.1:" + std::to_string(port), 10, 250ms);
    if (!echoed) std::this_thread::sleep_for(100ms);
  }
  // socat forks a child per peer, which would go on echoing: the whole group.
  ::kill(-*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  EXPECT_TRUE(echoed);
  // Nothing listens any more: the port is unreachable, so no echo.
  EXPECT_FALSE(ProbeUDPEndpoint("127.0.0.1:" + std::to_string(port), 10, 200ms));
}

TEST(IsUDPProbe, HeaderAndLength) {
  // The 7-byte header and 8 zeros make exactly 15 bytes, the shortest datagram accepted.
  std::vector<uint8_t> p = {'z', 'a', 'u', 'd', 'p', '?', 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(IsUDPProbe(p));
  // The header is still intact at 14 bytes, so only the length can cause the refusal.
  EXPECT_FALSE(IsUDPProbe(std::span(p).first(14)));
  // Index 6 is the version byte, right after the six magic characters.
  p[6] = 2;
  EXPECT_FALSE(IsUDPProbe(p));
}

TEST(UdpProbeLimiter, Windows) {
  using std::chrono::milliseconds;
  // An hour past the clock's zero, so the limiter's default window start is long over and the
  // first call opens a window at t0.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const core::IPAddr a = *core::IPAddr::Parse("192.0.2.1");
  const core::IPAddr a_mapped = *core::IPAddr::Parse("::ffff:192.0.2.1");
  struct Step {
    const char* what;
    core::IPAddr src;
    milliseconds at;
    bool granted;
  };
  udpProbeLimiter lim;
  // The refusals at 4 ms and 999 ms do not extend the window that opened at 0, so the call at 1000
  // ms is granted.
  const Step steps[] = {
      {"1st", a, milliseconds(0), true},
      {"2nd", a, milliseconds(1), true},
      {"3rd, mapped form of the same source", a_mapped, milliseconds(2), true},
      {"4th", a, milliseconds(3), true},
      {"5th refused", a, milliseconds(4), false},
      {"999 ms later still refused", a, milliseconds(999), false},
      {"1 s later a new window", a, milliseconds(1000), true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(lim.allow(s.src, t0 + s.at), s.granted);
  }

  udpProbeLimiter total;
  for (int i = 0; i < 128; ++i) {
    // 128 different sources with one probe each use up the total while every source stays far
    // below its own limit of 4.
    auto src = core::IPAddr::V4(10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256));
    ASSERT_TRUE(total.allow(src, t0));
  }
  // This source has not asked before, so only the total can refuse it.
  EXPECT_FALSE(total.allow(core::IPAddr::V4(10, 1, 0, 0), t0 + milliseconds(500)));
  EXPECT_TRUE(total.allow(core::IPAddr::V4(10, 1, 0, 0), t0 + milliseconds(1000)));
}

TEST(ResolveUDPWith, Cases) {
  // Shows which endpoints reach the lookup: literals and text that cannot be split must leave it
  // at 0.
  int lookups = 0;
  AddrLookup lookup = [&](const core::Context&, std::string_view host) -> core::Result<std::vector<core::IPAddr>> {
    ++lookups;
    if (host == "two.example")
      return std::vector{*core::IPAddr::Parse("::ffff:198.51.100.7"), core::IPAddr::V4(1, 2, 3, 4)};
    if (host == "broken.example") return core::Fail("lookup broken.example: server misbehaving");
    // Any other name succeeds with an empty list, which resolveUDPWith has to report as an error
    // itself.
    return std::vector<core::IPAddr>{};
  };
  struct Case {
    const char* endpoint;
    const char* result;  // address text, or the error
    bool ok;
    int lookups;
  };
  // The "domain" row relies on the system's service database, which maps that name to UDP port 53.
  const Case cases[] = {
      {"192.0.2.10:51820", "192.0.2.10:51820", true, 0},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820", true, 0},
      {"two.example:51820", "198.51.100.7:51820", true, 1},
      {"none.example:51820", "resolve endpoint \"none.example\": resolver returned no addresses", false, 1},
      {"broken.example:51820", "lookup broken.example: server misbehaving", false, 1},
      {"no-port.example", "address no-port.example: missing port in address", false, 0},
      {"two.example:domain", "198.51.100.7:53", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The lookup captures the counter by reference, so it has to start from 0 for each case.
    lookups = 0;
    auto r = resolveUDPWith(core::Background(), c.endpoint, lookup);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->String() : r.error().Message());
    EXPECT_EQ(r ? r->String() : r.error().Message(), c.result);
    EXPECT_EQ(lookups, c.lookups);
  }
}

TEST(ResolveUDP, SystemResolverReadsHostsFile) {
  auto r = resolveUDP("localhost:51820");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->ip.IsLoopback());
  EXPECT_EQ(r->port, 51820);
}

TEST(ResolveUDP, GivesUpAfterTenSeconds) {
  // Has to exist before resolveUDP starts, so that the 10 s limit is measured on fake time.
  core::FakeClock clock;
  core::ScopedOverride slow(LookupHost,
                            [](const core::Context& ctx, std::string_view) -> core::Result<std::vector<core::IPAddr>> {
                              (void)ctx.SleepFor(std::chrono::hours(1));
                              // The sleep of an hour is cut short when the context ends, and the
                              // context's error is passed on as the lookup's failure.
                              if (auto e = ctx.Err()) return core::Fail(*e);
                              return std::vector<core::IPAddr>{};
                            });
  // resolveUDP blocks its caller, so it runs on another thread while this one moves the clock.
  auto done = std::async(std::launch::async, [] { return resolveUDP("slow.example:51820"); });
  // Waits until the lookup is asleep; by then the deadline is set, and the advances below count
  // from it.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9900ms);
  // This wait is real time: 50 ms for a wrong early return to show while the fake clock stands at
  // 9.9 s.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "still resolving before 10 s";
  // 9900 ms and 100 ms add up to exactly the 10 s limit.
  clock.Advance(100ms);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::DeadlineExceeded())) << r.error().Message();
}

// A control socket that answers a get request and then stays silent,
// without the empty line that ends a reply.
TEST(ReadUAPI, SilentAfterAnswerFailsAfterDeadline) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/za9.sock";
  core::UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening before the thread starts lets readUAPI connect at once; the backlog holds the
  // connection until accept.
  ASSERT_EQ(::listen(l.fd, 4), 0);
  std::atomic<bool> silent{true};
  // Owner: this test; joined below.
  std::thread server([&] {
    // Two connections are served: readUAPI's gets the unfinished reply, uapiPeers' the complete
    // one.
    for (int i = 0; i < 2; ++i) {
      core::UniqueFd c(::accept(l.fd, nullptr, nullptr));
      char buf[64];
      (void)!::read(c.fd, buf, sizeof buf);
      const std::string reply = silent ? "public_key=" + std::string(64, 'a') + "\nrx_bytes=3\n"
                                       : "public_key=" + std::string(64, 'a') + "\nrx_bytes=3\nerrno=0\n\n";
      (void)!::write(c.fd, reply.data(), reply.size());
      // Keeps the connection open past the reader's 3 s deadline, because closing it would count
      // as the end of the reply. The second client connects meanwhile and waits about half a
      // second, well within its own 3 s.
      if (silent) std::this_thread::sleep_for(3500ms);
      silent = false;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = readUAPI(path);
  ASSERT_FALSE(r);
  // Slightly under the 3 s deadline, to leave some slack in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  // The prefix shows that the failure came from reading, not from connecting or sending the
  // request.
  EXPECT_TRUE(r.error().Message().starts_with("read UAPI " + path + ": ")) << r.error().Message();
  auto peers = uapiPeers(path);
  server.join();
  ASSERT_TRUE(peers) << peers.error().Message();
  // The complete reply ends with errno=0, which must count as success and not as a parse error.
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].RxBytes, 3u);

  // No socket of this name exists in the directory, so the statistics must fail with an error that
  // mentions the control socket.
  WgctrlStat missing("za-none", dir.Path());
  auto stat = missing.Stat();
  ASSERT_FALSE(stat);
  EXPECT_NE(stat.error().Message().find("control socket"), std::string::npos) << stat.error().Message();
}

}  // namespace
}  // namespace zanthera::zantheraclient

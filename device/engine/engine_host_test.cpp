/*
 * Drives Engine and RunEngineChildIO with real loopback sockets and a fake TUN type. Whether an
 * instance was kept or replaced is seen from outside: a SOCKS client greets before an Apply and
 * sends its CONNECT after it, which succeeds only if the same instance still holds the connection.
 * TunBehaviour counts starts and forces failures, so the preflight and auto_redirect rules can be
 * checked without a real device.
 */
#include "device/engine/engine_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/engine/engine.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;

// A loopback listener the kernel accepts for (nobody calls accept).
struct Backlog {
  int fd = -1;
  int port = 0;
  // Port 0 in the bind lets the kernel choose a free port, which getsockname then reads back. Up
  // to the backlog, the kernel completes handshakes by itself, so a proxy's connect to this port
  // succeeds.
  Backlog() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Backlog() { ::close(fd); }
};

// The listener closes on return, which frees the port for the engine under test to bind.
int FreePort() {
  Backlog b;
  return b.port;
}

// A blocking SOCKS5 client of the mixed inbound.
class SocksClient {
 public:
  explicit SocksClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SocksClient() { ::close(fd_); }
  // Offers one method, no authentication, and expects the server to pick it. The explicit lengths
  // matter: built from the bare literal, the string would end at the zero byte.
  bool Greet() { return Exchange(std::string("\x05\x01\x00", 3), 2) == std::string("\x05\x00", 2); }
  // The reply code of a CONNECT to 127.0.0.1:port, -1 when none came.
  int Connect(int port) {
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
    // The port goes in network order: 8080 is 0x1F90, so the bytes are 0x1F and 0x90.
    req[8] = static_cast<char>(port >> 8);
    req[9] = static_cast<char>(port & 0xff);
    std::string r = Exchange(req, 10);
    // Byte 1 of the reply is the code, 0 for success. Ten bytes is the length of a reply that
    // carries an IPv4 address; anything shorter counts as no reply.
    return r.size() == 10 ? static_cast<unsigned char>(r[1]) : -1;
  }

 private:
  std::string Exchange(const std::string& out, size_t want) {
    // MSG_NOSIGNAL turns a write to a connection closed by the peer into an error instead of a
    // SIGPIPE that would end the test process. The tests rely on this when they use a connection
    // whose instance is gone.
    if (!connected_ || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
    std::string in;
    while (in.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      // The three seconds apply to each wait, not to the whole exchange. On a timeout, an error or
      // the end of the stream, the bytes read so far are returned and the callers see a wrong
      // length.
      if (::poll(&p, 1, 3000) != 1) break;
      char buf[64];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, want - in.size()), 0);
      if (k <= 0) break;
      in.append(buf, static_cast<size_t>(k));
    }
    return in;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// The smallest setup the tests need: one proxy inbound on `port` and one direct outbound, which
// Route.Final names by its tag. Tests vary Log.Level to get a configuration that differs but
// serves the same way.
networkpolicy::RouterConfig MixedConfig(int port) {
  networkpolicy::RouterConfig c;
  c.Log.Level = "warn";
  networkpolicy::RouterInbound in;
  in.Type = "zanthera-mixed";
  in.Tag = "proxy-in";
  in.Listen = "127.0.0.1";
  in.ListenPort = static_cast<uint16_t>(port);
  c.Inbounds.push_back(in);
  networkpolicy::RouterOutbound out;
  out.Type = "direct";
  out.Tag = "direct";
  c.Outbounds.push_back(out);
  c.Route.Final = "direct";
  return c;
}

networkpolicy::RouterConfig WithTUN(networkpolicy::RouterConfig c, bool auto_redirect) {
  networkpolicy::RouterInbound tun;
  tun.Type = "tun";
  tun.Tag = "tun-in";
  tun.InterfaceName = "zt0";
  tun.AutoRedirect = auto_redirect;
  // The TUN goes first, where the tests look for it with Inbounds.front().
  c.Inbounds.insert(c.Inbounds.begin(), tun);
  return c;
}

// A stand-in for the TUN inbound: starts unless asked for auto_redirect
// (or unless every start is to fail).
struct TunBehaviour {
  std::atomic<int> starts{0};
  std::atomic<bool> always_fail{false};
};

class StandInTun final : public engine::Inbound {
 public:
  StandInTun(std::string tag, bool auto_redirect, TunBehaviour& b) : tag_(std::move(tag)), ar_(auto_redirect), b_(b) {}
  std::string_view Type() const override { return "tun"; }
  const std::string& Tag() const override { return tag_; }
  core::Result<void> Start() override {
    // Counted before the outcome is decided, so failed attempts are included.
    ++b_.starts;
    // Checked ahead of auto_redirect, so with always_fail set the error is the same whether or not
    // auto_redirect was asked for.
    if (b_.always_fail) return core::Fail("open /dev/net/tun: operation not permitted");
    if (ar_) return core::Fail("nftables: not available");
    return core::Ok();
  }
  void Close() override {}

 private:
  std::string tag_;
  bool ar_;
  TunBehaviour& b_;
};

// Registers the fake under the name "tun". `b` is captured by reference and has to outlive the
// Engine, so the tests declare it first.
std::function<void(engine::Registry&)> StandInTunType(TunBehaviour& b) {
  return [&b](engine::Registry& r) {
    r.RegisterInbound(
        "tun",
        [](engine::Fields& f) -> core::Result<std::any> {
          std::string s;
          bool ar = false, flag = false;
          f.String("interface_name", s);
          f.Bool("auto_redirect", ar);
          f.Bool("auto_route", flag);
          // Only auto_redirect is passed on. The any must hold a bool, since the factory below
          // casts it back to exactly that type and would throw on another.
          return std::any(ar);
        },
        [&b](engine::Services&, const std::string& tag,
             const std::any& o) -> core::Result<std::unique_ptr<engine::Inbound>> {
          return std::unique_ptr<engine::Inbound>(std::make_unique<StandInTun>(tag, std::any_cast<bool>(o), b));
        });
  };
}

TEST(EngineHost, EqualConfigurationIsANoOpAndAChangedOneRebuilds) {
  Backlog dest;
  int port = FreePort();
  Engine eng;
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());
  EXPECT_TRUE(eng.Running());
  // Greeted on the first instance and left open across the next Apply.
  SocksClient held(port);
  ASSERT_TRUE(held.Greet());
  // A separately built but equal configuration, so it is the values that are compared and not the
  // object.
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());
  EXPECT_EQ(held.Connect(dest.port), 0) << "the connection did not survive an equal Apply";

  SocksClient old(port);
  ASSERT_TRUE(old.Greet());
  auto changed = MixedConfig(port);
  // A changed log level alters the serialised bytes and nothing about the listener, which is
  // enough to force a rebuild on the same port.
  changed.Log.Level = "error";
  ASSERT_TRUE(eng.Apply(changed).has_value());
  EXPECT_EQ(old.Connect(dest.port), -1) << "a changed configuration kept the old instance";
  SocksClient fresh(port);
  ASSERT_TRUE(fresh.Greet());
  EXPECT_EQ(fresh.Connect(dest.port), 0);
}

// Goes from A to B and back to A. Only the running configuration may count as applied; one that
// ran earlier must be built again.
TEST(EngineHost, ReturningToAnEarlierConfigurationRebuilds) {
  Backlog dest;
  int port = FreePort();
  Engine eng;
  auto changed = MixedConfig(port);
  changed.Log.Level = "error";
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());
  ASSERT_TRUE(eng.Apply(changed).has_value());
  SocksClient on_changed(port);
  ASSERT_TRUE(on_changed.Greet());
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());
  EXPECT_EQ(on_changed.Connect(dest.port), -1) << "the earlier configuration was taken as the running one";
  SocksClient on_first(port);
  ASSERT_TRUE(on_first.Greet());
  // The return to A must also be remembered as applied, so a further equal Apply keeps this
  // connection.
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());
  EXPECT_EQ(on_first.Connect(dest.port), 0) << "the connection did not survive an equal Apply";
}

TEST(EngineHost, FailedBuildsLeaveTheRunningInstanceServing) {
  int port = FreePort();
  Engine eng;
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());

  auto overlay = MixedConfig(port);
  // No such outbound type is registered, so this one already fails at decoding.
  overlay.Outbounds[0].Type = "zanthera-overlay";
  auto r = eng.Apply(overlay);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("engine: the compiled config is not valid engine input: "))
      << r.error().Message();

  auto bad_listen = MixedConfig(port);
  bad_listen.Inbounds[0].Listen = "not-an-address";
  r = eng.Apply(bad_listen);
  ASSERT_FALSE(r.has_value());

  EXPECT_TRUE(eng.Running());
  // Running() alone would not show that the listener survived; a completed greeting on the same
  // port does.
  SocksClient c(port);
  EXPECT_TRUE(c.Greet());
}

TEST(EngineHost, AStartFailureLeavesNothingRunning) {
  // The port clash shows only when the inbound binds, so the build succeeds and the failure comes
  // from Start. There is no auto_redirect in the configuration, hence no second attempt.
  Backlog taken;  // its port is in use
  Engine eng;
  auto r = eng.Apply(MixedConfig(taken.port));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("engine: start: ")) << r.error().Message();
  EXPECT_FALSE(eng.Running());
  eng.Stop();  // nothing runs: nothing happens
  EXPECT_FALSE(eng.Running());
}

TEST(EngineHost, PreflightRunsWhenATunNewlyAppears) {
  TunBehaviour tun;
  int calls = 0;
  // Read by the preflight through a reference, so setting or resetting it changes the verdict for
  // the next Apply.
  std::optional<core::Err> refuse;
  Engine eng(
      [&](const networkpolicy::RouterConfig& cfg) -> core::Result<void> {
        ++calls;
        EXPECT_EQ(cfg.Inbounds.front().Type, "tun");
        if (refuse) return core::Fail(*refuse);
        return core::Ok();
      },
      StandInTunType(tun));
  int port = FreePort();
  ASSERT_TRUE(eng.Apply(MixedConfig(port)).has_value());
  EXPECT_EQ(calls, 0);

  refuse = core::Err("tun: the overlay route would capture the carrier");
  auto r = eng.Apply(WithTUN(MixedConfig(port), false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tun: the overlay route would capture the carrier");
  EXPECT_TRUE(eng.Running());
  // The refusal came before any start, and the instance without a TUN is still up.
  EXPECT_EQ(tun.starts, 0);
  refuse.reset();

  ASSERT_TRUE(eng.Apply(WithTUN(MixedConfig(port), false)).has_value());
  // One call for the refused attempt and one for the accepted attempt. The refusal was not
  // remembered as an applied TUN.
  EXPECT_EQ(calls, 2);
  auto changed = WithTUN(MixedConfig(port), false);
  changed.Log.Level = "error";
  ASSERT_TRUE(eng.Apply(changed).has_value());
  EXPECT_EQ(calls, 2) << "the running configuration already had a TUN";
  eng.Stop();
  ASSERT_TRUE(eng.Apply(changed).has_value());
  // After Stop no TUN is running, so the same configuration counts as a new one and is checked
  // again.
  EXPECT_EQ(calls, 3);
}

// The first Apply fails with auto_redirect and succeeds without it; the second must skip the
// doomed attempt. The log sink is replaced to count how often the fallback was announced.
TEST(EngineHost, AutoRedirectFailureIsRetriedWithoutItOnceAndLatched) {
  TunBehaviour tun;
  std::vector<std::string> lines;
  std::mutex mu;
  auto prev = core::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  int preflights = 0;
  {
    Engine eng(
        [&](const networkpolicy::RouterConfig&) -> core::Result<void> {
          ++preflights;
          return core::Ok();
        },
        StandInTunType(tun));
    int port = FreePort();
    auto cfg = WithTUN(MixedConfig(port), true);
    ASSERT_TRUE(eng.Apply(cfg).has_value());
    EXPECT_TRUE(eng.Running());
    // Two starts from one Apply: the attempt with auto_redirect and the plain retry.
    EXPECT_EQ(tun.starts, 2);
    ASSERT_TRUE(eng.Apply(cfg).has_value());
    EXPECT_EQ(tun.starts, 2) << "the same compiled configuration was rebuilt";
    // The retry did not run the preflight a second time, and neither did the repeated Apply.
    EXPECT_EQ(preflights, 1);
    EXPECT_TRUE(cfg.Inbounds.front().AutoRedirect) << "the caller's record was changed";

    tun.always_fail = true;
    auto changed = cfg;
    changed.Log.Level = "error";
    auto r = eng.Apply(changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "engine: start: inbound/tun[tun-in]: open /dev/net/tun: operation not permitted");
    EXPECT_EQ(tun.starts, 3) << "auto_redirect is latched off: one start, no retry";
    EXPECT_FALSE(eng.Running());
  }
  // Restored after the inner block has destroyed the engine and before `lines` and `mu`, which the
  // sink captures, go out of scope.
  core::SetLogSink(prev);
  std::lock_guard lock(mu);
  int retried = 0;
  for (const auto& l : lines) {
    if (l.starts_with("engine: start with auto_redirect failed (inbound/tun[tun-in]: nftables: not available); running "
                      "without it — this kernel lacks nftables")) {
      ++retried;
    }
  }
  EXPECT_EQ(retried, 1);
}

TEST(EngineChild, FramesAndFailures) {
  // Puts a 4-byte big-endian length in front of `json`. A `len` of 0 or more replaces the true
  // size, which lets a case announce a length that its body does not have.
  auto frame = [](const std::string& json, int64_t len = -1) {
    uint32_t n = len < 0 ? static_cast<uint32_t>(json.size()) : static_cast<uint32_t>(len);
    std::string f(4, '\0');
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    return f + json;
  };
  int port = FreePort();
  std::string good = *MixedConfig(port).JSON();
  auto unknown = MixedConfig(port);
  unknown.Outbounds[0].Type = "zanthera-overlay";
  struct Case {
    std::string name, input, want_prefix;
    int status;
  };
  // The cases follow the order in which the child can fail: header, size limit, body, decoding.
  // The oversize one has no body at all, so it must be refused from the length alone: 64 << 20 is
  // 67108864, above the 16777216 allowed.
  const Case cases[] = {
      {"short frame", std::string("\x00\x00", 2), "ERR: read config: unexpected EOF\n", 1},
      {"no input", "", "ERR: read config: EOF\n", 1},
      {"length beyond the bytes", frame(good, static_cast<int64_t>(good.size()) + 10),
       "ERR: read config: unexpected EOF\n", 1},
      {"oversize", frame("", 64 << 20),
       "ERR: read config: frame of 67108864 bytes exceeds the limit of 16777216 bytes\n", 1},
      {"unknown type", frame(*unknown.JSON()), "ERR: the compiled config is not valid engine input: ", 1},
      {"valid", frame(good), "OK\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream ends right after the frame, so the valid case starts the engine, reports OK,
    // meets the end of its input and returns 0 without blocking.
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(RunEngineChildIO(in, out), c.status);
    EXPECT_TRUE(out.str().starts_with(c.want_prefix)) << out.str();
  }
}

}  // namespace
}  // namespace zanthera::clientengine

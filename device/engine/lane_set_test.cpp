/*
 * Checks the key bytes, the lane choice, health changes and the errors of New and SetLane.
 * Expected lanes come from the sha256sum program and a key encoding written anew here, so an
 * encoding or hashing mistake in LaneSet cannot hide behind shared code. Dials go through counting
 * dialers to a loopback listener, which shows which lane was really used. Coroutines run on the
 * process runtime while the test thread waits in Await.
 */
#include "device/engine/lane_set.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientengine {
namespace {

using namespace std::chrono_literals;

// Starts the coroutine on the process runtime's executor and blocks the calling thread for its
// result, so a test body can stay an ordinary function.
template <class T>
T Await(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(net::Runtime::Process().Executor(), std::move(aw), asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 10 s";
    // There is no T to return, and the unfinished coroutine may still use objects on the test's
    // stack, so the process ends instead of unwinding.
    std::abort();
  }
  return fut.get();
}

// A plain TCP dialer that counts its dials.
class PlainDialer final : public OverlayDialer {
 public:
  // Atomic because the coroutine raises it on the runtime while the test thread reads it.
  std::atomic<int> dials{0};
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context ctx, std::string network,
                                                                          engine::Socksaddr dest) override {
    // Counted before connecting, so a dial that fails is counted too.
    ++dials;
    net::Dialer d(net::Runtime::Process().Executor());
    co_return co_await d.DialContext(ctx, network, dest.String());
  }
  // Present because the base class declares it pure virtual; LaneSet's own dial methods call only
  // DialContext.
  asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(core::Context,
                                                                                  engine::Socksaddr) override {
    co_return core::Fail("not used");
  }
};

// A loopback listener that does not accept: the kernel completes each handshake into the listen
// queue, so a connect succeeds without a server thread. The queue of 512 leaves ample room for the
// 24 dials of the largest test.
struct Backlog {
  int fd = -1, port = 0;
  Backlog() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 512);
    // The bind above used port 0, so the kernel picked a free port, which has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Backlog() { ::close(fd); }
};

// Makes the same split into address or name as ParseEnd in lane_set.cpp, so a key built from this
// end equals the one for the "host:port" text.
FlowEnd End(std::string_view host, uint16_t port) {
  FlowEnd e;
  if (auto a = core::IPAddr::Parse(host)) {
    e.addr = *a;
  } else {
    e.name = std::string(host);
  }
  e.port = port;
  return e;
}

// The brace list makes a string of exactly four chars, zero bytes included: 22 gives 00 00 00 16
// in hex.
std::string Be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string Field(std::string_view v) { return Be32(static_cast<uint32_t>(v.size())) + std::string(v); }

TEST(LaneSet, FlowKeyFields) {
  struct Case {
    std::string network;
    FlowEnd src, dst;
    std::string want;
  };
  // The cases cover a network in upper case, an IPv6 address that gets shortened, an IPv4-mapped
  // one that keeps its mapped form, an empty source, a name whose capitals stay, and a zone.
  const Case cases[] = {
      {"TCP", End("10.0.0.2", 5000), End("10.0.0.9", 22),
       Field("tcp") + Field("10.0.0.2") + Field("5000") + Field("10.0.0.9") + Field("22")},
      {"udp", End("2001:0db8:0:0::1", 53), End("::ffff:192.0.2.1", 443),
       Field("udp") + Field("2001:db8::1") + Field("53") + Field("::ffff:192.0.2.1") + Field("443")},
      {"tcp", FlowEnd{}, End("Host.Example", 80),
       Field("tcp") + Field("") + Field("0") + Field("Host.Example") + Field("80")},
      {"tcp", End("fe80::1%eth0", 1), End("10.0.0.1", 2),
       Field("tcp") + Field("fe80::1%eth0") + Field("1") + Field("10.0.0.1") + Field("2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FlowKey(c.network, c.src, c.dst), c.want);
  }
}

// The lane sha256sum's digests of key + lane id choose: the higher one,
// lane 0 on a tie.
uint32_t ExpectedLane(testsupport::TempDir& dir, const std::string& key) {
  std::string digest[2];
  for (uint32_t id : {0u, 1u}) {
    std::string path = dir / fmt::format("key{}", id);
    testsupport::WriteAll(path, key + Be32(id));
    auto out = core::RunCombinedOutput(core::Background(), core::Command{{"sha256sum", path}});
    EXPECT_TRUE(out.has_value());
    // The output starts with 64 hex digits, the 32 digest bytes, followed by the file name, which
    // is cut off.
    digest[id] = out ? out->substr(0, 64) : "";
  }
  // Comparing the hex text orders the digests as memcmp orders their bytes, since in ASCII the
  // digits come before the lower-case letters: "9f" sorts below "a0".
  return digest[1] > digest[0] ? 1 : 0;
}

TEST(LaneSet, RendezvousChoiceMatchesSha256sum) {
  testsupport::TempDir dir;
  Backlog dest;
  auto lane0 = std::make_shared<PlainDialer>(), lane1 = std::make_shared<PlainDialer>();
  // The lanes are passed in reverse order on purpose of the check that New sorts them: the IDs,
  // not the positions, must decide.
  auto set = LaneSet::New({{1, lane1}, {0, lane0}});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  int want[2] = {0, 0};
  std::vector<uint32_t> lane_of;
  for (int i = 0; i < 24; ++i) {
    std::string src = fmt::format("10.0.0.2:{}", 40000 + i), dst = fmt::format("127.0.0.1:{}", dest.port);
    uint32_t lane = ExpectedLane(dir, FlowKey("tcp", End("10.0.0.2", static_cast<uint16_t>(40000 + i)),
                                              End("127.0.0.1", static_cast<uint16_t>(dest.port))));
    lane_of.push_back(lane);
    ++want[lane];
    auto s = Await((*set)->DialFlowContext(core::Background(), "tcp", src, dst));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // One dial per flow in total, so no flow tries both lanes.
    EXPECT_EQ(lane0->dials + lane1->dials, i + 1);
    EXPECT_EQ((lane == 1 ? lane1 : lane0)->dials, want[lane]) << "flow " << i;
    // The same flow again takes the same lane.
    auto again = (*set)->SelectLaneFor("TCP", End("10.0.0.2", static_cast<uint16_t>(40000 + i)),
                                       End("127.0.0.1", static_cast<uint16_t>(dest.port)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, lane);
  }
  // The listener's port, and with it every key, can change between runs. If both lanes are equally
  // likely, all 24 flows land on one lane with a chance of 2 in 2^24, about one in 8 million.
  EXPECT_GT(want[0], 0);
  EXPECT_GT(want[1], 0);

  // Lane 1 down: every flow on lane 0; up again: exactly its flows return.
  ASSERT_TRUE((*set)->SetHealthy(1, false));
  for (int i = 0; i < 24; ++i) {
    auto l = (*set)->SelectLaneFor("tcp", End("10.0.0.2", static_cast<uint16_t>(40000 + i)),
                                   End("127.0.0.1", static_cast<uint16_t>(dest.port)));
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, 0u);
  }
  ASSERT_TRUE((*set)->SetHealthy(1, true));
  for (int i = 0; i < 24; ++i) {
    auto l = (*set)->SelectLaneFor("tcp", End("10.0.0.2", static_cast<uint16_t>(40000 + i)),
                                   End("127.0.0.1", static_cast<uint16_t>(dest.port)));
    // Compared with the lanes recorded in the first loop, so flows that were on lane 0 all along
    // must have stayed there.
    EXPECT_EQ(*l, lane_of[static_cast<size_t>(i)]);
  }

  // No healthy lane.
  ASSERT_TRUE((*set)->SetHealthy(0, false));
  ASSERT_TRUE((*set)->SetHealthy(1, false));
  auto none =
      Await((*set)->DialFlowContext(core::Background(), "tcp", "10.0.0.2:1", fmt::format("127.0.0.1:{}", dest.port)));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "engine: no healthy overlay lane");
  // An unknown ID is reported as false and no lane is added for it.
  EXPECT_FALSE((*set)->SetHealthy(7, true));
}

// With a null inbound the four dials have the same key, an empty source with port 0, and each must
// still reach the only lane.
TEST(LaneSet, OneHealthyLaneTakesEveryFlowAndContextWithoutSource) {
  Backlog dest;
  auto lane0 = std::make_shared<PlainDialer>();
  auto set = LaneSet::New({{0, lane0}});
  ASSERT_TRUE(set.has_value());
  engine::Socksaddr to;
  to.addr = *core::IPAddr::Parse("127.0.0.1");
  to.port = static_cast<uint16_t>(dest.port);
  for (int i = 0; i < 4; ++i) {
    auto s = Await((*set)->DialContext(core::Background(), nullptr, "tcp", to));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  EXPECT_EQ(lane0->dials, 4);
}

TEST(LaneSet, ConstructionAndReplacementErrors) {
  auto d = std::make_shared<PlainDialer>();
  struct Case {
    std::vector<OverlayLane> lanes;
    std::string want;
  };
  // The order of the checks in New decides the message: three lanes fail on their count before
  // their IDs are looked at, and the missing lane zero is reported last.
  const Case cases[] = {
      {{}, "engine: overlay lane count 0 is outside [1,2]"},
      {{{0, d}, {1, d}, {2, d}}, "engine: overlay lane count 3 is outside [1,2]"},
      {{{1, d}}, "engine: overlay lane zero is required"},
      {{{0, d}, {0, d}}, "engine: duplicate overlay lane 0"},
      {{{0, d}, {1, nullptr}}, "engine: overlay lane 1 has no dialer"},
  };
  for (const auto& c : cases) {
    auto s = LaneSet::New(c.lanes);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  auto set = LaneSet::New({{0, d}});
  ASSERT_TRUE(set.has_value());
  auto r = (*set)->SetLane({2, d}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "engine: invalid overlay lane 2");
  // A null dialer gives the same message as a bad ID, although 1 is a valid ID.
  r = (*set)->SetLane({1, nullptr}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "engine: invalid overlay lane 1");

  auto other = std::make_shared<PlainDialer>();
  ASSERT_TRUE((*set)->SetLane({0, other}, true).has_value());  // replaces lane 0's dialer
  Backlog dest;
  auto s =
      Await((*set)->DialFlowContext(core::Background(), "tcp", "1.2.3.4:5", fmt::format("127.0.0.1:{}", dest.port)));
  ASSERT_TRUE(s.has_value());
  // The old dialer's count staying at 0 shows that the replacement took effect for the next dial.
  EXPECT_EQ(other->dials, 1);
  EXPECT_EQ(d->dials, 0);
  ASSERT_TRUE((*set)->SetLane({1, d}, false).has_value());  // adds lane 1, unhealthy
  // True only if the lane was really added, because SetHealthy gives false for an unknown ID.
  EXPECT_TRUE((*set)->SetHealthy(1, true));
}

}  // namespace
}  // namespace zanthera::clientengine

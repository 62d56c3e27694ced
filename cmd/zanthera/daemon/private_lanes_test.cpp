/*
 * Tests how lane zero derives its local address and how the lane runtime opens, drains, probes and
 * closes lane one. The fixture gives the runtime a factory that returns a FakeOverlay, so a test
 * can count the calls on the overlay, make them fail or hold its Close. Start builds the runtime
 * and has to run before `lanes` is used; refresh then drives it with a response that lists a
 * private lane or one that does not. Results are read back through the broker address, the lane
 * chosen for sample flows and the probe failure count. A fake clock times the drain.
 */
#include "cmd/zanthera/daemon/private_lanes.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "device/networkpolicy/test_documents.h"
#include "device/tunnel/control/identity.h"
#include "platform/net/test_util.h"
#include "platform/wireguard/crypto.h"
#include "testing/support/wait.h"
#include "zanthera/v1/device.pb.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

net::Runtime& Rt() { return net::Runtime::Process(); }

TEST(KernelOverlayLane, SourceAndLocalAddress) {
  // One table covers both steps: `want` holds the address on success and the message of whichever
  // step failed otherwise.
  struct Case {
    const char* source;
    const char* network;
    std::string want;  // "ip:port", or the error
  };
  // Surrounding white space and a /32 suffix are accepted, and a tcp6 request still gets the IPv4
  // address. An IPv4-mapped IPv6 address is refused like any other IPv6 text, and so is /40, since
  // an IPv4 prefix ends at 32.
  const std::vector<Case> cases = {
      {"100.64.0.7", "tcp", "100.64.0.7:0"},
      {" 100.64.0.7/32\n", "udp", "100.64.0.7:0"},
      {"100.64.0.7", "tcp6", "100.64.0.7:0"},
      {"100.64.0.7", "udp4", "100.64.0.7:0"},
      {"100.64.0.7", "sctp", "private lanes: unsupported network \"sctp\""},
      {"fd00::7", "tcp", "private lanes: lane zero has invalid IPv4 overlay address \"fd00::7\""},
      {"::ffff:100.64.0.7", "tcp", "private lanes: lane zero has invalid IPv4 overlay address \"::ffff:100.64.0.7\""},
      {"100.64.0.7/40", "tcp", "private lanes: lane zero has invalid IPv4 overlay address \"100.64.0.7/40\""},
      {"", "tcp", "private lanes: lane zero has invalid IPv4 overlay address \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.network);
    kernelOverlayLane lane(Rt().Executor());
    auto set = lane.setSource(c.source);
    // local is asked only when setSource accepted the address; otherwise its error is carried
    // over, so the comparison below sees a single Result.
    auto got = set ? lane.local(c.network) : core::Result<net::AddrPort>(std::unexpected(set.error()));
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want);
  }
  // A lane whose source was never set reports an error of its own, distinct from the one for an
  // address that does not parse.
  kernelOverlayLane unset(Rt().Executor());
  EXPECT_EQ(unset.local("tcp").error().Message(), "private lanes: lane zero has no overlay address");
  // A refused address leaves the previous one in place.
  kernelOverlayLane lane(Rt().Executor());
  // The valid address has to go in first, otherwise the last check could not tell a kept address
  // from one that was never set.
  ASSERT_TRUE(lane.setSource("100.64.0.7"));
  EXPECT_FALSE(lane.setSource("nonsense"));
  EXPECT_EQ(lane.local("tcp")->String(), "100.64.0.7:0");
}

// A UDP echo on loopback: what lane one's far end does with a probe.
class LoopbackEcho {
 public:
  // The socket binds to port 0, so the system picks a free port and parallel runs do not collide.
  // The address is read back before Serve starts, and `done_` already exists by then because
  // members are built before the constructor body runs.
  LoopbackEcho() {
    pc_ = std::move(*net::ListenPacket(Rt().Executor(), "udp4", "127.0.0.1:0"));
    addr_ = pc_->LocalAddr().String();
    asio::co_spawn(Rt().Executor(), Serve(pc_.get()), asio::detached);
  }
  // Closing the socket makes the pending ReadFrom fail, which ends Serve. The wait then keeps
  // `pc_` and `done_` alive until the coroutine has stopped using them, for 5 s at most.
  ~LoopbackEcho() {
    pc_->Close();
    done_.get_future().wait_for(5s);
  }
  const std::string& Address() const { return addr_; }

 private:
  asio::awaitable<void> Serve(net::PacketConn* pc) {
    // The buffer lives in the coroutine frame, so it stays valid while a read or write is
    // suspended.
    std::array<std::byte, 2048> buf;
    for (;;) {
      // A read error is the loop's only way out; a failed write is ignored and the next datagram
      // is served.
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      (void)co_await pc->WriteTo(std::span(buf).first(d->n), d->from);
    }
    // Last step of the coroutine: after this it no longer touches the object, so the destructor
    // may go on.
    done_.set_value();
  }
  std::unique_ptr<net::PacketConn> pc_;
  std::string addr_;
  std::promise<void> done_;
};

// Lane one's overlay as a test sees it: counts what the runtime asks of it;
// its UDP goes to a loopback address or fails.
class FakeOverlay final : public privateLaneOverlay {
 public:
  // Counts refused calls as well, since the counter goes up before the failure is chosen. The
  // configuration an overlay is created with goes to the factory, so it does not show up here.
  core::Result<void> Apply(const networkpolicy::WGConfig&) override {
    ++applies;
    if (fail_apply) return core::Fail("fake overlay: apply refused");
    return core::Ok();
  }
  // `closes` goes up before the wait, so a test can see that Close was entered while it is still
  // held. The wait releases `mu`, which lets Closes, Release and DialUDP take it meanwhile.
  core::Result<void> Close() override {
    std::unique_lock lock(mu);
    ++closes;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold_close; });
    if (fail_close) return core::Fail("fake overlay: close failed");
    return core::Ok();
  }
  core::Result<void> NetworkChanged() override {
    ++network_changes;
    return core::Ok();
  }
  asio::awaitable<core::Result<std::unique_ptr<net::Stream>>> DialContext(core::Context, std::string,
                                                                          engine::Socksaddr) override {
    co_return core::Fail("fake overlay: no streams");
  }
  asio::awaitable<core::Result<std::unique_ptr<engine::PacketConn>>> ListenPacket(core::Context,
                                                                                  engine::Socksaddr) override {
    co_return core::Fail("fake overlay: no packet sockets");
  }
  asio::awaitable<core::Result<std::unique_ptr<net::PacketConn>>> DialUDP(core::Context ctx, std::string) override {
    std::string to;
    {
      // The lock covers only the copy. It must not be held across the co_await below, where the
      // coroutine may be suspended and resumed on another thread.
      std::lock_guard lock(mu);
      to = echo;
    }
    if (to.empty()) co_return core::Fail("fake overlay: unreachable");
    const net::Dialer d(Rt().Executor());
    co_return co_await d.DialUDP(std::move(ctx), "udp4", to);
  }
  // Lets a held Close finish; the flag changes under `mu` so the waiter cannot miss the wake-up.
  void Release() {
    std::lock_guard lock(mu);
    hold_close = false;
    cv.notify_all();
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }

  std::atomic<int> applies{0};
  std::atomic<int> network_changes{0};
  // The two failure flags are not locked, so a test sets them before it makes the call that reads
  // them.
  bool fail_apply = false;
  bool fail_close = false;
  std::mutex mu;
  std::condition_variable cv;
  int closes = 0;           // guarded by mu
  bool hold_close = false;  // guarded by mu
  std::string echo;         // guarded by mu; "" fails the dial
};

// Holds one device with a lane-one key, the two responses that switch the lane on and off, and the
// runtime under test.
class LaneRuntimeTest : public ::testing::Test {
 public:
  LaneRuntimeTest() {
    namespace fx = networkpolicy::fixtures;
    v1::NetworkConfig doc = fx::Document();
    fx::AddPeer(doc, "dev1", "10.20.30.20", 'd');
    auto* w = fx::AddPeer(doc, "w1", "10.20.30.11", 'w');
    fx::AddEndpoint(w, v1::TRANSPORT_WG_UDP, "198.51.100.1", 51820, "u1");
    *with_lanes.mutable_config() = doc;
    const auto priv = platform::wireguard::GeneratePrivateKey();
    // The response carries the public half of the key whose private half goes into the identity
    // below. The pair has to match, or refresh refuses the lane, as RefreshFailures shows with
    // another key.
    const auto pub = platform::wireguard::PublicKeyOf(priv);
    auto* lane = with_lanes.add_private_lanes();
    lane->set_lane_id(1);
    lane->set_node_ref("dev1-lane1");
    lane->set_wg_public_key(std::string(pub.begin(), pub.end()));
    lane->set_overlay_ip("10.20.30.19");
    *without_lanes.mutable_config() = doc;
    identity.WorkerID = "dev1";
    identity.OverlayIP = "10.20.30.20";
    // The map key, LaneID and the lane_id in the response all have to be 1 for the runtime to find
    // this key.
    identity.PrivateLanes[1] = zantheraclient::PrivateLaneIdentity{.LaneID = 1, .WGPrivate = priv};
  }

  // Builds a new runtime and replaces the one in `lanes`, if there is one. No overlay is created
  // here; the factory runs on the first refresh that enables lane one.
  void Start() {
    auto rt = newDesktopPrivateLaneRuntime(
        {.executor = Rt().Executor(),
         .ctx = core::Background(),
         .identity = &identity,
         .overlays = [this](const networkpolicy::WGConfig& cfg,
                            const net::ProtectFunc&) -> core::Result<std::shared_ptr<privateLaneOverlay>> {
           // Counted before the failure check, so an attempt that fails counts too.
           ++created;
           last_cfg = cfg;
           if (fail_create) return core::Fail("fake overlay: cannot start");
           overlay = std::make_shared<FakeOverlay>();
           return overlay;
         }});
    ASSERT_TRUE(rt) << rt.error().Message();
    lanes = std::move(*rt);
  }
  // True only for the first enable in the runtime's life. A failed refresh is reported as a test
  // failure and also gives false.
  bool Enable() {
    auto r = lanes->refresh(&with_lanes, nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(false);
  }
  void Disable() { ASSERT_TRUE(lanes->refresh(&without_lanes, nullptr)); }
  // Whether any of 64 flows would go to lane one.
  bool LaneOneInUse() {
    // The 64 flows differ only in their source port, 40000 to 40063. A selection error counts as
    // lane zero, so false means that none of them was given lane one.
    for (uint16_t port = 40000; port < 40064; ++port) {
      clientengine::FlowEnd src{.addr = *core::IPAddr::Parse("127.0.0.1"), .port = port};
      clientengine::FlowEnd dst{.addr = *core::IPAddr::Parse("10.20.30.11"), .port = 22};
      if (lanes->lanes().SelectLaneFor("tcp", src, dst).value_or(0) == kLaneOne) return true;
    }
    return false;
  }

  // Start does not pass this clock on, yet the drain tests move the runtime's timer by advancing
  // it. It is declared first, so it outlives the runtime.
  core::FakeClock clock;
  // The runtime holds a pointer to this, so a test can change the identity after Start and the
  // next refresh sees it. It has to be declared before `lanes` to be destroyed after it.
  zantheraclient::Identity identity;
  v1::GetNetworkConfigResponse with_lanes, without_lanes;
  std::unique_ptr<desktopPrivateLaneRuntime> lanes;
  std::shared_ptr<FakeOverlay> overlay;
  std::optional<networkpolicy::WGConfig> last_cfg;
  int created = 0;
  bool fail_create = false;
};

TEST_F(LaneRuntimeTest, IPv6OverlayAddressMeansNoRuntime) {
  identity.OverlayIP = "fd00::20";
  // The address is checked while the runtime is built, so neither a context nor an overlay factory
  // is needed to reach the error.
  auto rt = newDesktopPrivateLaneRuntime({.executor = Rt().Executor(), .identity = &identity});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "private lanes: lane zero has invalid IPv4 overlay address \"fd00::20\"");
}

TEST_F(LaneRuntimeTest, FirstEnableReportsOnceAndOpensTheBroker) {
  Start();
  // Never enabled: a response without lanes changes nothing.
  EXPECT_FALSE(lanes->refresh(&without_lanes, nullptr).value());
  EXPECT_FALSE(lanes->proxyAddress().IsValid());
  EXPECT_EQ(created, 0);

  EXPECT_TRUE(Enable());
  const net::AddrPort broker = lanes->proxyAddress();
  ASSERT_TRUE(broker.IsValid());
  EXPECT_EQ(broker.ip.String(), "127.0.0.1");
  EXPECT_NE(broker.port, 0);
  ASSERT_TRUE(last_cfg);
  EXPECT_EQ(last_cfg->Interface.Address.String(), "10.20.30.19/32");
  EXPECT_TRUE(LaneOneInUse());

  // The first configuration went in through the factory and the second through Apply, hence one
  // creation and one apply after two refreshes.
  EXPECT_FALSE(Enable());  // re-applied, not rebuilt
  EXPECT_EQ(created, 1);
  EXPECT_EQ(overlay->applies.load(), 1);
  EXPECT_EQ(lanes->proxyAddress(), broker);
}

TEST_F(LaneRuntimeTest, DrainReusesWithinItsTimeAndClosesAfter) {
  Start();
  ASSERT_TRUE(Enable());
  const net::AddrPort broker = lanes->proxyAddress();
  Disable();
  EXPECT_FALSE(LaneOneInUse());  // new flows go to lane zero at once
  // The drain timer must already be sleeping on the fake clock. If time moved earlier, the timer
  // would start from the later time and end too late.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(299s);
  EXPECT_FALSE(Enable());  // called off: same overlay
  EXPECT_EQ(created, 1);
  EXPECT_EQ(overlay->applies.load(), 1);
  // 299 s and 10 s make 309 s since the disable, past the 300 s drain, so an overlay that is still
  // open proves that the timer was called off.
  clock.Advance(10s);
  EXPECT_EQ(overlay->Closes(), 0);
  EXPECT_TRUE(lanes->laneOneOpen());

  // The second drain runs its full time: still open at 299 s, closed at 300 s. The close happens
  // in the background, hence the waits in real time.
  Disable();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(299s);
  EXPECT_EQ(overlay->Closes(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(testsupport::WaitFor([&] { return overlay->Closes() == 1; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !lanes->laneOneOpen(); }));
  // The engine keeps the broker, which now sends everything over lane zero.
  EXPECT_EQ(lanes->proxyAddress(), broker);
  EXPECT_FALSE(LaneOneInUse());
  // Enabled again: a new overlay, not a first enable.
  EXPECT_FALSE(Enable());
  EXPECT_EQ(created, 2);
  EXPECT_TRUE(LaneOneInUse());
}

TEST_F(LaneRuntimeTest, StalledCloseDuringDrainHoldsNoCall) {
  Start();
  ASSERT_TRUE(Enable());
  // Keeps the first overlay reachable, because the refresh below makes the factory replace
  // `overlay`.
  auto first = overlay;
  {
    std::lock_guard lock(first->mu);
    first->hold_close = true;
  }
  Disable();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(300s);
  ASSERT_TRUE(testsupport::WaitFor([&] { return first->Closes() == 1; }));
  // The close is stuck; the main task's calls still go through.
  auto calls = std::async(std::launch::async, [&] {
    (void)lanes->proxyAddress();
    lanes->probe("10.20.30.11:1080");
    return lanes->refresh(&with_lanes, nullptr).has_value();
  });
  const bool answered = calls.wait_for(5s) == std::future_status::ready;
  // Has to come before the assertion: a failed ASSERT returns at once, and the destructor of a
  // std::async future waits for its task, which could be stuck behind the held close.
  first->Release();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(calls.get());
  // The second creation shows that refresh opened a new overlay without waiting for the old one to
  // finish closing.
  EXPECT_EQ(created, 2);
}

TEST_F(LaneRuntimeTest, ProbesDecideLaneOneHealth) {
  LoopbackEcho echo;
  Start();
  ASSERT_TRUE(Enable());
  // Two failures keep it healthy, the third marks it unhealthy.
  for (int i = 1; i <= 3; ++i) {
    // `echo` is still empty, so each dial fails at once: lane one stays in use at counts 1 and 2
    // and drops out at 3.
    SCOPED_TRACE(i);
    lanes->probe("10.20.30.11:1080");
    EXPECT_EQ(lanes->probeFailures(), i);
    EXPECT_EQ(LaneOneInUse(), i < 3);
  }
  {
    std::lock_guard lock(overlay->mu);
    overlay->echo = echo.Address();
  }
  // One success is enough to reset the count from 3 to 0 and bring the lane back.
  lanes->probe("10.20.30.11:1080");
  EXPECT_EQ(lanes->probeFailures(), 0);
  EXPECT_TRUE(LaneOneInUse());
}

TEST_F(LaneRuntimeTest, LateProbeResultsAreDropped) {
  Start();
  ASSERT_TRUE(Enable());
  std::shared_ptr<privateLaneOverlay> current = overlay;
  // A result about an overlay that is no longer lane one's.
  auto stranger = std::make_shared<FakeOverlay>();
  // Three failures would be enough to mark lane one unhealthy if they were counted for the current
  // overlay.
  for (int i = 0; i < 3; ++i) lanes->recordProbeResult(stranger, false);
  EXPECT_EQ(lanes->probeFailures(), 0);
  EXPECT_TRUE(LaneOneInUse());
  // A success that arrives after the disable started.
  Disable();
  // The overlay is still the current one here, so only the running drain can be the reason to drop
  // this result.
  lanes->recordProbeResult(current, true);
  EXPECT_FALSE(LaneOneInUse());
  // Probes are skipped while draining.
  lanes->probe("10.20.30.11:1080");
  EXPECT_EQ(lanes->probeFailures(), 0);
}

TEST_F(LaneRuntimeTest, RefreshFailures) {
  Start();
  // No lane-one key in the identity.
  const auto keys = identity.PrivateLanes;
  identity.PrivateLanes.clear();
  EXPECT_EQ(lanes->refresh(&with_lanes, nullptr).error().Message(),
            "private lanes: Control enabled lane one but the durable identity has no key");
  // Restore the key; an unchanged poll without a current document.
  identity.PrivateLanes = keys;
  v1::GetNetworkConfigResponse unchanged = with_lanes;
  unchanged.clear_config();
  unchanged.set_unchanged(true);
  EXPECT_EQ(lanes->refresh(&unchanged, nullptr).error().Message(),
            "private lanes: no workspace config is available for lane one");
  // With the current document it enables.
  const v1::NetworkConfig doc = with_lanes.config();
  // Returns true, so the two failed refreshes before it did not use up the report of the first
  // enable.
  EXPECT_TRUE(lanes->refresh(&unchanged, &doc).value());
  EXPECT_TRUE(LaneOneInUse());

  // A failed apply marks lane one unhealthy and keeps the overlay.
  overlay->fail_apply = true;
  EXPECT_EQ(lanes->refresh(&with_lanes, nullptr).error().Message(), "fake overlay: apply refused");
  EXPECT_FALSE(LaneOneInUse());
  EXPECT_TRUE(lanes->laneOneOpen());
  overlay->fail_apply = false;
  // The overlay survived the failed apply, so a successful probe of that same overlay brings the
  // lane back.
  lanes->recordProbeResult(overlay, true);
  EXPECT_TRUE(LaneOneInUse());

  // A lane key the control plane does not serve fails the compile: unhealthy.
  v1::GetNetworkConfigResponse wrong = with_lanes;
  // Has the right length of 32 bytes, so it fails on the comparison with the local key and not on
  // its size.
  wrong.mutable_private_lanes(0)->set_wg_public_key(std::string(32, 'x'));
  EXPECT_EQ(lanes->refresh(&wrong, nullptr).error().Message(),
            "clientpath: private lane 1 does not match the local key");
  EXPECT_FALSE(LaneOneInUse());
  // The failures before the enable created nothing, and those after it kept the overlay they had.
  EXPECT_EQ(created, 1);

  // An overlay address that no longer parses changes neither lane.
  lanes->recordProbeResult(overlay, true);
  // Lane one was made healthy again just above, so the last check can show that this failure
  // leaves it in use, unlike the two before.
  identity.OverlayIP = "fd00::1";
  EXPECT_FALSE(lanes->refresh(&with_lanes, nullptr));
  EXPECT_TRUE(LaneOneInUse());
}

TEST_F(LaneRuntimeTest, OverlayThatCannotStartLeavesLaneZeroOnly) {
  Start();
  fail_create = true;
  EXPECT_EQ(lanes->refresh(&with_lanes, nullptr).error().Message(), "fake overlay: cannot start");
  // The broker address stays invalid too when the overlay fails on the first enable.
  EXPECT_FALSE(lanes->proxyAddress().IsValid());
  EXPECT_FALSE(LaneOneInUse());
}

TEST_F(LaneRuntimeTest, NetworkChangeMarksLaneOneUnhealthy) {
  Start();
  EXPECT_TRUE(lanes->networkChanged());  // nothing to tell
  ASSERT_TRUE(Enable());
  // Success means that the overlay took the notice; lane one is taken out of use all the same.
  EXPECT_TRUE(lanes->networkChanged());
  EXPECT_EQ(overlay->network_changes.load(), 1);
  EXPECT_FALSE(LaneOneInUse());
}

TEST_F(LaneRuntimeTest, CloseReportsTheOverlaysClose) {
  Start();
  EXPECT_TRUE(lanes->close());  // no overlay: the broker's close alone
  // Continues with a fresh runtime, as the first one is already closed.
  Start();
  ASSERT_TRUE(Enable());
  overlay->fail_close = true;
  auto r = lanes->close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fake overlay: close failed");
  EXPECT_EQ(overlay->Closes(), 1);
  // Passes when either the address is gone or lane one is closed; it does not ask for both.
  EXPECT_FALSE(lanes->proxyAddress().IsValid() && lanes->laneOneOpen());
}

}  // namespace
}  // namespace zanthera::cmd

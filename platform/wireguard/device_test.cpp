#include "platform/wireguard/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/wireguard/peer.h"
#include "platform/wireguard/test_pair.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;
using testutil::PayloadOf;
using testutil::TestPair;

// Waits (bounded, on the real clock) for a condition the device reaches
// asynchronously.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

void ExpectDelivered(MemoryTun& tun, std::string_view payload) {
  auto got = tun.TakeInbound(5s);
  ASSERT_TRUE(got.has_value()) << "nothing delivered, wanted " << payload;
  EXPECT_EQ(PayloadOf(*got), payload);
}

TEST(Device, PairExchangesPacketsBothWaysInOrder) {
  TestPair pair(4);
  pair.SendAtoB("first");
  ExpectDelivered(*pair.tun_b, "first");
  pair.SendBtoA("reply");
  ExpectDelivered(*pair.tun_a, "reply");
  // Many packets through four workers still arrive in order.
  for (int i = 0; i < 500; ++i) pair.SendAtoB(fmt::format("a{}", i));
  for (int i = 0; i < 500; ++i) pair.SendBtoA(fmt::format("b{}", i));
  for (int i = 0; i < 500; ++i) ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, fmt::format("a{}", i)));
  for (int i = 0; i < 500; ++i) ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_a, fmt::format("b{}", i)));
  EXPECT_NE(TestPair::PeerValue(*pair.a, "last_handshake_time_sec"), "0");
  EXPECT_NE(TestPair::PeerValue(*pair.b, "last_handshake_time_sec"), "0");
  EXPECT_EQ(TestPair::PeerValue(*pair.b, "endpoint"), "a:1");  // learnt from A's packets
  EXPECT_NE(TestPair::PeerValue(*pair.a, "rx_bytes"), "0");
  EXPECT_NE(TestPair::PeerValue(*pair.a, "tx_bytes"), "0");
}

TEST(Device, PacketFromOutsideAllowedIPsIsDropped) {
  TestPair pair;
  pair.SendAtoB("hello");
  ExpectDelivered(*pair.tun_b, "hello");
  // A sends with a source B does not allow for A; A routes by destination.
  pair.tun_a->InjectOutbound(testutil::Ipv4Packet({10, 9, 9, 9}, {10, 0, 0, 2}, "spoofed"));
  pair.SendAtoB("after");
  ExpectDelivered(*pair.tun_b, "after");
  EXPECT_EQ(pair.b->Stats().disallowed_source.load(), 1u);
  // No peer covers this destination.
  pair.tun_a->InjectOutbound(testutil::Ipv4Packet({10, 0, 0, 1}, {192, 0, 2, 1}, "nowhere"));
  EXPECT_TRUE(Eventually([&] { return pair.a->Stats().no_route.load() == 1; }));
}

TEST(Device, RekeyAfterTimeKeepsTheSession) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  pair.SendAtoB("before");
  ExpectDelivered(*pair.tun_b, "before");
  const std::string first = TestPair::PeerValue(*pair.a, "last_handshake_time_sec");

  // Quiet for that long at once: stepping through it would let the timers
  // run ahead of packets still in flight on the data path.
  clock.Jump(kRekeyAfterTime + 1s);
  // The first packet after REKEY_AFTER_TIME still goes on the old session
  // and starts a new handshake; nothing is lost.
  pair.SendAtoB("during");
  ExpectDelivered(*pair.tun_b, "during");
  ASSERT_TRUE(Eventually([&] { return TestPair::PeerValue(*pair.a, "last_handshake_time_sec") != first; }));
  pair.SendAtoB("after");
  ExpectDelivered(*pair.tun_b, "after");

  // Past REJECT_AFTER_TIME of the first session, the new one carries on.
  clock.Jump(kRejectAfterTime - kRekeyAfterTime);
  for (int i = 0; i < 20; ++i) pair.SendAtoB(fmt::format("late{}", i));
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, fmt::format("late{}", i)));
  pair.SendBtoA("back");
  ExpectDelivered(*pair.tun_a, "back");
}

TEST(Device, ExpiredSessionIsRenewedByANewHandshake) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  // Quiet for longer than REJECT_AFTER_TIME: the next packet must wait for
  // a fresh handshake, and then arrive.
  clock.Advance(kRejectAfterTime + 1s);
  pair.SendAtoB("two");
  // Both sides may start a handshake at once (B's keepalive finds its
  // session expired too); the crossing initiations are resolved by the
  // retransmit timer, as on a real network.
  // Small steps let the timers' jitter separate the two retries.
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 300 && !(got = pair.tun_b->TakeInbound(10ms)); ++i) clock.Advance(100ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(PayloadOf(*got), "two");
}

TEST(Device, ReplayedTruncatedAndForgedMessagesAreDroppedAndCounted) {
  TestPair pair;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> captured;
  pair.net->SetFilter([&](const std::string&, const std::string& to, std::vector<uint8_t>& p) {
    if (to == "b:2" && p.size() > 32 && p[0] == kMessageTransportType) {
      std::lock_guard lock(mu);
      captured.push_back(p);
    }
    return true;
  });
  pair.SendAtoB("genuine");
  ExpectDelivered(*pair.tun_b, "genuine");
  std::vector<uint8_t> msg;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(captured.empty());
    msg = captured.back();
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    const std::atomic<uint64_t>& counter;
  };
  auto flipped = msg;
  flipped.back() ^= 0x80;
  auto wrong_index = msg;
  wrong_index[4] ^= 0xff;
  const DeviceStats& s = pair.b->Stats();
  Case cases[] = {
      {"replayed", msg, s.replayed},
      {"truncated", std::vector<uint8_t>(msg.begin(), msg.begin() + 20), s.truncated},
      {"wrong tag", flipped, s.auth_failed},
      {"unknown session", wrong_index, s.unknown_index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = c.counter.load();
    ASSERT_TRUE(pair.net->Inject("a:1", "b:2", c.packet));
    EXPECT_TRUE(Eventually([&] { return c.counter.load() == before + 1; }));
  }
  EXPECT_EQ(pair.tun_b->InboundCount(), 0u);
  // The session is unharmed.
  pair.SendAtoB("still");
  ExpectDelivered(*pair.tun_b, "still");
}

TEST(Device, HandshakeFloodTriggersCookieReplies) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  auto attacker = pair.net->NewBind("x");
  auto opened = attacker->Open(9);
  ASSERT_TRUE(opened);
  // Initiations from a key B does not know, with a valid mac1 (anyone who
  // knows B's public key can make those): cheap to send, costly to answer.
  StaticIdentity evil;
  evil.private_key = GeneratePrivateKey();
  evil.public_key = PublicKeyOf(evil.private_key);
  evil.present = true;
  Handshake hs;
  hs.remote_static = PublicKeyOf(pair.key_b);
  ASSERT_TRUE(SharedSecret(hs.precomputed_static_static, evil.private_key, hs.remote_static));
  CookieGenerator gen;
  gen.Init(hs.remote_static);
  std::array<uint8_t, kMessageInitiationSize> m;
  ASSERT_TRUE(CreateInitiation(evil, hs, 42, core::WallNow(), m));
  gen.AddMacs(m);
  for (int i = 0; i < 2000; ++i) pair.net->Inject("x:9", "b:2", {m.begin(), m.end()});

  ASSERT_TRUE(Eventually([&] { return pair.b->Stats().cookie_replies_sent.load() > 0; }));
  // The replies arrive at the sender and carry a cookie for it.
  std::array<uint8_t, 256> buf;
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1];
  EndpointPtr eps[1];
  auto n = opened->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(n && *n == 1);
  EXPECT_EQ(buf[0], kMessageCookieReplyType);
  EXPECT_EQ(sizes[0], kMessageCookieReplySize);
  EXPECT_EQ(ReadLE32(buf.data() + msg::kCookieReceiver), 42u);
  EXPECT_TRUE(gen.ConsumeReply(std::span<const uint8_t, kMessageCookieReplySize>(buf.data(), kMessageCookieReplySize)));
  (void)attacker->Close();
  // Let B work through its backlog (the reply count stops moving), so the
  // real peer's message is not dropped from a full queue.
  for (uint64_t last = 0; last != pair.b->Stats().cookie_replies_sent.load();) {
    last = pair.b->Stats().cookie_replies_sent.load();
    std::this_thread::sleep_for(50ms);
  }

  // The real peer's initiation during the flood is answered with a cookie
  // too; its retry carries mac2 and gets through.
  pair.SendAtoB("legit");
  ASSERT_TRUE(Eventually([&] { return pair.a->Stats().cookie_replies_received.load() > 0; }));
  EXPECT_FALSE(pair.tun_b->TakeInbound(100ms).has_value());
  clock.Advance(kRekeyTimeout + 1s);
  ExpectDelivered(*pair.tun_b, "legit");
}

TEST(Device, PeerRemovedAndReAddedLive) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  const std::string a_pub = KeyToHex(PublicKeyOf(pair.key_a));
  ASSERT_TRUE(pair.b->IpcSet(fmt::format("public_key={}\nremove=true\n", a_pub)));
  EXPECT_EQ(pair.b->IpcGet()->find("public_key="), std::string::npos);
  pair.SendAtoB("lost");
  EXPECT_FALSE(pair.tun_b->TakeInbound(300ms).has_value());

  ASSERT_TRUE(pair.b->IpcSet(pair.PeerAOnB()));
  // A's session is gone on B; A notices (no reply) and re-handshakes. Move
  // the clock past the new-handshake timer instead of waiting 15 s.
  for (int i = 0; i < 10 && pair.tun_b->InboundCount() == 0; ++i) {
    clock.Advance(kKeepaliveTimeout + kRekeyTimeout + 1s);
    pair.SendAtoB(fmt::format("again{}", i));
    std::this_thread::sleep_for(100ms);
  }
  auto got = pair.tun_b->TakeInbound(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(PayloadOf(*got).substr(0, 5), "again");
}

// Traffic in both directions while A's peer is removed and re-added over
// and over: nothing crashes or leaks (run under the sanitizers), and the
// tunnel works afterwards.
TEST(Device, PeersChangeLiveUnderTraffic) {
  TestPair pair(4);
  pair.SendAtoB("warm");
  ExpectDelivered(*pair.tun_b, "warm");
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    for (int i = 0; !stop.load() && i < 5000; ++i) {
      pair.SendAtoB("x");
      pair.SendBtoA("y");
      if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  const std::string b_pub = KeyToHex(PublicKeyOf(pair.key_b));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pair.a->IpcSet(fmt::format("public_key={}\nremove=true\n", b_pub)));
    ASSERT_TRUE(pair.a->IpcSet(pair.PeerBOnA()));
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  traffic.join();
  // Let the backlog drain.
  while (pair.tun_b->TakeInbound(300ms)) {
  }
  pair.SendAtoB("final");
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 50 && (!got || PayloadOf(*got) != "final"); ++i) got = pair.tun_b->TakeInbound(200ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(PayloadOf(*got), "final");
}

// Counts the messages of one kind from A to B that pass the network.
struct MessageCounter {
  std::atomic<int> initiations{0}, keepalives{0};
  explicit MessageCounter(MemoryNetwork& net) {
    net.SetFilter([this](const std::string& from, const std::string&, std::vector<uint8_t>& p) {
      if (from == "a:1" && p[0] == kMessageInitiationType) ++initiations;
      if (from == "a:1" && p[0] == kMessageTransportType && p.size() == kMessageKeepaliveSize) ++keepalives;
      return true;
    });
  }
};

// Steps a fake clock, giving the timer task a moment after each step.
void Step(core::FakeClock& clock, std::chrono::milliseconds total, std::chrono::milliseconds step = 250ms) {
  for (auto t = 0ms; t < total; t += step) {
    clock.Advance(step);
    std::this_thread::sleep_for(2ms);
  }
}

TEST(Device, HandshakeRetriesGiveUpAfterRekeyAttemptTime) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  MessageCounter count(*pair.net);
  ASSERT_TRUE(pair.b->Down());  // nobody answers
  pair.SendAtoB("unanswered");
  ASSERT_TRUE(Eventually([&] { return count.initiations.load() == 1; }));
  // Retries every REKEY_TIMEOUT (plus jitter) for REKEY_ATTEMPT_TIME, then
  // silence: the first attempt and 19 retries.
  Step(clock, kRekeyAttemptTime + 30s);
  Step(clock, 60s, 1s);
  EXPECT_EQ(count.initiations.load(), 2 + static_cast<int>(kMaxTimerHandshakes));
}

TEST(Device, PersistentKeepaliveAndPassiveKeepalive) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  MessageCounter count(*pair.net);
  const std::string b_pub = KeyToHex(PublicKeyOf(pair.key_b));
  // B sent nothing back: A sends no passive keepalive (it received no data).
  Step(clock, kKeepaliveTimeout + 1s);
  EXPECT_EQ(count.keepalives.load(), 0);
  ASSERT_TRUE(pair.a->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", b_pub)));
  ASSERT_TRUE(Eventually([&] { return count.keepalives.load() == 1; }));  // the first goes out at once
  Step(clock, 26s);
  EXPECT_TRUE(Eventually([&] { return count.keepalives.load() == 2; }));
  Step(clock, 26s);
  EXPECT_TRUE(Eventually([&] { return count.keepalives.load() == 3; }));

  // Passive keepalive: data from B is answered with a keepalive after
  // KEEPALIVE_TIMEOUT when A has nothing to send.
  ASSERT_TRUE(pair.a->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=0\n", b_pub)));
  const int before = count.keepalives.load();
  pair.SendBtoA("data");
  ExpectDelivered(*pair.tun_a, "data");
  Step(clock, kKeepaliveTimeout + 1s);
  EXPECT_TRUE(Eventually([&] { return count.keepalives.load() == before + 1; }));
}

TEST(Device, DownForgetsSessionsAndUpRestores) {
  TestPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  ASSERT_TRUE(pair.a->Down());
  pair.SendAtoB("dropped");
  EXPECT_FALSE(pair.tun_b->TakeInbound(200ms).has_value());
  ASSERT_TRUE(pair.a->Up());
  pair.SendAtoB("two");
  ExpectDelivered(*pair.tun_b, "two");
}

TEST(Device, FollowsTheTunDevicesMTUChanges) {
  TestPair pair;
  EXPECT_EQ(pair.a->MTU(), 1420);
  pair.tun_a->SetMTU(1280);
  EXPECT_TRUE(Eventually([&] { return pair.a->MTU() == 1280; }));
  pair.SendAtoB("after");
  ExpectDelivered(*pair.tun_b, "after");
}

TEST(Device, ClosesItselfWhenItsTunDeviceFails) {
  TestPair pair;
  EXPECT_FALSE(pair.a->Done().Done());
  (void)pair.tun_a->Close();
  EXPECT_TRUE(Eventually([&] { return pair.a->Done().Done(); }));
}

}  // namespace
}  // namespace zanthera::platform::wireguard

#include "platform/wireguard/device.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/wireguard/offload.h"
#include "platform/wireguard/peer.h"
#include "platform/wireguard/testing/memory_network.h"
#include "platform/wireguard/testing/packets_test.h"
#include "platform/wireguard/testing/test_pair.h"
#include "platform/wireguard/uapi.h"
#include "testing/support/wait.h"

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

// A memory bind that is refused every mark, as the kernel refuses SO_MARK
// to a process without the right to set it.
class MarkRefusingBind final : public Bind {
 public:
  explicit MarkRefusingBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}
  core::Result<BindOpen> Open(uint16_t port) override {
    ++opens;
    return inner_->Open(port);
  }
  core::Result<void> Close() override { return inner_->Close(); }
  core::Result<void> SetMark(uint32_t) override { return core::Fail(core::ErrnoErr(EPERM, "setsockopt SO_MARK")); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    return inner_->Send(bufs, ep);
  }
  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  int opens = 0;

 private:
  std::shared_ptr<Bind> inner_;
};

// Every way a mark reaches the bind reports the refusal: bringing the device
// up, reopening its bind, and the control protocol's fwmark while up.
TEST(Device, ARefusedMarkIsReportedWhereverItIsApplied) {
  const std::string refused = "setsockopt SO_MARK: operation not permitted";
  auto net = MemoryNetwork::Create();
  auto bind = std::make_shared<MarkRefusingBind>(net->NewBind("a"));
  auto dev = Device::Create(std::make_shared<MemoryTun>("t", 1420), bind, Logger{});

  ASSERT_TRUE(dev->Up());
  auto set = dev->IpcSet("fwmark=7\n");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "failed to update fwmark: " + refused);
  EXPECT_EQ(IpcErrorCode(set.error()), EADDRINUSE);

  // The mark stays configured, so the reopen applies it again and fails:
  // the device is down with its transport closed until a later try.
  auto update = dev->BindUpdate();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), "set mark: " + refused);
  EXPECT_EQ(dev->IpcReply("get=1").find("listen_port="), std::string::npos);

  ASSERT_TRUE(dev->Down());
  const int opens = bind->opens;
  auto up = dev->Up();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "set mark: " + refused);
  EXPECT_EQ(bind->opens, opens + 1);
  dev->Close();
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

// Two peers send to B at once, so B's receive batches mix their messages:
// each peer's packets go into its own queue, in the order they came, and
// every one arrives.
TEST(Device, InterleavedPeersEachKeepTheirOrder) {
  TestPair pair(4);
  auto tun_c = std::make_shared<MemoryTun>("c", 1420);
  auto c = Device::Create(tun_c, pair.net->NewBind("c"), Logger{}, {.workers = 4});
  const Key key_c = GeneratePrivateKey();
  ASSERT_TRUE(
      c->IpcSet(fmt::format("private_key={}\nlisten_port=3\npublic_key={}\nendpoint=b:2\nallowed_ip=10.0.0.2/32\n",
                            KeyToHex(key_c), KeyToHex(PublicKeyOf(pair.key_b)))));
  ASSERT_TRUE(pair.b->IpcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.3/32\n", KeyToHex(PublicKeyOf(key_c)))));
  ASSERT_TRUE(c->Up());
  auto send_from_c = [&](std::string_view payload) {
    tun_c->InjectOutbound(testutil::Ipv4Packet({10, 0, 0, 3}, {10, 0, 0, 2}, payload));
  };
  pair.SendAtoB("warm");
  send_from_c("warm");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pair.tun_b->TakeInbound(5s).has_value());

  constexpr int kEach = 400;
  // Owners: this test; joined below.
  std::thread from_a([&] {
    for (int i = 0; i < kEach; ++i) pair.SendAtoB(fmt::format("a{}", i));
  });
  std::thread from_c([&] {
    for (int i = 0; i < kEach; ++i) send_from_c(fmt::format("c{}", i));
  });
  from_a.join();
  from_c.join();
  int next_a = 0, next_c = 0;
  while (next_a < kEach || next_c < kEach) {
    auto got = pair.tun_b->TakeInbound(10s);
    ASSERT_TRUE(got.has_value()) << "missing: a from " << next_a << ", c from " << next_c;
    const std::string payload = PayloadOf(*got);
    int& next = payload[0] == 'a' ? next_a : next_c;
    ASSERT_EQ(payload, fmt::format("{}{}", payload[0], next));
    ++next;
  }
  EXPECT_EQ(pair.b->Stats().inbound_queue_full.load(), 0u);
  c->Close();
}

// A host slow to take packets (the TUN write stalls) while a burst of
// three queues' worth arrives: the write lane fills, then the peer's queue,
// then the receiver waits for room (well within its bound), so nothing is
// dropped, and all of it arrives in order once the host takes packets again.
TEST(Device, ABurstPastTheQueueWaitsWhileTheTunWriteStalls) {
  TestPair pair(4);
  const size_t cap = pair.b->PeerQueueSize();
  const size_t burst = 3 * cap;
  pair.SendAtoB("first");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "first"));
  auto peer_a = pair.b->LookupPeer(PublicKeyOf(pair.key_a));
  ASSERT_NE(peer_a, nullptr);

  pair.tun_b->HoldWrites(true);
  for (size_t i = 0; i < burst; ++i) pair.SendAtoB(fmt::format("p{}", i));
  const DeviceStats& a = pair.a->Stats();
  const DeviceStats& b = pair.b->Stats();
  // A full write lane and a full queue behind it: more than one queue holds,
  // so the producers are being held back.
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer_a->InboundBacklog() + pair.tun_b->HeldPackets() >= 2 * cap; }))
      << peer_a->InboundBacklog() + pair.tun_b->HeldPackets() << " waiting of " << burst;
  pair.tun_b->HoldWrites(false);
  for (size_t i = 0; i < burst; ++i) ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, fmt::format("p{}", i)));
  EXPECT_EQ(b.inbound_queue_full.load(), 0u);
  EXPECT_EQ(a.outbound_queue_full.load(), 0u);
  EXPECT_GT(b.inbound_queue_waits.load(), 0u) << "the burst never filled a queue";
  const std::string line = " " + pair.b->StatsLine() + " ";
  EXPECT_NE(line.find(fmt::format(" inbound_queue_waits={} ", b.inbound_queue_waits.load())), std::string::npos)
      << line;
}

// A UDP packet from port `sport` to `dport` whose payload is `payload`.
std::vector<uint8_t> UdpPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t sport, uint16_t dport,
                               std::string_view payload) {
  std::string udp(8, '\0');
  udp[0] = static_cast<char>(sport >> 8);
  udp[1] = static_cast<char>(sport);
  udp[2] = static_cast<char>(dport >> 8);
  udp[3] = static_cast<char>(dport);
  const size_t len = 8 + payload.size();
  udp[4] = static_cast<char>(len >> 8);
  udp[5] = static_cast<char>(len);
  return testutil::Ipv4Packet(src, dst, udp + std::string(payload), 17);
}

// Many flows each way at once through devices that spread a peer's flows
// over parallel lanes (sealing, sending, opening, writing): every numbered
// datagram arrives, each flow's in order, and nothing is dropped.
TEST(Device, ParallelLanesKeepEachFlowsOrderAndLoseNothing) {
  constexpr int kWorkers = 8;
  constexpr int kFlows = 48, kEach = 150;
  TestPair pair(kWorkers);
  ASSERT_GT(pair.a->PeerLanes(), 1u);
  pair.SendAtoB("warm");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "warm"));
  pair.SendBtoA("warm");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_a, "warm"));

  auto packet = [](bool a_to_b, int flow, int seq) {
    const std::array<uint8_t, 4> a{10, 0, 0, 1}, b{10, 0, 0, 2};
    return UdpPacket(a_to_b ? a : b, a_to_b ? b : a, static_cast<uint16_t>(20000 + flow), 53,
                     fmt::format("{} {}", flow, seq));
  };
  // The flows really spread: they fall into several lanes.
  std::set<size_t> lanes;
  for (int f = 0; f < kFlows; ++f) lanes.insert(FlowHash(packet(true, f, 0)) % pair.a->PeerLanes());
  ASSERT_GT(lanes.size(), 1u);

  // Owners: this test; joined below. Flows interleave packet by packet.
  auto inject = [&](bool a_to_b) {
    MemoryTun& tun = a_to_b ? *pair.tun_a : *pair.tun_b;
    for (int seq = 0; seq < kEach; ++seq)
      for (int f = 0; f < kFlows; ++f) tun.InjectOutbound(packet(a_to_b, f, seq));
  };
  std::thread to_b(inject, true), to_a(inject, false);
  to_b.join();
  to_a.join();
  for (MemoryTun* tun : {pair.tun_b.get(), pair.tun_a.get()}) {
    SCOPED_TRACE(tun->Name());
    std::vector<int> next(kFlows, 0);
    for (int n = 0; n < kFlows * kEach; ++n) {
      auto got = tun->TakeInbound(10s);
      ASSERT_TRUE(got.has_value()) << n << " of " << kFlows * kEach << " arrived";
      ASSERT_GE(got->size(), 28u);
      int flow = -1, seq = -1;
      ASSERT_EQ(std::sscanf(std::string(got->begin() + 28, got->end()).c_str(), "%d %d", &flow, &seq), 2);
      ASSERT_TRUE(flow >= 0 && flow < kFlows) << flow;
      ASSERT_EQ(seq, next[flow]) << "flow " << flow << " out of order";
      ++next[flow];
    }
  }
  for (Device* d : {pair.a.get(), pair.b.get()}) {
    EXPECT_EQ(d->Stats().inbound_queue_full.load(), 0u);
    EXPECT_EQ(d->Stats().outbound_queue_full.load(), 0u);
    EXPECT_EQ(d->Stats().replayed.load(), 0u);
  }
}

// A quiet flow and busy flows from A to B, the busy ones all in other lanes
// than the quiet one's; the quiet flow's first message is held in its send
// (its lane's flusher waits with it) for `hold`, or, with `until_ahead`, only
// until the busy flows have carried numbers a replay window and more past it.
struct HeldLane {
  static constexpr int kBusy = 12, kQuiet = 5;
  explicit HeldLane(int each) : kEach(each) {}
  const int kEach;  // packets of each busy flow
  TestPair pair{4};
  std::atomic<bool> held{false};

  void Run(std::chrono::milliseconds hold, bool until_ahead) {
    const size_t lanes = pair.a->PeerLanes();
    ASSERT_GT(lanes, 1u);
    pair.SendAtoB("warm");
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "warm"));
    const size_t quiet_lane = FlowHash(Packet(0, 0)) % lanes;
    std::vector<int> busy;
    for (int f = 1; busy.size() < kBusy; ++f)
      if (FlowHash(Packet(f, 0)) % lanes != quiet_lane) busy.push_back(f);
    // The quiet flow's first message, known by its size.
    const size_t quiet_size = (Packet(0, 0, kPad).size() + 15) / 16 * 16 + kMessageTransportHeaderSize + kAuthTagSize;
    pair.net->SetFilter(
        [&, quiet_size, hold, until_ahead](const std::string& from, const std::string&, std::vector<uint8_t>& m) {
          if (from.rfind("a", 0) != 0 || m.size() < 32 || m[0] != 4) return true;
          uint64_t counter = 0;
          for (int i = 7; i >= 0; --i) counter = counter << 8 | m[8 + i];
          for (uint64_t seen = newest_.load(); counter > seen && !newest_.compare_exchange_weak(seen, counter);) {
          }
          if (m.size() != quiet_size || held.exchange(true)) {
            if (recording_.load()) {
              std::lock_guard lock(sent_mu_);
              sent_.push_back(std::chrono::steady_clock::now());
            }
            return true;
          }
          const auto end = std::chrono::steady_clock::now() + hold;
          while (!(until_ahead && newest_.load() >= counter + ReplayFilter::kWindowSize + 2000) &&
                 std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
          return true;
        });
    pair.tun_a->InjectOutbound(Packet(0, 0, kPad));
    for (int seq = 0; seq < kEach; ++seq)
      for (int f : busy) pair.tun_a->InjectOutbound(Packet(f, seq));
    for (int seq = 1; seq < kQuiet; ++seq) pair.tun_a->InjectOutbound(Packet(0, seq));
  }

  // The pauses of at least `d` between messages A sent, other than the held
  // one, up to now; later messages are not counted.
  size_t PausesSoFar(std::chrono::steady_clock::duration d) {
    recording_ = false;
    std::lock_guard lock(sent_mu_);
    std::sort(sent_.begin(), sent_.end());
    size_t n = 0;
    for (size_t i = 1; i < sent_.size(); ++i) n += sent_[i] - sent_[i - 1] >= d;
    return n;
  }

  // Takes what B wrote, expecting `want` packets, each flow's in order.
  void ExpectInOrder(int want) {
    std::map<int, int> next;
    for (int n = 0; n < want; ++n) {
      auto got = pair.tun_b->TakeInbound(10s);
      ASSERT_TRUE(got.has_value()) << n << " of " << want << " arrived, " << pair.b->Stats().replayed.load()
                                   << " refused as replayed";
      int flow = -1, seq = -1;
      ASSERT_EQ(std::sscanf(std::string(got->begin() + 28, got->end()).c_str(), "%d %d", &flow, &seq), 2);
      ASSERT_EQ(seq, next[flow]) << "flow " << flow << " out of order";
      ++next[flow];
    }
  }

 private:
  static constexpr size_t kPad = 700;
  static std::vector<uint8_t> Packet(int flow, int seq, size_t pad = 0) {
    return UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, static_cast<uint16_t>(30000 + flow), 53,
                     fmt::format("{} {}{}", flow, seq, std::string(pad, ' ')));
  }
  std::atomic<uint64_t> newest_{0};
  std::atomic<bool> recording_{true};
  std::mutex sent_mu_;
  std::vector<std::chrono::steady_clock::time_point> sent_;  // guarded by sent_mu_
};

// One lane's send held up while the peer's other flows go on: the other
// lanes may run ahead only as far as the receiver's replay window reaches,
// so once the held send goes the lane's packet is taken, not refused as too
// old; every datagram arrives, each flow's in order. (The hold ends before
// a producer would take the lane for gone.)
TEST(Device, ALaneHeldUpKeepsTheOthersWithinTheReplayWindow) {
  // The busy flows carry more than a window.
  HeldLane t(2500);
  ASSERT_GT(uint64_t{HeldLane::kBusy} * t.kEach, ReplayFilter::kWindowSize + 2000);
  ASSERT_NO_FATAL_FAILURE(t.Run(600ms, true));
  ASSERT_NO_FATAL_FAILURE(t.ExpectInOrder(HeldLane::kBusy * t.kEach + HeldLane::kQuiet));
  EXPECT_TRUE(t.held.load()) << "the quiet flow's message was never seen";
  EXPECT_EQ(t.pair.b->Stats().replayed.load(), 0u);
}

// A lane held past the bound a producer waits is taken for gone once: the
// other flows then go on without waiting for it again, and all of them
// arrive while it is still held.
TEST(Device, ALaneHeldPastTheBoundHoldsTheOthersBackOnce) {
  // The busy flows carry more than the spread a lane may lag.
  HeldLane t(1500);
  ASSERT_GT(uint64_t{HeldLane::kBusy} * t.kEach, 2 * kMaxNonceSpread);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(t.Run(5 * kQueueWaitLimit, false));
  ASSERT_NO_FATAL_FAILURE(t.ExpectInOrder(HeldLane::kBusy * t.kEach));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * kQueueWaitLimit) << "the busy flows waited for the held lane";
  EXPECT_TRUE(t.held.load());
  // One wait of the bound: the others sent nothing for that long once. (The
  // wait counter also counts the short waits for room a busy machine makes.)
  EXPECT_EQ(t.PausesSoFar(std::chrono::milliseconds(kQueueWaitLimit) * 9 / 10), 1u)
      << "the busy flows waited for the held lane again";
}

// A worker that opens the first packet of a peer's new session sends what
// waits for the peer from inside the inbound flush. Here the TUN reader holds
// the staging lock while it waits for a lane only that worker would flush:
// in the spread wait, or for room in a full lane. The worker must leave its
// send to the reader instead of waiting for the lock: nothing stalls for the
// wait's bound, nothing is dropped, each flow keeps its order, and what the
// old session could not number leaves on the new one.
//
// A has one worker, so the order of its work is fixed: the worker is held in
// a TUN write while the first packet of B's new session (B's keepalive) and
// then A's packets queue up behind it; the reader waits before it is let go.
struct ReaderWaitsForTheWorker {
  const char* name;
  bool one_flow;     // every packet in one lane: the reader waits for room; else for the spread
  bool session_end;  // the old session can number only half of the batch the reader waits with

  void Run() const {
    constexpr size_t kRead = kMaxBatchSize;
    // Frozen protocol time: no timer fires and A starts no handshake of its own.
    core::FakeClock clock(core::WallNow());
    TestPair pair(DeviceOptions{.workers = 1, .lanes = static_cast<int>(kMaxPeerLanes)}, kRead);
    const size_t lanes = pair.a->PeerLanes();
    ASSERT_EQ(lanes, kMaxPeerLanes);
    pair.SendAtoB("warm");  // A starts the first session
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "warm"));
    auto b_on_a = pair.a->LookupPeer(PublicKeyOf(pair.key_b));
    auto a_on_b = pair.b->LookupPeer(PublicKeyOf(pair.key_a));
    ASSERT_TRUE(b_on_a && a_on_b);
    const std::shared_ptr<Keypair> first = b_on_a->CurrentKeypair();
    ASSERT_TRUE(first);

    pair.tun_a->HoldWrites(true);
    pair.SendBtoA("held");
    ASSERT_TRUE(Eventually([&] { return pair.tun_a->HeldPackets() > 0; })) << "A's worker never wrote";
    // B starts a new session; A answers, and B's keepalive on it waits for
    // A's worker in A's inbound queue.
    a_on_b->SendHandshakeInitiation(false);
    ASSERT_TRUE(Eventually([&] { return b_on_a->InboundBacklog() > 0; })) << "B's keepalive never reached A";
    // A's receive task reads this in a later batch: once it is counted, the
    // keepalive is in the workers' queue.
    const uint64_t truncated = pair.a->Stats().truncated.load();
    ASSERT_TRUE(pair.net->Inject("x:9", "a:1", {0, 0}));
    ASSERT_TRUE(Eventually([&] { return pair.a->Stats().truncated.load() > truncated; }));

    // One flow per lane, or one flow. The reader reads whole batches and
    // waits with the last one: the first batch past the spread, or the
    // first that does not fit in the lane.
    auto packet = [](int flow, size_t seq) {
      return UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, static_cast<uint16_t>(40000 + flow), 53,
                       fmt::format("{} {}", flow, seq));
    };
    std::vector<int> flows;
    std::set<size_t> used;
    for (int f = 0; flows.size() < (one_flow ? 1 : lanes) && f < 10000; ++f)
      if (used.insert(FlowHash(packet(f, 0)) % lanes).second) flows.push_back(f);
    ASSERT_EQ(flows.size(), one_flow ? 1 : lanes);
    const size_t ahead = one_flow ? pair.a->PeerQueueSize() : kMaxNonceSpread;
    ASSERT_EQ(ahead % kRead, 0u);
    const size_t total = ahead + kRead;
    if (session_end) first->send_nonce.store(kRejectAfterMessages - ahead - kRead / 2);
    std::vector<std::vector<uint8_t>> flood;
    for (size_t i = 0; i < total; ++i) flood.push_back(packet(flows[i % flows.size()], i / flows.size()));
    const uint64_t waits = pair.a->Stats().outbound_queue_waits.load();
    ASSERT_TRUE(pair.tun_a->InjectOutboundBatch(std::move(flood)));
    ASSERT_TRUE(Eventually([&] { return pair.a->Stats().outbound_queue_waits.load() > waits; }))
        << "the reader never waited";

    const auto released = std::chrono::steady_clock::now();
    pair.tun_a->HoldWrites(false);
    auto got = pair.tun_b->TakeInbound(10s);
    ASSERT_TRUE(got.has_value()) << "nothing reached B";
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(kQueueWaitLimit) / 2)
        << "the worker waited for the reader as long as the reader waits";
    std::map<int, size_t> next;
    for (size_t n = 0; n < total; ++n) {
      if (n > 0) got = pair.tun_b->TakeInbound(5s);
      ASSERT_TRUE(got.has_value()) << n << " of " << total << " arrived";
      int flow = -1;
      size_t seq = 0;
      ASSERT_EQ(std::sscanf(std::string(got->begin() + 28, got->end()).c_str(), "%d %zu", &flow, &seq), 2);
      ASSERT_EQ(seq, next[flow]) << "flow " << flow << " out of order";
      ++next[flow];
    }
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_a, "held"));
    EXPECT_NE(b_on_a->CurrentKeypair(), first) << "A never took in B's new session";
    EXPECT_EQ(pair.a->StagedTotal().load(), 0u);
    EXPECT_EQ(pair.a->Stats().outbound_queue_full.load(), 0u);
    EXPECT_EQ(pair.b->Stats().replayed.load(), 0u);
  }
};

TEST(Device, AWorkerTakingInANewSessionNeverWaitsForTheReaderThatWaitsForIt) {
  const ReaderWaitsForTheWorker cases[] = {
      {"spread wait", false, false},
      {"room wait", true, false},
      {"spread wait at the old session's end", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.Run();
  }
}

// A burst past the queue while the TUN write stalls: what does not fit is
// dropped and counted, the statistics line says so, and the packets that
// fit are delivered once the write goes on.
TEST(Device, AnOverflowingQueueCountsItsDrops) {
  TestPair pair(1);
  const size_t burst = pair.b->PeerQueueSize() + 2000;
  pair.SendAtoB("first");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "first"));
  auto peer_a = pair.b->LookupPeer(PublicKeyOf(pair.key_a));
  ASSERT_NE(peer_a, nullptr);

  pair.tun_b->HoldWrites(true);
  for (size_t i = 0; i < burst; ++i) pair.SendAtoB(fmt::format("p{}", i));
  const DeviceStats& a = pair.a->Stats();
  const DeviceStats& b = pair.b->Stats();
  const auto dropped = [&] { return b.inbound_queue_full.load() + a.outbound_queue_full.load(); };
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return peer_a->InboundBacklog() + pair.tun_b->HeldPackets() + dropped() >= burst; }));
  EXPECT_GT(dropped(), 0u) << "a burst past the queue lost nothing";
  const std::string b_line = " " + pair.b->StatsLine() + " ";
  const std::string a_line = " " + pair.a->StatsLine() + " ";
  EXPECT_NE(b_line.find(fmt::format(" inbound_queue_full={} ", b.inbound_queue_full.load())), std::string::npos)
      << b_line;
  EXPECT_NE(a_line.find(fmt::format(" outbound_queue_full={} ", a.outbound_queue_full.load())), std::string::npos)
      << a_line;
  pair.tun_b->HoldWrites(false);
  const size_t kept = burst - dropped();
  EXPECT_TRUE(testsupport::WaitFor([&] { return pair.tun_b->InboundCount() >= kept; }))
      << pair.tun_b->InboundCount() << " of " << kept;
}

// A TUN device whose reader, once its read failed (the device closes it),
// is held until the test lets go: a task of the device still running after
// the close began.
class HeldReaderTun final : public Tun {
 public:
  HeldReaderTun() : inner_(std::make_shared<MemoryTun>("held", 1420)) {}
  core::Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    {
      std::lock_guard lock(mu_);
      reading_ = true;
      cv_.notify_all();
    }
    auto r = inner_->Read(bufs, sizes, offset);
    if (!r) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      returned_ = true;
    }
    return r;
  }
  core::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int File() const override { return -1; }
  int MTU() const override { return inner_->MTU(); }
  std::string Name() const override { return inner_->Name(); }
  TunEventQueue& Events() override { return inner_->Events(); }
  core::Result<void> Close() override { return inner_->Close(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

  bool WaitReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return reading_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  std::shared_ptr<MemoryTun> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false, held_ = false, released_ = false, returned_ = false;  // guarded by mu_
};

// Close from a second thread while another closes the device (as when the
// device closes itself after its interface went away) returns only once
// every task stopped: its owner may then take away what the tasks use.
TEST(Device, SecondCloseWaitsForTheTasksOfTheFirst) {
  auto tun = std::make_shared<HeldReaderTun>();
  auto net = MemoryNetwork::Create();
  auto dev = Device::Create(tun, net->NewBind("d"), Logger{}, {.workers = 1});
  // The reader waits in Read, so the close makes it fail.
  ASSERT_TRUE(tun->WaitReading());
  // Owner of both: this test; joined below.
  std::thread first([&] { dev->Close(); });
  if (!tun->WaitHeld()) {
    tun->Release();
    first.join();
    FAIL() << "the reader never saw the close";
  }
  std::atomic<bool> reader_was_done{false};
  std::thread second([&] {
    dev->Close();
    reader_was_done = tun->Returned();
  });
  // Time for a second Close that does not wait to come back early; one that
  // waits comes back only after the release, whatever the machine's load.
  std::this_thread::sleep_for(200ms);
  tun->Release();
  first.join();
  second.join();
  EXPECT_TRUE(reader_was_done.load()) << "Close returned while a task of the device still ran";
}

// Peers that have traffic but no session hold their packets while they try
// to handshake. However many there are, they must not take the buffers the
// shared readers need: a working peer keeps passing packets both ways.
TEST(Device, PeersWithoutSessionsDoNotStallAWorkingPeer) {
  TestPair pair;
  pair.SendAtoB("warm");
  ExpectDelivered(*pair.tun_b, "warm");
  constexpr int kDeadPeers = 200, kPacketsEach = 300;
  std::string config;
  for (int i = 0; i < kDeadPeers; ++i)
    config += fmt::format("public_key={}\nendpoint=nowhere:{}\nallowed_ip=10.1.{}.{}/32\n",
                          KeyToHex(PublicKeyOf(GeneratePrivateKey())), i + 1, i / 250, i % 250 + 1);
  ASSERT_TRUE(pair.a->IpcSet(config));
  for (int n = 0; n < kPacketsEach; ++n)
    for (int i = 0; i < kDeadPeers; ++i)
      pair.tun_a->InjectOutbound(testutil::Ipv4Packet(
          {10, 0, 0, 1}, {10, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)}, "flood"));
  pair.SendAtoB("through");
  // Behind the whole flood in the reader's queue: a generous bound for slow
  // (sanitized) builds; a stall never delivers it.
  auto through = pair.tun_b->TakeInbound(60s);
  ASSERT_TRUE(through.has_value()) << "the working peer stalled";
  EXPECT_EQ(PayloadOf(*through), "through");
  pair.SendBtoA("back");
  ExpectDelivered(*pair.tun_a, "back");
  EXPECT_LE(pair.a->StagedTotal().load(), kMaxStagedTotal);
  EXPECT_GE(pair.a->Stats().staged_dropped.load(), static_cast<uint64_t>(kDeadPeers) * kPacketsEach - kMaxStagedTotal);
}

// A worker that flushes a peer's queue sends for it and may block there (a
// full socket buffer, a slow route). Meanwhile it does no crypto work, so
// another peer's packets must wake a worker that can: they are not held up
// behind the blocked send.
TEST(Device, ABlockedSendToOnePeerDoesNotHoldUpAnother) {
  TestPair pair(2);
  auto tun_c = std::make_shared<MemoryTun>("c", 1420);
  auto c = Device::Create(tun_c, pair.net->NewBind("c"), Logger{}, {.workers = 2});
  const Key key_c = GeneratePrivateKey();
  ASSERT_TRUE(c->IpcSet(fmt::format("private_key={}\nlisten_port=3\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                                    KeyToHex(key_c), KeyToHex(PublicKeyOf(pair.key_a)))));
  ASSERT_TRUE(c->Up());
  ASSERT_TRUE(pair.a->IpcSet(
      fmt::format("public_key={}\nendpoint=c:3\nallowed_ip=10.0.0.3/32\n", KeyToHex(PublicKeyOf(key_c)))));
  auto send_to_c = [&](std::string_view payload) {
    pair.tun_a->InjectOutbound(testutil::Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 3}, payload));
  };
  send_to_c("warm");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*tun_c, "warm"));
  pair.SendAtoB("warm");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "warm"));

  // Sends to C block until released.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true, blocked = false;
  pair.net->SetFilter([&](const std::string&, const std::string& to, std::vector<uint8_t>&) {
    if (to != "c:3") return true;
    std::unique_lock lock(mu);
    blocked = hold;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return true;
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  };
  send_to_c("held");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked; })) << "the send to C never started";
  }
  // The other worker has gone to sleep by now, as workers do when idle.
  std::this_thread::sleep_for(50ms);
  pair.SendAtoB("through");
  auto through = pair.tun_b->TakeInbound(10s);
  release();
  ASSERT_TRUE(through.has_value()) << "B's packet waited behind the send blocked for C";
  EXPECT_EQ(PayloadOf(*through), "through");
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*tun_c, "held"));
  pair.net->SetFilter(nullptr);
  c->Close();
}

// An opened packet goes to the TUN device marked as checksum-verified only
// when its own TCP or UDP checksum is right on the bytes written: the mark
// lets the write merge it without checking again, so a wrong mark would
// hand the host a corrupted segment under a checksum of the kernel's
// making. Payload sizes vary the padding the sender adds behind the packet.
TEST(Device, OpenedPacketsAreMarkedVerifiedOnlyWhenTheirChecksumIsRight) {
  namespace tp = testpkt;
  tp::Flow tcp;
  tcp.src = "10.0.0.1";
  tcp.dst = "10.0.0.2";
  tp::Flow udp = tcp;
  udp.proto = 17;
  auto flipped = [](std::vector<uint8_t> p, size_t at) {
    p[at] ^= 0x20;
    return p;
  };
  auto with_udp_checksum = [](std::vector<uint8_t> p, uint16_t c) {
    tp::Put16(p.data() + 20 + 6, c);
    return p;
  };
  auto fragment = [](std::vector<uint8_t> p) {
    tp::Put16(p.data() + 6, 0x2000);  // more fragments follow
    tp::Put16(p.data() + 10, 0);
    tp::Put16(p.data() + 10, static_cast<uint16_t>(~tp::SlowFold(tp::SlowSum(p.data(), 20))));
    return p;
  };
  auto icmp = [](std::vector<uint8_t> p) {
    p[9] = 1;
    tp::Put16(p.data() + 10, 0);
    tp::Put16(p.data() + 10, static_cast<uint16_t>(~tp::SlowFold(tp::SlowSum(p.data(), 20))));
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    size_t trailing;  // bytes sent behind the IP packet, not part of it
    bool verified;
  } cases[] = {
      {"TCP, no payload", tp::Build(tcp, {}), 0, true},
      {"TCP, 1 byte", tp::Build(tcp, tp::Pattern(0, 1)), 0, true},
      {"TCP, 15 bytes", tp::Build(tcp, tp::Pattern(0, 15)), 0, true},
      {"TCP, 16 bytes", tp::Build(tcp, tp::Pattern(0, 16)), 0, true},
      {"TCP, 1379 bytes", tp::Build(tcp, tp::Pattern(0, 1379)), 0, true},
      {"TCP, a payload byte flipped", flipped(tp::Build(tcp, tp::Pattern(0, 500)), 40 + 250), 0, false},
      {"TCP, its last byte flipped", flipped(tp::Build(tcp, tp::Pattern(0, 501)), 40 + 500), 0, false},
      {"TCP, a port flipped", flipped(tp::Build(tcp, tp::Pattern(0, 100)), 21), 0, false},
      {"TCP with bytes behind it", tp::Build(tcp, tp::Pattern(0, 200)), 7, true},
      {"UDP", tp::Build(udp, tp::Pattern(0, 333)), 0, true},
      {"UDP without a checksum", with_udp_checksum(tp::Build(udp, tp::Pattern(0, 64)), 0), 0, true},
      {"UDP, a payload byte flipped", flipped(tp::Build(udp, tp::Pattern(0, 64)), 28 + 3), 0, false},
      {"UDP with 16 bytes behind it", tp::Build(udp, tp::Pattern(0, 90)), 16, true},
      {"a fragment", fragment(tp::Build(udp, tp::Pattern(0, 64))), 0, false},
      {"ICMP", icmp(tp::Build(udp, tp::Pattern(0, 64))), 0, false},
  };
  TestPair pair(4);
  pair.SendAtoB("first");
  ExpectDelivered(*pair.tun_b, "first");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sent = c.packet;
    for (size_t i = 0; i < c.trailing; ++i) sent.push_back(static_cast<uint8_t>(0x5a + i));
    ASSERT_TRUE(pair.tun_a->InjectOutbound(sent));
    auto got = pair.tun_b->TakeDelivered(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->packet, c.packet);  // what is written is the IP packet alone
    EXPECT_EQ(got->verified, c.verified);
  }
}

// A TUN device with offloads hands the reader super-packets; the reader
// cuts them up and leaves each segment's TCP/UDP checksum to the crypto
// worker that seals it. What B writes must be the wire packets, every
// checksum right, however the payload falls into segments.
TEST(Device, SegmentsOfSuperPacketsArriveWithTheirChecksumsFinished) {
  namespace tp = testpkt;
  auto flow = [](bool v6, uint8_t proto, uint16_t sport) {
    tp::Flow f;
    f.v6 = v6;
    f.proto = proto;
    f.sport = sport;
    f.src = v6 ? "fd000000000000000000000000000001" : "10.0.0.1";
    f.dst = v6 ? "fd000000000000000000000000000002" : "10.0.0.2";
    return f;
  };
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    uint8_t gso;
    size_t payload;
    uint16_t mss;
    bool partial;  // the kernel left the checksum to the device
  } cases[] = {
      {"tcp4, odd last segment", false, 6, kGsoTcpV4, 7 * 1360 + 1, 1360, true},
      {"tcp4, whole segments", false, 6, kGsoTcpV4, 4 * 1000, 1000, true},
      {"tcp4, one segment", false, 6, kGsoTcpV4, 999, 1360, true},
      {"tcp6, long, odd last", true, 6, kGsoTcpV6, 45 * 1300 + 77, 1300, true},
      {"tcp6, odd mss", true, 6, kGsoTcpV6, 9 * 1111 + 3, 1111, true},
      {"udp4, odd last", false, 17, kGsoUdpL4, 5 * 1200 + 333, 1200, true},
      {"udp6, one byte last", true, 17, kGsoUdpL4, 3 * 1000 + 1, 1000, true},
      {"udp6, many", true, 17, kGsoUdpL4, 60 * 1000, 1000, true},
      {"no gso tcp4, checksum asked", false, 6, kGsoNone, 777, 0, true},
      {"no gso udp6, checksum asked", true, 17, kGsoNone, 1001, 0, true},
      {"no gso udp4, complete", false, 17, kGsoNone, 555, 0, false},
  };
  TestPair pair(DeviceOptions{.workers = 4}, kMaxBatchSize);
  ASSERT_TRUE(
      pair.a->IpcSet(fmt::format("public_key={}\nallowed_ip=fd00::2/128\n", KeyToHex(PublicKeyOf(pair.key_b)))));
  ASSERT_TRUE(
      pair.b->IpcSet(fmt::format("public_key={}\nallowed_ip=fd00::1/128\n", KeyToHex(PublicKeyOf(pair.key_a)))));
  pair.SendAtoB("first");
  ExpectDelivered(*pair.tun_b, "first");
  uint16_t sport = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = tp::Pattern(c.payload, c.payload);
    auto pkt = tp::Build(flow(c.v6, c.proto, sport++), payload, 9000, 5, tp::kAck | tp::kPsh, 300);
    VnetHeader h;
    if (c.partial) h = tp::MakePartial(pkt, c.gso, c.mss);
    std::vector<uint8_t> read(kVnetHeaderSize);
    WriteVnetHeader(h, read);
    read.insert(read.end(), pkt.begin(), pkt.end());
    ASSERT_TRUE(pair.tun_a->InjectOutboundVnet(std::move(read)));
    const size_t hdr = tp::IPHeaderLen(pkt.data()) + (c.proto == 6 ? 20 : 8);
    const size_t mss = c.mss ? c.mss : c.payload;
    const size_t segments = (c.payload + mss - 1) / mss;
    for (size_t i = 0; i < segments; ++i) {
      SCOPED_TRACE(i);
      auto got = pair.tun_b->TakeDelivered(5s);
      ASSERT_TRUE(got.has_value()) << "segment lost";
      const auto& p = got->packet;
      const size_t len = std::min(mss, c.payload - i * mss);
      ASSERT_EQ(p.size(), hdr + len);
      EXPECT_TRUE(tp::SlowChecksumsValid(p));
      EXPECT_TRUE(got->verified) << "B found the checksum wrong";
      EXPECT_TRUE(std::equal(p.begin() + static_cast<ptrdiff_t>(hdr), p.end(),
                             payload.begin() + static_cast<ptrdiff_t>(i * mss)));
    }
  }
  EXPECT_EQ(pair.tun_b->TakeDelivered(100ms), std::nullopt) << "more packets than segments";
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

  // B answers the data with a keepalive after KEEPALIVE_TIMEOUT; once A has
  // it, A has no reason to start over before REKEY_AFTER_TIME.
  const std::string rx = TestPair::PeerValue(*pair.a, "rx_bytes");
  clock.Advance(kKeepaliveTimeout + 1s);
  ASSERT_TRUE(Eventually([&] { return TestPair::PeerValue(*pair.a, "rx_bytes") != rx; }));
  clock.Advance(kRekeyAfterTime - kKeepaliveTimeout);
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
  // B answers with a keepalive after KEEPALIVE_TIMEOUT. The clock waits for
  // it: the fake clock would otherwise run on to A's new-handshake timer
  // while the keepalive is still being sealed, and A would start handshakes
  // in the quiet time whose answers land after A's next retry. A session A
  // completes from such a late answer is one B has already replaced, and
  // "two" would be sent on it and lost.
  const std::string rx = TestPair::PeerValue(*pair.a, "rx_bytes");
  clock.Advance(kKeepaliveTimeout + 1s);
  ASSERT_TRUE(Eventually([&] { return TestPair::PeerValue(*pair.a, "rx_bytes") != rx; }));
  // Quiet for longer than REJECT_AFTER_TIME: the next packet must wait for
  // a fresh handshake, and then arrive.
  clock.Advance(kRejectAfterTime - kKeepaliveTimeout);
  const std::string handshake = TestPair::PeerValue(*pair.a, "last_handshake_time_sec");
  pair.SendAtoB("two");
  // The handshake runs on the real clock; the fake one moves on in small
  // steps, so a lost initiation is retried as on a real network.
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 3500 && !(got = pair.tun_b->TakeInbound(25ms)); ++i) clock.Advance(20ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(PayloadOf(*got), "two");
  EXPECT_NE(TestPair::PeerValue(*pair.a, "last_handshake_time_sec"), handshake);
}

// A's first data, sent on B's handshake response, can reach B before B's
// send of the response returns. The keepalive B owes for that data must
// survive the news of the send: otherwise A, having heard nothing back,
// starts over with a new handshake.
TEST(Device, DataBeforeTheResponseSendReturnsStillGetsItsKeepalive) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  std::atomic<bool> held{false}, answered{false};
  // Runs inside B's send of the response: delivers it itself and returns
  // only once A's data is on B's TUN device.
  pair.net->SetFilter([&](const std::string& from, const std::string&, std::vector<uint8_t>& p) {
    if (from != "b:2" || p[0] != kMessageResponseType || held.exchange(true)) return true;
    pair.net->Inject("b:2", "a:1", p);
    answered = Eventually([&] { return pair.tun_b->InboundCount() > 0; });
    return false;
  });
  pair.SendAtoB("first");
  ASSERT_TRUE(Eventually([&] { return answered.load(); }));
  ASSERT_TRUE(Eventually([&] { return TestPair::PeerValue(*pair.b, "tx_bytes") != "0"; }));  // the send returned

  const std::string rx = TestPair::PeerValue(*pair.a, "rx_bytes");
  clock.Advance(kKeepaliveTimeout + 1s);
  EXPECT_TRUE(Eventually([&] { return TestPair::PeerValue(*pair.a, "rx_bytes") != rx; }))
      << "B never sent the keepalive";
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
  auto with_byte = [](std::vector<uint8_t> m, size_t at, uint8_t v) {
    m[at] = v;
    return m;
  };
  const DeviceStats& s = pair.b->Stats();
  Case cases[] = {
      {"replayed", msg, s.replayed},
      {"truncated", std::vector<uint8_t>(msg.begin(), msg.begin() + 20), s.truncated},
      {"wrong tag", flipped, s.auth_failed},
      {"unknown session", wrong_index, s.unknown_index},
      {"reserved byte 1 set", with_byte(msg, 1, 1), s.unknown_type},
      {"reserved byte 2 set", with_byte(msg, 2, 0x80), s.unknown_type},
      {"reserved byte 3 set", with_byte(msg, 3, 0xff), s.unknown_type},
      {"type 0", with_byte(msg, 0, 0), s.unknown_type},
      {"type 5", with_byte(msg, 0, 5), s.unknown_type},
      // Handshake messages: the same type byte, checked further with its
      // reserved bytes zero, dropped at once with one set.
      {"initiation", with_byte(std::vector<uint8_t>(kMessageInitiationSize, 0), 0, kMessageInitiationType),
       s.invalid_mac},
      {"initiation with a reserved byte set",
       with_byte(with_byte(std::vector<uint8_t>(kMessageInitiationSize, 0), 0, kMessageInitiationType), 2, 1),
       s.unknown_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = c.counter.load();
    ASSERT_TRUE(pair.net->Inject("a:1", "b:2", c.packet));
    EXPECT_TRUE(Eventually([&] { return c.counter.load() == before + 1; }));
  }
  // The statistics line (what zanthera-wgdev logs) says each cause's count.
  const std::string line = " " + pair.b->StatsLine() + " ";
  for (const char* want : {" replayed=1 ", " truncated=1 ", " auth_failed=1 ", " unknown_index=1 ", " unknown_type=6 ",
                           " invalid_mac=1 ", " inbound_queue_full=0 ", " oversized=0 "})
    EXPECT_NE(line.find(want), std::string::npos) << want << "in" << line;
  EXPECT_EQ(pair.tun_b->InboundCount(), 0u);
  // The session is unharmed.
  pair.SendAtoB("still");
  ExpectDelivered(*pair.tun_b, "still");
}

// The responder of a session also renews it after REKEY_AFTER_MESSAGES.
TEST(Device, ResponderRekeysAfterMessageCount) {
  TestPair pair;
  std::mutex mu;
  uint32_t b_index = 0;
  std::atomic<int> b_initiations{0};
  pair.net->SetFilter([&](const std::string& from, const std::string&, std::vector<uint8_t>& p) {
    if (from == "a:1" && p[0] == kMessageTransportType) {
      std::lock_guard lock(mu);
      b_index = ReadLE32(p.data() + msg::kTransportReceiver);
    }
    if (from == "b:2" && p[0] == kMessageInitiationType) ++b_initiations;
    return true;
  });
  pair.SendAtoB("one");  // A initiates; B is the responder
  ExpectDelivered(*pair.tun_b, "one");
  Device::IndexEntry entry;
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(pair.b->LookupIndex(b_index, entry));
  }
  ASSERT_TRUE(entry.keypair);
  ASSERT_FALSE(entry.keypair->is_initiator);
  entry.keypair->send_nonce = kRekeyAfterMessages + 1;
  pair.SendBtoA("many");
  ExpectDelivered(*pair.tun_a, "many");
  EXPECT_TRUE(Eventually([&] { return b_initiations.load() == 1; }));
  // The renewed session carries on.
  pair.SendBtoA("after");
  ExpectDelivered(*pair.tun_a, "after");
}

// Session rotation keeps previous, current and next, never more: a new
// responder session (next) retires the previous one.
TEST(Device, SessionRotationKeepsAtMostThree) {
  TestPair pair;
  struct Case {
    const char* steps;  // I: initiator session, R: responder session, C: data on the waiting next
    std::vector<uint32_t> live;
  } cases[] = {
      {"RCRCR", {2, 3}}, {"III", {2, 3}}, {"IIR", {2, 3}}, {"RI", {1, 2}}, {"IR", {1, 2}}, {"RCRC", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto peer = std::make_shared<Peer>(pair.a.get(), PublicKeyOf(GeneratePrivateKey()));
    const uint32_t base = 0x7f000000;
    uint32_t n = 0;
    for (const char* s = c.steps; *s; ++s) {
      if (*s == 'C') {
        Device::IndexEntry e;
        ASSERT_TRUE(pair.a->LookupIndex(base + n, e));
        ASSERT_TRUE(peer->ReceivedWithKeypair(e.keypair));
        continue;
      }
      SessionKeys k;
      k.is_initiator = *s == 'I';
      k.local_index = base + ++n;
      peer->BeginSession(k);
    }
    std::vector<uint32_t> live;
    for (uint32_t i = 1; i <= n; ++i) {
      Device::IndexEntry e;
      if (pair.a->LookupIndex(base + i, e) && e.keypair) live.push_back(i);
    }
    EXPECT_EQ(live, c.live);
    peer->Remove();
  }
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
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 10 && !got; ++i) {
    clock.Advance(kKeepaliveTimeout + kRekeyTimeout + 1s);
    pair.SendAtoB(fmt::format("again{}", i));
    got = pair.tun_b->TakeInbound(200ms);
  }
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
  // It may still queue behind packets the last peer held for its handshake,
  // however many they are.
  std::optional<std::vector<uint8_t>> got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && (!got || PayloadOf(*got) != "final"))
    got = pair.tun_b->TakeInbound(200ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(PayloadOf(*got), "final");
}

// Counts the messages of one kind from A to B that pass the network, and
// waits (bounded) for a count.
struct MessageCounter {
  // Shared with the network's filter, which device threads may still call
  // after the counter goes.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int initiations = 0, keepalives = 0;  // guarded by mu
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  explicit MessageCounter(MemoryNetwork& net) {
    net.SetFilter([st = st](const std::string& from, const std::string&, std::vector<uint8_t>& p) {
      if (from != "a:1") return true;
      {
        std::lock_guard lock(st->mu);
        if (p[0] == kMessageInitiationType) ++st->initiations;
        if (p[0] == kMessageTransportType && p.size() == kMessageKeepaliveSize) ++st->keepalives;
      }
      st->cv.notify_all();
      return true;
    });
  }
  int Initiations() {
    std::lock_guard lock(st->mu);
    return st->initiations;
  }
  int Keepalives() {
    std::lock_guard lock(st->mu);
    return st->keepalives;
  }
  bool AwaitInitiations(int n) {
    std::unique_lock lock(st->mu);
    return st->cv.wait_for(lock, 5s, [&] { return st->initiations >= n; });
  }
  bool AwaitKeepalives(int n) {
    std::unique_lock lock(st->mu);
    return st->cv.wait_for(lock, 5s, [&] { return st->keepalives >= n; });
  }
};

// Steps a fake clock. Each step returns once the timer tasks it woke have
// run their handlers, so no real time needs to pass.
void Step(core::FakeClock& clock, std::chrono::milliseconds total, std::chrono::milliseconds step = 250ms) {
  for (auto t = 0ms; t < total; t += step) clock.Advance(step);
}

TEST(Device, HandshakeRetriesGiveUpAfterRekeyAttemptTime) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  MessageCounter count(*pair.net);
  ASSERT_TRUE(pair.b->Down());  // nobody answers
  pair.SendAtoB("unanswered");
  ASSERT_TRUE(count.AwaitInitiations(1));
  // Retries every REKEY_TIMEOUT (plus jitter) for REKEY_ATTEMPT_TIME, then
  // silence: the first attempt and 19 retries. A retry's timer fires during a
  // step, but a device thread sends it (and arms the next one) later: once a
  // retry is due the clock waits for it, so a loaded machine loses none.
  const int want = 2 + static_cast<int>(kMaxTimerHandshakes);
  int seen = count.Initiations();
  auto since_last = 0ms;
  for (auto t = 0ms; t < kRekeyAttemptTime + 90s; t += 250ms) {
    if (seen < want && since_last > kRekeyTimeout + kRekeyTimeoutJitterMax) {
      ASSERT_TRUE(count.AwaitInitiations(seen + 1)) << "retry " << seen << " was not sent";
    }
    clock.Advance(250ms);
    since_last += 250ms;
    if (const int n = count.Initiations(); n > seen) {
      seen = n;
      since_last = 0ms;
    }
  }
  EXPECT_EQ(count.Initiations(), want);
}

TEST(Device, PersistentKeepaliveAndPassiveKeepalive) {
  core::FakeClock clock(core::WallNow());
  TestPair pair;
  pair.SendAtoB("one");
  ExpectDelivered(*pair.tun_b, "one");
  MessageCounter count(*pair.net);
  const std::string b_pub = KeyToHex(PublicKeyOf(pair.key_b));
  // B sent no data back: A sends no passive keepalive. B answers A's data
  // with one; once A has it, nothing else is in flight.
  const std::string rx = TestPair::PeerValue(*pair.a, "rx_bytes");
  Step(clock, kKeepaliveTimeout + 1s);
  ASSERT_TRUE(Eventually([&] { return TestPair::PeerValue(*pair.a, "rx_bytes") != rx; }));
  EXPECT_EQ(count.Keepalives(), 0);
  ASSERT_TRUE(pair.a->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", b_pub)));
  ASSERT_TRUE(count.AwaitKeepalives(1));  // the first goes out at once
  Step(clock, 26s);
  EXPECT_TRUE(count.AwaitKeepalives(2));
  Step(clock, 26s);
  EXPECT_TRUE(count.AwaitKeepalives(3));
  EXPECT_EQ(count.Keepalives(), 3);

  // Passive keepalive: data from B is answered with a keepalive after
  // KEEPALIVE_TIMEOUT when A has nothing to send.
  ASSERT_TRUE(pair.a->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=0\n", b_pub)));
  const int before = count.Keepalives();
  pair.SendBtoA("data");
  ExpectDelivered(*pair.tun_a, "data");
  Step(clock, kKeepaliveTimeout + 1s);
  EXPECT_TRUE(count.AwaitKeepalives(before + 1));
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

// The MTU pads: a packet is padded to a multiple of 16, but never past the
// MTU, so the sealed size shows which MTU the device used.
TEST(Device, MTUChangesOfTheTunDeviceReachPadding) {
  TestPair pair;
  std::mutex mu;
  std::vector<size_t> sizes;
  pair.net->SetFilter([&](const std::string& from, const std::string&, std::vector<uint8_t>& p) {
    if (from == "a:1" && p[0] == kMessageTransportType && p.size() > kMessageKeepaliveSize) {
      std::lock_guard lock(mu);
      sizes.push_back(p.size());
    }
    return true;
  });
  const std::string body(995 - 20, 'p');
  auto last_size = [&] {
    std::lock_guard lock(mu);
    return sizes.empty() ? size_t{0} : sizes.back();
  };
  pair.SendAtoB(body);
  ExpectDelivered(*pair.tun_b, body);
  EXPECT_EQ(last_size(), kMessageTransportHeaderSize + 1008 + kAuthTagSize);
  EXPECT_EQ(pair.a->MTU(), 1420);
  pair.tun_a->SetMTU(1001);
  ASSERT_TRUE(Eventually([&] { return pair.a->MTU() == 1001; }));
  pair.SendAtoB(body);
  ExpectDelivered(*pair.tun_b, body);
  EXPECT_EQ(last_size(), kMessageTransportHeaderSize + 1001 + kAuthTagSize);
}

// Jumbo packets pass whole; a packet larger than the device carries is
// dropped and counted, never cut short.
TEST(Device, JumboPacketsPassAndLargerOnesAreDroppedWhole) {
  TestPair pair;
  pair.tun_a->SetMTU(9000);
  pair.tun_b->SetMTU(9000);
  struct Case {
    size_t size;
    bool delivered;
  } cases[] = {{4096, true},  {8028, true}, {9000, true}, {kMaxContentSize, true}, {kMaxContentSize + 1, false},
               {20000, false}};
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string body(c.size - 20, static_cast<char>('a' + c.size % 26));
    pair.SendAtoB(body);
    pair.SendAtoB("marker");  // in order behind it
    if (c.delivered) {
      ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, body));
    } else {
      ++dropped;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(*pair.tun_b, "marker"));
    EXPECT_EQ(pair.a->Stats().oversized.load(), dropped);
  }
  std::lock_guard lock(pair.log_mu);
  EXPECT_EQ(pair.errors.size(), 1u) << "the drop is reported once";
}

// Shutdown while packets flow, by Close or by dropping the last reference
// without Close: nothing aborts and nothing is reported as a failure.
TEST(Device, ShutdownRacingTrafficIsQuiet) {
  enum class How { kClose, kDrop };
  for (How how : {How::kClose, How::kDrop}) {
    for (int i = 0; i < 500; ++i) {
      SCOPED_TRACE(fmt::format("{} round {}", how == How::kClose ? "close" : "drop", i));
      TestPair pair(1);
      std::thread traffic([&] {
        for (int n = 0; n < 20; ++n) {
          pair.SendAtoB("x");
          pair.SendBtoA("y");
        }
      });
      if (how == How::kClose) {
        pair.a->Close();
        pair.b->Close();
      } else {
        pair.a.reset();
        pair.b.reset();
      }
      traffic.join();
      std::lock_guard lock(pair.log_mu);
      ASSERT_TRUE(pair.errors.empty()) << pair.errors.front();
    }
  }
}

TEST(Device, ClosesItselfWhenItsTunDeviceFails) {
  TestPair pair;
  EXPECT_FALSE(pair.a->Done().Done());
  (void)pair.tun_a->Close();
  EXPECT_TRUE(Eventually([&] { return pair.a->Done().Done(); }));
  // A real failure is reported, once.
  std::lock_guard lock(pair.log_mu);
  ASSERT_EQ(pair.errors.size(), 1u);
  EXPECT_NE(pair.errors[0].find("read from TUN device"), std::string::npos) << pair.errors[0];
}

}  // namespace
}  // namespace zanthera::platform::wireguard

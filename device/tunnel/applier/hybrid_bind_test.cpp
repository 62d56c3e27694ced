/*
 * Checks the hybrid bind against carriers that live in memory. The fixture registers factories
 * that build them; the carriers write their calls into a shared Journal, and the tests compare its
 * counts. Packets go the other way: Deliver queues one under a server address, and the carrier
 * with that server hands it out. Receives that should block run on a std::async thread while the
 * test thread activates, removes or closes the route; a 100 ms wait shows that they still sleep, a
 * 5 s wait limits how long they may take to finish. Routes start inactive, so a test parses an
 * endpoint where it needs an active one.
 */
#include "device/tunnel/applier/hybrid_bind.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "device/tunnel/carriers/carrier_test_util.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {
namespace {

using namespace std::chrono_literals;
using platform::wireguard::BindOpen;
using platform::wireguard::EndpointPtr;
using platform::wireguard::ReceiveFunc;

// Stands for the endpoint a carrier produces itself, the inner one of a hybridEndpoint. Its text
// is all the tests look at, so the source and the addresses stay empty.
class RemoteEndpoint final : public platform::wireguard::Endpoint {
 public:
  explicit RemoteEndpoint(std::string text) : text_(std::move(text)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  core::IPAddr SrcIP() const override { return {}; }
  core::IPAddr DstIP() const override { return {}; }
  std::string DstToString() const override { return text_; }
  std::vector<uint8_t> DstToBytes() const override { return {text_.begin(), text_.end()}; }

 private:
  std::string text_;
};

// What a carrier was asked to do, shared by the test and the carrier.
struct Journal {
  // Guards the members below and also the closed_ flag of the carriers that share this journal, so
  // one condition variable can wait for a packet or a close.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;                        // "open route", "close route", ...
  std::map<std::string, std::deque<std::string>> inbox;  // packets to deliver, per server
  // The endpoint a server's packets come from; unset: a new one per packet.
  std::map<std::string, EndpointPtr> from;

  // Locks mu itself, so a carrier calls it before taking the lock; std::mutex cannot be locked
  // twice by one thread.
  void Note(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
  }
  int Count(const std::string& call) {
    std::lock_guard l(mu);
    return int(std::count(calls.begin(), calls.end(), call));
  }
  void Deliver(const std::string& server, std::string packet) {
    {
      std::lock_guard l(mu);
      inbox[server].push_back(std::move(packet));
    }
    // Wakes all carriers waiting on the journal, since the one whose server has the packet is not
    // known here; the others find their queue empty and wait on.
    cv.notify_all();
  }
};

// A carrier on memory: receive delivers what the test queued for its server
// and fails once the carrier is closed; servers that are not numeric fail
// to parse.
template <class Base, class Config>
class MemoryCarrier final : public Base {
 public:
  // Takes the server from the first configuration and keeps it: UpdateConfig is noted in the
  // journal but changes neither the queue nor the names in later lines.
  MemoryCarrier(std::shared_ptr<Journal> j, Config cfg) : j_(std::move(j)), server_(cfg.Server) {}

  core::Result<BindOpen> Open(uint16_t) override {
    j_->Note("open " + server_);
    {
      std::lock_guard l(j_->mu);
      // Makes a closed carrier readable again, which the reopen after a failed receive depends on.
      closed_ = false;
    }
    BindOpen out;
    // Captures this without owning it. That holds because the bind's receive function keeps a
    // shared_ptr to the carrier next to this one.
    out.receivers.push_back([this](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<EndpointPtr> eps) -> core::Result<size_t> {
      std::unique_lock l(j_->mu);
      // The reference stays valid while the lock is released in the wait, because adding other
      // servers to a std::map does not move its entries.
      auto& q = j_->inbox[server_];
      j_->cv.wait(l, [&] { return closed_ || !q.empty(); });
      // A close wins over queued packets: they stay in the inbox and can be read after the next
      // Open.
      if (closed_) return core::Fail(core::NetClosed());
      std::string p = q.front();
      q.pop_front();
      std::copy(p.begin(), p.end(), bufs[0].begin());
      sizes[0] = p.size();
      auto f = j_->from.find(server_);
      eps[0] = f != j_->from.end() ? f->second : std::make_shared<RemoteEndpoint>(server_);
      return size_t{1};
    });
    return out;
  }
  core::Result<void> Close() override {
    j_->Note("close " + server_);
    {
      std::lock_guard l(j_->mu);
      // Set under the mutex the receiver waits with, so the change cannot fall between its check
      // and its sleep.
      closed_ = true;
    }
    j_->cv.notify_all();
    return core::Ok();
  }
  core::Result<void> SetMark(uint32_t mark) override {
    j_->Note(fmt::format("mark {} {}", server_, mark));
    return core::Ok();
  }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    j_->Note(fmt::format("send {} {} to {}", server_, bufs.size(), ep->DstToString()));
    return core::Ok();
  }
  core::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (text.find_first_not_of("0123456789.:") != std::string_view::npos)
      return core::Fail(fmt::format("invalid address {}", text));
    return std::make_shared<RemoteEndpoint>(std::string(text));
  }
  size_t BatchSize() const override { return 1; }
  core::Result<void> Prepare(const core::Context&) override {
    j_->Note("prepare " + server_);
    return core::Ok();
  }
  void RebindUnderlay() override { j_->Note("rebind " + server_); }
  std::string Remote() const override { return server_; }
  core::Result<void> UpdateConfig(const Config& cfg) override {
    j_->Note("update " + server_ + " " + cfg.ServerName);
    return core::Ok();
  }
  clientstate::CarrierDial dialReport(const std::string& route) const override {
    return clientstate::CarrierDial{.route = route, .carrier = server_};
  }

  // streamCarrier only
  CarrierSessionRefresh RefreshSession(const core::Context&) { return {4, 5, std::nullopt}; }
  // The session numbers are fixed: generation 4 now, and 4 to 5 for a refresh. A test that sees
  // {4, true} knows that the bind asked the carrier, as the bind itself answers {0, false}.
  uint64_t SessionGeneration() const { return 4; }
  std::pair<uint64_t, bool> activeSessionGeneration() const { return {4, true}; }

 private:
  std::shared_ptr<Journal> j_;
  std::string server_;
  bool closed_ = false;  // guarded by j_->mu
};

// Meets the streamCarrier interface by passing its calls on to a MemoryCarrier member, so stream
// and datagram routes behave alike and write the same journal lines.
class StreamMemoryCarrier final : public streamCarrier {
 public:
  StreamMemoryCarrier(std::shared_ptr<Journal> j, const WGTLSConfig& cfg) : c_(std::move(j), cfg) {}
  core::Result<BindOpen> Open(uint16_t p) override { return c_.Open(p); }
  core::Result<void> Close() override { return c_.Close(); }
  core::Result<void> SetMark(uint32_t m) override { return c_.SetMark(m); }
  core::Result<void> Send(std::span<const std::span<const uint8_t>> b, const EndpointPtr& ep) override {
    return c_.Send(b, ep);
  }
  core::Result<EndpointPtr> ParseEndpoint(std::string_view t) override { return c_.ParseEndpoint(t); }
  size_t BatchSize() const override { return 1; }
  core::Result<void> Prepare(const core::Context& ctx) override { return c_.Prepare(ctx); }
  void RebindUnderlay() override { c_.RebindUnderlay(); }
  CarrierSessionRefresh RefreshSession(const core::Context& ctx) override { return c_.RefreshSession(ctx); }
  std::string Remote() const override { return c_.Remote(); }
  uint64_t SessionGeneration() const override { return c_.SessionGeneration(); }
  core::Result<void> UpdateConfig(const WGTLSConfig& cfg) override { return c_.UpdateConfig(cfg); }
  std::pair<uint64_t, bool> activeSessionGeneration() const override { return c_.activeSessionGeneration(); }
  clientstate::CarrierDial dialReport(const std::string& r) const override { return c_.dialReport(r); }

 private:
  MemoryCarrier<streamCarrier, WGTLSConfig> c_;
};

using DatagramMemoryCarrier = MemoryCarrier<datagramCarrier, WGQUICConfig>;

// Configured names in these tests. The bind compares them whole and takes the address from the
// configuration, so the address inside a name has no effect. Journal lines carry the server and
// not the route, which is why routes used together have servers that differ at least in the port.
constexpr char kTLS1[] = "tls://bm9kZS1i/ZXAx/192.0.2.2:443";
constexpr char kTLS2[] = "tls://bm9kZS1i/ZXAz/192.0.2.3:443";
constexpr char kQUIC1[] = "quic://bm9kZS1i/ZXAy/192.0.2.2:8443";

class HybridBindTest : public ::testing::Test {
 protected:
  HybridBindTest()
      : use_({{"stls-go-v1",
               [j = j_](const WGTLSConfig& c) -> core::Result<std::shared_ptr<streamCarrier>> {
                 // Refuses before the journal is written, so a refused route leaves no "new" line.
                 if (c.Server == "refuse") return core::Fail("refused");
                 j->Note("new " + c.Server);
                 return std::make_shared<StreamMemoryCarrier>(j, c);
               }}},
             {{"hy2-salamander-v1", [j = j_](const WGQUICConfig& c) -> core::Result<std::shared_ptr<datagramCarrier>> {
                 j->Note("new " + c.Server);
                 return std::make_shared<DatagramMemoryCarrier>(j, c);
               }}}) {}

  // Uses EXPECT because ASSERT needs a function that returns void; after a failure the caller gets
  // a null pointer.
  std::shared_ptr<WGHybridBind> MustBind(const StreamRoutes& s, const QUICRoutes& q) {
    auto b = newCarrierHybridBind(s, q);
    EXPECT_TRUE(b) << (b ? "" : b.error().Message());
    return b ? *b : nullptr;
  }

  struct Received {
    core::Result<size_t> n = core::Fail("not called");
    std::string packet;
    std::string route;
    std::string inner;
  };
  // Static, and takes the function by value, so the lambdas given to std::async need nothing from
  // the fixture. The inner text stays empty when the endpoint is missing or is not a
  // hybridEndpoint.
  static Received ReceiveOne(ReceiveFunc recv) {
    auto r = testutil::ReceiveOne(recv);
    Received out{r.n, r.packet, r.from, ""};
    if (auto* he = dynamic_cast<hybridEndpoint*>(r.ep.get())) out.inner = he->inner()->DstToString();
    return out;
  }

  // Must be declared before use_: members are initialized in this order, and the factories in use_
  // copy this pointer.
  std::shared_ptr<Journal> j_ = std::make_shared<Journal>();
  ScopedCarrierFactories use_;
  const StreamRoutes one_tls_{{kTLS1, WGTLSConfig{.Server = "192.0.2.2:443"}}};
  const QUICRoutes one_quic_{{kQUIC1, WGQUICConfig{.Server = "192.0.2.2:8443"}}};
};

TEST_F(HybridBindTest, CreationFailures) {
  auto none = newCarrierHybridBind({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "wghybrid: no Transport Gateway routes");

  StreamRoutes bad = one_tls_;
  // Sorts after the good route, since 'b' comes before 'x', so the good carrier already exists
  // when this one fails. The factories are found by profile, and none is registered for this one.
  bad["tls://x/y/z:1"] = WGTLSConfig{.ProfileID = "stls-chromium-v1", .Server = "192.0.2.9:443"};
  auto b = newCarrierHybridBind(bad, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "route \"tls://x/y/z:1\": wghybrid: no stream carrier factory for profile \"stls-chromium-v1\"");
  // The carrier built before the failure was closed.
  EXPECT_EQ(j_->Count("new 192.0.2.2:443"), 1);
  // Exactly one: the failed creation closes the bind, and the destructor then finds it closed and
  // leaves the carrier alone.
  EXPECT_EQ(j_->Count("close 192.0.2.2:443"), 1);
}

// A route name is taken byte for byte: nothing else parses or activates.
TEST_F(HybridBindTest, ParseEndpointIsExact) {
  auto bind = MustBind(one_tls_, one_quic_);
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused texts are near misses: scheme in capitals, another part in capitals, a trailing
  // space, the bare server address, and nothing at all.
  const std::vector<Case> cases = {
      {"TLS://bm9kZS1i/ZXAx/192.0.2.2:443", false},
      {"tls://BM9KZS1I/ZXAx/192.0.2.2:443", false},
      {std::string(kTLS1) + " ", false},
      {"192.0.2.2:443", false},
      {"", false},
      {kTLS1, true},
      {kQUIC1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind->ParseEndpoint(c.text);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*ep)->DstToString(), c.text);
      EXPECT_EQ((*ep)->DstToBytes(), std::vector<uint8_t>(c.text.begin(), c.text.end()));
    } else {
      EXPECT_EQ(ep.error().Message(), "wghybrid: unknown Transport Gateway route \"" + c.text + "\"");
    }
  }
  // Only the two exact names were activated.
  EXPECT_EQ(bind->PrepareCarrier(core::Background(), kTLS1).error().Message(),
            std::string("wghybrid: carrier route \"") + kTLS1 + "\" is already active");
  EXPECT_EQ(bind->PrepareCarrier(core::Background(), kQUIC1).error().Message(),
            std::string("wghybrid: carrier route \"") + kQUIC1 + "\" is already active");
}

// The server contains letters, so the memory carrier refuses to parse it. The route is active all
// the same because ParseEndpoint sets the flag first, and {4, true} at the end proves it, as an
// inactive route would give {0, false}.
TEST_F(HybridBindTest, UnparsableServerStillActivates) {
  const StreamRoutes named{{kTLS2, WGTLSConfig{.Server = "gw.example.net:443"}}};
  auto bind = MustBind(named, {});
  auto ep = bind->ParseEndpoint(kTLS2);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(), "invalid address gw.example.net:443");
  EXPECT_EQ(bind->StreamSessionGeneration(kTLS2), (std::pair<uint64_t, bool>{4, true}));
}

// The receive function of an inactive route returns only when the route is
// activated (with a packet), removed or the bind closed.
TEST_F(HybridBindTest, InactiveRouteReceiveWaits) {
  struct Case {
    const char* name;
    std::function<void(WGHybridBind&)> wake;
    bool packet;
  };
  // The three ways out of waitRoute. The removal passes two empty maps, which SetRoutes accepts
  // although newCarrierHybridBind refuses them.
  const std::vector<Case> cases = {
      {"activated", [](WGHybridBind& b) { ASSERT_TRUE(b.ParseEndpoint(kTLS1)); }, true},
      {"removed", [](WGHybridBind& b) { ASSERT_FALSE(b.SetRoutes({}, {}).error); }, false},
      {"closed", [](WGHybridBind& b) { ASSERT_TRUE(b.Close()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRoutes routes = one_tls_;
    auto bind = MustBind(routes, {});
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->receivers.size(), 1u);
    EXPECT_EQ(opened->port, 0);
    // Queued before the receive starts, so the timeout below can be put down to the inactive route
    // and not to a lack of packets.
    j_->Deliver("192.0.2.2:443", "ping");  // waiting at the carrier, unread
    auto got = std::async(std::launch::async, [r = opened->receivers[0]] { return ReceiveOne(r); });
    EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout) << "an inactive route received";
    c.wake(*bind);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto r = got.get();
    if (c.packet) {
      ASSERT_TRUE(r.n) << r.n.error().Message();
      EXPECT_EQ(r.packet, "ping");
      EXPECT_EQ(r.route, kTLS1);
      EXPECT_EQ(r.inner, "192.0.2.2:443");
    } else {
      ASSERT_FALSE(r.n);
      EXPECT_TRUE(r.n.error().Is(core::NetClosed()));
    }
    (void)bind->Close();
    // The cases share one journal, and in the removed and closed cases the ping is left unread; it
    // must not reach the next round. The receive has returned by now, so no carrier still refers
    // to the queue being cleared.
    std::lock_guard l(j_->mu);
    j_->inbox.clear();
  }
}

// A receive failure while the route is in use reopens the carrier.
TEST_F(HybridBindTest, ReceiveFailureReopensCarrier) {
  auto bind = MustBind(one_tls_, {});
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(bind->ParseEndpoint(kTLS1));
  auto got = std::async(std::launch::async, [r = opened->receivers[0]] { return ReceiveOne(r); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return j_->Count("open 192.0.2.2:443") == 1; }));
  // Deactivation closes the carrier underneath its receive task, which
  // then waits; the next activation reopens the carrier.
  bind->SetActiveRoutes({kTLS1});  // unchanged: nothing closed
  EXPECT_EQ(j_->Count("close 192.0.2.2:443"), 0);
  // Clears the flag and then closes the carrier. A receive that was already in the carrier fails,
  // finds its route inactive and goes to sleep; one that had not got that far sleeps before
  // reading.
  bind->SetActiveRoutes({});
  EXPECT_EQ(j_->Count("close 192.0.2.2:443"), 1);
  EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout) << "an inactive route's receive returned";
  ASSERT_TRUE(bind->ParseEndpoint(kTLS1));
  j_->Deliver("192.0.2.2:443", "after");
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto r = got.get();
  ASSERT_TRUE(r.n) << r.n.error().Message();
  EXPECT_EQ(r.packet, "after");
  // One open comes from the bind's Open and one from the receive loop. The count is the same
  // however far the receive had got before the deactivation, because the memory carrier fails
  // reads until it is opened again.
  EXPECT_EQ(j_->Count("open 192.0.2.2:443"), 2);
}

// Every packet comes with the route's endpoint around the one its carrier
// gave, also when the carrier's endpoint changes between packets.
TEST_F(HybridBindTest, ReceivedEndpointsFollowTheCarriers) {
  auto bind = MustBind(one_tls_, {});
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(bind->ParseEndpoint(kTLS1));
  const EndpointPtr first = std::make_shared<RemoteEndpoint>("192.0.2.2:443");
  const EndpointPtr second = std::make_shared<RemoteEndpoint>("198.51.100.4:443");
  // Covers a repeated endpoint, a change, and the way back. The bind remembers the last endpoint
  // alone, so the fourth packet needs a new wrapper although its source was seen before.
  const std::vector<EndpointPtr> sources = {first, first, second, first};
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard l(j_->mu);
      j_->from["192.0.2.2:443"] = sources[i];
    }
    j_->Deliver("192.0.2.2:443", "p" + std::to_string(i));
    // Can run on the test thread: the route is active and the packet is already queued, so the
    // call does not block.
    auto r = testutil::ReceiveOne(opened->receivers[0]);
    ASSERT_TRUE(r.n) << r.n.error().Message();
    EXPECT_EQ(r.packet, "p" + std::to_string(i));
    auto* he = dynamic_cast<hybridEndpoint*>(r.ep.get());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->route(), kTLS1);
    EXPECT_EQ(he->DstToString(), kTLS1);
    // Compares pointers, not text, so an equal but different endpoint would fail here.
    EXPECT_EQ(he->inner(), sources[i]) << "the wrapped endpoint is the carrier's latest";
  }
  ASSERT_TRUE(bind->Close());
}

TEST_F(HybridBindTest, SetRoutesReportsAdded) {
  auto bind = MustBind(one_tls_, one_quic_);
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  // Open lists streams before datagrams: receivers[0] belongs to kTLS1 and receivers[1] to kQUIC1,
  // which the removal below relies on.
  ASSERT_EQ(opened->receivers.size(), 2u);
  ASSERT_TRUE(bind->ParseEndpoint(kTLS1));

  // The same set: every carrier updated in place, nothing added or woken.
  StreamRoutes same{{kTLS1, WGTLSConfig{.Server = "192.0.2.2:443", .ServerName = "fresh"}}};
  QUICRoutes same_q{{kQUIC1, WGQUICConfig{.Server = "192.0.2.2:8443", .ServerName = "fresh"}}};
  auto r = bind->SetRoutes(same, same_q);
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.added);
  EXPECT_EQ(j_->Count("update 192.0.2.2:443 fresh"), 1);
  EXPECT_EQ(j_->Count("update 192.0.2.2:8443 fresh"), 1);
  EXPECT_EQ(bind->StreamSessionGeneration(kTLS1), (std::pair<uint64_t, bool>{4, true}));  // still active

  // One more route: added, inactive.
  same[kTLS2] = WGTLSConfig{.Server = "192.0.2.3:443"};
  r = bind->SetRoutes(same, same_q);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.added);
  // The route exists but no peer has parsed it, so its carrier is not asked for a generation.
  EXPECT_EQ(bind->StreamSessionGeneration(kTLS2), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(bind->CarrierDials().size(), 3u);

  // A removal wakes the removed route's receive task and closes its carrier.
  auto quic_recv = std::async(std::launch::async, [rf = opened->receivers[1]] { return ReceiveOne(rf); });
  // The QUIC route was never activated, so its receive sleeps in the bind and not in the carrier.
  // The removal fires the changed signal, the loop finds no entry for the route and returns
  // NetClosed. A receive that starts after the removal ends the same way.
  same_q.clear();
  r = bind->SetRoutes(same, same_q);
  ASSERT_FALSE(r.error);
  // A removal alone does not count as added, so the caller need not rebuild the transport for it.
  EXPECT_FALSE(r.added);
  EXPECT_EQ(j_->Count("close 192.0.2.2:8443"), 1);
  ASSERT_EQ(quic_recv.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(quic_recv.get().n.error().Is(core::NetClosed()));

  // A removed route's endpoint no longer sends.
  auto ep = bind->ParseEndpoint(kTLS1);
  ASSERT_TRUE(ep);
  // The endpoint parsed above outlives its route. It holds the name and not the carrier, so Send
  // looks the route up again and finds nothing.
  ASSERT_FALSE(bind->SetRoutes({{kTLS2, WGTLSConfig{.Server = "192.0.2.3:443"}}}, {}).error);
  std::string pkt = "x";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(pkt.data()), 1);
  auto sent = bind->Send(std::span(&p, 1), *ep);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), std::string("wghybrid: unknown route \"") + kTLS1 + "\"");

  // A failing creation is reported; the rest converges, and a carrier
  // added beside the failure is still reported as added.
  auto bad = bind->SetRoutes(
      {{kTLS2, WGTLSConfig{.Server = "192.0.2.3:443"}}, {"tls://r", WGTLSConfig{.Server = "refuse"}}}, {});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "route \"tls://r\": refused");
  // kTLS2 was there already and the refused route was not stored, so nothing was added.
  EXPECT_FALSE(bad.added);
  EXPECT_FALSE(bind->HasRoute("tls://r"));
  auto mixed = bind->SetRoutes({{kTLS2, WGTLSConfig{.Server = "192.0.2.3:443"}},
                                {kTLS1, WGTLSConfig{.Server = "192.0.2.2:443"}},
                                {"tls://r", WGTLSConfig{.Server = "refuse"}}},
                               {});
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(mixed.error->Message(), "route \"tls://r\": refused");
  EXPECT_TRUE(mixed.added) << "the new carrier must still be reported";
  EXPECT_TRUE(bind->HasRoute(kTLS1));
  EXPECT_FALSE(bind->HasRoute("TLS://bm9kZS1i/ZXAx/192.0.2.2:443")) << "route names are exact bytes";
}

TEST_F(HybridBindTest, SendForwardsToTheRoutesCarrier) {
  auto bind = MustBind(one_tls_, one_quic_);
  std::string pkt = "x";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(pkt.data()), 1);
  // The address is that of a configured server, but the endpoint is not a hybridEndpoint: Send
  // goes by the type and does not search for a matching address.
  auto foreign = bind->Send(std::span(&p, 1), std::make_shared<RemoteEndpoint>("192.0.2.2:443"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "wghybrid: endpoint is not a Transport Gateway route");
  for (const char* route : {kTLS1, kQUIC1}) {
    auto ep = bind->ParseEndpoint(route);
    ASSERT_TRUE(ep);
    ASSERT_TRUE(bind->Send(std::span(&p, 1), *ep));
  }
  // The line names the carrier's server, the number of packets and the endpoint the carrier saw.
  // That endpoint is the plain address, so Send unwrapped it before passing it on.
  EXPECT_EQ(j_->Count("send 192.0.2.2:443 1 to 192.0.2.2:443"), 1);
  EXPECT_EQ(j_->Count("send 192.0.2.2:8443 1 to 192.0.2.2:8443"), 1);
}

TEST_F(HybridBindTest, RouteOperations) {
  StreamRoutes two = one_tls_;
  two[kTLS2] = WGTLSConfig{.Server = "192.0.2.3:443"};
  auto bind = MustBind(two, one_quic_);
  // From here until SetActiveRoutes this is the one active route; kTLS2 and kQUIC1 serve as the
  // inactive stream and the inactive datagram route.
  ASSERT_TRUE(bind->ParseEndpoint(kTLS1));

  // Only active routes rebind.
  bind->RebindUnderlay();
  EXPECT_EQ(j_->Count("rebind 192.0.2.2:443"), 1);
  EXPECT_EQ(j_->Count("rebind 192.0.2.3:443"), 0);

  // Preparation is for routes no peer uses.
  ASSERT_TRUE(bind->PrepareCarrier(core::Background(), kTLS2));
  EXPECT_EQ(j_->Count("prepare 192.0.2.3:443"), 1);
  EXPECT_EQ(bind->PrepareCarrier(core::Background(), "tls://nope").error().Message(),
            "wghybrid: unknown carrier route \"tls://nope\"");
  // kTLS2 is a known route that could be prepared, but it is a stream route, so the QUIC variant
  // turns it away.
  EXPECT_EQ(bind->PrepareWGQUIC(core::Background(), kTLS2).error().Message(),
            std::string("wghybrid: unknown QUIC route \"") + kTLS2 + "\"");
  ASSERT_TRUE(bind->PrepareWGQUIC(core::Background(), kQUIC1));

  // Session refresh only on an active stream route.
  auto ok = bind->RefreshStreamSession(core::Background(), kTLS1);
  EXPECT_FALSE(ok.error);
  // The second of the memory carrier's two fixed numbers, 4 and 5, which the bind returns
  // unchanged.
  EXPECT_EQ(ok.after, 5u);
  EXPECT_EQ(bind->RefreshStreamSession(core::Background(), kTLS2).error->Message(),
            std::string("wghybrid: stream route \"") + kTLS2 + "\" is not active");
  // This route is inactive as well, so the message shows that the kind of carrier is checked
  // first.
  EXPECT_EQ(bind->RefreshStreamSession(core::Background(), kQUIC1).error->Message(),
            std::string("wghybrid: route \"") + kQUIC1 + "\" is not a stream carrier");
  EXPECT_EQ(bind->StreamSessionGeneration(kTLS2), (std::pair<uint64_t, bool>{0, false}));

  EXPECT_EQ(bind->UpdateWGTLS("tls://nope", {}).error().Message(), "wghybrid: unknown route \"tls://nope\"");
  // Updates look in the map of their own kind, so a stream route is unknown to the QUIC update.
  EXPECT_EQ(bind->UpdateWGQUIC(kTLS1, {}).error().Message(), std::string("wghybrid: unknown route \"") + kTLS1 + "\"");
  ASSERT_TRUE(bind->UpdateWGTLS(kTLS1, WGTLSConfig{.Server = "192.0.2.2:443", .ServerName = "n"}));
  EXPECT_EQ(j_->Count("update 192.0.2.2:443 n"), 1);

  // 0x40 appears as 64 in the journal. The QUIC route is inactive and is marked too, since marks
  // go to all carriers.
  ASSERT_TRUE(bind->SetMark(0x40));
  EXPECT_EQ(j_->Count("mark 192.0.2.2:443 64"), 1);
  EXPECT_EQ(j_->Count("mark 192.0.2.2:8443 64"), 1);

  // Deactivating everything closes the carriers of the routes that were
  // active; unknown names are ignored.
  bind->SetActiveRoutes({"tls://nope"});
  EXPECT_EQ(j_->Count("close 192.0.2.2:443"), 1);
  // kTLS2 was prepared but never active, so its flag does not change and its carrier is left as it
  // is.
  EXPECT_EQ(j_->Count("close 192.0.2.3:443"), 0);
  EXPECT_EQ(bind->StreamSessionGeneration(kTLS1), (std::pair<uint64_t, bool>{0, false}));
}

TEST_F(HybridBindTest, CloseThenOpenReopensAndKeepsActiveFlags) {
  auto bind = MustBind(one_tls_, one_quic_);
  ASSERT_TRUE(bind->Open(0));
  ASSERT_TRUE(bind->ParseEndpoint(kTLS1));
  ASSERT_TRUE(bind->Close());
  EXPECT_EQ(j_->Count("close 192.0.2.2:443"), 1);
  EXPECT_EQ(j_->Count("close 192.0.2.2:8443"), 1);
  // Has to replace the signal that Close fired and open the carriers again, this time without a
  // new ParseEndpoint.
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->receivers.size(), 2u);
  EXPECT_EQ(j_->Count("open 192.0.2.2:443"), 2);
  // The flag set before the Close still counts, so peers that keep their endpoints go on receiving
  // after a reopen.
  EXPECT_EQ(bind->StreamSessionGeneration(kTLS1), (std::pair<uint64_t, bool>{4, true}));
  auto dials = bind->CarrierDials();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].route, kTLS1);  // streams first
  EXPECT_EQ(dials[1].route, kQUIC1);
}

}  // namespace
}  // namespace zanthera::zantheraclient

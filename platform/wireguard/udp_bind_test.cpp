/*
 * Checks endpoint parsing and the passing of datagrams between two binds, first with UDP sockets
 * on IPv4 loopback and then through an in-memory network. The sending tests open both binds, have
 * the sender parse an endpoint from the receiver's port, send a batch of spans, and then call the
 * receiver's function. That function fills three parallel arrays, where entry i of the buffers,
 * sizes and endpoints describes one datagram, and returns how many entries it filled. A receive
 * call waits for data, so closing the bind is how a test ends a wait.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wireguard/bind.h"
#include "platform/wireguard/testing/memory_network.h"

namespace zanthera::platform::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(UdpBind, ParseEndpoint) {
  auto bind = NewUdpBind();
  struct Case {
    const char* text;
    const char* want;  // DstToString, or null for a refusal
  } cases[] = {
      {"192.0.2.10:51820", "192.0.2.10:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"},  // IPv4-mapped is stored as IPv4
      {"example.com:51820", nullptr},           // names are never resolved
      {"192.0.2.10", nullptr},
      {"192.0.2.10:65536", nullptr},
      {"192.0.2.10:", nullptr},
      {"192.0.2.10:12x", nullptr},
      {"tls://abc/def/host:1", nullptr},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:65535", "[::1]:65535"},
      {"::1:51820", nullptr},       // IPv6 only in brackets
      {"2001:db8::1:80", nullptr},  // not [2001:db8::1]:80
      {"[1.2.3.4]:9", nullptr},     // IPv4 never in brackets
      {"1.2.3.4:+5", nullptr},
      {"1.2.3.4: 5", nullptr},
      {"1.2.3.4:5 ", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[2001:db8::1:80", nullptr},
      {":51820", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind->ParseEndpoint(c.text);
    // A null `want` must give an error, and the loop moves on before anything dereferences the
    // missing endpoint.
    if (!c.want) {
      EXPECT_FALSE(ep);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ((*ep)->DstToString(), c.want);
  }
  auto ep = bind->ParseEndpoint("192.0.2.10:258");
  ASSERT_TRUE(ep);
  // 258 is 1 * 256 + 2, so the low byte 2 comes before the high byte 1; a port with two equal
  // bytes would not show the order.
  EXPECT_EQ((*ep)->DstToBytes(), (std::vector<uint8_t>{192, 0, 2, 10, 2, 1}));  // port little-endian
  EXPECT_EQ((*ep)->DstIP().String(), "192.0.2.10");
}

TEST(UdpBind, SendsAndReceivesBatchesAndClosesReceivers) {
  auto a = NewUdpBind(), b = NewUdpBind();
  // Port 0 lets the system choose a free port, which the result reports; the addresses below are
  // built from it.
  auto oa = a->Open(0);
  ASSERT_TRUE(oa) << oa.error().Message();
  auto ob = b->Open(0);
  ASSERT_TRUE(ob) << ob.error().Message();
  ASSERT_NE(ob->port, 0);
  auto to_b = a->ParseEndpoint("127.0.0.1:" + std::to_string(ob->port));
  ASSERT_TRUE(to_b);
  std::vector<std::vector<uint8_t>> msgs = {{1, 2, 3}, {4}, {5, 6}};
  std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
  ASSERT_TRUE(a->Send(spans, *to_b));

  std::vector<std::vector<uint8_t>> got;
  std::vector<std::array<uint8_t, 64>> storage(8);
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(8);
  std::vector<EndpointPtr> eps(8);
  // One call may return fewer than the three datagrams, so the loop goes on until they are in. The
  // next call reuses `storage`, hence the copy into `got`.
  while (got.size() < msgs.size()) {
    auto n = ob->receivers[0](bufs, sizes, eps);  // IPv4 socket first
    ASSERT_TRUE(n) << n.error().Message();
    for (size_t i = 0; i < *n; ++i) {
      got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
      // The endpoint filled in on receipt is the sender's address, the one a reply would go to, so
      // it carries a's port.
      EXPECT_EQ(eps[i]->DstToString(), "127.0.0.1:" + std::to_string(oa->port));
    }
  }
  EXPECT_EQ(got, msgs);

  // A receiver blocked in its call returns the closed error once the bind closes.
  std::atomic<bool> closed_seen{false};
  // The thread borrows `bufs`, `sizes` and `eps` by reference; the main thread leaves them alone
  // until the join.
  std::thread t([&] {
    auto n = ob->receivers[0](bufs, sizes, eps);
    closed_seen = !n && n.error().Is(core::NetClosed());
  });
  // Gives the thread time to block in the receiver before the close; nothing signals that it has
  // got there.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b->Close());
  t.join();
  EXPECT_TRUE(closed_seen);
  EXPECT_FALSE(b->Send(spans, *to_b));

  // Reopening on the same port works once the old receivers are dropped.
  const uint16_t port = ob->port;
  ob->receivers.clear();
  auto again = b->Open(port);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->port, port);
  ASSERT_TRUE(a->Send(spans, *to_b));
  auto n = again->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(n);
  // The three datagrams may come in one call or several, so a single call proves no more than one.
  EXPECT_GE(*n, 1u);
}

// Coalesced reads are cut into the caller's buffers in place: whatever the
// segment sizes, lone datagrams among them, buffers fewer than a read's
// segments or smaller than a datagram, every datagram comes out whole (or
// cut to its buffer), in order, once.
TEST(UdpBind, CoalescedReadsComeOutAsTheirDatagramsInOrder) {
  // One group is one Send call. {1452, 45, 700} means 44 datagrams of 1452 bytes and then one of
  // 700; with a count of 1 just `last` matters.
  struct Group {
    size_t size, count, last;  // `count` datagrams of `size` bytes, the last of `last`
  };
  struct Case {
    const char* name;
    size_t room, buffer;  // buffers per receive call, and their size
    std::vector<Group> groups;
  } cases[] = {
      {"one segment size throughout", 128, 9280, {{1452, 45, 1452}, {1452, 45, 700}, {1452, 45, 1452}, {1452, 64, 1}}},
      {"segment size changing at every read",
       128,
       9280,
       {{1452, 40, 1452}, {100, 64, 99}, {1452, 3, 1452}, {9000, 7, 9000}, {1, 64, 1}, {33, 17, 7}, {1452, 40, 3}}},
      {"lone datagrams between coalesced ones",
       128,
       9280,
       {{1452, 40, 1452},
        {148, 1, 148},
        {32, 1, 32},
        {2000, 1, 2000},
        {1452, 40, 1452},
        {0, 1, 0},
        {5000, 1, 5000},
        {1452, 2, 1000}}},
      {"fewer buffers than a read's segments", 5, 9280, {{1452, 45, 1452}, {1452, 45, 13}, {64, 64, 64}, {1, 1, 1}}},
      {"one buffer per call", 1, 9280, {{700, 20, 1}, {1452, 9, 1452}, {9, 1, 9}}},
      {"buffers smaller than the datagrams", 8, 64, {{100, 10, 100}, {64, 5, 30}, {1452, 40, 1452}, {10, 3, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewUdpBind(), b = NewUdpBind();
    auto oa = a->Open(0);
    ASSERT_TRUE(oa) << oa.error().Message();
    auto ob = b->Open(0);
    ASSERT_TRUE(ob) << ob.error().Message();
    auto to_b = a->ParseEndpoint("127.0.0.1:" + std::to_string(ob->port));
    ASSERT_TRUE(to_b);
    // Each datagram's bytes name it: its number and its offset.
    std::vector<std::vector<uint8_t>> sent;
    // Reading starts after the last group is sent, so a whole case has to fit in the receiving
    // socket's queue.
    for (const Group& g : c.groups) {
      std::vector<std::span<const uint8_t>> spans;
      const size_t first = sent.size();
      for (size_t i = 0; i < g.count; ++i) {
        std::vector<uint8_t> d(i + 1 == g.count ? g.last : g.size);
        // `sent.size()` is this datagram's number, as it is not yet pushed. Byte 3 of datagram 2
        // is 62 + 21 + 0 = 83. Without k / 251 the pattern would repeat every 256 bytes, and a cut
        // shifted by that much would go unnoticed.
        for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(sent.size() * 31 + k * 7 + k / 251);
        sent.push_back(std::move(d));
      }
      for (size_t i = first; i < sent.size(); ++i) spans.emplace_back(sent[i]);
      ASSERT_TRUE(a->Send(spans, *to_b));
    }
    // A lost datagram would leave the receiver waiting: the bind closes then.
    std::atomic<bool> finished{false};
    // Waits about 5 s (500 naps of 10 ms) and then closes b, which makes the blocked receiver
    // return an error and ends the loop below. The short naps let a passing case join within about
    // 10 ms.
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !finished.load(); ++i) std::this_thread::sleep_for(10ms);
      if (!finished.load()) (void)b->Close();
    });
    std::vector<std::vector<uint8_t>> storage(c.room, std::vector<uint8_t>(c.buffer));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(c.room);
    std::vector<EndpointPtr> eps(c.room);
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < sent.size()) {
      auto n = ob->receivers[0](bufs, sizes, eps);
      if (!n) break;
      ASSERT_LE(*n, c.room);
      for (size_t i = 0; i < *n; ++i) {
        ASSERT_LE(sizes[i], c.buffer);
        got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
        ASSERT_TRUE(eps[i]);
        EXPECT_EQ(eps[i]->DstToString(), "127.0.0.1:" + std::to_string(oa->port));
      }
    }
    // The join comes before the count check, because a failed ASSERT returns at once and
    // destroying a thread that is still joinable terminates the program.
    finished = true;
    watchdog.join();
    // Catches losses after an early break as well as extra datagrams, and keeps the indexing of
    // `got` below in range.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      // With 64-byte buffers a 100-byte datagram yields its first 64 bytes, and the rest must not
      // turn up as another entry; a 30-byte one stays whole.
      const size_t want = std::min(sent[i].size(), c.buffer);
      EXPECT_EQ(got[i], std::vector<uint8_t>(sent[i].begin(), sent[i].begin() + static_cast<long>(want)));
    }
  }
}

TEST(MemoryBind, DeliversThroughTheNetworkAndFilters) {
  auto net = MemoryNetwork::Create();
  auto a = net->NewBind("a"), b = net->NewBind("b");
  auto oa = a->Open(1);
  auto ob = b->Open(2);
  ASSERT_TRUE(oa && ob);
  int seen = 0;
  // Runs once per datagram sent; returning false drops it while Send still succeeds.
  net->SetFilter([&](const std::string& from, const std::string& to, std::vector<uint8_t>& p) {
    ++seen;
    EXPECT_EQ(from, "a:1");
    EXPECT_EQ(to, "b:2");
    return p.size() != 1;  // drop one-byte packets
  });
  auto ep = a->ParseEndpoint("b:2");
  ASSERT_TRUE(ep);
  std::vector<uint8_t> big = {1, 2}, small = {9};
  // The datagram to be dropped goes first, so receiving two bytes in the first call shows that the
  // filter removed it and let the next one through.
  std::span<const uint8_t> spans[] = {small, big};
  ASSERT_TRUE(a->Send(spans, *ep));
  std::array<uint8_t, 16> buf;
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  EndpointPtr eps[1];
  auto n = ob->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(n && *n == 1);
  EXPECT_EQ(sizes[0], 2u);
  EXPECT_EQ(eps[0]->DstToString(), "a:1");
  // Both datagrams passed through the filter, the dropped one included.
  EXPECT_EQ(seen, 2);
  ASSERT_TRUE(b->Close());
  // The queue is empty by now, so the call has nothing to deliver and reports the close instead of
  // waiting.
  n = ob->receivers[0](bufs, sizes, eps);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(core::NetClosed()));
}

}  // namespace
}  // namespace zanthera::platform::wireguard

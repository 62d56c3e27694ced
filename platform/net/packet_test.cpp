/*
 * Drives the PacketConn datagram sockets over loopback, from listening and dialing through
 * waiting, non-waiting and batched transfers to timeouts and close. A test builds a Runtime, opens
 * sockets on it with MustListen or MustDial, and runs their coroutines through Await when it wants
 * the result, or through co_spawn with a future when the operation has to stay pending while the
 * test acts. Sockets are declared after the Runtime they run on, so they are destroyed before it.
 * Two local implementations of the interface, one scripted and one forwarding, reach the batch
 * calls inherited from the base class. The descriptor tests take a baseline count first and
 * compare with it once closes have settled.
 */
#include "platform/net/packet.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os_error.h"
#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/wait.h"

namespace zanthera::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Bytes;
using testsupport::CountFds;
using testsupport::FdsSettleAt;

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and signalled
// by a null pointer. A caller has to check the result before dereferencing it.
std::unique_ptr<PacketConn> MustListen(Runtime& rt, std::string_view network, std::string_view address) {
  auto pc = ListenPacket(rt.Executor(), network, address);
  EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Message());
  return pc ? std::move(*pc) : nullptr;
}

// Same contract as MustListen: a failed dial is recorded and comes back as null. The dial is a
// coroutine, so it is run on rt here and the caller gets a connected socket.
std::unique_ptr<PacketConn> MustDial(Runtime& rt, const Dialer& dialer, std::string_view network,
                                     const std::string& address) {
  auto pc = Await(rt, dialer.DialUDP(core::Background(), std::string(network), address));
  EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Message());
  return pc ? std::move(*pc) : nullptr;
}

// Copies by length and not up to a zero byte, so an empty datagram becomes an empty string.
// Callers first cut their buffer to the n that the read reported; the bytes after it may be left
// from an earlier datagram.
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Datagrams keep their boundaries (the empty one included) and their
// senders, and answers sent back to those senders arrive.
TEST(PacketConn, ExchangesDatagramsOnEachFamily) {
  Runtime rt(2);
  Dialer dialer(rt.Executor());
  struct Case {
    const char* network;
    const char* address;
    std::string host;                // the bound address's host
    std::vector<std::string> peers;  // hosts that reach it
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:0", "127.0.0.1", {"127.0.0.1"}},
      {"udp4", ":0", "0.0.0.0", {"127.0.0.1"}},
      {"udp6", "[::1]:0", "::1", {"[::1]"}},
      {"udp", ":0", "::", {"127.0.0.1", "[::1]"}},  // one socket, both families
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto server = MustListen(rt, c.network, c.address);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->LocalAddr().ip.String(), c.host);
    // An unconnected socket has no single peer, so its remote address must be the invalid one and
    // not some zero address that looks usable.
    EXPECT_FALSE(server->RemoteAddr().IsValid());
    for (const auto& host : c.peers) {
      SCOPED_TRACE(host);
      // IPv6 hosts in the table already carry their brackets, so plain joining gives a well-formed
      // address: "[::1]" and port 5000 make "[::1]:5000".
      auto client = MustDial(rt, dialer, "udp", host + ":" + std::to_string(server->LocalAddr().port));
      ASSERT_TRUE(client);
      std::vector<std::byte> buf(kMaxDatagram);
      // The empty payload checks that a read of zero bytes counts as a datagram received, not as
      // an end of stream or as nothing there.
      for (const std::string& payload : {std::string("one"), std::string(), std::string(1400, 'x')}) {
        ASSERT_TRUE(Await(rt, client->Write(Bytes(payload))).has_value());
        auto d = Await(rt, server->ReadFrom(buf));
        ASSERT_TRUE(d.has_value()) << d.error().Message();
        EXPECT_EQ(Text(std::span(buf).first(d->n)), payload);
        EXPECT_FALSE(d->truncated);
        EXPECT_EQ(d->from, client->LocalAddr()) << d->from.String();  // IPv4 peers in IPv4 form
        // Replying to d->from checks the reverse way too: on the dual-stack socket an address in
        // IPv4 form must be accepted as a destination. The prefix makes the answer to the empty
        // payload a non-empty "re:".
        auto w = Await(rt, server->WriteTo(Bytes("re:" + payload), d->from));
        ASSERT_TRUE(w.has_value()) << w.error().Message();
        auto r = Await(rt, client->Read(buf));
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(Text(std::span(buf).first(r->n)), "re:" + payload);
        EXPECT_EQ(r->from, client->RemoteAddr());
      }
    }
  }
}

// A datagram longer than the buffer is reported as cut; the next one is
// read whole. The largest IPv4 datagram fits kMaxDatagram.
TEST(PacketConn, ReportsTruncatedDatagrams) {
  Runtime rt(1);
  auto a = MustListen(rt, "udp", "127.0.0.1:0");
  auto b = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  struct Case {
    size_t sent, buffer, read;
    bool truncated;
  };
  // The rows sit on both sides of the limit: 10 bytes in a buffer of 10 are whole, 11 are cut by
  // one. Both sockets serve the whole table, so the row after a cut one also shows that the lost
  // tail is dropped and not returned by the next read. 65507 is 65535 less 20 bytes of IPv4 header
  // and 8 of UDP header.
  const Case cases[] = {
      {100, 10, 10, true},
      {10, 10, 10, false},
      {11, 10, 10, true},
      {0, 1, 0, false},
      {65507, kMaxDatagram, 65507, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string payload(c.sent, 'p');
    ASSERT_TRUE(Await(rt, a->WriteTo(Bytes(payload), b->LocalAddr())).has_value());
    std::vector<std::byte> buf(c.buffer);
    auto d = Await(rt, b->ReadFrom(buf));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    // For a cut datagram n is the number of bytes stored, not the length sent: 100 bytes into a
    // buffer of 10 give n = 10 with truncated set.
    EXPECT_EQ(d->n, c.read);
    EXPECT_EQ(d->truncated, c.truncated);
  }
}

// The calls that do not wait: nothing queued reads as nullopt, a datagram
// sent either way arrives whole, with its sender and its truncation, and
// each call fails as its waiting twin does on the wrong kind of socket and
// after Close.
TEST(PacketConn, TryReadAndTryWriteDoNotWait) {
  Runtime rt(1);
  Dialer dialer(rt.Executor());
  auto server = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto client = MustDial(rt, dialer, "udp", server->LocalAddr().String());
  ASSERT_TRUE(client);
  std::vector<std::byte> buf(kMaxDatagram);
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // a datagram was there. An idle socket is a success holding nullopt.
  auto none = server->TryRead(buf);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // Polls for the datagram another socket sent (loopback may hand it over
  // a little later than the send returns).
  auto poll = [&](PacketConn& pc, std::span<std::byte> into) {
    // Starts as a success holding nothing, so if the wait runs out the caller sees a missing
    // datagram and stops at its own check.
    core::Result<std::optional<Datagram>> got = std::optional<Datagram>{};
    EXPECT_TRUE(zanthera::testsupport::WaitFor([&] {
      got = pc.TryRead(into);
      // An error ends the polling as well as a datagram does, so it is returned at once and not
      // hidden behind a wait that runs to its limit.
      return !got || got->has_value();
    }));
    return got;
  };
  for (const std::string& payload : {std::string("one"), std::string(), std::string(1400, 'x')}) {
    SCOPED_TRACE(payload.size());
    auto sent = client->TryWrite(Bytes(payload));
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    // A success holding false would mean that the socket could not take the datagram without
    // waiting; here it has to be true.
    EXPECT_TRUE(*sent);
    auto d = poll(*server, buf);
    ASSERT_TRUE(d.has_value() && d->has_value());
    EXPECT_EQ(Text(std::span(buf).first((*d)->n)), payload);
    EXPECT_EQ((*d)->from, client->LocalAddr());
    EXPECT_FALSE((*d)->truncated);

    sent = server->TryWriteTo(Bytes(payload), (*d)->from);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_TRUE(*sent);
    auto back = Await(rt, client->Read(buf));  // the waiting read sees it too
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(Text(std::span(buf).first(back->n)), payload);
  }
  // value_or(false) folds an error and "would have to wait" into one failing outcome, as neither
  // leaves a datagram to poll for.
  ASSERT_TRUE(client->TryWrite(Bytes(std::string(100, 't'))).value_or(false));
  std::vector<std::byte> small(10);
  auto cut = poll(*server, small);
  ASSERT_TRUE(cut.has_value() && cut->has_value());
  EXPECT_EQ((*cut)->n, 10u);
  EXPECT_TRUE((*cut)->truncated);

  // The server was not connected to a peer, so a write without an address has nowhere to go. The
  // next check is the opposite misuse: an address given to a socket that already has its peer.
  auto unconnected = server->TryWrite(Bytes("x"));
  ASSERT_FALSE(unconnected.has_value());
  EXPECT_NE(unconnected.error().Message().find("destination address required"), std::string::npos)
      << unconnected.error().Message();
  auto connected = client->TryWriteTo(Bytes("x"), server->LocalAddr());
  ASSERT_FALSE(connected.has_value());
  EXPECT_NE(connected.error().Message().find("pre-connected"), std::string::npos) << connected.error().Message();

  client->Close();
  // Nothing waits between Close and this call. Close must already be visible to the calling thread
  // when it returns, even if the descriptor itself is released later on the runtime.
  auto r = client->TryRead(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
  auto w = client->TryWrite(Bytes("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(core::NetClosed())) << w.error().Message();
}

// A batch arrives as the same datagrams, whole and in order, read one at a
// time or in batches, whether the socket joins a run of one size into one send of segments (a shorter one
// ends the run; an empty one never joins) or sends them one per message;
// batches larger than one send's count or bytes go in several. Both ways
// of addressing fail as their one-datagram twins do.
TEST(PacketConn, TryWriteBatchSendsEachDatagramWhole) {
  Runtime rt(1);
  Dialer dialer(rt.Executor());
  auto server = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto client = MustDial(rt, dialer, "udp", server->LocalAddr().String());
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  // Under the joining rule above, {1200, 700, 1200, 1200} makes two runs: 1200 with 700, which
  // ends it, then 1200 with 1200. In {500, 1200, 1200} the 500 stands alone, because a longer
  // datagram cannot follow it in a run. Sixty of 1400 are 84000 bytes, more than the 65507 one
  // IPv4 datagram send can carry; seventy of 200 are just 14000, so there it is the count that
  // matters.
  const Case cases[] = {
      {"one", {1200}},
      {"one size", std::vector<size_t>(10, 1200)},
      {"shorter last", {1200, 1200, 1200, 700}},
      {"shorter in the middle", {1200, 700, 1200, 1200}},
      {"longer after shorter", {500, 1200, 1200}},
      {"an empty one among them", {1200, 0, 1200, 1200}},
      {"past one send's bytes", std::vector<size_t>(60, 1400)},
      {"past one send's count", std::vector<size_t>(70, 200)},
  };
  std::vector<std::byte> buf(kMaxDatagram);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> payloads;
    // The letter changes with the index, so datagrams that were swapped, merged or cut at the
    // wrong place show up in the comparison. Letters repeat after 26, as index 26 is 'a' again.
    for (size_t i = 0; i < c.sizes.size(); ++i) payloads.emplace_back(c.sizes[i], char('a' + i % 26));
    std::vector<std::span<const std::byte>> batch;
    // The spans point into the strings, so they are taken after payloads has stopped growing. A
    // reallocation would move the strings, and short ones keep their characters inside the string
    // object.
    for (const auto& p : payloads) batch.push_back(Bytes(p));
    // From the connected client, then back from the server by address.
    for (int way = 0; way < 2; ++way) {
      PacketConn& from = way == 0 ? *client : *server;
      PacketConn& to = way == 0 ? *server : *client;
      // The connected client may not name a destination and the unconnected server must, so the
      // two directions need different calls.
      auto sent = way == 0 ? from.TryWriteBatch(batch) : from.TryWriteBatchTo(batch, client->LocalAddr());
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      // A batch may legally stop early when the socket would wait. The test needs the full count,
      // because a short one would leave the reads below waiting for datagrams that were not sent.
      ASSERT_EQ(*sent, batch.size());
      // One way reads one at a time, the other in batches of up to 16.
      std::vector<std::string> received;
      std::vector<std::byte> slots(16 * 1500);
      std::vector<std::span<std::byte>> slot;
      // A slot of 1500 bytes holds the largest payload of the table, 1400, so no datagram may come
      // back truncated in this part.
      for (size_t i = 0; i < 16; ++i) slot.push_back(std::span(slots).subspan(i * 1500, 1500));
      std::vector<Datagram> got(16);
      // A read error returns true to end the wait at once; the comparison of received with
      // payloads then shows what is missing.
      ASSERT_TRUE(zanthera::testsupport::WaitFor([&] {
        for (;;) {  // what is waiting, then a pause
          if (way == 0) {
            auto one = to.TryRead(buf);
            if (!one) return true;
            if (!*one) break;
            received.push_back(Text(std::span(buf).first((*one)->n)));
          } else {
            auto many = to.TryReadBatch(slot, got);
            if (!many) return true;
            if (*many == 0) break;
            for (size_t i = 0; i < *many; ++i) {
              EXPECT_EQ(got[i].from, from.LocalAddr());
              EXPECT_FALSE(got[i].truncated);
              received.push_back(Text(slot[i].first(got[i].n)));
            }
          }
        }
        // Compares with >= and not ==, so surplus datagrams still end the wait and are reported by
        // the comparison that follows.
        return received.size() >= payloads.size();
      }));
      EXPECT_EQ(received, payloads);
      // One more read has to find the queue empty. A datagram split in two or sent twice could
      // otherwise stay behind and spoil the next case, which uses the same sockets.
      auto extra = to.TryRead(buf);
      ASSERT_TRUE(extra.has_value());
      EXPECT_FALSE(extra->has_value());
    }
  }

  // A batched read marks a datagram cut by its slot, and finds nothing
  // when nothing waits.
  std::vector<std::byte> a(4), b(4);
  const std::span<std::byte> small[] = {a, b};
  Datagram cut[2];
  auto empty = server->TryReadBatch(small, cut);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, 0u);
  const std::string longer = "longer", ok = "ok";
  // The slots hold 4 bytes: "longer" has 6, so "long" is kept and marked cut, while "ok" fits with
  // n = 2. The second must not inherit the mark or the length of the first.
  const std::span<const std::byte> two[] = {Bytes(longer), Bytes(ok)};
  ASSERT_EQ(client->TryWriteBatch(two).value_or(0), 2u);
  size_t read = 0;
  ASSERT_TRUE(zanthera::testsupport::WaitFor([&] {
    // The two datagrams may arrive in separate reads. Passing the spans from position read onward
    // keeps results in place: if the first call returns 1, the next one fills slot 1 and cut[1],
    // not slot 0 again.
    auto r = server->TryReadBatch(std::span(small).subspan(read), std::span(cut).subspan(read));
    read += r.value_or(0);
    // An error ends the wait too. Reaching 2 ends it before the spans handed over would become
    // empty.
    return !r || read == 2;
  }));
  EXPECT_EQ(cut[0].n, 4u);
  EXPECT_TRUE(cut[0].truncated);
  EXPECT_EQ(Text(std::span(a)), "long");
  EXPECT_EQ(cut[1].n, 2u);
  EXPECT_FALSE(cut[1].truncated);
  EXPECT_EQ(Text(std::span(b).first(2)), "ok");

  const std::string x = "x";
  const std::span<const std::byte> one[] = {Bytes(x), Bytes(x)};
  auto unconnected = server->TryWriteBatch(one);
  ASSERT_FALSE(unconnected.has_value());
  EXPECT_NE(unconnected.error().Message().find("destination address required"), std::string::npos)
      << unconnected.error().Message();
  auto connected = client->TryWriteBatchTo(one, server->LocalAddr());
  ASSERT_FALSE(connected.has_value());
  EXPECT_NE(connected.error().Message().find("pre-connected"), std::string::npos) << connected.error().Message();
  client->Close();
  auto closed = client->TryWriteBatch(one);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(core::NetClosed())) << closed.error().Message();
  auto closed_read = client->TryReadBatch(small, cut);
  ASSERT_FALSE(closed_read.has_value());
  EXPECT_TRUE(closed_read.error().Is(core::NetClosed())) << closed_read.error().Message();
}

// A socket without batching of its own sends a batch one TryWrite at a
// time: it stops where the socket would wait, and a failure after the first
// datagram leaves the count of those that went.
TEST(PacketConn, DefaultTryWriteBatchSendsOneAtATime) {
  // A scripted socket. TryWrite is its one working call, and TryWriteBatch is inherited, so the
  // test sees what the base class makes of the answers. The size of taken doubles as the index of
  // the current call, since a call that succeeds adds exactly one entry.
  struct OneByOne final : PacketConn {
    std::vector<size_t> taken;
    size_t room = 0;      // datagrams taken before TryWrite says "wait"
    size_t fail_at = 99;  // the call that fails
    asio::awaitable<core::Result<Datagram>> ReadFrom(std::span<std::byte>) override { co_return Datagram{}; }
    asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte>, AddrPort) override { co_return core::Ok(); }
    asio::awaitable<core::Result<Datagram>> Read(std::span<std::byte>) override { co_return Datagram{}; }
    asio::awaitable<core::Result<void>> Write(std::span<const std::byte>) override { co_return core::Ok(); }
    core::Result<bool> TryWrite(std::span<const std::byte> d) override {
      // The failure is checked before the room, so a call that matches both fails. The default of
      // 99 lies past the three datagrams of the test and therefore does not trigger.
      if (taken.size() == fail_at) return core::Fail("write udp: refused");
      if (taken.size() == room) return false;
      taken.push_back(d.size());
      return true;
    }
    void Close() override {}
    void SetReadTimeout(std::chrono::nanoseconds) override {}
    void SetWriteTimeout(std::chrono::nanoseconds) override {}
    AddrPort LocalAddr() const override { return {}; }
    AddrPort RemoteAddr() const override { return {}; }
  };
  const std::string a(1, 'a'), b(2, 'b'), c(3, 'c');
  const std::span<const std::byte> batch[] = {Bytes(a), Bytes(b), Bytes(c)};
  struct Case {
    const char* name;
    size_t room, fail_at;
    bool ok;
    size_t sent;
  };
  // With fail_at = 1 the first datagram goes, the second call fails, and the batch reports a
  // success of 1: the caller must learn what was sent. With fail_at = 0 nothing has gone, so the
  // error itself is the result. A full socket is not an error, even when the count is 0.
  for (const auto& k :
       {Case{"all", 3, 99, true, 3}, Case{"full after two", 2, 99, true, 2}, Case{"full at once", 0, 99, true, 0},
        Case{"fails after one", 3, 1, true, 1}, Case{"fails at once", 3, 0, false, 0}}) {
    SCOPED_TRACE(k.name);
    OneByOne pc;
    pc.room = k.room;
    pc.fail_at = k.fail_at;
    auto r = pc.TryWriteBatch(batch);
    ASSERT_EQ(r.has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(*r, k.sent);
    }
    const std::vector<size_t> sizes{1, 2, 3};
    // The three datagrams differ in length, so the recorded sizes identify them. They have to be
    // the first k.sent of 1, 2, 3, in that order and with none tried again.
    EXPECT_EQ(pc.taken, std::vector<size_t>(sizes.begin(), sizes.begin() + static_cast<long>(k.sent)));
  }
}

// A socket that only forwards the single-datagram calls to a real one, so
// that ReadBatch runs its default.
class Forwarding final : public PacketConn {
 public:
  // Takes over the real socket, which then lives as long as this wrapper.
  explicit Forwarding(std::unique_ptr<PacketConn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<core::Result<Datagram>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte> d, AddrPort to) override {
    return inner_->WriteTo(d, to);
  }
  asio::awaitable<core::Result<Datagram>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> d) override { return inner_->Write(d); }
  // ReadBatch and TryReadBatch are not overridden, so the inherited versions run and the
  // single-datagram reads forwarded here are what they have to work with. Forwarding a batch call
  // as well would test the inner socket's version instead.
  core::Result<std::optional<Datagram>> TryRead(std::span<std::byte> b) override { return inner_->TryRead(b); }
  void Close() override { inner_->Close(); }
  void SetReadTimeout(std::chrono::nanoseconds d) override { inner_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { inner_->SetWriteTimeout(d); }
  AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<PacketConn> inner_;
};

// A waiting batched read returns once the first datagram came and takes
// those queued behind it, as many as it has slots for, whole and in order,
// their senders and truncation kept; it ends at the read timeout and at a
// close from another thread. The socket's own and the default alike.
TEST(PacketConn, ReadBatchWaitsForOneAndTakesTheQueuedRest) {
  Runtime rt(2);
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "the socket's" : "the default");
    auto raw = MustListen(rt, "udp", "127.0.0.1:0");
    auto sender = MustListen(rt, "udp", "127.0.0.1:0");
    ASSERT_TRUE(raw && sender);
    // Read before raw is moved into the reader on the next line; after that raw is null and cannot
    // be asked for its address.
    const AddrPort to = raw->LocalAddr();
    std::unique_ptr<PacketConn> reader = own ? std::move(raw) : std::make_unique<Forwarding>(std::move(raw));
    constexpr size_t kSlots = 4, kSlot = 8;
    std::vector<std::byte> mem(kSlots * kSlot);
    std::vector<std::span<std::byte>> slots;
    for (size_t i = 0; i < kSlots; ++i) slots.push_back(std::span(mem).subspan(i * kSlot, kSlot));
    std::vector<Datagram> got(kSlots);

    // Nothing waits yet: the read waits for the first datagram.
    auto pending = asio::co_spawn(rt.Executor(), reader->ReadBatch(slots, got), asio::use_future);
    // Still pending after 100 ms shows that the read waits and does not return a count of 0. Its
    // buffers, slots and got, belong to the test and must stay alive and untouched until the
    // future is ready.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(Await(rt, sender->WriteTo(Bytes("first"), to)).has_value());
    // The limit turns a read that is not woken into a test failure; calling get at once would
    // block instead.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto one = pending.get();
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    ASSERT_EQ(*one, 1u);
    EXPECT_EQ(Text(slots[0].first(got[0].n)), "first");
    EXPECT_EQ(got[0].from, sender->LocalAddr());

    // Six queued (loopback delivers within the send), one longer than its
    // slot: four at most per read, all six in order.
    const std::vector<std::string> six{"a", "bb", "longer than eight", "", "ccc", "dddd"};
    for (const auto& p : six) ASSERT_TRUE(Await(rt, sender->WriteTo(Bytes(p), to)).has_value());
    std::vector<std::string> received;
    std::vector<bool> truncated;
    // A successful round brings at least one datagram, so six rounds are enough for six even if
    // they come singly. With four slots the quickest course is two rounds, 4 and then 2.
    for (int round = 0; round < 6 && received.size() < six.size(); ++round) {
      auto n = Await(rt, reader->ReadBatch(slots, got));
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      ASSERT_GE(*n, 1u);
      ASSERT_LE(*n, kSlots);
      for (size_t i = 0; i < *n; ++i) {
        // The text is copied out here because the next round reuses the same slots.
        received.push_back(Text(slots[i].first(got[i].n)));
        truncated.push_back(got[i].truncated);
        EXPECT_EQ(got[i].from, sender->LocalAddr());
      }
    }
    // The third datagram keeps the first 8 characters of "longer than eight", which are "longer
    // t". The empty one after it still takes a place of its own.
    EXPECT_EQ(received, (std::vector<std::string>{"a", "bb", "longer t", "", "ccc", "dddd"}));
    EXPECT_EQ(truncated, (std::vector<bool>{false, false, true, false, false, false}));

    reader->SetReadTimeout(50ms);
    auto timed_out = Await(rt, reader->ReadBatch(slots, got));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().Is(Timeout())) << timed_out.error().Message();
    // Zero removes the limit again. Otherwise the next read could end by timeout, and the close
    // would not be what ended it.
    reader->SetReadTimeout(0ns);

    auto closing = asio::co_spawn(rt.Executor(), reader->ReadBatch(slots, got), asio::use_future);
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    // The join waits for Close to return, not for the read. That the read ends is checked
    // separately through the future.
    std::thread([&] { reader->Close(); }).join();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    auto closed = closing.get();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().Is(core::NetClosed())) << closed.error().Message();
  }
}

// A connected socket hears only its peer, and learns of a closed port.
TEST(PacketConn, ConnectedSocketFiltersAndSeesRefusal) {
  Runtime rt(1);
  Dialer dialer(rt.Executor());
  auto peer = MustListen(rt, "udp", "127.0.0.1:0");
  auto stranger = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(peer && stranger);
  auto conn = MustDial(rt, dialer, "udp4", peer->LocalAddr().String());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->RemoteAddr(), peer->LocalAddr());
  EXPECT_TRUE(conn->LocalAddr().ip.IsLoopback());

  // The stray datagram is sent first on purpose of order: without filtering it would be ahead in
  // the queue, and the read below would return "stray" and not "mine".
  ASSERT_TRUE(Await(rt, stranger->WriteTo(Bytes("stray"), conn->LocalAddr())).has_value());
  ASSERT_TRUE(Await(rt, peer->WriteTo(Bytes("mine"), conn->LocalAddr())).has_value());
  std::vector<std::byte> buf(64);
  auto d = Await(rt, conn->Read(buf));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(Text(std::span(buf).first(d->n)), "mine");

  // Saved while the peer still exists, as the expected error text needs its address after the
  // socket is gone.
  std::string gone = peer->LocalAddr().String();
  peer->Close();
  peer.reset();
  std::this_thread::sleep_for(20ms);  // the posted close frees the port
  // The write itself succeeds: UDP learns of the closed port through an ICMP answer, which the
  // kernel keeps as a pending error on the connected socket. The read that follows picks it up.
  ASSERT_TRUE(Await(rt, conn->Write(Bytes("anyone?"))).has_value());
  // Guards the test in case no refusal comes back: the read then fails with a timeout, which the
  // errno check below rejects.
  conn->SetReadTimeout(2s);
  auto r = Await(rt, conn->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), ECONNREFUSED)) << r.error().Message();
  // The text gives the operation, both ends as local->remote, and the cause. It says "udp"
  // although the socket was dialed as "udp4".
  EXPECT_EQ(r.error().Message(), "read udp " + conn->LocalAddr().String() + "->" + gone + ": connection refused");
}

// Pins down the exact error texts and errno values of listens, dials and writes that cannot work,
// so a change of wording or of wrapping shows up here.
TEST(PacketConn, Failures) {
  Runtime rt(1);
  Dialer dialer(rt.Executor());
  auto taken = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string busy = taken->LocalAddr().String();
  struct Case {
    std::string what;
    core::Result<std::unique_ptr<PacketConn>> result;
    std::string text;
    int errnum;
  };
  // The calls run while the table is being built, so the loop below just inspects finished
  // results. The socket in taken has to stay open throughout, since it is what keeps the address
  // busy. An errnum of 0 marks errors that carry no system error number, such as an unknown
  // network name or a missing port.
  Case cases[] = {
      {"busy", ListenPacket(rt.Executor(), "udp", busy), "listen udp " + busy + ": bind: address already in use",
       EADDRINUSE},
      {"tcp", ListenPacket(rt.Executor(), "tcp", "127.0.0.1:0"), "listen tcp 127.0.0.1:0: unknown network tcp", 0},
      {"name", ListenPacket(rt.Executor(), "udp", "localhost:0"),
       "listen udp localhost:0: address localhost:0: not an IP address", 0},
      {"family", ListenPacket(rt.Executor(), "udp6", "127.0.0.1:0"),
       "listen udp6 127.0.0.1:0: no suitable address found for 127.0.0.1", 0},
      {"dial family", Await(rt, dialer.DialUDP(core::Background(), "udp6", "127.0.0.1:53")),
       "dial udp6 127.0.0.1:53: no suitable address found for 127.0.0.1", 0},
      {"dial network", Await(rt, dialer.DialUDP(core::Background(), "tcp", "127.0.0.1:53")),
       "dial tcp 127.0.0.1:53: unknown network tcp", 0},
      {"dial port", Await(rt, dialer.DialUDP(core::Background(), "udp", "127.0.0.1")),
       "dial udp 127.0.0.1: address 127.0.0.1: missing port in address", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().Message(), c.text);
    EXPECT_EQ(core::ErrnoOf(c.result.error()), c.errnum);
  }

  // Writes that cannot go: unconnected without a destination, WriteTo on a
  // connected socket, and an empty read buffer.
  auto conn = MustDial(rt, dialer, "udp", busy);
  ASSERT_TRUE(conn);
  // The socket behind taken is listening and has no peer, so Write lacks a destination. Its text
  // names the local address alone, whereas the connected socket's error below shows both ends.
  auto w = Await(rt, taken->Write(Bytes("x")));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "write udp " + busy + ": destination address required");
  EXPECT_TRUE(core::IsErrno(w.error(), EDESTADDRREQ));
  auto wt = Await(rt, conn->WriteTo(Bytes("x"), taken->LocalAddr()));
  ASSERT_FALSE(wt.has_value());
  EXPECT_EQ(wt.error().Message(),
            "write udp " + conn->LocalAddr().String() + "->" + busy + ": use of WriteTo with pre-connected connection");
  // Nothing has been sent to this socket, so the refusal must come from the empty buffer itself; a
  // read that waited would find no datagram to end it.
  auto empty = Await(rt, taken->ReadFrom({}));
  EXPECT_FALSE(empty.has_value());
}

// The read timeout is a setting that applies to a read as it runs: it ends that read, leaves the
// socket working, and can be lifted again by setting zero.
TEST(PacketConn, ReadTimeoutPerOperation) {
  Runtime rt(1);
  auto a = MustListen(rt, "udp", "127.0.0.1:0");
  auto b = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  std::vector<std::byte> buf(16);
  b->SetReadTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Await(rt, b->ReadFrom(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Timeout())) << r.error().Message();
  // Just a lower bound is checked. A busy machine may wake the read late, but it must not end
  // before its 50 ms have passed. The clock was started before the read, so the measured time
  // includes the whole wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Still usable after a timeout; zero lifts the limit.
  ASSERT_TRUE(Await(rt, a->WriteTo(Bytes("hi"), b->LocalAddr())).has_value());
  auto d = Await(rt, b->ReadFrom(buf));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->n, 2u);
  b->SetReadTimeout(0ns);
  auto later = asio::co_spawn(rt.Executor(), b->ReadFrom(buf), asio::use_future);
  // 150 ms is three times the earlier limit, so a 50 ms timeout that was still in force would have
  // ended this read by now.
  EXPECT_EQ(later.wait_for(150ms), std::future_status::timeout);
  ASSERT_TRUE(Await(rt, a->WriteTo(Bytes("x"), b->LocalAddr())).has_value());
  ASSERT_EQ(later.wait_for(2s), std::future_status::ready);
  auto got = later.get();
  EXPECT_TRUE(got.has_value() && got->n == 1u);
}

// Close from another thread ends a pending read, also one with a timeout
// armed, and every later operation.
TEST(PacketConn, CloseFromAnotherThreadEndsPendingRead) {
  Runtime rt(2);
  // Neither read ends by itself while the test waits: only the close.
  for (auto timeout : {0ms, 600000ms}) {
    SCOPED_TRACE(timeout.count());
    auto pc = MustListen(rt, "udp", "127.0.0.1:0");
    ASSERT_TRUE(pc);
    // Zero sets no limit, and 600000 ms is ten minutes, far past the 30 s allowed below. The
    // second pass thus has a timeout armed that does not fire, and the close has to end the read
    // in spite of it.
    pc->SetReadTimeout(timeout);
    std::vector<std::byte> buf(16);
    auto pending = asio::co_spawn(rt.Executor(), pc->ReadFrom(buf), asio::use_future);
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "the read ended with nothing to read";
    std::thread([&] { pc->Close(); }).join();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
    // LocalAddr is called on the closed socket here, so it has to stay usable after Close. The
    // write must report the close, not an error about a bad descriptor.
    auto w = Await(rt, pc->WriteTo(Bytes("x"), pc->LocalAddr()));
    EXPECT_TRUE(!w && w.error().Is(core::NetClosed()));
    pc->Close();  // idempotent
  }
}

// Close races with reads and writes in flight: all end, none hangs.
TEST(PacketConn, CloseRacesWithTraffic) {
  Runtime rt(4);
  auto sink = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(sink);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto pc = MustListen(rt, "udp", "127.0.0.1:0");
    ASSERT_TRUE(pc);
    // The socket sends to its own address, which gives the reader traffic without a second socket.
    // The address is copied once so that the writer does not need to ask a socket that is being
    // closed.
    AddrPort self = pc->LocalAddr();
    // Named: the coroutines read their captures from the closures, which
    // must outlive them.
    auto write_body = [&]() -> asio::awaitable<core::Result<void>> {
      for (int k = 0; k < 1000; ++k) {
        auto w = co_await pc->WriteTo(Bytes("ping"), self);
        // The error is handed back unchanged, so the test can tell a write ended by the close from
        // one that failed for another reason.
        if (!w) co_return w;
      }
      co_return core::Ok();
    };
    auto read_body = [&]() -> asio::awaitable<core::Result<void>> {
      std::vector<std::byte> buf(64);
      // The bound is far above the 1000 datagrams the writer sends, so the reader cannot finish by
      // itself: it runs out of datagrams, waits, and ends by the close. That is why its result
      // below must be an error.
      for (int k = 0; k < 100000; ++k) {
        auto d = co_await pc->ReadFrom(buf);
        if (!d) co_return core::Fail(d.error());
      }
      co_return core::Ok();
    };
    auto writer = asio::co_spawn(rt.Executor(), write_body(), asio::use_future);
    auto reader = asio::co_spawn(rt.Executor(), read_body(), asio::use_future);
    // The delay runs from 0 to 600 microseconds as i % 7 goes from 0 to 6, so the close meets the
    // traffic at different stages, including before it has properly begun.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
    std::thread([&] { pc->Close(); }).join();
    // Both futures have to be ready before the iteration ends, because the coroutines use pc and
    // the two closures, which are destroyed there.
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::NetClosed())) << r.error().Message();
    auto w = writer.get();
    // Unlike the reader, the writer may have finished its 1000 sends before the close, so success
    // is accepted as well; a failure has to be the close.
    if (!w) {
      EXPECT_TRUE(w.error().Is(core::NetClosed())) << w.error().Message();
    }
  }
}

// The socket hook sees every socket before it is bound or connected; its
// failure leaves nothing behind.
TEST(PacketConn, DialerRunsTheHookFirst) {
  Runtime rt(1);
  auto peer = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  // Counted with the runtime and the peer already open, so what remains above this number later
  // belongs to sockets made through the dialer.
  const int base = CountFds();
  // Atomic because a dial runs as a coroutine on the runtime and may call the hook on its thread,
  // while the test thread resets and reads these values.
  std::atomic<int> calls{0};
  std::atomic<bool> fresh{false};
  std::atomic<bool> fail{false};
  auto hook = [&](int fd) -> core::Result<void> {
    ++calls;
    sockaddr_storage local{}, remote{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    // The system reports port 0 for a socket that has not been bound. The port sits in a different
    // structure for each family, so the family is looked at first.
    bool unbound = local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port == 0
                                              : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port == 0;
    len = sizeof remote;
    // On a socket without a peer getpeername fails with ENOTCONN. Checking errno as well keeps
    // another failure, such as a bad descriptor, from passing as unconnected.
    bool unconnected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0 && errno == ENOTCONN;
    fresh = unbound && unconnected;
    if (fail) return core::Fail(core::ErrnoErr(EPERM, "set mark"));
    return core::Ok();
  };
  Dialer dialer = ProtectedDialer(rt.Executor(), hook);

  struct Family {
    const char* destination;
    bool v6;
  };
  // The destination serves to choose the family: an IPv6 literal gives an IPv6 socket, the IPv4
  // literal and the names give an IPv4 one, with or without a port. Names under .invalid do not
  // resolve, so success here does not depend on a lookup.
  for (const Family& f : {Family{"name.invalid:53", false}, Family{"192.0.2.1:53", false},
                          Family{"[2001:db8::1]:53", true}, Family{"name.invalid", false}}) {
    SCOPED_TRACE(f.destination);
    calls = 0;
    auto pc = dialer.ListenPacket(core::Background(), f.destination);
    ASSERT_TRUE(pc.has_value()) << pc.error().Message();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(fresh.load());
    EXPECT_EQ((*pc)->LocalAddr().ip.Is6(), f.v6);
    EXPECT_TRUE((*pc)->LocalAddr().ip.IsUnspecified());
    // The hook saw port 0 and the finished socket has a real port, so binding took place after the
    // hook.
    EXPECT_NE((*pc)->LocalAddr().port, 0);
  }
  calls = 0;
  auto conn = Await(rt, dialer.DialUDP(core::Background(), "udp", peer->LocalAddr().String()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(fresh.load());

  // Failing hooks: nothing is opened, and the descriptors come back.
  fail = true;
  // Destroys the connected socket held inside the result. Without this the count could not return
  // to base, and the leak check after the failing hooks would start from a wrong number.
  conn->reset();
  // Descriptors may be released a little after the socket object is gone, so the count is given
  // time to settle and not read once.
  ASSERT_EQ(FdsSettleAt(base), base);
  auto l = dialer.ListenPacket(core::Background(), "192.0.2.1:53");
  ASSERT_FALSE(l.has_value());
  // The listen address was chosen from the destination, so the text shows "udp4 :0" and not
  // 192.0.2.1. The hook's own error follows, and its errno must survive the wrapping.
  EXPECT_EQ(l.error().Message(), "listen udp4 :0: protect socket: set mark: operation not permitted");
  EXPECT_TRUE(core::IsErrno(l.error(), EPERM));
  auto d = Await(rt, dialer.DialUDP(core::Background(), "udp", peer->LocalAddr().String()));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(),
            "dial udp " + peer->LocalAddr().String() + ": protect socket: set mark: operation not permitted");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  // The hook is allowed to succeed again, so that the canceled context is the one reason left for
  // the next call to fail.
  fail = false;
  auto ended = dialer.ListenPacket(ctx, "192.0.2.1:53");
  EXPECT_TRUE(!ended && ended.error().Is(core::Canceled()));
  // Covers both failures of the hook and the canceled listen together: none of them may leave a
  // descriptor open.
  EXPECT_EQ(FdsSettleAt(base), base);
}

// A dialer moved onto another runtime dials through its own (the hook runs
// once per socket) and leaves the sockets on the other: they keep reading
// and writing after the dialer's runtime has stopped.
TEST(PacketConn, SocketsDialedForAnotherRuntimeRunThere) {
  Runtime dialing(1), serving(1);
  auto peer = MustListen(serving, "udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  std::atomic<int> hooked{0};
  const Dialer dialer(dialing.Executor(), [&](int) -> core::Result<void> {
    ++hooked;
    return core::Ok();
  });
  // Gives a second dialer and leaves the first, which is const, as it was. The hook has to be
  // carried over, which the count of two below confirms.
  const Dialer moved = dialer.WithSocketsOn(serving.Executor());
  auto conn = Await(dialing, moved.DialUDP(core::Background(), "udp", peer->LocalAddr().String()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The destination chooses the family of the socket; nothing is sent to that port.
  auto listened = moved.ListenPacket(core::Background(), "127.0.0.1:1");
  ASSERT_TRUE(listened.has_value()) << listened.error().Message();
  EXPECT_EQ(hooked.load(), 2);
  // From here on anything that still depended on the dialing runtime could make no progress, so
  // the transfers below show that the sockets run on the other one.
  dialing.Stop();

  std::array<std::byte, 64> buf{};
  ASSERT_TRUE(Await(serving, (*conn)->Write(Bytes("ping"))));
  auto got = Await(serving, peer->ReadFrom(buf));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Text(std::span(buf).first(got->n)), "ping");
  // A read that has to wait needs the socket's runtime: here it times out.
  (*conn)->SetReadTimeout(50ms);
  // Run through a future with a bounded wait, so a read stuck on the stopped runtime is reported
  // with its message. The timeout itself needs a timer on the serving runtime to fire.
  auto waited = asio::co_spawn(serving.Executor(), (*conn)->Read(buf), asio::use_future);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "the socket waits on the stopped runtime";
  auto timed_out = waited.get();
  EXPECT_TRUE(!timed_out && timed_out.error().Is(Timeout()));
  (*conn)->SetReadTimeout(0ns);
  // Sent to the address the first datagram came from, which is that of the dialed socket. The
  // limit was lifted just before, so this exchange is not tied to 50 ms.
  ASSERT_TRUE(Await(serving, peer->WriteTo(Bytes("pong"), got->from)));
  auto back = Await(serving, (*conn)->Read(buf));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(Text(std::span(buf).first(back->n)), "pong");
  ASSERT_TRUE(Await(serving, (*listened)->WriteTo(Bytes("hi"), peer->LocalAddr())));
  auto third = Await(serving, peer->ReadFrom(buf));
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(Text(std::span(buf).first(third->n)), "hi");
}

// Datagrams the system hands over coalesced (segmented sends to a socket
// with receive coalescing on) read as they were sent, through waiting reads
// and batches alike: each segment one datagram with its sender, the short
// last one too, a segment longer than its slot truncated, and a plain
// datagram after them.
TEST(PacketConn, CoalescedReceivesReadAsTheDatagramsSent) {
  Runtime rt(1);
  auto rx = MustListen(rt, "udp4", "127.0.0.1:0");
  ASSERT_TRUE(rx);
  // Coalescing depends on the kernel, so without it the test is skipped and does not count as
  // failed.
  if (!rx->CoalesceReceives()) ZA_SKIP_MACHINE() << "this kernel has no UDP receive coalescing (UDP_GRO)";
  // The sender is a plain system socket, so that the test decides itself how a send is cut into
  // segments and does not rely on the batching code tested elsewhere.
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rx->LocalAddr().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Segment k of a send is filled with the byte `first + k`.
  auto send_segmented = [&](uint16_t segment, size_t bytes, uint8_t first) {
    std::vector<uint8_t> data(bytes);
    // Integer division gives the segment index: with segments of 100, bytes 0 to 99 get first,
    // bytes 100 to 199 get first + 1, and so on.
    for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(first + i / segment);
    iovec iov{data.data(), data.size()};
    // The buffer is read as a cmsghdr, so it needs that type's alignment. CMSG_SPACE includes the
    // trailing padding and sizes the buffer; CMSG_LEN leaves it out and goes into the header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    // This control message carries the segment size with the send: the kernel cuts the one payload
    // into datagrams of that size, and the last one takes what remains.
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    // The call returns the bytes of the whole payload, not of one segment, so anything but the
    // full size is a failure.
    return ::sendmsg(tx, &msg, 0) == ssize_t(bytes);
  };
  ASSERT_TRUE(send_segmented(100, 5 * 100 + 37, 1));  // bytes 1..5 of 100, then 6 of 37
  ASSERT_TRUE(send_segmented(200, 3 * 200, 7));       // 7..9 of 200
  const std::string plain(50, 'p');
  ASSERT_EQ(::send(tx, plain.data(), plain.size(), 0), ssize_t(plain.size()));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(tx, reinterpret_cast<sockaddr*>(&local), &len);
  // The socket was not bound explicitly; connect gave it a port, which is read back here to check
  // the sender of what arrives.
  const uint16_t sender_port = ntohs(local.sin_port);

  struct Want {
    size_t n;
    uint8_t fill;
    bool truncated;
  };
  // 537 bytes in segments of 100 give five full datagrams and one of 37. The three of 200 do not
  // fit slots of 150 and are cut, and the plain 50 come last. The fill value tells which segment a
  // datagram came from.
  const std::vector<Want> want = {{100, 1, false}, {100, 2, false}, {100, 3, false}, {100, 4, false}, {100, 5, false},
                                  {37, 6, false},  {150, 7, true},  {150, 8, true},  {150, 9, true},  {50, 'p', false}};
  std::vector<std::pair<Datagram, std::vector<std::byte>>> got;
  std::vector<std::byte> big(kMaxDatagram);
  // The kernel may hand over several segments in one receive, but this read must return just the
  // first 100 bytes, even though the buffer has room for more. The others have to be kept for the
  // batch reads that follow, or the list would come up short.
  auto first = Await(rt, rx->ReadFrom(big));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  got.emplace_back(*first, std::vector<std::byte>(big.begin(), big.begin() + first->n));
  std::vector<std::byte> room(4 * 150);
  const std::vector<std::span<std::byte>> slots = {std::span(room).subspan(0, 150), std::span(room).subspan(150, 150),
                                                   std::span(room).subspan(300, 150),
                                                   std::span(room).subspan(450, 150)};
  std::array<Datagram, 4> out;
  // A batch may return 0 when nothing is ready, so the loop is bounded and lost datagrams end in
  // the size check below, not in an endless loop.
  for (int guard = 0; guard < 100 && got.size() < want.size(); ++guard) {
    auto n = rx->TryReadBatch(slots, out);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    for (size_t i = 0; i < *n; ++i)
      got.emplace_back(out[i], std::vector<std::byte>(slots[i].begin(), slots[i].begin() + out[i].n));
  }
  // With the ten datagrams taken, neither the socket nor any segments held back from an earlier
  // receive may yield another.
  auto rest = rx->TryReadBatch(slots, out);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 0u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const auto& [d, bytes] = got[i];
    EXPECT_EQ(d.n, want[i].n);
    EXPECT_EQ(d.truncated, want[i].truncated);
    EXPECT_EQ(d.from.port, sender_port);
    // Compares the whole content, so a cut at the wrong offset shows up as a mix of two fill
    // values even where the length is right.
    EXPECT_EQ(bytes, std::vector<std::byte>(want[i].n, std::byte{want[i].fill}));
  }
  ::close(tx);
}

// Goes repeatedly through the ways a socket can end, including a listen that fails, and checks
// that the number of open descriptors returns to where it began.
TEST(PacketConn, NoDescriptorLeaks) {
  Runtime rt(2);
  Dialer dialer(rt.Executor());
  auto peer = MustListen(rt, "udp", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  std::this_thread::sleep_for(50ms);
  int before = CountFds();
  std::vector<std::byte> buf(16);
  for (int i = 0; i < 20; ++i) {
    auto pc = MustListen(rt, "udp", "127.0.0.1:0");
    ASSERT_TRUE(pc);
    ASSERT_TRUE(Await(rt, pc->WriteTo(Bytes("x"), peer->LocalAddr())).has_value());
    ASSERT_TRUE(Await(rt, peer->ReadFrom(buf)).has_value());
    // Odd rounds close the socket explicitly before destroying it, even rounds leave the release
    // to the destructor; both must free the descriptor once.
    if (i % 2) pc->Close();
    pc.reset();
    auto c = MustDial(rt, dialer, "udp", peer->LocalAddr().String());
    c.reset();
    // The peer holds this address, so the bind fails after a socket has been created, and that
    // descriptor must be released on the error path.
    EXPECT_FALSE(ListenPacket(rt.Executor(), "udp", peer->LocalAddr().String()).has_value());
  }
  EXPECT_EQ(FdsSettleAt(before), before);
}

}  // namespace
}  // namespace zanthera::net

#include "platform/hysteria2/salamander.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/net/test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::hysteria2 {
namespace {

using net::testsupport::Await;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  char h[3];
  for (uint8_t c : b) {
    std::snprintf(h, sizeof h, "%02x", c);
    s += h;
  }
  return s;
}

std::string B2sum256(const testsupport::TempDir& d, const std::string& input) {
  std::string path = d / "in";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  FILE* p = ::popen(("b2sum -l 256 " + path).c_str(), "r");
  char out[65] = {};
  size_t n = std::fread(out, 1, 64, p);
  ::pclose(p);
  return std::string(out, n);
}

TEST(SalamanderKeyTest, EqualsBlake2b256OfPasswordAndSalt) {
  testsupport::TempDir d;
  struct Case {
    std::string password;
    std::array<uint8_t, 8> salt;
  };
  const Case cases[] = {
      {"cry me a river", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"x", {0xff, 0xfe, 0, 0, 0x80, 0x7f, 0x10, 0x01}},
      {std::string(200, 'p'), {9, 9, 9, 9, 9, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.substr(0, 16));
    auto key = SalamanderKey(c.password, c.salt);
    std::string input = c.password + std::string(reinterpret_cast<const char*>(c.salt.data()), c.salt.size());
    EXPECT_EQ(Hex(key), B2sum256(d, input));
  }
}

class SalamanderConnTest : public ::testing::Test {
 protected:
  std::unique_ptr<net::PacketConn> Listen() {
    auto pc = net::ListenPacket(rt_.Executor(), "udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.has_value());
    return std::move(*pc);
  }
  void TearDown() override { rt_.Stop(); }

  net::Runtime rt_{2};
};

std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(i * 7 + 3);
  return v;
}

TEST_F(SalamanderConnTest, RoundTripsAndHidesThePayload) {
  auto a = WrapSalamander(Listen(), "pw");
  auto b_raw = Listen();
  auto b_addr = b_raw->LocalAddr();
  auto b = WrapSalamander(std::move(b_raw), "pw");
  auto tap = Listen();  // sees what goes on the wire

  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{1400}}) {
    SCOPED_TRACE(n);
    auto payload = Pattern(n);
    ASSERT_TRUE(Await(rt_, a->WriteTo(payload, b_addr)).has_value());
    std::vector<std::byte> buf(2048);
    auto d = Await(rt_, b->ReadFrom(buf));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + d->n), payload);
    EXPECT_EQ(d->from, a->LocalAddr());

    ASSERT_TRUE(Await(rt_, a->WriteTo(payload, tap->LocalAddr())).has_value());
    auto w = Await(rt_, tap->ReadFrom(buf));
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->n, n + kSalamanderSaltSize);
    if (n >= 16) {
      EXPECT_NE(std::vector<std::byte>(buf.begin() + 8, buf.begin() + 8 + n), payload);
    }
    // On the wire: the salt, then the payload XORed with the key it gives,
    // byte for byte.
    std::array<uint8_t, kSalamanderSaltSize> salt;
    std::memcpy(salt.data(), buf.data(), salt.size());
    const auto key = SalamanderKey("pw", salt);
    std::vector<std::byte> expect(n);
    for (size_t i = 0; i < n; ++i) expect[i] = payload[i] ^ std::byte{key[i % key.size()]};
    EXPECT_EQ(std::vector<std::byte>(buf.begin() + 8, buf.begin() + 8 + n), expect);
  }
}

TEST_F(SalamanderConnTest, WrongPasswordYieldsGarbageAndShortPacketsAreDropped) {
  auto a = WrapSalamander(Listen(), "right");
  auto raw = Listen();
  auto b = WrapSalamander(Listen(), "wrong");
  auto payload = Pattern(100);
  std::vector<std::byte> buf(2048);

  ASSERT_TRUE(Await(rt_, a->WriteTo(payload, b->LocalAddr())).has_value());
  auto d = Await(rt_, b->ReadFrom(buf));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->n, payload.size());
  EXPECT_NE(std::vector<std::byte>(buf.begin(), buf.begin() + d->n), payload);

  // A packet shorter than a salt is skipped; the next one is read.
  auto right = WrapSalamander(Listen(), "right");
  ASSERT_TRUE(Await(rt_, raw->WriteTo(Pattern(5), right->LocalAddr())).has_value());
  ASSERT_TRUE(Await(rt_, a->WriteTo(payload, right->LocalAddr())).has_value());
  right->SetReadTimeout(std::chrono::seconds(5));
  d = Await(rt_, right->ReadFrom(buf));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + d->n), payload);
}

// The calls that do not wait seal and open as the waiting ones do, each
// way, skip a packet shorter than a salt, and mark a cut one.
TEST_F(SalamanderConnTest, TryReadAndTryWriteMatchTheWaitingCalls) {
  auto a = WrapSalamander(Listen(), "pw");
  auto b = WrapSalamander(Listen(), "pw");
  auto raw = Listen();
  std::vector<std::byte> buf(2048);
  auto poll = [&](net::PacketConn& pc, std::span<std::byte> into) {
    core::Result<std::optional<net::Datagram>> got = std::optional<net::Datagram>{};
    EXPECT_TRUE(testsupport::WaitFor([&] {
      got = pc.TryRead(into);
      return !got || got->has_value();
    }));
    return got;
  };
  for (size_t n : {size_t{0}, size_t{1}, size_t{33}, size_t{1400}}) {
    SCOPED_TRACE(n);
    auto payload = Pattern(n);
    auto sent = a->TryWriteTo(payload, b->LocalAddr());
    ASSERT_TRUE(sent.has_value() && *sent);
    auto d = Await(rt_, b->ReadFrom(buf));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + d->n), payload);

    ASSERT_TRUE(Await(rt_, b->WriteTo(payload, a->LocalAddr())).has_value());
    auto t = poll(*a, buf);
    ASSERT_TRUE(t.has_value() && t->has_value());
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + (*t)->n), payload);
    EXPECT_EQ((*t)->from, b->LocalAddr());
  }
  auto payload = Pattern(100);
  ASSERT_TRUE(Await(rt_, raw->WriteTo(Pattern(5), a->LocalAddr())).has_value());
  ASSERT_TRUE(Await(rt_, b->WriteTo(payload, a->LocalAddr())).has_value());
  auto t = poll(*a, buf);
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + (*t)->n), payload);

  ASSERT_TRUE(Await(rt_, b->WriteTo(payload, a->LocalAddr())).has_value());
  std::vector<std::byte> small(kSalamanderSaltSize + 10);
  auto cut = poll(*a, small);
  ASSERT_TRUE(cut.has_value() && cut->has_value());
  EXPECT_EQ((*cut)->n, 10u);
  EXPECT_TRUE((*cut)->truncated);
  EXPECT_EQ(std::vector<std::byte>(small.begin(), small.begin() + 10),
            std::vector<std::byte>(payload.begin(), payload.begin() + 10));
}

// A batch goes out as separate sealed packets, in order: each on the wire
// is its own salt and the payload XORed with that salt's key, no two salts
// alike, and a Salamander reader opens each as the payload sent, one at a
// time or in batches. A packet too long for a salt refuses the whole batch.
TEST_F(SalamanderConnTest, TryWriteBatchSealsEachPacket) {
  auto a = WrapSalamander(Listen(), "pw");
  auto b = WrapSalamander(Listen(), "pw");
  auto tap = Listen();
  std::vector<std::vector<std::byte>> payloads;
  for (size_t n : {size_t{1200}, size_t{1200}, size_t{1200}, size_t{0}, size_t{700}, size_t{33}})
    payloads.push_back(Pattern(n));
  for (size_t i = 0; i < 80; ++i) payloads.push_back(Pattern(100 + i));  // more salts than one pool holds
  std::vector<std::span<const std::byte>> batch(payloads.begin(), payloads.end());
  std::vector<std::byte> buf(2048);
  auto poll = [&](net::PacketConn& pc) {
    core::Result<std::optional<net::Datagram>> got = std::optional<net::Datagram>{};
    EXPECT_TRUE(testsupport::WaitFor([&] {
      got = pc.TryRead(buf);
      return !got || got->has_value();
    }));
    return got;
  };

  auto sent = a->TryWriteBatchTo(batch, tap->LocalAddr());
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_EQ(*sent, batch.size());
  std::set<std::string> salts;
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.size());
    auto w = poll(*tap);
    ASSERT_TRUE(w.has_value() && w->has_value());
    ASSERT_EQ((*w)->n, payload.size() + kSalamanderSaltSize);
    std::array<uint8_t, kSalamanderSaltSize> salt;
    std::memcpy(salt.data(), buf.data(), salt.size());
    salts.insert(std::string(reinterpret_cast<const char*>(salt.data()), salt.size()));
    const auto key = SalamanderKey("pw", salt);
    std::vector<std::byte> expect(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) expect[i] = payload[i] ^ std::byte{key[i % key.size()]};
    EXPECT_EQ(std::vector<std::byte>(buf.begin() + kSalamanderSaltSize, buf.begin() + (*w)->n), expect);
  }
  EXPECT_EQ(salts.size(), payloads.size());

  // Read back in batches, with a packet too short for a salt among them:
  // it is dropped and the rest move up a slot.
  ASSERT_TRUE(Await(rt_, tap->WriteTo(Pattern(5), b->LocalAddr())).has_value());
  sent = a->TryWriteBatchTo(std::span(batch).first(3), b->LocalAddr());
  ASSERT_TRUE(sent.has_value() && *sent == 3);
  ASSERT_TRUE(Await(rt_, tap->WriteTo(Pattern(3), b->LocalAddr())).has_value());
  sent = a->TryWriteBatchTo(std::span(batch).subspan(3), b->LocalAddr());
  ASSERT_TRUE(sent.has_value() && *sent == batch.size() - 3);
  std::vector<std::byte> slots(8 * 1500);
  std::vector<std::span<std::byte>> slot;
  for (size_t i = 0; i < 8; ++i) slot.push_back(std::span(slots).subspan(i * 1500, 1500));
  std::vector<net::Datagram> got(8);
  std::vector<std::vector<std::byte>> received;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto r = b->TryReadBatch(slot, got);
    if (!r) return true;
    for (size_t i = 0; i < *r; ++i) {
      EXPECT_EQ(got[i].from, a->LocalAddr());
      received.emplace_back(slot[i].begin(), slot[i].begin() + got[i].n);
    }
    return received.size() >= payloads.size();
  }));
  EXPECT_EQ(received, payloads);

  const auto huge = Pattern(net::kMaxDatagram);
  const std::span<const std::byte> too_long[] = {payloads[0], huge};
  auto refused = a->TryWriteBatchTo(too_long, b->LocalAddr());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("message too long"), std::string::npos) << refused.error().Message();
  auto none = b->TryRead(buf);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A wait for a batch opens what it reads as TryReadBatch does: packets too
// short for a salt are dropped and the rest move up, a batch of only such
// packets is waited past (a read gives one packet at least), and a packet
// longer than its slot comes cut and marked.
TEST_F(SalamanderConnTest, ReadBatchWaitsAndOpensInPlace) {
  auto a = WrapSalamander(Listen(), "pw");
  auto b = WrapSalamander(Listen(), "pw");
  auto raw = Listen();
  b->SetReadTimeout(std::chrono::seconds(5));
  std::vector<std::byte> slots(4 * 1500);
  std::vector<std::span<std::byte>> slot;
  for (size_t i = 0; i < 4; ++i) slot.push_back(std::span(slots).subspan(i * 1500, 1500));
  std::vector<net::Datagram> got(4);
  // Reads until `want` packets came (bounded), each as it was opened.
  auto collect = [&](size_t want) {
    std::vector<std::vector<std::byte>> received;
    for (int reads = 0; reads < 20 && received.size() < want; ++reads) {
      auto n = Await(rt_, b->ReadBatch(slot, got));
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        break;
      }
      EXPECT_GE(*n, 1u);
      for (size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(got[i].from, a->LocalAddr());
        EXPECT_FALSE(got[i].truncated);
        received.emplace_back(slot[i].begin(), slot[i].begin() + got[i].n);
      }
    }
    return received;
  };

  const std::vector<std::vector<std::byte>> payloads = {Pattern(100), Pattern(0), Pattern(1400), Pattern(33),
                                                        Pattern(1200)};
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(Await(rt_, raw->WriteTo(Pattern(5), b->LocalAddr())).has_value());
    }
    ASSERT_TRUE(Await(rt_, a->WriteTo(payloads[i], b->LocalAddr())).has_value());
  }
  EXPECT_EQ(collect(payloads.size()), payloads);

  // Only short packets, then one of ours: the read waits past them for it.
  auto pending = asio::co_spawn(rt_.Executor(), b->ReadBatch(slot, got), asio::use_future);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Await(rt_, raw->WriteTo(Pattern(7), b->LocalAddr())).has_value());
  ASSERT_TRUE(Await(rt_, a->WriteTo(payloads[0], b->LocalAddr())).has_value());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto n = pending.get();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::vector<std::byte>(slot[0].begin(), slot[0].begin() + got[0].n), payloads[0]);

  // Longer than its slot (which takes the salt too): cut there, the rest
  // lost, and said so.
  std::vector<std::byte> small(kSalamanderSaltSize + 12);
  const std::span<std::byte> one[] = {small};
  ASSERT_TRUE(Await(rt_, a->WriteTo(payloads[2], b->LocalAddr())).has_value());
  auto cut = Await(rt_, b->ReadBatch(one, std::span(got).first(1)));
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  ASSERT_EQ(*cut, 1u);
  EXPECT_TRUE(got[0].truncated);
  ASSERT_EQ(got[0].n, 12u);
  EXPECT_EQ(std::vector<std::byte>(small.begin(), small.begin() + 12),
            std::vector<std::byte>(payloads[2].begin(), payloads[2].begin() + 12));
}

// An inner socket for the in-place batch: takes the first `take` packets of
// each batch (or fails the batch), keeping a copy of each as it went.
class TakingSocket final : public net::PacketConn {
 public:
  explicit TakingSocket(size_t take, bool fail = false) : take_(take), fail_(fail) {}
  std::vector<std::vector<std::byte>> sent;

  core::Result<size_t> TryWriteBatch(std::span<const std::span<const std::byte>> datagrams) override {
    if (fail_) return core::Fail("write udp: connection refused");
    const size_t n = std::min(take_, datagrams.size());
    for (size_t i = 0; i < n; ++i) sent.emplace_back(datagrams[i].begin(), datagrams[i].end());
    return n;
  }
  asio::awaitable<core::Result<net::Datagram>> ReadFrom(std::span<std::byte>) override {
    co_return core::Fail(core::NetClosed());
  }
  asio::awaitable<core::Result<void>> WriteTo(std::span<const std::byte>, net::AddrPort) override {
    co_return core::Fail(core::NetClosed());
  }
  asio::awaitable<core::Result<net::Datagram>> Read(std::span<std::byte>) override {
    co_return core::Fail(core::NetClosed());
  }
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte>) override {
    co_return core::Fail(core::NetClosed());
  }
  void Close() override {}
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  net::AddrPort LocalAddr() const override { return {}; }
  net::AddrPort RemoteAddr() const override { return {}; }

 private:
  size_t take_;
  bool fail_;
};

// Packets sealed where they lie go out as TryWriteBatch would send them
// (the salt in the room before each, then the payload under that salt's
// key, no two salts alike); those the socket did not take, or all of a
// batch it refused, hold their payload again; a batch with a span too short
// for a salt or a packet too long for one is refused untouched.
TEST(SalamanderFramedBatchTest, SealsInPlaceAndGivesBackWhatWasNotSent) {
  const std::vector<size_t> sizes = {1200, 0, 1, 31, 32, 33, 700, 1400};
  struct Case {
    const char* name;
    size_t take;
    bool fail;
  };
  const Case cases[] = {
      {"all taken", 100, false}, {"some taken", 3, false}, {"none taken", 0, false}, {"refused", 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<TakingSocket>(c.take, c.fail);
    auto* taking = inner.get();
    auto conn = NewSalamanderConn(std::move(inner), "pw");
    std::vector<std::vector<std::byte>> framed_bytes;
    for (size_t n : sizes) {
      auto f = std::vector<std::byte>(kSalamanderSaltSize, std::byte{0xee});
      auto p = Pattern(n);
      f.insert(f.end(), p.begin(), p.end());
      framed_bytes.push_back(std::move(f));
    }
    std::vector<std::span<std::byte>> framed(framed_bytes.begin(), framed_bytes.end());
    auto sent = conn->TryWriteFramedBatch(framed);
    const size_t taken = c.fail ? 0 : std::min(c.take, sizes.size());
    if (c.fail) {
      ASSERT_FALSE(sent.has_value());
    } else {
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      EXPECT_EQ(*sent, taken);
    }
    ASSERT_EQ(taking->sent.size(), taken);
    std::set<std::string> salts;
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      const auto payload = Pattern(sizes[i]);
      if (i >= taken) {
        // Given back: its payload as it was behind the room.
        EXPECT_EQ(std::vector<std::byte>(framed_bytes[i].begin() + kSalamanderSaltSize, framed_bytes[i].end()),
                  payload);
        continue;
      }
      const auto& wire = taking->sent[i];
      ASSERT_EQ(wire.size(), sizes[i] + kSalamanderSaltSize);
      std::array<uint8_t, kSalamanderSaltSize> salt;
      std::memcpy(salt.data(), wire.data(), salt.size());
      salts.insert(std::string(reinterpret_cast<const char*>(salt.data()), salt.size()));
      const auto key = SalamanderKey("pw", salt);
      std::vector<std::byte> expect(sizes[i]);
      for (size_t j = 0; j < sizes[i]; ++j) expect[j] = payload[j] ^ std::byte{key[j % key.size()]};
      EXPECT_EQ(std::vector<std::byte>(wire.begin() + kSalamanderSaltSize, wire.end()), expect);
    }
    EXPECT_EQ(salts.size(), taken);
  }

  for (size_t bad : {kSalamanderSaltSize - 1, kSalamanderSaltSize + net::kMaxDatagram}) {
    SCOPED_TRACE(bad);
    auto inner = std::make_unique<TakingSocket>(100);
    auto* taking = inner.get();
    auto conn = NewSalamanderConn(std::move(inner), "pw");
    auto good = Pattern(kSalamanderSaltSize + 100);
    const auto good_before = good;
    std::vector<std::byte> wrong(bad, std::byte{1});
    const std::span<std::byte> framed[] = {good, wrong};
    EXPECT_FALSE(conn->TryWriteFramedBatch(framed).has_value());
    EXPECT_TRUE(taking->sent.empty());
    EXPECT_EQ(good, good_before);
  }
}

}  // namespace
}  // namespace zanthera::hysteria2

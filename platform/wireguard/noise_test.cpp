/*
 * Tests the handshake, the message MACs with their cookie reply, and the per-source rate limiter.
 * The handshake tests play both parties in one process, handing the buffer one side fills straight
 * to the other. Times are passed in as arguments, so intervals are tested by adding to a start
 * time instead of sleeping. One further test destroys key-holding objects in a buffer it can still
 * read, to see whether their keys remain.
 */
#include "platform/wireguard/noise.h"

#include <algorithm>
#include <new>

#include <gtest/gtest.h>

#include "platform/wireguard/cookie.h"
#include "platform/wireguard/peer.h"

namespace zanthera::platform::wireguard {
namespace {

StaticIdentity NewIdentity() {
  StaticIdentity id;
  id.private_key = GeneratePrivateKey();
  id.public_key = PublicKeyOf(id.private_key);
  id.present = true;
  return id;
}

// Two parties with each other's keys, as two configured peers.
struct Pair {
  StaticIdentity a = NewIdentity(), b = NewIdentity();
  Handshake a_hs, b_hs;  // a's view of b, b's view of a
  // Fills in what the handshake functions expect to find beforehand: the other side's public key,
  // the static-static secret and the shared psk. Each side computes that secret from its own
  // private key, and the two results must agree for the timestamp to decrypt.
  Pair(const Key& psk = {}) {
    a_hs.remote_static = b.public_key;
    b_hs.remote_static = a.public_key;
    EXPECT_TRUE(SharedSecret(a_hs.precomputed_static_static, a.private_key, b.public_key));
    EXPECT_TRUE(SharedSecret(b_hs.precomputed_static_static, b.private_key, a.public_key));
    a_hs.preshared_key = psk;
    b_hs.preshared_key = psk;
  }
};

TEST(Noise, HandshakeDerivesMatchingKeys) {
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk ? "with preshared key" : "without preshared key");
    Key psk{};
    if (with_psk) psk = GeneratePrivateKey();
    Pair p(psk);
    std::array<uint8_t, kMessageInitiationSize> init;
    // The two sides use different indices, so a mix-up of local and remote would show in the
    // checks below.
    ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, 0x11111111, core::WallNow(), init));
    auto st = OpenInitiation(p.b, init);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->remote_static, p.a.public_key);
    EXPECT_EQ(st->sender, 0x11111111u);
    ASSERT_TRUE(ConsumeInitiation(*st, p.b_hs, init, core::MonoNow()));
    std::array<uint8_t, kMessageResponseSize> resp;
    ASSERT_TRUE(CreateResponse(p.b_hs, 0x22222222, resp));
    ASSERT_TRUE(ConsumeResponse(p.a, p.a_hs, resp));
    auto ka = DeriveSession(p.a_hs);
    auto kb = DeriveSession(p.b_hs);
    ASSERT_TRUE(ka && kb);
    EXPECT_TRUE(ka->is_initiator);
    EXPECT_FALSE(kb->is_initiator);
    // One side's sending key must be the other's receiving key, while the two directions must not
    // share a key.
    EXPECT_EQ(ka->send, kb->recv);
    EXPECT_EQ(ka->recv, kb->send);
    EXPECT_NE(ka->send, ka->recv);
    EXPECT_EQ(ka->remote_index, 0x22222222u);
    EXPECT_EQ(kb->remote_index, 0x11111111u);
    EXPECT_EQ(p.a_hs.state, Handshake::State::kZeroed);
  }
}

TEST(Noise, RefusesWhatItMust) {
  Pair p;
  std::array<uint8_t, kMessageInitiationSize> init;
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, 1, core::WallNow(), init));
  const core::MonoTime t0 = core::MonoNow();

  // Initiation for someone else.
  StaticIdentity other = NewIdentity();
  EXPECT_FALSE(OpenInitiation(other, init).has_value());

  // A flipped bit in the encrypted static key.
  auto bad = init;
  // The flipped bit is in the ciphertext, so the tag no longer matches and the open fails.
  bad[msg::kInitStatic] ^= 1;
  EXPECT_FALSE(OpenInitiation(p.b, bad).has_value());

  auto st = OpenInitiation(p.b, init);
  ASSERT_TRUE(st.has_value());
  // Sets both the last timestamp and the last consumption time, t0, against which the next
  // attempts are measured.
  ASSERT_TRUE(ConsumeInitiation(*st, p.b_hs, init, t0));
  // The same initiation again: its timestamp is not newer.
  EXPECT_FALSE(ConsumeInitiation(*st, p.b_hs, init, t0 + std::chrono::seconds(1)));

  // A newer initiation within the flood interval is refused, later accepted.
  std::array<uint8_t, kMessageInitiationSize> init2;
  // One second is added to the wall time so that the timestamp is certainly newer. The call also
  // replaces a's pending handshake, so from here on a can only accept a response to init2.
  ASSERT_TRUE(CreateInitiation(p.a, p.a_hs, 2, core::WallNow() + std::chrono::seconds(1), init2));
  auto st2 = OpenInitiation(p.b, init2);
  ASSERT_TRUE(st2.has_value());
  // The timestamp is newer, so only the interval since t0 can refuse it. The refusal stores
  // nothing, which is why the same message passes on the next line.
  EXPECT_FALSE(ConsumeInitiation(*st2, p.b_hs, init2, t0 + std::chrono::milliseconds(10)));
  EXPECT_TRUE(ConsumeInitiation(*st2, p.b_hs, init2, t0 + std::chrono::milliseconds(100)));

  // A response to an initiation we did not send, and a tampered response.
  std::array<uint8_t, kMessageResponseSize> resp;
  ASSERT_TRUE(CreateResponse(p.b_hs, 3, resp));
  auto resp_bad = resp;
  // The altered byte belongs to the tag over the empty payload, so the failure comes at the last
  // check, after all the key mixing. The genuine response must still work afterwards.
  resp_bad[msg::kRespEmpty] ^= 1;
  EXPECT_FALSE(ConsumeResponse(p.a, p.a_hs, resp_bad));
  EXPECT_EQ(p.a_hs.state, Handshake::State::kInitiationCreated);  // unchanged by the failure
  EXPECT_TRUE(ConsumeResponse(p.a, p.a_hs, resp));
  // The first success moved the state to kResponseConsumed, and ConsumeResponse accepts only
  // kInitiationCreated.
  EXPECT_FALSE(ConsumeResponse(p.a, p.a_hs, resp));  // not twice
}

// What holds key material wipes it when it goes: the bytes it occupied hold
// no copy of the keys afterwards.
template <class T>
bool LeavesKeyBehind(void (*fill)(T&, const Key&)) {
  Key secret;
  // A non-zero pattern, so that neither zeroed memory nor a wiped field can be taken for the key.
  secret.fill(0xA5);
  // The object is built inside this buffer, so its bytes can still be examined after the
  // destructor has run.
  alignas(T) unsigned char storage[sizeof(T)];
  T* t = new (storage) T();
  fill(*t, secret);
  t->~T();
  // True when a whole key's length of the pattern is found anywhere in the storage; a shorter
  // remnant does not count.
  return std::search(storage, storage + sizeof storage, secret.begin(), secret.end()) != storage + sizeof storage;
}

TEST(Noise, KeyMaterialIsWipedWhenItGoes) {
  EXPECT_FALSE(LeavesKeyBehind<StaticIdentity>([](StaticIdentity& x, const Key& k) { x.private_key = k; }));
  EXPECT_FALSE(LeavesKeyBehind<SessionKeys>([](SessionKeys& x, const Key& k) { x.send = x.recv = k; }));
  EXPECT_FALSE(LeavesKeyBehind<Keypair>([](Keypair& x, const Key& k) { x.send = x.recv = k; }));
  EXPECT_FALSE(LeavesKeyBehind<InitiationState>([](InitiationState& x, const Key& k) { x.chain_key = k; }));
  // Covers both halves of the destructor: the first two fields are wiped through Clear, the other
  // two directly.
  EXPECT_FALSE(LeavesKeyBehind<Handshake>([](Handshake& x, const Key& k) {
    x.chain_key = x.local_ephemeral = x.preshared_key = x.precomputed_static_static = k;
  }));
  // The check itself sees a key left in place.
  struct Plain {
    Key k{};
  };
  // Without this control, a search that never matched would let all the checks above pass.
  EXPECT_TRUE(LeavesKeyBehind<Plain>([](Plain& x, const Key& k) { x.k = k; }));
}

TEST(Noise, Tai64nIsBigEndianAndOrdered) {
  const auto t = core::FromUnixSeconds(1);
  const Tai64n a = Tai64nOf(t);
  // 2^62 sets only the top byte, to 0x40; the low byte is 10 + 1 = 11, or 0x0b.
  EXPECT_EQ(a[0], 0x40);
  EXPECT_EQ(a[7], 0x0b);  // 2^62 + 10 + 1
  // One nanosecond changes only the last of the 12 bytes, from 0 to 1, the smallest step the order
  // must show.
  const Tai64n b = Tai64nOf(t + std::chrono::nanoseconds(1));
  EXPECT_TRUE(std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()));
}

TEST(Cookie, MacsAndCookieReply) {
  const StaticIdentity responder = NewIdentity();
  CookieChecker checker;
  checker.Init(responder.public_key);
  CookieGenerator gen;
  gen.Init(responder.public_key);

  std::array<uint8_t, kMessageInitiationSize> m{};
  m[0] = 1;
  gen.AddMacs(m);
  EXPECT_TRUE(checker.CheckMAC1(m));
  const std::vector<uint8_t> src = {192, 0, 2, 1, 0x20, 0x30};
  EXPECT_FALSE(checker.CheckMAC2(m, src));  // no cookie handed out yet

  auto bad = m;
  // Byte 10 lies in the ephemeral key field, which starts at 8, so this shows that mac1 covers the
  // message body.
  bad[10] ^= 1;
  EXPECT_FALSE(checker.CheckMAC1(bad));
  // mac1 depends on the responder's public key, so a checker set up with another key must reject
  // the same message.
  CookieChecker wrong;
  wrong.Init(NewIdentity().public_key);
  EXPECT_FALSE(wrong.CheckMAC1(m));

  auto reply = checker.CreateReply(m, 77, src);
  EXPECT_EQ(reply[0], kMessageCookieReplyType);
  EXPECT_EQ(ReadLE32(reply.data() + msg::kCookieReceiver), 77u);
  auto tampered = reply;
  // Byte 40 falls in the encrypted cookie, which starts at 32. The failed attempt must not stop
  // the genuine reply from being accepted next.
  tampered[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered));
  ASSERT_TRUE(gen.ConsumeReply(reply));

  // The retry carries mac2 and passes, but only from the same source.
  gen.AddMacs(m);
  EXPECT_TRUE(checker.CheckMAC1(m));
  EXPECT_TRUE(checker.CheckMAC2(m, src));
  // Differs from src only in the fourth byte.
  EXPECT_FALSE(checker.CheckMAC2(m, std::vector<uint8_t>{192, 0, 2, 2, 0x20, 0x30}));
}

TEST(HandshakeRateLimiter, BurstThenRatePerSource) {
  HandshakeRateLimiter limiter;
  const core::MonoTime t0 = core::MonoNow();
  const std::vector<uint8_t> a = {192, 0, 2, 1}, b = {192, 0, 2, 2};
  // Every call uses the same instant, so nothing refills and the burst is used up exactly.
  for (int i = 0; i < kHandshakeBurst; ++i) EXPECT_TRUE(limiter.Allow(a, t0)) << i;
  EXPECT_FALSE(limiter.Allow(a, t0));
  EXPECT_TRUE(limiter.Allow(b, t0));  // other sources are not affected
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / kHandshakesPerSecond);
  // Half an interval earns less than one handshake. After a full interval exactly one is allowed,
  // so the refused attempts in between cost nothing, and the next call at that instant fails
  // again.
  EXPECT_FALSE(limiter.Allow(a, t0 + interval / 2));
  EXPECT_TRUE(limiter.Allow(a, t0 + interval));
  EXPECT_FALSE(limiter.Allow(a, t0 + interval));
  // A long pause refills only up to the burst.
  const core::MonoTime later = t0 + std::chrono::seconds(10);
  for (int i = 0; i < kHandshakeBurst; ++i) EXPECT_TRUE(limiter.Allow(a, later)) << i;
  // Fails if the idle seconds had been saved up beyond the burst.
  EXPECT_FALSE(limiter.Allow(a, later));
}

}  // namespace
}  // namespace zanthera::platform::wireguard

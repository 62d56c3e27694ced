/*
 * Tests key agreement between two locally generated shares and the refusal of bad input. Agreement
 * runs in both directions and must give equal secrets, while every bad peer share must end in the
 * same error text.
 */
#include "platform/tls13/keyshare.h"

#include <vector>

#include <gtest/gtest.h>

namespace zanthera::tls13 {
namespace {

// Two parties in the same group reach the same secret; each new share is a
// new key.
TEST(Tls13KeyShare, BothSidesAgree) {
  struct Case {
    uint16_t group;
    size_t public_len, secret_len;
  };
  for (const Case& c : std::vector<Case>{{kGroupX25519, 32, 32}, {kGroupP256, 65, 32}}) {
    SCOPED_TRACE(c.group);
    auto a = KeyShare::Generate(c.group);
    auto b = KeyShare::Generate(c.group);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ((*a)->Public().size(), c.public_len);
    EXPECT_NE((*a)->Public(), (*b)->Public());
    auto ab = (*a)->Agree((*b)->Public());
    auto ba = (*b)->Agree((*a)->Public());
    ASSERT_TRUE(ab.has_value()) << ab.error().Message();
    ASSERT_TRUE(ba.has_value()) << ba.error().Message();
    // The P-256 secret is just the x coordinate of the shared point, so it is 32 bytes like the
    // X25519 one.
    EXPECT_EQ(ab->size(), c.secret_len);
    EXPECT_EQ(*ab, *ba);
  }
}

TEST(Tls13KeyShare, BadPeerSharesRefused) {
  auto x = KeyShare::Generate(kGroupX25519);
  auto p = KeyShare::Generate(kGroupP256);
  ASSERT_TRUE(x.has_value() && p.has_value());
  // Right size and right prefix, so this share passes the two cheap checks in Agree and is refused
  // when libcrypto decodes the point.
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  Bytes compressed((*p)->Public().begin(), (*p)->Public().begin() + 33);
  compressed[0] = 0x02;
  struct Case {
    const char* name;
    const KeyShare& mine;
    Bytes peer;
  };
  // The wrong-length entries stop at the size check; the compressed point is among them, with 33
  // bytes instead of 65.
  const std::vector<Case> cases = {
      {"x25519 short", **x, Bytes(31, 9)},
      {"x25519 low-order point gives zeros", **x, Bytes(32, 0)},
      {"x25519 given a P-256 point", **x, (*p)->Public()},
      {"p256 off the curve", **p, off_curve},
      {"p256 compressed", **p, compressed},
      {"p256 given an x25519 key", **p, (*x)->Public()},
      {"p256 empty", **p, Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.mine.Agree(c.peer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "tls13: invalid key share");
  }
}

TEST(Tls13KeyShare, UnsupportedGroup) {
  // Refused by the group check, before a key is generated.
  auto r = KeyShare::Generate(0x0018);  // P-384
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tls13: unsupported group 0x0018");
}

}  // namespace
}  // namespace zanthera::tls13

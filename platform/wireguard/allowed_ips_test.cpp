/*
 * Exercises the prefix table first with a small hand-made set of routes, then with random inserts
 * and removals mirrored in a plain vector. The vector is searched linearly, so it gives the
 * expected owner without sharing the table's masking or length lists. Lookups and the per-peer
 * listings are both compared with it, the listings again after half the peers are removed.
 */
#include "platform/wireguard/allowed_ips.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace zanthera::platform::wireguard {
namespace {

// Numbers stand in for peers. The table calls used here only store and compare the pointers;
// LookupShared would dereference them and cannot be used with these.
Peer* P(uintptr_t n) { return reinterpret_cast<Peer*>(n); }

core::IPPrefix Pfx(std::string_view s) { return core::IPPrefix::Parse(s).value(); }
core::IPAddr Addr(std::string_view s) { return core::IPAddr::Parse(s).value(); }

TEST(AllowedIPs, LongestPrefixTable) {
  AllowedIPs t;
  t.Insert(Pfx("0.0.0.0/0"), P(1));
  t.Insert(Pfx("10.0.0.0/8"), P(2));
  t.Insert(Pfx("10.1.0.0/16"), P(3));
  t.Insert(Pfx("10.1.2.3/32"), P(4));
  t.Insert(Pfx("10.9.9.9/8"), P(5));  // host bits are masked: replaces 10/8's owner
  t.Insert(Pfx("2001:db8::/32"), P(6));
  t.Insert(Pfx("2001:db8:1::/48"), P(7));
  t.Insert(Pfx("::/0"), P(8));
  struct Case {
    const char* addr;
    uintptr_t want;
  } cases[] = {
      {"10.1.2.3", 4},      {"10.1.2.4", 3},      {"10.2.0.1", 5}, {"192.168.1.1", 1},
      {"2001:db8:1::5", 7}, {"2001:db8:2::5", 6}, {"fe80::1", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(t.Lookup(Addr(c.addr)), P(c.want));
  }
  t.Remove(Pfx("10.1.2.3/32"), P(3));  // not the owner: no effect
  EXPECT_EQ(t.Lookup(Addr("10.1.2.3")), P(4));
  // The /32 was this peer's only prefix, so the address falls back to the /16 of peer 3.
  t.RemoveByPeer(P(4));
  EXPECT_EQ(t.Lookup(Addr("10.1.2.3")), P(3));
  auto e = t.EntriesForPeer(P(5));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].String(), "10.0.0.0/8");
  // With both default routes gone, addresses outside the remaining prefixes have no peer.
  t.RemoveByPeer(P(1));
  t.RemoveByPeer(P(8));
  EXPECT_EQ(t.Lookup(Addr("192.168.1.1")), nullptr);
  EXPECT_EQ(t.Lookup(Addr("fe80::1")), nullptr);
}

// The table against a linear scan on random input.
TEST(AllowedIPs, MatchesNaiveReferenceOnRandomInput) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(12345);
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    const int bits = family == 4 ? 32 : 128;
    AllowedIPs t;
    std::vector<std::pair<core::IPPrefix, Peer*>> ref;  // masked prefix -> peer; last insert wins
    auto random_addr = [&] {
      uint8_t b[16];
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      // Cluster addresses so prefixes overlap often.
      b[0] = static_cast<uint8_t>(b[0] % 4);
      return family == 4 ? core::IPAddr::FromBytes4(b) : core::IPAddr::FromBytes16(b);
    };
    for (int i = 0; i < 2000; ++i) {
      // Both ends are included: 0 to 32 for IPv4, 0 to 128 for IPv6.
      const int len = static_cast<int>(rng() % (bits + 1));
      // Masked here because the reference compares whole prefixes, while the table masks by
      // itself.
      core::IPPrefix p = core::IPPrefix(random_addr(), len).Masked();
      Peer* peer = P(1 + rng() % 50);
      if (rng() % 10 == 0 && !ref.empty()) {
        // Remove a known entry by its owner.
        auto& [rp, rpeer] = ref[rng() % ref.size()];
        t.Remove(rp, rpeer);
        // A copy, since rp refers to an element of ref and erase_if shifts elements while it still
        // compares.
        core::IPPrefix gone = rp;
        std::erase_if(ref, [&](const auto& kv) { return kv.first == gone; });
        continue;
      }
      t.Insert(p, peer);
      std::erase_if(ref, [&](const auto& kv) { return kv.first == p; });
      ref.emplace_back(p, peer);
    }
    for (int i = 0; i < 5000; ++i) {
      const core::IPAddr a = random_addr();
      Peer* want = nullptr;
      // Starts below zero so that a /0 match counts.
      int best = -1;
      for (const auto& [p, peer] : ref)
        if (p.Contains(a) && p.Bits() > best) {
          best = p.Bits();
          want = peer;
        }
      ASSERT_EQ(t.Lookup(a), want) << a.String();
    }
    // Each peer's list matches the table after moves and removals, and
    // removing a peer's prefixes leaves the others' intact.
    auto listed = [&](uintptr_t n) {
      std::set<std::string> got;
      for (const auto& p : t.EntriesForPeer(P(n))) got.insert(p.String());
      return got;
    };
    auto expected = [&](uintptr_t n) {
      std::set<std::string> want;
      for (const auto& [p, peer] : ref)
        if (peer == P(n)) want.insert(p.String());
      return want;
    };
    for (uintptr_t n = 1; n <= 50; ++n) ASSERT_EQ(listed(n), expected(n)) << "peer " << n;
    // Removes the odd-numbered peers; the even ones must keep their full lists.
    for (uintptr_t n = 1; n <= 50; n += 2) {
      t.RemoveByPeer(P(n));
      std::erase_if(ref, [&](const auto& kv) { return kv.second == P(n); });
    }
    for (uintptr_t n = 1; n <= 50; ++n) ASSERT_EQ(listed(n), expected(n)) << "peer " << n << " after removals";
  }
}

}  // namespace
}  // namespace zanthera::platform::wireguard

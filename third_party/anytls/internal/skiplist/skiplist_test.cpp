/*
 * Checks the map against std::set over a random run, then the pool's use of complemented keys on a
 * small example.
 */
#include "third_party/anytls/internal/skiplist/skiplist.h"

#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::anytls::skiplist {
namespace {

// Random inserts and removes against a naive sorted reference.
TEST(SkipList, MatchesASortedReference) {
  // The fixed seed makes every run draw the same keys.
  std::mt19937_64 rng(7);
  SkipList<int> list;
  std::set<uint64_t> ref;
  for (int i = 0; i < 2000; ++i) {
    // With 200 keys over 2000 steps, inserts often overwrite and removes often find their key.
    const uint64_t key = rng() % 200;
    if (rng() % 3 == 0) {
      EXPECT_EQ(list.Remove(key), ref.erase(key) > 0);
    } else {
      list.Insert(key, int(key));
      ref.insert(key);
    }
  }
  ASSERT_EQ(list.Len(), ref.size());
  std::vector<uint64_t> got;
  list.ForEach([&](uint64_t k, int& v) {
    EXPECT_EQ(uint64_t(v), k);
    got.push_back(k);
  });
  EXPECT_EQ(got, std::vector<uint64_t>(ref.begin(), ref.end()));
}

TEST(SkipList, ComplementedSequenceKeysPutTheNewestFirst) {
  SkipList<int> pool;
  // Complementing reverses the order: ~3 is below ~2 and ~1, so Begin gives 3.
  for (uint64_t seq : {1, 2, 3}) pool.Insert(~seq, int(seq));
  pool.Insert(~uint64_t{2}, 20);  // a present key gets the new value
  EXPECT_EQ(pool.Begin()->second, 3);
  EXPECT_EQ(pool.Find(~uint64_t{2}), 20);
  EXPECT_FALSE(pool.Find(5).has_value());
  int seen = 0;
  // The first visit returns true (1 < 2) and the second false, so the third entry is not visited.
  pool.ForEachIf([&](uint64_t, int&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  pool.Clear();
  EXPECT_TRUE(pool.IsEmpty());
}

}  // namespace
}  // namespace zanthera::anytls::skiplist

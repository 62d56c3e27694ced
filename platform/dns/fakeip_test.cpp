/*
 * Checks FakeIPStore from outside, through its public calls. Most tests build a private store with
 * New, so each starts with no names and can spell out the exact addresses it expects, counted up
 * from the first usable one. One test goes through ForRanges to check that stores are shared
 * within the process. The last test runs random operations against a simple list model and
 * compares the address at each allocation, which pins down the eviction order as well as the
 * mapping.
 */
#include "platform/dns/fakeip.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::dns {
namespace {

// The parse result is dereferenced unchecked, so pass valid literals here.
core::IPAddr Addr(const char* s) { return *core::IPAddr::Parse(s); }

TEST(FakeIPStore, NamesAndAddressesRoundTrip) {
  auto store = FakeIPStore::New("198.18.0.0/15", "fc00::/18");
  ASSERT_TRUE(store.has_value());
  auto& s = **store;
  // Mixed case and a final dot on purpose: the lookups below use the plain lower-case form and
  // must hit the same entry.
  auto a = s.AddressFor("Example.COM.", false);
  auto b = s.AddressFor("other.example", false);
  // Each family counts its own offsets, so this is fc00::1 although two IPv4 addresses are already
  // out.
  auto a6 = s.AddressFor("example.com", true);
  ASSERT_TRUE(a && b && a6);
  EXPECT_EQ(a->String(), "198.18.0.1");
  EXPECT_EQ(b->String(), "198.18.0.2");
  EXPECT_EQ(a6->String(), "fc00::1");
  EXPECT_EQ(s.AddressFor("example.com", false), a);  // stable
  EXPECT_EQ(s.NameOf(*a), "example.com");
  EXPECT_EQ(s.NameOf(*a6), "example.com");
  EXPECT_EQ(s.NameOf(Addr("::ffff:198.18.0.2")), "other.example");
  EXPECT_EQ(s.NameOf(Addr("198.18.0.3")), std::nullopt);  // in range, never handed out
  EXPECT_EQ(s.NameOf(Addr("192.0.2.1")), std::nullopt);
  EXPECT_TRUE(s.Contains(Addr("198.19.255.254")));
  EXPECT_FALSE(s.Contains(Addr("198.20.0.1")));
}

TEST(FakeIPStore, AFamilyWithoutRangeGivesNothing) {
  auto store = FakeIPStore::New("198.18.0.0/15", "");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->AddressFor("example.com", true), std::nullopt);
  EXPECT_FALSE((*store)->Contains(Addr("fc00::1")));
}

TEST(FakeIPStore, BadRangesAreRefused) {
  struct Case {
    const char* v4;
    const char* v6;
    const char* want;
  };
  // A /32 has one address and a /31 two; with the first and last excluded, neither leaves one to
  // hand out.
  const Case cases[] = {
      {"198.18.0.0/32", "", "fakeip: range 198.18.0.0/32 is too small"},
      {"198.18.0.0/31", "", "fakeip: range 198.18.0.0/31 is too small"},
      {"fc00::/18", "", "fakeip: range fc00::/18 is not an IPv4 range"},
      {"", "198.18.0.0/15", "fakeip: range 198.18.0.0/15 is not an IPv6 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = FakeIPStore::New(c.v4, c.v6);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
  }
  EXPECT_FALSE(FakeIPStore::New("nope", "").has_value());
}

// These stores live until the process ends, so names added here stay for later callers. That is
// why the test compares pointers and names and expects no particular address.
TEST(FakeIPStore, TheProcessKeepsOneStorePerRange) {
  auto a = FakeIPStore::ForRanges("198.18.0.0/15", "fc00::/18");
  auto b = FakeIPStore::ForRanges("198.18.7.7/15", "fc00::/18");  // the same range, host bits set
  auto c = FakeIPStore::ForRanges("198.18.0.0/16", "fc00::/18");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  // A rebuilt engine asking again finds the address a client still uses.
  auto addr = (*a)->AddressFor("kept.example", false);
  auto again = FakeIPStore::ForRanges("198.18.0.0/15", "fc00::/18");
  EXPECT_EQ((*again)->NameOf(*addr), "kept.example");
}

TEST(FakeIPStore, SmallRangesWrapWithoutTheirEnds) {
  // A /30 has two usable addresses: .1 and .2 (.0 and .3 are never used).
  auto store = FakeIPStore::New("10.9.0.0/30", "");
  ASSERT_TRUE(store.has_value());
  auto& s = **store;
  EXPECT_EQ(s.AddressFor("a", false)->String(), "10.9.0.1");
  EXPECT_EQ(s.AddressFor("b", false)->String(), "10.9.0.2");
  // "b" is now in front of "a", so "c" takes offset 1 from the back of the list, and the count
  // stays at 2.
  EXPECT_EQ(s.AddressFor("c", false)->String(), "10.9.0.1");  // "a" was the least recently used
  EXPECT_EQ(s.NameOf(Addr("10.9.0.1")), "c");
  EXPECT_EQ(s.Size(false), 2u);
}

// Against a naive reference: a list of (name, offset), most recent first.
TEST(FakeIPStore, EvictsLikeANaiveLru) {
  // Far below what a /8 offers, so the capacity is the bound under test; 20 possible names for 8
  // places keep evictions coming.
  constexpr size_t kCapacity = 8;
  auto store = FakeIPStore::New("10.0.0.0/8", "", kCapacity);
  ASSERT_TRUE(store.has_value());
  auto& s = **store;
  std::vector<std::pair<std::string, uint32_t>> model;  // offset = last octet here
  uint32_t next = 1;
  // A fixed seed repeats the same sequence, so a failing step can be reproduced.
  std::mt19937 rng(7);
  for (int step = 0; step < 2000; ++step) {
    std::string name = "n" + std::to_string(rng() % 20);
    SCOPED_TRACE(step);
    if (rng() % 3 == 0 && !model.empty()) {
      // Look one up by address.
      auto pick = model[rng() % model.size()];
      core::IPAddr a = core::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(pick.second));
      // NameOf counts as use too, hence the move to the front of the model below; without it the
      // two would evict different names later.
      ASSERT_EQ(s.NameOf(a), pick.first);
      auto it = std::find(model.begin(), model.end(), pick);
      model.erase(it);
      model.insert(model.begin(), pick);
      continue;
    }
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == name; });
    uint32_t offset;
    if (it != model.end()) {
      offset = it->second;
      model.erase(it);
    } else if (next <= kCapacity) {
      offset = next++;
    } else {
      // Full: the new name inherits the oldest entry's offset. If the back is {"n3", 5}, "n3" is
      // dropped and the new name must get 10.0.0.5.
      offset = model.back().second;
      model.pop_back();
    }
    model.insert(model.begin(), {name, offset});
    auto got = s.AddressFor(name, false);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->String(), "10.0.0." + std::to_string(offset));
  }
  EXPECT_EQ(s.Size(false), model.size());
}

}  // namespace
}  // namespace zanthera::dns

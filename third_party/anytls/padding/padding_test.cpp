/*
 * Checks how a scheme text becomes a factory and how a factory turns a record's line into sizes.
 * Random sizes are drawn many times and held against their range, while fixed ranges such as 30-30
 * are compared exactly. The refusal and acceptance tests sit on either side of each cap, and the
 * holder tests show that a refused text leaves the current factory in place.
 */
#include "third_party/anytls/padding/padding.h"

#include <string>

#include <gtest/gtest.h>

namespace zanthera::anytls::padding {
namespace {

TEST(PaddingScheme, DefaultSchemeBytesAndDigest) {
  EXPECT_EQ(DefaultPaddingScheme.size(), 137u);
  auto f = NewPaddingFactory(DefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->RawScheme, DefaultPaddingScheme);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int>{30});
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(9).empty());
}

// The default scheme's record shapes, over many draws.
TEST(PaddingScheme, DefaultRecordsDrawWithinTheirRanges) {
  auto f = NewPaddingFactory(DefaultPaddingScheme);
  ASSERT_TRUE(f);
  // The starting values lie outside the range on the far side, so the first draw replaces both.
  int lo1 = 1 << 30, hi1 = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r1 = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(r1.size(), 1u);
    lo1 = std::min(lo1, r1[0]);
    hi1 = std::max(hi1, r1[0]);
    auto r2 = f->GenerateRecordPayloadSizes(2);
    // Five ranges with four check marks between them: the sizes are at even indexes, the marks at
    // odd ones.
    ASSERT_EQ(r2.size(), 9u);
    EXPECT_GE(r2[0], 400);
    EXPECT_LT(r2[0], 500);
    for (size_t k = 1; k < 9; k += 2) {
      EXPECT_EQ(r2[k], CheckMark);
      EXPECT_GE(r2[k + 1], 500);
      EXPECT_LT(r2[k + 1], 1000);
    }
    auto r3 = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(r3.size(), 2u);
    EXPECT_EQ(r3[0], 9);
  }
  // Uniform over 100..399: both ends show up in 2000 draws.
  EXPECT_GE(lo1, 100);
  EXPECT_LE(hi1, 399);
  // The ten lowest of 300 equally likely values would all have to be missed 2000 times for this to
  // fail by chance, which is negligible.
  EXPECT_LT(lo1, 110);
  EXPECT_GT(hi1, 390);
}

TEST(PaddingScheme, RecordEntries) {
  struct Case {
    const char* value;
    std::vector<int> want;  // -2: any size within [lo, hi) given below
    int lo = 0, hi = 0;
  };
  // The upper bound is exclusive unless both bounds are equal. So 1-65536 passes with a largest
  // size of 65535, while 65536-65536 would give 65536 and is skipped. The entry -5-10 fails for
  // its second dash, and 400-100 is swapped to give 100 to 399.
  const Case cases[] = {
      {"0-10", {}},
      {"-5-10", {}},
      {"100", {}},
      {"a-b", {}},
      {"1-2-3", {}},
      {" 5-6", {}},
      {"50-50,c,60-60", {50, CheckMark, 60}},
      {"400-100", {-2}, 100, 400},
      {"65535-65535", {65535}},
      {"65536-65536", {}},
      {"70000-70000", {}},
      {"1-2147483648", {}},
      {"1-65536", {-2}, 1, 65536},
      {"c,c", {CheckMark, CheckMark}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto f = NewPaddingFactory(std::string("stop=3\n1=") + c.value);
    // A skipped entry does not refuse the scheme; it only adds nothing to the record's sizes.
    ASSERT_TRUE(f);
    for (int i = 0; i < 50; ++i) {
      auto got = f->GenerateRecordPayloadSizes(1);
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        // The marker cannot be mistaken for a result, as sizes are positive and CheckMark is -1.
        if (c.want[k] == -2) {
          EXPECT_GE(got[k], c.lo);
          EXPECT_LT(got[k], c.hi);
        } else {
          EXPECT_EQ(got[k], c.want[k]);
        }
      }
    }
  }
}

// Lines "0=..." to "n-1=..." of `entries` copies of `entry`.
std::string Lines(uint32_t n, size_t entries, const std::string& entry) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    // The newline comes first so that the lines can follow a "stop=N" text directly: two lines of
    // one "c" give "\n0=c\n1=c".
    out += "\n" + std::to_string(i) + "=";
    for (size_t k = 0; k < entries; ++k) out += (k ? "," : "") + entry;
  }
  return out;
}

TEST(PaddingScheme, RefusedSchemesKeepTheOldOne) {
  struct Case {
    const char* name;
    std::string text;
  };
  // What a hostile server sent: nine records of 601 frames of 65535 bytes
  // each, 354 MB of padding in all.
  const std::string hostile = "stop=4294967295" + Lines(9, 601, "65535-65535") + "\n";
  // Each line is 3 + 601 * 11 + 600 = 7214 bytes; nine of them, the 15 bytes of the stop line and
  // the last newline make 64942.
  ASSERT_EQ(hostile.size(), 64942u);
  // Each cap is passed narrowly or on its own. 4294967297 is 2^32 + 1 and would be 1 in 32 bits.
  // The record asks for 2 * 65535 + 3 = 131073 bytes against a cap of 131072. Twenty records of
  // 65535 bytes are each allowed, but their sum of 1310700 exceeds 1048576.
  const Case cases[] = {
      {"the hostile scheme", hostile},
      {"stop over the cap", "stop=257\n0=30-30"},
      {"stop that wraps to a small one", "stop=4294967297\n0=30-30"},
      {"too many entries in a record", "stop=2" + Lines(2, kMaxRecordEntries + 1, "c")},
      {"a record asking for too many bytes", "stop=2\n1=65535-65535,65535-65535,3-3"},
      {"a session asking for too many bytes", "stop=20" + Lines(20, 1, "65535-65535")},
      {"empty", ""},
      {"no equals line", "stop\n0"},
      {"no stop", "0=30-30\n1=100-400"},
      {"stop not a number", "stop=eight\n0=30-30"},
      {"stop with a space", "stop= 8"},
  };
  auto original = NewPaddingFactory(DefaultPaddingScheme);
  Holder holder(original);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewPaddingFactory(c.text), nullptr);
    EXPECT_FALSE(UpdatePaddingScheme(c.text, holder));
    // Compares pointers, so even an equal factory built anew would fail here.
    EXPECT_EQ(holder.Load(), original);
  }
}

// Schemes right at the caps still parse, and so does a long line that is
// past stop (never used).
TEST(PaddingScheme, SchemesAtTheCapsAreAccepted) {
  // The third text sums to exactly 131072 and the fourth to 16 * 65535 = 1048560, just under the
  // session cap. In the last one substr(3) cuts off "\n0=", so the long list becomes the line of
  // record 5, which a stop of 1 leaves out of the cap check.
  const std::string cases[] = {
      "stop=256\n0=30-30",
      "stop=2" + Lines(2, kMaxRecordEntries, "c"),
      "stop=2\n1=65535-65535,65535-65535,2-2",
      "stop=16" + Lines(16, 1, "65535-65535"),
      "stop=1\n0=30-30\n5=" + Lines(1, 601, "65535-65535").substr(3),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_NE(NewPaddingFactory(text), nullptr);
  }
}

TEST(PaddingScheme, UpdateReplacesTheHolder) {
  Holder holder(NewPaddingFactory(DefaultPaddingScheme));
  ASSERT_TRUE(UpdatePaddingScheme("stop=0\n0=12-12", holder));
  auto f = holder.Load();
  EXPECT_EQ(f->Stop, 0u);
  // A stop of 0 is valid, and the line for record 0 still yields its size.
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int>{12});
  EXPECT_EQ(f->Md5, Md5Hex("stop=0\n0=12-12"));
}

TEST(PaddingScheme, LineOrderChangesTheDigest) {
  auto a = NewPaddingFactory("stop=2\n1=10-20");
  auto b = NewPaddingFactory("1=10-20\nstop=2");
  ASSERT_TRUE(a && b);
  // The digest covers the raw text, so two schemes with equal settings differ when their lines are
  // in another order.
  EXPECT_NE(a->Md5, b->Md5);
  EXPECT_EQ(a->Stop, b->Stop);
}

}  // namespace
}  // namespace zanthera::anytls::padding

/*
 * Checks the normaliser in two ways: against an independent Python implementation run as a child
 * process, and against literal results and messages written out here. One list of names feeds both
 * the comparison with Python and the check that the fast canonical-name test agrees with full
 * normalisation. The remaining tests pin what the comparison can't show, such as exact failure
 * texts, labels beyond DNS's limit and the lowercase mapping.
 */
#include "device/networkpolicy/domain_name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/json.h"
#include "core/process.h"

namespace zanthera::networkpolicy {
namespace {

// Debian's python3-idna, asked the same lookup question: UTS 46 mapping, STD3
// rules, non-transitional. It differs from the processing we want on two
// points that the names below avoid: it applies the DNS label length limit,
// and it takes IDNA2008's code point table over UTS 46's (symbols and emoji).
constexpr const char* kReference = R"(
import idna, json, sys
out = []
for name in json.load(sys.stdin):
    try:
        out.append(idna.encode(name, uts46=True, std3_rules=True, transitional=False).decode("ascii"))
    except idna.IDNAError:
        out.append(None)
print(json.dumps(out))
)";

const std::vector<std::string> kNames = {
    "Bücher.example",
    "faß.de",
    "straße.de",
    "EXAMPLE.com.",
    "example.com",
    "münchen.de",
    "xn--mnchen-3ya.de",
    "XN--MNCHEN-3YA.DE",
    "例え.テスト",
    "домен.рф",
    "ΑΒΓ.gr",
    "ＥＸＡＭＰＬＥ.com",
    "example\u3002com",
    "ﬁ.com",
    "Ⅻ.com",
    "é.fr",
    "e\u0301.fr",
    "עברית.com",
    "א1.com",
    "中国",
    "xn--fiqs8s",
    "1.2.3.4",
    "localhost",
    "a-b.c-d.example",
    "a..b",
    "example.com..",
    ".example.com",
    " example.com",
    "example.com ",
    "-abc.com",
    "abc-.com",
    "ab--c.com",
    "xn--a.com",
    "a_b.com",
    "a b.com",
    "a/b.com",
    "a\u200db.com",
    "ab\u200c.com",
    "1א.com",
    "\u0301a.com",
    "exa\u00admple.com",
    "",
};

TEST(NormalizeDomain, AgreesWithPythonIDNA) {
  core::Command cmd{.argv = {"/usr/bin/python3", "-c", kReference}};
  // The names travel as a JSON array on stdin and come back as an array in the same order, so no
  // name needs quoting for the command line.
  cmd.stdin_data = core::EncodeJSONCompact(core::ordered_json(kNames));
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(60));
  auto out = core::RunCommand(ctx, cmd);
  cancel();
  ASSERT_TRUE(out.has_value()) << "the reference needs Debian's python3-idna: " << out.error().Message();
  auto parsed = core::ParseJSON(*out);
  ASSERT_TRUE(parsed.has_value()) << *out;
  // The loop below indexes the reply by position in kNames, so a different size must end the test
  // here.
  ASSERT_EQ(parsed->size(), kNames.size());
  // Two forms the reference must itself give, so a broken reference shows.
  EXPECT_EQ((*parsed)[0], "xn--bcher-kva.example");
  EXPECT_EQ((*parsed)[1], "xn--fa-hia.de");
  for (size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    const auto& want = (*parsed)[i];
    auto got = NormalizeDomain(kNames[i]);
    // Only the refusal is compared, since the two sides word their errors differently. The
    // continue also keeps null away from the string conversion below.
    if (want.is_null()) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    // The reference keeps a trailing root dot; the canonical form drops one.
    std::string expected = want.get<std::string>();
    // "EXAMPLE.com." comes back as "example.com." and is compared as "example.com". The empty
    // check comes first because back() needs at least one character.
    if (!expected.empty() && expected.back() == '.') expected.pop_back();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, expected);
  }
}

// The implication runs one way: a name the predicate turns down is skipped, even if it would
// normalise to itself, as "xn--fiqs8s" does.
TEST(IsCanonicalASCIIName, OnlyNamesThatNormaliseToThemselves) {
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    if (!IsCanonicalASCIIName(name)) continue;
    auto n = NormalizeDomain(name);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, name);
  }
  // Without a name that must be accepted, a predicate that always said false would pass the loop
  // above.
  EXPECT_TRUE(IsCanonicalASCIIName("a-b.c-d.example"));
  for (const char* not_canonical : {"Example.com", "example.com.", "a..b", ".a", "-a.b", "ab--c.d", "a_b.c", ""}) {
    SCOPED_TRACE(not_canonical);
    EXPECT_FALSE(IsCanonicalASCIIName(not_canonical));
  }
}

TEST(NormalizeDomain, FailureTexts) {
  struct Case {
    std::string in, want;
  };
  // Surrounding whitespace is reported ahead of any IDNA failure, and U+00A0 counts as whitespace,
  // while a space inside a name reaches the IDNA check. "." and "example.com.." lose one trailing
  // dot and still have an empty label.
  const std::vector<Case> cases = {
      {"", "domain is empty or has surrounding whitespace"},
      {" example.com", "domain is empty or has surrounding whitespace"},
      {"example.com\t", "domain is empty or has surrounding whitespace"},
      {"\u00a0example.com", "domain is empty or has surrounding whitespace"},
      {"example.com..", "invalid IDNA domain \"example.com..\": empty label"},
      {".example.com", "invalid IDNA domain \".example.com\": empty label"},
      {"a..b", "invalid IDNA domain \"a..b\": empty label"},
      {".", "invalid IDNA domain \".\": empty label"},
      {"a b.com", "invalid IDNA domain \"a b.com\": idna: disallowed code point"},
      {"-abc.com", "invalid IDNA domain \"-abc.com\": idna: label begins with a hyphen"},
      {"ab--c.com", "invalid IDNA domain \"ab--c.com\": idna: label has hyphens in positions 3 and 4"},
      {"\xff.com", "invalid IDNA domain \"\\xff.com\": idna: disallowed code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeDomain(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(NormalizeDomain, NoLengthLimitAndOneTrailingDotRemoved) {
  // 80 letters exceed the 63 bytes DNS allows in a label; normalising must still succeed, because
  // CheckDomainLength is a separate step.
  std::string long_label(80, 'a');
  auto got = NormalizeDomain(long_label + ".Example.");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, long_label + ".example");
  // The same through the full processing path, not the plain-ASCII one.
  got = NormalizeDomain(long_label + ".bücher.");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, long_label + ".xn--bcher-kva");
}

TEST(LowercaseUnicode, MapsCodePointsAndReplacesBadBytes) {
  EXPECT_EQ(LowercaseUnicode("ExAmple.COM"), "example.com");
  EXPECT_EQ(LowercaseUnicode("BÜCHER"), "bücher");
  EXPECT_EQ(LowercaseUnicode("ΑΒΓ"), "αβγ");
  // The hex escape ends at "z" because that is not a hex digit; a letter from a to f in its place
  // would be read as part of the escape.
  EXPECT_EQ(LowercaseUnicode("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace zanthera::networkpolicy

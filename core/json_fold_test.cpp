/*
 * Runs JSON text through ParseJSON and FoldKeys and compares the compact encoding of the result,
 * so member order is checked along with names and values. It also pins down that ParseJSON refuses
 * trailing content, which FoldKeys itself could not notice.
 */
#include "core/json_fold.h"

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

TEST(FoldKeys, MatchesWithoutRegardToCase) {
  constexpr std::string_view kKeys[] = {"name", "local_port", "expires_at"};
  struct Case {
    const char* name;
    const char* in;
    UnknownKeys unknown;
    const char* want;  // compact JSON, or null when `fail` is set
    const char* fail;
  };
  // In the row with two spellings, "port" is dropped because the key is "local_port"; kRefuse
  // would have failed that row.
  const Case cases[] = {
      {"exact keys", R"({"name":"web","local_port":80})", UnknownKeys::kRefuse, R"({"name":"web","local_port":80})",
       nullptr},
      {"any case folds to the key", R"({"NAME":"web","Local_Port":80,"EXPIRES_at":null})", UnknownKeys::kRefuse,
       R"({"name":"web","local_port":80,"expires_at":null})", nullptr},
      {"the later of two spellings wins", R"({"name":"a","port":1,"Name":"b"})", UnknownKeys::kIgnore,
       R"({"name":"b"})", nullptr},
      {"an unknown member is dropped", R"({"name":"web","colour":"red"})", UnknownKeys::kIgnore, R"({"name":"web"})",
       nullptr},
      {"an unknown member is refused", R"({"name":"web","colour":"red"})", UnknownKeys::kRefuse, nullptr,
       R"(json: unknown field "colour")"},
      {"a near miss is unknown", R"({"localport":1})", UnknownKeys::kRefuse, nullptr,
       R"(json: unknown field "localport")"},
      {"no members", "{}", UnknownKeys::kRefuse, "{}", nullptr},
      {"an array is no object", "[1]", UnknownKeys::kIgnore, nullptr, "json: cannot decode array into an object"},
      {"null is no object", "null", UnknownKeys::kIgnore, nullptr, "json: cannot decode null into an object"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJSON(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    auto got = FoldKeys(*parsed, kKeys, c.unknown);
    // `want` is null in the failing rows, so it must not be compared there.
    if (c.fail) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.fail) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(EncodeJSONCompact(*got), c.want) << c.name;
    }
  }
}

TEST(FoldKeys, AnExactKeyIsNotTakenByAFoldedOne) {
  constexpr std::string_view kKeys[] = {"id", "ID"};
  // "ID" folds onto "id", the first key, yet goes to its exact match, the second. "Id" has no
  // exact match, so its 3 replaces the 2 under "id".
  auto got = FoldKeys(*ParseJSON(R"({"ID":1,"id":2,"Id":3})"), kKeys, UnknownKeys::kRefuse);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // "Id" folds onto the first key it matches, and is the later value for it.
  EXPECT_EQ(EncodeJSONCompact(*got), R"({"ID":1,"id":3})");
}

// The first three texts begin with a complete value, so a parser that stopped there would accept
// them. Surrounding blanks and newlines are allowed.
TEST(ParseJSON, TakesExactlyOneValue) {
  for (const char* text : {"{} {}", "1 2", "{}x", "[] ,"}) {
    EXPECT_FALSE(ParseJSON(text).has_value()) << text;
  }
  EXPECT_TRUE(ParseJSON(" \n{}\n ").has_value());
}

}  // namespace
}  // namespace zanthera::core

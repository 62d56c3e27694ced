/*
 * Checks JSONRecord's readers against small JSON texts, looking at both the fields they write and
 * the key that Result() names. Because a record keeps its first fault for good, the tests check
 * for success before they provoke a failure, or start a second record over the same JSON. The JSON
 * value is held in a local throughout, since records only refer to it.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

// The defaults differ from what an empty value would give, "keep" and -1 above all, so a reader
// that cleared a field on an absent or null key would be caught.
struct Record {
  std::string name = "keep";
  bool on = false;
  int64_t n = -1;
  std::optional<int64_t> stamp;
};

// Reads every field before checking for faults. Fields read before a bad key are already set by
// then, but a failure discards the whole Record.
core::Result<Record> Read(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(auto j, ParseJSON(text));
  Record r;
  JSONRecord f(j);
  f.String("name", r.name);
  f.Bool("on", r.on);
  f.Int("n", r.n);
  f.Int("stamp", r.stamp);
  ZA_RETURN_IF_ERROR(f.Result());
  return r;
}

TEST(JSONRecord, StrictTypesAbsentAndNullLeaveFields) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
    Record want;
  } cases[] = {
      {R"({"name":"a","on":true,"n":7,"stamp":9})", "", {"a", true, 7, 9}},
      {R"({})", "", {}},
      {R"({"name":null,"n":null,"stamp":null,"other":[1]})", "", {}},
      {R"({"n":9223372036854775807})", "", {"keep", false, INT64_MAX, {}}},
      {R"({"n":9223372036854775808})", "cannot decode n", {}},
      {R"({"n":1.5})", "cannot decode n", {}},
      {R"({"n":"1"})", "cannot decode n", {}},
      {R"({"on":1})", "cannot decode on", {}},
      {R"({"name":5,"on":"x"})", "cannot decode name", {}},  // the first bad key
      {R"({"stamp":true})", "cannot decode stamp", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Read(c.text);
    // An empty `error` string means that the row must decode.
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->name, c.want.name);
    EXPECT_EQ(r->on, c.want.on);
    EXPECT_EQ(r->n, c.want.n);
    EXPECT_EQ(r->stamp, c.want.stamp);
  }
}

TEST(JSONRecord, UnsignedFields) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t wide;
    uint32_t narrow;
  } cases[] = {
      {R"({"w":0,"n":0})", true, 0, 0},
      {R"({"w":18446744073709551615,"n":4294967295})", true, UINT64_MAX, UINT32_MAX},
      {R"({"w":null})", true, 7, 7},
      {R"({"w":-1})", false, 7, 7},
      {R"({"w":1.0})", false, 7, 7},
      {R"({"w":"1"})", false, 7, 7},
      {R"({"n":4294967296})", false, 7, 7},
      {R"({"n":-1})", false, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Copying the value into `j` matters: a record built straight on the temporary result would be
    // left with a dangling reference.
    auto j = *ParseJSON(c.text);
    JSONRecord r(j);
    // Both fields start at 7, so rows that expect 7 show that null or absent keys wrote nothing.
    uint64_t wide = 7;
    uint32_t narrow = 7;
    r.Uint("w", wide);
    r.Uint("n", narrow);
    // 1.0 is refused although it is whole, because the parser stores it as a floating-point
    // number. 4294967296 fails only for the 32-bit field, being one above its maximum.
    EXPECT_EQ(r.Result().has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(wide, c.wide);
      EXPECT_EQ(narrow, c.narrow);
    }
  }
}

TEST(JSONRecord, ObjectLists) {
  auto j = *ParseJSON(R"({"list":[{"a":1},{"a":2}],"mixed":[{"a":3},4],"scalar":{},"none":null})");
  JSONRecord r(j);
  auto list = r.ObjectList("list");
  ASSERT_EQ(list.size(), 2u);
  int64_t a = 0;
  list[1].Int("a", a);
  EXPECT_EQ(a, 2);
  EXPECT_TRUE(r.ObjectList("none").empty());
  EXPECT_TRUE(r.ObjectList("absent").empty());
  EXPECT_TRUE(r.Result().has_value());
  // The element 4 is left out and {"a":3} kept, so the caller gets a partial list and learns of
  // the fault only from Result().
  EXPECT_EQ(r.ObjectList("mixed").size(), 1u);
  EXPECT_EQ(r.Result().error().Message(), "cannot decode mixed");
  // `r` would go on naming "mixed", so this fault needs a new record.
  JSONRecord s(j);
  EXPECT_TRUE(s.ObjectList("scalar").empty());
  EXPECT_EQ(s.Result().error().Message(), "cannot decode scalar");
}

TEST(JSONRecord, NestedObjects) {
  auto j = *ParseJSON(R"({"by":{"v":"1.2"},"list":3,"members":{"a":{"pid":1},"b":2,"c":{"pid":"x"}}})");
  JSONRecord r(j);
  auto by = r.Object("by");
  ASSERT_TRUE(by.has_value());
  std::string v;
  by->String("v", v);
  EXPECT_EQ(v, "1.2");
  EXPECT_FALSE(r.Object("absent").has_value());
  EXPECT_TRUE(r.Result().has_value());
  EXPECT_FALSE(r.Object("list").has_value());
  EXPECT_EQ(r.Result().error().Message(), "cannot decode list");

  auto members = r.Object("members");
  ASSERT_TRUE(members.has_value());
  auto objects = members->Objects();
  ASSERT_EQ(objects.size(), 2u);  // "b" is no object
  EXPECT_EQ(objects[0].first, "a");
  EXPECT_EQ(objects[1].first, "c");
  EXPECT_EQ(members->Result().error().Message(), "cannot decode b");
  int64_t pid = 0;
  objects[0].second.Int("pid", pid);
  // "x" is a text, so this read leaves `pid` at the 1 written just before. The fault stays with
  // that nested record, not with `members`.
  objects[1].second.Int("pid", pid);
  EXPECT_EQ(pid, 1);
  EXPECT_TRUE(objects[0].second.Result().has_value());
  EXPECT_FALSE(objects[1].second.Result().has_value());
}

TEST(JSONRecord, StringList) {
  EXPECT_EQ(*StringList(*ParseJSON(R"(["a",""])")), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(StringList(*ParseJSON("[]"))->empty());
  // One wrong element fails the whole list, and null is refused here rather than read as absent.
  for (const char* text : {R"(["a",1])", R"({"a":"b"})", R"("a")", "null"}) {
    SCOPED_TRACE(text);
    auto r = StringList(*ParseJSON(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "not a list of texts");
  }
}

}  // namespace
}  // namespace zanthera::core

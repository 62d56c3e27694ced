#include "core/json.h"

#include <gtest/gtest.h>

namespace zanthera::core {
namespace {

TEST(JSON, IndentOrderAndHTMLEscapes) {
  ordered_json j;
  j["schema"] = "zanthera.cli.status/v1";
  j["a"] = "<b> & \xe2\x80\xa8";
  j["list"] = ordered_json::array();
  j["obj"] = ordered_json::object();
  j["n"] = 3;
  EXPECT_EQ(EncodeJSON(j),
            "{\n"
            "  \"schema\": \"zanthera.cli.status/v1\",\n"
            "  \"a\": \"\\u003cb\\u003e \\u0026 \\u2028\",\n"
            "  \"list\": [],\n"
            "  \"obj\": {},\n"
            "  \"n\": 3\n"
            "}");
  EXPECT_EQ(EncodeJSONCompact(j),
            "{\"schema\":\"zanthera.cli.status/v1\",\"a\":\"\\u003cb\\u003e \\u0026 "
            "\\u2028\",\"list\":[],\"obj\":{},\"n\":3}");
}

// Escaped wherever they stand, and nothing else changes: other characters
// that begin with the same byte as the line separators stay as they are.
TEST(JSON, HTMLEscapesAnywhereInTheText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"", "\"\""},
      {"<", "\"\\u003c\""},
      {"a&", "\"a\\u0026\""},
      {"x>y<z", "\"x\\u003ey\\u003cz\""},
      {"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},
      {"line\xe2\x80\xa8"
       " break",
       "\"line\\u2028 break\""},
      {"\xe2\x82\xac<\xe2\x80\xa9", "\"\xe2\x82\xac\\u003c\\u2029\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeJSONCompact(ordered_json(c.in)), c.want);
  }
}

TEST(JSON, InvalidUTF8IsReplaced) {
  ordered_json j = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(EncodeJSONCompact(j),
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(JSON, ParseFailureIsAValue) {
  EXPECT_TRUE(ParseJSON("{\"a\":1}").has_value());
  auto bad = ParseJSON("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("invalid json: ", 0), 0u);
}

// A root command reading a file its user may not see must not show it in
// an error: the parser's quote of what it last read is left out.
TEST(JSON, ParseFailureNeverQuotesTheInput) {
  for (std::string_view text :
       {std::string_view("A"), std::string_view("{\"k\": \"s3cr3t-token\x01\"}"), std::string_view("[s3cr3t-token]")}) {
    SCOPED_TRACE(text);
    auto bad = ParseJSON(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message().find("last read"), std::string::npos) << bad.error().Message();
    EXPECT_EQ(bad.error().Message().find("s3cr3t"), std::string::npos) << bad.error().Message();
  }
}

}  // namespace
}  // namespace zanthera::core

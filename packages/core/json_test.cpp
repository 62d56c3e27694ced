/*
 * Pins down the encoders' exact text, the replacement of invalid UTF-8 and the reporting of parse
 * failures as values.
 */
#include "packages/core/json.h"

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
            "{\"schema\":\"zanthera.cli.status/v1\",\"a\":\"\\u003cb\\u003e \\u0026 \\u2028\",\"list\":[],\"obj\":{},\"n\":3}");
}

TEST(JSON, InvalidUTF8IsReplaced) {
  // The literal is split because b is a hex digit and would extend the escape.
  ordered_json j = std::string("a\xff" "b");
  EXPECT_EQ(EncodeJSONCompact(j), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JSON, ParseFailureIsAValue) {
  EXPECT_TRUE(ParseJSON("{\"a\":1}").has_value());
  auto bad = ParseJSON("{");
  ASSERT_FALSE(bad.has_value());
  // Calling rfind from position 0 makes this a prefix test, leaving the parser's wording open.
  EXPECT_EQ(bad.error().Message().rfind("invalid json: ", 0), 0u);
}

}  // namespace
}  // namespace zanthera::core

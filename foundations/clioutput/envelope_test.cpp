/*
 * Pins the exact text of the envelope and the fields taken from a failure. The envelope tests
 * compare whole strings, so a change in key order, indentation, escaping or a trailing newline
 * shows up as a failure. Error bodies go through ToJSON and Envelope together, while ErrorBodyFrom
 * is checked on its own, field by field.
 */
#include "foundations/clioutput/envelope.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "foundations/domain/error.h"

namespace zanthera::clioutput {
namespace {

using core::ordered_json;

TEST(Envelope, KeyOrderIndentationAndEscapes) {
  ordered_json data = ordered_json::object();
  // Keys out of alphabetical order keep the order they were given in.
  data["zeta"] = "a <b> & c";
  // Even an array of two short numbers is spread over one line per element in the expected text.
  data["alpha"] = ordered_json::array({1, 2});
  data["name"] = "Zürich → 東京";
  // A braced list of pairs that each start with a string becomes an object, so this is {"ok":
  // true} and not an array.
  data["nested"] = {{"ok", true}};
  auto text = Envelope("zanthera.cli.device-status/v1", "0.4", "device", data);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, R"({
  "schema": "zanthera.cli.device-status/v1",
  "contract_version": "0.4",
  "execution_scope": "device",
  "data": {
    "zeta": "a \u003cb\u003e \u0026 c",
    "alpha": [
      1,
      2
    ],
    "name": "Zürich → 東京",
    "nested": {
      "ok": true
    }
  }
})");
}

TEST(Envelope, ErrorBodyLeavesOutEmptyHintAndReason) {
  struct Case {
    const char* name;
    ErrorBody body;
    const char* want;
  };
  // The four cases cover each combination of hint and reason being set or empty. An empty one must
  // vanish together with its key, and the last key left must carry no comma.
  const Case cases[] = {
      {"bare", {2, "bad flag", "", ""}, R"({
  "schema": "zanthera.cli.error/v1",
  "contract_version": "0.4",
  "execution_scope": "worker",
  "data": {
    "code": 2,
    "message": "bad flag"
  }
})"},
      {"hint with angle brackets", {2, "invalid code", "Enter the <6-digit> code.", ""}, R"({
  "schema": "zanthera.cli.error/v1",
  "contract_version": "0.4",
  "execution_scope": "worker",
  "data": {
    "code": 2,
    "message": "invalid code",
    "hint": "Enter the \u003c6-digit\u003e code."
  }
})"},
      {"reason only", {6, "client too old", "", "client-outdated"}, R"({
  "schema": "zanthera.cli.error/v1",
  "contract_version": "0.4",
  "execution_scope": "worker",
  "data": {
    "code": 6,
    "message": "client too old",
    "reason": "client-outdated"
  }
})"},
      {"all four", {3, "m", "h", "r"}, R"({
  "schema": "zanthera.cli.error/v1",
  "contract_version": "0.4",
  "execution_scope": "worker",
  "data": {
    "code": 3,
    "message": "m",
    "hint": "h",
    "reason": "r"
  }
})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Envelope(kErrorSchema, "0.4", "worker", ToJSON(c.body));
    // Stops the test here on a failure, because the next line dereferences the result.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
}

TEST(Envelope, NumbersThatAreNotFiniteAreRefused) {
  struct Case {
    double value;
    const char* want;
  };
  // The two infinities differ only in sign, and the message has to tell them apart.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Puts the number three levels down, in an object inside an array inside an object, so a check
    // of the top level alone would miss it. The plain 1 before it shows that the walk goes on past
    // valid elements.
    ordered_json data = {{"list", ordered_json::array({1, ordered_json{{"deep", c.value}}})}};
    auto text = Envelope("zanthera.cli.x/v1", "0.4", "device", data);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Message(), c.want);
  }
  // A finite fraction must still pass, or a check that refused every float would satisfy the cases
  // above. 0.5 is exact in binary, so its printed form is certain.
  auto fine = Envelope("zanthera.cli.x/v1", "0.4", "device", ordered_json{{"f", 0.5}});
  ASSERT_TRUE(fine.has_value());
  EXPECT_NE(fine->find("\"f\": 0.5"), std::string::npos);
}

TEST(ErrorBodyFrom, PlainFailureAndErrorRecord) {
  struct Case {
    const char* name;
    core::Err err;
    ErrorBody want;
  };
  // The plain failure has no record, so it gets code 5 and keeps the wrap's text in its message.
  const Case cases[] = {
      {"plain failure",
       core::Wrap(core::Err("connection reset"), "read status"),
       {5, "read status: connection reset", "", ""}},
      {"record with hint",
       domain::New(3, "creating the tunnel interface needs admin rights")
           .WithHint("Run `sudo zanthera connect`.")
           .WithReason("elevation-required"),
       {3, "creating the tunnel interface needs admin rights", "Run `sudo zanthera connect`.", "elevation-required"}},
      // A wrapped record still decides: its message alone, not the wrap's text.
      {"wrapped record", core::Wrap(domain::New(4, "quota reached"), "create service"), {4, "quota reached", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorBody got = ErrorBodyFrom(c.err);
    EXPECT_EQ(got.Code, c.want.Code);
    EXPECT_EQ(got.Message, c.want.Message);
    EXPECT_EQ(got.Hint, c.want.Hint);
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

}  // namespace
}  // namespace zanthera::clioutput

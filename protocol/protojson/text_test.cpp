/*
 * Pins the exact spellings FormatDouble and FormatFloat produce, above all on both sides of the
 * switch to exponent notation, for negative zero and at the extremes of each type.
 */
#include "protocol/protojson/text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zanthera::protojson {
namespace {

TEST(FormatDouble, ShortestRoundTripWithExponentOutsideTheDecimalRange) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345678901234567e300, "1.2345678901234567e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT line, so the trace tells which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDouble(c.v), c.text);
  }
}

TEST(FormatFloat, UsesTheShortestFloatSpelling) {
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  // The largest finite float; its shortest float spelling needs only eight digits.
  EXPECT_EQ(FormatFloat(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(FormatFloat(16777216.0f), "16777216");
  EXPECT_EQ(FormatFloat(1e-7f), "1e-7");
}

}  // namespace
}  // namespace zanthera::protojson

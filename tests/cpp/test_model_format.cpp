/*
 * Tests format_f64, which prints the shortest digits that round-trip a double, always in
 * positional notation and never with an exponent. NaN is printed without a sign and infinities as
 * inf or -inf. Also tests saturating_mul, which multiplies unsigned counts and clamps to
 * UINT64_MAX on overflow.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/format.h"

namespace vessa {
namespace {

struct FormatCase {
  double value;
  const char* text;
};

// -0.0 keeps its sign, and the double just above 1e12 needs four decimals to round-trip.
TEST(FormatF64, ShortestPositionalTable) {
  const double next_above_1e12 = std::nextafter(1e12, 2e12);
  const FormatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {1e6, "1000000"},
      {1e12, "1000000000000"},
      {next_above_1e12, "1000000000000.0001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// Each extreme must print without an exponent and parse back exactly. denorm_min prints as "0.",
// then 323 zeros, then "5".
TEST(FormatF64, ExtremesRoundTripWithoutExponent) {
  const double extremes[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::min(), 1e300};
  for (double v : extremes) {
    const std::string s = format_f64(v);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  EXPECT_EQ(format_f64(std::numeric_limits<double>::denorm_min()).size(), 2u + 324u);
}

// Large magnitudes print their shortest digits followed by zeros, never the
// exact binary expansion; length ties among shortest forms do not fall back
// to the nearer long form.
TEST(FormatF64, LargeAndTinyMagnitudesUseShortestDigits) {
  // 2^60 is 1152921504606846976; only its shortest round-trip digits are kept, and the rest become
  // zeros.
  EXPECT_EQ(format_f64(0x1.0p60), "1152921504606847000");
  EXPECT_EQ(format_f64(1e23), "100000000000000000000000");
  EXPECT_EQ(format_f64(-1e23), "-100000000000000000000000");
  EXPECT_EQ(format_f64(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(format_f64(std::numeric_limits<double>::max()),
            "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_f64(123.456), "123.456");
  EXPECT_EQ(format_f64(1.5e-5), "0.000015");
  // 2^53 + 1 is not representable, so the literal becomes 2^53.
  EXPECT_EQ(format_f64(9007199254740993.0), "9007199254740992");
}

// A zero factor gives 0 even beside UINT64_MAX; 2^32 · 2^32 overflows and clamps.
TEST(SaturatingMul, SaturatesOnOverflowOnly) {
  EXPECT_EQ(saturating_mul(2, 3, 4), 24u);
  EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), UINT64_MAX);
  EXPECT_EQ(saturating_mul(2, dim_count(-1)), UINT64_MAX);
}

}  // namespace
}  // namespace vessa

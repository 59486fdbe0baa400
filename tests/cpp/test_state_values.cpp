#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/state_values.h"

namespace vessa {
namespace {

bool reference(double v) { return std::isfinite(v) && v >= 0.0; }

// Values at the edges of the accepted range, by their bits where the bits
// are the point (NaN payloads and signs).
const std::uint64_t kBits[] = {
    0x0000000000000000,  // +0
    0x8000000000000000,  // -0 (accepted)
    0x0000000000000001,  // smallest subnormal
    0x8000000000000001,  // smallest negative subnormal
    0x000FFFFFFFFFFFFF,  // largest subnormal
    0x0010000000000000,  // smallest normal
    0x3FF0000000000000,  // 1
    0xBFF0000000000000,  // -1
    0x7FEFFFFFFFFFFFFF,  // largest finite
    0xFFEFFFFFFFFFFFFF,  // most negative finite
    0x7FF0000000000000,  // +inf
    0xFFF0000000000000,  // -inf
    0x7FF8000000000000,  // quiet NaN
    0xFFF8000000000000,  // negative quiet NaN
    0x7FF0000000000001,  // signalling NaN
    0xFFF0000000000001,  // negative signalling NaN
    0x7FFFFFFFFFFFFFFF,  // NaN, every payload bit
    0xFFFFFFFFFFFFFFFF,  // negative NaN, every payload bit
};

TEST(StateValues, EachEdgeValueAlone) {
  for (std::uint64_t bits : kBits) {
    const double v = std::bit_cast<double>(bits);
    EXPECT_EQ(all_finite_nonnegative(std::span<const double>(&v, 1)), reference(v))
        << std::hex << bits;
  }
}

TEST(StateValues, OneEdgeValueAtEveryPositionOfAcceptedValues) {
  // Lengths around the vector width and beyond, the value at every index.
  for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 65u, 130u}) {
    for (std::uint64_t bits : kBits) {
      const double v = std::bit_cast<double>(bits);
      for (std::size_t at = 0; at < n; ++at) {
        std::vector<double> values(n, 2.5);
        values[at] = v;
        EXPECT_EQ(all_finite_nonnegative(values), reference(v))
            << std::hex << bits << std::dec << " at " << at << " of " << n;
      }
    }
  }
}

TEST(StateValues, EmptyAndAllAccepted) {
  EXPECT_TRUE(all_finite_nonnegative({}));
  const std::vector<double> fine = {0.0, -0.0, 5e-324, 1.0, 1e300,
                                    std::numeric_limits<double>::max()};
  EXPECT_TRUE(all_finite_nonnegative(fine));
}

}  // namespace
}  // namespace vessa

// Pairwise reduction: must equal NumPy's sum of the same float64 values bit
// for bit. Expected values below were produced by numpy.add.reduce on the
// same data (regenerated from the same xoshiro256++ words and the same exact
// int-to-double mapping).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/rng.h"
#include "kernels/state_reduce.h"

namespace {

using vessa::pairwise_sum;

double left_to_right(const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + x[i];
  return s;
}

// Values spread over ~30 binary orders of magnitude and both signs, so that
// a different summation order almost always changes the rounding.
std::vector<double> wide_values(std::size_t n) {
  vessa::RngStream rng = vessa::seed_rng_stream(99);
  std::vector<double> v(n);
  for (auto& x : v) {
    const std::uint64_t w = vessa::next_word(rng);
    const auto sv = static_cast<std::int64_t>(w);
    x = std::ldexp(static_cast<double>(sv), -(30 + static_cast<int>(w & 31)));
  }
  return v;
}

TEST(PairwiseSum, EmptyAndNegativeZeros) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(pairwise_sum(nullptr, 0)), 0u);
  // NumPy reduces from the identity +0.0: negative zeros sum to +0.0 at
  // every length, including those that take the eight-lane path.
  for (std::size_t n : {1u, 5u, 7u, 8u, 9u, 16u, 128u, 129u, 300u}) {
    std::vector<double> z(n, -0.0);
    const double s = pairwise_sum(z);
    EXPECT_EQ(s, 0.0) << n;
    EXPECT_FALSE(std::signbit(s)) << n;
  }
}

TEST(PairwiseSum, SmallBlockAndTailOrder) {
  // Below eight values: plain left-to-right from +0.0.
  const double a[] = {1e16, 1.0, -1e16, 1.0};
  EXPECT_EQ(pairwise_sum(a, 4), left_to_right(a, 4));

  // Eight values: ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7)).
  const double b[] = {1e16, 1.0, -1e16, 1.0, 3.0, 1e16, -1e16, 0.5};
  EXPECT_EQ(pairwise_sum(b, 8), 4.0);  // numpy: 4.0; left to right: 5.5
  EXPECT_EQ(pairwise_sum(b, 8), ((b[0] + b[1]) + (b[2] + b[3])) + ((b[4] + b[5]) + (b[6] + b[7])));

  // Nine values: the ninth is added after the eight lanes are combined.
  const double c[] = {1e16, 1, 1, 1, 1, 1, 1, 1, -1e16};
  EXPECT_EQ(pairwise_sum(c, 9), 6.0);
  EXPECT_EQ(left_to_right(c, 9), 0.0);

  // Thirteen values: lanes are the first eight, the last five are the tail.
  const double d[] = {1e16, 1, 1, 1, 1, 1, 1, 1, -1e16, 1, 1, 1, 1};
  EXPECT_EQ(pairwise_sum(d, 13), 10.0);  // numpy: 10.0; left to right: 11.0

  // Sixteen values: lane k accumulates x[k] and x[8 + k].
  const auto v = wide_values(16);
  double r[8];
  for (int k = 0; k < 8; ++k) r[k] = v[k] + v[8 + k];
  EXPECT_EQ(pairwise_sum(v), ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])));
}

TEST(PairwiseSum, SplitPoints) {
  const auto v = wide_values(1000);
  const double* x = v.data();
  // 128 is still one block; 129 splits at 64, 136 at 64, 300 at 144.
  EXPECT_NE(pairwise_sum(x, 128), pairwise_sum(x, 64) + pairwise_sum(x + 64, 64));
  EXPECT_EQ(pairwise_sum(x, 129), pairwise_sum(x, 64) + pairwise_sum(x + 64, 65));
  EXPECT_EQ(pairwise_sum(x, 136), pairwise_sum(x, 64) + pairwise_sum(x + 64, 72));
  EXPECT_EQ(pairwise_sum(x, 300), pairwise_sum(x, 144) + pairwise_sum(x + 144, 156));
  EXPECT_EQ(pairwise_sum(x, 1000), pairwise_sum(x, 496) + pairwise_sum(x + 496, 504));
}

TEST(PairwiseSum, MatchesNumpyBitForBit) {
  struct Case {
    std::size_t n;
    std::size_t offset;
    std::uint64_t bits;
  };
  static const Case cases[] = {
      {1, 0, 0x41a63b404154baffULL},      {5, 0, 0x41c449195b61d1ceULL},
      {7, 0, 0x41b792ecd7d8e2f8ULL},      {8, 0, 0xc1bee0c712de21b4ULL},
      {9, 0, 0xc1bee1156afd4a53ULL},      {13, 0, 0xc1b2421284f12a01ULL},
      {15, 0, 0xc1b2421016dd13d3ULL},     {16, 0, 0xc1b2475e6601ee0eULL},
      {17, 0, 0xc1b2475e883a6fd7ULL},     {64, 0, 0x41f083d2223ef07eULL},
      {127, 0, 0x41f21c14fc779185ULL},    {128, 0, 0x41f21c779c60714cULL},
      {129, 0, 0x41f21c779c589bbeULL},    {130, 0, 0x41f21c7838c19987ULL},
      {255, 0, 0x41f716f94a13aed9ULL},    {256, 0, 0x41f7339ed0140b0dULL},
      {257, 0, 0x41f7339ecff32beeULL},    {300, 0, 0x41f545a148280ef0ULL},
      {1000, 0, 0xc219591faf273f69ULL},   {1031, 0, 0xc216634b943a42adULL},
      {4096, 0, 0xc1e5955875ec4f50ULL},   {8191, 0, 0xc216bbf471ebb1f9ULL},
      {8192, 0, 0xc216bc1792feec82ULL},   {8193, 0, 0xc216bc18960de08eULL},
      {10000, 0, 0xc238ce52e5f70594ULL},  {65536, 0, 0x42401cc3ee8b14d4ULL},
      {100003, 0, 0xc225adf6dffb9c88ULL}, {1, 3, 0x41760d20aefd2876ULL},
      {5, 3, 0xc1d18489f51b26edULL},      {7, 3, 0xc1d1849da0b0e8aeULL},
      {8, 3, 0xc1d1849149b45bb1ULL},      {9, 3, 0xc1d08ff5c27e9cd1ULL},
      {13, 3, 0xc1ccbc5f93c83407ULL},     {15, 3, 0xc1ccbc5fee12242dULL},
      {16, 3, 0xc1ccbc5f923160afULL},     {17, 3, 0xc1ccbc55f9cf2f40ULL},
      {64, 3, 0x41ebaf8255f5d739ULL},     {127, 3, 0x41ef52c4595163c8ULL},
      {128, 3, 0x41ef9f55484bfadcULL},    {129, 3, 0x41ef9f534f9f6ae8ULL},
      {130, 3, 0x41ef9f531d77ddffULL},    {255, 3, 0x41f4c088c3078996ULL},
      {256, 3, 0x41fa677a103ec594ULL},    {257, 3, 0x41fa677a0fcdf0beULL},
      {300, 3, 0x41f2d9c87e9af1b2ULL},    {1000, 3, 0xc219fdab9b6ccf42ULL},
      {1031, 3, 0xc216d05521e9f8a8ULL},   {4096, 3, 0xc1ea7b84c4df7c00ULL},
      {8191, 3, 0xc21758de1a90f9f1ULL},   {8192, 3, 0xc2175a1996538168ULL},
      {8193, 3, 0xc217435dea1417e0ULL},   {10000, 3, 0xc238f5844663e640ULL},
      {65536, 3, 0x4240092aab4196faULL},
  };
  const auto v = wide_values(100003);
  int differs_from_naive = 0;
  for (const Case& c : cases) {
    const double s = pairwise_sum(v.data() + c.offset, c.n);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s), c.bits) << "n=" << c.n << " offset=" << c.offset;
    differs_from_naive += s != left_to_right(v.data() + c.offset, c.n);
  }
  // The data really tell the orders apart.
  EXPECT_GT(differs_from_naive, 30);
}

}  // namespace

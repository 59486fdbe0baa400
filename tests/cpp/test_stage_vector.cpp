// The vectorised element-wise loops of the stages against their plain scalar
// forms, on random inputs with the awkward values mixed in (zeros of both
// signs, subnormals, the largest finite values, infinities, NaNs), at every
// length up to a few vector widths so that every tail is taken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/deme_call.h"
#include "kernels/stage_vector.h"

namespace vessa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool plain_all_finite(const std::vector<double>& v) {
  for (const double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Finite values near every edge of the exponent range.
const double kFiniteEdges[] = {0.0,
                               -0.0,
                               1.0,
                               -2.5,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               std::nextafter(std::numeric_limits<double>::max(), 0.0)};

const double kNotFinite[] = {kInf, -kInf, kNaN, -kNaN,
                             std::numeric_limits<double>::signaling_NaN()};

TEST(AllFinite, FiniteValuesOfEveryKindPassAtEveryLength) {
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kFiniteEdges) - 1);
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<double> v(n);
    for (double& x : v) x = kFiniteEdges[pick(gen)];
    EXPECT_TRUE(all_finite(v)) << "n=" << n;
  }
}

TEST(AllFinite, OneValueThatIsNotFiniteFailsAtEveryPosition) {
  for (const double bad : kNotFinite) {
    for (std::size_t n = 1; n <= 40; ++n) {
      for (std::size_t at = 0; at < n; ++at) {
        std::vector<double> v(n, std::numeric_limits<double>::max());
        v[at] = bad;
        EXPECT_FALSE(all_finite(v)) << "n=" << n << " at=" << at << " value=" << bad;
      }
    }
  }
}

TEST(AllFinite, AgreesWithThePlainTestOnRandomMixtures) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> real(-1e300, 1e300);
  std::uniform_int_distribution<int> kind(0, 99);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<double> v(static_cast<std::size_t>(trial % 67));
    for (double& x : v) {
      const int k = kind(gen);
      x = k < 97 ? real(gen) : k == 97 ? kInf : k == 98 ? -kInf : kNaN;
    }
    ASSERT_EQ(all_finite(v), plain_all_finite(v)) << "trial " << trial;
  }
}

TEST(CheckCountsFinite, NamesTheStageAndTickWhicheverBlockHoldsTheValue) {
  const std::vector<double> good(9, 1.0);
  std::vector<double> bad = good;
  bad[8] = kNaN;
  EXPECT_TRUE(check_counts_finite(good, good, "survival", 4).ok());
  for (const bool in_sperm : {false, true}) {
    const Status s = check_counts_finite(in_sperm ? good : bad, in_sperm ? bad : good,
                                         "reproduction", 12);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message,
              "population counts are no longer finite after reproduction at tick 12");
  }
}

}  // namespace
}  // namespace vessa

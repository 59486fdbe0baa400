// The vectorised element-wise loops of the stages against their plain scalar
// forms, on random inputs with the awkward values mixed in (zeros of both
// signs, subnormals, the largest finite values, infinities, NaNs), at every
// length up to a few vector widths so that every tail is taken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hooks/deme_call.h"
#include "kernels/age_structured.h"
#include "kernels/rng.h"
#include "kernels/stage_vector.h"
#include "model/offspring_tensor.h"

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

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A random Z^3 tensor: about `density` of the cells hold an entry (positive,
// now and then negative), the rest are zeros of either sign.
std::vector<double> random_tensor(std::size_t z, double density, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> t(z * z * z);
  for (double& v : t) {
    const double u = unit(gen);
    if (u < density) {
      v = unit(gen) * (unit(gen) < 0.1 ? -1.0 : 1.0);
    } else {
      v = u < (1.0 + density) / 2.0 ? 0.0 : -0.0;
    }
  }
  return t;
}

// Pair egg numbers as the stage leaves them: +0.0 for a pair without eggs,
// a value above 1e-10 for one with eggs; `laid` of the pairs have eggs.
std::vector<double> random_eggs(std::size_t pairs, double laid, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> e(pairs);
  for (double& v : e) v = unit(gen) < laid ? 1e-9 + 50.0 * unit(gen) : 0.0;
  return e;
}

// Sums that start as the stage's accumulator does, or as a later age leaves
// it: +0.0 and values of both signs; never -0.0.
std::vector<double> random_sums(std::size_t z, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> unit(-5.0, 20.0);
  std::vector<double> x(z);
  for (std::size_t c = 0; c < z; ++c) x[c] = c % 3 == 0 ? 0.0 : unit(gen);
  return x;
}

// The plain contraction: each child's sum over every cell of every pair in
// ascending pair order, cells without an entry skipped.
void plain_contraction(const std::vector<double>& t, std::size_t z, const std::vector<double>& eggs,
                       std::vector<double>& x) {
  for (std::size_t c = 0; c < z; ++c)
    for (std::size_t p = 0; p < z * z; ++p)
      if (t[p * z + c] != 0.0) x[c] = x[c] + t[p * z + c] * eggs[p];
}

class ChildLanes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChildLanes, GiveThePlainSumsBitForBit) {
  const std::size_t z = GetParam();
  std::mt19937_64 gen(100 + z);
  for (const double density : {0.05, 0.3, 1.0}) {
    for (const double laid : {0.0, 0.2, 1.0}) {
      const std::vector<double> t = random_tensor(z, density, gen);
      const OffspringRowIndex rows = index_offspring_rows(t);
      ASSERT_TRUE(rows.indexed);
      const std::vector<double> eggs = random_eggs(z * z, laid, gen);
      const std::vector<double> start = random_sums(z, gen);
      std::vector<double> expected = start;
      plain_contraction(t, z, eggs, expected);
      // The form this processor takes, and the scalar one.
      std::vector<double> x = start, scalar = start;
      add_by_child_lanes(rows, eggs.data(), x.data());
      add_by_child_lanes_scalar(rows, eggs.data(), scalar.data());
      EXPECT_TRUE(same_bits(x, expected)) << "density " << density << " laid " << laid;
      EXPECT_TRUE(same_bits(scalar, expected)) << "density " << density << " laid " << laid;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChildLanes, ::testing::Values(1, 2, 3, 4, 5, 7, 10, 13));

TEST(ChildLanes, PadEveryGroupToItsLongestChild) {
  // Child 0 of this Z = 2 tensor has entries in pairs 0, 1 and 3, child 1
  // only in pair 2: one group, three rows, child 1 padded with pair 0 and
  // +0.0, and the lanes past Z marked by Z.
  const std::vector<double> t = {0.5, 0.0, 0.25, -0.0, 0.0, 4.0, 2.0, 0.0};
  const OffspringRowIndex rows = index_offspring_rows(t);
  EXPECT_EQ(rows.lane_child, (std::vector<std::uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(rows.lane_row_start, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(rows.lane_pair, (std::vector<std::uint32_t>{0, 2, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}));
  const std::vector<double> values = {0.5, 4.0, 0.0, 0.0, 0.25, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0};
  EXPECT_TRUE(same_bits(rows.lane_value, values));
  EXPECT_EQ(rows.lane_entries, 12u);
  EXPECT_EQ(rows.row_length, (std::vector<std::uint64_t>{1, 1, 1, 1}));
}

// Lanes over the pairs of some mothers and fathers only, against the plain
// contraction of eggs that are +0.0 on every other pair.
struct LiveCase {
  std::size_t z;
  double live;  // share of the genotypes kept as mothers and as fathers
};

class LiveLanes : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveLanes, GiveThePlainSumsOverTheKeptPairs) {
  const LiveCase c = GetParam();
  std::mt19937_64 gen(31 * c.z + 5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const double density : {0.1, 0.6}) {
    const std::vector<double> t = random_tensor(c.z, density, gen);
    const OffspringRowIndex rows = index_offspring_rows(t);
    std::vector<std::uint8_t> mothers(c.z), fathers(c.z);
    for (std::size_t g = 0; g < c.z; ++g) {
      mothers[g] = unit(gen) < c.live ? 1 : 0;
      fathers[g] = unit(gen) < c.live ? 1 : 0;
    }
    std::vector<double> eggs = random_eggs(c.z * c.z, 0.7, gen);
    for (std::size_t p = 0; p < eggs.size(); ++p)
      if (mothers[p / c.z] == 0 || fathers[p % c.z] == 0) eggs[p] = 0.0;
    ChildLaneTable table;
    table.reserve(rows);
    const std::size_t room = table.pair.capacity();
    table.build(rows, mothers.data(), fathers.data());
    EXPECT_EQ(table.pair.capacity(), room);  // the reserve was enough
    const std::vector<double> start = random_sums(c.z, gen);
    std::vector<double> expected = start;
    plain_contraction(t, c.z, eggs, expected);
    std::vector<double> x = start, scalar = start;
    add_by_child_lanes(table.view(), eggs.data(), x.data());
    add_by_child_lanes_scalar(table.view(), eggs.data(), scalar.data());
    SCOPED_TRACE("density " + std::to_string(density));
    EXPECT_TRUE(same_bits(x, expected));
    EXPECT_TRUE(same_bits(scalar, expected));
    EXPECT_LE(table.view().entries, rows.lane_entries);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, LiveLanes,
                         ::testing::Values(LiveCase{1, 1.0}, LiveCase{3, 0.5}, LiveCase{7, 0.0},
                                           LiveCase{13, 0.6}, LiveCase{36, 0.6},
                                           LiveCase{36, 1.0}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) {
                           return "Z" + std::to_string(info.param.z) + "_live" +
                                  std::to_string(static_cast<int>(info.param.live * 100));
                         });

TEST(LiveLanes, KeepOnlyThePairsOfTheKeptGenotypes) {
  // The tensor of `ChildLanes.PadEveryGroupToItsLongestChild`: child 0 in
  // pairs 0, 1 and 3, child 1 in pair 2.
  const std::vector<double> t = {0.5, 0.0, 0.25, -0.0, 0.0, 4.0, 2.0, 0.0};
  const OffspringRowIndex rows = index_offspring_rows(t);
  const struct {
    std::vector<std::uint8_t> mothers, fathers;
    std::vector<std::uint32_t> child, pair;
    std::vector<double> value;
  } cases[] = {
      // Mother 0: pairs 0 and 1, only child 0.
      {{1, 0}, {1, 1}, {0, 2, 2, 2}, {0, 0, 0, 0, 1, 0, 0, 0}, {0.5, 0, 0, 0, 0.25, 0, 0, 0}},
      // Father 1: pairs 1 and 3.
      {{1, 1}, {0, 1}, {0, 2, 2, 2}, {1, 0, 0, 0, 3, 0, 0, 0}, {0.25, 0, 0, 0, 2.0, 0, 0, 0}},
      // Mother 1, father 0: pair 2, only child 1.
      {{0, 1}, {1, 0}, {1, 2, 2, 2}, {2, 0, 0, 0}, {4.0, 0, 0, 0}},
      // Nobody: no group.
      {{0, 0}, {1, 1}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ChildLaneTable table;
    table.build(rows, c.mothers.data(), c.fathers.data());
    EXPECT_EQ(table.child, c.child);
    EXPECT_EQ(table.pair, c.pair);
    EXPECT_TRUE(same_bits(table.value, c.value));
    EXPECT_EQ(table.row_start.back(), c.pair.size() / 4);
    EXPECT_EQ(table.view().groups, c.child.size() / 4);
  }
}

// The cache builds a set's lanes on the second call in a row that asks for
// it, keeps them while the calls ask for it, and never builds for sets that
// change from call to call or for another index.
TEST(LiveLaneCache, BuildsASetAskedForTwiceInARow) {
  const OffspringRowIndex rows = index_offspring_rows(std::vector<double>(27, 0.5));
  const OffspringRowIndex again = index_offspring_rows(std::vector<double>(27, 0.5));
  ASSERT_NE(rows.serial, 0u);
  ASSERT_NE(rows.serial, again.serial);
  const OffspringRowIndex copy = rows;
  EXPECT_EQ(copy.serial, rows.serial);
  // Sets as bit words: any bit set marks a genotype that lays.
  const std::vector<std::uint64_t> a = {1, 0x80, 0}, b = {4, 0, 1}, a_too = {2, 1, 0};
  LiveLaneCache cache;
  cache.reserve(rows);
  EXPECT_EQ(cache.lookup(rows, a.data(), a.data()), nullptr);
  const ChildLaneTable* built = cache.lookup(rows, a_too.data(), a.data());  // the same set
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(cache.mothers, (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(cache.lookup(copy, a.data(), a.data()), built);  // a copy is the same index
  EXPECT_EQ(built->pair.size(), 4u * 4u);  // 4 pairs, each child once a pair
  // Alternating sets keep the built one and build nothing.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(cache.lookup(rows, a.data(), b.data()), nullptr);
    EXPECT_EQ(cache.lookup(rows, b.data(), a.data()), nullptr);
  }
  EXPECT_EQ(cache.lookup(rows, a.data(), a.data()), built);
  // Another index with the same values is another key.
  EXPECT_EQ(cache.lookup(again, a.data(), a.data()), nullptr);
  EXPECT_NE(cache.lookup(again, a.data(), a.data()), nullptr);
  EXPECT_EQ(cache.serial, again.serial);
  // An index that is not indexed never has lanes of its own.
  const OffspringRowIndex none = index_offspring_rows(std::vector<double>(5, 1.0));
  EXPECT_EQ(cache.lookup(none, a.data(), a.data()), nullptr);
  EXPECT_EQ(cache.lookup(none, a.data(), a.data()), nullptr);
}

// The cache's rule for when to look for the genotypes that lay: never in a
// tensor of fewer than 64 pairs; after a look that finds more than 3/4 of the
// pairs laying, not for the next 15 calls; and lanes for a set asked for in
// two calls in a row.
TEST(LiveLaneCache, LooksOnlyWhereShorterLanesCanPay) {
  using Why = ExpectedOffspringPlan::Why;
  LiveLaneCache cache;
  EXPECT_EQ(cache.skip_look(7), Why::SmallTensor);  // 49 pairs
  EXPECT_EQ(cache.skip_look(8), std::nullopt);

  const std::size_t z = 8;
  const OffspringRowIndex rows = index_offspring_rows(std::vector<double>(z * z * z, 0.125));
  const ChildLaneView index_lanes = child_lanes_of(rows);
  // 7 x 7 = 49 of 64 pairs, more than 3/4 (48): the whole index.
  std::vector<std::uint64_t> mothers(z, 1), fathers(z, 1);
  mothers[7] = fathers[7] = 0;
  ExpectedOffspringPlan plan = cache.lanes_for(rows, mothers.data(), fathers.data());
  EXPECT_EQ(plan.why, Why::MostLay);
  EXPECT_EQ(plan.lanes.pair, index_lanes.pair);
  EXPECT_EQ(plan.lanes.entries, index_lanes.entries);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(cache.skip_look(z), Why::LookSkipped) << k;
  EXPECT_EQ(cache.skip_look(z), std::nullopt);
  // 6 x 8 = 48 pairs: 3/4 exactly, few enough.
  mothers[6] = 0;
  fathers[7] = 1;
  plan = cache.lanes_for(rows, mothers.data(), fathers.data());
  EXPECT_EQ(plan.why, Why::NewSet);
  EXPECT_EQ(plan.lanes.pair, index_lanes.pair);
  EXPECT_EQ(cache.skip_look(z), std::nullopt);
  plan = cache.lanes_for(rows, mothers.data(), fathers.data());
  EXPECT_EQ(plan.why, Why::FewLay);
  EXPECT_EQ(plan.lanes.pair, cache.table.pair.data());
  EXPECT_EQ(plan.lanes.entries, 48u * z);  // every child of each of the 48 pairs
  EXPECT_EQ(cache.table.pair.size(), 48u * z);
  EXPECT_EQ(cache.mothers, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(cache.fathers, std::vector<std::uint8_t>(z, 1));
}

// Both forms of a whole age's contraction against `add` pair by pair.
struct AgeCase {
  std::size_t z;
  double laid;  // share of pairs with eggs: all lanes, or only the laid pairs
};

class AgeContraction : public ::testing::TestWithParam<AgeCase> {};

TEST_P(AgeContraction, EqualsPairByPairAdds) {
  const AgeCase c = GetParam();
  std::mt19937_64 gen(7 * c.z + 1);
  for (const double density : {0.1, 0.5}) {
    const OffspringTensor tensor(random_tensor(c.z, density, gen));
    const std::vector<double> eggs = random_eggs(c.z * c.z, c.laid, gen);
    std::uint64_t laid_entries = 0;
    for (std::size_t p = 0; p < eggs.size(); ++p)
      if (eggs[p] > 0.0) laid_entries += tensor.rows().row_length[p];
    const std::vector<double> start = random_sums(c.z, gen);
    std::vector<double> x = start, reference = start;
    std::vector<double> weights(c.z), draw(c.z);
    std::vector<std::uint32_t> laid(c.z * c.z);
    RngStream rng = seed_rng_stream(1);
    const OffspringSplit split(tensor, c.z, SamplingMode::Expected, x, weights, draw);
    ASSERT_TRUE(split.by_age());
    split.add_age_expected(eggs, laid_entries, laid);
    const OffspringSplit pairwise(tensor, c.z, SamplingMode::Expected, reference, weights, draw);
    for (std::size_t f = 0; f < c.z; ++f)
      for (std::size_t m = 0; m < c.z; ++m) pairwise.add(rng, eggs[f * c.z + m], f, m);
    EXPECT_TRUE(same_bits(x, reference)) << "density " << density;
    EXPECT_EQ(rng, seed_rng_stream(1));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, AgeContraction,
                         ::testing::Values(AgeCase{3, 1.0}, AgeCase{10, 1.0}, AgeCase{10, 0.02},
                                           AgeCase{36, 0.5}, AgeCase{36, 0.01}, AgeCase{36, 0.0}),
                         [](const ::testing::TestParamInfo<AgeCase>& info) {
                           return "Z" + std::to_string(info.param.z) + "_laid" +
                                  std::to_string(static_cast<int>(info.param.laid * 100));
                         });

TEST(AgeContraction, ByAgeOnlyForIndexedFiniteExpectedTensors) {
  const std::vector<double> t = {0.5, 0.5, 1.0, 0.0, 0.0, 1.0, 0.25, 0.75};
  std::vector<double> with_nan = t;
  with_nan[3] = kNaN;
  std::vector<double> x(2), w(2), d(2);
  const OffspringTensor finite(t), not_finite(with_nan);
  EXPECT_TRUE(OffspringSplit(finite, 2, SamplingMode::Expected, x, w, d).by_age());
  EXPECT_FALSE(OffspringSplit(finite, 2, SamplingMode::Expected, x, w, d, true).by_age());
  EXPECT_FALSE(OffspringSplit(finite, 2, SamplingMode::Integer, x, w, d).by_age());
  EXPECT_FALSE(OffspringSplit(finite, 2, SamplingMode::Continuous, x, w, d).by_age());
  EXPECT_FALSE(OffspringSplit(not_finite, 2, SamplingMode::Expected, x, w, d).by_age());
}

// The egg numbers against the plain expression, on stored sperm with zeros
// of both signs, negative values, NaN and values large enough to overflow.
TEST(PairEggs, EqualThePlainExpressionWithTheirTotals) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const std::size_t z : {1, 3, 5, 10}) {
    for (const int special : {0, 1, 2}) {  // none, a NaN, an overflow
      std::vector<double> sperm(z * z), ff(z), fm(z);
      for (std::size_t p = 0; p < z * z; ++p) {
        const double u = unit(gen);
        sperm[p] = u < 0.2 ? 0.0 : u < 0.3 ? -0.0 : u < 0.4 ? -3.0 : u < 0.5 ? 1e-12 : 100.0 * u;
      }
      for (std::size_t g = 0; g < z; ++g) {
        ff[g] = g % 4 == 0 ? 0.0 : 10.0 * unit(gen);
        fm[g] = unit(gen);
      }
      if (special == 1) sperm[z * z / 2] = kNaN;
      if (special == 2) {
        sperm[z * z - 1] = 1e300;
        fm[z - 1] = 1e300;
        ff[z - 1] = 2.0;
      }
      const double rho = 0.8, phi = 0.9;
      OffspringRowIndex rows = index_offspring_rows(std::vector<double>(z * z * z, 0.5));
      for (std::size_t p = 0; p < z * z; ++p) rows.row_length[p] = 1 + p % 3;
      std::vector<double> eggs(z * z, -1.0);
      const PairEggTotals totals = expected_pair_eggs(sperm.data(), z, rho, phi, ff.data(),
                                                      fm.data(), rows.row_length.data(),
                                                      eggs.data());
      bool finite = true;
      std::uint64_t laid_entries = 0;
      std::vector<double> expected(z * z);
      for (std::size_t f = 0; f < z; ++f) {
        for (std::size_t m = 0; m < z; ++m) {
          const double s = sperm[f * z + m];
          const double e = s <= 0.0 ? 0.0 : (s * rho) * (fm[m] * ff[f] * phi);
          finite = finite && std::isfinite(e);
          const bool laid = e > kZeroTolerance;
          expected[f * z + m] = laid ? e : 0.0;
          if (laid) laid_entries += rows.row_length[f * z + m];
        }
      }
      SCOPED_TRACE("z " + std::to_string(z) + " special " + std::to_string(special));
      EXPECT_TRUE(same_bits(eggs, expected));
      EXPECT_EQ(totals.finite, finite);
      EXPECT_EQ(totals.finite, special == 0);
      EXPECT_EQ(totals.laid_entries, laid_entries);
    }
  }
}

// The one-pass-per-row form gives the same egg numbers and totals, and the
// bits of every mother's row and father's column OR-ed into what they held.
TEST(PairEggs, TheLiveFormAlsoNamesTheMothersAndFathersThatLay) {
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const std::size_t z : {1, 4, 7, 36}) {
    for (const int special : {0, 1, 2}) {  // none, a NaN, an overflow
      std::vector<double> sperm(z * z), ff(z), fm(z);
      for (std::size_t p = 0; p < z * z; ++p) {
        const double u = unit(gen);
        // Whole rows and columns without eggs, as after a genotype is lost.
        const bool empty = (p / z) % 3 == 1 || (p % z) % 4 == 2;
        sperm[p] = empty ? (u < 0.5 ? 0.0 : -0.0)
                         : u < 0.3 ? 0.0 : u < 0.4 ? -2.0 : u < 0.5 ? 1e-13 : 50.0 * u;
      }
      for (std::size_t g = 0; g < z; ++g) {
        ff[g] = 1.0 + unit(gen);
        fm[g] = unit(gen);
      }
      if (special == 1) sperm[z * z / 2] = kNaN;
      if (special == 2) {
        sperm[0] = 1e300;
        fm[0] = 1e300;
      }
      OffspringRowIndex rows = index_offspring_rows(std::vector<double>(z * z * z, 0.5));
      for (std::size_t p = 0; p < z * z; ++p) rows.row_length[p] = 2 + p % 5;
      std::vector<double> plain(z * z), live(z * z);
      const PairEggTotals a = expected_pair_eggs(sperm.data(), z, 0.7, 0.95, ff.data(),
                                                 fm.data(), rows.row_length.data(), plain.data());
      // Bits held from an earlier age stay.
      std::vector<std::uint64_t> mother_bits(z, 0), father_bits(z, 0);
      mother_bits[0] = 0x10;
      father_bits[z - 1] = 0x20;
      const PairEggTotals b = expected_pair_eggs_live(
          sperm.data(), z, 0.7, 0.95, ff.data(), fm.data(), rows.row_length.data(), live.data(),
          mother_bits.data(), father_bits.data());
      SCOPED_TRACE("z " + std::to_string(z) + " special " + std::to_string(special));
      EXPECT_TRUE(same_bits(live, plain));
      EXPECT_EQ(b.finite, a.finite);
      EXPECT_EQ(b.laid_entries, a.laid_entries);
      for (std::size_t g = 0; g < z; ++g) {
        std::uint64_t row = g == 0 ? 0x10 : 0, column = g == z - 1 ? 0x20 : 0;
        for (std::size_t k = 0; k < z; ++k) {
          std::uint64_t e, f;
          std::memcpy(&e, &plain[g * z + k], sizeof e);
          std::memcpy(&f, &plain[k * z + g], sizeof f);
          row |= e;
          column |= f;
        }
        EXPECT_EQ(mother_bits[g], row) << "mother " << g;
        EXPECT_EQ(father_bits[g], column) << "father " << g;
        if (g % 3 == 1) {
          EXPECT_EQ(mother_bits[g], 0u) << "mother " << g;  // a row without eggs
        }
      }
    }
  }
}

}  // namespace
}  // namespace vessa

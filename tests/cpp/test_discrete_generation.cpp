// The discrete-generation stages (reproduction, survival, aging) on tiny
// models. Deterministic cases are computed by hand; the stochastic draw
// orders are replayed by hand on a copy of the stream, which Python cannot
// do.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "discrete_fixtures.h"
#include "kernels/discrete_generation.h"
#include "kernels/eco_context.h"
#include "kernels/equilibrium.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {
namespace {

using Model = testing::DiscreteModel;
using Mode = testing::DiscreteMode;

// ===========================================================================
// Blueprint check

TEST(DiscreteBlueprint, OnlyTwoAgesPass) {
  Model md(1);
  EXPECT_TRUE(check_discrete_blueprint(md.bp).ok());
  for (const std::int64_t ages : {std::int64_t{1}, std::int64_t{3}}) {
    md.bp.n_ages = ages;
    const Status st = check_discrete_blueprint(md.bp);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::Value);
    EXPECT_EQ(st.error().message,
              "discrete blueprint must have n_ages == 2, got " + std::to_string(ages));
  }
}

// ===========================================================================
// Reproduction

TEST(DiscreteReproduction, TwoGenotypesByHand) {
  // Females (4, 0) choose among males (1, 3): P row 0 = (1/4, 3/4), so the
  // matings are (1, 3). With rho 0.5 the eggs are 2 x 1 x 0.5 = 1 and
  // 2 x 3 x 0.5 = 3, all of genotype 0; half female, and the female zygotes
  // of genotype 0 survive with 0.5.
  Model md(2);
  md.F(1, 0) = 4;
  md.M(1, 0) = 1;
  md.M(1, 1) = 3;
  md.F(0, 1) = 9;  // replaced by the newborns
  md.eco.reproduction_rates = {1.0, 0.5};
  md.eco.fertility = {0.0, 0.0};          // not read by this model
  md.eco.sperm_displacement_rate = {1.0};  // nor this
  md.gen.zygote_viability_fitness = {0.5, 1.0, 1.0, 1.0};
  RngStream rng = seed_rng_stream(1);
  md.reproduce(rng);
  EXPECT_EQ(md.ind, (std::vector<double>{1, 0, 4, 0, 2, 0, 1, 3}));
}

TEST(DiscreteReproduction, NegativeEggCountLaysNothing) {
  // Eggs per female enter as stored; a negative number lays no egg, but the
  // newborns are still replaced (by zeros).
  Model md(1);
  md.F(1, 0) = 4;
  md.M(1, 0) = 1;
  md.F(0, 0) = 3;
  md.eco.eggs_per_female = {-2.0};
  for (const Mode mode : {Mode::Expected, Mode::Integer, Mode::Continuous}) {
    Model m = md;
    m.set_mode(mode);
    RngStream rng = seed_rng_stream(5);
    m.reproduce(rng);
    EXPECT_EQ(m.ind, (std::vector<double>{0, 4, 0, 1}));
  }
}

TEST(DiscreteReproduction, WithoutAdultFemalesOrMalesNothingChanges) {
  for (const Mode mode : {Mode::Expected, Mode::Integer, Mode::Continuous}) {
    Model no_females(1, mode);
    no_females.F(0, 0) = 3;
    no_females.M(0, 0) = 2;
    no_females.M(1, 0) = 5;
    Model no_mating_males = no_females;
    no_mating_males.F(1, 0) = 4;
    no_mating_males.eco.mating_rates = {1, 1, 1, 0};
    for (Model* m : {&no_females, &no_mating_males}) {
      const std::vector<double> before = m->ind;
      RngStream rng = seed_rng_stream(3);
      const RngStream start = rng;
      m->reproduce(rng);
      EXPECT_EQ(m->ind, before);
      EXPECT_EQ(rng, start);
    }
  }
}

// Integer mode, replayed draw by draw: per female genotype the mating
// binomial and its multinomial; per mated pair class the egg binomial, the
// Poisson draw and the genotype split (certain here: no word); per child
// genotype the sex draw; per child genotype the female and the male zygote
// draws.
TEST(DiscreteReproduction, IntegerDrawOrderReplayedByHand) {
  Model md(2, Mode::Integer);
  md.F(1, 0) = 10;
  md.F(1, 1) = 6;
  md.M(1, 0) = 3;
  md.M(1, 1) = 1;
  md.eco.mating_rates = {1, 0.5, 1, 1};
  md.eco.reproduction_rates = {1, 0.5};
  md.gen.zygote_viability_fitness = {0.5, 0.5, 0.5, 0.5};
  RngStream rng = seed_rng_stream(2024);
  md.reproduce(rng);

  RngStream r = seed_rng_stream(2024);
  const double choice[2] = {0.75, 0.25};
  double matings[2][2] = {{0, 0}, {0, 0}};
  const double adults[2] = {10, 6};
  for (std::size_t f = 0; f < 2; ++f) {
    const double y = sample_binomial(r, round_and_saturate(adults[f]), 0.5);
    if (y <= 1e-10) continue;
    sample_multinomial(r, round_and_saturate(y), choice, matings[f]);
  }
  double eggs[2] = {0, 0};
  for (std::size_t f = 0; f < 2; ++f) {
    for (std::size_t m = 0; m < 2; ++m) {
      const double mt = matings[f][m];
      if (mt <= 0) continue;
      const double e = sample_poisson(r, 2.0 * sample_binomial(r, round_and_saturate(mt), 0.5));
      if (e > 1e-10) eggs[f] += e;  // the offspring row of mother f is certain
    }
  }
  double females[2] = {0, 0};
  double males[2] = {0, 0};
  for (std::size_t c = 0; c < 2; ++c) {
    if (eggs[c] <= 1e-10) continue;
    females[c] = sample_binomial(r, round_and_saturate(eggs[c]), 0.5);
    males[c] = eggs[c] - females[c];
  }
  for (std::size_t c = 0; c < 2; ++c) {
    females[c] = sample_binomial(r, round_and_saturate(females[c]), 0.5);
    males[c] = sample_binomial(r, round_and_saturate(males[c]), 0.5);
  }
  EXPECT_EQ(md.ind, (std::vector<double>{females[0], females[1], 10, 6, males[0], males[1], 3, 1}));
  EXPECT_EQ(rng, r);
  EXPECT_GT(eggs[0] + eggs[1], 0.0);
}

TEST(DiscreteReproduction, FixedEggCountRoundsWithoutPoisson) {
  // rho 1: the eggs of a class are round(mt) x b, rounded; nothing is drawn
  // before the sex split.
  Model md(1, Mode::Integer);
  md.bp.fixed_egg_count = true;
  md.F(1, 0) = 7;
  md.M(1, 0) = 2;
  md.eco.eggs_per_female = {1.5};
  RngStream rng = seed_rng_stream(8);
  md.reproduce(rng);
  RngStream r = seed_rng_stream(8);
  const double eggs = std::round(7.0 * 1.5);  // 10.5 -> 11
  const double females = sample_binomial(r, 11, 0.5);
  EXPECT_EQ(eggs, 11.0);
  EXPECT_EQ(md.F(0, 0), females);
  EXPECT_EQ(md.M(0, 0), 11.0 - females);
  EXPECT_EQ(rng, r);
}

TEST(DiscreteReproduction, SameStreamSameResult) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    Model a(3, mode);
    for (std::size_t z = 0; z < 3; ++z) {
      a.F(1, z) = 20.0 + static_cast<double>(z);
      a.M(1, z) = 15.0 - static_cast<double>(z);
    }
    a.eco.mating_rates = {1, 0.7, 1, 0.9};
    a.eco.reproduction_rates = {1, 0.8};
    Model b = a;
    RngStream ra = seed_rng_stream(77);
    RngStream rb = seed_rng_stream(77);
    a.reproduce(ra);
    b.reproduce(rb);
    EXPECT_EQ(a.ind, b.ind);
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, seed_rng_stream(77));
  }
}

// ===========================================================================
// Survival

TEST(DiscreteSurvival, CarryingCapacityHalvesTheNewbornsOnly) {
  Model md(2);
  md.F(0, 0) = 60;
  md.F(0, 1) = 40;
  md.M(0, 0) = 50;
  md.M(0, 1) = 50;
  md.F(1, 0) = 1000;  // adults neither compete nor change
  md.M(1, 1) = 1000;
  md.eco.growth_mode = {1};
  md.eco.survival_rates = {0.5, 0.25, 1.0, 0.25};
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.ind, (std::vector<double>{15, 10, 1000, 0, 25, 25, 0, 1000}));
}

TEST(DiscreteSurvival, CalibratedModesUseTheUnweightedNewbornTotal) {
  for (const std::int64_t mode : {std::int64_t{2}, std::int64_t{3}, std::int64_t{4}}) {
    SCOPED_TRACE(std::to_string(mode));
    Model md(1);
    md.F(0, 0) = 30;
    md.M(0, 0) = 10;
    md.F(1, 0) = 500;
    md.eco.growth_mode = {mode};
    md.eco.low_density_growth_rate = {3.0};
    md.eco.competition_weights = {7.0, 0.5};  // enter only the calibration
    md.eco.survival_rates = {0.5, 0.9, 0.5, 0.9};
    const EquilibriumMetrics cal = deme_equilibrium_metrics(md.bp, md.eco, 0).value();
    const double g = growth_mode_factor(mode, 40.0, cal.expected_competition_strength, 3.0,
                                        cal.expected_survival_rate)
                         .value();
    RngStream rng = seed_rng_stream(1);
    ASSERT_TRUE(md.survive(rng).ok());
    const double x = g * 40.0;
    EXPECT_EQ(md.F(0, 0), 30.0 * (x / 40.0) * 0.5);
    EXPECT_EQ(md.M(0, 0), 10.0 * (x / 40.0) * 0.5);
    EXPECT_EQ(md.F(1, 0), 500.0);
  }
}

TEST(DiscreteSurvival, UnknownGrowthModeRegulatesNothing) {
  for (const std::int64_t mode : {std::int64_t{7}, std::int64_t{-1}}) {
    Model md(1);
    md.F(0, 0) = 300;
    md.M(0, 0) = 100;
    md.eco.growth_mode = {mode};
    RngStream rng = seed_rng_stream(1);
    ASSERT_TRUE(md.survive(rng).ok());
    EXPECT_EQ(md.ind, (std::vector<double>{300, 0, 100, 0}));
  }
}

TEST(DiscreteSurvival, ExpectedModeSurvivalIsUnclamped) {
  Model md(1);
  md.F(0, 0) = 4;
  md.M(0, 0) = 4;
  md.gen.viability_fitness = {1.5, 1.0, 0.5, 1.0};  // female age 0, then male age 0 at [2]
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.ind, (std::vector<double>{6, 0, 2, 0}));
  EXPECT_EQ(rng, seed_rng_stream(1));
}

// Integer mode: one multinomial of the rounded newborn total over the 2Z
// classes with shares v_i / T, then per genotype the female and the male
// survival draws.
TEST(DiscreteSurvival, IntegerDrawOrderReplayedByHand) {
  Model md(2, Mode::Integer);
  md.F(0, 0) = 3;
  md.F(0, 1) = 1;
  md.M(0, 1) = 2;
  md.eco.survival_rates = {0.5, 1.0, 0.7, 1.0};
  RngStream rng = seed_rng_stream(99);
  ASSERT_TRUE(md.survive(rng).ok());

  RngStream r = seed_rng_stream(99);
  const double shares[4] = {3.0 / 6.0, 1.0 / 6.0, 0.0 / 6.0, 2.0 / 6.0};
  double out[4];
  sample_multinomial(r, 6, shares, out);
  std::vector<double> expected(8, 0.0);
  for (std::size_t z = 0; z < 2; ++z) {
    expected[z] = sample_binomial(r, round_and_saturate(out[z]), 0.5);
    expected[4 + z] = sample_binomial(r, round_and_saturate(out[2 + z]), 0.7);
  }
  EXPECT_EQ(md.ind, expected);
  EXPECT_EQ(rng, r);
}

TEST(DiscreteSurvival, IntegerRegulationRoundsEachNewbornClass) {
  // 2.5 and 2.5 round to 3 and 3 (halves away from zero): T = 6, and with
  // carrying capacity 3 the factor 3 / 5 gives x = round(3.6) = 4.
  Model md(1, Mode::Integer);
  md.F(0, 0) = 2.5;
  md.M(0, 0) = 2.5;
  md.eco.growth_mode = {1};
  md.eco.carrying_capacity = {3.0};
  RngStream rng = seed_rng_stream(4);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.F(0, 0) + md.M(0, 0), 4.0);
}

TEST(DiscreteSurvival, EmptyNewbornsDrawNothing) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    Model md(2, mode);
    md.F(1, 0) = 5;
    RngStream rng = seed_rng_stream(4);
    ASSERT_TRUE(md.survive(rng).ok());
    EXPECT_EQ(md.ind, (std::vector<double>{0, 0, 5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rng, seed_rng_stream(4));
  }
}

// ===========================================================================
// Aging

TEST(DiscreteAging, NewbornsReplaceTheAdults) {
  std::vector<double> ind{1, 2, 30, 40, 5, 6, 70, 80};
  discrete_aging(2, ind);
  EXPECT_EQ(ind, (std::vector<double>{0, 0, 1, 2, 0, 0, 5, 6}));
  std::vector<double> empty;
  discrete_aging(0, empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vessa

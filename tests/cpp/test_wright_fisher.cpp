// The fused Wright-Fisher generation on tiny models. Deterministic cases are
// computed by hand; the stochastic draw orders are replayed by hand on a copy
// of the stream, which Python cannot do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discrete_fixtures.h"
#include "kernels/equilibrium.h"
#include "kernels/rng.h"

namespace vessa {
namespace {

using Model = testing::DiscreteModel;
using Mode = testing::DiscreteMode;

// ===========================================================================
// Fused Wright-Fisher generation

TEST(WrightFisher, ExpectedGenerationAndSpeedModeThreeDrawNothing) {
  // The same generation is run with stochastic off and on; in both, the stream is still at its
  // seed afterwards, so no word was drawn.
  for (const bool stochastic : {false, true}) {
    Model md(1);
    md.bp.stochastic = stochastic;
    md.F(1, 0) = 10;
    md.M(1, 0) = 5;
    // The age-0 female is not carried over: the result holds only the new generation, 10 females
    // and 10 males at age 1, with index 0 back at 0.
    md.F(0, 0) = 4;
    RngStream rng = seed_rng_stream(2);
    ASSERT_TRUE(md.wright_fisher(rng).ok());
    EXPECT_EQ(md.ind, (std::vector<double>{0, 10, 0, 10}));
    EXPECT_EQ(rng, seed_rng_stream(2));
  }
}

TEST(WrightFisher, RatesAreReadUnclamped) {
  // reproduction_rates[1] = 2 doubles the offspring; a sex ratio of 0.3
  // sends 0.3 of each contribution to the females.
  Model md(1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.eco.reproduction_rates = {1.0, 2.0};
  RngStream rng = seed_rng_stream(2);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  // 10 mothers at rate 2 give 20 offspring of each sex where rate 1 would give 10.
  EXPECT_EQ(md.ind, (std::vector<double>{0, 20, 0, 20}));

  Model sr(1);
  sr.F(1, 0) = 10;
  sr.M(1, 0) = 5;
  sr.eco.sex_ratio = {0.3};
  ASSERT_TRUE(sr.wright_fisher(rng).ok());
  // The 20 offspring split 0.3 x 20 = 6 females and 14 males.
  EXPECT_EQ(sr.ind, (std::vector<double>{0, 6, 0, 14}));
}

TEST(WrightFisher, UnknownSpeedModeFailsBeforeAnythingChanges) {
  // 0, 4 and -7 all fall outside the accepted modes and give the same error with the mode in the
  // message.
  for (const std::int64_t mode : {std::int64_t{0}, std::int64_t{4}, std::int64_t{-7}}) {
    Model md(1);
    md.bp.extreme_speed_mode = mode;
    md.F(1, 0) = 10;
    md.M(1, 0) = 5;
    RngStream rng = seed_rng_stream(2);
    const Status st = md.wright_fisher(rng);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::Kernel);
    EXPECT_EQ(st.error().message, "unrecognised extreme_speed_mode=" + std::to_string(mode));
    // The counts are unchanged, so the mode is checked before any write.
    EXPECT_EQ(md.ind, (std::vector<double>{0, 10, 0, 5}));
  }
}

TEST(WrightFisher, DensityRegulationByGrowthMode) {
  Model md(1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.eco.growth_mode = {1};
  md.eco.carrying_capacity = {10.0};  // N = 20: the factor is 1/2
  RngStream rng = seed_rng_stream(2);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  // The 10 females and 10 males are each halved to 5.
  EXPECT_EQ(md.ind, (std::vector<double>{0, 5, 0, 5}));

  // These modes apply no regulation: the offspring stay at 10 and 10 although N = 20 exceeds the
  // capacity of 10.
  for (const std::int64_t mode : {std::int64_t{7}, std::int64_t{0}, std::int64_t{-3}}) {
    Model m(1);
    m.F(1, 0) = 10;
    m.M(1, 0) = 5;
    m.eco.growth_mode = {mode};
    m.eco.carrying_capacity = {10.0};
    ASSERT_TRUE(m.wright_fisher(rng).ok());
    EXPECT_EQ(m.ind, (std::vector<double>{0, 10, 0, 10}));
  }
}

TEST(WrightFisher, CalibratedGrowthModesMatchTheFactor) {
  for (const std::int64_t mode : {std::int64_t{2}, std::int64_t{3}, std::int64_t{4}}) {
    Model md(1);
    md.F(1, 0) = 10;
    md.M(1, 0) = 5;
    md.eco.growth_mode = {mode};
    md.eco.low_density_growth_rate = {2.0};
    md.eco.survival_rates = {0.5, 0.8, 0.25, 0.8};
    // The factor is rebuilt from deme 0's equilibrium metrics, N = 20 and the low-density growth
    // rate of 2.0 set above.
    const EquilibriumMetrics cal = deme_equilibrium_metrics(md.bp, md.eco, 0).value();
    const double g = growth_mode_factor(mode, 20.0, cal.expected_competition_strength, 2.0,
                                        cal.expected_survival_rate)
                         .value();
    RngStream rng = seed_rng_stream(2);
    ASSERT_TRUE(md.wright_fisher(rng).ok());
    // EXPECT_EQ on doubles needs bit-identical products, so the grouping of survival (0.5 for
    // females, 0.25 for males) and factor here matters.
    EXPECT_EQ(md.F(1, 0), (1.0 * 0.5) * (10.0 * g));
    EXPECT_EQ(md.M(1, 0), (1.0 * 0.25) * (10.0 * g));
  }
}

TEST(WrightFisher, SexChromosomesSplitByFlagsAndCompatibility) {
  // Three child genotypes: female-only, male-only, and one whose two
  // compatibilities are 0 (split half and half).
  Model md(3);
  md.bp.has_sex_chromosomes = true;
  md.bp.female_only_by_sex_chrom = {1, 0, 0};
  md.bp.male_only_by_sex_chrom = {1, 1, 0};
  md.gen.female_ztype_compatibility = {1, 1, 0};
  md.gen.male_ztype_compatibility = {1, 1, 0};
  // 27 = 3 x 3 x 3 entries, so mother 0 with father 0 is the first row of three child genotypes.
  std::vector<double> offspring(27, 0.0);
  // Mother 0 with father 0: a third of each child genotype.
  offspring[0] = 1.0;
  offspring[1] = 1.0;
  offspring[2] = 1.0;
  md.gen.offspring_tensor = std::move(offspring);
  // For Z = 3 the layout is females then males, each age 0 then age 1, so entries 3-5 are adult
  // females and 9-11 adult males: genotype 0 ends all female, 1 all male, and 2 split 3 and 3.
  md.F(1, 0) = 3;
  md.M(1, 0) = 1;
  RngStream rng = seed_rng_stream(2);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  // 3 mothers x 2 eggs x each row entry 1: 6 of every child genotype.
  EXPECT_EQ(md.ind, (std::vector<double>{0, 0, 0, 6, 0, 3, 0, 0, 0, 0, 6, 3}));
}

TEST(WrightFisher, ModeOneDrawsOneMultinomialOfTheRoundedTotal) {
  Model md(2, Mode::Integer);
  md.bp.extreme_speed_mode = 1;
  md.F(1, 0) = 5;
  md.F(1, 1) = 3;
  md.M(1, 0) = 2;
  md.M(1, 1) = 2;
  md.eco.survival_rates = {0.55, 1.0, 0.8, 1.0};
  // Expected offspring: mother 0 lays 10 eggs, mother 1 lays 6, each of her
  // own genotype; halves by sex, then survival 0.55 and 0.8.
  const double F[2] = {0.55 * 5.0, 0.55 * 3.0};
  const double M[2] = {0.8 * 5.0, 0.8 * 3.0};
  // T sums females then males: 2.75 + 1.65 + 4.0 + 2.4 = 10.8, which rounds to 11 individuals to
  // draw.
  double T = -0.0;
  for (const double f : F) T = T + f;
  for (const double m : M) T = T + m;
  const double p[4] = {F[0] / T, F[1] / T, M[0] / T, M[1] / T};
  RngStream r = seed_rng_stream(31);
  double out[4];
  // The multinomial is replayed on a separate stream seeded 31, like the kernel's.
  sample_multinomial(r, round_and_saturate(T), p, out);

  RngStream rng = seed_rng_stream(31);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  EXPECT_EQ(md.ind, (std::vector<double>{0, 0, out[0], out[1], 0, 0, out[2], out[3]}));
  // Equal streams show the kernel drew exactly this one multinomial and nothing more.
  EXPECT_EQ(rng, r);
  EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 11.0);  // round(10.8)
}

TEST(WrightFisher, ModeOneBelowHalfAnIndividualDrawsNothing) {
  Model md(1, Mode::Integer);
  md.bp.extreme_speed_mode = 1;
  md.F(1, 0) = 1;
  md.M(1, 0) = 1;
  // Each sex gets 1 mother x 2 eggs x 1/2 x 0.2 = 0.2, and T = 0.4 rounds to 0, so no draw is made
  // and the stream stays at its seed.
  md.eco.survival_rates = {0.2, 1.0, 0.2, 1.0};  // T = 0.4
  RngStream rng = seed_rng_stream(31);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  EXPECT_EQ(md.ind, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(rng, seed_rng_stream(31));
}

TEST(WrightFisher, ModeTwoDrawsFemaleThenMalePerGenotype) {
  Model md(2, Mode::Integer);
  md.bp.extreme_speed_mode = 2;
  md.F(1, 0) = 50;
  md.F(1, 1) = 30;
  md.M(1, 0) = 20;
  md.M(1, 1) = 20;
  RngStream rng = seed_rng_stream(5);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  // The replay draws female then male for genotype 0 before genotype 1, while the counts list both
  // females before both males.
  RngStream r = seed_rng_stream(5);
  const double f0 = sample_poisson(r, 50.0);
  const double m0 = sample_poisson(r, 50.0);
  const double f1 = sample_poisson(r, 30.0);
  const double m1 = sample_poisson(r, 30.0);
  EXPECT_EQ(md.ind, (std::vector<double>{0, 0, f0, f1, 0, 0, m0, m1}));
  EXPECT_EQ(rng, r);
}

TEST(WrightFisher, NoAvailableMaleReplacesTheAdultsByZeros) {
  Model md(1, Mode::Integer);
  md.bp.extreme_speed_mode = 2;
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  // The last mating rate is 0, which leaves no available male, so every expected offspring count
  // is 0.
  md.eco.mating_rates = {1, 1, 1, 0};
  RngStream rng = seed_rng_stream(5);
  ASSERT_TRUE(md.wright_fisher(rng).ok());
  EXPECT_EQ(md.ind, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(rng, seed_rng_stream(5));  // Poisson draws of mean 0 take no word
}

}  // namespace
}  // namespace vessa

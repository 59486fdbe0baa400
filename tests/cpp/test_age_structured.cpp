// Reproduction, survival and aging stages of the age-structured model on tiny
// models (mostly 2 ages, 1 or 2 genotypes). Deterministic cases are computed
// by hand with values that are exact in binary; the stochastic modes are
// checked for reproducibility, for drawing nothing where nothing is due, for
// conserved totals and, with fixed seeds, for their means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "kernels/age_structured.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {
namespace {

enum class Mode { Expected, Integer, Continuous };

// One deme with neutral parameters: every fitness 1, every rate 1, no sperm
// displacement, offspring of a pair all of the mother's genotype.
struct Model {
  std::size_t A = 0;
  std::size_t Z = 0;
  Blueprint bp;
  EcologyParams eco;
  GeneticsTensors gen;
  std::vector<double> ind;
  std::vector<double> sperm;
  AgeStructuredScratch stage_work;

  Model(std::size_t n_ages, std::size_t n_ztypes, std::int64_t new_adult_age, Mode mode = Mode::Expected)
      : A(n_ages), Z(n_ztypes) {
    bp.n_sexes = 2;
    bp.n_ages = static_cast<std::int64_t>(A);
    bp.n_ztypes = static_cast<std::int64_t>(Z);
    bp.new_adult_age = new_adult_age;
    for (std::int64_t a = new_adult_age; a < bp.n_ages; ++a) bp.adult_ages.push_back(a);
    set_mode(mode);
    bp.female_only_by_sex_chrom.assign(Z, 0);
    bp.male_only_by_sex_chrom.assign(Z, 0);
    bp.n_demes = 1;

    eco.carrying_capacity = {100.0};
    eco.eggs_per_female = {2.0};
    eco.sex_ratio = {0.5};
    eco.sperm_displacement_rate = {0.0};
    eco.low_density_growth_rate = {1.0};
    eco.growth_mode = {0};
    eco.external_expected_eggs = {-1.0};
    eco.survival_rates.assign(2 * A, 1.0);
    eco.mating_rates.assign(2 * A, 1.0);
    eco.reproduction_rates.assign(A, 1.0);
    eco.fertility.assign(A, 1.0);
    eco.competition_weights.assign(A, 1.0);
    eco.equilibrium_declared = {0};
    eco.custom_slots.resize(1);
    eco.n_demes = 1;

    gen.viability_fitness.assign(2 * A * Z, 1.0);
    gen.fecundity_fitness.assign(2 * Z, 1.0);
    gen.sexual_selection_fitness.assign(Z * Z, 1.0);
    gen.zygote_viability_fitness.assign(2 * Z, 1.0);
    std::vector<double> offspring(Z * Z * Z, 0.0);
    for (std::size_t f = 0; f < Z; ++f)
      for (std::size_t m = 0; m < Z; ++m) offspring[(f * Z + m) * Z + f] = 1.0;
    gen.offspring_tensor = std::move(offspring);
    gen.female_ztype_compatibility.assign(Z, 1.0);
    gen.male_ztype_compatibility.assign(Z, 1.0);

    ind.assign(2 * A * Z, 0.0);
    sperm.assign(A * Z * Z, 0.0);
  }

  void set_mode(Mode mode) {
    bp.stochastic = mode != Mode::Expected;
    bp.continuous_sampling = mode == Mode::Continuous;
  }

  double& F(std::size_t a, std::size_t z) { return ind[a * Z + z]; }
  double& M(std::size_t a, std::size_t z) { return ind[A * Z + a * Z + z]; }
  double& S(std::size_t a, std::size_t f, std::size_t m) { return sperm[(a * Z + f) * Z + m]; }
  double sperm_row(std::size_t a, std::size_t f) {
    double t = 0.0;
    for (std::size_t m = 0; m < Z; ++m) t += S(a, f, m);
    return t;
  }
  double age_total(std::size_t a) {
    double t = 0.0;
    for (std::size_t z = 0; z < Z; ++z) t += F(a, z) + M(a, z);
    return t;
  }

  Status reproduce(RngStream& rng) {
    return reproduction_stage(rng, bp, eco, gen, 0, ind, sperm, stage_work);
  }
  Status survive(RngStream& rng) {
    return sample_survival_with_sperm_storage(rng, bp, eco, gen.viability_fitness, 0, ind, sperm,
                                              stage_work.survival);
  }
};

// ===========================================================================
// Reproduction, expected mode

TEST(ReproductionExpected, OneGenotypeMatesOnceAndKeepsLayingFromStoredSperm) {
  Model md(2, 1, 1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  RngStream rng = seed_rng_stream(1);
  const RngStream before = rng;
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.S(1, 0, 0), 10.0);
  EXPECT_EQ(md.F(0, 0), 10.0);
  EXPECT_EQ(md.M(0, 0), 10.0);
  EXPECT_EQ(md.F(1, 0), 10.0);  // mating does not change female counts
  EXPECT_EQ(md.M(1, 0), 5.0);

  // No virgins are left: nobody mates, the stored sperm lays the same eggs.
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.S(1, 0, 0), 10.0);
  EXPECT_EQ(md.F(0, 0), 10.0);
  EXPECT_EQ(md.M(0, 0), 10.0);
  EXPECT_EQ(rng, before);  // expected mode draws nothing
}

TEST(ReproductionExpected, DisplacedSperm) {
  // One male genotype: the displaced half is removed and remated.
  Model md(2, 1, 1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.S(1, 0, 0) = 10;
  md.eco.sperm_displacement_rate = {0.5};
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.S(1, 0, 0), 10.0);

  // Two male genotypes: the displaced share follows the current mate choice.
  Model two(2, 2, 1);
  two.F(1, 0) = 8;
  two.S(1, 0, 0) = 8;  // all mated with genotype 0
  two.M(1, 1) = 4;     // only genotype-1 males are available now
  two.eco.sperm_displacement_rate = {0.5};
  ASSERT_TRUE(two.reproduce(rng).ok());
  EXPECT_EQ(two.S(1, 0, 0), 4.0);
  EXPECT_EQ(two.S(1, 0, 1), 4.0);
}

// Two genotypes with every step doing something; all values exact in binary.
TEST(ReproductionExpected, TwoGenotypesByHand) {
  Model md(2, 2, 1);
  md.F(0, 0) = 7;  // replaced by the newborns
  md.M(0, 1) = 7;
  md.F(1, 0) = 10;
  md.F(1, 1) = 6;
  md.M(1, 0) = 6;
  md.M(1, 1) = 2;
  md.S(1, 0, 0) = 2;
  md.eco.mating_rates = {1.0, 0.5, 1.0, 0.5};  // female ages 0,1; male ages 0,1
  md.eco.sperm_displacement_rate = {0.5};
  md.eco.reproduction_rates = {1.0, 0.5};
  md.eco.eggs_per_female = {2.0};
  md.gen.sexual_selection_fitness = {1, 1, 1, 0};  // genotype-1 females refuse genotype-1 males
  md.gen.fecundity_fitness = {1, 0.5, 1, 2};
  md.gen.offspring_tensor = {1, 0, 0.5, 0.5, 0.5, 0.5, 0, 1};
  md.gen.zygote_viability_fitness = {1, 0.5, 0.5, 1};
  RngStream rng = seed_rng_stream(3);
  ASSERT_TRUE(md.reproduce(rng).ok());

  // avail = (3, 1); P = [[0.75, 0.25], [1, 0]]; p = 0.5, r = 0.25.
  // f=0: v = 8, mv = 4, D = 0.5 removes 1/4 of (2, 0); T = 4.5.
  EXPECT_EQ(md.S(1, 0, 0), 4.875);
  EXPECT_EQ(md.S(1, 0, 1), 1.125);
  // f=1: v = 6, mv = 3, all to genotype 0.
  EXPECT_EQ(md.S(1, 1, 0), 3.0);
  EXPECT_EQ(md.S(1, 1, 1), 0.0);
  // Eggs (rho 0.5): (0,0) 4.875 -> child 0; (0,1) 2.25 split in halves;
  // (1,0) 1.5 split in halves. X = (6.75, 1.875), halved by sex, then
  // zygote viability (1, 0.5) for females and (0.5, 1) for males.
  EXPECT_EQ(md.F(0, 0), 3.375);
  EXPECT_EQ(md.F(0, 1), 0.46875);
  EXPECT_EQ(md.M(0, 0), 1.6875);
  EXPECT_EQ(md.M(0, 1), 0.9375);
  EXPECT_EQ(md.F(1, 0), 10.0);
  EXPECT_EQ(md.F(1, 1), 6.0);
}

TEST(ReproductionExpected, NoAvailableMaleChangesNothing) {
  for (const Mode mode : {Mode::Expected, Mode::Integer, Mode::Continuous}) {
    Model md(2, 2, 1, mode);
    md.F(0, 0) = 3;
    md.M(0, 1) = 2;
    md.F(1, 0) = 10;
    md.S(1, 0, 1) = 4;
    md.M(1, 0) = 5;
    md.eco.mating_rates = {1, 1, 1, 0};  // adult males do not mate
    const std::vector<double> ind = md.ind, sperm = md.sperm;
    RngStream rng = seed_rng_stream(9);
    const RngStream before = rng;
    ASSERT_TRUE(md.reproduce(rng).ok());
    EXPECT_EQ(md.ind, ind);
    EXPECT_EQ(md.sperm, sperm);
    EXPECT_EQ(rng, before);

    md.eco.mating_rates = {1, 1, 1, 1};
    md.M(1, 0) = 0;  // no adult males at all
    const std::vector<double> without_males = md.ind;
    ASSERT_TRUE(md.reproduce(rng).ok());
    EXPECT_EQ(md.ind, without_males);
    EXPECT_EQ(md.sperm, sperm);
    EXPECT_EQ(rng, before);
  }
}

TEST(ReproductionExpected, FemalesThatRefuseEveryMaleStillLayFromStoredSperm) {
  Model md(2, 2, 1);
  md.F(1, 1) = 6;
  md.S(1, 1, 0) = 2;  // stored before; 4 virgins
  md.M(1, 1) = 4;     // only genotype-1 males available
  md.gen.sexual_selection_fitness = {1, 1, 1, 0};
  md.gen.offspring_tensor = {1, 0, 1, 0, 0, 1, 0, 1};  // child of the mother's genotype
  RngStream rng = seed_rng_stream(3);
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.S(1, 1, 0), 2.0);
  EXPECT_EQ(md.S(1, 1, 1), 0.0);
  EXPECT_EQ(md.F(0, 1), 2.0);  // 2 females x 2 eggs, half female
  EXPECT_EQ(md.M(0, 1), 2.0);
}

TEST(ReproductionExpected, SexSplit) {
  // Without sex chromosomes the ratio is clamped: 1.2 gives only females.
  Model md(2, 1, 1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.eco.sex_ratio = {1.2};
  RngStream rng = seed_rng_stream(3);
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.F(0, 0), 20.0);
  EXPECT_EQ(md.M(0, 0), 0.0);

  // With sex chromosomes: genotype 0 carries both flags (female wins),
  // genotype 1 has compatibilities summing to 1e-10 (half and half),
  // genotype 2 has compatibilities 3 : 1, genotype 3 is male-only.
  Model sc(2, 4, 1);
  sc.bp.has_sex_chromosomes = true;
  sc.bp.female_only_by_sex_chrom = {1, 0, 0, 0};
  sc.bp.male_only_by_sex_chrom = {1, 0, 0, 1};
  sc.gen.female_ztype_compatibility = {0, 5e-11, 3, 1};
  sc.gen.male_ztype_compatibility = {0, 5e-11, 1, 1};
  sc.eco.sex_ratio = {0.0};  // ignored with sex chromosomes
  for (std::size_t f = 0; f < 4; ++f) sc.F(1, f) = 4;
  sc.M(1, 0) = 1;
  ASSERT_TRUE(sc.reproduce(rng).ok());
  EXPECT_EQ(sc.F(0, 0), 8.0);
  EXPECT_EQ(sc.M(0, 0), 0.0);
  EXPECT_EQ(sc.F(0, 1), 4.0);
  EXPECT_EQ(sc.M(0, 1), 4.0);
  EXPECT_EQ(sc.F(0, 2), 6.0);
  EXPECT_EQ(sc.M(0, 2), 2.0);
  EXPECT_EQ(sc.F(0, 3), 0.0);
  EXPECT_EQ(sc.M(0, 3), 8.0);
}

TEST(ReproductionExpected, OffspringRowBelowOneAddsItsShare) {
  Model md(2, 2, 1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.gen.offspring_tensor = {0.5, 0.25, 0, 0, 0, 0, 0, 0};  // row (0,0) sums to 0.75
  md.eco.sex_ratio = {1.0};
  RngStream rng = seed_rng_stream(3);
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.F(0, 0), 10.0);  // 0.5 x 20 eggs
  EXPECT_EQ(md.F(0, 1), 5.0);   // 0.25 x 20 eggs
}

TEST(ReproductionExpected, NegativeRatesStayNegativeButIndexNothing) {
  // Imported tensors are not range-checked; a negative zygote viability
  // gives negative expected counts, and the integer mode draws nothing.
  Model md(2, 1, 1);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.gen.zygote_viability_fitness = {-1, 1};
  RngStream rng = seed_rng_stream(3);
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.F(0, 0), -10.0);
  md.set_mode(Mode::Integer);
  md.F(0, 0) = 0;
  md.S(1, 0, 0) = 0;
  md.bp.fixed_egg_count = true;
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(md.F(0, 0), 0.0);
}

// ===========================================================================
// Reproduction, stochastic modes

// The draws of one integer-mode call replayed by hand, in the stage's order:
// per adult age and female genotype the virgins' binomial and the matings'
// multinomial; per stored-sperm class the egg binomial, the Poisson draw and
// the genotype split; per child genotype the sex draw; then zygote draws
// (none here: every factor is 1).
TEST(ReproductionStochastic, DrawOrderReplayedByHand) {
  Model md(2, 2, 1, Mode::Integer);
  md.F(1, 0) = 10;
  md.M(1, 0) = 3;
  md.M(1, 1) = 1;
  md.eco.mating_rates = {1, 0.5, 1, 1};
  md.eco.reproduction_rates = {1, 0.5};
  RngStream rng = seed_rng_stream(2024);
  ASSERT_TRUE(md.reproduce(rng).ok());

  RngStream r = seed_rng_stream(2024);
  const double mated = sample_binomial(r, 10, 0.5);
  double split[2];
  const double choice[2] = {0.75, 0.25};
  sample_multinomial(r, round_and_saturate(mated), choice, split);
  EXPECT_EQ(md.S(1, 0, 0), split[0]);
  EXPECT_EQ(md.S(1, 0, 1), split[1]);
  double eggs = 0.0;  // every child has the mother's genotype 0
  for (const double s : split) {
    if (s <= 0) continue;
    const double e = sample_poisson(r, 2.0 * sample_binomial(r, round_and_saturate(s), 0.5));
    if (e <= 1e-10) continue;
    double cells[2];
    const double row[2] = {1.0, 0.0};
    sample_multinomial(r, round_and_saturate(e), row, cells);  // certain: no word
    eggs += cells[0];
  }
  const double females = eggs > 1e-10 ? sample_binomial(r, round_and_saturate(eggs), 0.5) : 0.0;
  EXPECT_EQ(md.F(0, 0), females);
  EXPECT_EQ(md.M(0, 0), eggs - females);
  EXPECT_EQ(md.F(0, 1) + md.M(0, 1), 0.0);
  EXPECT_EQ(rng, r);
  EXPECT_GT(eggs, 0.0);
}

TEST(ReproductionStochastic, CertainProbabilitiesDrawNothingWithFixedEggCount) {
  Model md(2, 1, 1, Mode::Integer);
  md.F(1, 0) = 10;
  md.M(1, 0) = 5;
  md.eco.sex_ratio = {1.0};
  md.bp.fixed_egg_count = true;
  RngStream rng = seed_rng_stream(5);
  const RngStream before = rng;
  ASSERT_TRUE(md.reproduce(rng).ok());
  EXPECT_EQ(rng, before);
  EXPECT_EQ(md.S(1, 0, 0), 10.0);
  EXPECT_EQ(md.F(0, 0), 20.0);  // round(10 x 2), no Poisson draw

  // Without fixed_egg_count the egg number is a Poisson draw.
  Model poisson(2, 1, 1, Mode::Integer);
  poisson.F(1, 0) = 10;
  poisson.M(1, 0) = 5;
  poisson.eco.sex_ratio = {1.0};
  ASSERT_TRUE(poisson.reproduce(rng).ok());
  EXPECT_NE(rng, before);
}

TEST(ReproductionStochastic, FixedEggCountRoundsTheDrawnProduct) {
  // rho 0.5: the reproducing females are a binomial draw; the eggs are that
  // draw times 2.5 rounded, with no Poisson draw after it.
  Model fixed(2, 1, 1, Mode::Integer);
  fixed.F(1, 0) = 101;
  fixed.M(1, 0) = 5;
  fixed.eco.reproduction_rates = {1.0, 0.5};
  fixed.eco.eggs_per_female = {2.5};
  fixed.eco.sex_ratio = {1.0};
  fixed.bp.fixed_egg_count = true;
  Model drawn = fixed;
  drawn.bp.fixed_egg_count = false;
  RngStream a = seed_rng_stream(77);
  RngStream b = seed_rng_stream(77);
  ASSERT_TRUE(fixed.reproduce(a).ok());
  ASSERT_TRUE(drawn.reproduce(b).ok());
  // Reproduce the one binomial draw by hand.
  RngStream c = seed_rng_stream(77);
  const double females = sample_binomial(c, 101, 0.5);
  EXPECT_EQ(a, c);
  EXPECT_EQ(fixed.F(0, 0), std::round(females * 2.5));
  EXPECT_NE(b, c);  // the Poisson draw consumed more words
}

TEST(ReproductionStochastic, ZeroMateChoiceRowRecordsNoMatingsInIntegerMode) {
  Model md(2, 2, 1, Mode::Integer);
  md.F(1, 1) = 10;  // genotype-1 females, all virgins
  md.M(1, 0) = 5;   // only genotype-0 males available...
  md.gen.sexual_selection_fitness = {1, 1, 0, 1};  // ...which genotype-1 females refuse
  md.eco.mating_rates = {1, 0.5, 1, 1};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    RngStream rng = seed_rng_stream(seed);
    Model run = md;
    ASSERT_TRUE(run.reproduce(rng).ok());
    EXPECT_EQ(run.S(1, 1, 0), 0.0);
    EXPECT_EQ(run.S(1, 1, 1), 0.0);
  }
}

TEST(ReproductionStochastic, SameStreamSameResult) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    Model md(3, 2, 1, mode);
    md.F(1, 0) = 40;
    md.F(1, 1) = 25;
    md.F(2, 0) = 13;
    md.S(2, 0, 1) = 7;
    md.M(1, 0) = 20;
    md.M(2, 1) = 9;
    md.eco.mating_rates = {1, 0.7, 0.6, 1, 0.8, 0.9};
    md.eco.reproduction_rates = {1, 0.6, 0.9};
    md.eco.fertility = {1, 0.8, 1};
    md.eco.sperm_displacement_rate = {0.3};
    md.eco.eggs_per_female = {3.0};
    md.gen.offspring_tensor = {1, 0, 0.5, 0.5, 0.5, 0.5, 0, 0.7};
    md.gen.zygote_viability_fitness = {0.9, 0.8, 0.7, 1};
    Model other = md;
    RngStream a = seed_rng_stream(11);
    RngStream b = seed_rng_stream(11);
    ASSERT_TRUE(md.reproduce(a).ok());
    ASSERT_TRUE(other.reproduce(b).ok());
    EXPECT_EQ(md.ind, other.ind);
    EXPECT_EQ(md.sperm, other.sperm);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, seed_rng_stream(11));
    EXPECT_GT(md.age_total(0), 0.0);
  }
}

// With every female mating (p = 1) and every stored load displaced (rate 1),
// each female class ends fully mated: its stored sperm sums to its count.
TEST(ReproductionStochastic, FullMatingConservesMatedFemales) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    for (std::uint64_t seed = 0; seed < 30; ++seed) {
      Model md(2, 3, 1, mode);
      md.F(1, 0) = 30;
      md.F(1, 1) = 17;
      md.F(1, 2) = 50;
      md.S(1, 0, 2) = 12;
      md.S(1, 2, 0) = 50;
      md.M(1, 0) = 5;
      md.M(1, 1) = 8;
      md.M(1, 2) = 3;
      md.eco.sperm_displacement_rate = {1.0};
      RngStream rng = seed_rng_stream(seed);
      ASSERT_TRUE(md.reproduce(rng).ok());
      for (std::size_t f = 0; f < 3; ++f) {
        if (mode == Mode::Integer) {
          EXPECT_EQ(md.sperm_row(1, f), md.F(1, f));
        } else {
          EXPECT_NEAR(md.sperm_row(1, f), md.F(1, f), 1e-9);
        }
      }
    }
  }
}

TEST(ReproductionStochastic, OffspringRowBelowOneThinsTheEggs) {
  // Row (0,0) = (0.3, 0.3): 60% of the eggs are viable, split half and half.
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    double child0 = 0.0, child1 = 0.0;
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
      Model md(2, 2, 1, mode);
      md.F(1, 0) = 500;
      md.M(1, 0) = 5;
      md.eco.sex_ratio = {1.0};
      md.bp.fixed_egg_count = true;  // 1000 eggs exactly
      md.gen.offspring_tensor = {0.3, 0.3, 0, 0, 0, 0, 0, 0};
      RngStream rng = seed_rng_stream(1000 + static_cast<std::uint64_t>(i));
      ASSERT_TRUE(md.reproduce(rng).ok());
      child0 += md.F(0, 0);
      child1 += md.F(0, 1);
      if (mode == Mode::Integer) {
        EXPECT_EQ(md.F(0, 0), std::round(md.F(0, 0)));
      }
      EXPECT_LE(md.F(0, 0) + md.F(0, 1), 1000.0 + 1e-9);
    }
    // Mean 300 each; the standard deviation of the mean is about 1.1.
    EXPECT_NEAR(child0 / runs, 300.0, 6.0);
    EXPECT_NEAR(child1 / runs, 300.0, 6.0);
  }
}

TEST(ReproductionStochastic, MeansOfMatingsAndSexSplit) {
  // 1000 virgins mate with probability 0.4; sex ratio 0.25 on fixed eggs.
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    double mated = 0.0, females = 0.0, males = 0.0;
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
      Model md(2, 1, 1, mode);
      md.F(1, 0) = 1000;
      md.M(1, 0) = 5;
      md.eco.mating_rates = {1, 0.4, 1, 1};
      md.eco.sex_ratio = {0.25};
      md.bp.fixed_egg_count = true;
      RngStream rng = seed_rng_stream(5000 + static_cast<std::uint64_t>(i));
      ASSERT_TRUE(md.reproduce(rng).ok());
      mated += md.S(1, 0, 0);
      females += md.F(0, 0);
      males += md.M(0, 0);
      EXPECT_NEAR(md.F(0, 0) + md.M(0, 0), 2 * md.S(1, 0, 0), 1e-9);
    }
    EXPECT_NEAR(mated / runs, 400.0, 5.0);  // sd of the mean ~1.1
    EXPECT_NEAR(females / (females + males), 0.25, 0.01);
  }
}

TEST(ReproductionStochastic, IntegerDrawsNeverTakeMoreThanANonWholeClassHolds) {
  // Non-whole counts, as left by expected-mode ticks before a switch to
  // integer draws: 2.6 virgins can mate as at most 2, and a stored load of
  // 2.6 can lose at most 2, so the stored sperm never exceeds the females.
  Model virgins(2, 1, 1, Mode::Integer);
  virgins.F(1, 0) = 2.6;
  virgins.M(1, 0) = 1;
  Model stored(2, 1, 1, Mode::Integer);
  stored.F(1, 0) = 2.6;
  stored.S(1, 0, 0) = 2.6;
  stored.M(1, 0) = 1;
  stored.eco.sperm_displacement_rate = {1.0};
  RngStream rng = seed_rng_stream(2);
  ASSERT_TRUE(virgins.reproduce(rng).ok());
  EXPECT_EQ(virgins.S(1, 0, 0), 2.0);
  ASSERT_TRUE(stored.reproduce(rng).ok());
  EXPECT_EQ(stored.S(1, 0, 0), 2.6);
  for (Model* md : {&virgins, &stored}) {
    EXPECT_TRUE(md->survive(rng).ok());
    EXPECT_LE(md->sperm_row(1, 0), md->F(1, 0));
  }
  // Whole counts (and counts within 1e-10 of whole) round as usual.
  Model whole(2, 1, 1, Mode::Integer);
  whole.F(1, 0) = 3.0 - 1e-12;
  whole.M(1, 0) = 1;
  ASSERT_TRUE(whole.reproduce(rng).ok());
  EXPECT_EQ(whole.S(1, 0, 0), 3.0);
  EXPECT_TRUE(whole.survive(rng).ok());
}

TEST(ReproductionStochastic, NewbornsReplaceMatedAgeZeroFemalesAndTheirSperm) {
  // Age 0 is an adult age: its females mate, then the newborns replace them.
  // Their stored sperm leaves with them, so survival finds a valid state.
  for (const Mode mode : {Mode::Expected, Mode::Integer, Mode::Continuous}) {
    Model md(2, 1, 0, mode);
    md.F(0, 0) = 4;
    md.M(0, 0) = 2;
    md.eco.eggs_per_female = {0.5};
    md.eco.sex_ratio = {1.0};
    md.bp.fixed_egg_count = true;
    RngStream rng = seed_rng_stream(4);
    ASSERT_TRUE(md.reproduce(rng).ok());
    EXPECT_EQ(md.F(0, 0), 2.0);  // 4 mated females x 0.5 eggs
    EXPECT_EQ(md.S(0, 0, 0), 0.0);
    EXPECT_TRUE(md.survive(rng).ok());
  }
}

// Two adult ages lay eggs from the same (mother, father) classes. The split of
// every class must be the one add_offspring_genotypes makes on its own, also
// on a second call with the same scratch after the offspring rows changed
// (rows summing to 1, then to 0.6 and 0.75, which adds thinning draws).
TEST(ReproductionStochastic, EggSplitOfEveryAgeMatchesTheSharedStepAcrossCalls) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    SCOPED_TRACE(mode == Mode::Integer ? "integer" : "continuous");
    Model md(3, 2, 1, mode);
    md.bp.fixed_egg_count = true;
    md.eco.mating_rates = {0, 0, 0, 1, 1, 1};  // no female mates: no mating draws
    md.eco.eggs_per_female = {3.0};
    const std::vector<std::vector<double>> tensors = {
        {0.5, 0.5, 0.25, 0.75, 1.0, 0.0, 0.5, 0.5},
        {0.3, 0.3, 0.25, 0.5, 0.6, 0.0, 0.1, 0.5}};
    RngStream rng = seed_rng_stream(77);
    RngStream replay = rng;
    for (const std::vector<double>& tensor : tensors) {
      md.gen.offspring_tensor = tensor;
      std::fill(md.ind.begin(), md.ind.end(), 0.0);
      std::fill(md.sperm.begin(), md.sperm.end(), 0.0);
      md.F(1, 0) = 9;
      md.F(1, 1) = 6;
      md.F(2, 0) = 5;
      md.F(2, 1) = 4;
      md.S(1, 0, 0) = 4;
      md.S(1, 0, 1) = 5;
      md.S(1, 1, 1) = 6;
      md.S(2, 0, 0) = 2;
      md.S(2, 1, 0) = 3;
      md.S(2, 1, 1) = 1;
      md.M(1, 0) = 2;
      md.M(2, 1) = 1;
      const std::vector<double> sperm_before = md.sperm;
      ASSERT_TRUE(md.reproduce(rng).ok());

      double x[2] = {0.0, 0.0};
      double weights[2], draw[2];
      const SamplingMode dm = mode == Mode::Integer ? SamplingMode::Integer : SamplingMode::Continuous;
      for (std::size_t a = 1; a < 3; ++a) {
        for (std::size_t f = 0; f < 2; ++f) {
          for (std::size_t m = 0; m < 2; ++m) {
            const double s = sperm_before[(a * 2 + f) * 2 + m];
            if (s <= 0) continue;
            const double eggs = mode == Mode::Integer ? std::round(std::round(s) * 3.0) : s * 3.0;
            add_offspring_genotypes(replay, dm, eggs, md.gen.offspring_tensor, f, m, weights,
                                    draw, x);
          }
        }
      }
      for (std::size_t c = 0; c < 2; ++c) {
        const double females =
            x[c] <= 1e-10 ? 0.0
            : mode == Mode::Integer ? sample_binomial(replay, round_and_saturate(x[c]), 0.5)
                                    : continuous_binomial(replay, x[c], 0.5);
        EXPECT_EQ(md.F(0, c), females);
        EXPECT_EQ(md.M(0, c), x[c] - females);
      }
      EXPECT_EQ(md.sperm, sperm_before);
      EXPECT_EQ(rng, replay);
      EXPECT_GT(x[0] + x[1], 0.0);
    }
  }
}

// ===========================================================================
// Growth-mode factor

TEST(GrowthModeFactor, Modes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(*growth_mode_factor(0, 5, 1, 2, 3), 1.0);
  EXPECT_EQ(*growth_mode_factor(1, 200, 100, 1, 1), 0.5);
  EXPECT_EQ(*growth_mode_factor(1, 50, 100, 1, 1), 1.0);
  EXPECT_EQ(*growth_mode_factor(1, 0, 100, 1, 1), 1.0);
  EXPECT_EQ(*growth_mode_factor(1, 5, nan, 1, 1), 1.0);  // a NaN ratio gives 1
  // x = 0.5, e = 0.5 with r = 2.
  EXPECT_EQ(*growth_mode_factor(2, 50, 100, 2, 2), 3.0);
  EXPECT_EQ(*growth_mode_factor(3, 50, 100, 2, 2), 2.0 * (2.0 / 1.5));
  EXPECT_EQ(*growth_mode_factor(4, 50, 100, 2, 2), 2.0 * std::pow(2.0, 0.5));
  EXPECT_EQ(*growth_mode_factor(2, 300, 100, 2, 2), 0.0);  // r - e < 0
  for (std::int64_t mode = 2; mode <= 4; ++mode) {
    EXPECT_EQ(*growth_mode_factor(mode, 37, 100, 1, 1.25), 1.25);  // r = 1 gives s
    EXPECT_EQ(*growth_mode_factor(mode, 37, 0, 2, 1.25), 0.0);
    EXPECT_EQ(*growth_mode_factor(mode, 37, nan, 2, 1.25), 0.0);
  }
  // inf - inf: a NaN difference gives 0.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*growth_mode_factor(2, inf, 1, inf, 1), 0.0);

  for (const std::int64_t mode : {std::int64_t{5}, std::int64_t{-1}}) {
    const Result<double> r = growth_mode_factor(mode, 1, 1, 1, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message,
              "unrecognized growth mode " + std::to_string(mode) +
                  " (built-ins are 0-4; ids >= 5 are reserved and have no registry)");
  }
}

// ===========================================================================
// Survival

TEST(SurvivalExpected, GrowthModesOnTheAgeZeroTotal) {
  // Calibration of this model: K = 100, E = 2, sex ratio 0.5, age-0 survival
  // 0.5 for both sexes: 100 expected eggs, competition strength
  // 100 x competition_weights[0] and survival rate 100 / (100 x 0.5) = 2.
  struct Case {
    std::int64_t mode;
    double r;
    double weight0;
    double factor;
  };
  const Case cases[] = {
      {0, 2.0, 1.0, 1.0},
      {1, 2.0, 1.0, 1.0},  // N0 = 50 <= K
      {2, 1.0, 1.0, 2.0},  // r = 1 gives the calibration factor
      {3, 1.0, 1.0, 2.0},
      {4, 1.0, 1.0, 2.0},
      {2, 2.0, 1.0, 3.0},  // x = 0.5, e = 0.5
      {3, 2.0, 1.0, 2.0 * (2.0 / 1.5)},
      {4, 2.0, 1.0, 2.0 * std::pow(2.0, 0.5)},
      {2, 2.0, 0.0, 0.0},  // no reference competition: every newborn dies
      {7, 2.0, 1.0, 1.0},  // unknown modes regulate like mode 0
      {-1, 2.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " r " + std::to_string(c.r));
    Model md(2, 2, 1);
    md.eco.growth_mode = {c.mode};
    md.eco.low_density_growth_rate = {c.r};
    md.eco.survival_rates = {0.5, 1, 0.5, 1};
    md.eco.competition_weights = {c.weight0, 1};
    md.F(0, 0) = 20;
    md.F(0, 1) = 10;
    md.M(0, 0) = 16;
    md.M(0, 1) = 4;
    md.F(1, 0) = 9;  // adults do not compete (competition counts pre-adults)
    RngStream rng = seed_rng_stream(1);
    const RngStream before = rng;
    ASSERT_TRUE(md.survive(rng).ok());
    EXPECT_EQ(rng, before);
    // Each class becomes v x (g T / T), then survives with rate 0.5.
    const double scale = (c.factor * 50.0) / 50.0;
    EXPECT_EQ(md.F(0, 0), 20 * scale * 0.5);
    EXPECT_EQ(md.F(0, 1), 10 * scale * 0.5);
    EXPECT_EQ(md.M(0, 0), 16 * scale * 0.5);
    EXPECT_EQ(md.M(0, 1), 4 * scale * 0.5);
    EXPECT_EQ(md.F(1, 0), 9.0);
  }
}

TEST(SurvivalExpected, CarryingCapacityHalvesTheNewborns) {
  Model md(2, 2, 1);
  md.eco.growth_mode = {1};
  md.F(0, 0) = 120;
  md.M(0, 1) = 80;
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.F(0, 0), 60.0);
  EXPECT_EQ(md.M(0, 1), 40.0);

  Model empty(2, 2, 1);
  empty.eco.growth_mode = {1};
  ASSERT_TRUE(empty.survive(rng).ok());
  EXPECT_EQ(empty.age_total(0), 0.0);
}

TEST(SurvivalExpected, UnclampedProbabilitiesAndSperm) {
  Model md(2, 1, 1);
  md.gen.viability_fitness = {1, 1.5, 1, 0.25};  // female ages 0,1; male ages 0,1
  md.eco.survival_rates = {1, 0.5, 1, 1};
  md.F(1, 0) = 8;
  md.S(1, 0, 0) = 6;
  md.M(1, 0) = 8;
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.F(1, 0), 6.0);  // 8 x 0.75
  EXPECT_EQ(md.S(1, 0, 0), 4.5);  // shrinks by the same factor
  EXPECT_EQ(md.M(1, 0), 2.0);

  Model grow(2, 1, 1);
  grow.gen.viability_fitness = {1, 1.5, 1, 1};
  grow.F(1, 0) = 8;
  ASSERT_TRUE(grow.survive(rng).ok());
  EXPECT_EQ(grow.F(1, 0), 12.0);  // a product above 1 increases the class

  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    Model clamped(2, 1, 1, mode);
    clamped.gen.viability_fitness = {1, 1.5, 1, 1};
    clamped.F(1, 0) = 8;
    clamped.S(1, 0, 0) = 3;
    const RngStream before = rng;
    ASSERT_TRUE(clamped.survive(rng).ok());
    EXPECT_EQ(clamped.F(1, 0), 8.0);  // clamped to 1, no draw
    EXPECT_EQ(clamped.S(1, 0, 0), 3.0);
    EXPECT_EQ(rng, before);
  }
}

TEST(SurvivalExpected, NonFiniteDensityFactorLeavesTheTotal) {
  // The calibration divides K by (eggs x weighted survival); with a tiny
  // external egg count that product underflows to 0 (factor inf) or makes
  // the regulated total overflow. The newborns are then left unregulated
  // instead of becoming inf or NaN.
  for (const double external : {1e-320, 1e-300}) {
    for (const std::int64_t mode : {std::int64_t{2}, std::int64_t{3}, std::int64_t{4}}) {
      SCOPED_TRACE(std::to_string(mode));
      Model md(2, 1, 1);
      md.eco.growth_mode = {mode};
      md.eco.external_expected_eggs = {external};
      md.eco.survival_rates = {1e-5, 1, 1e-5, 1};
      md.F(0, 0) = 3e6;
      md.M(0, 0) = 1e6;
      RngStream rng = seed_rng_stream(1);
      ASSERT_TRUE(md.survive(rng).ok());
      EXPECT_EQ(md.F(0, 0), 3e6 * 1e-5);
      EXPECT_EQ(md.M(0, 0), 1e6 * 1e-5);
    }
  }
  // Mode 2 with r - e <= 0 and an infinite calibration: inf x 0 is NaN.
  Model md(2, 1, 1);
  md.eco.growth_mode = {2};
  md.eco.low_density_growth_rate = {2.0};
  md.eco.external_expected_eggs = {1e-320};
  md.eco.survival_rates = {1e-5, 1, 1e-5, 1};
  md.eco.competition_weights = {1e-3, 1};
  md.F(0, 0) = 1e6;
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.F(0, 0), 1e6 * 1e-5);
}

TEST(SurvivalExpected, CalibrationNeedsTwoAges) {
  Model md(1, 1, 0);
  md.eco.growth_mode = {2};
  md.F(0, 0) = 5;
  RngStream rng = seed_rng_stream(1);
  const Status st = md.survive(rng);
  EXPECT_FALSE(st.ok());
  // Modes without calibration work with a single age.
  md.eco.growth_mode = {1};
  md.eco.carrying_capacity = {2.5};
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.F(0, 0), 2.5);
}

TEST(SurvivalStochastic, ModeZeroRedrawsTheAgeZeroSplit) {
  double f0 = 0.0, f1 = 0.0, m1 = 0.0;
  const int runs = 2000;
  RngStream rng = seed_rng_stream(21);
  for (int i = 0; i < runs; ++i) {
    Model md(2, 2, 1, Mode::Integer);
    md.F(0, 0) = 3;
    md.F(0, 1) = 1;
    md.M(0, 1) = 2;
    ASSERT_TRUE(md.survive(rng).ok());
    EXPECT_EQ(md.age_total(0), 6.0);
    EXPECT_EQ(md.M(0, 0), 0.0);
    f0 += md.F(0, 0);
    f1 += md.F(0, 1);
    m1 += md.M(0, 1);
  }
  // Shares 1/2, 1/6, 0, 1/3 of 6; standard deviations of the means < 0.03.
  EXPECT_NEAR(f0 / runs, 3.0, 0.12);
  EXPECT_NEAR(f1 / runs, 1.0, 0.1);
  EXPECT_NEAR(m1 / runs, 2.0, 0.12);
}

// One integer-mode survival call replayed by hand: the age-0 multinomial,
// then age by age and genotype by genotype the stored entries, the virgins
// and the males; certain or empty cells draw nothing.
TEST(SurvivalStochastic, DrawOrderReplayedByHand) {
  Model md(2, 2, 1, Mode::Integer);
  md.eco.survival_rates = {0.5, 0.8, 0.6, 0.9};
  md.F(0, 0) = 3;
  md.F(0, 1) = 1;
  md.M(0, 1) = 2;
  md.F(1, 0) = 5;
  md.S(1, 0, 0) = 2;
  md.S(1, 0, 1) = 1;
  md.M(1, 1) = 4;
  RngStream rng = seed_rng_stream(77);
  ASSERT_TRUE(md.survive(rng).ok());

  RngStream r = seed_rng_stream(77);
  double age0[4];
  const double shares[4] = {3.0 / 6, 1.0 / 6, 0.0 / 6, 2.0 / 6};
  sample_multinomial(r, 6, shares, age0);
  double expect_f0[2], expect_m0[2];
  for (int z = 0; z < 2; ++z) {
    expect_f0[z] = sample_binomial(r, round_and_saturate(age0[z]), 0.5);
    expect_m0[z] = sample_binomial(r, round_and_saturate(age0[2 + z]), 0.6);
  }
  const double s0 = sample_binomial(r, 2, 0.8);
  const double s1 = sample_binomial(r, 1, 0.8);
  const double v = sample_binomial(r, 2, 0.8);
  const double m = sample_binomial(r, 4, 0.9);
  EXPECT_EQ(md.F(0, 0), expect_f0[0]);
  EXPECT_EQ(md.F(0, 1), expect_f0[1]);
  EXPECT_EQ(md.M(0, 0), expect_m0[0]);
  EXPECT_EQ(md.M(0, 1), expect_m0[1]);
  EXPECT_EQ(md.S(1, 0, 0), s0);
  EXPECT_EQ(md.S(1, 0, 1), s1);
  EXPECT_EQ(md.F(1, 0), s0 + s1 + v);
  EXPECT_EQ(md.M(1, 1), m);
  EXPECT_EQ(rng, r);
}

TEST(SurvivalStochastic, ContinuousRegulationKeepsTheTotal) {
  RngStream rng = seed_rng_stream(8);
  for (int i = 0; i < 20; ++i) {
    Model md(2, 2, 1, Mode::Continuous);
    md.eco.growth_mode = {1};
    md.eco.carrying_capacity = {50};
    md.F(0, 0) = 30.5;
    md.F(0, 1) = 10;
    md.M(0, 0) = 20;
    md.M(0, 1) = 39.5;
    ASSERT_TRUE(md.survive(rng).ok());
    EXPECT_NEAR(md.age_total(0), 50.0, 1e-9);
  }
}

TEST(SurvivalStochastic, IntegerRegulationRoundsThenDraws) {
  // Mode 1 halves 7 + 0 rounded... age 0 = (2.6, 0) females, (4.4, 0) males:
  // rounded 3 and 4, total 7, times 0.5 (K 3.5 over N0 7) = 3.5 -> 4.
  RngStream rng = seed_rng_stream(8);
  for (int i = 0; i < 20; ++i) {
    Model md(2, 1, 1, Mode::Integer);
    md.eco.growth_mode = {1};
    md.eco.carrying_capacity = {3.5};
    md.F(0, 0) = 2.6;
    md.M(0, 0) = 4.4;
    ASSERT_TRUE(md.survive(rng).ok());
    EXPECT_EQ(md.age_total(0), 4.0);
    EXPECT_EQ(md.F(0, 0), std::round(md.F(0, 0)));
  }
}

TEST(SurvivalStochastic, NegativeVirginsFail) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    Model md(2, 2, 1, mode);
    md.F(1, 1) = 3;
    md.S(1, 1, 0) = 2;
    md.S(1, 1, 1) = 1.5;
    RngStream rng = seed_rng_stream(1);
    const Status st = md.survive(rng);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(st.error().message,
              "Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage "
              "(age=1, g=1, n_f_raw=3, total_sperm=3.5)");

    // A shortfall of at most 1e-10 passes and leaves no virgins.
    Model ok(2, 1, 1, mode);
    ok.F(1, 0) = 3;
    ok.S(1, 0, 0) = 3 + 5e-11;
    ASSERT_TRUE(ok.survive(rng).ok());
    // Survival 1: the stored load survives (rounded in integer mode), no virgins.
    EXPECT_EQ(ok.F(1, 0), mode == Mode::Integer ? 3.0 : 3 + 5e-11);
  }
}

TEST(SurvivalStochastic, ContinuousMatingsOfLargeClassesPassSurvival) {
  // The gamma split of new matings sums to its total only up to rounding;
  // for classes of millions that exceeds 1e-10 and must not read as
  // negative virgins. A real excess of the same size is still refused.
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Model md(2, 3, 1, Mode::Continuous);
    md.eco.sperm_displacement_rate = {0.3};
    md.eco.survival_rates = {1, 0.7, 1, 0.7};
    md.gen.offspring_tensor = std::vector<double>(27, 1.0 / 3);
    for (std::size_t z = 0; z < 3; ++z) {
      md.F(1, z) = 1e7 * static_cast<double>(z + 1) / 7;
      md.M(1, z) = 1e7 / 3;
      md.S(1, z, 0) = md.F(1, z) / 2;
    }
    RngStream rng = seed_rng_stream(seed);
    for (int tick = 0; tick < 3; ++tick) {
      ASSERT_TRUE(md.reproduce(rng).ok());
      const Status st = md.survive(rng);
      ASSERT_TRUE(st.ok()) << st.error().message;
    }
  }
  Model bad(2, 1, 1, Mode::Continuous);
  bad.F(1, 0) = 1e7;
  bad.S(1, 0, 0) = 1e7 + 0.01;
  RngStream rng = seed_rng_stream(1);
  EXPECT_FALSE(bad.survive(rng).ok());
}

TEST(SurvivalStochastic, ContinuousDropsNegligibleEntries) {
  Model md(2, 2, 1, Mode::Continuous);
  md.eco.survival_rates = {1, 0.5, 1, 0.5};
  md.F(1, 0) = 1;
  md.S(1, 0, 1) = 1e-11;
  md.M(1, 1) = 1e-11;
  RngStream rng = seed_rng_stream(1);
  ASSERT_TRUE(md.survive(rng).ok());
  EXPECT_EQ(md.S(1, 0, 1), 0.0);
  EXPECT_EQ(md.M(1, 1), 0.0);
  // 1 - 1e-11 virgins is below the continuous floor: n x p, no word.
  EXPECT_EQ(md.F(1, 0), (1 - 1e-11) * 0.5);
}

TEST(SurvivalStochastic, SpermSharesTheFateOfItsFemales) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    double females = 0.0, stored = 0.0, males = 0.0;
    const int runs = 200;
    RngStream rng = seed_rng_stream(31);
    for (int i = 0; i < runs; ++i) {
      Model md(2, 2, 1, mode);
      md.eco.survival_rates = {1, 0.6, 1, 0.3};
      md.F(1, 0) = 1000;
      md.S(1, 0, 0) = 400;
      md.S(1, 0, 1) = 200;
      md.M(1, 1) = 1000;
      ASSERT_TRUE(md.survive(rng).ok());
      EXPECT_LE(md.sperm_row(1, 0), md.F(1, 0) + 1e-9);
      females += md.F(1, 0);
      stored += md.sperm_row(1, 0);
      males += md.M(1, 1);
    }
    // Means 600, 360 and 300; standard deviations of the means below 1.1.
    EXPECT_NEAR(females / runs, 600.0, 5.0);
    EXPECT_NEAR(stored / runs, 360.0, 5.0);
    EXPECT_NEAR(males / runs, 300.0, 5.0);
  }
}

TEST(SurvivalStochastic, SameStreamSameResult) {
  for (const Mode mode : {Mode::Integer, Mode::Continuous}) {
    Model md(3, 2, 2, mode);
    md.eco.growth_mode = {3};
    md.eco.low_density_growth_rate = {4};
    md.eco.survival_rates = {0.4, 0.8, 0.7, 0.5, 0.9, 0.6};
    md.eco.competition_weights = {1, 0.5, 0};
    md.eco.reproduction_rates = {0, 0, 1};
    md.F(0, 0) = 40;
    md.M(0, 1) = 35;
    md.F(1, 1) = 12;
    md.F(2, 0) = 20;
    md.S(2, 0, 1) = 8;
    md.M(2, 0) = 15;
    Model other = md;
    RngStream a = seed_rng_stream(99);
    RngStream b = seed_rng_stream(99);
    ASSERT_TRUE(md.survive(a).ok());
    ASSERT_TRUE(other.survive(b).ok());
    EXPECT_EQ(md.ind, other.ind);
    EXPECT_EQ(md.sperm, other.sperm);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, seed_rng_stream(99));
  }
}

// ===========================================================================
// Parameter view

TEST(StageEcologyView, ContextOrView) {
  Model md(2, 1, 1);
  EcologyParams other_eco = md.eco;
  GeneticsTensors candidate = md.gen;
  EcoContext ctx(md.bp, md.eco, md.gen, 0, 0, 3);
  const DemeParamsView view{&other_eco, &candidate, 4};

  DemeParamsView got = stage_ecology_view(&ctx, view);
  EXPECT_EQ(got.ecology, &md.eco);
  EXPECT_EQ(got.genetics, &md.gen);
  EXPECT_EQ(got.deme, 0u);
  ctx.genetics_candidate = candidate;
  got = stage_ecology_view(&ctx, view);
  EXPECT_EQ(got.genetics, &*ctx.genetics_candidate);

  got = stage_ecology_view(nullptr, view);
  EXPECT_EQ(got.ecology, &other_eco);
  EXPECT_EQ(got.deme, 4u);
  EXPECT_THROW(stage_ecology_view(nullptr, DemeParamsView{nullptr, &candidate, 0}),
               InvariantFailure);
}

TEST(StageLimits, ShortStateIsAnInvariantFailure) {
  Model md(2, 2, 1);
  md.ind.pop_back();
  RngStream rng = seed_rng_stream(1);
  EXPECT_THROW((void)md.reproduce(rng), InvariantFailure);
  EXPECT_THROW((void)md.survive(rng), InvariantFailure);
}

// ===========================================================================
// Aging

TEST(AgingStage, ThreeAgesMoveUpAndAgeZeroIsCleared) {
  const std::uint64_t A = 3, Z = 2;
  // F ages (a, b, c) per genotype, then M; sperm by female age (2x2 blocks).
  std::vector<double> ind{1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60};
  std::vector<double> sperm{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  aging_stage(A, Z, ind, sperm);
  EXPECT_EQ(ind, (std::vector<double>{0, 0, 1, 2, 3, 4, 0, 0, 10, 20, 30, 40}));
  EXPECT_EQ(sperm, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
}

TEST(AgingStage, OneAgeOnlyClearsAndNoGenotypesDoNothing) {
  std::vector<double> ind{3, 4};
  std::vector<double> sperm{5};
  aging_stage(1, 1, ind, sperm);
  EXPECT_EQ(ind, (std::vector<double>{0, 0}));
  EXPECT_EQ(sperm, (std::vector<double>{0}));
  std::vector<double> empty;
  aging_stage(4, 0, empty, empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vessa

// The models the C++ tests build on: the small valid records of the
// parameter-model tests (A = 3, Z = 2, G = 2), the tiny age-structured model
// of the kernel and session tests, and the error-checking macro.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/blueprint.h"
#include "model/ecology.h"
#include "sessions/age_structured.h"

namespace vessa::testing {

// ---------------------------------------------------------------------------
// The small model: A = 3, Z = 2, G = 2

inline Blueprint small_blueprint() {
  // Sizes match the header's A = 3, Z = 2, G = 2; adults are ages 1 and 2, so age 0 is the only
  // pre-adult age.
  Blueprint bp;
  bp.n_sexes = 2;
  bp.n_ages = 3;
  bp.n_ztypes = 2;
  bp.n_gtypes = 2;
  bp.n_glabs = 1;
  bp.new_adult_age = 1;
  bp.adult_ages = {1, 2};
  bp.ztype_names = {"WW", "WD"};
  bp.gtype_names = {"W", "D"};
  bp.female_only_by_sex_chrom = {0, 0};
  bp.male_only_by_sex_chrom = {0, 0};
  // One starting count per sex, age and ztype: 2 × 3 × 2 = 12 classes, each set to 1.
  bp.initial_individual_count.assign(12, 1.0);
  bp.n_demes = 1;
  return bp;
}

inline EcologyParams small_ecology() {
  EcologyParams p = default_one_deme_ecology(3);
  p.carrying_capacity = {1000.0};
  p.eggs_per_female = {50.0};
  p.sex_ratio = {0.5};
  p.sperm_displacement_rate = {0.1};
  p.low_density_growth_rate = {2.0};
  p.growth_mode = {1};
  // One rate per sex and age, female ages first and then male ages (2 × 3 = 6).
  p.survival_rates = {0.9, 0.8, 0.7, 0.9, 0.8, 0.7};
  p.mating_rates = {1, 1, 1, 1, 1, 1};
  // Age 0 neither reproduces nor is fertile, because it is not an adult age.
  p.reproduction_rates = {0, 1, 1};
  p.fertility = {0, 1, 1};
  p.competition_weights = {1, 1, 1};
  return p;
}

// n demes, deme d's values offset by 100*d so that blocks are recognisable.
inline EcologyParams demes_ecology(std::size_t n) {
  EcologyParams one = small_ecology();
  // Starts from empty vectors, and each loop pass appends exactly one deme's block. For n = 2 this
  // gives carrying capacities {1000, 1100} and 12 survival rates, with deme 1's block reading
  // 100.9, 100.8, 100.7, …
  EcologyParams p;
  p.n_demes = n;
  for (std::size_t d = 0; d < n; ++d) {
    const double off = 100.0 * static_cast<double>(d);
    p.carrying_capacity.push_back(1000.0 + off);
    p.eggs_per_female.push_back(50.0);
    p.sex_ratio.push_back(0.5);
    p.sperm_displacement_rate.push_back(0.1);
    p.low_density_growth_rate.push_back(2.0);
    // Cycles through growth modes 0 to 4, so five or more demes use every one of them.
    p.growth_mode.push_back(static_cast<std::int64_t>(d % 5));
    p.external_expected_eggs.push_back(-1.0);
    for (double v : one.survival_rates) p.survival_rates.push_back(v + off);
    for (double v : one.mating_rates) p.mating_rates.push_back(v + off);
    for (double v : one.reproduction_rates) p.reproduction_rates.push_back(v + off);
    for (double v : one.fertility) p.fertility.push_back(v + off);
    for (double v : one.competition_weights) p.competition_weights.push_back(v + off);
    p.equilibrium_declared.push_back(0);
    p.custom_slots.emplace_back();
  }
  return p;
}

inline GeneticsTensors small_genetics() {
  GeneticsTensors g;
  // Vector sizes follow sex × age × ztype (12) and sex × ztype (4). The offspring tensor holds 8
  // entries at 0.5, so each row sums to 1 over its 2 entries.
  g.viability_fitness.assign(12, 1.0);
  g.fecundity_fitness.assign(4, 1.0);
  g.sexual_selection_fitness.assign(4, 1.0);
  g.zygote_viability_fitness.assign(4, 1.0);
  g.offspring_tensor = std::vector<double>(8, 0.5);
  g.meiosis_map.assign(8, 0.5);
  g.female_ztype_compatibility.assign(2, 1.0);
  g.male_ztype_compatibility.assign(2, 1.0);
  return g;
}

// ---------------------------------------------------------------------------
// The tiny age-structured model of the tick, session and run tests: A = 2,
// Z = 1, adults at age 1, 8 adult females and 4 adult males; every rate and
// fitness 1, two eggs per female, an even sex ratio, growth mode 0, and every
// class surviving with probability 1/2.

inline Blueprint tiny_blueprint(bool stochastic = false) {
  Blueprint bp;
  bp.n_sexes = 2;
  bp.n_ages = 2;
  bp.n_ztypes = 1;
  bp.n_gtypes = 1;
  bp.n_glabs = 1;
  bp.new_adult_age = 1;
  bp.adult_ages = {1};
  bp.ztype_names = {"z"};
  bp.gtype_names = {"g"};
  bp.female_only_by_sex_chrom = {0};
  bp.male_only_by_sex_chrom = {0};
  // Layout is female age 0, female age 1, male age 0, male age 1: 8 adult females and 4 adult
  // males, with no newborns.
  bp.initial_individual_count = {0.0, 8.0, 0.0, 4.0};
  bp.n_demes = 1;
  bp.stochastic = stochastic;
  return bp;
}

inline EcologyParams tiny_ecology() {
  EcologyParams eco = default_one_deme_ecology(2);
  eco.carrying_capacity = {100.0};
  eco.eggs_per_female = {2.0};
  eco.sex_ratio = {0.5};
  // One rate per sex and age (2 × 2), each 1/2.
  eco.survival_rates.assign(4, 0.5);
  eco.mating_rates.assign(4, 1.0);
  eco.reproduction_rates = {0.0, 1.0};
  eco.fertility = {0.0, 1.0};
  eco.competition_weights = {1.0, 1.0};
  return eco;
}

inline GeneticsTensors tiny_genetics() {
  GeneticsTensors gen;
  gen.viability_fitness.assign(4, 1.0);
  gen.fecundity_fitness.assign(2, 1.0);
  gen.sexual_selection_fitness = {1.0};
  gen.zygote_viability_fitness.assign(2, 1.0);
  // With one ztype, the only pair always yields the only offspring class.
  gen.offspring_tensor = {1.0};
  gen.meiosis_map.assign(2, 1.0);
  gen.female_ztype_compatibility = {1.0};
  gen.male_ztype_compatibility = {1.0};
  return gen;
}

inline AgeStructuredSession tiny_session(bool stochastic = false) {
  Result<AgeStructuredSession> s =
      make_age_structured_session(tiny_blueprint(stochastic), tiny_ecology(), tiny_genetics(), 3);
  // Fatal gtest assertions can only be used in functions returning void. ADD_FAILURE records the
  // error and lets the function go on to return.
  if (!s.ok()) ADD_FAILURE() << s.error().message;
  return std::move(s).value();
}

// Non-finite values used to feed invalid inputs into validation tests.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Evaluates expr once. ASSERT_FALSE ends the test before error() is read if the call succeeded.
// KIND is pasted after ErrorKind::, so callers pass a bare name, as in EXPECT_ERROR(f(), Value,
// "msg"). The do/while(0) makes the macro act as a single statement.
#define EXPECT_ERROR(expr, KIND, MESSAGE)                 \
  do {                                                    \
    auto vessa_status_ = (expr);                          \
    ASSERT_FALSE(vessa_status_.ok());                     \
    EXPECT_EQ(vessa_status_.error().kind, ErrorKind::KIND); \
    EXPECT_EQ(vessa_status_.error().message, MESSAGE);    \
  } while (0)

}  // namespace vessa::testing

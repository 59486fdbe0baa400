// The tiny age-structured model shared by the tick, session and run tests:
// A = 2, Z = 1, adults at age 1, 8 adult females and 4 adult males; every rate
// and fitness 1, two eggs per female, an even sex ratio, growth mode 0, and
// every class surviving with probability 1/2.
#pragma once

#include <gtest/gtest.h>

#include "model/blueprint.h"
#include "model/ecology.h"
#include "sessions/age_structured.h"

namespace vessa::testing {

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
  gen.offspring_tensor = {1.0};
  gen.meiosis_map.assign(2, 1.0);
  gen.female_ztype_compatibility = {1.0};
  gen.male_ztype_compatibility = {1.0};
  return gen;
}

inline AgeStructuredSession tiny_session(bool stochastic = false) {
  Result<AgeStructuredSession> s =
      make_age_structured_session(tiny_blueprint(stochastic), tiny_ecology(), tiny_genetics(), 3);
  if (!s.ok()) ADD_FAILURE() << s.error().message;
  return std::move(s).value();
}

}  // namespace vessa::testing

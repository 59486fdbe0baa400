// The tiny discrete-generation model the stage, tick and Wright-Fisher tests
// build on.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/discrete_generation.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "lifecycle/discrete_generation_tick.h"
#include "lifecycle/wright_fisher.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa::testing {

// `set_mode` maps these to the blueprint: Expected clears `stochastic`, Integer sets it alone,
// Continuous also sets `continuous_sampling`.
enum class DiscreteMode { Expected, Integer, Continuous };

// One deme of the two-age model with neutral parameters: every fitness and
// rate 1, two eggs per female, an even sex ratio, growth mode 0, offspring
// of a pair all of the mother's genotype.
struct DiscreteModel {
  std::size_t Z = 0;
  Blueprint bp;
  EcologyParams eco;
  GeneticsTensors gen;
  std::vector<double> ind;
  DiscreteScratch work;

  // Every tensor is sized from Z, so the model is only consistent for the n_ztypes it was built
  // with.
  explicit DiscreteModel(std::size_t n_ztypes, DiscreteMode mode = DiscreteMode::Expected)
      : Z(n_ztypes) {
    bp.n_sexes = 2;
    bp.n_ages = 2;
    bp.n_ztypes = static_cast<std::int64_t>(Z);
    bp.new_adult_age = 1;
    bp.adult_ages = {1};
    set_mode(mode);
    bp.female_only_by_sex_chrom.assign(Z, 0);
    bp.male_only_by_sex_chrom.assign(Z, 0);
    bp.n_demes = 1;
    bp.discrete_generation = true;
    bp.extreme_speed_mode = 3;

    eco = default_one_deme_ecology(2);
    eco.carrying_capacity = {100.0};
    eco.eggs_per_female = {2.0};
    eco.sex_ratio = {0.5};
    // Four entries cover two sexes by two ages.
    eco.survival_rates.assign(4, 1.0);
    eco.mating_rates.assign(4, 1.0);
    eco.reproduction_rates = {1.0, 1.0};
    eco.fertility = {1.0, 1.0};
    eco.competition_weights = {1.0, 1.0};

    // 4 * Z matches the two-sex, two-age, Z-ztype layout of `ind`; the factors of 2 * Z cover one
    // dimension of two by Z.
    gen.viability_fitness.assign(4 * Z, 1.0);
    gen.fecundity_fitness.assign(2 * Z, 1.0);
    gen.sexual_selection_fitness.assign(Z * Z, 1.0);
    gen.zygote_viability_fitness.assign(2 * Z, 1.0);
    std::vector<double> offspring(Z * Z * Z, 0.0);
    for (std::size_t f = 0; f < Z; ++f)
      for (std::size_t m = 0; m < Z; ++m) offspring[(f * Z + m) * Z + f] = 1.0;
    gen.offspring_tensor = std::move(offspring);
    gen.meiosis_map.assign(2 * Z, 1.0);
    gen.female_ztype_compatibility.assign(Z, 1.0);
    gen.male_ztype_compatibility.assign(Z, 1.0);

    // All counts start at zero; tests fill them through F and M.
    ind.assign(4 * Z, 0.0);
  }

  void set_mode(DiscreteMode mode) {
    bp.stochastic = mode != DiscreteMode::Expected;
    bp.continuous_sampling = mode == DiscreteMode::Continuous;
  }

  double& F(std::size_t a, std::size_t z) { return ind[a * Z + z]; }
  // The male block starts after the 2 * Z female entries: with Z = 3, M(1, 2) is ind[6 + 3 + 2] =
  // ind[11].
  double& M(std::size_t a, std::size_t z) { return ind[2 * Z + a * Z + z]; }

  // Deme index 0 is the only deme the one-deme ecology has.
  DemeParamsView view() const { return {&eco, &gen, 0}; }
  void reproduce(RngStream& rng) { discrete_reproduction(rng, bp, eco, gen, 0, ind, work); }
  Status survive(RngStream& rng) {
    return discrete_survival(rng, bp, eco, gen.viability_fitness, 0, ind, work.survival);
  }
  Result<std::int32_t> tick(RngStream& rng, const HookProgram& program, EcoContext* context) {
    // The scalar scratch is reread from the ecology on each call, so edits to `eco` between ticks
    // take effect.
    ScalarScratch scratch = read_scalar_scratch(eco, 0);
    const DemeCall call{.program = program,
                        .rng = rng,
                        .individual_count = ind,
                        .sperm_storage = {},
                        .n_ages = 2,
                        .n_ztypes = Z,
                        .mode = sampling_mode(bp),
                        .tick = 4,
                        .deme = 0,
                        .scratch = scratch.span(),
                        .context = context};
    // The call always runs at tick 4 for deme 0, and no sperm storage is passed.
    return discrete_tick(call, bp, view(), work);
  }
  Status wright_fisher(RngStream& rng) {
    WrightFisherScratch scratch;
    // A fresh scratch per call, so no state carries over between Wright-Fisher steps.
    return fused_wright_fisher_step(rng, bp, view(), ind, 4, scratch);
  }
};

}  // namespace vessa::testing

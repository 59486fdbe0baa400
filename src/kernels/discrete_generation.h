// Lifecycle kernel of the discrete-generation model for one deme.
//
// The model has exactly two age classes: age 0 holds the newborns of the
// current generation, age 1 the adults that breed. Generations do not
// overlap: the adults reproduce, the newborns are regulated and survive, and
// at aging the newborns replace the adults, who die. There is no sperm
// storage; every adult female mates anew in each generation.
//
// The tick that runs these stages between the hook events is
// lifecycle/discrete_generation_tick.h.
//
// State layout (Z genotypes), flat and row-major, 4 x Z values:
//   [0, Z)   female newborns   F[0][z]
//   [Z, 2Z)  adult females     F[1][z]
//   [2Z, 3Z) male newborns     M[0][z]
//   [3Z, 4Z) adult males       M[1][z]
//
// Reproduction shares the age-structured kernel's mate choice, offspring
// genotype split, sex split and zygote viability; its egg step is its own
// (no fertility factor, eggs per female as stored, and the stochastic modes
// never let a class lay a negative number of eggs). Loops run in ascending
// index order, which fixes the sequence of random draws.
//
// Broken caller limits (state or parameter blocks shorter than the blueprint
// says) are internal invariant failures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "kernels/age_structured.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {

// The model's two age classes: newborns (0) and breeding adults (1).
inline constexpr std::uint64_t kDiscreteAges = 2;

// ValueError "discrete blueprint must have n_ages == 2, got {}" unless the
// blueprint has exactly two age classes.
Status check_discrete_blueprint(const Blueprint& blueprint);

// Working space of one deme's discrete tick; holds nothing between calls but
// caches that no result depends on (the equilibrium calibration of
// `survival`, which answers for any deme, and the binomial set-ups).
struct DiscreteScratch {
  ReproductionScratch reproduction;  // avail, mate choice, eggs, offspring rows
  std::vector<double> matings;       // Mt, female genotype x male genotype
  SurvivalScratch survival;          // the age-0 regulation vectors
  BinomialCache binomial_cache;      // bound to the deme's stream for a tick

  void prepare(std::size_t n_ztypes);
};

// The reproduction of one generation, in place. Without adult females or
// available males (or with Z = 0) nothing changes; otherwise the newborns of
// this generation replace age class 0 of both sexes (zero when no egg was
// laid). Never fails on inputs within its limits; a pair's egg number that
// overflows to infinity ends the call before the newborns are placed, with
// `scratch.reproduction.eggs_not_finite` set.
void discrete_reproduction(RngStream& rng, const Blueprint& blueprint,
                           const EcologyParams& ecology, const GeneticsTensors& genetics,
                           std::uint64_t deme, std::span<double> individual_count,
                           DiscreteScratch& scratch);

// The survival stage, on age class 0 only: the newborn total is scaled by the
// deme's growth mode and spread back over the 2Z newborn classes, then every
// newborn class survives with viability_fitness x survival_rates of age 0
// (unclamped). The adults are not touched. `viability_fitness` holds
// 2 x 2 x Z values. It reports an error only when the calibration of growth
// modes 2 to 4 refuses the blueprint, which construction rules out.
Status discrete_survival(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                         std::span<const double> viability_fitness, std::uint64_t deme,
                         std::span<double> individual_count, SurvivalScratch& scratch);
Status discrete_survival(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                         std::span<const double> viability_fitness, std::uint64_t deme,
                         std::span<double> individual_count);

// For each genotype in ascending order: the newborns become the adults and
// age class 0 is emptied; the previous adults are overwritten. Draws nothing.
void discrete_aging(std::uint64_t n_ztypes, std::span<double> individual_count);

}  // namespace vessa

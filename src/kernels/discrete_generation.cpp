/*
 * Runs one deme's discrete-generation lifecycle on a flat 4 x Z count vector. Reproduction reads
 * the adults of age 1 and overwrites age 0 with newborns, survival regulates and thins age 0 only,
 * and aging moves age 0 into age 1 and empties age 0. Reproduction keeps its matings and work
 * vectors in a DiscreteScratch that prepare resets on every call, and borrows the age-structured
 * kernel's mate choice, offspring split, sex split and viability steps. Each stage switches on the
 * blueprint's sampling mode (expected values, integer draws or continuous draws), and random draws
 * are taken in ascending genotype order.
 */
#include "kernels/discrete_generation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/format.h"
#include "kernels/equilibrium.h"
#include "kernels/stage_checks.h"

namespace vessa {
namespace {

using stage_checks::deme_block;
using stage_checks::require;
using stage_checks::require_length;
using stage_checks::scalar_entry;
using stage_checks::sum_of;

// Z, after checking that the counts hold 2 x 2 x Z values.
std::size_t discrete_ztypes(const Blueprint& bp, std::span<const double> individual_count) {
  require(bp.n_ztypes >= 0, "n_ztypes must be nonnegative");
  const std::uint64_t z = dim_count(bp.n_ztypes);
  // saturating_mul keeps 4 * Z from wrapping, so a huge Z cannot match a short span through
  // overflow.
  require(individual_count.size() == saturating_mul(4, z),
          "individual_count does not have 2 * 2 * n_ztypes values");
  return static_cast<std::size_t>(z);
}

// Negatives and -0.0 also become +0.0, so a stochastic egg count never goes below zero.
double at_least_zero(double x) { return x > 0.0 ? x : 0.0; }  // a NaN gives 0

}  // namespace

Status check_discrete_blueprint(const Blueprint& blueprint) {
  // Compared as int64, so any n_ages other than exactly 2, negatives included, is refused.
  if (blueprint.n_ages != static_cast<std::int64_t>(kDiscreteAges))
    return Error::value("discrete blueprint must have n_ages == 2, got " +
                        std::to_string(dim_count(blueprint.n_ages)));
  return {};
}

void DiscreteScratch::prepare(std::size_t n_ztypes) {
  reproduction.prepare(n_ztypes);
  // Zeroed on every call: female rows skipped in step 4 are never written, and only these zeros
  // keep them from laying eggs in step 5.
  matings.assign(n_ztypes * n_ztypes, 0.0);
}

// ---------------------------------------------------------------------------
// Reproduction

void discrete_reproduction(RngStream& rng, const Blueprint& blueprint,
                           const EcologyParams& ecology, const GeneticsTensors& genetics,
                           std::uint64_t deme, std::span<double> individual_count,
                           DiscreteScratch& scratch) {
  // Cleared first so that a flag from an earlier call does not survive any of the early returns
  // below.
  scratch.reproduction.eggs_not_finite = false;
  const std::size_t z = discrete_ztypes(blueprint, individual_count);
  // Returns before any pointer into the counts is formed; an empty vector leaves age 0 as it is.
  if (z == 0) return;
  double* const female_newborns = individual_count.data();
  const double* const adult_females = individual_count.data() + z;
  double* const male_newborns = individual_count.data() + 2 * z;
  const double* const adult_males = individual_count.data() + 3 * z;

  // The block holds the female ages followed by the male ages, so index 1 is the adult females and
  // kDiscreteAges + 1 is the adult males.
  const std::span<const double> mating =
      deme_block(ecology.mating_rates, deme, 2 * kDiscreteAges,
                 "mating_rates lacks the deme's block");

  // 1. Availability of the adult males (their rate enters unclamped).
  scratch.prepare(z);
  ReproductionScratch& work = scratch.reproduction;
  double* const avail = work.avail.data();
  const double male_rate = mating[kDiscreteAges + 1];
  // For example, 10 adult males of a genotype with a male rate of 0.5 give 5 available males.
  for (std::size_t m = 0; m < z; ++m) avail[m] = adult_males[m] * male_rate;

  // 2. Without adult females or available males nothing happens, and age
  //    class 0 keeps its counts. A NaN total is not zero and passes.
  if (sum_of(std::span<const double>(adult_females, z)) == 0.0) return;
  if (sum_of(work.avail) == 0.0) return;

  const SamplingMode mode = sampling_mode(blueprint);
  const std::uint64_t zz = saturating_mul(z, z);
  require_length(genetics.fecundity_fitness, 2 * z, "fecundity_fitness needs 2 * n_ztypes values");
  require_length(genetics.sexual_selection_fitness, zz,
                 "sexual_selection_fitness needs n_ztypes^2 values");
  require_length(genetics.offspring_tensor, saturating_mul(zz, z),
                 "offspring_tensor needs n_ztypes^3 values");
  require_length(genetics.zygote_viability_fitness, 2 * z,
                 "zygote_viability_fitness needs 2 * n_ztypes values");
  const double eggs_per_female =
      scalar_entry(ecology.eggs_per_female, deme, "eggs_per_female lacks the deme's entry");
  const double sex_ratio = scalar_entry(ecology.sex_ratio, deme, "sex_ratio lacks the deme's entry");
  const std::span<const double> reproduction = deme_block(
      ecology.reproduction_rates, deme, kDiscreteAges, "reproduction_rates lacks the deme's block");

  // 3. Mate choice, as in the age-structured model.
  build_mate_choice(genetics.sexual_selection_fitness, work.avail, work.mate_choice,
                    work.row_has_mate);
  const double* const choice = work.mate_choice.data();
  const std::uint8_t* const has_mate = work.row_has_mate.data();
  const std::span<double> draw = std::span<double>(work.draw).first(z);

  // 4. Matings of this generation's adult females, by the mate's genotype.
  double* const matings = scratch.matings.data();
  // Unlike the male rate above, the female mating rate goes through clamp_unit before it is used
  // as a probability.
  const double p = clamp_unit(mating[1]);
  for (std::size_t f = 0; f < z; ++f) {
    const double x = adult_females[f];
    // The test also skips NaN and negative counts; their matings row keeps the zeros written by
    // prepare.
    if (!(x > 0.0)) continue;
    double y;
    switch (mode) {
      case SamplingMode::Expected:
        y = x * p;
        break;
      case SamplingMode::Integer:
        y = sample_binomial(rng, round_and_saturate(x), p);
        break;
      default:
        y = continuous_binomial(rng, x, p);
        break;
    }
    // Mated counts at or below kZeroTolerance count as no matings and leave the row zero.
    if (y <= kZeroTolerance) continue;
    const std::span<const double> prow(choice + f * z, z);
    double* const row = matings + f * z;
    switch (mode) {
      case SamplingMode::Expected:
        // For example, y = 4 with choice row {0.25, 0.75} gives 1 and 3 matings.
        for (std::size_t m = 0; m < z; ++m) row[m] = prow[m] * y;
        break;
      case SamplingMode::Integer:
        // A row that rounds to under one mating, or a female genotype whose row_has_mate flag is
        // zero, stays zero without a draw.
        if (round_and_saturate(y) < 1 || has_mate[f] == 0) break;
        sample_multinomial(rng, round_and_saturate(y), prow, draw);
        for (std::size_t m = 0; m < z; ++m) row[m] = draw[m];
        break;
      default:
        // An all-zero row receives zeros without drawing.
        continuous_multinomial(rng, y, prow, draw);
        for (std::size_t m = 0; m < z; ++m) row[m] = draw[m];
        break;
    }
  }

  // 5. Eggs of every mated pair class, split over the child genotypes.
  const double rho = clamp_unit(reproduction[1]);
  const double* const fecundity_female = genetics.fecundity_fitness.data();
  const double* const fecundity_male = fecundity_female + z;
  // With fixed eggs the mean egg number is used as it is (rounded in integer mode) instead of a
  // Poisson draw.
  const bool fixed_eggs = blueprint.fixed_egg_count;
  const std::span<double> eggs_by_child = std::span<double>(work.eggs).first(z);
  // Each add call below accumulates one pair's eggs into eggs_by_child, which the sex split then
  // reads.
  const OffspringSplit offspring(genetics.offspring_tensor, z, mode, eggs_by_child, work.weights,
                                 draw, work.full_offspring_rows);
  bool overflowed = false;
  for (std::size_t f = 0; f < z; ++f) {
    // For example, female fecundity 0.8 and 50 eggs per female give 40. A male fecundity of 0.5
    // then gives b = 20 eggs per mating.
    const double ff = fecundity_female[f] * eggs_per_female;
    const double* const row = matings + f * z;
    for (std::size_t m = 0; m < z; ++m) {
      const double mt = row[m];
      if (!(mt > 0.0)) continue;
      const double b = fecundity_male[m] * ff;
      double eggs;
      switch (mode) {
        case SamplingMode::Expected:
          // With mt = 3, rho = 0.5 and b = 20 this gives 30 expected eggs.
          eggs = b * (mt * rho);
          break;
        case SamplingMode::Integer: {
          const double whole = std::round(mt);
          // Matings that round to zero are skipped entirely, so this pair consumes no draws.
          if (whole <= 0.0) continue;
          // Below kOneTolerance, the number of matings that reproduce is drawn binomially.
          // Otherwise all whole matings count, so whole 3 and b 20 give a mean of 60.
          eggs = rho < kOneTolerance
                     ? at_least_zero(b * sample_binomial(rng, round_and_saturate(mt), rho))
                     : at_least_zero(whole * b);
          // An infinite mean skips the Poisson draw and reaches the overflow check below.
          if (std::isinf(eggs)) break;
          eggs = fixed_eggs ? std::round(eggs) : sample_poisson(rng, eggs);
          break;
        }
        default: {
          if (rho < kOneTolerance) {
            // A rate at or below kZeroTolerance gives no eggs and takes no draw.
            eggs = rho <= kZeroTolerance ? 0.0
                                         : at_least_zero(b * continuous_binomial(rng, mt, rho));
          } else {
            // Continuous mode uses the unrounded matings, unlike the integer branch.
            eggs = at_least_zero(mt * b);
          }
          // An overflowed number of eggs cannot be drawn from.
          if (std::isinf(eggs)) break;
          if (!fixed_eggs) eggs = continuous_poisson(rng, eggs);
          break;
        }
      }
      // The overflowing pair is left out, but the loop goes on, so later pairs still consume their
      // draws.
      if (std::isinf(eggs)) {
        overflowed = true;
        continue;
      }
      offspring.add(rng, eggs, f, m);
    }
  }

  // As in the age-structured model, a pair's egg number that overflowed to
  // infinity is no count any more: the call ends before the newborns replace
  // age class 0 and the caller reports it.
  if (overflowed) {
    work.eggs_not_finite = true;
    return;
  }

  // 6-7. Sex of the newborns, then zygote viability; they replace age 0.
  const std::span<double> females(female_newborns, z);
  const std::span<double> males(male_newborns, z);
  // The split writes into the age-0 spans, so the previous newborn counts are overwritten rather
  // than added to.
  split_newborns_by_sex(rng, mode, blueprint, sex_ratio, genetics.female_ztype_compatibility,
                        genetics.male_ztype_compatibility, eggs_by_child, females, males);
  // Viability thins the newborns in place after the sex split, per sex and genotype.
  apply_zygote_viability(rng, mode, genetics.zygote_viability_fitness, females, males);
}

// ---------------------------------------------------------------------------
// Survival

namespace {

// The density factor of the newborn total n0 (unweighted, newborns only).
Result<double> newborn_density_factor(const Blueprint& blueprint, const EcologyParams& ecology,
                                      std::uint64_t deme, double n0,
                                      EquilibriumCache& equilibrium) {
  const std::int64_t mode =
      scalar_entry(ecology.growth_mode, deme, "growth_mode lacks the deme's entry");
  // Mode 0 applies no regulation, so the factor is 1 whatever n0 is.
  if (mode == 0) return 1.0;
  if (mode == 1) {
    const double k =
        scalar_entry(ecology.carrying_capacity, deme, "carrying_capacity lacks the deme's entry");
    // Mode 1 needs only the carrying capacity; the rate and survival arguments are fixed at 1.
    return growth_mode_factor(1, n0, k, 1.0, 1.0).value();
  }
  // The remaining modes read the equilibrium calibration through the cache, and an error from it
  // is returned to the caller.
  VESSA_ASSIGN(const EquilibriumMetrics metrics, equilibrium.deme_metrics(blueprint, ecology, deme));
  const double r = scalar_entry(ecology.low_density_growth_rate, deme,
                                "low_density_growth_rate lacks the deme's entry");
  Result<double> g = growth_mode_factor(mode, n0, metrics.expected_competition_strength, r,
                                        metrics.expected_survival_rate);
  return g.ok() ? g.value() : 1.0;  // an unknown mode regulates nothing
}

}  // namespace

Status discrete_survival(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                         std::span<const double> viability_fitness, std::uint64_t deme,
                         std::span<double> individual_count, SurvivalScratch& scratch) {
  const std::size_t z = discrete_ztypes(blueprint, individual_count);
  if (z == 0) return {};
  const SamplingMode mode = sampling_mode(blueprint);
  require(viability_fitness.size() == individual_count.size(),
          "viability_fitness needs 2 * 2 * n_ztypes values");
  const std::span<const double> survival = deme_block(
      ecology.survival_rates, deme, 2 * kDiscreteAges, "survival_rates lacks the deme's block");
  double* const females = individual_count.data();
  double* const males = individual_count.data() + 2 * z;

  // 1-2. The competing count is the newborn total, each genotype's pair of
  //      sexes added first.
  double n0 = 0.0;
  // Each genotype's two sexes are added before the running total, which fixes the rounding order.
  // Females {2, 3} and males {1, 4} give (2 + 1) + (3 + 4) = 10.
  for (std::size_t i = 0; i < z; ++i) n0 = n0 + (females[i] + males[i]);
  VESSA_ASSIGN(double g, newborn_density_factor(blueprint, ecology, deme, n0, scratch.equilibrium));

  // 3. Regulation of the newborn total, spread back over the 2Z classes.
  scratch.prepare(z);
  // v holds the 2Z newborn classes, females first, rounded in integer mode; the factor g above was
  // computed from the unrounded n0.
  double* const v = scratch.age0.data();
  const bool integer = mode == SamplingMode::Integer;
  for (std::size_t i = 0; i < z; ++i) {
    v[i] = integer ? std::round(females[i]) : females[i];
    v[z + i] = integer ? std::round(males[i]) : males[i];
  }
  const std::span<const double> all(v, 2 * z);
  const double total = sum_of(all);
  // As in the age-structured stage: a factor that is not finite, or that
  // makes the regulated total overflow, would put inf or NaN into the counts;
  // it leaves the total as it is.
  if (!std::isfinite(g) || !std::isfinite(g * total)) g = 1.0;
  double x = g * total;
  // In integer mode the target total is rounded, so a target below one half empties age 0 in the
  // branch below.
  if (integer) x = std::round(x);
  if (total <= 0.0 || x <= 0.0) {
    std::fill(females, females + z, 0.0);
    std::fill(males, males + z, 0.0);
  } else if (mode == SamplingMode::Expected) {
    // For example, total 10 and g = 0.5 give x = 5, so every class is halved.
    const double scale = x / total;
    for (std::size_t i = 0; i < z; ++i) {
      females[i] = v[i] * scale;
      males[i] = v[z + i] * scale;
    }
  } else {
    double* const q = scratch.share.data();
    // Each class's share of the total. Integer mode then draws exactly round(x) newborns over the
    // 2Z classes.
    for (std::size_t i = 0; i < 2 * z; ++i) q[i] = v[i] / total;
    const std::span<const double> shares(q, 2 * z);
    const std::span<double> out(scratch.draw.data(), 2 * z);
    if (integer) {
      sample_multinomial(rng, round_and_saturate(x), shares, out);
    } else {
      continuous_multinomial(rng, x, shares, out);
    }
    for (std::size_t i = 0; i < z; ++i) {
      females[i] = out[i];
      males[i] = out[z + i];
    }
  }

  // 4. Newborn survival with the unclamped products of age 0.
  const double* const viability_female = viability_fitness.data();           // [0][0][z]
  const double* const viability_male = viability_fitness.data() + 2 * z;     // [1][0][z]
  // Age 0 of the female block sits at index 0, and age 0 of the male block at kDiscreteAges.
  const double rate_female = survival[0];
  const double rate_male = survival[kDiscreteAges];
  for (std::size_t i = 0; i < z; ++i) {
    // Viability 0.9 with survival rate 0.5 gives pf = 0.45.
    const double pf = viability_female[i] * rate_female;
    const double pm = viability_male[i] * rate_male;
    switch (mode) {
      case SamplingMode::Expected:
        females[i] = females[i] * pf;
        males[i] = males[i] * pm;
        break;
      case SamplingMode::Integer:
        females[i] = sample_binomial(rng, round_and_saturate(females[i]), pf);
        males[i] = sample_binomial(rng, round_and_saturate(males[i]), pm);
        break;
      case SamplingMode::Continuous:
        females[i] = continuous_binomial(rng, females[i], pf);
        males[i] = continuous_binomial(rng, males[i], pm);
        break;
    }
  }
  return {};
}

Status discrete_survival(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                         std::span<const double> viability_fitness, std::uint64_t deme,
                         std::span<double> individual_count) {
  // A fresh scratch per call starts with an empty equilibrium cache, so every call with growth
  // mode 2 or higher recomputes the calibration.
  SurvivalScratch scratch;
  return discrete_survival(rng, blueprint, ecology, viability_fitness, deme, individual_count,
                           scratch);
}

// ---------------------------------------------------------------------------
// Aging

void discrete_aging(std::uint64_t n_ztypes, std::span<double> individual_count) {
  // Checks the length directly, since this stage has no blueprint to read Z from.
  require(individual_count.size() == saturating_mul(4, n_ztypes),
          "individual_count does not have 2 * 2 * n_ztypes values");
  const auto z = static_cast<std::size_t>(n_ztypes);
  double* const counts = individual_count.data();
  for (std::size_t i = 0; i < z; ++i) {
    // With Z = 2, for instance, counts[2] takes counts[0] and counts[0] becomes 0; the old adults
    // are overwritten, not added to.
    counts[z + i] = counts[i];
    counts[i] = 0.0;
    counts[3 * z + i] = counts[2 * z + i];
    counts[2 * z + i] = 0.0;
  }
}

}  // namespace vessa

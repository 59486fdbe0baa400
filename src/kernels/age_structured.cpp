#include "kernels/age_structured.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "kernels/equilibrium.h"
#include "kernels/stage_checks.h"
#include "kernels/stage_vector.h"
#include "common/format.h"

namespace vessa {

namespace {

using stage_checks::deme_block;
using stage_checks::require;
using stage_checks::require_length;
using stage_checks::scalar_entry;
using stage_checks::sum_of;

// ---------------------------------------------------------------------------
// Limits of the stages (see stage_checks.h)

struct StageDims {
  std::size_t n_ages = 0;
  std::size_t n_ztypes = 0;
};

StageDims stage_dims(const Blueprint& bp, std::span<const double> individual_count,
                     std::span<const double> sperm_storage) {
  require(bp.n_ages >= 0 && bp.n_ztypes >= 0, "stage dimensions must be nonnegative");
  StageDims d{static_cast<std::size_t>(bp.n_ages), static_cast<std::size_t>(bp.n_ztypes)};
  require(individual_count.size() == saturating_mul(2, d.n_ages, d.n_ztypes),
          "individual_count does not have 2 * n_ages * n_ztypes values");
  require(sperm_storage.size() == saturating_mul(d.n_ages, d.n_ztypes, d.n_ztypes),
          "sperm_storage does not have n_ages * n_ztypes * n_ztypes values");
  return d;
}

// The left-to-right sum of each of `rows` rows of `z` values, four rows at a
// time: each sum is the one sum_of gives, the four chains only overlap.
void sum_rows(const double* block, std::size_t rows, std::size_t z, double* out) {
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const double* const a = block + r * z;
    const double* const b = a + z;
    const double* const c = b + z;
    const double* const d = c + z;
    double ta = 0.0, tb = 0.0, tc = 0.0, td = 0.0;
    for (std::size_t m = 0; m < z; ++m) {
      ta = ta + a[m];
      tb = tb + b[m];
      tc = tc + c[m];
      td = td + d[m];
    }
    out[r] = ta;
    out[r + 1] = tb;
    out[r + 2] = tc;
    out[r + 3] = td;
  }
  for (; r < rows; ++r) out[r] = sum_of(std::span<const double>(block + r * z, z));
}

// The whole number of individuals that a draw may take from a count x: the
// rounded count, one less when rounding went up by more than the zero
// tolerance. On whole counts this is the rounded count itself; on a count
// such as 2.6 (left by expected-mode ticks before a switch to integer draws)
// it keeps the draw from taking more than the class holds, so that stored
// sperm never ends up exceeding the females that carry it.
std::int64_t whole_count_within(double x) {
  std::int64_t k = round_and_saturate(x);
  if (static_cast<double>(k) - x > kZeroTolerance) --k;
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameter view

DemeParamsView stage_ecology_view(const EcoContext* context, const DemeParamsView& view) {
  if (context != nullptr) {
    return DemeParamsView{context->ecology, &context->genetics_in_force(), context->deme};
  }
  if (view.ecology == nullptr) {
    invariant_failure("hook-free spatial ticks carry their ecology columns");
  }
  return view;
}

// ---------------------------------------------------------------------------
// Scratch

void SurvivalScratch::prepare(std::size_t n_ztypes) {
  row_sums.resize(n_ztypes);
  age0.resize(2 * n_ztypes);
  share.resize(2 * n_ztypes);
  draw.resize(2 * n_ztypes);
}

// ---------------------------------------------------------------------------
// Shared reproduction steps

void build_mate_choice(std::span<const double> sexual_selection_fitness,
                       std::span<const double> avail, std::span<double> mate_choice,
                       std::span<std::uint8_t> row_has_mate) {
  const std::size_t z = avail.size();
  require(sexual_selection_fitness.size() >= z * z && mate_choice.size() >= z * z &&
              row_has_mate.size() >= z,
          "mate choice work space is shorter than n_ztypes * n_ztypes");
  for (std::size_t f = 0; f < z; ++f) {
    const double* weight = sexual_selection_fitness.data() + f * z;
    double* row = mate_choice.data() + f * z;
    double total = 0.0;
    for (std::size_t m = 0; m < z; ++m) {
      row[m] = weight[m] * avail[m];
      total = total + row[m];
    }
    if (std::isfinite(total) && total > kZeroTolerance) {
      for (std::size_t m = 0; m < z; ++m) row[m] = row[m] / total;
      row_has_mate[f] = 1;
    } else {
      std::fill(row, row + z, 0.0);
      row_has_mate[f] = 0;
    }
  }
}

namespace {

// The stochastic split of `eggs` (> 1e-10) over one whole offspring row:
// thinning to the viable share, then the multinomial over the normalised
// row, added to the accumulator.
void split_eggs_over_row(RngStream& rng, SamplingMode mode, double eggs, const double* o,
                         std::size_t z, double row_sum, double reciprocal, double* weights,
                         std::span<double> out, double* x) {
  if (row_sum <= kZeroTolerance) return;
  double e = eggs;
  if (row_sum < kOneTolerance) {
    // Only the viable share of the eggs is split over the genotypes.
    e = mode == SamplingMode::Integer ? sample_binomial(rng, round_and_saturate(e), row_sum)
                                  : continuous_binomial(rng, e, row_sum);
    if (e <= kZeroTolerance) return;
  }
  for (std::size_t c = 0; c < z; ++c) weights[c] = o[c] * reciprocal;
  const std::span<const double> w(weights, z);
  if (mode == SamplingMode::Integer) {
    sample_multinomial(rng, round_and_saturate(e), w, out);
  } else {
    continuous_multinomial(rng, e, w, out);
  }
  for (std::size_t c = 0; c < z; ++c) x[c] = x[c] + out[c];
}

}  // namespace

OffspringSplit::OffspringSplit(const OffspringTensor& tensor, std::size_t n_ztypes,
                               SamplingMode mode, std::span<double> accumulator,
                               std::span<double> weights, std::span<double> draw, bool full_rows)
    : tensor_(&tensor),
      rows_(&tensor.rows()),
      z_(n_ztypes),
      mode_(mode),
      x_(accumulator.data()),
      weights_(weights.first(std::min(weights.size(), n_ztypes))),
      draw_(draw.first(std::min(draw.size(), n_ztypes))) {
  require(tensor.size() == saturating_mul(n_ztypes, n_ztypes, n_ztypes),
          "offspring_tensor needs n_ztypes^3 values");
  require(accumulator.size() >= n_ztypes && weights.size() >= n_ztypes &&
              draw.size() >= n_ztypes,
          "offspring work space is shorter than n_ztypes");
  sparse_ = !full_rows && rows_->indexed && rows_->n_ztypes == n_ztypes;
  by_age_ = sparse_ && mode == SamplingMode::Expected && rows_->all_finite;
}

void OffspringSplit::pair_out_of_range() {
  invariant_failure("offspring row lies outside the offspring tensor");
}

// The split over the entries the row holds. The skipped cells have weight
// zero: they draw nothing, leave the multinomial's remaining mass as it is
// and receive zero, so the words and the counts are those of the whole row.
// The eggs are finite.
void OffspringSplit::add_entries(RngStream& rng, double eggs, std::size_t pair) const {
  const double row_sum = rows_->row_sum[pair];
  if (row_sum <= kZeroTolerance) return;
  double e = eggs;
  if (row_sum < kOneTolerance) {
    e = mode_ == SamplingMode::Integer ? sample_binomial(rng, round_and_saturate(e), row_sum)
                                       : continuous_binomial(rng, e, row_sum);
    if (e <= kZeroTolerance) return;
  }
  if (mode_ == SamplingMode::Integer) {
    sample_multinomial_add_sparse(rng, round_and_saturate(e), rows_->children(pair),
                                  rows_->weights(pair), z_, x_);
  } else {
    continuous_multinomial_add_sparse(rng, e, rows_->children(pair), rows_->weights(pair), z_,
                                      draw_, x_);
  }
}

void OffspringSplit::add_full_row(RngStream& rng, double eggs, std::size_t pair) const {
  const double* const o = tensor_->data() + pair * z_;
  if (mode_ == SamplingMode::Expected) {
    for (std::size_t c = 0; c < z_; ++c) x_[c] = x_[c] + o[c] * eggs;
    return;
  }
  const double row_sum = sum_of(std::span<const double>(o, z_));
  split_eggs_over_row(rng, mode_, eggs, o, z_, row_sum, 1.0 / row_sum, weights_.data(), draw_,
                      x_);
}

void OffspringSplit::add_age_expected(std::span<const double> pair_eggs,
                                      std::uint64_t laid_entries,
                                      std::span<std::uint32_t> laid) const {
  add_age_expected(pair_eggs, laid_entries, laid, child_lanes_of(*rows_));
}

void OffspringSplit::add_age_expected(std::span<const double> pair_eggs,
                                      std::uint64_t laid_entries, std::span<std::uint32_t> laid,
                                      const ChildLaneView& lanes) const {
  const std::size_t pairs = z_ * z_;
  if (!by_age_ || pair_eggs.size() < pairs || laid.size() < pairs) pair_out_of_range();
  const double* const eggs = pair_eggs.data();
  // Below 1/kLaneCost of the lanes' entries, the laid pairs' own entries
  // walked pair by pair cost less than every lane.
  if (laid_entries * kLaneCost >= lanes.entries) {
    add_by_child_lanes(lanes, eggs, x_);
    return;
  }
  std::uint32_t* const list = laid.data();
  std::size_t n = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    list[n] = static_cast<std::uint32_t>(p);
    n += eggs[p] > 0.0 ? 1 : 0;
  }
  const std::size_t* const start = rows_->start.data();
  const std::uint32_t* const child = rows_->child.data();
  const double* const value = rows_->value.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = list[i];
    const double e = eggs[p];
    const std::size_t end = start[p + 1];
    for (std::size_t k = start[p]; k < end; ++k) x_[child[k]] = x_[child[k]] + value[k] * e;
  }
}

std::optional<ExpectedOffspringPlan::Why> LiveLaneCache::skip_look(std::size_t n_ztypes) {
  if (n_ztypes * n_ztypes < kMinPairs) return ExpectedOffspringPlan::Why::SmallTensor;
  if (unlooked_calls > 0) {
    --unlooked_calls;
    return ExpectedOffspringPlan::Why::LookSkipped;
  }
  return std::nullopt;
}

ExpectedOffspringPlan LiveLaneCache::lanes_for(const OffspringRowIndex& rows,
                                               const std::uint64_t* mother_bits,
                                               const std::uint64_t* father_bits) {
  using Why = ExpectedOffspringPlan::Why;
  const std::size_t z = rows.n_ztypes;
  reserve(rows);
  const LayingCounts laying = take_laying(z, mother_bits, father_bits);
  if (laying.mothers * laying.fathers * kMostPairsDenominator > z * z * kMostPairsNumerator) {
    unlooked_calls = kUnlookedCalls;
    return ExpectedOffspringPlan{Why::MostLay, child_lanes_of(rows)};
  }
  const ChildLaneTable* const lanes = lookup_laying(rows);
  if (lanes == nullptr) return ExpectedOffspringPlan{Why::NewSet, child_lanes_of(rows)};
  return ExpectedOffspringPlan{Why::FewLay, lanes->view()};
}

void LiveLaneCache::reserve(const OffspringRowIndex& rows) {
  const std::size_t z = rows.n_ztypes;
  if (mothers.capacity() >= z && table.pair.capacity() >= 4 * rows.child.size()) return;
  mothers.reserve(z);
  fathers.reserve(z);
  asked_mothers.reserve(z);
  asked_fathers.reserve(z);
  table.reserve(rows);
}

const ChildLaneTable* LiveLaneCache::lookup(const OffspringRowIndex& rows,
                                            const std::uint64_t* mother_bits,
                                            const std::uint64_t* father_bits) {
  take_laying(rows.n_ztypes, mother_bits, father_bits);
  return lookup_laying(rows);
}

LiveLaneCache::LayingCounts LiveLaneCache::take_laying(std::size_t n_ztypes,
                                                       const std::uint64_t* mother_bits,
                                                       const std::uint64_t* father_bits) {
  laying_mothers.resize(n_ztypes);
  laying_fathers.resize(n_ztypes);
  LayingCounts n;
  for (std::size_t g = 0; g < n_ztypes; ++g) {
    laying_mothers[g] = mother_bits[g] != 0 ? 1 : 0;
    laying_fathers[g] = father_bits[g] != 0 ? 1 : 0;
    n.mothers += laying_mothers[g];
    n.fathers += laying_fathers[g];
  }
  return n;
}

const ChildLaneTable* LiveLaneCache::lookup_laying(const OffspringRowIndex& rows) {
  if (rows.serial == 0) return nullptr;
  if (serial == rows.serial && mothers == laying_mothers && fathers == laying_fathers) {
    return &table;
  }
  if (asked_serial == rows.serial && asked_mothers == laying_mothers &&
      asked_fathers == laying_fathers) {
    table.build(rows, laying_mothers.data(), laying_fathers.data());
    serial = rows.serial;
    mothers = laying_mothers;
    fathers = laying_fathers;
    return &table;
  }
  asked_serial = rows.serial;
  asked_mothers = laying_mothers;
  asked_fathers = laying_fathers;
  return nullptr;
}

void add_offspring_genotypes(RngStream& rng, SamplingMode mode, double eggs,
                             const OffspringTensor& offspring, std::size_t mother,
                             std::size_t father, std::span<double> weights,
                             std::span<double> draw, std::span<double> accumulator,
                             bool full_rows) {
  const OffspringSplit split(offspring, accumulator.size(), mode, accumulator, weights, draw,
                             full_rows);
  split.add(rng, eggs, mother, father);
}

void split_newborns_by_sex(RngStream& rng, SamplingMode mode, const Blueprint& blueprint,
                           double sex_ratio, std::span<const double> female_ztype_compatibility,
                           std::span<const double> male_ztype_compatibility,
                           std::span<const double> newborns, std::span<double> females,
                           std::span<double> males) {
  const std::size_t z = newborns.size();
  require(females.size() >= z && males.size() >= z, "newborn outputs are shorter than n_ztypes");
  const bool by_chromosomes = blueprint.has_sex_chromosomes;
  if (by_chromosomes) {
    require(female_ztype_compatibility.size() >= z && male_ztype_compatibility.size() >= z &&
                blueprint.female_only_by_sex_chrom.size() >= z &&
                blueprint.male_only_by_sex_chrom.size() >= z,
            "sex masks or compatibilities are shorter than n_ztypes");
  }
  std::fill(females.begin(), females.begin() + static_cast<std::ptrdiff_t>(z), 0.0);
  std::fill(males.begin(), males.begin() + static_cast<std::ptrdiff_t>(z), 0.0);
  if (!(sum_of(newborns) > kZeroTolerance)) return;
  const double sigma = clamp_unit(sex_ratio);
  for (std::size_t c = 0; c < z; ++c) {
    const double x = newborns[c];
    if (!(x > kZeroTolerance)) continue;
    double h = sigma;
    if (by_chromosomes) {
      if (blueprint.female_only_by_sex_chrom[c] != 0) {
        h = 1.0;
      } else if (blueprint.male_only_by_sex_chrom[c] != 0) {
        h = 0.0;
      } else {
        const double fc = female_ztype_compatibility[c];
        const double mc = male_ztype_compatibility[c];
        const double both = mc + fc;
        h = both > kZeroTolerance ? clamp_unit(fc / both) : 0.5;
      }
    }
    double born_female;
    switch (mode) {
      case SamplingMode::Expected:
        born_female = h * x;
        break;
      case SamplingMode::Integer:
        born_female = sample_binomial(rng, round_and_saturate(x), h);
        break;
      default:
        born_female = continuous_binomial(rng, x, h);
        break;
    }
    females[c] = born_female;
    males[c] = x - born_female;
  }
}

void apply_zygote_viability(RngStream& rng, SamplingMode mode,
                            std::span<const double> zygote_viability_fitness,
                            std::span<double> females, std::span<double> males) {
  const std::size_t z = females.size();
  require(males.size() == z && zygote_viability_fitness.size() >= 2 * z,
          "zygote viability needs 2 * n_ztypes factors");
  const double* vf = zygote_viability_fitness.data();
  const double* vm = vf + z;
  switch (mode) {
    case SamplingMode::Expected:
      for (std::size_t c = 0; c < z; ++c) {
        females[c] = females[c] * vf[c];
        males[c] = males[c] * vm[c];
      }
      return;
    case SamplingMode::Integer:
      for (std::size_t c = 0; c < z; ++c) {
        females[c] = sample_binomial(rng, round_and_saturate(females[c]), vf[c]);
        males[c] = sample_binomial(rng, round_and_saturate(males[c]), vm[c]);
      }
      return;
    case SamplingMode::Continuous:
      for (std::size_t c = 0; c < z; ++c) {
        females[c] = females[c] > 0.0 ? continuous_binomial(rng, females[c], vf[c]) : 0.0;
        males[c] = males[c] > 0.0 ? continuous_binomial(rng, males[c], vm[c]) : 0.0;
      }
      return;
  }
}

// ---------------------------------------------------------------------------
// Reproduction

namespace {

// The age classes of a blueprint's adult ages, in their order, written into
// `classes`: an entry that lies outside the n_ages classes is left out. The
// one filter of the adult ages; every step walks its result.
std::span<const std::size_t> adult_age_classes(const std::vector<std::int64_t>& adult_ages,
                                               std::size_t n_ages,
                                               std::vector<std::size_t>& classes) {
  classes.resize(adult_ages.size());
  std::size_t n = 0;
  for (const std::int64_t age : adult_ages) {
    classes[n] = static_cast<std::size_t>(age);
    n += age >= 0 && static_cast<std::uint64_t>(age) < n_ages ? 1 : 0;
  }
  return {classes.data(), n};
}

// The stochastic modes, step 4: the matings and sperm displacement of the Z
// female classes of one age, whose expected-mode form is `expected_matings`.
// Class f has females[f] females, its stored sperm row S[f] (Z values of
// `sperm`) and that row's sum stored[f], taken before any class mated. Its
// virgins mate with probability p and each stored load is displaced with
// probability r; the new matings are split over row f of the mate choice
// (drawn into `draw`) and added to S[f].
[[gnu::always_inline]] inline void sample_matings(RngStream& rng, SamplingMode mode,
                                                  const double* females, const double* stored,
                                                  const double* choice,
                                                  const std::uint8_t* has_mate, std::size_t z,
                                                  double p, double r, std::span<double> draw,
                                                  double* sperm) {
  for (std::size_t f = 0; f < z; ++f) {
    const double n = females[f];
    double* const row = sperm + f * z;
    const double s = stored[f];
    const double diff = n - s;
    const double virgins = diff > 0.0 ? diff : 0.0;  // a NaN difference gives 0
    const double* const prow = choice + f * z;
    double matings;
    switch (mode) {
      case SamplingMode::Integer: {
        const double mv = sample_binomial(rng, whole_count_within(virgins), p);
        double displaced = 0.0;
        if (r > kZeroTolerance && s > kZeroTolerance) {
          // r is the same for every load: whether a load's displacement is
          // all of it (no draw) or a draw is decided once for the row.
          if (r >= 1.0) {
            for (std::size_t m = 0; m < z; ++m) {
              if (!(row[m] > kZeroTolerance)) continue;
              const std::int64_t whole = whole_count_within(row[m]);
              const double k = whole > 0 ? static_cast<double>(whole) : 0.0;
              const double left = row[m] - k;
              row[m] = left > 0.0 ? left : 0.0;
              displaced = displaced + k;
            }
          } else {
            for (std::size_t m = 0; m < z; ++m) {
              if (!(row[m] > kZeroTolerance)) continue;
              const double k = sample_binomial(rng, whole_count_within(row[m]), r);
              const double left = row[m] - k;
              row[m] = left > 0.0 ? left : 0.0;
              displaced = displaced + k;
            }
          }
        }
        matings = mv + displaced;
        if (matings > kZeroTolerance && has_mate[f] != 0) {
          sample_multinomial(rng, round_and_saturate(matings), std::span<const double>(prow, z),
                             draw);
          for (std::size_t m = 0; m < z; ++m) row[m] = row[m] + draw[m];
        }
        break;
      }
      default: {  // continuous
        const double mv = continuous_binomial(rng, virgins, p);
        if (r > kZeroTolerance && s > kZeroTolerance) {
          const double g = r < 1.0 ? r : 1.0;
          for (std::size_t m = 0; m < z; ++m) row[m] = row[m] - g * row[m];
          matings = mv + s * g;
        } else {
          matings = mv;
        }
        // A row without mates receives zeros and draws no word.
        if (matings > kZeroTolerance) {
          continuous_multinomial(rng, matings, std::span<const double>(prow, z), draw);
          for (std::size_t m = 0; m < z; ++m) row[m] = row[m] + draw[m];
        }
        break;
      }
    }
  }
}

// What the eggs of one call are made of: the stored sperm of every age
// (A x Z x Z), which no longer changes, and the rates and fecundities that
// scale it.
struct EggSources {
  std::span<const std::size_t> adult_ages;  // as `adult_age_classes` gives them
  std::size_t n_ztypes = 0;
  const double* sperm = nullptr;
  std::span<const double> reproduction;  // by age, unclamped
  std::span<const double> fertility;     // by age, unclamped
  const double* female_fecundity = nullptr;  // Z: fecundity_fitness[0][f] x eggs per female
  const double* fecundity_male = nullptr;    // Z: fecundity_fitness[1][m]
};

// The plan of one call's expected-mode offspring. A plan that looks for the
// genotypes that lay takes every age's egg numbers into `scratch.age_eggs`
// (and their totals into `scratch.age_totals`) on the way, slot i for the
// i-th adult age class.
// Like `add_expected_offspring`, inlined into the stage: on small tensors a
// call's whole expected-mode contraction costs only a few hundred
// instructions, and a call frame would weigh in.
[[gnu::always_inline]] inline ExpectedOffspringPlan plan_expected_offspring(
    const OffspringSplit& offspring, const OffspringRowIndex& rows, const EggSources& src,
    ExpectedOffspringScratch& scratch) {
  using Plan = ExpectedOffspringPlan;
  if (!offspring.by_age()) return Plan{Plan::Why::NotByAge, {}};
  const std::size_t z = src.n_ztypes;
  if (const std::optional<Plan::Why> skipped = scratch.live_lanes.skip_look(z)) {
    return Plan{*skipped, child_lanes_of(rows)};
  }
  const std::size_t pairs = z * z;
  const std::size_t n_adult = src.adult_ages.size();
  if (scratch.age_eggs.size() < n_adult * pairs) scratch.age_eggs.resize(n_adult * pairs);
  scratch.age_totals.assign(n_adult, PairEggTotals{});
  scratch.mother_bits.assign(z, 0);
  scratch.father_bits.assign(z, 0);
  for (std::size_t i = 0; i < n_adult; ++i) {
    const std::size_t a = src.adult_ages[i];
    scratch.age_totals[i] = expected_pair_eggs_live(
        src.sperm + a * pairs, z, clamp_unit(src.reproduction[a]), clamp_unit(src.fertility[a]),
        src.female_fecundity, src.fecundity_male, rows.row_length.data(),
        scratch.age_eggs.data() + i * pairs, scratch.mother_bits.data(),
        scratch.father_bits.data());
  }
  return scratch.live_lanes.lanes_for(rows, scratch.mother_bits.data(),
                                      scratch.father_bits.data());
}

// Expected mode, step 5: the eggs of every class of stored sperm, added by
// child genotype to the offspring's accumulator, in the form the plan picks
// (recorded in `scratch.plan`). Every age whose egg numbers are not all
// finite goes pair by pair, where a NaN or an infinity reaches the sums as it
// does through the whole row. Returns whether a pair's egg number overflowed
// to infinity.
[[gnu::always_inline]] inline bool add_expected_offspring(RngStream& rng,
                                                          const OffspringSplit& offspring,
                                                          const OffspringRowIndex& rows,
                                                          const EggSources& src,
                                                          ExpectedOffspringScratch& scratch) {
  const std::size_t z = src.n_ztypes;
  scratch.prepare(z);
  const ExpectedOffspringPlan plan = plan_expected_offspring(offspring, rows, src, scratch);
  scratch.plan = plan;
  const bool by_age = plan.form() == ExpectedOffspringPlan::Form::ByAge;
  const bool gathered = plan.eggs_gathered();
  const std::size_t pairs = z * z;
  bool overflowed = false;
  for (std::size_t i = 0; i < src.adult_ages.size(); ++i) {
    const std::size_t a = src.adult_ages[i];
    const double rho = clamp_unit(src.reproduction[a]);
    const double phi = clamp_unit(src.fertility[a]);
    const double* const sperm = src.sperm + a * pairs;
    if (by_age) {
      double* const eggs =
          gathered ? scratch.age_eggs.data() + i * pairs : scratch.pair_eggs.data();
      const PairEggTotals totals =
          gathered ? scratch.age_totals[i]
                   : expected_pair_eggs(sperm, z, rho, phi, src.female_fecundity,
                                        src.fecundity_male, rows.row_length.data(), eggs);
      if (totals.finite) {
        offspring.add_age_expected(std::span<const double>(eggs, pairs), totals.laid_entries,
                                   scratch.laid_pairs, plan.lanes);
        continue;
      }
    }
    for (std::size_t f = 0; f < z; ++f) {
      const double ff = src.female_fecundity[f];
      const double* const row = sperm + f * z;
      for (std::size_t m = 0; m < z; ++m) {
        const double s = row[m];
        if (s <= 0.0) continue;
        const double eggs = (s * rho) * (src.fecundity_male[m] * ff * phi);
        overflowed = overflowed || std::isinf(eggs);
        offspring.add(rng, eggs, f, m);
      }
    }
  }
  return overflowed;
}

// The stochastic modes, step 5: the eggs of every class of stored sperm,
// drawn pair by pair and split over the child genotypes into the offspring's
// accumulator. Returns whether a pair's egg number overflowed to infinity
// (such a number is not drawn from). Inlined into the stage as the expected
// form is.
[[gnu::always_inline]] inline bool add_sampled_offspring(RngStream& rng, SamplingMode mode,
                                                         bool fixed_eggs,
                                                         const OffspringSplit& offspring,
                                                         const EggSources& src) {
  const std::size_t z = src.n_ztypes;
  bool overflowed = false;
  for (const std::size_t a : src.adult_ages) {
    const double rho = clamp_unit(src.reproduction[a]);
    const double phi = clamp_unit(src.fertility[a]);
    for (std::size_t f = 0; f < z; ++f) {
      const double ff = src.female_fecundity[f];
      const double* const row = src.sperm + (a * z + f) * z;
      for (std::size_t m = 0; m < z; ++m) {
        const double s = row[m];
        if (s <= 0.0) continue;
        const double b = src.fecundity_male[m] * ff * phi;  // eggs per reproducing female
        double eggs;
        switch (mode) {
          case SamplingMode::Integer: {
            const double whole = round_half_away(s);
            if (whole <= 0.0) continue;
            eggs = rho < kOneTolerance ? b * sample_binomial(rng, round_and_saturate(s), rho)
                                       : whole * b;
            if (std::isinf(eggs)) break;
            eggs = fixed_eggs ? round_half_away(eggs) : sample_poisson(rng, eggs);
            break;
          }
          default: {  // continuous
            if (rho < kOneTolerance) {
              eggs = rho <= kZeroTolerance ? 0.0 : b * continuous_binomial(rng, s, rho);
            } else {
              eggs = s * b;
            }
            // An overflowed number of eggs cannot be drawn from.
            if (std::isinf(eggs)) break;
            if (!fixed_eggs) eggs = continuous_poisson(rng, eggs);
            break;
          }
        }
        if (std::isinf(eggs)) {
          overflowed = true;
          continue;
        }
        offspring.add(rng, eggs, f, m);
      }
    }
  }
  return overflowed;
}

}  // namespace

Status reproduction_stage(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                          const GeneticsTensors& genetics, std::uint64_t deme,
                          std::span<double> individual_count, std::span<double> sperm_storage,
                          AgeStructuredScratch& scratch) {
  const StageDims dims = stage_dims(blueprint, individual_count, sperm_storage);
  const std::size_t n_ages = dims.n_ages;
  const std::size_t z = dims.n_ztypes;
  ReproductionScratch& work = scratch.reproduction;
  work.eggs_not_finite = false;
  scratch.expected.plan = ExpectedOffspringPlan{};
  // Without an age class there is no adult; without a genotype no male.
  if (n_ages == 0 || z == 0) return Status::success();

  const std::span<const double> mating =
      deme_block(ecology.mating_rates, deme, 2 * n_ages, "mating_rates lacks the deme's block");
  double* const female_counts = individual_count.data();
  double* const male_counts = individual_count.data() + n_ages * z;
  double* const sperm = sperm_storage.data();

  // 1. Male availability over the adult ages (the male mating rate enters
  //    unclamped).
  scratch.prepare(z);
  const std::span<const std::size_t> adult_ages =
      adult_age_classes(blueprint.adult_ages, n_ages, scratch.adult_ages);
  double* const avail = work.avail.data();
  for (const std::size_t a : adult_ages) {
    const double rate = mating[n_ages + a];
    const double* males = male_counts + a * z;
    for (std::size_t m = 0; m < z; ++m) avail[m] = avail[m] + males[m] * rate;
  }

  // 2. Without any available male nothing happens in this call, not even the
  //    eggs of stored sperm. A NaN total is not zero and passes.
  if (sum_of(work.avail) == 0.0) return Status::success();

  const SamplingMode mode = sampling_mode(blueprint);
  const double eggs_per_female =
      scalar_entry(ecology.eggs_per_female, deme, "eggs_per_female lacks the deme's entry");
  const double sex_ratio = scalar_entry(ecology.sex_ratio, deme, "sex_ratio lacks the deme's entry");
  const double displacement = clamp_unit(scalar_entry(
      ecology.sperm_displacement_rate, deme, "sperm_displacement_rate lacks the deme's entry"));
  const std::span<const double> reproduction = deme_block(
      ecology.reproduction_rates, deme, n_ages, "reproduction_rates lacks the deme's block");
  const std::span<const double> fertility =
      deme_block(ecology.fertility, deme, n_ages, "fertility lacks the deme's block");
  const std::uint64_t zz = saturating_mul(z, z);
  require_length(genetics.fecundity_fitness, 2 * z, "fecundity_fitness needs 2 * n_ztypes values");
  require_length(genetics.sexual_selection_fitness, zz,
                 "sexual_selection_fitness needs n_ztypes^2 values");
  require_length(genetics.offspring_tensor, saturating_mul(zz, z),
                 "offspring_tensor needs n_ztypes^3 values");
  require_length(genetics.zygote_viability_fitness, 2 * z,
                 "zygote_viability_fitness needs 2 * n_ztypes values");
  if (blueprint.has_sex_chromosomes) {
    require_length(genetics.female_ztype_compatibility, z,
                   "female_ztype_compatibility needs n_ztypes values");
    require_length(genetics.male_ztype_compatibility, z,
                   "male_ztype_compatibility needs n_ztypes values");
  }

  // 3. Mate choice.
  build_mate_choice(genetics.sexual_selection_fitness, work.avail, work.mate_choice,
                    work.row_has_mate);
  const double* const choice = work.mate_choice.data();
  const std::uint8_t* const has_mate = work.row_has_mate.data();
  const std::span<double> draw = std::span<double>(work.draw).first(z);

  // 4. Matings and sperm displacement. Female counts do not change: mated
  //    females stay in F and their sperm is recorded in S.
  for (const std::size_t a : adult_ages) {
    const double p = clamp_unit(mating[a]);
    const double r = displacement * p;  // chance that a stored load is displaced
    if (mode == SamplingMode::Continuous && p <= kZeroTolerance) continue;
    // Each class changes only its own row, so every row's sum can be taken
    // before the first class mates.
    double* const stored = scratch.sperm_row_sums.data();
    double* const age_sperm = sperm + a * z * z;
    sum_rows(age_sperm, z, z, stored);
    if (mode == SamplingMode::Expected) {
      expected_matings(female_counts + a * z, stored, choice, z, p, r, age_sperm);
    } else {
      sample_matings(rng, mode, female_counts + a * z, stored, choice, has_mate, z, p, r, draw,
                     age_sperm);
    }
  }

  // 5. Eggs of every class of stored sperm, split over the child genotypes:
  //    in expected mode by the plan of `add_expected_offspring`, in the
  //    stochastic modes pair by pair with the draws of the eggs.
  const double egg_base = eggs_per_female > 0.0 ? eggs_per_female : 0.0;
  const double* const fecundity_female = genetics.fecundity_fitness.data();
  const double* const fecundity_male = fecundity_female + z;
  double* const female_fecundity = scratch.female_fecundity.data();
  for (std::size_t f = 0; f < z; ++f) female_fecundity[f] = fecundity_female[f] * egg_base;
  const OffspringSplit offspring(genetics.offspring_tensor, z, mode, work.eggs, work.weights, draw,
                                 work.full_offspring_rows);
  const EggSources sources{adult_ages, z, sperm, reproduction, fertility, female_fecundity,
                           fecundity_male};
  const bool overflowed =
      mode == SamplingMode::Expected
          ? add_expected_offspring(rng, offspring, genetics.offspring_tensor.rows(), sources,
                                   scratch.expected)
          : add_sampled_offspring(rng, mode, blueprint.fixed_egg_count, offspring, sources);

  // A pair's egg number that overflowed to infinity is no count any more
  // (spread over a row, 0 x inf would even read as NaN and then as no
  // newborns): the call ends here, before the newborns replace age class 0,
  // and the caller reports it. A NaN egg number comes from NaN parameters
  // and is left to the rules for such values.
  if (overflowed) {
    work.eggs_not_finite = true;
    return Status::success();
  }

  // 6-7. Sex of the newborns; they replace age class 0 of both sexes, also
  //      when no egg was laid. The females they replace leave with their
  //      stored sperm, so the sperm storage of age 0 is cleared as well (it
  //      matters when age 0 is an adult age and its females mated above).
  const std::span<double> female_newborns(female_counts, z);
  const std::span<double> male_newborns(male_counts, z);
  split_newborns_by_sex(rng, mode, blueprint, sex_ratio, genetics.female_ztype_compatibility,
                        genetics.male_ztype_compatibility, work.eggs, female_newborns,
                        male_newborns);
  std::fill(sperm, sperm + z * z, 0.0);

  // 8. Zygote viability.
  apply_zygote_viability(rng, mode, genetics.zygote_viability_fitness, female_newborns,
                         male_newborns);
  return Status::success();
}

Status reproduction_stage(RngStream& rng, const Blueprint& blueprint, const EcologyParams& ecology,
                          const GeneticsTensors& genetics, std::uint64_t deme,
                          std::span<double> individual_count, std::span<double> sperm_storage) {
  AgeStructuredScratch scratch;
  return reproduction_stage(rng, blueprint, ecology, genetics, deme, individual_count,
                            sperm_storage, scratch);
}

// ---------------------------------------------------------------------------
// Growth modes

Result<double> growth_mode_factor(std::int64_t mode, double n, double c, double r, double s) {
  switch (mode) {
    case 0:
      return 1.0;
    case 1: {
      if (!(n > 0.0)) return 1.0;
      const double ratio = c / n;
      return ratio < 1.0 ? ratio : 1.0;  // a NaN ratio gives 1
    }
    case 2:
    case 3:
    case 4: {
      if (!(c > 0.0)) return 0.0;  // a NaN reference counts as not positive
      const double x = n / c;
      const double e = x * (r - 1.0);
      if (mode == 2) {
        const double d = r - e;
        return s * (d > 0.0 ? d : 0.0);  // a NaN difference gives 0
      }
      if (mode == 3) return s * (r / (e + 1.0));
      return s * std::pow(r, 1.0 - x);
    }
    default:
      return Error::value("unrecognized growth mode " + std::to_string(mode) +
                          " (built-ins are 0-4; ids >= 5 are reserved and have no registry)");
  }
}

// ---------------------------------------------------------------------------
// Survival

namespace {

// The factor applied to the age-0 total. A factor that is not finite, or that
// makes the regulated total overflow, would put inf or NaN into the counts
// (the calibration divides by a product that can underflow to 0); it is
// treated like a mode without a factor and leaves the total as it is, just
// as an unknown growth mode does.
Result<double> age0_density_factor(const Blueprint& blueprint, const EcologyParams& ecology,
                                   std::uint64_t deme, const StageDims& dims,
                                   std::span<const double> individual_count, double age0_total,
                                   EquilibriumCache& equilibrium) {
  const std::int64_t mode =
      scalar_entry(ecology.growth_mode, deme, "growth_mode lacks the deme's entry");
  if (mode == 0 || mode < 0 || mode > 4) return 1.0;
  const std::size_t n_ages = dims.n_ages;
  const std::size_t z = dims.n_ztypes;
  const double* const females = individual_count.data();
  const double* const males = individual_count.data() + n_ages * z;
  double g;
  if (mode == 1) {
    const double n0 = sum_of(std::span<const double>(females, z)) +
                      sum_of(std::span<const double>(males, z));
    const double k =
        scalar_entry(ecology.carrying_capacity, deme, "carrying_capacity lacks the deme's entry");
    g = growth_mode_factor(1, n0, k, 1.0, 1.0).value();
  } else {
    const std::span<const double> weights = deme_block(
        ecology.competition_weights, deme, n_ages, "competition_weights lacks the deme's block");
    const std::int64_t first_adult = blueprint.new_adult_age;
    const std::size_t juvenile_ages =
        first_adult <= 0 ? 0
                         : std::min(static_cast<std::size_t>(first_adult), n_ages);
    double competing = 0.0;
    for (std::size_t a = 0; a < juvenile_ages; ++a) {
      const double fa = sum_of(std::span<const double>(females + a * z, z));
      const double ma = sum_of(std::span<const double>(males + a * z, z));
      competing = competing + (fa + ma) * weights[a];
    }
    VESSA_ASSIGN(const EquilibriumMetrics metrics,
                 equilibrium.deme_metrics(blueprint, ecology, deme));
    const double r = scalar_entry(ecology.low_density_growth_rate, deme,
                                  "low_density_growth_rate lacks the deme's entry");
    g = growth_mode_factor(mode, competing, metrics.expected_competition_strength, r,
                           metrics.expected_survival_rate)
            .value();
  }
  if (!std::isfinite(g) || !std::isfinite(g * age0_total)) return 1.0;
  return g;
}

Error negative_virgins(std::size_t age, std::size_t z, double n, double t) {
  return Error::runtime("Invalid state: n_virgins < 0 in sample_survival_with_sperm_storage (age=" +
                        std::to_string(age) + ", g=" + std::to_string(z) +
                        ", n_f_raw=" + format_f64(n) + ", total_sperm=" + format_f64(t) + ")");
}

}  // namespace

Status sample_survival_with_sperm_storage(RngStream& rng, const Blueprint& blueprint,
                                          const EcologyParams& ecology,
                                          std::span<const double> viability_fitness,
                                          std::uint64_t deme, std::span<double> individual_count,
                                          std::span<double> sperm_storage,
                                          SurvivalScratch& scratch) {
  const StageDims dims = stage_dims(blueprint, individual_count, sperm_storage);
  const std::size_t n_ages = dims.n_ages;
  const std::size_t z = dims.n_ztypes;
  if (n_ages == 0 || z == 0) return Status::success();
  const SamplingMode mode = sampling_mode(blueprint);
  const std::span<const double> survival = deme_block(
      ecology.survival_rates, deme, 2 * n_ages, "survival_rates lacks the deme's block");
  require(viability_fitness.size() == individual_count.size(),
          "viability_fitness needs 2 * n_ages * n_ztypes values");

  double* const female_counts = individual_count.data();
  double* const male_counts = individual_count.data() + n_ages * z;
  double* const sperm = sperm_storage.data();

  // Age-0 regulation: the total of age class 0 is scaled by the density
  // factor and spread back over its 2Z sex and genotype classes. With a
  // factor of 1 the stochastic modes still redraw the split.
  {
    scratch.prepare(z);
    double* const v = scratch.age0.data();
    const bool integer = mode == SamplingMode::Integer;
    for (std::size_t i = 0; i < z; ++i) {
      v[i] = integer ? round_half_away(female_counts[i]) : female_counts[i];
      v[z + i] = integer ? round_half_away(male_counts[i]) : male_counts[i];
    }
    const std::span<const double> all(v, 2 * z);
    const double total = sum_of(all.first(z)) + sum_of(all.last(z));
    bool cleared = total <= 0.0;
    if (!cleared) {
      VESSA_ASSIGN(const double g, age0_density_factor(blueprint, ecology, deme, dims,
                                                       individual_count, total,
                                                       scratch.equilibrium));
      double x = g * total;
      if (integer) x = round_half_away(x);
      cleared = x <= 0.0;
      if (!cleared) {
        if (mode == SamplingMode::Expected) {
          const double scale = x / total;
          for (std::size_t i = 0; i < z; ++i) {
            female_counts[i] = v[i] * scale;
            male_counts[i] = v[z + i] * scale;
          }
        } else {
          const double mass = sum_of(all);
          double* const q = scratch.share.data();
          for (std::size_t i = 0; i < 2 * z; ++i) q[i] = v[i] / mass;
          const std::span<const double> shares(q, 2 * z);
          const std::span<double> out(scratch.draw.data(), 2 * z);
          if (integer) {
            sample_multinomial(rng, round_and_saturate(x), shares, out);
          } else {
            continuous_multinomial(rng, x, shares, out);
          }
          for (std::size_t i = 0; i < z; ++i) {
            female_counts[i] = out[i];
            male_counts[i] = out[z + i];
          }
        }
      }
    }
    if (cleared) {
      std::fill(female_counts, female_counts + z, 0.0);
      std::fill(male_counts, male_counts + z, 0.0);
    }
  }

  // Survival of every class. The probabilities depend on the parameters
  // only, so each is formed where it is used.
  const double* const viability_female = viability_fitness.data();
  const double* const viability_male = viability_fitness.data() + n_ages * z;
  if (mode == SamplingMode::Expected) {
    // Unclamped: a product above 1 increases the class. Stored sperm shrinks
    // with its females, so the share of virgins is unchanged.
    for (std::size_t a = 0; a < n_ages; ++a) {
      expected_survival(z, viability_female + a * z, viability_male + a * z, survival[a],
                        survival[n_ages + a], female_counts + a * z, male_counts + a * z,
                        sperm + a * z * z);
    }
    return Status::success();
  }

  const bool continuous = mode == SamplingMode::Continuous;
  // In continuous mode the new matings of a class are a gamma split that sums
  // to its total only up to rounding, so its stored sperm can exceed its
  // females by a few units in the last place: far above 1e-10 once a class
  // holds millions. Whole counts are exact below 2^53 but round like any
  // float64 above it, so the same holds for sums of them. A shortfall within
  // 1e-12 of the class is such rounding, not a broken state.
  const double relative_slack = 1e-12;
  for (std::size_t a = 0; a < n_ages; ++a) {
    const double rate_f = survival[a];
    const double rate_m = survival[n_ages + a];
    // Each class changes only its own row: all sums first.
    double* const stored = scratch.row_sums.data();
    sum_rows(sperm + a * z * z, z, z, stored);
    for (std::size_t g = 0; g < z; ++g) {
      const std::size_t cell = a * z + g;
      double* const row = sperm + cell * z;
      const double n = female_counts[cell];
      const double t = stored[g];
      const double diff = n - t;
      if (diff < -(kZeroTolerance + relative_slack * std::fabs(n))) {
        return negative_virgins(a, g, n, t);
      }
      const double p = clamp_unit(viability_female[cell] * rate_f);
      const double virgins = diff > 0.0 ? diff : 0.0;
      double mated = 0.0;
      for (std::size_t m = 0; m < z; ++m) {
        const double e = row[m];
        double kept;
        if (continuous) {
          kept = e > kZeroTolerance ? continuous_binomial(rng, e, p) : 0.0;
        } else {
          kept = sample_binomial(rng, round_and_saturate(e), p);
        }
        row[m] = kept;
        mated = mated + kept;
      }
      double virgins_kept;
      if (continuous) {
        virgins_kept = virgins > kZeroTolerance ? continuous_binomial(rng, virgins, p) : 0.0;
      } else {
        virgins_kept = sample_binomial(rng, round_and_saturate(virgins), p);
      }
      female_counts[cell] = mated + virgins_kept;
      const double q = clamp_unit(viability_male[cell] * rate_m);
      const double males = male_counts[cell];
      if (continuous) {
        male_counts[cell] = males > kZeroTolerance ? continuous_binomial(rng, males, q) : 0.0;
      } else {
        male_counts[cell] = sample_binomial(rng, round_and_saturate(males), q);
      }
    }
  }
  return Status::success();
}

Status sample_survival_with_sperm_storage(RngStream& rng, const Blueprint& blueprint,
                                          const EcologyParams& ecology,
                                          std::span<const double> viability_fitness,
                                          std::uint64_t deme, std::span<double> individual_count,
                                          std::span<double> sperm_storage) {
  SurvivalScratch scratch;
  return sample_survival_with_sperm_storage(rng, blueprint, ecology, viability_fitness, deme,
                                            individual_count, sperm_storage, scratch);
}

// ---------------------------------------------------------------------------
// Aging

void aging_stage(std::uint64_t n_ages, std::uint64_t n_ztypes, std::span<double> individual_count,
                 std::span<double> sperm_storage) {
  if (n_ages == 0 || n_ztypes == 0) return;
  const std::uint64_t plane = saturating_mul(n_ages, n_ztypes);  // one sex: A x Z
  const std::uint64_t block = saturating_mul(n_ztypes, n_ztypes);  // one age of sperm: Z x Z
  if (saturating_mul(2, plane) > individual_count.size() ||
      saturating_mul(n_ages, block) > sperm_storage.size())
    invariant_failure("aging_stage: state arrays are shorter than the blueprint's dimensions");

  const auto A = static_cast<std::size_t>(n_ages);
  const auto Z = static_cast<std::size_t>(n_ztypes);
  const auto P = static_cast<std::size_t>(plane);
  const auto B = static_cast<std::size_t>(block);
  double* counts = individual_count.data();
  double* sperm = sperm_storage.data();

  // From the top down, so that every source is read before it is overwritten.
  for (std::size_t t = A - 1; t >= 1; --t) {
    for (std::size_t sex = 0; sex < 2; ++sex) {
      double* base = counts + sex * P;
      std::copy(base + (t - 1) * Z, base + t * Z, base + t * Z);
    }
    std::copy(sperm + (t - 1) * B, sperm + t * B, sperm + t * B);
  }
  for (std::size_t sex = 0; sex < 2; ++sex) std::fill(counts + sex * P, counts + sex * P + Z, 0.0);
  std::fill(sperm, sperm + B, 0.0);
}

}  // namespace vessa

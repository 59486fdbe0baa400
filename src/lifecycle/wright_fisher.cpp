#include "lifecycle/wright_fisher.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/format.h"
#include "hooks/deme_call.h"
#include "hooks/interpreter.h"
#include "kernels/equilibrium.h"
#include "kernels/finite_bits.h"

namespace vessa {
namespace {

void require(bool ok, const char* what) {
  if (!ok) invariant_failure(what);
}

// The slice [begin, begin + n) of a parameter vector, which construction
// guarantees to exist.
std::span<const double> slice_of(const std::vector<double>& v, std::uint64_t begin,
                                 std::uint64_t n, const char* what) {
  require(begin <= v.size() && n <= v.size() - begin, what);
  return std::span<const double>(v).subspan(static_cast<std::size_t>(begin),
                                            static_cast<std::size_t>(n));
}

template <class T>
T entry_of(const std::vector<T>& v, std::uint64_t i, const char* what) {
  require(i < v.size(), what);
  return v[static_cast<std::size_t>(i)];
}

}  // namespace

void WrightFisherScratch::prepare(std::size_t n_ztypes) {
  available_males.resize(n_ztypes);
  females.assign(n_ztypes, 0.0);
  males.assign(n_ztypes, 0.0);
  probabilities.resize(2 * n_ztypes);
  drawn.resize(2 * n_ztypes);
}

namespace {

Status wright_fisher_generation(RngStream& rng, const Blueprint& blueprint,
                                const DemeParamsView& view, std::span<double> individual_count,
                                std::int64_t tick, WrightFisherScratch& scratch) {
  // 1. The sampling mode, before anything is read or changed.
  const std::int64_t speed_mode = blueprint.extreme_speed_mode;
  if (speed_mode < 1 || speed_mode > 3)
    return Error::runtime("unrecognised extreme_speed_mode=" + std::to_string(speed_mode));

  require(view.ecology != nullptr && view.genetics != nullptr,
          "a Wright-Fisher generation needs its parameters");
  const EcologyParams& eco = *view.ecology;
  const GeneticsTensors& gen = *view.genetics;
  const std::uint64_t d = view.deme;
  require(blueprint.n_ztypes >= 0, "n_ztypes must be nonnegative");
  const std::uint64_t z64 = dim_count(blueprint.n_ztypes);
  constexpr std::uint64_t A = 2;
  require(individual_count.size() == saturating_mul(4, z64),
          "individual_count does not have 2 * 2 * n_ztypes values");
  const auto z = static_cast<std::size_t>(z64);

  // 2. The deme's values as stored.
  const std::span<const double> mating =
      slice_of(eco.mating_rates, saturating_mul(2 * A, d), 2 * A, "mating_rates lacks the deme");
  const double mf = mating[1];  // female, age 1
  const double mm = mating[3];  // male, age 1
  const double rr = slice_of(eco.reproduction_rates, saturating_mul(A, d), A,
                             "reproduction_rates lacks the deme")[1];
  const double eggs = entry_of(eco.eggs_per_female, d, "eggs_per_female lacks the deme");
  const double sr = entry_of(eco.sex_ratio, d, "sex_ratio lacks the deme");
  const std::span<const double> fec = slice_of(gen.fecundity_fitness, 0, saturating_mul(2, z64),
                                               "fecundity_fitness is too short");
  const std::span<const double> fec_f = fec.first(z);
  const std::span<const double> fec_m = fec.subspan(z, z);
  const std::span<const double> via = slice_of(gen.viability_fitness, 0, saturating_mul(3, z64),
                                               "viability_fitness is too short");
  const std::span<const double> via_f = via.first(z);      // female, age 0
  const std::span<const double> via_m = via.subspan(2 * z);  // male, age 0
  const std::uint64_t zz = saturating_mul(z64, z64);
  const std::span<const double> choice =
      slice_of(gen.sexual_selection_fitness, 0, zz, "sexual_selection_fitness is too short");
  const std::span<const double> offspring =
      slice_of(gen.offspring_tensor, 0, saturating_mul(zz, z64), "offspring_tensor is too short");
  const std::span<const double> zygote = slice_of(gen.zygote_viability_fitness, 0,
                                                  saturating_mul(2, z64),
                                                  "zygote_viability_fitness is too short");
  const bool by_chromosomes = blueprint.has_sex_chromosomes;
  std::span<const double> female_compat;
  std::span<const double> male_compat;
  if (by_chromosomes) {
    female_compat =
        slice_of(gen.female_ztype_compatibility, 0, z64, "female_ztype_compatibility is too short");
    male_compat =
        slice_of(gen.male_ztype_compatibility, 0, z64, "male_ztype_compatibility is too short");
    require(blueprint.female_only_by_sex_chrom.size() >= z &&
                blueprint.male_only_by_sex_chrom.size() >= z,
            "sex masks are shorter than n_ztypes");
  }

  // 3. Adults and the available males.
  scratch.prepare(z);
  const double* const fa = individual_count.data() + z;
  const double* const ma = individual_count.data() + 3 * z;
  double* const mv = scratch.available_males.data();
  for (std::size_t m = 0; m < z; ++m) mv[m] = ma[m] * mm;

  // 4. Offspring in expected values.
  const OffspringRowIndex& rows = gen.offspring_tensor.rows();
  const bool indexed = !scratch.full_offspring_rows && rows.indexed && rows.n_ztypes == z &&
                       gen.offspring_tensor.size() == saturating_mul(zz, z64);
  double* const F = scratch.females.data();
  double* const M = scratch.males.data();
  for (std::size_t f = 0; f < z; ++f) {
    const double ef = (fa[f] * fec_f[f]) * mf;
    if (ef <= 0.0) continue;  // a NaN is not skipped
    const double* const ssf = choice.data() + f * z;
    double S = ssf[0] * mv[0];
    for (std::size_t m = 1; m < z; ++m) S = S + ssf[m] * mv[m];
    if (S <= 0.0) continue;
    for (std::size_t m = 0; m < z; ++m) {
      if (mv[m] <= 0.0) continue;
      const double pairs = ((mv[m] / S) * ef) * ssf[m];
      if (pairs <= 0.0) continue;
      // The cells a row holds, from its index (cells without an entry are
      // zeros, skipped by the test below anyway), else the whole row.
      const std::size_t pair = f * z + m;
      const std::uint32_t* cells = nullptr;
      const double* values = offspring.data() + pair * z;
      std::size_t n_cells = z;
      if (indexed) {
        cells = rows.child.data() + rows.start[pair];
        values = rows.value.data() + rows.start[pair];
        n_cells = rows.start[pair + 1] - rows.start[pair];
      }
      for (std::size_t k = 0; k < n_cells; ++k) {
        const std::size_t c = cells != nullptr ? cells[k] : k;
        const double o = values[k];
        if (o <= 0.0) continue;
        const double x = (((o * pairs) * eggs) * rr) * fec_m[m];
        if (by_chromosomes) {
          if (blueprint.female_only_by_sex_chrom[c] != 0) {
            F[c] = F[c] + x;
          } else if (blueprint.male_only_by_sex_chrom[c] != 0) {
            M[c] = M[c] + x;
          } else {
            const double w = female_compat[c] + male_compat[c];
            const double share = w > kZeroTolerance ? clamp_unit(female_compat[c] / w) : 0.5;
            F[c] = F[c] + x * share;
            M[c] = M[c] + x * (1.0 - share);
          }
        } else {
          F[c] = F[c] + sr * x;
          M[c] = M[c] + x * (1.0 - sr);
        }
      }
    }
  }

  // 5. Zygote viability.
  for (std::size_t c = 0; c < z; ++c) {
    F[c] = F[c] * zygote[c];
    M[c] = M[c] * zygote[z + c];
  }

  // 6. Density regulation of the expected offspring.
  const std::int64_t gm = entry_of(eco.growth_mode, d, "growth_mode lacks the deme");
  if (gm > 0) {
    double N = -0.0;
    for (std::size_t c = 0; c < z; ++c) N = N + F[c];
    for (std::size_t c = 0; c < z; ++c) N = N + M[c];
    VESSA_ASSIGN(const EquilibriumMetrics metrics,
                 scratch.equilibrium.deme_metrics(blueprint, eco, d));
    double C = metrics.expected_competition_strength;
    if (gm == 1) C = entry_of(eco.carrying_capacity, d, "carrying_capacity lacks the deme");
    const double r = entry_of(eco.low_density_growth_rate, d, "low_density_growth_rate lacks the deme");
    const Result<double> factor =
        growth_mode_factor(gm, N, C, r, metrics.expected_survival_rate);
    const double g = factor.ok() ? factor.value() : 1.0;  // an unknown mode regulates nothing
    for (std::size_t c = 0; c < z; ++c) F[c] = F[c] * g;
    for (std::size_t c = 0; c < z; ++c) M[c] = M[c] * g;
  }

  // 7. Newborn survival.
  const std::span<const double> survival =
      slice_of(eco.survival_rates, saturating_mul(2 * A, d), 2 * A, "survival_rates lacks the deme");
  const double sf = survival[0];
  const double sm = survival[A];
  for (std::size_t c = 0; c < z; ++c) {
    F[c] = (via_f[c] * sf) * F[c];
    M[c] = (via_m[c] * sm) * M[c];
  }

  // 8. Expected counts that are not all finite fail every mode here, before
  // anything is drawn: sampled, a NaN total would draw an empty generation,
  // Poisson means of NaN would count as 0 and an infinite cell would make
  // the multinomial's shares NaN, each a population the expected form never
  // had. Finite cells can still overflow in total; only the multinomial
  // forms the total, and it refuses one that is not finite below. Finite
  // means draw finite counts (a multinomial of whole numbers, Poisson draws
  // that keep a mean too large to draw), so nothing is checked after
  // sampling.
  std::uint64_t not_finite = 0;
  for (std::size_t c = 0; c < z; ++c)
    not_finite |= finite_bits::not_finite_bit(F[c]) | finite_bits::not_finite_bit(M[c]);
  if (!finite_bits::none_not_finite(not_finite))
    return counts_not_finite("the Wright-Fisher generation", tick);

  // 9. Sampling, in place: F and M become the drawn adults.
  const bool stochastic = blueprint.stochastic;
  if (stochastic && speed_mode == 1) {
    double T = -0.0;
    for (std::size_t c = 0; c < z; ++c) T = T + F[c];
    for (std::size_t c = 0; c < z; ++c) T = T + M[c];
    // An infinite total of finite cells would make every share F / T zero,
    // and the multinomial would put the whole saturated draw into its last
    // cell: the generation fails as an infinite cell does, before any draw.
    if (!std::isfinite(T)) return counts_not_finite("the Wright-Fisher generation", tick);
    double* const drawn = scratch.drawn.data();
    std::fill(drawn, drawn + 2 * z, 0.0);
    if (T > 0.0) {
      double* const p = scratch.probabilities.data();
      for (std::size_t c = 0; c < z; ++c) {
        p[c] = F[c] / T;
        p[z + c] = M[c] / T;
      }
      const std::int64_t n = round_and_saturate(T);
      if (n > 0)
        sample_multinomial(rng, n, std::span<const double>(p, 2 * z),
                           std::span<double>(drawn, 2 * z));
    }
    std::copy(drawn, drawn + z, F);
    std::copy(drawn + z, drawn + 2 * z, M);
  } else if (stochastic && speed_mode == 2) {
    for (std::size_t c = 0; c < z; ++c) {
      F[c] = sample_poisson(rng, F[c] > 0.0 ? F[c] : 0.0);
      M[c] = sample_poisson(rng, M[c] > 0.0 ? M[c] : 0.0);
    }
  }
  // Mode 3, and every mode without `stochastic`, keeps the expected values.

  // 10. The drawn generation replaces the adults; age 0 is emptied.
  double* const counts = individual_count.data();
  for (std::size_t c = 0; c < z; ++c) {
    counts[c] = 0.0;
    counts[z + c] = F[c];
    counts[2 * z + c] = 0.0;
    counts[3 * z + c] = M[c];
  }
  return {};
}

}  // namespace

Status fused_wright_fisher_step(RngStream& rng, const Blueprint& blueprint,
                                const DemeParamsView& view, std::span<double> individual_count,
                                std::int64_t tick, WrightFisherScratch& scratch) {
  return as_kernel_failure(
      wright_fisher_generation(rng, blueprint, view, individual_count, tick, scratch));
}

Result<std::int32_t> wright_fisher_tick(const DemeCall& call, const Blueprint& blueprint,
                                        WrightFisherScratch& scratch,
                                        BinomialCache& binomial_cache) {
  // The Wright-Fisher tick runs only the hooks of `first`; every audit row of
  // the tick (also those a callback commits first) carries its tick.
  EcoContext* context = call.context;
  if (context == nullptr) invariant_failure("a Wright-Fisher tick needs its context");
  context->tick = call.tick;
  const BinomialCacheBinding cached(call.rng, binomial_cache);
  VESSA_ASSIGN(const std::int32_t code,
               execute_event_and_commit(call, static_cast<std::int64_t>(HookEvent::first)));
  if (code != 0) return code;
  const DemeParamsView view = stage_ecology_view(context, DemeParamsView{});
  VESSA_TRY(fused_wright_fisher_step(call.rng, blueprint, view, call.individual_count,
                                     call.tick, scratch));
  return std::int32_t{0};
}

}  // namespace vessa

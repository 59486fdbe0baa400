// The lifecycle stages against a plain, statement-by-statement restatement of
// their rules, on many random small models in every sampling mode. The
// restatement walks every cell of every vector in the documented order and
// calls the samplers directly, so that any difference in an association, a
// clamp, a threshold, a rounding or the order of the draws shows up as a
// difference in the counts (compared bit for bit, signs of zero included) or
// in the final stream words. Each model runs reproduction, survival and
// aging in turn, every other one as the second deme of a two-deme record.
//
// The random models stay inside the states the stages are written for:
// integer-mode counts are whole, stored sperm never exceeds its females, age
// class 0 stores no sperm and is not an adult age, and every value is finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kernels/age_structured.h"
#include "kernels/discrete_generation.h"
#include "kernels/equilibrium.h"
#include "kernels/rng.h"
#include "lifecycle/age_structured_tick.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {
namespace {

// Tolerance below which a count, a sperm load, a number of eggs or a row sum counts as nothing.
// For example, a class holding 1e-11 skips its draw. The stages and the restatement must share it
// exactly, or the draw counts differ.
constexpr double kTol = 1e-10;
// Reproduction and fecundity rates at or above this threshold are treated as certain, so no
// binomial draw is made. Draw::rate can return exactly this value, so both sides of the comparison
// are reached.
constexpr double kOne = 0.9999999999;

// Both comparisons fail for a NaN, so a NaN would pass through unchanged; the random models only
// produce finite values.
double clamp01(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return x;
}

// Integer count handed to the integer-mode samplers; every integer draw in the restatement goes
// through it, just as in the stages.
std::int64_t rc(double x) { return round_and_saturate(x); }

// ---------------------------------------------------------------------------
// The restatement

struct Dims {
  // Number of age classes (A) and number of genotypes (Z) of the model being walked.
  std::size_t A, Z;
};

// View over the flat state. `ind` holds all females [age][genotype] and then all males in the same
// layout. `sperm` holds [age][female genotype][male genotype]. For example, with A = 3 and Z = 2,
// M(1, 0) is ind[6 + 2 + 0] = ind[8], and S(1, 1, 0) is sperm[(2 + 1) * 2] = sperm[6].
struct StateRef {
  Dims d;
  std::vector<double>& ind;
  std::vector<double>& sperm;
  double& F(std::size_t a, std::size_t z) { return ind[a * d.Z + z]; }
  double& M(std::size_t a, std::size_t z) { return ind[d.A * d.Z + a * d.Z + z]; }
  double& S(std::size_t a, std::size_t f, std::size_t m) {
    return sperm[(a * d.Z + f) * d.Z + m];
  }
};

// Derives the mode from the blueprint flags so it always matches what the stages derive.
SamplingMode mode_of(const Blueprint& bp) { return sampling_mode(bp.stochastic, bp.continuous_sampling); }

// Eggs of one (mother, father) class split over the child genotypes into X.
void ref_split(RngStream& rng, SamplingMode mode, double E, const std::vector<double>& tensor,
               std::size_t Z, std::size_t f, std::size_t m, std::vector<double>& X) {
  // Eggs below the tolerance add nothing and consume no draws. Otherwise O is the row of the
  // offspring tensor for the pair (f, m): Z child shares starting at (f * Z + m) * Z.
  if (E <= kTol) return;
  const double* O = tensor.data() + (f * Z + m) * Z;
  double So = 0.0;
  // The row sum is accumulated left to right, in the same order as the stage, so that the later
  // division gives identical bits.
  for (std::size_t c = 0; c < Z; ++c) So = So + O[c];
  // Expected mode spreads the eggs by the raw row. A row summing to 0.6 therefore keeps only 60%
  // of E and needs no normalisation.
  if (mode == SamplingMode::Expected) {
    for (std::size_t c = 0; c < Z; ++c) X[c] = X[c] + O[c] * E;
    return;
  }
  // In the stochastic modes, a row with no mass produces no offspring and makes no draw.
  if (So <= kTol) return;
  // A row that sums below 1 first thins the eggs by its sum. For example, E = 10 with So = 0.6
  // gives a binomial draw, say 7, which is then spread over the normalised row. A row that sums to
  // about 1 skips this draw.
  if (So < kOne) {
    E = mode == SamplingMode::Integer ? sample_binomial(rng, rc(E), So)
                                      : continuous_binomial(rng, E, So);
    // The thinning can leave nothing; in that case the multinomial draw is skipped too.
    if (E <= kTol) return;
  }
  std::vector<double> w(Z), out(Z, 0.0);
  const double inv = 1.0 / So;
  for (std::size_t c = 0; c < Z; ++c) w[c] = O[c] * inv;
  // The surviving eggs are distributed by the normalised row, whose weights sum to 1.
  if (mode == SamplingMode::Integer) {
    sample_multinomial(rng, rc(E), w, out);
  } else {
    continuous_multinomial(rng, E, w, out);
  }
  for (std::size_t c = 0; c < Z; ++c) X[c] = X[c] + out[c];
}

void ref_sex_split(RngStream& rng, SamplingMode mode, const Blueprint& bp, double sex_ratio,
                   const GeneticsTensors& gen, const std::vector<double>& X,
                   std::vector<double>& Bf, std::vector<double>& Bm) {
  const std::size_t Z = X.size();
  Bf.assign(Z, 0.0);
  Bm.assign(Z, 0.0);
  double total = 0.0;
  for (double x : X) total = total + x;
  // Written as a negated comparison so that a NaN total also leaves both outputs at zero, with no
  // draws.
  if (!(total > kTol)) return;
  const double sigma = clamp01(sex_ratio);
  for (std::size_t c = 0; c < Z; ++c) {
    // Genotypes with no offspring make no draw, which keeps the stream aligned with the stage.
    if (!(X[c] > kTol)) continue;
    double h = sigma;
    if (bp.has_sex_chromosomes) {
      if (bp.female_only_by_sex_chrom[c]) {
        h = 1.0;
      } else if (bp.male_only_by_sex_chrom[c]) {
        h = 0.0;
      } else {
        const double fc = gen.female_ztype_compatibility[c];
        const double mc = gen.male_ztype_compatibility[c];
        h = (mc + fc) > kTol ? clamp01(fc / (mc + fc)) : 0.5;
      }
    }
    double females;
    if (mode == SamplingMode::Expected) {
      females = h * X[c];
    } else if (mode == SamplingMode::Integer) {
      females = sample_binomial(rng, rc(X[c]), h);
    } else {
      females = continuous_binomial(rng, X[c], h);
    }
    Bf[c] = females;
    // Males take the remainder, so a single draw settles both sexes of a genotype.
    Bm[c] = X[c] - females;
  }
}

// Applies the viability factor to one newborn class. Integer mode makes no draw when the rounded
// count is below 1, and continuous mode makes none for counts that are not positive. Expected mode
// simply scales.
double ref_zygote(RngStream& rng, SamplingMode mode, double x, double factor) {
  if (mode == SamplingMode::Expected) return x * factor;
  if (mode == SamplingMode::Integer) return rc(x) < 1 ? 0.0 : sample_binomial(rng, rc(x), factor);
  return x > 0.0 ? continuous_binomial(rng, x, factor) : 0.0;
}

// Restates the reproduction stage for deme 0 in the order the stage draws: male availability, then
// the gate, mate choice, matings with sperm displacement per adult age and female genotype, eggs
// per (age, female, male) cell, the sex split, and finally zygote viability. The reference copy
// always keeps the one-deme ecology, so its index 0 is the deme under test.
void ref_reproduction(RngStream& rng, const Blueprint& bp, const EcologyParams& eco,
                      const GeneticsTensors& gen, std::vector<double>& ind,
                      std::vector<double>& sperm) {
  const Dims dims{static_cast<std::size_t>(bp.n_ages), static_cast<std::size_t>(bp.n_ztypes)};
  const std::size_t A = dims.A, Z = dims.Z;
  StateRef st{dims, ind, sperm};
  const SamplingMode mode = mode_of(bp);
  // Females' mating rates come first (mating[a]); males' rates follow at mating[A + a].
  const double* mating = eco.mating_rates.data();  // deme 0: [sex][age]

  // 1. Male availability.
  std::vector<double> avail(Z, 0.0);
  // Males available to mate, by genotype, summed over every adult age.
  for (std::int64_t age : bp.adult_ages) {
    const auto a = static_cast<std::size_t>(age);
    for (std::size_t m = 0; m < Z; ++m) avail[m] += st.M(a, m) * mating[A + a];
  }
  // 2. Gate.
  if (Z == 0) return;
  // With no males available at all, the stage returns before any newborns are written, so age
  // class 0 keeps what it held. The comparison is against exactly zero, not the tolerance.
  double avail_sum = 0.0;
  for (double v : avail) avail_sum = avail_sum + v;
  if (avail_sum == 0.0) return;
  // 3. Mate choice.
  std::vector<double> P(Z * Z);
  // Each female genotype's mate-choice row is preference times availability, normalised by its
  // total. A total that is infinite, NaN or below the tolerance turns the whole row into zeros,
  // meaning "mates with nobody".
  for (std::size_t f = 0; f < Z; ++f) {
    double t = 0.0;
    for (std::size_t m = 0; m < Z; ++m) {
      P[f * Z + m] = gen.sexual_selection_fitness[f * Z + m] * avail[m];
      t = t + P[f * Z + m];
    }
    for (std::size_t m = 0; m < Z; ++m) {
      P[f * Z + m] = (std::isfinite(t) && t > kTol) ? P[f * Z + m] / t : 0.0;
    }
  }
  // 4. Matings and displacement.
  const double q = clamp01(eco.sperm_displacement_rate[0]);
  // q is the clamped displacement rate, and r = q * p is the fraction of stored sperm replaced
  // when a stored female remates.
  for (std::int64_t age : bp.adult_ages) {
    const auto a = static_cast<std::size_t>(age);
    const double p = clamp01(mating[a]);
    const double r = q * p;
    for (std::size_t f = 0; f < Z; ++f) {
      const double n = st.F(a, f);
      double s = 0.0;
      for (std::size_t m = 0; m < Z; ++m) s = s + st.S(a, f, m);
      // Virgins are the females not yet holding sperm, floored at 0 in case the stored loads
      // exceed the class count.
      const double diff = n - s;
      const double v = diff > 0.0 ? diff : 0.0;
      const std::span<const double> prow(P.data() + f * Z, Z);
      bool row_zero = true;
      // Recorded for integer mode, which must not call the multinomial on an empty row.
      for (double x : prow) row_zero = row_zero && x == 0.0;
      // Expected mode example: n = 10, s = 4, p = 0.5, q = 0.5. This gives v = 6, mv = 3, r =
      // 0.25, D = 1 and g = 0.25, so each stored entry keeps 75%, and T = 4 new matings are spread
      // by the mate-choice row. D / s equals r here; the min only caps it at 1.
      if (mode == SamplingMode::Expected) {
        const double mv = v * p;
        const double D = r * s;
        if (s > kTol && D > kTol) {
          const double g = std::min(D / s, 1.0);
          for (std::size_t m = 0; m < Z; ++m) st.S(a, f, m) = st.S(a, f, m) - g * st.S(a, f, m);
        }
        const double T = mv + D;
        if (T > kTol) {
          // The row is added even when it is all zeros. This turns a stored -0 into +0, which the
          // last test pins down.
          for (std::size_t m = 0; m < Z; ++m) st.S(a, f, m) = prow[m] * T + st.S(a, f, m);
        }
      } else if (mode == SamplingMode::Integer) {
        // Integer mode draws the mating virgins first. It then draws the displaced load of each
        // stored male class that holds any, and spreads the total T by one multinomial draw. The
        // order of these draws is part of what the comparison checks.
        const double mv = sample_binomial(rng, rc(v), p);
        double K = 0.0;
        if (r > kTol && s > kTol) {
          for (std::size_t m = 0; m < Z; ++m) {
            if (!(st.S(a, f, m) > kTol)) continue;
            const double k = sample_binomial(rng, rc(st.S(a, f, m)), r);
            st.S(a, f, m) = std::max(st.S(a, f, m) - k, 0.0);
            K = K + k;
          }
        }
        const double T = mv + K;
        if (T > kTol && !row_zero) {
          std::vector<double> out(Z);
          sample_multinomial(rng, rc(T), prow, out);
          for (std::size_t m = 0; m < Z; ++m) st.S(a, f, m) = st.S(a, f, m) + out[m];
        }
      } else {
        // Continuous mode skips a female class entirely, with no draws and no displacement, when
        // its females almost never mate.
        if (p <= kTol) continue;
        const double mv = continuous_binomial(rng, v, p);
        double T;
        if (r > kTol && s > kTol) {
          const double g = std::min(r, 1.0);
          for (std::size_t m = 0; m < Z; ++m) st.S(a, f, m) = st.S(a, f, m) - g * st.S(a, f, m);
          // Displaced sperm rejoins the pool of new matings in proportion to the stored total s,
          // rather than by a draw per male class.
          T = mv + s * g;
        } else {
          T = mv;
        }
        if (T > kTol) {
          std::vector<double> out(Z);
          continuous_multinomial(rng, T, prow, out);
          for (std::size_t m = 0; m < Z; ++m) st.S(a, f, m) = st.S(a, f, m) + out[m];
        }
      }
    }
  }
  // 5. Eggs and offspring genotypes.
  const double e = std::max(eco.eggs_per_female[0], 0.0);
  // A negative egg count per female counts as zero. X collects the offspring genotypes of every
  // mating cell of every adult age.
  std::vector<double> X(Z, 0.0);
  for (std::int64_t age : bp.adult_ages) {
    const auto a = static_cast<std::size_t>(age);
    const double rho = clamp01(eco.reproduction_rates[a]);
    const double phi = clamp01(eco.fertility[a]);
    for (std::size_t f = 0; f < Z; ++f) {
      const double ff = gen.fecundity_fitness[f] * e;
      for (std::size_t m = 0; m < Z; ++m) {
        const double s = st.S(a, f, m);
        // Both +0 and -0 loads are skipped here.
        if (s <= 0.0) continue;
        const double b = gen.fecundity_fitness[Z + m] * ff * phi;
        double E;
        if (mode == SamplingMode::Expected) {
          E = (s * rho) * b;
        } else if (mode == SamplingMode::Integer) {
          if (std::round(s) <= 0.0) continue;
          // Integer mode: only the reproducing stored females lay. This is a binomial draw unless
          // rho is at least kOne, in which case all rounded females lay. A fixed egg count then
          // rounds E, and otherwise E becomes a Poisson draw around it.
          E = rho < kOne ? b * sample_binomial(rng, rc(s), rho) : std::round(s) * b;
          E = bp.fixed_egg_count ? std::round(E) : sample_poisson(rng, E);
        } else {
          // Continuous mode: a reproduction rate below the tolerance gives no eggs without a draw.
          // A rate at kOne or above uses the whole load.
          if (rho < kOne) {
            E = rho <= kTol ? 0.0 : b * continuous_binomial(rng, s, rho);
          } else {
            E = s * b;
          }
          if (!bp.fixed_egg_count) E = continuous_poisson(rng, E);
        }
        // Offspring accumulate into X across cells in age, female, male order. This is also the
        // order of the draws made by the split.
        ref_split(rng, mode, E, gen.offspring_tensor.values(), Z, f, m, X);
      }
    }
  }
  // 6-7. Sex split; the newborns replace age class 0.
  std::vector<double> Bf, Bm;
  // The newborns replace age class 0 rather than adding to it.
  ref_sex_split(rng, mode, bp, eco.sex_ratio[0], gen, X, Bf, Bm);
  for (std::size_t c = 0; c < Z; ++c) {
    st.F(0, c) = Bf[c];
    st.M(0, c) = Bm[c];
  }
  // 8. Zygote viability.
  for (std::size_t c = 0; c < Z; ++c) {
    // Zygote viability for females uses entry c and for males entry Z + c. Females are drawn
    // before males for each genotype.
    st.F(0, c) = ref_zygote(rng, mode, st.F(0, c), gen.zygote_viability_fitness[c]);
    st.M(0, c) = ref_zygote(rng, mode, st.M(0, c), gen.zygote_viability_fitness[Z + c]);
  }
}

// Density-dependent growth factor. x = n / c and e = x (r - 1). Mode 2 gives s * max(r - e, 0),
// mode 3 gives s * r / (e + 1), and mode 4 gives s * r^(1 - x). At n = c, all three reduce to s:
// for example, e = r - 1 gives r / r = 1 for mode 3. A capacity that is not positive gives 0. Any
// other mode clears ok, which callers treat as no regulation.
double ref_growth_factor(std::int64_t mode, double n, double c, double r, double s, bool& ok) {
  ok = true;
  switch (mode) {
    case 0:
      return 1.0;
    case 1:
      return n > 0.0 ? (c / n < 1.0 ? c / n : 1.0) : 1.0;
    case 2:
    case 3:
    case 4: {
      if (!(c > 0.0)) return 0.0;
      const double x = n / c;
      const double e = x * (r - 1.0);
      if (mode == 2) return s * ((r - e) > 0.0 ? (r - e) : 0.0);
      if (mode == 3) return s * (r / (e + 1.0));
      return s * std::pow(r, 1.0 - x);
    }
    default:
      ok = false;
      return 0.0;
  }
}

// Age-0 regulation over the 2Z newborn classes (females then males); `T` is
// the total the factor scales and `H` the sum the shares divide by.
void ref_regulate(RngStream& rng, SamplingMode mode, double g, std::vector<double>& v,
                  double T, double H, double* females, double* males, std::size_t Z) {
  // Regulates the 2Z newborn classes: scales their total T by g, then distributes the result. An
  // empty total zeroes every class without a draw.
  if (T <= 0.0) {
    for (std::size_t i = 0; i < Z; ++i) females[i] = males[i] = 0.0;
    return;
  }
  double x = g * T;
  // Integer mode rounds the target total. For example, T = 10 and g = 0.55 give 5.5, which rounds
  // to 6 newborns.
  if (mode == SamplingMode::Integer) x = std::round(x);
  if (x <= 0.0) {
    for (std::size_t i = 0; i < Z; ++i) females[i] = males[i] = 0.0;
    return;
  }
  std::vector<double> out(2 * Z);
  // Expected mode scales each class by x / T. The stochastic modes draw the total x over the
  // shares v / H.
  if (mode == SamplingMode::Expected) {
    for (std::size_t i = 0; i < 2 * Z; ++i) out[i] = v[i] * (x / T);
  } else {
    std::vector<double> qv(2 * Z);
    for (std::size_t i = 0; i < 2 * Z; ++i) qv[i] = v[i] / H;
    if (mode == SamplingMode::Integer) {
      sample_multinomial(rng, rc(x), qv, out);
    } else {
      continuous_multinomial(rng, x, qv, out);
    }
  }
  // `females` and `males` point at age 0 of each sex block, so these writes land on F(0, i) and
  // M(0, i).
  for (std::size_t i = 0; i < Z; ++i) {
    females[i] = out[i];
    males[i] = out[Z + i];
  }
}

// Restates survival with sperm storage for deme 0. It first computes the density factor, then
// regulates age 0, then applies survival to every class. Each female class's stored sperm survives
// alongside her. It returns the runtime error the stage raises when a class's stored sperm exceeds
// its females beyond a relative tolerance.
Status ref_survival(RngStream& rng, const Blueprint& bp, const EcologyParams& eco,
                    const GeneticsTensors& gen, std::vector<double>& ind,
                    std::vector<double>& sperm) {
  const Dims dims{static_cast<std::size_t>(bp.n_ages), static_cast<std::size_t>(bp.n_ztypes)};
  const std::size_t A = dims.A, Z = dims.Z;
  StateRef st{dims, ind, sperm};
  const SamplingMode mode = mode_of(bp);
  // Density factor.
  const std::int64_t gm = eco.growth_mode[0];
  // Growth mode 1 caps the age-0 total at the carrying capacity; other nonzero modes use the
  // competition-weighted juveniles and the deme's equilibrium metrics.
  double g = 1.0;
  if (gm == 1) {
    double sf = 0.0, sm = 0.0;
    for (std::size_t z = 0; z < Z; ++z) sf = sf + st.F(0, z);
    for (std::size_t z = 0; z < Z; ++z) sm = sm + st.M(0, z);
    const double N0 = sf + sm;
    g = N0 > 0.0 ? std::min(eco.carrying_capacity[0] / N0, 1.0) : 1.0;
  } else if (gm != 0) {
    double N = 0.0;
    // N sums every pre-adult age class, both sexes, weighted by that age's competition weight.
    for (std::int64_t a = 0; a < bp.new_adult_age; ++a) {
      double fa = 0.0, ma = 0.0;
      for (std::size_t z = 0; z < Z; ++z) fa = fa + st.F(a, z);
      for (std::size_t z = 0; z < Z; ++z) ma = ma + st.M(a, z);
      N = N + (fa + ma) * eco.competition_weights[a];
    }
    const EquilibriumMetrics em = deme_equilibrium_metrics(bp, eco, 0).value();
    bool ok = true;
    g = ref_growth_factor(gm, N, em.expected_competition_strength, eco.low_density_growth_rate[0],
                          em.expected_survival_rate, ok);
    // Unknown modes (the random models draw 7 and -1) leave the factor at 1.
    if (!ok) g = 1.0;
  }
  // Age-0 regulation.
  std::vector<double> v(2 * Z);
  // Integer mode rounds the newborn counts before they are summed and regulated.
  for (std::size_t z = 0; z < Z; ++z) {
    v[z] = mode == SamplingMode::Integer ? std::round(st.F(0, z)) : st.F(0, z);
    v[Z + z] = mode == SamplingMode::Integer ? std::round(st.M(0, z)) : st.M(0, z);
  }
  double tf = 0.0, tm = 0.0, H = 0.0;
  for (std::size_t z = 0; z < Z; ++z) tf = tf + v[z];
  for (std::size_t z = 0; z < Z; ++z) tm = tm + v[Z + z];
  // H equals tf + tm but is summed as its own pass in a different order, matching how the stage
  // forms the two values.
  for (double x : v) H = H + x;
  ref_regulate(rng, mode, g, v, tf + tm, H, &st.F(0, 0), &st.M(0, 0), Z);
  // Survival of every class.
  std::vector<double> pf(A * Z), pm(A * Z);
  // Survival probability is viability fitness times the survival rate. The male fitness block
  // starts at A * Z and male rates start at A.
  for (std::size_t a = 0; a < A; ++a) {
    for (std::size_t z = 0; z < Z; ++z) {
      pf[a * Z + z] = gen.viability_fitness[a * Z + z] * eco.survival_rates[a];
      pm[a * Z + z] = gen.viability_fitness[A * Z + a * Z + z] * eco.survival_rates[A + a];
    }
  }
  if (mode == SamplingMode::Expected) {
    for (std::size_t a = 0; a < A; ++a) {
      for (std::size_t z = 0; z < Z; ++z) {
        st.F(a, z) = st.F(a, z) * pf[a * Z + z];
        // In expected mode, stored sperm is scaled by the females' own survival, so loads stay in
        // proportion to their females.
        for (std::size_t m = 0; m < Z; ++m) st.S(a, z, m) = st.S(a, z, m) * pf[a * Z + z];
        st.M(a, z) = pm[a * Z + z] * st.M(a, z);
      }
    }
    return {};
  }
  const bool cont = mode == SamplingMode::Continuous;
  for (std::size_t a = 0; a < A; ++a) {
    for (std::size_t z = 0; z < Z; ++z) {
      const double n = st.F(a, z);
      double t = 0.0;
      for (std::size_t m = 0; m < Z; ++m) t = t + st.S(a, z, m);
      // Stored sperm may exceed its females by the rounding of their sums:
      // 1e-12 of the class on top of the zero tolerance.
      if (n - t < -(kTol + 1e-12 * std::fabs(n))) return Error::runtime("n_virgins");
      // The rate is clamped only in the stochastic branch, because fitness times rate can exceed 1
      // or fall below 0. Example of the check above: with n = 1e6, up to about 1e-6 plus kTol of
      // excess load is tolerated.
      const double p = clamp01(pf[a * Z + z]);
      const double v0 = std::max(n - t, 0.0);
      double u = 0.0;
      for (std::size_t m = 0; m < Z; ++m) {
        const double e = st.S(a, z, m);
        // Each stored male class survives by its own draw, and the virgins by one more. The
        // surviving females are the sum, so stored sperm cannot exceed its females afterwards.
        st.S(a, z, m) = cont ? (e > kTol ? continuous_binomial(rng, e, p) : 0.0)
                             : sample_binomial(rng, rc(e), p);
        u = u + st.S(a, z, m);
      }
      const double vk = cont ? (v0 > kTol ? continuous_binomial(rng, v0, p) : 0.0)
                             : sample_binomial(rng, rc(v0), p);
      st.F(a, z) = u + vk;
      const double qm = clamp01(pm[a * Z + z]);
      const double x = st.M(a, z);
      st.M(a, z) = cont ? (x > kTol ? continuous_binomial(rng, x, qm) : 0.0)
                        : sample_binomial(rng, rc(x), qm);
    }
  }
  return {};
}

// Restates discrete-generation reproduction. Class 0 holds newborns and class 1 holds adults;
// there is no sperm storage, and matings are formed afresh each tick in Mt.
void ref_discrete_reproduction(RngStream& rng, const Blueprint& bp, const EcologyParams& eco,
                               const GeneticsTensors& gen, std::vector<double>& ind) {
  const std::size_t Z = static_cast<std::size_t>(bp.n_ztypes);
  std::vector<double> no_sperm;
  StateRef st{{2, Z}, ind, no_sperm};
  const SamplingMode mode = mode_of(bp);
  const double* mating = eco.mating_rates.data();
  std::vector<double> avail(Z);
  // With two ages, mating[3] is the adult males' rate and mating[1] the adult females' rate.
  for (std::size_t m = 0; m < Z; ++m) avail[m] = st.M(1, m) * mating[3];
  if (Z == 0) return;
  double sf = 0.0, sa = 0.0;
  for (std::size_t f = 0; f < Z; ++f) sf = sf + st.F(1, f);
  for (double x : avail) sa = sa + x;
  // With no adult females or no available males, the function returns and age class 0 keeps what
  // it held.
  if (sf == 0.0 || sa == 0.0) return;
  std::vector<double> P(Z * Z);
  for (std::size_t f = 0; f < Z; ++f) {
    double t = 0.0;
    for (std::size_t m = 0; m < Z; ++m) {
      P[f * Z + m] = gen.sexual_selection_fitness[f * Z + m] * avail[m];
      t = t + P[f * Z + m];
    }
    for (std::size_t m = 0; m < Z; ++m) {
      P[f * Z + m] = (std::isfinite(t) && t > kTol) ? P[f * Z + m] / t : 0.0;
    }
  }
  std::vector<double> Mt(Z * Z, 0.0);
  const double p = clamp01(mating[1]);
  for (std::size_t f = 0; f < Z; ++f) {
    const double X = st.F(1, f);
    if (!(X > 0.0)) continue;
    double Y;
    if (mode == SamplingMode::Expected) {
      Y = X * p;
    } else if (mode == SamplingMode::Integer) {
      Y = sample_binomial(rng, rc(X), p);
    } else {
      Y = continuous_binomial(rng, X, p);
    }
    if (Y <= kTol) continue;
    const std::span<const double> prow(P.data() + f * Z, Z);
    bool row_zero = true;
    for (double x : prow) row_zero = row_zero && x == 0.0;
    std::vector<double> out(Z, 0.0);
    if (mode == SamplingMode::Expected) {
      for (std::size_t m = 0; m < Z; ++m) Mt[f * Z + m] = prow[m] * Y;
    } else if (mode == SamplingMode::Integer) {
      // Integer mode makes no draw for fewer than one mating female or an empty row. Expected mode
      // writes the zero row anyway.
      if (rc(Y) < 1 || row_zero) continue;
      sample_multinomial(rng, rc(Y), prow, out);
      for (std::size_t m = 0; m < Z; ++m) Mt[f * Z + m] = out[m];
    } else {
      continuous_multinomial(rng, Y, prow, out);
      for (std::size_t m = 0; m < Z; ++m) Mt[f * Z + m] = out[m];
    }
  }
  const double rho = clamp01(eco.reproduction_rates[1]);
  // Eggs per female are not clamped here. A negative value makes expected-mode E negative, which
  // ref_split then drops as below the tolerance. The stochastic branches floor E at 0.
  const double e = eco.eggs_per_female[0];
  std::vector<double> Xc(Z, 0.0);
  for (std::size_t f = 0; f < Z; ++f) {
    for (std::size_t m = 0; m < Z; ++m) {
      const double mt = Mt[f * Z + m];
      if (!(mt > 0.0)) continue;
      const double b = gen.fecundity_fitness[Z + m] * (gen.fecundity_fitness[f] * e);
      double E;
      if (mode == SamplingMode::Expected) {
        E = b * (mt * rho);
      } else if (mode == SamplingMode::Integer) {
        if (std::round(mt) <= 0.0) continue;
        E = rho < kOne ? std::max(b * sample_binomial(rng, rc(mt), rho), 0.0)
                       : std::max(std::round(mt) * b, 0.0);
        E = bp.fixed_egg_count ? std::round(E) : sample_poisson(rng, E);
      } else {
        E = rho < kOne ? (rho <= kTol ? 0.0 : std::max(b * continuous_binomial(rng, mt, rho), 0.0))
                       : std::max(mt * b, 0.0);
        if (!bp.fixed_egg_count) E = continuous_poisson(rng, E);
      }
      ref_split(rng, mode, E, gen.offspring_tensor.values(), Z, f, m, Xc);
    }
  }
  std::vector<double> Bf, Bm;
  ref_sex_split(rng, mode, bp, eco.sex_ratio[0], gen, Xc, Bf, Bm);
  for (std::size_t c = 0; c < Z; ++c) {
    const double fz = ref_zygote(rng, mode, Bf[c], gen.zygote_viability_fitness[c]);
    const double mz = ref_zygote(rng, mode, Bm[c], gen.zygote_viability_fitness[Z + c]);
    // Both sexes' viability draws are made before age class 0 is overwritten.
    st.F(0, c) = fz;
    st.M(0, c) = mz;
  }
}

// Restates discrete-generation survival. For every growth mode, density is measured on the whole
// age-0 total. Only age class 0 is regulated and then survives. Adults in class 1 are left as they
// are, since aging replaces them.
void ref_discrete_survival(RngStream& rng, const Blueprint& bp, const EcologyParams& eco,
                           const GeneticsTensors& gen, std::vector<double>& ind) {
  const std::size_t Z = static_cast<std::size_t>(bp.n_ztypes);
  std::vector<double> no_sperm;
  StateRef st{{2, Z}, ind, no_sperm};
  const SamplingMode mode = mode_of(bp);
  double N0 = 0.0;
  for (std::size_t z = 0; z < Z; ++z) N0 = N0 + (st.F(0, z) + st.M(0, z));
  const std::int64_t gm = eco.growth_mode[0];
  double g = 1.0;
  if (gm == 1) {
    g = N0 > 0.0 ? std::min(eco.carrying_capacity[0] / N0, 1.0) : 1.0;
  } else if (gm != 0) {
    const EquilibriumMetrics em = deme_equilibrium_metrics(bp, eco, 0).value();
    bool ok = true;
    g = ref_growth_factor(gm, N0, em.expected_competition_strength, eco.low_density_growth_rate[0],
                          em.expected_survival_rate, ok);
    if (!ok) g = 1.0;
  }
  std::vector<double> v(2 * Z);
  for (std::size_t z = 0; z < Z; ++z) {
    v[z] = mode == SamplingMode::Integer ? std::round(st.F(0, z)) : st.F(0, z);
    v[Z + z] = mode == SamplingMode::Integer ? std::round(st.M(0, z)) : st.M(0, z);
  }
  double T = 0.0;
  for (double x : v) T = T + x;
  ref_regulate(rng, mode, g, v, T, T, &st.F(0, 0), &st.M(0, 0), Z);
  for (std::size_t z = 0; z < Z; ++z) {
    // With two ages, the male fitness block starts at 2Z and the male age-0 survival rate is entry
    // 2.
    const double pf = gen.viability_fitness[z] * eco.survival_rates[0];
    const double pm = gen.viability_fitness[2 * Z + z] * eco.survival_rates[2];
    if (mode == SamplingMode::Expected) {
      st.F(0, z) = st.F(0, z) * pf;
      st.M(0, z) = st.M(0, z) * pm;
    } else if (mode == SamplingMode::Integer) {
      st.F(0, z) = sample_binomial(rng, rc(st.F(0, z)), pf);
      st.M(0, z) = sample_binomial(rng, rc(st.M(0, z)), pm);
    } else {
      st.F(0, z) = continuous_binomial(rng, st.F(0, z), pf);
      st.M(0, z) = continuous_binomial(rng, st.M(0, z), pm);
    }
  }
}

// Shifts every class one age up, starting from the oldest, so each class copies its younger
// neighbour before that neighbour is overwritten. The oldest class is dropped rather than added
// to, and age 0 is left empty, including its sperm.
void ref_aging(std::size_t A, std::size_t Z, std::vector<double>& ind, std::vector<double>& sperm) {
  StateRef st{{A, Z}, ind, sperm};
  for (std::size_t t = A - 1; t >= 1; --t) {
    for (std::size_t z = 0; z < Z; ++z) {
      st.F(t, z) = st.F(t - 1, z);
      st.M(t, z) = st.M(t - 1, z);
      for (std::size_t m = 0; m < Z; ++m) st.S(t, z, m) = st.S(t - 1, z, m);
    }
  }
  for (std::size_t z = 0; z < Z; ++z) {
    st.F(0, z) = 0.0;
    st.M(0, z) = 0.0;
    for (std::size_t m = 0; m < Z; ++m) st.S(0, z, m) = 0.0;
  }
}

// Juveniles replace the adults, and the juvenile class is emptied.
void ref_discrete_aging(std::size_t Z, std::vector<double>& ind) {
  std::vector<double> no_sperm;
  StateRef st{{2, Z}, ind, no_sperm};
  for (std::size_t z = 0; z < Z; ++z) {
    st.F(1, z) = st.F(0, z);
    st.F(0, z) = 0.0;
    st.M(1, z) = st.M(0, z);
    st.M(0, z) = 0.0;
  }
}

// ---------------------------------------------------------------------------
// Random models

struct RandomModel {
  // A model's layout, rates, fitness tables and starting counts. The reference copy and the staged
  // copy each own their own vectors.
  Blueprint bp;
  EcologyParams eco;
  GeneticsTensors gen;
  std::vector<double> ind;
  std::vector<double> sperm;
};

// Deterministic source of random models. Each seed gives the same sequence of models, so a failing
// model can be rerun by its index.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }
  bool chance(double p) { return unit() < p; }
  // A rate: often one of the boundary values, sometimes outside [0, 1].
  double rate() {
    // Boundary rates: 0 and 1, values outside [0, 1] that exercise the clamps, exactly kOne, and a
    // value below kTol.
    static const double kRates[] = {0.0, 1.0, 0.5, 0.25, 1.2, -0.1, 0.9999999999, 1e-11};
    return chance(0.5) ? kRates[below(std::size(kRates))] : unit();
  }
  double fitness() {
    static const double kValues[] = {0.0, 1.0, 1.5, 0.5};
    return chance(0.5) ? kValues[below(std::size(kValues))] : 2.0 * unit();
  }
  double count(bool whole, double scale) {
    // A quarter of counts are zero, half of them -0, to exercise the skip tests and the sign-exact
    // comparison.
    if (chance(0.25)) return chance(0.5) ? 0.0 : -0.0;
    const double x = scale * unit();
    return whole ? std::round(x) : x;
  }

 private:
  std::mt19937_64 engine_;
};

// Z is drawn from [first_z, first_z + z_choices).
RandomModel random_model(Draw& r, SamplingMode mode, bool discrete, std::size_t first_z = 1,
                         std::size_t z_choices = 5) {
  RandomModel md;
  // Age-structured models have 2 to 4 ages; discrete models always have 2.
  const std::size_t A = discrete ? 2 : 2 + r.below(3);
  const std::size_t Z = first_z + r.below(z_choices);
  Blueprint& bp = md.bp;
  bp.n_sexes = 2;
  bp.n_ages = static_cast<std::int64_t>(A);
  bp.n_ztypes = static_cast<std::int64_t>(Z);
  bp.n_gtypes = static_cast<std::int64_t>(Z);
  // The first adult age lies in [1, A - 1], so age 0 is never adult and at least one adult age
  // exists.
  bp.new_adult_age = discrete ? 1 : static_cast<std::int64_t>(1 + r.below(A - 1));
  for (std::int64_t a = bp.new_adult_age; a < bp.n_ages; ++a) bp.adult_ages.push_back(a);
  bp.stochastic = mode != SamplingMode::Expected;
  bp.continuous_sampling = mode == SamplingMode::Continuous;
  bp.fixed_egg_count = r.chance(0.3);
  bp.has_sex_chromosomes = r.chance(0.3);
  bp.discrete_generation = discrete;
  for (std::size_t z = 0; z < Z; ++z) {
    bp.female_only_by_sex_chrom.push_back(r.chance(0.3) ? 1 : 0);
    bp.male_only_by_sex_chrom.push_back(r.chance(0.3) ? 1 : 0);
  }
  bp.n_demes = 1;

  EcologyParams& eco = md.eco;
  // Starts from the library's one-deme defaults and replaces each rate column with A or 2A random
  // entries.
  eco = default_one_deme_ecology(A);
  eco.carrying_capacity = {r.chance(0.5) ? 60.0 : 500.0 * r.unit()};
  eco.eggs_per_female = {r.chance(0.1) ? -1.0 : (r.chance(0.2) ? 0.0 : 4.0 * r.unit())};
  eco.sex_ratio = {r.rate()};
  eco.sperm_displacement_rate = {r.rate()};
  eco.low_density_growth_rate = {r.chance(0.3) ? 1.0 : 1.0 + 3.0 * r.unit()};
  // Modes 7 and -1 lie outside the defined set and exercise the fallback to no regulation.
  static const std::int64_t kModes[] = {0, 1, 2, 3, 4, 7, -1};
  eco.growth_mode = {kModes[r.below(std::size(kModes))]};
  eco.survival_rates.clear();
  eco.mating_rates.clear();
  for (std::size_t i = 0; i < 2 * A; ++i) eco.survival_rates.push_back(r.rate());
  for (std::size_t i = 0; i < 2 * A; ++i) eco.mating_rates.push_back(r.rate());
  eco.reproduction_rates.clear();
  eco.fertility.clear();
  eco.competition_weights.clear();
  for (std::size_t a = 0; a < A; ++a) {
    eco.reproduction_rates.push_back(r.rate());
    eco.fertility.push_back(r.rate());
    eco.competition_weights.push_back(r.chance(0.5) ? 1.0 : r.unit());
  }

  GeneticsTensors& gen = md.gen;
  for (std::size_t i = 0; i < 2 * A * Z; ++i) gen.viability_fitness.push_back(r.fitness());
  for (std::size_t i = 0; i < 2 * Z; ++i) gen.fecundity_fitness.push_back(r.fitness());
  for (std::size_t i = 0; i < Z * Z; ++i) gen.sexual_selection_fitness.push_back(r.fitness());
  for (std::size_t i = 0; i < 2 * Z; ++i) gen.zygote_viability_fitness.push_back(r.fitness());
  std::vector<double> tensor(Z * Z * Z, 0.0);
  // Each (mother, father) pair gets a row scaled to 1, to 0.6 (exercising the egg thinning), or to
  // 0 (no offspring).
  for (std::size_t pair = 0; pair < Z * Z; ++pair) {
    // Rows summing to 1, to less than 1, or to nothing; zeros inside rows.
    const double scale = r.chance(0.6) ? 1.0 : (r.chance(0.5) ? 0.6 : 0.0);
    double sum = 0.0;
    std::vector<double> row(Z);
    for (std::size_t c = 0; c < Z; ++c) {
      row[c] = r.chance(0.4) ? 0.0 : r.unit();
      sum += row[c];
    }
    for (std::size_t c = 0; c < Z; ++c) {
      tensor[pair * Z + c] = sum > 0.0 ? row[c] / sum * scale : 0.0;
    }
  }
  gen.offspring_tensor = tensor;
  for (std::size_t z = 0; z < Z; ++z) {
    gen.female_ztype_compatibility.push_back(r.chance(0.2) ? 0.0 : r.unit());
    gen.male_ztype_compatibility.push_back(r.chance(0.2) ? 0.0 : r.unit());
  }

  const bool whole = mode == SamplingMode::Integer;
  const double scale = r.chance(0.5) ? 30.0 : 3000.0;
  md.ind.assign(2 * A * Z, 0.0);
  // Discrete models hold no sperm at all.
  md.sperm.assign(discrete ? 0 : A * Z * Z, 0.0);
  for (double& x : md.ind) x = r.count(whole, scale);
  if (!discrete) {
    // Sperm loads start at age 1. Each male class takes a fraction of the females still left, so
    // the loads never exceed their class. For example, with 10 females, 3 are taken, then half of
    // the remaining 7 is 3.5, floored to 3 in integer mode.
    for (std::size_t a = 1; a < A; ++a) {
      for (std::size_t f = 0; f < Z; ++f) {
        double left = md.ind[a * Z + f];
        for (std::size_t m = 0; m < Z; ++m) {
          double s = r.chance(0.4) ? (r.chance(0.5) ? 0.0 : -0.0) : left * r.unit();
          if (whole) s = std::floor(s);
          md.sperm[(a * Z + f) * Z + m] = s;
          left -= s;
        }
      }
    }
  }
  return md;
}

// The model's ecology as deme 1 of a two-deme record whose deme 0 holds
// other values everywhere, so that a stage reading the wrong deme's entry
// of any column gives other counts.
EcologyParams as_second_deme(const EcologyParams& one) {
  // Deme 0 gets values shifted by x * 0.5 + 0.25; for example, 0 becomes 0.25 and 1 becomes 0.75.
  auto other = [](std::vector<double> v) {
    for (double& x : v) x = x * 0.5 + 0.25;
    return v;
  };
  auto join = [](std::vector<double> first, const std::vector<double>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  EcologyParams two = one;
  two.n_demes = 2;
  for (auto column : {&EcologyParams::carrying_capacity, &EcologyParams::eggs_per_female,
                      &EcologyParams::sex_ratio, &EcologyParams::sperm_displacement_rate,
                      &EcologyParams::low_density_growth_rate,
                      &EcologyParams::external_expected_eggs, &EcologyParams::survival_rates,
                      &EcologyParams::mating_rates, &EcologyParams::reproduction_rates,
                      &EcologyParams::fertility, &EcologyParams::competition_weights,
                      &EcologyParams::equilibrium_distribution, &EcologyParams::migration_rate}) {
    two.*column = join(other(one.*column), one.*column);
  }
  // Deme 0 gets another growth mode; for example, 7 becomes 3 and -1 becomes 0.
  two.growth_mode = {(one.growth_mode[0] + 1) % 5, one.growth_mode[0]};
  two.equilibrium_declared = {one.equilibrium_declared[0], one.equilibrium_declared[0]};
  two.custom_slots = {one.custom_slots[0], one.custom_slots[0]};
  return two;
}

// Sums the first Z entries of `ind`, the age-0 females.
double newborns(const RandomModel& md) {
  const std::size_t Z = static_cast<std::size_t>(md.bp.n_ztypes);
  double t = 0.0;
  for (std::size_t z = 0; z < Z; ++z) t += md.ind[z];
  return t;
}

// Compares raw bits, so +0 against -0 fails, and only identical NaN patterns would match.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string dump(const std::vector<double>& v) {
  std::string s;
  // The marker flags every value with its sign bit set, -0 included.
  for (double x : v) s += std::to_string(x) + (std::signbit(x) ? "(-) " : " ");
  return s;
}

const char* mode_name(SamplingMode mode) {
  switch (mode) {
    case SamplingMode::Expected: return "expected";
    case SamplingMode::Integer: return "integer";
    default: return "continuous";
  }
}

constexpr int kModels = 1500;
constexpr SamplingMode kModes[] = {SamplingMode::Expected, SamplingMode::Integer,
                                   SamplingMode::Continuous};

TEST(StageReference, AgeStructuredReproductionAndSurvival) {
  for (const SamplingMode mode : kModes) {
    // Each mode has its own seed, so the modes see independent model sequences.
    Draw r(1000 + static_cast<std::uint64_t>(mode));
    int drew = 0, born = 0, failed = 0;
    for (int i = 0; i < kModels; ++i) {
      SCOPED_TRACE(std::string(mode_name(mode)) + " model " + std::to_string(i));
      RandomModel md = random_model(r, mode, false);
      // The reference keeps the one-deme ecology, while the staged copy may become deme 1 of a
      // two-deme record.
      RandomModel ref = md;
      // Odd models run as the second deme of a two-deme record.
      const std::uint64_t deme = static_cast<std::uint64_t>(i % 2);
      if (deme == 1) md.eco = as_second_deme(md.eco);
      RngStream a = seed_rng_stream(static_cast<std::uint64_t>(i));
      // Both streams start equal; comparing them after each stage checks that the same draws were
      // made in the same order.
      RngStream b = a;
      ASSERT_TRUE(reproduction_stage(a, md.bp, md.eco, md.gen, deme, md.ind, md.sperm).ok());
      ref_reproduction(b, ref.bp, ref.eco, ref.gen, ref.ind, ref.sperm);
      ASSERT_TRUE(same_bits(md.ind, ref.ind)) << dump(md.ind) << "\n" << dump(ref.ind);
      ASSERT_TRUE(same_bits(md.sperm, ref.sperm)) << dump(md.sperm) << "\n" << dump(ref.sperm);
      ASSERT_EQ(a, b);
      // Counts models whose stream moved during reproduction, meaning at least one draw was made.
      if (!(a == seed_rng_stream(static_cast<std::uint64_t>(i)))) ++drew;
      if (newborns(md) > 0.0) ++born;

      // Survival runs on the state reproduction left, continuing from the advanced streams.
      const Status got = sample_survival_with_sperm_storage(a, md.bp, md.eco,
                                                            md.gen.viability_fitness, deme,
                                                            md.ind, md.sperm);
      const Status want = ref_survival(b, ref.bp, ref.eco, ref.gen, ref.ind, ref.sperm);
      ASSERT_EQ(got.ok(), want.ok());
      if (!got.ok()) ++failed;
      ASSERT_TRUE(same_bits(md.ind, ref.ind)) << dump(md.ind) << "\n" << dump(ref.ind);
      ASSERT_TRUE(same_bits(md.sperm, ref.sperm)) << dump(md.sperm) << "\n" << dump(ref.sperm);
      ASSERT_EQ(a, b);

      // Aging draws nothing, so only the counts are compared.
      aging_stage(static_cast<std::uint64_t>(md.bp.n_ages), static_cast<std::uint64_t>(md.bp.n_ztypes),
                  md.ind, md.sperm);
      ref_aging(static_cast<std::size_t>(ref.bp.n_ages), static_cast<std::size_t>(ref.bp.n_ztypes),
                ref.ind, ref.sperm);
      ASSERT_TRUE(same_bits(md.ind, ref.ind));
      ASSERT_TRUE(same_bits(md.sperm, ref.sperm));
    }
    // The models reach every path: most lay eggs, the stochastic ones draw,
    // and none breaks the sperm invariant.
    EXPECT_GT(born, kModels / 4);
    // Expected mode draws nothing, so only the stochastic modes must show draws.
    if (mode != SamplingMode::Expected) {
      EXPECT_GT(drew, kModels / 2);
    }
    EXPECT_EQ(failed, 0);
  }
}

TEST(StageReference, DiscreteReproductionAndSurvival) {
  for (const SamplingMode mode : kModes) {
    Draw r(2000 + static_cast<std::uint64_t>(mode));
    int born = 0;
    for (int i = 0; i < kModels; ++i) {
      SCOPED_TRACE(std::string(mode_name(mode)) + " model " + std::to_string(i));
      // The discrete model has two ages and no sperm.
      RandomModel md = random_model(r, mode, true);
      RandomModel ref = md;
      const std::uint64_t deme = static_cast<std::uint64_t>(i % 2);
      if (deme == 1) md.eco = as_second_deme(md.eco);
      RngStream a = seed_rng_stream(static_cast<std::uint64_t>(i));
      RngStream b = a;
      DiscreteScratch work;
      // The discrete stage takes its scratch explicitly; a fresh one is used for each model.
      discrete_reproduction(a, md.bp, md.eco, md.gen, deme, md.ind, work);
      ref_discrete_reproduction(b, ref.bp, ref.eco, ref.gen, ref.ind);
      ASSERT_TRUE(same_bits(md.ind, ref.ind)) << dump(md.ind) << "\n" << dump(ref.ind);
      ASSERT_EQ(a, b);
      if (newborns(md) > 0.0) ++born;

      ASSERT_TRUE(
          discrete_survival(a, md.bp, md.eco, md.gen.viability_fitness, deme, md.ind).ok());
      ref_discrete_survival(b, ref.bp, ref.eco, ref.gen, ref.ind);
      ASSERT_TRUE(same_bits(md.ind, ref.ind)) << dump(md.ind) << "\n" << dump(ref.ind);
      ASSERT_EQ(a, b);

      discrete_aging(static_cast<std::uint64_t>(md.bp.n_ztypes), md.ind);
      ref_discrete_aging(static_cast<std::size_t>(ref.bp.n_ztypes), ref.ind);
      ASSERT_TRUE(same_bits(md.ind, ref.ind));
    }
    EXPECT_GT(born, kModels / 4);
  }
}

// The stages over several ticks of larger models (Z from 8 to 12), with one
// scratch for all the models of a mode and the binomial cache bound to the
// stream, so that every cache the stages keep (the live lanes, the binomial
// set-ups, the growth modes' calibration) is warm from earlier models and
// ticks. Most models have genotypes that never lay (no fecundity) and others
// that are gone at first and come back as newborns, so that expected mode
// walks lanes of only the genotypes that lay, builds them anew as the set
// changes, and takes the whole index's lanes when nearly all lay.
TEST(StageReference, WarmScratchOverSeveralTicksOfLargerModels) {
  using Why = ExpectedOffspringPlan::Why;
  // Each model runs 8 ticks of reproduction, survival and aging, in that order.
  constexpr int kLargeModels = 80;
  constexpr int kTicks = 8;
  for (const SamplingMode mode : kModes) {
    Draw r(3000 + static_cast<std::uint64_t>(mode));
    // One scratch is shared by every model and tick of a mode, so its caches carry over.
    AgeStructuredScratch work;
    std::map<Why, int> plans;
    int born = 0, failed = 0;
    for (int i = 0; i < kLargeModels; ++i) {
      RandomModel md = random_model(r, mode, false, 8, 5);
      const std::size_t Z = static_cast<std::size_t>(md.bp.n_ztypes);
      // Rates that keep the models laying from tick to tick (the boundary
      // rates are the first test's).
      for (auto column : {&EcologyParams::survival_rates, &EcologyParams::mating_rates,
                          &EcologyParams::reproduction_rates, &EcologyParams::fertility})
        for (double& x : md.eco.*column) x = 0.5 + 0.5 * r.unit();
      md.eco.eggs_per_female = {1.0 + 3.0 * r.unit()};
      // Every fourth model keeps all genotypes fertile; the rest get barren genotypes and absent
      // genotypes.
      if (i % 4 != 3) {
        // Three to five genotypes never lay; two more are gone for now.
        const std::size_t barren = 3 + r.below(3);
        for (std::size_t k = 0; k < barren; ++k) {
          const std::size_t g = r.below(Z);
          // Zeroing both the female and male fecundity of a genotype stops it laying as either
          // parent. The same genotype can be drawn twice, giving three to five barren genotypes or
          // fewer.
          md.gen.fecundity_fitness[g] = 0.0;
          md.gen.fecundity_fitness[Z + g] = 0.0;
        }
        for (std::size_t k = 0; k < 2; ++k) {
          const std::size_t g = r.below(Z);
          // A stride of Z visits the genotype in every age and sex. For sperm, c % Z is the male
          // index and (c / Z) % Z the female index.
          for (std::size_t c = g; c < md.ind.size(); c += Z) md.ind[c] = 0.0;
          for (std::size_t c = 0; c < md.sperm.size(); ++c)
            if (c % Z == g || (c / Z) % Z == g) md.sperm[c] = 0.0;
        }
      }
      RandomModel ref = md;
      const std::uint64_t deme = static_cast<std::uint64_t>(i % 2);
      if (deme == 1) md.eco = as_second_deme(md.eco);
      RngStream a = seed_rng_stream(static_cast<std::uint64_t>(i));
      RngStream b = a;
      // Binds the scratch's binomial cache to the staged stream for all ticks of this model; the
      // reference stream stays unbound.
      const BinomialCacheBinding bound(a, work.binomial_cache);
      for (int tick = 0; tick < kTicks; ++tick) {
        SCOPED_TRACE(std::string(mode_name(mode)) + " model " + std::to_string(i) + " tick " +
                     std::to_string(tick));
        ASSERT_TRUE(reproduction_stage(a, md.bp, md.eco, md.gen, deme, md.ind, md.sperm, work)
                        .ok());
        ref_reproduction(b, ref.bp, ref.eco, ref.gen, ref.ind, ref.sperm);
        ASSERT_TRUE(same_bits(md.ind, ref.ind)) << dump(md.ind) << "\n" << dump(ref.ind);
        ASSERT_TRUE(same_bits(md.sperm, ref.sperm)) << dump(md.sperm) << "\n" << dump(ref.sperm);
        ASSERT_EQ(a, b);
        // The plan the last reproduction stage chose for its expected offspring; each tick's
        // reason is tallied.
        const ExpectedOffspringPlan& plan = work.expected.plan;
        ++plans[plan.why];
        if (plan.form() == ExpectedOffspringPlan::Form::ByAge) {
          // The lanes the reason names: the cache's for few laying, else the index's.
          const std::uint32_t* const walked =
              plan.why == Why::FewLay ? work.expected.live_lanes.table.pair.data()
                                      : md.gen.offspring_tensor.rows().lane_pair.data();
          // The plan must point at the very array its reason names, not just an equal copy.
          EXPECT_EQ(plan.lanes.pair, walked);
        }
        if (newborns(md) > 0.0) ++born;

        const Status got = sample_survival_with_sperm_storage(
            a, md.bp, md.eco, md.gen.viability_fitness, deme, md.ind, md.sperm, work.survival);
        const Status want = ref_survival(b, ref.bp, ref.eco, ref.gen, ref.ind, ref.sperm);
        ASSERT_EQ(got.ok(), want.ok());
        ASSERT_TRUE(same_bits(md.ind, ref.ind)) << dump(md.ind) << "\n" << dump(ref.ind);
        ASSERT_TRUE(same_bits(md.sperm, ref.sperm)) << dump(md.sperm) << "\n" << dump(ref.sperm);
        ASSERT_EQ(a, b);
        if (!got.ok()) {
          ++failed;
          // After a failed survival the states may differ in ways the stages do not define, so
          // ticking this model stops.
          break;
        }
        aging_stage(static_cast<std::uint64_t>(md.bp.n_ages), Z, md.ind, md.sperm);
        ref_aging(static_cast<std::size_t>(ref.bp.n_ages), Z, ref.ind, ref.sperm);
        ASSERT_TRUE(same_bits(md.ind, ref.ind));
        ASSERT_TRUE(same_bits(md.sperm, ref.sperm));
      }
    }
    EXPECT_GT(born, kLargeModels * kTicks / 4);
    EXPECT_EQ(failed, 0);
    if (mode == SamplingMode::Expected) {
      // Every way of the live lanes ran, the lanes themselves often.
      EXPECT_GT(plans[Why::FewLay], kLargeModels * kTicks / 5);
      EXPECT_GT(plans[Why::NewSet], 0);
      EXPECT_GT(plans[Why::MostLay], 0);
      EXPECT_GT(plans[Why::LookSkipped], 0);
      EXPECT_EQ(plans[Why::NotByAge], 0);  // every tensor is finite and indexed
    } else {
      // The stochastic modes never plan, so every tick records NotPlanned.
      EXPECT_EQ(plans[Why::NotPlanned], kLargeModels * kTicks);
    }
  }
}

// Females that refuse every available male still mate "with nobody": their
// row of the mate choice is zero, so each stored entry takes P x T + S = +0 +
// S, which leaves the entries as they are but turns a -0 into +0, in the two
// modes that add the row without asking whether it is empty.
TEST(StageReference, AZeroMateChoiceRowStillAddsItsZeros) {
  // Integer mode skips an empty row, so only these two modes turn -0 into +0.
  for (const SamplingMode mode : {SamplingMode::Expected, SamplingMode::Continuous}) {
    SCOPED_TRACE(mode_name(mode));
    Draw r(7);
    RandomModel md = random_model(r, mode, false);
    // Two ages, two genotypes; genotype-1 females refuse genotype-0 males,
    // the only ones there are.
    md.bp.n_ages = 2;
    md.bp.n_ztypes = 2;
    md.bp.new_adult_age = 1;
    md.bp.adult_ages = {1};
    md.bp.has_sex_chromosomes = false;
    md.bp.fixed_egg_count = true;
    md.bp.female_only_by_sex_chrom = {0, 0};
    md.bp.male_only_by_sex_chrom = {0, 0};
    md.eco = default_one_deme_ecology(2);
    md.eco.eggs_per_female = {2.0};
    md.eco.sex_ratio = {0.5};
    md.eco.sperm_displacement_rate = {0.0};
    md.eco.mating_rates = {1.0, 1.0, 1.0, 1.0};
    md.eco.reproduction_rates = {1.0, 1.0};
    md.eco.fertility = {1.0, 1.0};
    md.gen.viability_fitness.assign(8, 1.0);
    md.gen.fecundity_fitness.assign(4, 1.0);
    // Mate-choice rows are indexed [female][male]. Genotype-1 females weigh the only present males
    // (genotype 0, 4 of them) by 0, so their row total is 0 and the row becomes empty.
    md.gen.sexual_selection_fitness = {1.0, 1.0, 0.0, 1.0};
    md.gen.zygote_viability_fitness.assign(4, 1.0);
    // Every child takes its mother's genotype: pairs (0, x) give (1, 0) and pairs (1, x) give (0,
    // 1).
    md.gen.offspring_tensor = {1, 0, 1, 0, 0, 1, 0, 1};
    md.gen.female_ztype_compatibility.assign(2, 1.0);
    md.gen.male_ztype_compatibility.assign(2, 1.0);
    md.ind = {0, 0, 0, 6, 0, 0, 4, 0};  // F[1] = (0, 6), M[1] = (4, 0)
    // Sperm index (1 * 2 + 1) * 2 + m makes entries 6 and 7 the load of age-1 genotype-1 females.
    // The total of 2 leaves 6 - 2 = 4 virgins. Displacement is 0, so nothing is removed.
    md.sperm = {0, 0, 0, 0, 0, 0, -0.0, 2.0};  // S[1][1] = (-0, 2): 4 virgins
    RngStream rng = seed_rng_stream(3);
    ASSERT_TRUE(reproduction_stage(rng, md.bp, md.eco, md.gen, 0, md.ind, md.sperm).ok());
    // The empty row adds 0 * T = +0 to -0, giving +0.
    EXPECT_EQ(md.sperm[6], 0.0);
    EXPECT_FALSE(std::signbit(md.sperm[6]));
    EXPECT_EQ(md.sperm[7], 2.0);  // no new matings, the stored load stays
    // Its stored sperm still lays eggs: 2 x 2 of genotype 1.
    EXPECT_DOUBLE_EQ(md.ind[1] + md.ind[5], 4.0);
  }
}

}  // namespace
}  // namespace vessa

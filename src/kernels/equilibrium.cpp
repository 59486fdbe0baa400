#include "kernels/equilibrium.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <string>

#include "model/ecology.h"

namespace vessa {
namespace {

// Clamp to [0, 1]: 0 when <= 0, 1 when >= 1, otherwise the value itself (so a
// NaN stays NaN).
inline double unit_clamp(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return x;
}

Error length_error(const char* name, std::size_t got, std::uint64_t want) {
  return Error::value(std::string("equilibrium calibration: ") + name + " must have " +
                      std::to_string(want) + " values, got " + std::to_string(got));
}

// The equilibrium profile P (2A values: females by age, then males) without a
// declared distribution, produced age by age so that nothing is stored. It
// yields P[k] and P[A + k] for k = 0, 1, ..., in ascending order; every call
// sequence of the same inputs produces bit-identical values.
class UndeclaredProfile {
 public:
  explicit UndeclaredProfile(const EquilibriumInputs& in) : sr_(in.survival_rates), A_(in.n_ages) {
    const double K = in.carrying_capacity;
    const double c = in.female_share;
    const double sf = sr_[0];
    const double sm = sr_[A_];
    bool plain_split = sf == sm;
    double h = 0.0;
    if (!plain_split) {
      h = sf * c + sm * (1.0 - c);
      plain_split = h <= 0.0;
    }
    if (plain_split) {
      f1_ = K * c;
      m1_ = (1.0 - c) * K;
    } else {
      f1_ = ((sf * c) / h) * K;
      m1_ = ((sm * (1.0 - c)) / h) * K;
    }
  }

  // Start again at age 0.
  void reset() {
    age_ = 0;
    f_ = 0.0;
    m_ = 0.0;
  }
  // Advance to the next age (call before reading age 1, 2, ...).
  void advance() {
    if (age_ == 0) {
      f_ = f1_;
      m_ = m1_;
    } else {
      f_ = f_ * sr_[age_];
      m_ = m_ * sr_[A_ + age_];
    }
    ++age_;
  }
  double female() const { return f_; }
  double male() const { return m_; }

 private:
  std::span<const double> sr_;
  std::uint64_t A_;
  double f1_ = 0.0, m1_ = 0.0;
  std::uint64_t age_ = 0;
  double f_ = 0.0, m_ = 0.0;
};

// Expected eggs: the sum over the adult ages j = a .. A-1, ascending, of
// ((P[j] * r[j]) * f[j]) * E, or (P[j] * r[j]) * E in the discrete model.
inline double egg_term(const EquilibriumInputs& in, std::uint64_t j, double p) {
  const double r = unit_clamp(in.reproduction_rates[j]);
  if (in.discrete_generation) return (p * r) * in.eggs_per_female;
  const double f = unit_clamp(in.fertility[j]);
  return ((p * r) * f) * in.eggs_per_female;
}

EquilibriumMetrics finish(const EquilibriumInputs& in, double eggs, double competition,
                          double k_prime) {
  const double c = in.female_share;
  const std::uint64_t A = in.n_ages;
  const double sf = in.survival_rates[0];
  const double sm = in.survival_rates[A];
  const double v = in.external_expected_eggs < 0.0 ? eggs : in.external_expected_eggs;
  const double w = (1.0 - c) * sm + sf * c;
  EquilibriumMetrics out;
  out.expected_competition_strength = competition;
  out.expected_survival_rate = (v > 0.0 && w > 1e-10) ? k_prime / (v * w) : 1.0;
  return out;
}

}  // namespace

Status check_equilibrium_inputs(const EquilibriumInputs& in) {
  const std::uint64_t A = in.n_ages;
  if (A < 2)
    return Error::value("equilibrium calibration needs n_ages >= 2, got " + std::to_string(A));
  if (in.new_adult_age > A)
    return Error::value("equilibrium calibration: new_adult_age " +
                        std::to_string(in.new_adult_age) + " is outside [0, " +
                        std::to_string(A) + "]");
  // A >= 2 and every span length is a real size, so 2A fits when the
  // comparison below can succeed; a 2A that overflows can never match.
  const std::uint64_t two_a = A <= UINT64_MAX / 2 ? 2 * A : UINT64_MAX;
  if (in.survival_rates.size() != two_a)
    return length_error("survival_rates", in.survival_rates.size(), two_a);
  if (in.reproduction_rates.size() != A)
    return length_error("reproduction_rates", in.reproduction_rates.size(), A);
  // The discrete-generation model reads no fertility at all.
  if (!in.discrete_generation && in.fertility.size() != A)
    return length_error("fertility", in.fertility.size(), A);
  if (in.competition_weights.size() != A)
    return length_error("competition_weights", in.competition_weights.size(), A);
  if (in.declared && in.declared->size() != two_a)
    return length_error("declared_distribution", in.declared->size(), two_a);
  return {};
}

Result<EquilibriumMetrics> compute_equilibrium_metrics(const EquilibriumInputs& in) {
  VESSA_TRY(check_equilibrium_inputs(in));
  const std::uint64_t A = in.n_ages;
  const std::uint64_t a = in.new_adult_age;
  const std::span<const double> cw = in.competition_weights;

  if (in.declared) {
    const std::span<const double> P = *in.declared;
    const double k_prime = P[1] + P[A + 1];
    double eggs = 0.0;
    for (std::uint64_t j = a; j < A; ++j) eggs += egg_term(in, j, P[j]);
    double competition = cw[0] * eggs;
    for (std::uint64_t k = 1; k < a; ++k) competition += (P[k] + P[A + k]) * cw[k];
    return finish(in, eggs, competition, k_prime);
  }

  // Without a declaration the profile starts from the carrying capacity and
  // is produced twice (once for the eggs, once for the pre-adult competition)
  // instead of being stored: the recurrence is cheap and the values repeat
  // exactly.
  UndeclaredProfile profile(in);
  double eggs = 0.0;
  for (std::uint64_t j = 0; j < A; ++j) {
    if (j > 0) profile.advance();
    if (j >= a) eggs += egg_term(in, j, profile.female());
  }
  double competition = cw[0] * eggs;
  profile.reset();
  for (std::uint64_t k = 1; k < a; ++k) {
    profile.advance();
    competition += (profile.female() + profile.male()) * cw[k];
  }
  return finish(in, eggs, competition, in.carrying_capacity);
}

namespace {

Error short_column(const char* name, std::size_t got, std::uint64_t deme, std::uint64_t need) {
  return Error::value(std::string("equilibrium calibration: ") + name + " holds " +
                      std::to_string(got) + " values, deme " + std::to_string(deme) +
                      " needs " + std::to_string(need));
}

// Deme d's entry of a scalar column.
template <class T>
Result<T> scalar_entry(const std::vector<T>& column, const char* name, std::uint64_t d) {
  if (d >= column.size()) return short_column(name, column.size(), d, d + 1);
  return column[d];
}

// Deme d's block of `extent` values.
Result<std::span<const double>> block(const std::vector<double>& column, const char* name,
                                      std::uint64_t d, std::uint64_t extent) {
  std::uint64_t begin = 0, end = 0;
  if (__builtin_mul_overflow(d, extent, &begin) || __builtin_add_overflow(begin, extent, &end))
    end = UINT64_MAX;
  if (end > column.size()) return short_column(name, column.size(), d, end);
  return std::span<const double>(column).subspan(begin, extent);
}

}  // namespace

Result<EquilibriumMetrics> deme_equilibrium_metrics(const Blueprint& blueprint,
                                                    const EcologyParams& ecology,
                                                    std::uint64_t deme) {
  const std::int64_t n_ages = blueprint.n_ages;
  const std::int64_t adult = blueprint.new_adult_age;
  if (n_ages < 2)
    return Error::value("equilibrium calibration needs n_ages >= 2, got " +
                        std::to_string(n_ages));
  if (adult < 0 || adult > n_ages)
    return Error::value("equilibrium calibration: new_adult_age " + std::to_string(adult) +
                        " is outside [0, " + std::to_string(n_ages) + "]");
  const std::uint64_t A = static_cast<std::uint64_t>(n_ages);
  const std::uint64_t two_a = 2 * A;  // n_ages <= INT64_MAX, so no overflow
  const std::uint64_t n = ecology.n_demes;
  const std::uint64_t d = n == 0 ? 0 : (deme < n ? deme : n - 1);

  EquilibriumInputs in;
  in.n_ages = A;
  in.new_adult_age = static_cast<std::uint64_t>(adult);
  in.discrete_generation = blueprint.discrete_generation;
  VESSA_ASSIGN(in.carrying_capacity,
               scalar_entry(ecology.carrying_capacity, "carrying_capacity", d));
  VESSA_ASSIGN(in.eggs_per_female, scalar_entry(ecology.eggs_per_female, "eggs_per_female", d));
  if (blueprint.has_sex_chromosomes) {
    in.female_share = 0.5;
  } else {
    VESSA_ASSIGN(in.female_share, scalar_entry(ecology.sex_ratio, "sex_ratio", d));
  }
  VESSA_ASSIGN(in.external_expected_eggs,
               scalar_entry(ecology.external_expected_eggs, "external_expected_eggs", d));
  VESSA_ASSIGN(in.survival_rates, block(ecology.survival_rates, "survival_rates", d, two_a));
  VESSA_ASSIGN(in.reproduction_rates,
               block(ecology.reproduction_rates, "reproduction_rates", d, A));
  if (!in.discrete_generation) {
    VESSA_ASSIGN(in.fertility, block(ecology.fertility, "fertility", d, A));
  }
  VESSA_ASSIGN(in.competition_weights,
               block(ecology.competition_weights, "competition_weights", d, A));
  VESSA_ASSIGN(const std::uint8_t declared,
               scalar_entry(ecology.equilibrium_declared, "equilibrium_declared", d));
  if (declared == 1) {
    VESSA_ASSIGN(in.declared,
                 block(ecology.equilibrium_distribution, "equilibrium_distribution", d, two_a));
  }
  return compute_equilibrium_metrics(in);
}

// ---------------------------------------------------------------------------
// The cache

namespace {

// Walks the inputs `deme_equilibrium_metrics` reads, in its order, handing
// each run of values to `use(bytes, n)` as n 64-bit words: first the blueprint
// facts and the deme's scalars, then its blocks. False, before anything
// past the failed test is read, where the full function would fail (the
// request is then answered by that function and its error).
template <class Use>
[[gnu::always_inline]] inline bool visit_inputs(const Blueprint& bp, const EcologyParams& eco, std::uint64_t deme, Use&& use) {
  const std::int64_t n_ages = bp.n_ages;
  const std::int64_t adult = bp.new_adult_age;
  if (n_ages < 2 || adult < 0 || adult > n_ages) return false;
  const auto A = static_cast<std::uint64_t>(n_ages);
  const std::uint64_t n = eco.n_demes;
  const std::uint64_t d = n == 0 ? 0 : (deme < n ? deme : n - 1);
  const bool sex_chromosomes = bp.has_sex_chromosomes;
  const bool discrete = bp.discrete_generation;
  if (d >= eco.carrying_capacity.size() || d >= eco.eggs_per_female.size() ||
      (!sex_chromosomes && d >= eco.sex_ratio.size()) ||
      d >= eco.external_expected_eggs.size() || d >= eco.equilibrium_declared.size())
    return false;
  const std::uint8_t declared = eco.equilibrium_declared[d];
  const std::uint64_t header[] = {
      A,
      static_cast<std::uint64_t>(adult),
      std::uint64_t{discrete} | std::uint64_t{sex_chromosomes} << 1 |
          std::uint64_t{declared == 1} << 2,
      std::bit_cast<std::uint64_t>(eco.carrying_capacity[d]),
      std::bit_cast<std::uint64_t>(eco.eggs_per_female[d]),
      sex_chromosomes ? 0 : std::bit_cast<std::uint64_t>(eco.sex_ratio[d]),
      std::bit_cast<std::uint64_t>(eco.external_expected_eggs[d]),
  };
  // A block lies within its column exactly when the full function finds it
  // there (A < 2^62 here, since a column of 2A doubles fits in memory; a
  // larger A fails every test below).
  auto block = [&](const std::vector<double>& column, std::uint64_t extent) -> const double* {
    std::uint64_t begin = 0, end = 0;
    if (__builtin_mul_overflow(d, extent, &begin) || __builtin_add_overflow(begin, extent, &end) ||
        end > column.size())
      return nullptr;
    return column.data() + begin;
  };
  const std::uint64_t two_a = 2 * A;
  const double* survival = block(eco.survival_rates, two_a);
  const double* reproduction = block(eco.reproduction_rates, A);
  const double* fertility = discrete ? nullptr : block(eco.fertility, A);
  const double* competition = block(eco.competition_weights, A);
  const double* distribution =
      declared == 1 ? block(eco.equilibrium_distribution, two_a) : nullptr;
  if (!survival || !reproduction || (!discrete && !fertility) || !competition ||
      (declared == 1 && !distribution))
    return false;
  return use(header, std::size(header)) && use(survival, two_a) && use(reproduction, A) &&
         (discrete || use(fertility, A)) && use(competition, A) &&
         (declared != 1 || use(distribution, two_a));
}

}  // namespace

Result<EquilibriumMetrics> EquilibriumCache::deme_metrics(const Blueprint& blueprint,
                                                          const EcologyParams& ecology,
                                                          std::uint64_t deme) {
  if (valid_) {
    std::size_t at = 0;
    const bool same = visit_inputs(blueprint, ecology, deme,
                                   [&](const void* words, std::size_t n)
                                       __attribute__((always_inline)) {
                                     if (n > key_.size() - at) return false;
                                     // A few words per run: compared without a
                                     // call or a branch per word.
                                     const auto* bytes = static_cast<const char*>(words);
                                     const std::uint64_t* key = key_.data() + at;
                                     std::uint64_t diff = 0;
                                     for (std::size_t i = 0; i < n; ++i) {
                                       std::uint64_t w;
                                       std::memcpy(&w, bytes + 8 * i, 8);
                                       diff |= w ^ key[i];
                                     }
                                     at += n;
                                     return diff == 0;
                                   });
    if (same && at == key_.size()) return value_;
  }
  valid_ = false;
  VESSA_ASSIGN(const EquilibriumMetrics metrics, deme_equilibrium_metrics(blueprint, ecology, deme));
  key_.clear();
  valid_ = visit_inputs(blueprint, ecology, deme, [&](const void* words, std::size_t n) {
    const std::size_t at = key_.size();
    key_.resize(at + n);
    std::memcpy(key_.data() + at, words, 8 * n);
    return true;
  });
  value_ = metrics;
  return metrics;
}

}  // namespace vessa

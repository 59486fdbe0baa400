// Equilibrium calibration of the density-regulated growth modes.
//
// The survival stages scale juvenile survival so that a deme settles at its
// equilibrium; they need the competition that an equilibrium population's
// juveniles and pre-adults exert and the juvenile survival that keeps it at
// carrying capacity. Both numbers come from one calibration whose results the
// Python layer reproduces bit for bit, so the order of every floating-point
// operation in the implementation is fixed and must not be rearranged.
//
// Values are never tested: NaN and infinities propagate into the pair. What
// is tested are the limits without which the calculation would index outside
// its inputs (at least two age classes, a first adult age within
// [0, n_ages], tensors of the right length); a violation is a ValueError
// before anything is computed. Inside a tick the caller reports it as its
// kernel error (the message is meant to be kept as it stands).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/blueprint.h"
#include "common/error.h"

namespace vessa {

struct EcologyParams;

struct EquilibriumMetrics {
  double expected_competition_strength = 0.0;
  double expected_survival_rate = 1.0;

  bool operator==(const EquilibriumMetrics&) const = default;
};

// One deme's calibration inputs (A = n_ages).
struct EquilibriumInputs {
  double carrying_capacity = 0.0;  // K
  double eggs_per_female = 0.0;    // E
  // The female share of the offspring: 0.5 for a model with sex chromosomes,
  // else the deme's sex_ratio. The caller makes that choice.
  double female_share = 0.5;
  std::span<const double> survival_rates;       // 2A: females by age, then males
  std::span<const double> reproduction_rates;   // A
  std::span<const double> fertility;            // A
  std::span<const double> competition_weights;  // A
  // A declared equilibrium distribution (2A: females by age, then males), or
  // none. When given it replaces both the profile and the carrying capacity.
  std::optional<std::span<const double>> declared;
  // Any negative value (the contract's -1.0) means that no count is given.
  double external_expected_eggs = -1.0;
  std::uint64_t new_adult_age = 0;
  std::uint64_t n_ages = 0;
  bool discrete_generation = false;
};

// ValueError when the inputs would make the calculation index outside them:
// n_ages < 2, new_adult_age > n_ages, or a tensor whose length differs from
// 2A / A. Allocation-free on success.
Status check_equilibrium_inputs(const EquilibriumInputs& in);

// The pair (expected_competition_strength, expected_survival_rate). Checks the
// inputs first; allocates nothing.
Result<EquilibriumMetrics> compute_equilibrium_metrics(const EquilibriumInputs& in);

// The calibration of one deme of `ecology`: the deme is clamped to the last
// one (deme 0 of an empty record), the female share follows the blueprint's
// has_sex_chromosomes, the declared distribution is the deme's block when
// equilibrium_declared is set for it. ValueError, naming the value, when the
// blueprint's n_ages is below 2, its new_adult_age lies outside [0, n_ages],
// or a column of `ecology` lacks the deme's entry or block.
Result<EquilibriumMetrics> deme_equilibrium_metrics(const Blueprint& blueprint,
                                                    const EcologyParams& ecology,
                                                    std::uint64_t deme);

// `deme_equilibrium_metrics` for callers that ask again and again (the
// survival stages, once per tick): it keeps the last pair with every input it
// was computed from, bit for bit, and hands the pair back while the inputs
// read the same. Only a parameter write changes them, and whichever writer
// made it (a hook's set_param, a callback's transaction, apply, tensor_write,
// a restore, a per-deme write of the spatial session), the inputs then differ
// and the pair is computed afresh; nothing has to tell the cache. A request
// that fails is answered by the full function, with its error, and keeps
// nothing. Any cache serves any blueprint, ecology and deme.
class EquilibriumCache {
 public:
  Result<EquilibriumMetrics> deme_metrics(const Blueprint& blueprint, const EcologyParams& ecology,
                                          std::uint64_t deme);

 private:
  bool valid_ = false;
  EquilibriumMetrics value_;
  std::vector<std::uint64_t> key_;  // the inputs' bits, in the order they are read
};

}  // namespace vessa

// equilibrium_metrics(blueprint, params) and equilibrium_metrics_flat(...)
#include <optional>
#include <string>
#include <vector>

#include "binding/arrays_py.h"
#include "binding/classes_py.h"
#include "kernels/equilibrium.h"
#include "model/blueprint_py.h"
#include "model/ecology_py.h"
#include "module/registry_py.h"

namespace vessa::py {
namespace {

// The tuple holds the competition strength first, then the survival rate.
PyResult metrics_tuple(const EquilibriumMetrics& m) {
  return make_tuple({to_py(m.expected_competition_strength), to_py(m.expected_survival_rate)});
}

// ---------------------------------------------------------------------------
// From the contract objects

constexpr Param kParams[] = {{"blueprint"}, {"params"}};
constexpr Signature kSig{"equilibrium_metrics", kParams};

PyResult equilibrium_metrics_body(Args& a) {
  // The blueprint is read completely before `params` is touched, and neither
  // is validated: the calibration takes the dimensions as they stand and
  // refuses only what it cannot compute with.
  VESSA_ASSIGN(Blueprint blueprint, import_blueprint(a[0]));
  VESSA_ASSIGN(EcologyParams ecology, import_ecology_params(a[1]));
  // Metrics are computed for deme 0, the only deme import_ecology_params builds.
  VESSA_ASSIGN(EquilibriumMetrics m, deme_equilibrium_metrics(blueprint, ecology, 0));
  return metrics_tuple(m);
}

// ---------------------------------------------------------------------------
// From plain values

constexpr Param kFlatParams[] = {{"carrying_capacity"},
                                 {"eggs_per_female"},
                                 {"sex_ratio"},
                                 {"survival_rates"},
                                 {"reproduction_rates"},
                                 {"fertility"},
                                 {"competition_weights"},
                                 {"new_adult_age"},
                                 {"n_ages"},
                                 {"has_sex_chromosomes"},
                                 {"discrete_generation"},
                                 {"declared_distribution", none_default()},
                                 {"external_expected_eggs", none_default()}};
constexpr Signature kFlatSig{"equilibrium_metrics_flat", kFlatParams};

// Builds the message for an array that is not 2 by n_ages and quotes the shape it actually had.
Error shape_error(const char* name, std::uint64_t n_ages, const Array& arr) {
  return Error::value(std::string(name) + " shape must be (2, " + std::to_string(n_ages) +
                      "), got " + shape_list(arr.shape_vec()));
}

bool has_shape_2_by(const Array& arr, std::uint64_t n_ages) {
  // With n_ages = 4 this accepts shape (2, 4) and rejects (2, 3) or (4, 2).
  return arr.shape[0] == 2 && static_cast<std::uint64_t>(arr.shape[1]) == n_ages;
}

PyResult equilibrium_metrics_flat_body(Args& a) {
  // Arguments are converted in signature order, so the first unconvertible argument ends the call
  // before any shape is tested.
  VESSA_ASSIGN(double carrying_capacity, arg(a, 0, extract_f64));
  VESSA_ASSIGN(double eggs_per_female, arg(a, 1, extract_f64));
  VESSA_ASSIGN(double sex_ratio, arg(a, 2, extract_f64));
  VESSA_ASSIGN(Array survival, arg(a, 3, f64_array(2)));
  VESSA_ASSIGN(Array reproduction, arg(a, 4, f64_array(1)));
  VESSA_ASSIGN(Array fertility, arg(a, 5, f64_array(1)));
  VESSA_ASSIGN(Array competition, arg(a, 6, f64_array(1)));
  VESSA_ASSIGN(std::uint64_t new_adult_age, arg(a, 7, extract_u64));
  VESSA_ASSIGN(std::uint64_t n_ages, arg(a, 8, extract_u64));
  VESSA_ASSIGN(bool has_sex_chromosomes, arg(a, 9, extract_bool));
  VESSA_ASSIGN(bool discrete_generation, arg(a, 10, extract_bool));
  // An argument left at its None default yields an empty optional.
  VESSA_ASSIGN(std::optional<Array> declared_arg, arg_optional<Array>(a, 11, f64_array(2)));
  VESSA_ASSIGN(std::optional<double> external, arg_optional<double>(a, 12, extract_f64));

  // Shape tests start only after every argument is converted; survival is checked first, then the
  // lengths of the three per-age arrays.
  if (!has_shape_2_by(survival, n_ages)) return shape_error("survival_rates", n_ages, survival);

  const struct {
    const char* name;
    const Array* arr;
  } per_age[] = {{"reproduction_rates", &reproduction},
                 {"fertility", &fertility},
                 {"competition_weights", &competition}};
  // All three lengths are checked before any layout, so a length error is reported ahead of a
  // contiguity error.
  for (const auto& t : per_age)
    if (static_cast<std::uint64_t>(t.arr->shape[0]) != n_ages)
      return Error::value(std::string(t.name) + " must have length " + std::to_string(n_ages) +
                          ", got " + std::to_string(t.arr->shape[0]));

  // Contiguity is required because the calibration reads each array as one flat span through
  // f64().
  if (!survival.c_contiguous()) return Error::value("survival_rates must be C-contiguous");
  for (const auto& t : per_age)
    if (!t.arr->c_contiguous()) return Error::value(std::string(t.name) + " must be C-contiguous");

  // A declared distribution without elements counts as not given; one that
  // is given is copied, and the copy is what the calibration reads.
  std::optional<std::vector<double>> declared;
  // A given but empty array skips both checks here, and the calibration then gets no declared
  // distribution.
  if (declared_arg && declared_arg->size > 0) {
    if (!has_shape_2_by(*declared_arg, n_ages))
      return shape_error("declared_distribution", n_ages, *declared_arg);
    if (!declared_arg->c_contiguous())
      return Error::value("declared_distribution must be C-contiguous");
    const std::span<const double> values = declared_arg->f64();
    // The copy lives in this function's scope, so the span in.declared takes over it stays valid
    // until compute_equilibrium_metrics returns.
    declared.emplace(values.begin(), values.end());
  }

  EquilibriumInputs in;
  in.carrying_capacity = carrying_capacity;
  in.eggs_per_female = eggs_per_female;
  // With sex chromosomes the female share is fixed at 0.5 and sex_ratio is ignored; otherwise
  // sex_ratio is used as given.
  in.female_share = has_sex_chromosomes ? 0.5 : sex_ratio;
  // These spans point into the argument arrays, which the call keeps alive while the calibration
  // runs.
  in.survival_rates = survival.f64();
  in.reproduction_rates = reproduction.f64();
  in.fertility = fertility.f64();
  in.competition_weights = competition.f64();
  if (declared) in.declared = std::span<const double>(*declared);
  // A missing external egg count is passed on as -1.0.
  in.external_expected_eggs = external ? *external : -1.0;
  in.new_adult_age = new_adult_age;
  in.n_ages = n_ages;
  in.discrete_generation = discrete_generation;
  // Refuses, before computing, what the shapes above cannot rule out: fewer
  // than two age classes and a first adult age past the last one.
  VESSA_ASSIGN(EquilibriumMetrics m, compute_equilibrium_metrics(in));
  return metrics_tuple(m);
}

}  // namespace

// Registers the contract-object variant, which reads a whole blueprint and parameter object before
// calibrating.
const MethodDecl equilibrium_metrics_def = VESSA_FUNCTION(kSig, equilibrium_metrics_body,
    "Python-exposed equilibrium-metric calibration, at parity with the Python reference "
    "`compute_equilibrium_metrics`.\n\n"
    "Parameters\n"
    "----------\n"
    "blueprint\n"
    "    The frozen blueprint (dimensions).\n"
    "params\n"
    "    Current runtime parameters.\n\n"
    "Returns\n"
    "-------\n"
    "(expected_competition_strength, expected_survival_rate)\n"
    "    The pair of floats the density-regulated survival stages use.");

// Registers the flat variant, where the caller supplies every dimension and flag that a blueprint
// and params would otherwise give.
const MethodDecl equilibrium_metrics_flat_def = VESSA_FUNCTION(kFlatSig, equilibrium_metrics_flat_body,
    "Flat-signature equilibrium metrics for the Python sync channel.\n\n"
    "Mirrors `compute_equilibrium_metrics` of the Python reference (same statement order,\n"
    "bit-identical results) without materializing a contract pair: the sensitive-parameter\n"
    "sync path runs on every committed ecology write and must stay an O(n_ages) call.\n\n"
    "`has_sex_chromosomes` and `discrete_generation` carry the two model facts the calibration\n"
    "must honour (the genetic offspring sex split, and whether the tick reads per-age fertility\n"
    "at all); this entry point only forwards them.");

}  // namespace vessa::py

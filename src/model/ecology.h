// Ecology parameters held as per-deme columns, the genetics tensors of one
// variant, their by-name access and writes with the value gates, the pure
// side of the directed refresh, and the ecology section of a checkpoint.
// No Python here: the imports and array-returning reads are in ecology_py.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/blueprint.h"
#include "model/custom_slots.h"
#include "model/offspring_tensor.h"
#include "common/error.h"

namespace vessa {

struct GeneticsTensors;

// ---------------------------------------------------------------------------
// Field names

inline constexpr std::size_t kNumScalars = 7;
inline constexpr std::size_t kNumEcologyTensors = 7;
inline constexpr std::size_t kNumGeneticsTensors = 8;
inline constexpr std::size_t kNumSettable = 5;

// The fields of the parameter records. Each case stands for the system's own
// field name in the names table below at the same position (`name_of`), so a
// case and its name are only ever added or moved together.
enum class ScalarField : std::uint8_t {
  CarryingCapacity = 0,
  EggsPerFemale,
  SexRatio,
  SpermDisplacementRate,
  LowDensityGrowthRate,
  GrowthMode,
  ExternalExpectedEggs,
};

enum class EcologyTensor : std::uint8_t {
  SurvivalRates = 0,
  MatingRates,
  ReproductionRates,
  Fertility,
  CompetitionWeights,
  EquilibriumDistribution,
  MigrationRate,
};

enum class GeneticsMember : std::uint8_t {
  ViabilityFitness = 0,
  FecundityFitness,
  SexualSelectionFitness,
  ZygoteViabilityFitness,
  OffspringTensor,
  MeiosisMap,
  FemaleZtypeCompatibility,
  MaleZtypeCompatibility,
};

inline constexpr std::array<const char*, kNumScalars> kScalarNames = {
    "carrying_capacity",       "eggs_per_female", "sex_ratio",
    "sperm_displacement_rate", "low_density_growth_rate", "growth_mode",
    "external_expected_eggs"};
inline constexpr std::array<const char*, kNumEcologyTensors> kEcologyTensorNames = {
    "survival_rates",      "mating_rates",             "reproduction_rates", "fertility",
    "competition_weights", "equilibrium_distribution", "migration_rate"};
inline constexpr std::array<const char*, kNumGeneticsTensors> kGeneticsTensorNames = {
    "viability_fitness",        "fecundity_fitness",          "sexual_selection_fitness",
    "zygote_viability_fitness", "offspring_tensor",           "meiosis_map",
    "female_ztype_compatibility", "male_ztype_compatibility"};
inline constexpr const char* kCustomSlotsName = "custom_slots";

inline const char* name_of(ScalarField f) { return kScalarNames[static_cast<std::size_t>(f)]; }
inline const char* name_of(EcologyTensor t) { return kEcologyTensorNames[static_cast<std::size_t>(t)]; }
inline const char* name_of(GeneticsMember m) { return kGeneticsTensorNames[static_cast<std::size_t>(m)]; }

// ValueError "deme {} out of range for {} ecology columns".
Error deme_out_of_range(std::uint64_t deme, std::uint64_t n_demes);

// Exact, case-sensitive matches.
std::optional<ScalarField> scalar_field_from_name(std::string_view name);
std::optional<EcologyTensor> ecology_tensor_from_name(std::string_view name);
std::optional<GeneticsMember> genetics_member_from_name(std::string_view name);
bool is_ecology_tensor_name(std::string_view name);
bool is_genetics_tensor_name(std::string_view name);

enum class FieldKind : std::uint8_t { Scalar, EcologyTensor, GeneticsTensor, CustomSlots, Unknown };
FieldKind classify_field(std::string_view name);

// ---------------------------------------------------------------------------
// Settable scalars and the value gate

// The hook-settable scalars by `param_id`.
enum class SettableParam : std::uint8_t {
  CarryingCapacity = 0,
  EggsPerFemale = 1,
  SexRatio = 2,
  SpermDisplacementRate = 3,
  LowDensityGrowthRate = 4,
};

struct ScalarBounds {
  double lowest;
  double highest;
};

// Inclusive ranges, indexed by `param_id`, and the names in the same order.
inline constexpr std::array<ScalarBounds, kNumSettable> kSettableBounds = {
    ScalarBounds{0.0, 1e12}, ScalarBounds{0.0, 1e6}, ScalarBounds{0.0, 1.0},
    ScalarBounds{0.0, 1.0}, ScalarBounds{1.0, 1e6}};
// The settable scalars are the first five scalar fields, in param_id order.
inline constexpr std::span<const char* const, kNumSettable> kSettableNames{kScalarNames.data(),
                                                                          kNumSettable};

// Finite and within the inclusive range of `param_id` (0..4).
bool settable_in_bounds(std::size_t param_id, double v);
// "'{}' requires a value in [{}, {}], got {}" for `param_id` (0..4).
std::string settable_range_message(std::size_t param_id, double v);

// The gate of every by-name scalar write. ValueError with the range message
// for the five settable names (NaN/inf included), "Invalid value for {}: {}"
// for the other refusals; any other name passes with a finite value.
Status check_scalar_bounds(std::string_view name, double value);
// ValueError "{} requires finite nonnegative values" unless every value is
// finite and not below 0 (-0.0 passes).
Status check_finite_nonnegative(std::string_view name, std::span<const double> values);

// ---------------------------------------------------------------------------
// EcologyParams

// Columns over demes; deme d's part of a tensor column with per-deme extent E
// is elements d*E .. (d+1)*E-1. 2A blocks are (sex, age), A blocks by age.
struct EcologyParams {
  std::vector<double> carrying_capacity;
  std::vector<double> eggs_per_female;
  std::vector<double> sex_ratio;
  std::vector<double> sperm_displacement_rate;
  std::vector<double> low_density_growth_rate;
  std::vector<std::int64_t> growth_mode;
  std::vector<double> external_expected_eggs;
  std::vector<double> survival_rates;            // n * 2A
  std::vector<double> mating_rates;              // n * 2A
  std::vector<double> reproduction_rates;        // n * A
  std::vector<double> fertility;                 // n * A
  std::vector<double> competition_weights;       // n * A
  std::vector<double> equilibrium_distribution;  // n * 2A, or empty (undeclared)
  std::vector<std::uint8_t> equilibrium_declared;  // n flags, 0 or 1
  std::vector<double> migration_rate;            // n * 2A, or empty (absent)
  std::vector<CustomSlots> custom_slots;         // n maps
  std::uint64_t n_demes = 0;
};

// Column access by enum. `float_scalar_column` gives null for GrowthMode (an
// integer column).
std::vector<double>* float_scalar_column(EcologyParams& p, ScalarField f);
const std::vector<double>* float_scalar_column(const EcologyParams& p, ScalarField f);
std::vector<double>& tensor_column(EcologyParams& p, EcologyTensor t);
const std::vector<double>& tensor_column(const EcologyParams& p, EcologyTensor t);
// Entry count of a scalar column.
std::size_t scalar_column_size(const EcologyParams& p, ScalarField f);

// Per-deme extent: A for reproduction_rates, fertility, competition_weights;
// 2A for the other four (saturating). A negative n_ages counts as a huge A.
std::uint64_t tensor_extent(std::int64_t n_ages, EcologyTensor t);
// By name; KeyError "unknown params field {}" for a non-tensor name.
Result<std::uint64_t> ecology_tensor_extent(std::int64_t n_ages, std::string_view name);

// One deme's cell of a scalar column. Readers see growth_mode as float64;
// writers store into growth_mode the integer the gated value equals.
struct ScalarCell {
  ScalarField field;
  std::uint64_t deme;
  bool is_int;  // growth_mode
};
// ValueError "deme {} out of range for {} ecology columns" (checked first),
// ValueError "{} is a tensor field; use tensor_write" for a tensor or genetics
// name, KeyError "unknown params field {}" otherwise.
Result<ScalarCell> deme_scalar_cell(const EcologyParams& p, std::uint64_t deme, std::string_view name);
// The cell must lie inside its column (deme_scalar_cell established it on
// this record or on one with the same deme count).
double read_cell(const EcologyParams& p, const ScalarCell& cell);
void write_cell(EcologyParams& p, const ScalarCell& cell, double value);

// Deep one-deme copy of deme `deme` (< n_demes, invariants 1-4 hold).
EcologyParams extract_deme_ecology(const EcologyParams& p, std::uint64_t deme);
// Writes a one-deme copy back into deme `deme`'s part of the columns,
// creating zero-filled optional columns when the copy brings values.
void store_deme_ecology(EcologyParams& p, std::uint64_t deme, const EcologyParams& copy);

// Never fail: a deme past the column reads 0.0 and writes nothing; a
// `param_id` above 4 reads low_density_growth_rate and writes nothing.
double read_settable_param(const EcologyParams& p, std::uint64_t param_id, std::uint64_t deme);
void write_settable_param(EcologyParams& p, std::uint64_t param_id, std::uint64_t deme, double value);

// ValueError "ecology column {}: expected {} entries, got {}" unless equal.
Status check_column_entries(std::string_view name, std::uint64_t found, std::uint64_t required);

// ---------------------------------------------------------------------------
// Whole-field reads and writes (every caller passes one-deme params)

// Deme 0's value. KeyError "unknown or non-scalar params field {}";
// ValueError "params column is empty (n_demes == 0)".
Result<double> read_scalar(const EcologyParams& p, std::string_view name);
// The whole column; KeyError "unknown or non-tensor params field {}".
Result<std::span<const double>> ecology_tensor_values(const EcologyParams& p, std::string_view name);
// A genetics member's values, else the ecology column; KeyError
// "unknown or non-tensor params field {}".
Result<std::span<const double>> tensor_values(const EcologyParams& p, const GeneticsTensors& g,
                                              std::string_view name);

// Replaces one whole tensor column; all-or-nothing. `given` is the length of
// the caller's sequence when `values` holds only its first items (a sequence
// too long to be read whole); the length check then reports it.
Status write_ecology_tensor(EcologyParams& p, std::int64_t n_ages, std::string_view name,
                            std::vector<double>&& values,
                            std::optional<std::uint64_t> given = std::nullopt);

// Atomic batch into deme 0, in the given order; nothing written on failure.
Status apply_scalar_writes(EcologyParams& p, std::span<const std::pair<std::string, double>> writes);

// The six consistency rules, first failure returned.
Status validate_ecology_params(const EcologyParams& p, std::int64_t n_ages);

// A one-deme record with every column sized for `n_ages` (zeros, growth_mode
// 0, low_density_growth_rate 1, external_expected_eggs -1, optional columns
// empty, one empty custom-slot map). A convenience for builders and tests.
EcologyParams default_one_deme_ecology(std::int64_t n_ages);

// ---------------------------------------------------------------------------
// GeneticsTensors

struct GeneticsTensors {
  std::vector<double> viability_fitness;           // 2*A*Z: sex, age, ztype
  std::vector<double> fecundity_fitness;           // 2*Z: sex, ztype
  std::vector<double> sexual_selection_fitness;    // Z*Z: female z, male z
  std::vector<double> zygote_viability_fitness;    // 2*Z: sex, child z
  OffspringTensor offspring_tensor;                // Z*Z*Z: mother, father, child (+ row index)
  std::vector<double> meiosis_map;                 // 2*Z*G: sex, ztype, gamete type
  std::vector<double> female_ztype_compatibility;  // Z
  std::vector<double> male_ztype_compatibility;    // Z

  // Member by member: equal lengths and float64-equal elements (NaN unequal).
  bool operator==(const GeneticsTensors&) const = default;
};

const std::vector<double>& member(const GeneticsTensors& g, GeneticsMember m);
// Replaces one member's values as a whole (the offspring tensor's row index
// is rebuilt with it). No checks: callers have validated the values.
void replace_member(GeneticsTensors& g, GeneticsMember m, std::vector<double>&& values);

// Write access to one member: its values can be read and replaced as a whole.
class GeneticsMemberRef {
 public:
  GeneticsMemberRef(GeneticsTensors& g, GeneticsMember m) : genetics_(&g), member_(m) {}
  std::span<const double> values() const;
  void replace(std::vector<double>&& values) const { replace_member(*genetics_, member_, std::move(values)); }
  GeneticsMember which() const { return member_; }

 private:
  GeneticsTensors* genetics_;
  GeneticsMember member_;
};
// Expected element count (saturating).
std::uint64_t genetics_member_len(const Blueprint& bp, GeneticsMember m);

// KeyError "unknown genetics tensor {}" for a non-member name.
Result<std::span<const double>> genetics_tensor(const GeneticsTensors& g, std::string_view name);
Result<GeneticsMemberRef> genetics_tensor_mut(GeneticsTensors& g, std::string_view name);
Result<std::uint64_t> genetics_tensor_len(const Blueprint& bp, std::string_view name);

// Finite-nonnegative check, then the name, then the length; all-or-nothing.
// `given` as for `write_ecology_tensor`.
Status write_genetics_tensor(GeneticsTensors& g, const Blueprint& bp, std::string_view name,
                             std::vector<double>&& values,
                             std::optional<std::uint64_t> given = std::nullopt);

// The most values a whole-tensor write of `name` can accept: the member's or
// column's expected length, and for a name that is neither the longest of
// them all (such a write fails, but its values are checked first).
std::uint64_t tensor_write_capacity(const EcologyParams& p, const Blueprint& bp,
                                    std::string_view name);
// A whole-tensor write by name: a genetics member name goes to `g`
// (`write_genetics_tensor`), anything else to the tensor columns of `p`
// (`write_ecology_tensor`); all-or-nothing. `given` as for
// `write_ecology_tensor`.
Status write_named_tensor(EcologyParams& p, GeneticsTensors& g, const Blueprint& bp,
                          std::string_view name, std::vector<double>&& values,
                          std::optional<std::uint64_t> given = std::nullopt);
// ValueError "genetics {}: expected {} elements, got {}" for the first member
// (member order) whose length is wrong.
Status validate_genetics_tensors(const GeneticsTensors& g, const Blueprint& bp);

// ---------------------------------------------------------------------------
// Directed refresh: the checks and the commit (the reading is in ecology_py.h)

// Values read from a Params object, in list order, before anything is written.
struct PendingRefresh {
  struct Scalar {
    std::string name;
    ScalarCell cell;
    double value;
  };
  struct Tensor {
    std::string name;
    std::vector<double> values;
  };
  std::vector<Scalar> scalars;
  std::vector<Tensor> ecology_tensors;
  std::vector<Tensor> genetics_tensors;
  std::optional<CustomSlots> custom_slots;
};

// Read-phase count checks: ValueError "genetics {}: expected {} elements, got {}"
// and "Params.{}: expected {} elements, got {}" (equilibrium_distribution and
// migration_rate may also be empty).
Status check_refresh_genetics_count(const Blueprint& bp, std::string_view name, std::uint64_t count);
Status check_refresh_ecology_count(std::int64_t n_ages, std::string_view name, std::uint64_t count);

// Validation phase (gate, finite-nonnegative, the undeclared-column rule),
// then the commit, which cannot fail. Nothing is written on error.
Status apply_refresh(EcologyParams& p, std::uint64_t deme, PendingRefresh&& pending,
                     GeneticsTensors* genetics);

// ---------------------------------------------------------------------------
// Ecology section of a checkpoint

struct EcologySection {
  std::array<double, kNumScalars> scalars{};                      // scalar-name order
  std::array<std::vector<double>, kNumEcologyTensors> tensors{};  // tensor-name order
};

Result<EcologySection> capture_ecology_section(const EcologyParams& p);
// Works on a copy; `p` replaced only when every write succeeded.
Status restore_ecology_section(EcologyParams& p, std::int64_t n_ages, const EcologySection& s);

}  // namespace vessa

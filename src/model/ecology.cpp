/*
 * Keeps per-deme ecology parameters as columns. Each scalar field holds one entry per deme. Each
 * ecology tensor holds n_demes blocks of a fixed per-deme extent laid end to end, so deme d's
 * block starts at d × extent. Name tables map field names to enum indices, gate checks run before
 * writes, and the writers validate before they change anything. equilibrium_distribution and
 * migration_rate may stay empty instead of full, and equilibrium_distribution is kept in step with
 * the per-deme equilibrium_declared flags. Genetics tensors live in a separate GeneticsTensors
 * whose lengths follow the blueprint's dimensions.
 */
#include "model/ecology.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/format.h"

namespace vessa {

Error deme_out_of_range(std::uint64_t deme, std::uint64_t n_demes) {
  return Error::value("deme " + std::to_string(deme) + " out of range for " +
                      std::to_string(n_demes) + " ecology columns");
}

namespace {

// A linear search whose result is the table position, which callers cast to the matching enum.
std::optional<std::size_t> index_in(std::span<const char* const> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return i;
  return std::nullopt;
}

std::string str(std::string_view s) { return std::string(s); }

Error unknown_field(std::string_view name) { return Error::key("unknown params field " + str(name)); }

Error tensor_elements_error(std::string_view name, std::uint64_t expected, std::size_t got) {
  return Error::value("Params." + str(name) + ": expected " + std::to_string(expected) +
                      " elements, got " + std::to_string(got));
}

Error ldgr_error() { return Error::value("low_density_growth_rate must be finite and at least 1.0"); }

// NaN and infinities fail, as does anything below 1.0. For example, 0.5 is refused and 1.0 passes.
bool ldgr_ok(double v) { return std::isfinite(v) && v >= 1.0; }

// Optional columns (may be empty instead of n * extent).
bool optional_tensor(EcologyTensor t) {
  // Only these two tensors may be empty instead of n_demes × extent. Validation and whole-column
  // writes rely on this rule.
  return t == EcologyTensor::EquilibriumDistribution || t == EcologyTensor::MigrationRate;
}

// A copy of deme `deme`'s block of `m` elements of `src` (empty for m == 0);
// a block beyond the column is a broken invariant.
std::vector<double> block(const std::vector<double>& src, std::uint64_t deme, std::uint64_t m) {
  std::vector<double> out;
  if (m == 0) return out;
  // The block starts at deme × m. With m = 4 and deme 2, the block is elements 8 through 11, and
  // the column must hold at least 12.
  const std::uint64_t start = deme * m;
  if (start + m > src.size()) invariant_failure("ecology column block outside its column");
  out.assign(src.begin() + static_cast<std::ptrdiff_t>(start),
             src.begin() + static_cast<std::ptrdiff_t>(start + m));
  return out;
}

// Per-deme extent of a stored column, as the one-deme copy cuts it.
std::uint64_t stored_extent(std::size_t len, std::uint64_t n) { return n == 0 ? 0 : len / n; }

void overwrite_block(std::vector<double>& col, std::uint64_t deme, const std::vector<double>& values) {
  // The block width comes from the values, not from the column, so empty values write nothing.
  // Deme d then lands at d × width.
  const std::uint64_t c = values.size();
  if (c == 0) return;
  const std::uint64_t start = deme * c;
  if (start + c > col.size()) invariant_failure("ecology view block outside its column");
  std::copy(values.begin(), values.end(), col.begin() + static_cast<std::ptrdiff_t>(start));
}

template <class T>
const T& entry(const std::vector<T>& col, std::uint64_t i) {
  // A bounds-checked element access; an index past the column is treated as a broken invariant,
  // not as an input error.
  if (i >= col.size()) invariant_failure("ecology column entry outside its column");
  return col[i];
}
template <class T>
T& entry(std::vector<T>& col, std::uint64_t i) {
  if (i >= col.size()) invariant_failure("ecology column entry outside its column");
  return col[i];
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::optional<ScalarField> scalar_field_from_name(std::string_view name) {
  // The cast requires that kScalarNames list its names in the order of the ScalarField
  // enumerators; the other two lookups rely on the same rule for their tables.
  if (auto i = index_in(kScalarNames, name)) return static_cast<ScalarField>(*i);
  return std::nullopt;
}
std::optional<EcologyTensor> ecology_tensor_from_name(std::string_view name) {
  if (auto i = index_in(kEcologyTensorNames, name)) return static_cast<EcologyTensor>(*i);
  return std::nullopt;
}
std::optional<GeneticsMember> genetics_member_from_name(std::string_view name) {
  if (auto i = index_in(kGeneticsTensorNames, name)) return static_cast<GeneticsMember>(*i);
  return std::nullopt;
}
bool is_ecology_tensor_name(std::string_view name) { return ecology_tensor_from_name(name).has_value(); }
bool is_genetics_tensor_name(std::string_view name) { return genetics_member_from_name(name).has_value(); }

// custom_slots is tested first, then scalars, ecology tensors and genetics tensors, so a name
// found in several tables takes the first match.
FieldKind classify_field(std::string_view name) {
  if (name == kCustomSlotsName) return FieldKind::CustomSlots;
  if (scalar_field_from_name(name)) return FieldKind::Scalar;
  if (is_ecology_tensor_name(name)) return FieldKind::EcologyTensor;
  if (is_genetics_tensor_name(name)) return FieldKind::GeneticsTensor;
  return FieldKind::Unknown;
}

// ---------------------------------------------------------------------------
// Gate

bool settable_in_bounds(std::size_t param_id, double v) {
  // at() bounds-checks the id, and the isfinite check makes NaN fail even where a bound is
  // infinite.
  const ScalarBounds& b = kSettableBounds.at(param_id);
  return std::isfinite(v) && b.lowest <= v && v <= b.highest;
}

std::string settable_range_message(std::size_t param_id, double v) {
  const ScalarBounds& b = kSettableBounds.at(param_id);
  return std::string("'") + kSettableNames[param_id] + "' requires a value in [" + format_f64(b.lowest) +
         ", " + format_f64(b.highest) + "], got " + format_f64(v);
}

// Names in the settable table are checked against their own bounds. Other names must be finite.
// growth_mode must then be a whole number from 0 to 4 (2.0 passes, 2.5 and 5.0 fail), and
// external_expected_eggs must be nonnegative or exactly -1.0, the value the default params use.
Status check_scalar_bounds(std::string_view name, double value) {
  if (auto id = index_in(kSettableNames, name)) {
    if (settable_in_bounds(*id, value)) return {};
    return Error::value(settable_range_message(*id, value));
  }
  auto invalid = [&] { return Error::value("Invalid value for " + str(name) + ": " + format_f64(value)); };
  if (!std::isfinite(value)) return invalid();
  if (name == "growth_mode") {
    if (value == std::trunc(value) && value >= 0.0 && value <= 4.0) return {};
    return invalid();
  }
  if (name == "external_expected_eggs") {
    if (value >= 0.0 || value == -1.0) return {};
    return invalid();
  }
  // Every other scalar name passes with any finite value.
  return {};
}

Status check_finite_nonnegative(std::string_view name, std::span<const double> values) {
  // The first NaN, infinity or negative value fails the whole span, whatever its position.
  for (double v : values)
    if (!std::isfinite(v) || v < 0.0) return Error::value(str(name) + " requires finite nonnegative values");
  return {};
}

// ---------------------------------------------------------------------------
// Columns

std::vector<double>* float_scalar_column(EcologyParams& p, ScalarField f) {
  // growth_mode is an integer column and has no double column, so it yields nullptr. Every caller
  // handles GrowthMode before dereferencing the result.
  switch (f) {
    case ScalarField::CarryingCapacity: return &p.carrying_capacity;
    case ScalarField::EggsPerFemale: return &p.eggs_per_female;
    case ScalarField::SexRatio: return &p.sex_ratio;
    case ScalarField::SpermDisplacementRate: return &p.sperm_displacement_rate;
    case ScalarField::LowDensityGrowthRate: return &p.low_density_growth_rate;
    case ScalarField::GrowthMode: return nullptr;
    case ScalarField::ExternalExpectedEggs: return &p.external_expected_eggs;
  }
  return nullptr;
}
const std::vector<double>* float_scalar_column(const EcologyParams& p, ScalarField f) {
  // Reuses the mutable overload and hands the result back as const; nothing is written through it.
  return float_scalar_column(const_cast<EcologyParams&>(p), f);
}

std::vector<double>& tensor_column(EcologyParams& p, EcologyTensor t) {
  switch (t) {
    case EcologyTensor::SurvivalRates: return p.survival_rates;
    case EcologyTensor::MatingRates: return p.mating_rates;
    case EcologyTensor::ReproductionRates: return p.reproduction_rates;
    case EcologyTensor::Fertility: return p.fertility;
    case EcologyTensor::CompetitionWeights: return p.competition_weights;
    case EcologyTensor::EquilibriumDistribution: return p.equilibrium_distribution;
    case EcologyTensor::MigrationRate: return p.migration_rate;
  }
  invariant_failure("unknown ecology tensor");
}
const std::vector<double>& tensor_column(const EcologyParams& p, EcologyTensor t) {
  return tensor_column(const_cast<EcologyParams&>(p), t);
}

std::size_t scalar_column_size(const EcologyParams& p, ScalarField f) {
  // growth_mode is sized separately because its float column pointer would be null.
  if (f == ScalarField::GrowthMode) return p.growth_mode.size();
  return float_scalar_column(p, f)->size();
}

// The per-deme extent is n_ages for the three tensors listed and 2 × n_ages for the rest. For
// example, n_ages = 5 gives 5 or 10 elements per deme.
std::uint64_t tensor_extent(std::int64_t n_ages, EcologyTensor t) {
  const std::uint64_t a = dim_count(n_ages);
  switch (t) {
    case EcologyTensor::ReproductionRates:
    case EcologyTensor::Fertility:
    case EcologyTensor::CompetitionWeights:
      return a;
    default:
      return saturating_mul(2, a);
  }
}

Result<std::uint64_t> ecology_tensor_extent(std::int64_t n_ages, std::string_view name) {
  auto t = ecology_tensor_from_name(name);
  if (!t) return unknown_field(name);
  return tensor_extent(n_ages, *t);
}

// ---------------------------------------------------------------------------
// Cells

Result<ScalarCell> deme_scalar_cell(const EcologyParams& p, std::uint64_t deme, std::string_view name) {
  if (deme >= p.n_demes)
    return deme_out_of_range(deme, p.n_demes);
  // Only growth_mode is flagged is_int, which routes read_cell and write_cell to the integer
  // column.
  if (auto f = scalar_field_from_name(name)) return ScalarCell{*f, deme, *f == ScalarField::GrowthMode};
  // Tensor names get a pointed error that names the tensor route, instead of the unknown-field
  // KeyError.
  if (is_ecology_tensor_name(name) || is_genetics_tensor_name(name))
    return Error::value(str(name) + " is a tensor field; use tensor_write");
  return unknown_field(name);
}

double read_cell(const EcologyParams& p, const ScalarCell& cell) {
  if (cell.is_int) return static_cast<double>(entry(p.growth_mode, cell.deme));
  return entry(*float_scalar_column(p, cell.field), cell.deme);
}

void write_cell(EcologyParams& p, const ScalarCell& cell, double value) {
  if (cell.is_int) {
    // The gate admits only the whole numbers 0..4; the conversion is exact.
    entry(p.growth_mode, cell.deme) = static_cast<std::int64_t>(value);
    return;
  }
  entry(*float_scalar_column(p, cell.field), cell.deme) = value;
}

// ---------------------------------------------------------------------------
// One-deme copies

EcologyParams extract_deme_ecology(const EcologyParams& p, std::uint64_t deme) {
  // Builds a one-deme EcologyParams holding deme `deme`'s entries. Each tensor block's width is
  // the stored column length divided by n_demes, so an empty optional column gives an empty block.
  EcologyParams v;
  const std::uint64_t n = p.n_demes;
  for (std::size_t i = 0; i < kNumScalars; ++i) {
    auto f = static_cast<ScalarField>(i);
    if (f == ScalarField::GrowthMode)
      v.growth_mode = {entry(p.growth_mode, deme)};
    else
      *float_scalar_column(v, f) = {entry(*float_scalar_column(p, f), deme)};
  }
  for (auto t : {EcologyTensor::SurvivalRates, EcologyTensor::MatingRates, EcologyTensor::ReproductionRates,
                 EcologyTensor::Fertility, EcologyTensor::CompetitionWeights}) {
    const auto& col = tensor_column(p, t);
    tensor_column(v, t) = block(col, deme, stored_extent(col.size(), n));
  }
  const std::uint8_t declared = entry(p.equilibrium_declared, deme);
  // The equilibrium block is copied only for a declared deme; otherwise the copy's column stays
  // empty while its flag keeps the 0.
  if (declared == 1)
    v.equilibrium_distribution =
        block(p.equilibrium_distribution, deme, stored_extent(p.equilibrium_distribution.size(), n));
  v.equilibrium_declared = {declared};
  // migration_rate is always sliced, so an empty source column gives an empty copy.
  v.migration_rate = block(p.migration_rate, deme, stored_extent(p.migration_rate.size(), n));
  v.custom_slots = {entry(p.custom_slots, deme)};
  v.n_demes = 1;
  return v;
}

// Writes a one-deme copy back into deme `deme`, the reverse of extract_deme_ecology. The copy's
// own vector lengths set the block widths, so they must be the per-deme extents of p's columns.
void store_deme_ecology(EcologyParams& p, std::uint64_t deme, const EcologyParams& copy) {
  const std::uint64_t n = p.n_demes;
  for (std::size_t i = 0; i < kNumScalars; ++i) {
    auto f = static_cast<ScalarField>(i);
    if (f == ScalarField::GrowthMode)
      entry(p.growth_mode, deme) = entry(copy.growth_mode, 0);
    else
      entry(*float_scalar_column(p, f), deme) = entry(*float_scalar_column(copy, f), 0);
  }
  for (auto t : {EcologyTensor::SurvivalRates, EcologyTensor::MatingRates, EcologyTensor::ReproductionRates,
                 EcologyTensor::Fertility, EcologyTensor::CompetitionWeights})
    overwrite_block(tensor_column(p, t), deme, tensor_column(copy, t));

  const std::uint8_t flag = entry(copy.equilibrium_declared, 0);
  entry(p.equilibrium_declared, deme) = flag;
  if (flag == 1) {
    const std::uint64_t vlen = copy.equilibrium_distribution.size();
    // An empty column is first filled with n × vlen zeros. For example, with n = 3 and vlen = 4 it
    // becomes 12 zeros, and deme 1 then fills elements 4 through 7.
    if (p.equilibrium_distribution.empty()) p.equilibrium_distribution.assign(saturating_mul(n, vlen), 0.0);
    overwrite_block(p.equilibrium_distribution, deme, copy.equilibrium_distribution);
  }
  // Once no deme is declared, the column is emptied so that undeclared params keep it empty, as
  // validation expects.
  if (std::none_of(p.equilibrium_declared.begin(), p.equilibrium_declared.end(),
                   [](std::uint8_t f) { return f == 1; }))
    p.equilibrium_distribution.clear();

  // An empty migration block leaves p's column as it was; it does not clear it.
  if (!copy.migration_rate.empty()) {
    if (p.migration_rate.empty()) p.migration_rate.assign(saturating_mul(n, copy.migration_rate.size()), 0.0);
    overwrite_block(p.migration_rate, deme, copy.migration_rate);
  }
  entry(p.custom_slots, deme) = entry(copy.custom_slots, 0);
}

// ---------------------------------------------------------------------------
// Settable scalars

double read_settable_param(const EcologyParams& p, std::uint64_t param_id, std::uint64_t deme) {
  // Ids above 4 read id 4's column. A deme past the column reads 0.0 instead of failing.
  const std::uint64_t id = param_id > 4 ? 4 : param_id;
  const auto& col = *float_scalar_column(p, static_cast<ScalarField>(id));
  return deme < col.size() ? col[deme] : 0.0;
}

void write_settable_param(EcologyParams& p, std::uint64_t param_id, std::uint64_t deme, double value) {
  // Ids above 4 and demes past the column are ignored without any error.
  if (param_id > 4) return;
  auto& col = *float_scalar_column(p, static_cast<ScalarField>(param_id));
  if (deme < col.size()) col[deme] = value;
}

Status check_column_entries(std::string_view name, std::uint64_t found, std::uint64_t required) {
  if (found == required) return {};
  return Error::value("ecology column " + str(name) + ": expected " + std::to_string(required) +
                      " entries, got " + std::to_string(found));
}

// ---------------------------------------------------------------------------
// Whole-field reads and writes

Result<double> read_scalar(const EcologyParams& p, std::string_view name) {
  auto f = scalar_field_from_name(name);
  if (!f) return Error::key("unknown or non-scalar params field " + str(name));
  // Whole-field reads report deme 0's entry, so params without a deme have no value to give.
  if (scalar_column_size(p, *f) == 0) return Error::value("params column is empty (n_demes == 0)");
  if (*f == ScalarField::GrowthMode) return static_cast<double>(p.growth_mode[0]);
  return (*float_scalar_column(p, *f))[0];
}

Result<std::span<const double>> ecology_tensor_values(const EcologyParams& p, std::string_view name) {
  auto t = ecology_tensor_from_name(name);
  if (!t) return Error::key("unknown or non-tensor params field " + str(name));
  const auto& col = tensor_column(p, *t);
  return std::span<const double>(col.data(), col.size());
}

// Genetics names are tried first; any other name falls through to the ecology lookup and its
// KeyError.
Result<std::span<const double>> tensor_values(const EcologyParams& p, const GeneticsTensors& g,
                                              std::string_view name) {
  if (auto m = genetics_member_from_name(name)) {
    const auto& v = member(g, *m);
    return std::span<const double>(v.data(), v.size());
  }
  return ecology_tensor_values(p, name);
}

// Replaces a whole ecology column. `given` lets the caller state an element count separately from
// values.size(), and both must equal n_demes × extent. For example, 2 demes of survival_rates at
// n_ages = 3 need 12. Values are checked and the name resolved before anything changes.
Status write_ecology_tensor(EcologyParams& p, std::int64_t n_ages, std::string_view name,
                            std::vector<double>&& values, std::optional<std::uint64_t> given) {
  VESSA_TRY(check_finite_nonnegative(name, values));
  if (is_genetics_tensor_name(name))
    return Error::key(str(name) + " is a genetics tensor; route it to the session genetics bank");
  auto t = ecology_tensor_from_name(name);
  if (!t) return unknown_field(name);
  const std::uint64_t expected = saturating_mul(p.n_demes, tensor_extent(n_ages, *t));
  const std::uint64_t count = given.value_or(values.size());
  bool ok = values.size() == expected && count == expected;
  // An empty write is accepted for equilibrium_distribution at any time, and for migration_rate
  // only while its column is already empty.
  if (!ok && count == 0) {
    if (*t == EcologyTensor::EquilibriumDistribution) ok = true;
    if (*t == EcologyTensor::MigrationRate && p.migration_rate.empty()) ok = true;
  }
  if (!ok) return tensor_elements_error(name, expected, count);
  // A whole-column equilibrium write marks every deme declared, or undeclared when it is empty,
  // keeping the flags in step with the column.
  if (*t == EcologyTensor::EquilibriumDistribution)
    std::fill(p.equilibrium_declared.begin(), p.equilibrium_declared.end(),
              static_cast<std::uint8_t>(values.empty() ? 0 : 1));
  tensor_column(p, *t) = std::move(values);
  return {};
}

// Applies named scalar values to deme 0. Every name and value is checked first, and nothing is
// written if any check fails. Repeated names are written in order, so the last one wins.
Status apply_scalar_writes(EcologyParams& p, std::span<const std::pair<std::string, double>> writes) {
  std::vector<ScalarCell> cells;
  cells.reserve(writes.size());
  std::optional<double> ldgr;
  for (const auto& [name, value] : writes) {
    VESSA_ASSIGN(ScalarCell cell, deme_scalar_cell(p, 0, name));
    VESSA_TRY(check_scalar_bounds(name, value));
    // The low-density growth rate in force after the batch is its last value in the batch, or else
    // the stored deme-0 value.
    if (cell.field == ScalarField::LowDensityGrowthRate) ldgr = value;
    cells.push_back(cell);
  }
  if (!ldgr) {
    // An empty batch on params without a deme has no value in force.
    if (p.low_density_growth_rate.empty())
      return deme_out_of_range(0, p.n_demes);
    ldgr = p.low_density_growth_rate[0];
  }
  // The rate is checked here rather than per entry, so a batch that sets it to 0.5 is refused
  // whole.
  if (!ldgr_ok(*ldgr)) return ldgr_error();
  for (std::size_t i = 0; i < cells.size(); ++i) write_cell(p, cells[i], writes[i].second);
  return {};
}

// Checks in a fixed order that every column has the length its deme count and n_ages require, and
// returns the first mismatch.
Status validate_ecology_params(const EcologyParams& p, std::int64_t n_ages) {
  const std::uint64_t n = p.n_demes;
  if (p.equilibrium_declared.size() != n)
    return Error::value("equilibrium declaration presence does not match its columns");
  // Declared flags with an empty equilibrium column are inconsistent; the reverse case is caught
  // by the tensor length loop below.
  if (p.equilibrium_distribution.empty() &&
      std::any_of(p.equilibrium_declared.begin(), p.equilibrium_declared.end(),
                  [](std::uint8_t f) { return f != 0; }))
    return Error::value("equilibrium declaration presence does not match its columns");
  if (p.custom_slots.size() != n) return Error::value("custom-slot column must have one entry per deme");
  for (std::size_t i = 0; i < kNumScalars; ++i) {
    auto f = static_cast<ScalarField>(i);
    const std::size_t got = scalar_column_size(p, f);
    if (got != n)
      return Error::value(std::string("Params.") + kScalarNames[i] + ": expected " + std::to_string(n) +
                          " column entries, got " + std::to_string(got));
  }
  for (double v : p.low_density_growth_rate)
    if (!ldgr_ok(v)) return ldgr_error();
  for (std::size_t i = 0; i < kNumEcologyTensors; ++i) {
    auto t = static_cast<EcologyTensor>(i);
    const auto& col = tensor_column(p, t);
    const std::uint64_t expected = saturating_mul(n, tensor_extent(n_ages, t));
    // Optional tensors may be empty; otherwise, for example, 3 demes of fertility at n_ages = 4
    // must hold exactly 12 elements.
    if (col.size() == expected || (optional_tensor(t) && col.empty())) continue;
    return tensor_elements_error(kEcologyTensorNames[i], expected, col.size());
  }
  return {};
}

// One deme with zeroed scalars except low_density_growth_rate at 1.0, the least ldgr_ok accepts,
// and external_expected_eggs at -1.0. Required tensors are sized for one deme, optional tensors
// stay empty with the deme undeclared, so the result passes validate_ecology_params. A negative
// n_ages counts as 0.
EcologyParams default_one_deme_ecology(std::int64_t n_ages) {
  const std::size_t a = n_ages > 0 ? static_cast<std::size_t>(n_ages) : 0;
  EcologyParams p;
  p.carrying_capacity = {0.0};
  p.eggs_per_female = {0.0};
  p.sex_ratio = {0.0};
  p.sperm_displacement_rate = {0.0};
  p.low_density_growth_rate = {1.0};
  p.growth_mode = {0};
  p.external_expected_eggs = {-1.0};
  p.survival_rates.assign(2 * a, 0.0);
  p.mating_rates.assign(2 * a, 0.0);
  p.reproduction_rates.assign(a, 0.0);
  p.fertility.assign(a, 0.0);
  p.competition_weights.assign(a, 0.0);
  p.equilibrium_declared = {0};
  p.custom_slots.resize(1);
  p.n_demes = 1;
  return p;
}

// ---------------------------------------------------------------------------
// Genetics

const std::vector<double>& member(const GeneticsTensors& g, GeneticsMember m) {
  switch (m) {
    case GeneticsMember::ViabilityFitness: return g.viability_fitness;
    case GeneticsMember::FecundityFitness: return g.fecundity_fitness;
    case GeneticsMember::SexualSelectionFitness: return g.sexual_selection_fitness;
    case GeneticsMember::ZygoteViabilityFitness: return g.zygote_viability_fitness;
    // The offspring tensor keeps its data behind values(), unlike the plain vectors.
    case GeneticsMember::OffspringTensor: return g.offspring_tensor.values();
    case GeneticsMember::MeiosisMap: return g.meiosis_map;
    case GeneticsMember::FemaleZtypeCompatibility: return g.female_ztype_compatibility;
    case GeneticsMember::MaleZtypeCompatibility: return g.male_ztype_compatibility;
  }
  invariant_failure("unknown genetics member");
}

void replace_member(GeneticsTensors& g, GeneticsMember m, std::vector<double>&& values) {
  switch (m) {
    case GeneticsMember::ViabilityFitness: g.viability_fitness = std::move(values); return;
    case GeneticsMember::FecundityFitness: g.fecundity_fitness = std::move(values); return;
    case GeneticsMember::SexualSelectionFitness: g.sexual_selection_fitness = std::move(values); return;
    case GeneticsMember::ZygoteViabilityFitness: g.zygote_viability_fitness = std::move(values); return;
    // Genetics members are replaced whole; their lengths are checked by the callers, not here.
    case GeneticsMember::OffspringTensor: g.offspring_tensor = std::move(values); return;
    case GeneticsMember::MeiosisMap: g.meiosis_map = std::move(values); return;
    case GeneticsMember::FemaleZtypeCompatibility: g.female_ztype_compatibility = std::move(values); return;
    case GeneticsMember::MaleZtypeCompatibility: g.male_ztype_compatibility = std::move(values); return;
  }
  invariant_failure("unknown genetics member");
}

std::span<const double> GeneticsMemberRef::values() const {
  // Looks the member up on every call, so a span from an earlier call can dangle after
  // replace_member.
  const auto& v = member(*genetics_, member_);
  return std::span<const double>(v.data(), v.size());
}

// Lengths follow the blueprint counts. With n_ages = 4 and n_ztypes = 3, viability_fitness needs
// 2·4·3 = 24, offspring_tensor 27, and each compatibility vector 3.
std::uint64_t genetics_member_len(const Blueprint& bp, GeneticsMember m) {
  const std::uint64_t a = dim_count(bp.n_ages);
  const std::uint64_t z = dim_count(bp.n_ztypes);
  const std::uint64_t g = dim_count(bp.n_gtypes);
  switch (m) {
    case GeneticsMember::ViabilityFitness: return saturating_mul(2, a, z);
    case GeneticsMember::FecundityFitness: return saturating_mul(2, z);
    case GeneticsMember::SexualSelectionFitness: return saturating_mul(z, z);
    case GeneticsMember::ZygoteViabilityFitness: return saturating_mul(2, z);
    case GeneticsMember::OffspringTensor: return saturating_mul(z, z, z);
    case GeneticsMember::MeiosisMap: return saturating_mul(2, z, g);
    case GeneticsMember::FemaleZtypeCompatibility:
    case GeneticsMember::MaleZtypeCompatibility: return z;
  }
  invariant_failure("unknown genetics member");
}

namespace {
Error unknown_genetics(std::string_view name) { return Error::key("unknown genetics tensor " + str(name)); }
Error genetics_count_error(std::string_view name, std::uint64_t expected, std::size_t got) {
  return Error::value("genetics " + str(name) + ": expected " + std::to_string(expected) + " elements, got " +
                      std::to_string(got));
}
}  // namespace

Result<std::span<const double>> genetics_tensor(const GeneticsTensors& g, std::string_view name) {
  auto m = genetics_member_from_name(name);
  if (!m) return unknown_genetics(name);
  const auto& v = member(g, *m);
  return std::span<const double>(v.data(), v.size());
}

Result<GeneticsMemberRef> genetics_tensor_mut(GeneticsTensors& g, std::string_view name) {
  auto m = genetics_member_from_name(name);
  if (!m) return unknown_genetics(name);
  return GeneticsMemberRef(g, *m);
}

Result<std::uint64_t> genetics_tensor_len(const Blueprint& bp, std::string_view name) {
  auto m = genetics_member_from_name(name);
  if (!m) return unknown_genetics(name);
  return genetics_member_len(bp, *m);
}

Status write_genetics_tensor(GeneticsTensors& g, const Blueprint& bp, std::string_view name,
                             std::vector<double>&& values, std::optional<std::uint64_t> given) {
  VESSA_TRY(check_finite_nonnegative(name, values));
  auto m = genetics_member_from_name(name);
  if (!m) return unknown_genetics(name);
  const std::uint64_t expected = genetics_member_len(bp, *m);
  const std::uint64_t count = given.value_or(values.size());
  // Unlike ecology tensors, no genetics tensor may be empty; both the given count and the actual
  // length must match exactly.
  if (values.size() != expected || count != expected)
    return genetics_count_error(name, expected, count);
  replace_member(g, *m, std::move(values));
  return {};
}

Status validate_genetics_tensors(const GeneticsTensors& g, const Blueprint& bp) {
  for (std::size_t i = 0; i < kNumGeneticsTensors; ++i) {
    auto m = static_cast<GeneticsMember>(i);
    const std::uint64_t expected = genetics_member_len(bp, m);
    const std::size_t got = member(g, m).size();
    if (got != expected) return genetics_count_error(kGeneticsTensorNames[i], expected, got);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Directed refresh

Status check_refresh_genetics_count(const Blueprint& bp, std::string_view name, std::uint64_t count) {
  // An unknown name fails in the length lookup with the genetics KeyError.
  VESSA_ASSIGN(std::uint64_t expected, genetics_tensor_len(bp, name));
  if (count != expected) return genetics_count_error(name, expected, count);
  return {};
}

// Refresh counts are per deme, not n_demes × extent. For example, at n_ages = 3, migration_rate
// accepts 6 or 0.
Status check_refresh_ecology_count(std::int64_t n_ages, std::string_view name, std::uint64_t count) {
  VESSA_ASSIGN(std::uint64_t extent, ecology_tensor_extent(n_ages, name));
  if (count == extent) return {};
  if (count == 0 && (name == "migration_rate" || name == "equilibrium_distribution")) return {};
  return tensor_elements_error(name, extent, count);
}

namespace {

// The effect of one pending ecology tensor on the column's length and on the
// declaration flags, tracked so that later entries are judged against the
// column as the earlier ones leave it.
struct ColumnShadow {
  // Column lengths indexed by EcologyTensor value, alongside a private copy of the flags, so the
  // check runs without touching the params.
  std::array<std::size_t, kNumEcologyTensors> len{};
  std::vector<std::uint8_t> declared;
};

bool any_declared(const std::vector<std::uint8_t>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f == 1; });
}

// Writes one pending ecology tensor of deme d. The column must accept it (the
// validation phase established that).
void commit_refresh_tensor(EcologyParams& p, std::uint64_t d, EcologyTensor t, std::vector<double>&& values) {
  auto& col = tensor_column(p, t);
  const bool equilibrium = t == EcologyTensor::EquilibriumDistribution;
  // An empty block clears only an equilibrium declaration, and drops the column once no deme is
  // declared. For other tensors it changes nothing.
  if (values.empty()) {
    if (equilibrium) {
      entry(p.equilibrium_declared, d) = 0;
      if (!any_declared(p.equilibrium_declared)) col.clear();
    }
    return;
  }
  const std::uint64_t len = values.size();
  // A full-width column gets the block overwritten in place. Otherwise validation admitted only
  // one deme with an empty column, and the values become the whole column.
  if (col.size() == saturating_mul(p.n_demes, len))
    overwrite_block(col, d, values);
  else
    col = std::move(values);
  if (equilibrium) entry(p.equilibrium_declared, d) = 1;
}

}  // namespace

// Runs in two phases. It first checks values and column shapes against a shadow of the columns,
// then commits. The commit steps cannot fail, so a refused refresh leaves p and genetics
// untouched.
Status apply_refresh(EcologyParams& p, std::uint64_t deme, PendingRefresh&& pending,
                     GeneticsTensors* genetics) {
  // Callers pass a deme of the record; a scalar entry would already have
  // reported a bad one, so this only guards tensor-only lists.
  if (deme >= p.n_demes)
    return deme_out_of_range(deme, p.n_demes);
  for (const auto& s : pending.scalars) VESSA_TRY(check_scalar_bounds(s.name, s.value));
  for (const auto& t : pending.ecology_tensors) VESSA_TRY(check_finite_nonnegative(t.name, t.values));
  for (const auto& t : pending.genetics_tensors) VESSA_TRY(check_finite_nonnegative(t.name, t.values));

  // The undeclared-column rule, judged against the columns as the earlier
  // entries of this call leave them.
  ColumnShadow shadow;
  // The shadow starts from the current lengths and flags; each pending tensor below updates it as
  // its commit will.
  for (std::size_t i = 0; i < kNumEcologyTensors; ++i)
    shadow.len[i] = tensor_column(p, static_cast<EcologyTensor>(i)).size();
  shadow.declared = p.equilibrium_declared;
  const std::uint64_t n = p.n_demes;
  for (const auto& pt : pending.ecology_tensors) {
    auto t = ecology_tensor_from_name(pt.name);
    if (!t) invariant_failure("pending refresh holds a non-tensor name");
    const auto ti = static_cast<std::size_t>(*t);
    const bool equilibrium = *t == EcologyTensor::EquilibriumDistribution;
    if (pt.values.empty()) {
      if (equilibrium && deme < shadow.declared.size()) {
        shadow.declared[deme] = 0;
        if (!any_declared(shadow.declared)) shadow.len[ti] = 0;
      }
      continue;
    }
    const std::uint64_t want = saturating_mul(n, pt.values.size());
    // A column already n × block wide takes the block in place.
    if (shadow.len[ti] == want) {
      // overwritten in place
    } else if (n == 1 && shadow.len[ti] == 0) {
      shadow.len[ti] = pt.values.size();
    } else {
      // Otherwise a multi-deme column cannot take one deme's block. For example, 3 demes with an
      // empty column and 4 values fail because 0 ≠ 12.
      return Error::value("Params." + pt.name + ": column holds " + std::to_string(shadow.len[ti]) +
                          " elements, expected " + std::to_string(want) +
                          "; cannot write one deme of an undeclared column \u2014 declare " + pt.name +
                          " at build time to enable per-deme writes");
    }
    if (equilibrium && deme < shadow.declared.size()) shadow.declared[deme] = 1;
  }

  // Commit: cannot fail.
  for (const auto& s : pending.scalars) write_cell(p, s.cell, s.value);
  for (auto& pt : pending.ecology_tensors)
    commit_refresh_tensor(p, deme, *ecology_tensor_from_name(pt.name), std::move(pt.values));
  if (!pending.genetics_tensors.empty()) {
    // Genetics entries require a target; their lengths are not rechecked here.
    if (!genetics) invariant_failure("pending genetics refresh without a genetics target");
    for (auto& pt : pending.genetics_tensors) {
      auto m = genetics_member_from_name(pt.name);
      if (!m) invariant_failure("pending refresh holds a non-genetics name");
      replace_member(*genetics, *m, std::move(pt.values));
    }
  }
  // Slots are replaced whole for the deme, not merged.
  if (pending.custom_slots) entry(p.custom_slots, deme) = std::move(*pending.custom_slots);
  return {};
}

// ---------------------------------------------------------------------------
// Ecology section

Result<EcologySection> capture_ecology_section(const EcologyParams& p) {
  EcologySection s;
  for (std::size_t i = 0; i < kNumScalars; ++i) {
    // Scalars are captured from deme 0 through read_scalar, so params with no deme fail here.
    VESSA_ASSIGN(s.scalars[i], read_scalar(p, kScalarNames[i]));
  }
  for (std::size_t j = 0; j < kNumEcologyTensors; ++j)
    s.tensors[j] = tensor_column(p, static_cast<EcologyTensor>(j));
  return s;
}

// Restores a captured section onto a copy of p and assigns it back only after every write
// succeeds. Each scalar is its own one-entry batch applied to deme 0. Tensors are written whole,
// so they must fit the current n_demes and n_ages.
Status restore_ecology_section(EcologyParams& p, std::int64_t n_ages, const EcologySection& s) {
  EcologyParams copy = p;
  for (std::size_t i = 0; i < kNumScalars; ++i) {
    const std::pair<std::string, double> one[1] = {{kScalarNames[i], s.scalars[i]}};
    VESSA_TRY(apply_scalar_writes(copy, one));
  }
  for (std::size_t j = 0; j < kNumEcologyTensors; ++j) {
    std::vector<double> values = s.tensors[j];
    VESSA_TRY(write_ecology_tensor(copy, n_ages, kEcologyTensorNames[j], std::move(values)));
  }
  p = std::move(copy);
  return {};
}

}  // namespace vessa

namespace vessa {

// Gives the element count a write to `name` must supply. An unknown name gives the longest length
// over all tensors, for example as a bound for a buffer.
std::uint64_t tensor_write_capacity(const EcologyParams& p, const Blueprint& bp,
                                    std::string_view name) {
  if (auto m = genetics_member_from_name(name)) return genetics_member_len(bp, *m);
  if (auto t = ecology_tensor_from_name(name))
    return saturating_mul(p.n_demes, tensor_extent(bp.n_ages, *t));
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < kNumGeneticsTensors; ++i)
    longest = std::max(longest, genetics_member_len(bp, static_cast<GeneticsMember>(i)));
  for (std::size_t i = 0; i < kNumEcologyTensors; ++i)
    longest = std::max(longest, saturating_mul(p.n_demes,
                                               tensor_extent(bp.n_ages, static_cast<EcologyTensor>(i))));
  return longest;
}

Status write_named_tensor(EcologyParams& p, GeneticsTensors& g, const Blueprint& bp,
                          std::string_view name, std::vector<double>&& values,
                          std::optional<std::uint64_t> given) {
  // Genetics names go to the genetics bank; every other name, unknown ones included, is left for
  // the ecology writer to accept or refuse.
  if (is_genetics_tensor_name(name))
    return write_genetics_tensor(g, bp, name, std::move(values), given);
  return write_ecology_tensor(p, bp.n_ages, name, std::move(values), given);
}

}  // namespace vessa

/*
 * Turns a Python parameter object into native records and copies native tensors back into new
 * arrays. The ecology import reads each attribute through the getattr helpers and stores the
 * scalars as one value for a single deme. The genetics import walks the tensor name table instead.
 * The directed refresh gathers every named value into a PendingRefresh, and only that record is
 * handed to apply_refresh. A failing attribute read or check ends a call with its error and leaves
 * the partly built record unused.
 */
#include "binding/arrays_py.h"
#include "model/ecology_py.h"

#include "model/contract_readers_py.h"
#include "model/custom_slots_py.h"

namespace vessa::py {

Result<EcologyParams> import_ecology_params(PyObject* source) {
  EcologyParams p;
  // Each VESSA_ASSIGN returns the first failing read's error at once, so attributes after it are
  // never read and the partly filled p is dropped.
  VESSA_ASSIGN(p.survival_rates, getattr_f64_array(source, "survival_rates"));
  VESSA_ASSIGN(p.mating_rates, getattr_f64_array(source, "mating_rates"));
  VESSA_ASSIGN(p.reproduction_rates, getattr_f64_array(source, "reproduction_rates"));
  VESSA_ASSIGN(p.fertility, getattr_f64_array(source, "fertility"));
  VESSA_ASSIGN(p.competition_weights, getattr_f64_array(source, "competition_weights"));
  VESSA_ASSIGN(p.equilibrium_distribution, getattr_f64_array(source, "equilibrium_distribution"));
  // Scalars go into locals first and are stored only after the custom slots have also been read;
  // each is then assigned from a one-element brace list, matching n_demes = 1.
  VESSA_ASSIGN(double carrying_capacity, getattr_f64(source, "carrying_capacity"));
  VESSA_ASSIGN(double eggs_per_female, getattr_f64(source, "eggs_per_female"));
  VESSA_ASSIGN(double sex_ratio, getattr_f64(source, "sex_ratio"));
  VESSA_ASSIGN(double sperm_displacement_rate, getattr_f64(source, "sperm_displacement_rate"));
  VESSA_ASSIGN(double low_density_growth_rate, getattr_f64(source, "low_density_growth_rate"));
  VESSA_ASSIGN(std::int64_t growth_mode, getattr_i64(source, "growth_mode"));
  VESSA_ASSIGN(double external_expected_eggs, getattr_f64(source, "external_expected_eggs"));
  VESSA_ASSIGN(p.migration_rate, getattr_f64_array(source, "migration_rate"));
  VESSA_ASSIGN(CustomSlots slots, read_custom_slots_attr(source));
  p.carrying_capacity = {carrying_capacity};
  p.eggs_per_female = {eggs_per_female};
  p.sex_ratio = {sex_ratio};
  p.sperm_displacement_rate = {sperm_displacement_rate};
  p.low_density_growth_rate = {low_density_growth_rate};
  p.growth_mode = {growth_mode};
  p.external_expected_eggs = {external_expected_eggs};
  // The flag is 1 when any equilibrium distribution was supplied and 0 when the array read was
  // empty.
  p.equilibrium_declared = {static_cast<std::uint8_t>(p.equilibrium_distribution.empty() ? 0 : 1)};
  p.custom_slots.push_back(std::move(slots));
  p.n_demes = 1;
  return p;
}

Result<GeneticsTensors> import_genetics_tensors(PyObject* source) {
  GeneticsTensors g;
  // Members are visited by index, so the GeneticsMember cast and kGeneticsTensorNames must share
  // one order: index 0 reads the first name into the first member.
  for (std::size_t i = 0; i < kNumGeneticsTensors; ++i) {
    auto m = static_cast<GeneticsMember>(i);
    VESSA_ASSIGN(std::vector<double> values, getattr_f64_array(source, kGeneticsTensorNames[i]));
    // The whole vector replaces the member; its length is not compared with anything here.
    replace_member(g, m, std::move(values));
  }
  return g;
}

namespace {

// GCC 12 reports a spurious -Wfree-nonheap-object for the inlined
// destructor of a Result holding a map here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
Status read_pending_slots(PyObject* source, PendingRefresh& pending) {
  // An error from reading the slots is passed back unchanged, and pending then holds no slots.
  auto slots = read_custom_slots_attr(source);
  if (!slots.ok()) return std::move(slots).error();
  pending.custom_slots.emplace(std::move(slots).value());
  return {};
}
#pragma GCC diagnostic pop

}  // namespace

Status refresh_named_fields(EcologyParams& params, const Blueprint& bp, std::uint64_t deme,
                            std::span<const std::string> names, PyObject* source,
                            GeneticsTensors* genetics) {
  PendingRefresh pending;
  bool slots_marked = false;
  // Reading, in list order; nothing is written before every value is read
  // and checked.
  for (const std::string& name : names) {
    // The custom-slots name only sets a flag, so the slots are read once, after the loop, however
    // often the name appears.
    if (name == kCustomSlotsName) {
      slots_marked = true;
      continue;
    }
    // A genetics name is refused before its attribute is read when no genetics record was passed.
    if (is_genetics_tensor_name(name)) {
      if (!genetics) return Error::key(name + " is a genetics tensor; this channel carries ecology only");
      VESSA_ASSIGN(std::vector<double> values, getattr_f64_array(source, name.c_str()));
      // The length is checked against the blueprint now, so a wrong size fails before anything is
      // applied.
      VESSA_TRY(check_refresh_genetics_count(bp, name, values.size()));
      pending.genetics_tensors.push_back({name, std::move(values)});
      continue;
    }
    if (is_ecology_tensor_name(name)) {
      VESSA_ASSIGN(std::vector<double> values, getattr_f64_array(source, name.c_str()));
      // Ecology tensor lengths depend only on the blueprint's n_ages.
      VESSA_TRY(check_refresh_ecology_count(bp.n_ages, name, values.size()));
      pending.ecology_tensors.push_back({name, std::move(values)});
      continue;
    }
    // Any other name must resolve to a scalar cell of this deme; an unknown name fails here,
    // before its attribute is read.
    VESSA_ASSIGN(ScalarCell cell, deme_scalar_cell(params, deme, name));
    VESSA_ASSIGN(double value, getattr_f64(source, name.c_str()));
    pending.scalars.push_back({name, cell, value});
  }
  // Slots are read last, after every other named value has passed its checks.
  if (slots_marked) VESSA_TRY(read_pending_slots(source, pending));
  return apply_refresh(params, deme, std::move(pending), genetics);
}

PyResult ecology_tensor_array(const EcologyParams& params, std::string_view name) {
  // A name that ecology_tensor_values does not know returns its error instead of an array.
  VESSA_ASSIGN(auto values, ecology_tensor_values(params, name));
  return f64_array_from(values);
}

PyResult tensor_to_array(const EcologyParams& params, const GeneticsTensors& genetics, std::string_view name) {
  VESSA_ASSIGN(auto values, tensor_values(params, genetics, name));
  return f64_array_from(values);
}

}  // namespace vessa::py

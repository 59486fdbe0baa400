// The Python class HeterogeneousSpatialEngineSession.
//
// The constructor reads the Python inputs (the blueprint object, the
// `ecology_columns` dict, the `tensor_bank` iterable and the arrays) and
// copies everything it keeps, so later ticks never touch Python memory. The
// methods are thin entries over the SpatialSession record
// (sessions/spatial.h); the frame binds the arguments, takes the instance
// (shared for readers, exclusive for everything else), and only then are the
// arguments converted, in declaration order.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "hooks/hook_program_py.h"
#include "model/blueprint_py.h"
#include "python/registry.h"
#include "sessions/spatial.h"

namespace vessa::py {
namespace {

TypeCell g_cell;

SpatialSession& spatial_of(PyObject* self) { return record_of<SpatialSession>(self); }

// A borrowed array's elements in row-major order, after the contiguity test
// (TypeError here: the array is read as one block).
Result<std::vector<double>> contiguous_f64(const Array& a) {
  if (!a.contiguous()) return not_contiguous_type_error();
  return a.gather<double>();
}
Result<std::vector<std::int64_t>> contiguous_i64(const Array& a) {
  if (!a.contiguous()) return not_contiguous_type_error();
  return a.gather<std::int64_t>();
}

StackedArray stacked_view(const Array& a) {
  StackedArray s;
  s.shape = a.shape_vec();
  s.contiguous = a.contiguous();
  if (s.contiguous) s.memory = a.f64();
  return s;
}

// ---------------------------------------------------------------------------
// Constructor

// Step 4: the `ecology_columns` dict, item by item in its own order.
Status read_ecology_columns(PyObject* mapping, EcologyParams& columns) {
  if (!PyDict_Check(mapping)) return downcast_error(mapping, "dict");
  std::vector<std::string> seen;
  std::optional<std::vector<std::uint8_t>> explicit_declared;
  Py_ssize_t pos = 0;
  PyObject* key_obj = nullptr;
  PyObject* value_obj = nullptr;
  while (PyDict_Next(mapping, &pos, &key_obj, &value_obj)) {
    // Held for the item's work: nothing below may drop them from under us.
    Ref key_ref = Ref::borrow(key_obj);
    Ref value_ref = Ref::borrow(value_obj);
    VESSA_ASSIGN(std::string key, extract_str(key_obj));
    for (const std::string& k : seen)
      if (k == key) return Error::value("duplicate ecology column " + key);
    seen.push_back(key);
    ColumnValues values;
    if (is_integer_column(key)) {
      VESSA_ASSIGN(Array arr, extract_i64_array_dyn(value_obj));
      VESSA_ASSIGN(values.i64, contiguous_i64(arr));
    } else {
      VESSA_ASSIGN(Array arr, extract_f64_array_dyn(value_obj));
      VESSA_ASSIGN(values.f64, contiguous_f64(arr));
    }
    VESSA_TRY(apply_ecology_column(columns, key, std::move(values), explicit_declared));
  }
  finish_ecology_columns(columns, std::move(explicit_declared));
  return {};
}

// Step 6: the `tensor_bank` iterable, one dict per variant.
Result<std::vector<GeneticsTensors>> read_tensor_bank(PyObject* bank, const Blueprint& bp) {
  VESSA_ASSIGN(Ref iter, checked(PyObject_GetIter(bank)));
  std::vector<GeneticsTensors> variants;
  for (;;) {
    PyObject* next = PyIter_Next(iter.get());
    if (!next) {
      if (PyErr_Occurred()) return fetch_error();
      break;
    }
    Ref item = Ref::steal(next);
    if (!PyDict_Check(item.get())) return downcast_error(item.get(), "dict");
    GeneticsTensors g;
    Py_ssize_t pos = 0;
    PyObject* key_obj = nullptr;
    PyObject* value_obj = nullptr;
    while (PyDict_Next(item.get(), &pos, &key_obj, &value_obj)) {
      Ref key_ref = Ref::borrow(key_obj);
      Ref value_ref = Ref::borrow(value_obj);
      VESSA_ASSIGN(std::string key, extract_str(key_obj));
      VESSA_ASSIGN(Array arr, extract_f64_array_dyn(value_obj));
      VESSA_ASSIGN(std::vector<double> values, contiguous_f64(arr));
      VESSA_ASSIGN(const GeneticsMemberRef target, genetics_tensor_mut(g, key));
      target.replace(std::move(values));
    }
    VESSA_TRY(validate_genetics_tensors(g, bp));
    variants.push_back(std::move(g));
  }
  VESSA_TRY(check_bank_not_empty(variants.size()));
  return variants;
}

Result<std::vector<std::uint64_t>> read_variant_ids(const Array& ids, std::size_t bank_size) {
  if (!ids.contiguous()) return not_contiguous_error();
  std::vector<std::int64_t> raw = ids.gather<std::int64_t>();
  std::vector<std::uint64_t> out(raw.begin(), raw.end());
  VESSA_TRY(check_variant_ids(out, bank_size));
  return out;
}

constexpr Param kNewParams[] = {{"blueprint"},
                                {"ecology_columns"},
                                {"tensor_bank"},
                                {"deme_variant_ids"},
                                {"individual_count_all"},
                                {"sperm_storage_all"},
                                {"tick"},
                                {"model", "..."},
                                {"stay_after_send", "False"},
                                {"seed", "0"}};
constexpr Signature kNewSig{"HeterogeneousSpatialEngineSession.__new__()", kNewParams};

PyResult new_body(PyTypeObject* type, Args& a) {
  VESSA_ASSIGN(Array ids_array, arg(a, 3, extract_i64_array_1d));
  VESSA_ASSIGN(Array counts_array, arg(a, 4, extract_f64_array_4d));
  VESSA_ASSIGN(Array sperm_array, arg(a, 5, extract_f64_array_4d));
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 6, extract_i64));
  VESSA_ASSIGN(const std::string model, arg_or<std::string>(a, 7, extract_str, "age_structured"));
  VESSA_ASSIGN(const bool stay_after_send, bool_or(a, 8, false));
  VESSA_ASSIGN(const std::uint64_t seed, arg_or<std::uint64_t>(a, 9, extract_u64, 0));

  VESSA_TRY(check_state_tick(tick));
  VESSA_ASSIGN(Blueprint bp, import_blueprint(a[0]));
  VESSA_TRY(validate_blueprint(bp));
  EcologyParams columns = default_ecology_columns(dim_count(bp.n_demes));
  VESSA_TRY(read_ecology_columns(a[1], columns));
  VESSA_TRY(validate_ecology_params(columns, bp.n_ages));
  VESSA_ASSIGN(std::vector<GeneticsTensors> bank, read_tensor_bank(a[2], bp));
  VESSA_ASSIGN(std::vector<std::uint64_t> ids, read_variant_ids(ids_array, bank.size()));
  VESSA_ASSIGN(const bool discrete_model, parse_spatial_model(model));
  const std::uint64_t D = ids.size();
  const std::uint64_t A = dim_count(bp.n_ages);
  const std::uint64_t Z = dim_count(bp.n_ztypes);
  VESSA_TRY(check_individual_count_all(stacked_view(counts_array), bp, D));
  VESSA_TRY(check_sperm_storage_all(stacked_view(sperm_array), A, Z, D));
  VESSA_TRY(check_spatial_dimensions(bp, discrete_model));
  SpatialSession session = assemble_spatial_session(
      std::move(bp), std::move(columns), std::move(bank), std::move(ids),
      counts_array.gather<double>(), sperm_array.gather<double>(), tick, discrete_model,
      stay_after_send, seed);
  return create_instance(type, std::move(session));
}

// ---------------------------------------------------------------------------
// The tick

PyResult run_tick_body(PyObject* self) {
  VESSA_ASSIGN(const std::int64_t tick, run_spatial_tick(spatial_of(self)));
  return to_py(tick);
}

// ---------------------------------------------------------------------------
// Stacked state exchange

constexpr Param kSetStateParams[] = {{"individual_count_all"}, {"sperm_storage_all"}, {"tick"}};
constexpr Signature kSetStateSig{"HeterogeneousSpatialEngineSession.set_state()", kSetStateParams};

PyResult set_state_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array counts_array, arg(a, 0, extract_f64_array_4d));
  VESSA_ASSIGN(Array sperm_array, arg(a, 1, extract_f64_array_4d));
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 2, extract_i64));
  SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_state_tick(tick));
  const std::uint64_t D = s.deme_variant_ids.size();
  VESSA_TRY(check_individual_count_all(stacked_view(counts_array), s.blueprint, D));
  VESSA_TRY(check_sperm_storage_all(stacked_view(sperm_array), dim_count(s.blueprint.n_ages),
                                    dim_count(s.blueprint.n_ztypes), D));
  VESSA_TRY(install_spatial_state(s, counts_array.gather<double>(), sperm_array.gather<double>(),
                                  tick));
  return none();
}

PyResult state_snapshot_body(PyObject* self) {
  const SpatialSession& s = spatial_of(self);
  return make_tuple({to_py(s.tick), f64_array_from(s.individual_count_all),
                     f64_array_from(s.sperm_storage_all)});
}

constexpr Param kDemeParams[] = {{"deme"}};
constexpr Signature kSnapshotDemeSig{"HeterogeneousSpatialEngineSession.state_snapshot_deme()",
                                     kDemeParams};
constexpr Signature kCountsSig{"HeterogeneousSpatialEngineSession.counts()", kDemeParams};

PyResult state_snapshot_deme_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_state_deme(s, deme));
  return make_tuple(
      {to_py(s.tick), f64_array_from(deme_counts(s, deme)), f64_array_from(deme_sperm(s, deme))});
}

PyResult counts_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_state_deme(s, deme));
  const DemeTotals t = spatial_deme_counts(s, deme);
  return make_tuple({to_py(t.total), to_py(t.female), to_py(t.male)});
}

PyResult current_tick_body(PyObject* self) { return to_py(spatial_of(self).tick); }

// ---------------------------------------------------------------------------
// Hooks and the execution state

PyResult stop_body(PyObject* self) {
  spatial_of(self).execution_state = ExecutionState::Stopped;
  return none();
}

PyResult execution_state_body(PyObject* self) {
  const SpatialSession& s = spatial_of(self);
  return make_tuple({to_py(std::string_view(execution_state_name(s.execution_state))),
                     to_py(s.phase_cursor)});
}

constexpr Param kProgramParams[] = {{"program"}};
constexpr Signature kSetProgramSig{"HeterogeneousSpatialEngineSession.set_hook_program()",
                                   kProgramParams};

PyResult set_hook_program_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(HookProgram imported, import_hook_program(a[0]));
  install_spatial_hook_program(spatial_of(self), std::move(imported));
  return none();
}

PyResult clear_hook_program_body(PyObject* self) {
  install_spatial_hook_program(spatial_of(self), empty_hook_program());
  return none();
}

// ---------------------------------------------------------------------------
// Ecology columns snapshot

Status push_pair(std::vector<Ref>& pairs, const char* name, PyResult array) {
  VESSA_ASSIGN(Ref arr, std::move(array));
  VESSA_ASSIGN(Ref pair, make_tuple({to_py(std::string_view(name)), std::move(arr)}));
  pairs.push_back(std::move(pair));
  return {};
}

PyResult ecology_columns_snapshot_body(PyObject* self) {
  const EcologyParams& c = spatial_of(self).ecology_columns;
  std::vector<Ref> pairs;
  pairs.reserve(15);
  for (std::size_t i = 0; i < kNumSettable; ++i) {
    const auto f = static_cast<ScalarField>(i);
    VESSA_TRY(push_pair(pairs, name_of(f), f64_array_from(*float_scalar_column(c, f))));
  }
  VESSA_TRY(push_pair(pairs, "growth_mode", i64_array_from(c.growth_mode)));
  std::vector<std::int64_t> declared(c.equilibrium_declared.begin(), c.equilibrium_declared.end());
  VESSA_TRY(push_pair(pairs, "equilibrium_declared", i64_array_from(declared)));
  VESSA_TRY(push_pair(pairs, "external_expected_eggs", f64_array_from(c.external_expected_eggs)));
  for (std::size_t i = 0; i < kNumEcologyTensors; ++i) {
    const auto t = static_cast<EcologyTensor>(i);
    VESSA_TRY(push_pair(pairs, name_of(t), f64_array_from(tensor_column(c, t))));
  }
  return list_from(std::move(pairs));
}

// ---------------------------------------------------------------------------
// Method table, in the order in which the session's parts introduce them

const MethodDecl kMethods[] = {
    VESSA_NOARG_METHOD(
        "run_tick", g_cell, Access::Exclusive, run_tick_body,
        "Run one complete spatial tick for all demes.\n\n"
        "Every deme runs its lifecycle (first hooks, reproduction, early hooks,\n"
        "survival, late hooks, aging), consuming its own persistent random stream;\n"
        "then migration moves individuals and stored sperm between demes, consuming\n"
        "the same streams. The tick advances only when every hook let the tick\n"
        "complete: a stop keeps the modifications up to that boundary and freezes the\n"
        "tick. Returns the tick after the call.\n\n"
        "Raises RuntimeError when the session is not Ready, when the demes, streams\n"
        "and ecology columns disagree in number, when a deme's lifecycle fails (or\n"
        "the exception a Python callback raised) and when migration fails; the\n"
        "session is then Failed."),
    VESSA_METHOD("set_state", kSetStateSig, g_cell, Access::Exclusive, set_state_body,
                 "Install a full stacked live state (build/import handoff).\n\n"
                 "Both arrays are checked (shape, layout, finite nonnegative values) before\n"
                 "anything is written; the session becomes Ready with phase cursor 0."),
    VESSA_NOARG_METHOD("state_snapshot", g_cell, Access::Shared, state_snapshot_body,
                       "Snapshot the session-owned state for Python reads.\n\n"
                       "Returns (tick, ind_flat, sperm_flat): fresh 1-D copies of the stacked\n"
                       "counts and sperm storage."),
    VESSA_METHOD("state_snapshot_deme", kSnapshotDemeSig, g_cell, Access::Shared,
                 state_snapshot_deme_body,
                 "Copy one deme's state planes without exporting the whole stack.\n\n"
                 "Returns (tick, counts, sperm_storage) of that deme as fresh 1-D arrays."),
    VESSA_METHOD("counts", kCountsSig, g_cell, Access::Shared, counts_body,
                 "Sum one deme's live per-sex counts without exporting state arrays.\n\n"
                 "Returns (total, female, male), each equal bit for bit to NumPy's sum of\n"
                 "the same values."),
    VESSA_NOARG_METHOD("current_tick", g_cell, Access::Shared, current_tick_body,
                       "Read the authoritative shared tick without exporting state arrays."),
    VESSA_NOARG_METHOD("stop", g_cell, Access::Exclusive, stop_body,
                       "Mark an explicit user finish without discarding state or history."),
    VESSA_NOARG_METHOD("execution_state", g_cell, Access::Shared, execution_state_body,
                       "Read native execution state and its within-tick phase cursor."),
    VESSA_METHOD("set_hook_program", kSetProgramSig, g_cell, Access::Exclusive,
                 set_hook_program_body,
                 "Replace the declarative CSR hook program used by deme ticks.\n\n"
                 "Python callbacks registered before are dropped with the old program."),
    VESSA_NOARG_METHOD("clear_hook_program", g_cell, Access::Exclusive, clear_hook_program_body,
                       "Clear all declarative hooks."),
    VESSA_NOARG_METHOD("ecology_columns_snapshot", g_cell, Access::Shared,
                       ecology_columns_snapshot_body,
                       "Export the current ecology columns for Python-side rollback.\n\n"
                       "Returns 15 (name, array) pairs in a fixed order; dict() of the result\n"
                       "is a valid ecology_columns argument for the same blueprint."),
};

const ClassDef kClass{
    "HeterogeneousSpatialEngineSession",
    &kNewSig,
    "A session for heterogeneous spatial multi-deme runs. Variant bank: one shared\n"
    "blueprint, one columnised ecology set (per-deme EcologyParams columns), a bank of\n"
    "shared GeneticsTensors variants and a per-deme variant index, each stored exactly\n"
    "once, with no per-deme contract clones.\n\n"
    "Session ownership: the session owns the stacked counts, the\n"
    "sperm storage, the tick and one persistent random stream per deme (seed ^ deme)\n"
    "that advances across ticks instead of being rebuilt per tick. run_tick takes\n"
    "control parameters only: the lifecycle and then the migration consume the same\n"
    "per-deme streams inside one call. Python reads the state back through snapshots.",
    nullptr,
    &ctor_entry<kNewSig, new_body>,
    nullptr,
};

}  // namespace

Result<PyTypeObject*> spatial_session_type() { return get_type(g_cell, kClass, {kMethods}); }

}  // namespace vessa::py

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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/arrays_py.h"
#include "binding/buffer_reader_py.h"
#include "binding/classes_py.h"
#include "common/format.h"
#include "hooks/callbacks_py.h"
#include "hooks/hook_program_py.h"
#include "model/contract_readers_py.h"
#include "model/custom_slots_py.h"
#include "model/ecology_py.h"
#include "output/history_py.h"
#include "model/blueprint_py.h"
#include "sessions/population_py.h"
#include "sessions/session_types_py.h"
#include "sessions/spatial.h"
#include "sessions/spatial_run.h"

namespace vessa::py {
namespace {

// The parameter lists and Signatures of the methods this class has with the
// same parameters as the population classes.
namespace pop = population;

// The one cell handed to every method declaration, to the constructor entry and to `get_type`, so
// all of them refer to the same Python type.
TypeCell g_cell;

// Every body reaches the native record through this. By the time a body runs, the frame already
// holds the instance, shared or exclusive as its method table entry says, so the reference stays
// valid for the whole body.
SpatialSession& spatial_of(PyObject* self) { return record_of<SpatialSession>(self); }

// A borrowed array's elements in row-major order, after the contiguity test
// (TypeError here: the array is read as one block).
Result<std::vector<double>> contiguous_f64(const Array& a) {
  // The contiguity test comes before the copy, so a strided array is rejected with the TypeError
  // variant and is never gathered. `read_variant_ids` and `set_migration_rate_body` use the other
  // variant, `not_contiguous_error`, for the same condition.
  if (!a.contiguous()) return not_contiguous_type_error();
  return a.gather<double>();
}
Result<std::vector<std::int64_t>> contiguous_i64(const Array& a) {
  if (!a.contiguous()) return not_contiguous_type_error();
  return a.gather<std::int64_t>();
}

// Describes an array for the stacked-state checkers without copying it. The shape is always filled
// in, but `memory` is set only for a contiguous array, so the checkers get the layout flag and not
// a TypeError from here.
StackedArray stacked_view(const Array& a) {
  StackedArray s;
  s.shape = a.shape_vec();
  s.contiguous = a.contiguous();
  if (s.contiguous) s.memory = a.f64();
  return s;
}

// ---------------------------------------------------------------------------
// Constructor

// The `ecology_columns` dict, item by item in its own order, over the default
// columns (read once the blueprint is validated).
Status read_ecology_columns(PyObject* mapping, EcologyParams& columns) {
  // The mapping must be a real dict; anything else fails before any column is touched. Columns are
  // changed item by item, so an error part way leaves `columns` partly overwritten. The only
  // caller, `new_body`, then drops them with the rest of the constructor's work.
  if (!PyDict_Check(mapping)) return downcast_error(mapping, "dict");
  // Checked by a linear scan of the converted strings. This catches two distinct dict keys that
  // `extract_str` turns into the same text.
  std::vector<std::string> seen;
  // Starts empty and is threaded through every `apply_ecology_column` call, then handed once to
  // `finish_ecology_columns`. An empty dict reaches the finish step with it still empty.
  std::optional<std::vector<std::uint8_t>> explicit_declared;
  Py_ssize_t pos = 0;
  PyObject* key_obj = nullptr;
  PyObject* value_obj = nullptr;
  // `pos` is the dict's own iteration cursor, and both pointers are borrowed from the dict.
  while (PyDict_Next(mapping, &pos, &key_obj, &value_obj)) {
    // Held for the item's work: nothing below may drop them from under us.
    Ref key_ref = Ref::borrow(key_obj);
    Ref value_ref = Ref::borrow(value_obj);
    // A key that is not a string ends the read with that conversion error.
    VESSA_ASSIGN(std::string key, extract_str(key_obj));
    for (const std::string& k : seen)
      if (k == key) return Error::value("duplicate ecology column " + key);
    seen.push_back(key);
    ColumnValues values;
    // The key alone decides which element type is demanded. Only the matching member of `values`
    // is filled, `i64` for integer columns and `f64` for the others.
    if (is_integer_column(key)) {
      VESSA_ASSIGN(Array arr, extract_i64_array_dyn(value_obj));
      VESSA_ASSIGN(values.i64, contiguous_i64(arr));
    } else {
      VESSA_ASSIGN(Array arr, extract_f64_array_dyn(value_obj));
      VESSA_ASSIGN(values.f64, contiguous_f64(arr));
    }
    // Returns at the first column `apply_ecology_column` rejects. Columns already applied stay
    // applied, and the caller discards them.
    VESSA_TRY(apply_ecology_column(columns, key, std::move(values), explicit_declared));
  }
  // Reached only when every item has been applied.
  finish_ecology_columns(columns, std::move(explicit_declared));
  return {};
}

// The `tensor_bank` iterable, one dict per variant (read once the ecology
// columns are validated).
Result<std::vector<GeneticsTensors>> read_tensor_bank(PyObject* bank, const Blueprint& bp) {
  // A bank that is not iterable fails here with the error Python raised.
  VESSA_ASSIGN(Ref iter, checked(PyObject_GetIter(bank)));
  std::vector<GeneticsTensors> variants;
  for (;;) {
    // A null return means either exhaustion or an exception raised by the iterator.
    // `PyErr_Occurred` tells the two apart, so a failing generator is reported and never taken for
    // the end of the bank.
    PyObject* next = PyIter_Next(iter.get());
    if (!next) {
      if (PyErr_Occurred()) return fetch_error();
      break;
    }
    // Takes over the new reference `PyIter_Next` returned, so each item is released when its
    // iteration ends.
    Ref item = Ref::steal(next);
    if (!PyDict_Check(item.get())) return downcast_error(item.get(), "dict");
    GeneticsTensors g;
    Py_ssize_t pos = 0;
    PyObject* key_obj = nullptr;
    PyObject* value_obj = nullptr;
    // Each key names one genetics member. Members the dict leaves out keep the defaults of a fresh
    // `GeneticsTensors`, and the validation below judges the whole record.
    while (PyDict_Next(item.get(), &pos, &key_obj, &value_obj)) {
      Ref key_ref = Ref::borrow(key_obj);
      Ref value_ref = Ref::borrow(value_obj);
      VESSA_ASSIGN(std::string key, extract_str(key_obj));
      VESSA_ASSIGN(Array arr, extract_f64_array_dyn(value_obj));
      VESSA_ASSIGN(std::vector<double> values, contiguous_f64(arr));
      // Fails for a name that is not a genetics tensor. Otherwise the member's contents are
      // replaced by the copied values.
      VESSA_ASSIGN(const GeneticsMemberRef target, genetics_tensor_mut(g, key));
      target.replace(std::move(values));
    }
    // Each variant is checked against the blueprint as soon as it is complete. The first invalid
    // one ends the read, and the variants before it are discarded with `variants`.
    VESSA_TRY(validate_genetics_tensors(g, bp));
    variants.push_back(std::move(g));
  }
  // Runs after the iteration. An empty list, for example, gives `variants.size() == 0` and fails
  // here rather than producing a session without variants.
  VESSA_TRY(check_bank_not_empty(variants.size()));
  return variants;
}

// Reports non-contiguity with the non-TypeError variant. The int64 values are converted one by one
// to uint64, so a negative id such as -1 reaches `check_variant_ids` as 2**64 - 1 together with
// `bank_size`.
Result<std::vector<std::uint64_t>> read_variant_ids(const Array& ids, std::size_t bank_size) {
  if (!ids.contiguous()) return not_contiguous_error();
  std::vector<std::int64_t> raw = ids.gather<std::int64_t>();
  std::vector<std::uint64_t> out(raw.begin(), raw.end());
  VESSA_TRY(check_variant_ids(out, bank_size));
  return out;
}

// `new_body` reads these by position, 0 for `blueprint` through 9 for `seed`, so the order here
// fixes the indices used there. Only the last three have defaults.
constexpr Param kNewParams[] = {{"blueprint"},
                                {"ecology_columns"},
                                {"tensor_bank"},
                                {"deme_variant_ids"},
                                {"individual_count_all"},
                                {"sperm_storage_all"},
                                {"tick"},
                                {"model", str_default("age_structured", "...")},
                                {"stay_after_send", bool_default(false)},
                                {"seed", int_default(0)}};
// Used both as the class's constructor signature and as the template argument of `ctor_entry`.
constexpr Signature kNewSig{"__new__", kNewParams};

// The arrays and scalars are converted first, then the blueprint, the columns and the bank, whose
// reads can run Python code. The order of the checks below fixes which error a call with several
// bad inputs raises: tick, blueprint, columns, bank, watched arrays, variant ids, model, counts,
// sperm, and spatial dimensions.
PyResult new_body(PyTypeObject* type, Args& a) {
  VESSA_ASSIGN(Array ids_array, arg(a, 3, extract_i64_array_1d));
  VESSA_ASSIGN(Array counts_array, arg(a, 4, extract_f64_array_4d));
  VESSA_ASSIGN(Array sperm_array, arg(a, 5, extract_f64_array_4d));
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 6, extract_i64));
  VESSA_ASSIGN(const std::string model, arg_or<std::string>(a, 7, extract_str));
  VESSA_ASSIGN(const bool stay_after_send, bool_or(a, 8));
  VESSA_ASSIGN(const std::uint64_t seed, arg_or<std::uint64_t>(a, 9, extract_u64));

  // Checked before the blueprint import, so a bad tick fails without running any Python attribute
  // reads.
  VESSA_TRY(check_state_tick(tick));
  VESSA_ASSIGN(Blueprint bp, import_blueprint(a[0]));
  VESSA_TRY(validate_blueprint(bp));
  // One default column entry per blueprint deme. The dict's items are laid over these, and columns
  // the dict omits keep the defaults.
  EcologyParams columns = default_ecology_columns(dim_count(bp.n_demes));
  VESSA_TRY(read_ecology_columns(a[1], columns));
  // Validated as a whole only after every item is in, since items are applied one at a time in
  // dict order.
  VESSA_TRY(validate_ecology_params(columns, bp.n_ages));
  VESSA_ASSIGN(std::vector<GeneticsTensors> bank, read_tensor_bank(a[2], bp));
  // The blueprint's attribute reads and the bank's iteration were the last
  // Python code this call runs; the three arrays are read only now, so they
  // must still be as they were converted (a resize frees their buffers).
  VESSA_TRY(a.check_watched());
  // The variant ids are checked against the number of variants actually read, so every id is
  // checked before it is used to index the bank.
  VESSA_ASSIGN(std::vector<std::uint64_t> ids, read_variant_ids(ids_array, bank.size()));
  // Turns the model name into the one flag the session keeps. The default is "age_structured".
  VESSA_ASSIGN(const bool discrete_model, parse_spatial_model(model));
  // The number of demes for the stacked state comes from the variant index length, not from the
  // blueprint.
  const std::uint64_t D = ids.size();
  const std::uint64_t A = dim_count(bp.n_ages);
  const std::uint64_t Z = dim_count(bp.n_ztypes);
  // Both stacked arrays are checked against D before either is copied. A non-contiguous array
  // reaches these checks as a view whose `contiguous` flag is false.
  VESSA_TRY(check_individual_count_all(stacked_view(counts_array), bp, D));
  VESSA_TRY(check_sperm_storage_all(stacked_view(sperm_array), A, Z, D));
  VESSA_TRY(check_spatial_dimensions(bp, discrete_model));
  // Only now are the two stacked arrays gathered into owned vectors. Everything else is moved in,
  // so the new session holds no reference to any Python input.
  SpatialSession session = assemble_spatial_session(
      std::move(bp), std::move(columns), std::move(bank), std::move(ids),
      counts_array.gather<double>(), sperm_array.gather<double>(), tick, discrete_model,
      stay_after_send, seed);
  // The instance is created with the type `__new__` was called on.
  return create_instance(type, std::move(session));
}

// ---------------------------------------------------------------------------
// The tick

PyResult run_tick_body(PyObject* self) {
  // Errors from the tick, including a raised callback exception, propagate unchanged. On success
  // the caller gets the tick after the call.
  VESSA_ASSIGN(const std::int64_t tick, run_spatial_tick(spatial_of(self)));
  return to_py(tick);
}

// ---------------------------------------------------------------------------
// Stacked state exchange

constexpr Param kSetStateParams[] = {{"individual_count_all"}, {"sperm_storage_all"}, {"tick"}};
constexpr Signature kSetStateSig{"set_state", kSetStateParams};

// The tick and both shapes are checked before `install_spatial_state`, so a rejected call leaves
// the stacked state and the tick as they were.
PyResult set_state_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array counts_array, arg(a, 0, extract_f64_array_4d));
  VESSA_ASSIGN(Array sperm_array, arg(a, 1, extract_f64_array_4d));
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 2, extract_i64));
  SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_state_tick(tick));
  // D is taken from the session's variant index, the same count the constructor used
  // (`ids.size()`), so replacement state must match the existing deme count.
  const std::uint64_t D = s.deme_variant_ids.size();
  VESSA_TRY(check_individual_count_all(stacked_view(counts_array), s.blueprint, D));
  VESSA_TRY(check_sperm_storage_all(stacked_view(sperm_array), dim_count(s.blueprint.n_ages),
                                    dim_count(s.blueprint.n_ztypes), D));
  // Receives freshly gathered copies, so the session keeps no link to the caller's arrays.
  VESSA_TRY(install_spatial_state(s, counts_array.gather<double>(),
                                  sperm_array.gather<double>(), tick));
  return none();
}

// Runs under shared access. Each array is built from the stored vectors, and the tuple is ordered
// tick, counts, sperm storage.
PyResult state_snapshot_body(PyObject* self) {
  const SpatialSession& s = spatial_of(self);
  return make_tuple({to_py(s.tick), f64_array_from(s.individual_count_all),
                     f64_array_from(s.sperm_storage_all)});
}

// A single parameter list shared by the per-deme snapshot, `counts` and `fork_variant` signatures.
constexpr Param kDemeParams[] = {{"deme"}};
constexpr Signature kSnapshotDemeSig{"state_snapshot_deme", kDemeParams};
constexpr Signature kCountsSig{"counts", kDemeParams};

// `check_state_deme` runs before either plane is sliced out, so an out-of-range deme raises
// instead of reading.
PyResult state_snapshot_deme_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_state_deme(s, deme));
  return make_tuple(
      {to_py(s.tick), f64_array_from(deme_counts(s, deme)), f64_array_from(deme_sperm(s, deme))});
}

// The per-sex totals come from `spatial_deme_counts`. Building the tuple reuses the population
// classes' helper, so both kinds of session return the same (total, female, male) shape.
PyResult counts_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_state_deme(s, deme));
  return population::sex_totals_tuple(spatial_deme_counts(s, deme));
}

// Reads the field directly, with no check of the execution state.
PyResult current_tick_body(PyObject* self) { return to_py(spatial_of(self).tick); }

// ---------------------------------------------------------------------------
// Hooks and the execution state

PyResult stop_body(PyObject* self) {
  // Writes the state unconditionally, whatever it was before. Counts, checkpoints and history are
  // untouched.
  spatial_of(self).execution_state = ExecutionState::Stopped;
  return none();
}

// Returns the state's name as text together with the within-tick phase cursor.
PyResult execution_state_body(PyObject* self) {
  const SpatialSession& s = spatial_of(self);
  return make_tuple({to_py(std::string_view(execution_state_name(s.execution_state))),
                     to_py(s.phase_cursor)});
}


// The argument is imported in full before `install_spatial_hook_program` runs, so a program that
// fails to import leaves the current one in place.
PyResult set_hook_program_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(HookProgram imported, import_hook_program(a[0]));
  install_spatial_hook_program(spatial_of(self), std::move(imported));
  return none();
}

// Clearing is the same install path with an empty program.
PyResult clear_hook_program_body(PyObject* self) {
  install_spatial_hook_program(spatial_of(self), empty_hook_program());
  return none();
}

// ---------------------------------------------------------------------------
// Runs, recording and checkpoints

constexpr Param kRunStepsParams[] = {{"n_ticks"}, {"record_interval"}};
constexpr Signature kRunStepsSig{"run_steps", kRunStepsParams};

// Both integers are converted before the run starts. `run_spatial_steps` receives them unchanged.
PyResult run_steps_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t n_ticks, arg(a, 0, extract_i64));
  VESSA_ASSIGN(const std::int64_t record_interval, arg(a, 1, extract_i64));
  // The poll releases the loop's own drops between ticks.
  Result<SpatialRunResult> ran = [&] {
    const LoopScope loop;
    return run_spatial_steps(spatial_of(self), n_ticks, record_interval, loop.interrupt_poll());
  }();
  VESSA_ASSIGN(const SpatialRunResult r, std::move(ran));
  // Returns (tick, stopped), with the flag as a Python bool.
  return make_tuple({to_py(r.tick), to_py_bool(r.stopped)});
}

// The tick returned by `store_spatial_checkpoint` goes back to Python.
PyResult capture_checkpoint_body(PyObject* self) {
  return to_py(store_spatial_checkpoint(spatial_of(self)));
}


// An empty optional from `restore_spatial_checkpoint` means no checkpoint was taken exactly at
// `tick`. Python then gets None, while a successful restore returns the restored tick.
PyResult restore_from_checkpoint_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 0, extract_i64));
  VESSA_ASSIGN(const std::optional<std::int64_t> restored,
               restore_spatial_checkpoint(spatial_of(self), tick));
  if (!restored) return none();
  return to_py(*restored);
}


// Passes the boundary through. What is dropped is decided by `retain_spatial_checkpoints_from`.
PyResult retain_checkpoints_from_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t from_tick, arg(a, 0, extract_i64));
  retain_spatial_checkpoints_from(spatial_of(self), from_tick);
  return none();
}

// Passes the boundary through to `truncate_spatial_checkpoints`, which does the cutting.
PyResult truncate_checkpoints_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t until, arg(a, 0, extract_i64));
  truncate_spatial_checkpoints(spatial_of(self), until);
  return none();
}

// Drops every stored checkpoint through `clear_spatial_checkpoints`.
PyResult clear_checkpoints_body(PyObject* self) {
  clear_spatial_checkpoints(spatial_of(self));
  return none();
}


// The session gets a `shared_ptr` to the store, so the store stays alive for the session even if
// the Python History adapter releases its own reference.
PyResult bind_history_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::shared_ptr<HistoryStore> store, arg(a, 0, history_store_of));
  bind_spatial_history(spatial_of(self), std::move(store));
  return none();
}


// The continuation flag is passed to `record_spatial_history` as given.
PyResult record_history_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const bool continuation, arg(a, 0, extract_bool));
  VESSA_TRY(record_spatial_history(spatial_of(self), continuation));
  return none();
}


// All four arguments are converted before any test, so a non-contiguous mask is reported only
// after `selected` and both flags have converted.
PyResult observe_current_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array mask, arg(a, 0, extract_f64_array_1d));
  VESSA_ASSIGN(std::vector<std::uint64_t> selected, arg(a, 1, extract_u64_list));
  VESSA_ASSIGN(const bool collapse_age, arg(a, 2, extract_bool));
  VESSA_ASSIGN(const bool aggregate, arg(a, 3, extract_bool));
  // Tested before the session is touched, with the TypeError variant, because `mask.f64()` below
  // is read as one block.
  if (!mask.contiguous()) return not_contiguous_type_error();
  const SpatialSession& s = spatial_of(self);
  // The mask is read in place: no Python code runs before the projection
  // has finished with it.
  VESSA_ASSIGN(std::vector<double> projection,
               observe_spatial_state(s, mask.f64(), selected, collapse_age, aggregate));
  // Turning the projection into an array can itself fail, and that error is returned instead of
  // the tuple.
  VESSA_ASSIGN(Ref array, vector_to_array(std::move(projection)));
  return make_tuple({to_py(s.tick), std::move(array)});
}

// ---------------------------------------------------------------------------
// The genetics variant bank

PyResult n_variants_body(PyObject* self) {
  // The bank size is widened to uint64 for the conversion to Python.
  return to_py(static_cast<std::uint64_t>(spatial_of(self).tensor_bank.size()));
}

constexpr Signature kForkSig{"fork_variant", kDemeParams};

// The id comes from `fork_spatial_variant`. Every successful call appends a variant, so the bank
// only grows.
PyResult fork_variant_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::uint64_t id, fork_spatial_variant(spatial_of(self), deme));
  return to_py(id);
}

constexpr Param kTensorWriteParams[] = {{"deme"}, {"name"}, {"values"}};
constexpr Signature kTensorWriteSig{"tensor_write_deme", kTensorWriteParams};

// The deme is checked after the values are converted and before they are
// tested, then every value, the name and the length
// (`write_spatial_deme_tensor`): an array too long to be copied passes the
// first two where it is read.
PyResult tensor_write_deme_body(PyObject* self, Args& a) {
  // The deme and the name are converted first. The capacity for `name` is looked up before the
  // values are read, so `tensor_write_values` can bound its copy.
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::string name, arg(a, 1, extract_str));
  SpatialSession& s = spatial_of(self);
  VESSA_ASSIGN(SequencePrefix values,
               arg(a, 2, tensor_write_values(name, spatial_deme_tensor_capacity(s, name), [&] {
                 return check_managed_deme(s, deme, kDemeOutOfRange);
               })));
  // Passes `values.length` separately from the copied values, so `write_spatial_deme_tensor` tests
  // the length against the full sequence, not the possibly shorter copy.
  VESSA_TRY(write_spatial_deme_tensor(s, deme, name, std::move(values.values), values.length));
  return none();
}

constexpr Param kRefreshVariantParams[] = {{"variant_id"}, {"fields"}, {"source"}};
constexpr Signature kRefreshVariantSig{"refresh_variant_tensors", kRefreshVariantParams};

// One genetics attribute of `source`, looked up once: its type, element count
// and layout are checked and its values copied from that same object, so a
// property cannot hand over one array to the checks and another to the copy.
Result<std::vector<double>> read_variant_field(PyObject* source, const Blueprint& bp,
                                               const std::string& name) {
  // The expected length comes from the blueprint for this name. A name that is not a genetics
  // tensor fails here, before the attribute is read.
  VESSA_ASSIGN(const std::uint64_t expected, genetics_tensor_len(bp, name));
  // The attribute is fetched once and held until this function returns, so the size test and the
  // copy below see one object.
  VESSA_ASSIGN(Ref value, getattr_object(source, name.c_str()));
  VESSA_ASSIGN(Array arr, extract_f64_array_dyn(value.get()));
  // The size is tested before contiguity. For example, an expected length of 6 against an array of
  // 4 raises "genetics <name>: expected 6 elements, got 4".
  if (arr.size != expected)
    return Error::value("genetics " + name + ": expected " + std::to_string(expected) +
                        " elements, got " + std::to_string(arr.size));
  return contiguous_f64(arr);
}

// Every named field is read and copied into `values` before `commit_variant_refresh` runs. A
// failing field therefore returns with the variant unchanged.
PyResult refresh_variant_tensors_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t variant_id, arg(a, 0, extract_u64));
  VESSA_ASSIGN(std::vector<std::string> fields, arg(a, 1, extract_str_list));
  // The source is used as it was passed, with no conversion; its fields are read only as
  // attributes.
  PyObject* source = a[2];
  SpatialSession& s = spatial_of(self);
  // The variant id and the field list are checked before any attribute of `source` is read.
  VESSA_TRY(check_variant_refresh(s, variant_id, fields));
  std::vector<std::pair<std::string, std::vector<double>>> values;
  values.reserve(fields.size());
  // Fields are read in the order given, and the first failing read ends the call.
  for (const std::string& name : fields) {
    VESSA_ASSIGN(std::vector<double> v, read_variant_field(source, s.blueprint, name));
    values.emplace_back(name, std::move(v));
  }
  VESSA_TRY(commit_variant_refresh(s, variant_id, std::move(values)));
  return none();
}

// ---------------------------------------------------------------------------
// Per-deme ecology access

constexpr Param kDemeNameParams[] = {{"deme"}, {"name"}};
constexpr Signature kGetDemeScalarSig{"get_deme_scalar", kDemeNameParams};
constexpr Signature kGetDemeTensorSig{"get_deme_tensor", kDemeNameParams};
constexpr Signature kGetDemeSlotsSig{"get_deme_custom_slots", kDemeParams};

// The deme is checked before the scalar lookup. An unknown `name` fails in `read_scalar`.
PyResult get_deme_scalar_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::string name, arg(a, 1, extract_str));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  VESSA_ASSIGN(const double value, read_scalar(spatial_deme_ecology(s, deme), name));
  return to_py(value);
}

// Both the deme's ecology and its variant's genetics are handed over, so one name can address
// either kind of tensor.
PyResult get_deme_tensor_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::string name, arg(a, 1, extract_str));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  return tensor_to_array(spatial_deme_ecology(s, deme), spatial_deme_genetics(s, deme), name);
}

// The deme is checked before `.at(deme)`, so the returned dict is built from that deme's own
// slots.
PyResult get_deme_custom_slots_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  const SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  return custom_slots_to_dict(s.ecology_columns.custom_slots.at(deme));
}

constexpr Param kApplyDemeParams[] = {{"deme"}, {"writes"}};
constexpr Signature kApplyDemeSig{"apply_deme", kApplyDemeParams};

// `writes` is converted to name-value pairs. The deme goes unchecked to
// `apply_spatial_deme_scalars`, which receives the raw index.
PyResult apply_deme_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(auto writes, arg(a, 1, extract_f64_dict));
  VESSA_TRY(apply_spatial_deme_scalars(spatial_of(self), deme, writes));
  return none();
}

constexpr Param kSetDemeSlotsParams[] = {{"deme"}, {"source"}};
constexpr Signature kSetDemeSlotsSig{"set_deme_custom_slots", kSetDemeSlotsParams};

// The deme is checked before the dict is converted. The slots are fully converted before the
// assignment, so a bad dict leaves the old slots in place.
PyResult set_deme_custom_slots_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  VESSA_ASSIGN(CustomSlots slots, custom_slots_from_dict(a[1]));
  s.ecology_columns.custom_slots.at(deme) = std::move(slots);
  return none();
}

constexpr Param kDemeRefreshParams[] = {{"deme"}, {"fields"}, {"source"}};
constexpr Signature kRefreshDemeEcologySig{"refresh_deme_ecology", kDemeRefreshParams};
constexpr Signature kRefreshDemeParamsSig{"refresh_deme_parameters", kDemeRefreshParams};

// The bound here is the ecology columns' own deme count, not `check_managed_deme`. For example,
// with n = 3, deme 3 fails through `deme_out_of_range(3, 3)`.
PyResult refresh_deme_ecology_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(std::vector<std::string> fields, arg(a, 1, extract_str_list));
  SpatialSession& s = spatial_of(self);
  const std::uint64_t n = s.ecology_columns.n_demes;
  if (deme >= n) return deme_out_of_range(deme, n);
  // On the live columns; every field is read and checked (the undeclared
  // column rule included) before any is written.
  VESSA_TRY(refresh_named_fields(s.ecology_columns, s.blueprint, deme, fields, a[2], nullptr));
  return none();
}

// Works on copies of the deme's ecology and genetics, and commits them together only after every
// field has been refreshed. A failure leaves the session unchanged.
PyResult refresh_deme_parameters_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(std::vector<std::string> fields, arg(a, 1, extract_str_list));
  SpatialSession& s = spatial_of(self);
  VESSA_TRY(check_managed_deme(s, deme, kDemeOutOfRange));
  EcologyParams deme_ecology = spatial_deme_ecology(s, deme);
  GeneticsTensors candidate = spatial_deme_genetics(s, deme);
  // The single-deme copy is addressed at position 0, not at `deme`.
  VESSA_TRY(refresh_named_fields(deme_ecology, s.blueprint, 0, fields, a[2], &candidate));
  commit_deme_ecology(s, deme, deme_ecology, std::move(candidate));
  return none();
}

// Reuses the population classes' single-values parameter list.
constexpr Signature kMigrationRateSig{"set_migration_rate", pop::kValuesParams};

// The rate array is read in place after the contiguity test. A strided array fails with the
// non-TypeError variant, which the docstring reports as a ValueError.
PyResult set_migration_rate_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array values, arg(a, 0, extract_f64_array_1d));
  if (!values.contiguous()) return not_contiguous_error();
  VESSA_TRY(set_spatial_migration_rate(spatial_of(self), values.f64()));
  return none();
}

// ---------------------------------------------------------------------------
// Deme events, callbacks, reseeding, the journal

constexpr Param kTriggerParams[] = {{"deme"}, {"event"}};
constexpr Signature kTriggerSig{"trigger_deme_event", kTriggerParams};

// The 32-bit stop code is widened to int64 before conversion to Python.
PyResult trigger_deme_event_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t deme, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::uint64_t event, arg(a, 1, extract_u64));
  VESSA_ASSIGN(const std::int32_t code, trigger_spatial_deme_event(spatial_of(self), deme, event));
  return to_py(static_cast<std::int64_t>(code));
}


// Every argument is turned into callable lists before any is installed. The lists then go into the
// session's hook program.
PyResult set_python_callbacks_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::vector<CallableList> lists, callable_lists_from_args(a));
  VESSA_TRY(install_python_callbacks(spatial_of(self).hook_program, std::move(lists)));
  return none();
}

// Also the collector's clear: it leaves the session as this method does.
void clear_spatial_callbacks(SpatialSession& s) { clear_python_callback_slots(s.hook_program); }

// Goes through the same helper the instance's collector uses, so both leave the session alike.
PyResult clear_python_callbacks_body(PyObject* self) {
  clear_spatial_callbacks(spatial_of(self));
  return none();
}


// Only the base seed is passed; `reseed_spatial` rebuilds the per-deme streams from it.
PyResult reseed_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t seed, arg(a, 0, extract_u64));
  reseed_spatial(spatial_of(self), seed);
  return none();
}

PyResult drain_eco_journal_body(PyObject* self) {
  // Taken out first: the rows are handed over even if building the list
  // fails halfway, which only an allocation failure can cause.
  std::vector<SpatialJournalRow> rows = drain_spatial_journal(spatial_of(self));
  // One tuple per row, laid out as deme, tick, param_id, old, new, in the order the drain returned
  // them.
  std::vector<Ref> items;
  items.reserve(rows.size());
  for (const SpatialJournalRow& r : rows) {
    VESSA_ASSIGN(Ref item, make_tuple({to_py(r.deme), to_py(r.row.tick), to_py(r.row.param_id),
                                       to_py(r.row.old_value), to_py(r.row.new_value)}));
    items.push_back(std::move(item));
  }
  return list_from(std::move(items));
}

// ---------------------------------------------------------------------------
// Ecology columns snapshot

Status push_pair(std::vector<Ref>& pairs, const char* name, PyResult array) {
  VESSA_ASSIGN(Ref arr, std::move(array));
  VESSA_ASSIGN(Ref pair, make_tuple({to_py(std::string_view(name)), std::move(arr)}));
  pairs.push_back(std::move(pair));
  return {};
}

// The pairs come in a fixed order: the settable scalars in enum order, then `growth_mode`,
// `equilibrium_declared`, `external_expected_eggs`, then the ecology tensors in enum order.
PyResult ecology_columns_snapshot_body(PyObject* self) {
  const EcologyParams& c = spatial_of(self).ecology_columns;
  std::vector<Ref> pairs;
  // Only a capacity hint matching the 15 pairs the docstring promises. The loops alone decide how
  // many pairs are made.
  pairs.reserve(15);
  for (std::size_t i = 0; i < kNumSettable; ++i) {
    // Each index below `kNumSettable` is turned into a `ScalarField`, and its name and float
    // column are exported.
    const auto f = static_cast<ScalarField>(i);
    VESSA_TRY(push_pair(pairs, name_of(f), f64_array_from(*float_scalar_column(c, f))));
  }
  VESSA_TRY(push_pair(pairs, "growth_mode", i64_array_from(c.growth_mode)));
  // Copied element by element into int64 so it can go through `i64_array_from`.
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
// Method table, in slices by concern: the tick first, then what surrounds it
// (runs and checkpoints, the stacked state), the per-deme access (bank and
// ecology), deme events and hooks, and last the columns' snapshot.

// The tick.
const MethodDecl kTickMethods[] = {
    VESSA_NOARG_METHOD(
        "run_tick", g_cell, Access::Exclusive, run_tick_body,
        "Run one complete spatial tick for all demes.\n\n"
        "Every deme runs its lifecycle (first hooks, reproduction, early hooks,\n"
        "survival, late hooks, aging), consuming its own persistent random stream;\n"
        "then migration moves individuals and stored sperm between demes, consuming\n"
        "the same streams. The tick advances only when every hook let the tick\n"
        "complete: a stop keeps the modifications up to that boundary and freezes the\n"
        "tick. Returns the tick after the call.\n\n"
        "Raises RuntimeError when the session is not Ready (nothing changes); and,\n"
        "leaving the session Failed, when it has no demes, when the demes, streams,\n"
        "ecology columns and stacked state disagree in number, when a deme's\n"
        "lifecycle fails (or the exception a Python callback raised) and when\n"
        "migration fails. Raises OverflowError, with nothing changed, when the tick\n"
        "is already 2**63 - 1."),
};

// Runs, recording and checkpoints.
const MethodDecl kRunMethods[] = {
    VESSA_METHOD(kRunStepsSig, g_cell, Access::Exclusive, run_steps_body,
                 "Advance and retain spatial boundaries entirely inside the session.\n\n"
                 "Runs up to n_ticks ticks; with record_interval > 0 the start boundary and\n"
                 "every completed tick on a multiple of it are recorded into the bound\n"
                 "history. Returns (tick, was_stopped). A pending signal (Ctrl-C) ends\n"
                 "the run at a tick boundary, the session Failed with its completed ticks\n"
                 "kept, and raises the signal's exception."),
    VESSA_NOARG_METHOD("capture_checkpoint", g_cell, Access::Exclusive, capture_checkpoint_body,
                       "Capture one restorable boundary from the owned runtime.\n\n"
                       "Clones the stacked state, every deme's random stream and the ecology\n"
                       "columns; nothing is moved. Returns the tick."),
    VESSA_METHOD(pop::kRestoreCheckpointSig, g_cell, Access::Exclusive,
                 restore_from_checkpoint_body,
                 "Restore the checkpoint recorded at exactly *tick*.\n\n"
                 "The restore is atomic and accepts only a checkpoint captured exactly at the\n"
                 "tick (the newest of several); it returns None with the runtime untouched\n"
                 "when none covers it. A bound history is cut back to the tick, and the\n"
                 "checkpoints captured after the restored one are dropped. The variant bank,\n"
                 "hooks, journal and seed are kept. Returns the restored tick."),
    VESSA_METHOD(pop::kRetainCheckpointsSig, g_cell, Access::Exclusive,
                 retain_checkpoints_from_body,
                 "Drop checkpoints older than *from_tick* (history eviction pair)."),
    VESSA_METHOD(pop::kTruncateCheckpointsSig, g_cell, Access::Exclusive,
                 truncate_checkpoints_body,
                 "Truncate checkpoints newer than *retain_until_tick*."),
    VESSA_NOARG_METHOD("clear_checkpoints", g_cell, Access::Exclusive, clear_checkpoints_body,
                       "Clear all checkpoints (history cleared)."),
    VESSA_METHOD(pop::kBindHistorySig, g_cell, Access::Exclusive, bind_history_body,
                 "Bind the native store owned by the public History adapter.\n\n"
                 "Recordings go into it, and the audit rows of ticks and deme events go to\n"
                 "its per-deme parameter logs."),
    VESSA_METHOD(pop::kRecordHistorySig, g_cell, Access::Exclusive, record_history_body,
                 "Record directly from native stacked state without Python snapshots.\n\n"
                 "A newly stored raw row also captures a checkpoint."),
    VESSA_METHOD(pop::kObserveCurrentSig, g_cell, Access::Shared, observe_current_body,
                 "Project the current engine-owned state without exporting raw arrays.\n\n"
                 "Returns (tick, projection)."),
};

// Stacked state exchange.
const MethodDecl kStateMethods[] = {
    VESSA_METHOD(kSetStateSig, g_cell, Access::Exclusive, set_state_body,
                 "Install a full stacked live state (build/import handoff).\n\n"
                 "Both arrays are checked (shape, layout, finite nonnegative values) before\n"
                 "anything is written; the session becomes Ready with phase cursor 0."),
    VESSA_NOARG_METHOD("state_snapshot", g_cell, Access::Shared, state_snapshot_body,
                       "Snapshot the session-owned state for Python reads.\n\n"
                       "Returns (tick, ind_flat, sperm_flat): fresh 1-D copies of the stacked\n"
                       "counts and sperm storage."),
    VESSA_METHOD(kSnapshotDemeSig, g_cell, Access::Shared,
                 state_snapshot_deme_body,
                 "Copy one deme's state planes without exporting the whole stack.\n\n"
                 "Returns (tick, counts, sperm_storage) of that deme as fresh 1-D arrays."),
    VESSA_METHOD(kCountsSig, g_cell, Access::Shared, counts_body,
                 "Sum one deme's live per-sex counts without exporting state arrays.\n\n"
                 "Returns (total, female, male), each equal bit for bit to NumPy's sum of\n"
                 "the same values."),
    VESSA_NOARG_METHOD("current_tick", g_cell, Access::Shared, current_tick_body,
                       "Read the authoritative shared tick without exporting state arrays."),
};

// The genetics variant bank.
const MethodDecl kBankMethods[] = {
    VESSA_NOARG_METHOD("n_variants", g_cell, Access::Shared, n_variants_body,
                       "Number of genetics variants in the bank (read-only introspection)."),
    VESSA_METHOD(kForkSig, g_cell, Access::Exclusive, fork_variant_body,
                 "Fork the genetics variant of one deme into a private bank entry.\n\n"
                 "A copy of the deme's variant is appended to the bank and the deme points\n"
                 "at it; every call grows the bank by one.\n\n"
                 "## Parameters\n\n"
                 "deme: the deme whose variant is copied.\n\n"
                 "## Returns\n\n"
                 "The new variant id.\n\n"
                 "## Errors\n\n"
                 "ValueError when the deme is out of range."),
    VESSA_METHOD(kTensorWriteSig, g_cell, Access::Exclusive,
                 tensor_write_deme_body,
                 "Commit a validated whole tensor, forking only changed genetic values.\n\n"
                 "A genetics tensor name writes a copy of the deme's variant, any other name\n"
                 "the deme's ecology; the deme then points at the first bank variant equal\n"
                 "to its genetics, which is appended when there is none."),
    VESSA_METHOD(kRefreshVariantSig, g_cell, Access::Exclusive,
                 refresh_variant_tensors_body,
                 "Pull exactly the named genetics tensors for one bank variant.\n\n"
                 "The variant is changed in place, so every deme that points at it sees the\n"
                 "change; every field is read and checked before any is written.\n\n"
                 "## Parameters\n\n"
                 "variant_id: the bank entry; fields: genetics tensor names; source: a\n"
                 "Params object holding them.\n\n"
                 "## Errors\n\n"
                 "ValueError for an out-of-range variant id, a size mismatch or a value that\n"
                 "is not finite and nonnegative; KeyError for a name that is not a genetics\n"
                 "tensor."),
};

// Per-deme ecology access.
const MethodDecl kDemeEcologyMethods[] = {
    VESSA_METHOD(kGetDemeScalarSig, g_cell, Access::Shared,
                 get_deme_scalar_body,
                 "Read one current scalar from the selected deme's native column."),
    VESSA_METHOD(kGetDemeTensorSig, g_cell, Access::Shared,
                 get_deme_tensor_body,
                 "Read a detached ecology or genetics tensor for one deme."),
    VESSA_METHOD(kGetDemeSlotsSig, g_cell, Access::Shared,
                 get_deme_custom_slots_body, "Read detached custom values for a managed deme."),
    VESSA_METHOD(kApplyDemeSig, g_cell, Access::Exclusive, apply_deme_body,
                 "Validate one deme's scalar candidates before replacing its column."),
    VESSA_METHOD(kSetDemeSlotsSig, g_cell, Access::Exclusive,
                 set_deme_custom_slots_body,
                 "Validate custom values before replacing the selected deme candidate."),
    VESSA_METHOD(kRefreshDemeEcologySig, g_cell, Access::Exclusive,
                 refresh_deme_ecology_body,
                 "Pull exactly the named ecology fields for one deme.\n\n"
                 "## Parameters\n\n"
                 "deme: a deme of the ecology columns; fields: ecology scalar and tensor\n"
                 "names and custom_slots; source: a Params object holding them (one deme's\n"
                 "values per tensor).\n\n"
                 "## Errors\n\n"
                 "ValueError for a deme beyond the ecology columns, a bad value or length,\n"
                 "and for one deme of an undeclared optional column while several demes\n"
                 "exist; KeyError for a genetics or unknown name."),
    VESSA_METHOD(kRefreshDemeParamsSig, g_cell, Access::Exclusive,
                 refresh_deme_parameters_body,
                 "Validate and atomically merge an explicit compiled deme update.\n\n"
                 "Ecology fields go to the deme, genetics fields to a copy of its variant,\n"
                 "which is then placed in the bank by match-or-append."),
    VESSA_METHOD(kMigrationRateSig, g_cell, Access::Exclusive,
                 set_migration_rate_body,
                 "Replace the live migration-rate column used by the migration stage.\n\n"
                 "## Parameters\n\n"
                 "values: the flat (n_demes * 2 * n_ages) column, row-major by deme, sex and\n"
                 "age, as a contiguous 1-D float64 array.\n\n"
                 "## Errors\n\n"
                 "ValueError when the length does not match or the array is not contiguous;\n"
                 "the column is then untouched."),
};

// Deme events, hooks, callbacks, reseeding, the journal.
const MethodDecl kEventMethods[] = {
    VESSA_METHOD(kTriggerSig, g_cell, Access::Exclusive,
                 trigger_deme_event_body,
                 "Execute one explicit event against a managed deme's native state.\n\n"
                 "Returns the stop code; the tick and the phase cursor are not changed."),
    VESSA_NOARG_METHOD("stop", g_cell, Access::Exclusive, stop_body,
                       "Mark an explicit user finish without discarding state or history."),
    VESSA_NOARG_METHOD("execution_state", g_cell, Access::Shared, execution_state_body,
                       "Read native execution state and its within-tick phase cursor."),
    VESSA_METHOD(pop::kSetProgramSig, g_cell, Access::Exclusive,
                 set_hook_program_body,
                 "Replace the declarative CSR hook program used by deme ticks.\n\n"
                 "Python callbacks registered before are dropped with the old program."),
    VESSA_NOARG_METHOD("clear_hook_program", g_cell, Access::Exclusive, clear_hook_program_body,
                       "Clear all declarative hooks."),
    VESSA_METHOD(pop::kCallbacksSig, g_cell, Access::Exclusive,
                 set_python_callbacks_body,
                 "Register Python callables interleaved with the CSR hooks at the\n"
                 "deme-tick event boundaries.\n\n"
                 "While any callable is registered, run_tick runs the demes one after the\n"
                 "other in deme order on the calling thread."),
    VESSA_NOARG_METHOD("clear_python_callbacks", g_cell, Access::Exclusive,
                       clear_python_callbacks_body, "Clear all Python callbacks."),
    VESSA_METHOD(pop::kReseedSig, g_cell, Access::Exclusive, reseed_body,
                 "Reseed every per-deme RNG stream from the new base seed."),
    VESSA_NOARG_METHOD("drain_eco_journal", g_cell, Access::Exclusive, drain_eco_journal_body,
                       "Drain the accumulated per-deme set_param audit journal.\n\n"
                       "Returns and clears every (deme, tick, param_id, old, new) transition\n"
                       "in commit order."),
};

// Ecology columns snapshot.
const MethodDecl kSnapshotMethods[] = {
    VESSA_NOARG_METHOD("ecology_columns_snapshot", g_cell, Access::Shared,
                       ecology_columns_snapshot_body,
                       "Export the current ecology columns for Python-side rollback.\n\n"
                       "Returns 15 (name, array) pairs in a fixed order; dict() of the result\n"
                       "is a valid ecology_columns argument for the same blueprint."),
};

// The class record: its Python name, the `__new__` signature, and the class docstring. It also
// holds the constructor entry, which binds `kNewSig` to `new_body` through `g_cell`, and the
// collector, which clears the Python callbacks through `clear_spatial_callbacks`.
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
    &ctor_entry<kNewSig, g_cell, new_body>,
    nullptr,
    &session_collector<SpatialSession, clear_spatial_callbacks>,
};

}  // namespace

// Obtains the type through `g_cell` from `kClass` and the seven method slices, passed in the order
// they are declared above.
Result<PyTypeObject*> spatial_session_type() {
  return get_type(g_cell, kClass,
                  {kTickMethods, kRunMethods, kStateMethods, kBankMethods, kDemeEcologyMethods,
                   kEventMethods, kSnapshotMethods});
}

}  // namespace vessa::py

// Bodies of the Python methods both population session classes share; each
// hands over to the record's operations in sessions/population.h and
// sessions/population_run.h, or to the parameter model.
#include "sessions/population_py.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arrays_py.h"
#include "binding/buffer_reader_py.h"
#include "binding/classes_py.h"
#include "common/format.h"
#include "hooks/callbacks_py.h"
#include "hooks/hook_program_py.h"
#include "model/custom_slots_py.h"
#include "model/blueprint_py.h"
#include "model/ecology_dict_py.h"
#include "model/ecology_py.h"
#include "output/history_py.h"
#include "output/observation.h"
#include "sessions/age_structured.h"
#include "sessions/discrete_generation.h"
#include "sessions/population.h"
#include "sessions/population_run.h"

namespace vessa::py::population {

// Builds the Python tuple (total, female, male) in the order session_counts fills it. A failed
// conversion is passed on as the tuple's error.
PyResult sex_totals_tuple(const SexTotals& t) {
  return make_tuple({to_py(t.total), to_py(t.female), to_py(t.male)});
}

// Fills the caller's ContractImports in place, stopping at the first failed import, so later
// members stay as they were. Ecology and genetics are both read from the same params object,
// ecology first.
[[gnu::noinline]] Status import_contracts(ContractImports& out, PyObject* blueprint,
                                          PyObject* params) {
  VESSA_ASSIGN(out.blueprint, import_blueprint(blueprint));
  VESSA_ASSIGN(out.ecology, import_ecology_params(params));
  VESSA_ASSIGN(out.genetics, import_genetics_tensors(params));
  return {};
}

namespace {

// The unused null pointer only selects the overload for the record type. build_session passes one
// of type S*, so one template serves both records.
Result<AgeStructuredSession> make_record(ContractImports&& in, std::uint64_t seed,
                                         AgeStructuredSession*) {
  return make_age_structured_session(std::move(in.blueprint), std::move(in.ecology),
                                     std::move(in.genetics), seed);
}

Result<DiscreteGenerationSession> make_record(ContractImports&& in, std::uint64_t seed,
                                              DiscreteGenerationSession*) {
  return make_discrete_generation_session(std::move(in.blueprint), std::move(in.ecology),
                                          std::move(in.genetics), seed);
}

// Kept out of line: the imports below may run Python code that builds
// another session, so the caller's frame stays small.
template <class S>
[[gnu::noinline]] PyResult build_session(PyTypeObject* type, ContractImports&& in,
                                         std::uint64_t seed) {
  // A refused record returns its error before any Python instance exists. Only a fully built
  // record is moved into the new instance.
  VESSA_ASSIGN(S session, make_record(std::move(in), seed, static_cast<S*>(nullptr)));
  return create_instance(type, std::move(session));
}

}  // namespace

// Arguments are the blueprint, the params object and an optional seed. The seed is read first, so
// a bad seed fails before any import can run Python code. The imports live on the heap and
// build_session is out of line, which keeps this frame small while they run.
template <class S>
PyResult new_body(PyTypeObject* type, Args& a) {
  VESSA_ASSIGN(const std::uint64_t seed, arg_or<std::uint64_t>(a, 2, extract_u64));
  auto imports = std::make_unique<ContractImports>();
  VESSA_TRY(import_contracts(*imports, a[0], a[1]));
  return build_session<S>(type, std::move(*imports), seed);
}

namespace {

// One Python int per stream word, in the order words() yields them. restore_state_body takes this
// list back and needs exactly four words.
PyResult rng_words_list(const RngStream& rng) {
  std::vector<Ref> words;
  for (std::uint64_t w : rng.words()) {
    VESSA_ASSIGN(Ref item, to_py(w));
    words.push_back(std::move(item));
  }
  return list_from(std::move(words));
}

// The state arrays of set_state: their lengths are checked before their
// values (`check_state_lengths`).
auto state_values(std::uint64_t limit) { return bounded_f64_values(limit, nullptr); }

// A checkpoint array: contiguous with a data buffer.
Status check_checkpoint_array(const Array& array) {
  // Refused unless the array is contiguous and has a data buffer. restore_state_body then reads
  // the array by its size and gather.
  if (!array.contiguous() || array.data == nullptr) return not_contiguous_error();
  return {};
}

// The exported rows as a new C-ordered (rows, width) array that takes the
// vector over; (0, 0) when nothing was recorded.
PyResult history_array(RowBlock&& block) {
  // With no rows the column count is ignored and a (0, 0) array is made. The data pointer is
  // filled but has nothing to write.
  if (block.rows == 0) {
    double* data = nullptr;
    return new_f64_array({0, 0}, &data);
  }
  // Otherwise the row-major values vector becomes the array's storage, with shape rows by cols.
  const std::array<std::size_t, 2> shape{block.rows, block.cols};
  return vector_to_array(std::move(block.values), shape);
}

}  // namespace

// ---------------------------------------------------------------------------
// Execution state, events, counts

template <class S>
PyResult execution_state_body(PyObject* self) {
  // Returns (state name, phase cursor). The cursor is 0 whenever the session is Ready after a
  // completed call.
  const S& s = session_of<S>(self);
  return make_tuple({to_py(std::string_view(execution_state_name(s.execution_state))),
                     to_py(s.phase_cursor)});
}

template <class S>
PyResult stop_body(PyObject* self) {
  // Only the execution state changes; the tick, phase cursor and counts stay as they are.
  session_of<S>(self).execution_state = ExecutionState::Stopped;
  return none();
}

template <class S>
PyResult current_tick_body(PyObject* self) {
  return to_py(session_of<S>(self).state_tick);
}

template <class S>
PyResult trigger_event_body(PyObject* self, Args& a) {
  // The event number goes unchecked to trigger_session_event, which refuses anything above 3 and
  // changes nothing. deme_id is optional and is only the deme number the hook interpreter sees.
  // The int32 stop code is returned widened to a Python int.
  VESSA_ASSIGN(const std::uint64_t event, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::int64_t deme_id, arg_or<std::int64_t>(a, 1, extract_i64));
  VESSA_ASSIGN(const std::int32_t code, trigger_session_event(session_of<S>(self), event, deme_id));
  return to_py(static_cast<std::int64_t>(code));
}

template <class S>
PyResult counts_body(PyObject* self) {
  return sex_totals_tuple(session_counts(session_of<S>(self)));
}

// ---------------------------------------------------------------------------
// State exchange

template <class S>
PyResult set_state_body(PyObject* self, Args& a) {
  // Arguments are the counts, then the sperm only for a record with sperm storage, then the tick.
  // Each sequence is read only up to the live slice's length, but its own full length is kept.
  S& s = session_of<S>(self);
  std::size_t i = 0;
  VESSA_ASSIGN(SequencePrefix ind, arg(a, i++, state_values(s.individual_count.size())));
  // Stays default-built in a model without sperm storage, whose sperm slice is empty.
  SequencePrefix sperm;
  if constexpr (kHasSperm<S>) {
    VESSA_ASSIGN(sperm, arg(a, i++, state_values(sperm_slice(s).size())));
  }
  VESSA_ASSIGN(const std::int64_t tick, arg(a, i, extract_i64));
  // This check uses the sequences' own lengths, so an over-long sequence is refused even though
  // only its first values were kept. install_state repeats the check against the kept sizes. For
  // example, 10 values given for a live count slice of 8 gives "ind_flat must contain 8 values,
  // got 10".
  VESSA_TRY(check_state_lengths(s, ind.length, sperm.length));
  VESSA_TRY(install_state(s, std::move(ind.values), std::move(sperm.values), tick));
  return none();
}

template <class S>
PyResult state_snapshot_body(PyObject* self) {
  const S& s = session_of<S>(self);
  // Returns (tick, counts) and also the sperm as a third item only when the record stores sperm.
  // The arrays are built from the live buffers.
  if constexpr (kHasSperm<S>) {
    return make_tuple({to_py(s.state_tick), f64_array_from(s.individual_count),
                       f64_array_from(sperm_slice(s))});
  } else {
    return make_tuple({to_py(s.state_tick), f64_array_from(s.individual_count)});
  }
}

template <class S>
PyResult snapshot_state_body(PyObject* self) {
  // Returns (tick, counts, [sperm], rng words, ecology dict), in the same order restore_state_body
  // reads its arguments, so a snapshot can be handed back to it.
  const S& s = session_of<S>(self);
  VESSA_ASSIGN(Ref ind, f64_array_from(s.individual_count));
  std::optional<Ref> sperm;
  if constexpr (kHasSperm<S>) {
    // Filled only in the sperm branch, and dereferenced only in the matching branch below.
    VESSA_ASSIGN(sperm, f64_array_from(sperm_slice(s)));
  }
  VESSA_ASSIGN(Ref words, rng_words_list(s.rng));
  VESSA_ASSIGN(Ref ecology, export_ecology_dict(s.ecology_params));
  if constexpr (kHasSperm<S>) {
    return make_tuple({to_py(s.state_tick), std::move(ind), std::move(*sperm), std::move(words),
                       std::move(ecology)});
  } else {
    return make_tuple({to_py(s.state_tick), std::move(ind), std::move(words), std::move(ecology)});
  }
}

template <class S>
PyResult restore_state_body(PyObject* self, Args& a) {
  // The arguments are parsed in order: tick, the 1-D counts array, the sperm array (sperm models
  // only), the word list and the raw ecology object. The ecology object is parsed only after every
  // other check.
  std::size_t i = 0;
  VESSA_ASSIGN(const std::int64_t tick, arg(a, i++, extract_i64));
  VESSA_ASSIGN(Array ind_array, arg(a, i++, f64_array(1)));
  std::optional<Array> sperm_array;
  if constexpr (kHasSperm<S>) {
    VESSA_ASSIGN(sperm_array, arg(a, i++, f64_array(1)));
  }
  VESSA_ASSIGN(std::vector<std::uint64_t> words, arg(a, i++, extract_u64_list));
  PyObject* ecology = a[i];
  S& s = session_of<S>(self);

  // Each check comes before any write, so a refused restore leaves the session unchanged. The
  // order is word count, contiguity, sizes, copies, values, ecology import, then commit.
  VESSA_TRY(check_restore_words(words.size()));
  VESSA_TRY(check_checkpoint_array(ind_array));
  if (sperm_array) VESSA_TRY(check_checkpoint_array(*sperm_array));
  // The sizes before the copies: an array of the wrong size is not copied.
  VESSA_TRY(check_restore_sizes(s, ind_array.size, sperm_array ? sperm_array->size : 0));
  // Copied out now, so that Python code run by the ecology import cannot
  // change what was checked.
  const std::vector<double> ind = ind_array.gather<double>();
  const std::vector<double> sperm =
      sperm_array ? sperm_array->gather<double>() : std::vector<double>{};
  // The values gate runs on the copies, the same data commit_restored_state installs.
  VESSA_TRY(check_restore_arrays(s, ind, sperm, tick));
  // All-or-nothing on its own: the ecology is replaced only when all 15 keys
  // were read and passed their gates.
  VESSA_TRY(import_ecology_dict(s.ecology_params, s.blueprint.n_ages, ecology));
  // All four words exist here, because check_restore_words refused any other count. The stream is
  // rebuilt from them.
  commit_restored_state(s, ind, sperm, tick, {words[0], words[1], words[2], words[3]});
  return to_py(tick);
}

// ---------------------------------------------------------------------------
// Parameter access

template <class S>
PyResult refresh_params_body(PyObject* self, Args& a) {
  // Re-reads the named fields from the source object into deme 0's parameters. The genetics
  // pointer lets genetics member names be refreshed too.
  VESSA_ASSIGN(std::vector<std::string> fields, arg(a, 0, extract_str_list));
  PyObject* source = a[1];
  S& s = session_of<S>(self);
  VESSA_TRY(refresh_named_fields(s.ecology_params, s.blueprint, 0, fields, source, &s.genetics));
  return none();
}

template <class S>
PyResult apply_body(PyObject* self, Args& a) {
  // A dict of name to float is converted fully before apply_scalar_writes touches the ecology
  // parameters.
  VESSA_ASSIGN(auto writes, arg(a, 0, extract_f64_dict));
  VESSA_TRY(apply_scalar_writes(session_of<S>(self).ecology_params, writes));
  return none();
}

template <class S>
PyResult tensor_write_body(PyObject* self, Args& a) {
  // The capacity bounds how many values are kept from the caller's sequence. The sequence's own
  // length is passed along, so write_session_tensor can refuse an over-long one.
  VESSA_ASSIGN(const std::string field, arg(a, 0, extract_str));
  S& s = session_of<S>(self);
  VESSA_ASSIGN(SequencePrefix values,
               arg(a, 1, tensor_write_values(field, session_tensor_capacity(s, field))));
  VESSA_TRY(write_session_tensor(s, field, std::move(values.values), values.length));
  return none();
}

template <class S>
PyResult set_custom_slots_body(PyObject* self, Args& a) {
  // The dict is converted before the write, so a failed conversion leaves deme 0's slots
  // unchanged.
  PyObject* values = a[0];
  S& s = session_of<S>(self);
  VESSA_ASSIGN(CustomSlots slots, custom_slots_from_dict(values));
  s.ecology_params.custom_slots.at(0) = std::move(slots);
  return none();
}

template <class S>
PyResult get_custom_slots_body(PyObject* self) {
  return custom_slots_to_dict(session_of<S>(self).ecology_params.custom_slots.at(0));
}

template <class S>
PyResult get_scalar_body(PyObject* self, Args& a) {
  // The name is resolved against the ecology scalars only; read_scalar reports an unknown name.
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  VESSA_ASSIGN(const double value, read_scalar(session_of<S>(self).ecology_params, name));
  return to_py(value);
}

template <class S>
PyResult get_tensor_body(PyObject* self, Args& a) {
  // The genetics is passed so that genetics member names resolve as well as ecology tensors.
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  const S& s = session_of<S>(self);
  return tensor_to_array(s.ecology_params, s.genetics, name);
}

// ---------------------------------------------------------------------------
// Hook program, switches, stream, journal

template <class S>
PyResult set_hook_program_body(PyObject* self, Args& a) {
  // Imported before anything changes: on failure the old program and its queued candidates stay.
  // On success the queue is dropped with the old program.
  PyObject* program = a[0];
  S& s = session_of<S>(self);
  VESSA_ASSIGN(HookProgram imported, import_hook_program(program));
  install_session_hook_program(s, std::move(imported));
  return none();
}

template <class S>
PyResult clear_hook_program_body(PyObject* self) {
  install_session_hook_program(session_of<S>(self), empty_hook_program());
  return none();
}

template <class S>
PyResult set_python_callbacks_body(PyObject* self, Args& a) {
  // Installs into the current program and leaves the callback queue alone, unlike
  // set_hook_program.
  VESSA_ASSIGN(std::vector<CallableList> lists, callable_lists_from_args(a));
  VESSA_TRY(install_python_callbacks(session_of<S>(self).hook_program, std::move(lists)));
  return none();
}

template <class S>
PyResult clear_python_callbacks_body(PyObject* self) {
  clear_session_callbacks(session_of<S>(self));
  return none();
}

template <class S>
PyResult set_execution_flags_body(PyObject* self, Args& a) {
  // The four positional arguments are three booleans and an integer speed mode. They change only
  // the session's own blueprint copy, and apply_execution_flags may refuse them.
  ExecutionFlags flags;
  VESSA_ASSIGN(flags.stochastic, arg(a, 0, extract_bool));
  VESSA_ASSIGN(flags.continuous_sampling, arg(a, 1, extract_bool));
  VESSA_ASSIGN(flags.fixed_egg_count, arg(a, 2, extract_bool));
  VESSA_ASSIGN(flags.extreme_speed_mode, arg(a, 3, extract_i64));
  VESSA_TRY(apply_execution_flags(session_of<S>(self).blueprint, flags));
  return none();
}

template <class S>
PyResult reseed_body(PyObject* self, Args& a) {
  // Replaces the stream with the stream of this seed. The counts, tick and execution state stay.
  VESSA_ASSIGN(const std::uint64_t seed, arg(a, 0, extract_u64));
  reseed_session(session_of<S>(self), seed);
  return none();
}

template <class S>
PyResult drain_eco_journal_body(PyObject* self) {
  // Taken out first: the rows are handed over even if building the list
  // fails halfway, which only an allocation failure can cause.
  std::vector<EcoJournalRow> rows = drain_session_journal(session_of<S>(self));
  // Each row becomes (tick, param_id, old_value, new_value), in the journal's commit order.
  std::vector<Ref> items;
  items.reserve(rows.size());
  for (const EcoJournalRow& r : rows) {
    VESSA_ASSIGN(Ref item, make_tuple({to_py(r.tick), to_py(r.param_id), to_py(r.old_value),
                                       to_py(r.new_value)}));
    items.push_back(std::move(item));
  }
  return list_from(std::move(items));
}

// ---------------------------------------------------------------------------
// run

template <class S>
PyResult run_body(PyObject* self, Args& a) {
  // Arguments are the tick count, the record interval, the Wright–Fisher switch (only for a record
  // without sperm storage), an optional 4-D mask and an optional checkpoint interval.
  RunPlan plan;
  std::size_t i = 0;
  VESSA_ASSIGN(plan.n_ticks, arg(a, i++, extract_i64));
  VESSA_ASSIGN(plan.record_interval, arg(a, i++, extract_i64));
  if constexpr (!kHasSperm<S>) {
    VESSA_ASSIGN(plan.wright_fisher, arg(a, i++, extract_bool));
  }
  VESSA_ASSIGN(std::optional<Array> mask, arg_optional<Array>(a, i++, f64_array(4)));
  VESSA_ASSIGN(plan.checkpoint_every, arg_or<std::int64_t>(a, i, extract_i64));
  S& s = session_of<S>(self);

  // A mask is only looked at here. A non-contiguous one becomes a flag that makes the run fail,
  // and a contiguous one is copied only when no history store is bound.
  if (mask) {
    if (!mask->contiguous()) {
      // Refused once the session is Running, so the run ends Failed.
      plan.mask_not_contiguous = true;
    } else if (!s.history) {
      // A bound store ignores the mask; otherwise it is copied in row-major
      // order of its four dimensions (a Fortran-ordered array by index).
      plan.mask = mask->gather<double>();
    }
    mask.reset();  // the array is not needed any more
  }

  // A long run can be interrupted (Ctrl-C): it then ends Failed at a tick
  // boundary and the signal's exception is raised. The poll releases the
  // loop's own drops between ticks.
  Result<RunResult> ran = [&] {
    // The loop scope lasts for the whole run, and run_session polls for interrupts through it. The
    // result is moved out only after the scope has closed.
    const LoopScope loop;
    plan.interrupted = loop.interrupt_poll();
    return run_session(s, plan);
  }();
  VESSA_ASSIGN(RunResult result, std::move(ran));
  // The recorded rows become a (rows, width) array, or (0, 0) when none were recorded.
  VESSA_ASSIGN(Ref history, history_array(std::move(result.history)));
  // Returns (final tick, history array, stopped flag).
  return make_tuple({to_py(result.final_tick), std::move(history), to_py_bool(result.stopped)});
}

// ---------------------------------------------------------------------------
// Checkpoints and the history binding

template <class S>
PyResult restore_from_checkpoint_body(PyObject* self, Args& a) {
  // Returns None when prepare_session_restore yields nothing. Otherwise it returns (tick, ecology
  // dict) of the checkpoint that was restored.
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 0, extract_i64));
  S& s = session_of<S>(self);
  // Everything that can fail, the result included, comes before the first
  // write: a refused restore leaves the session and its bound store as they
  // were.
  VESSA_ASSIGN(std::optional<PreparedRestore> prepared, prepare_session_restore(s, tick));
  if (!prepared) return none();
  // The Python result is built before the commit, so an allocation failure here leaves the session
  // as it was.
  VESSA_ASSIGN(Ref ecology, export_ecology_dict(prepared->ecology));
  VESSA_ASSIGN(Ref result, make_tuple({to_py(prepared->tick), std::move(ecology)}));
  VESSA_TRY(commit_session_restore(s, std::move(*prepared)));
  return result;
}

template <class S>
PyResult observe_current_body(PyObject* self, Args& a) {
  // Arguments are a 1-D mask, the selected indices and two switches. A non-contiguous mask is a
  // TypeError, raised before anything is projected.
  VESSA_ASSIGN(Array mask, arg(a, 0, f64_array(1)));
  VESSA_ASSIGN(std::vector<std::uint64_t> selected, arg(a, 1, extract_u64_list));
  VESSA_ASSIGN(const bool collapse_age, arg(a, 2, extract_bool));
  VESSA_ASSIGN(const bool aggregate, arg(a, 3, extract_bool));
  if (!mask.contiguous()) return not_contiguous_type_error();
  const S& s = session_of<S>(self);
  // There is one deme; sexes, ages and z-types come from the blueprint, matching the index layout
  // of individual_count.
  const PopulationDims dims{1, dim_count(s.blueprint.n_sexes), dim_count(s.blueprint.n_ages),
                            dim_count(s.blueprint.n_ztypes)};
  // The mask is read in place: nothing runs Python code before the
  // projection has finished with it.
  VESSA_ASSIGN(std::vector<double> observation,
               project_state(s.individual_count, mask.f64(), dims, selected, collapse_age,
                             aggregate));
  // The tick is read after the projection and before the array is built.
  const std::int64_t tick = s.state_tick;
  VESSA_ASSIGN(Ref array, vector_to_array(std::move(observation)));
  return make_tuple({to_py(tick), std::move(array)});
}

template <class S>
PyResult bind_history_body(PyObject* self, Args& a) {
  // history_store_of refuses an object that is not a history store before the binding changes.
  VESSA_ASSIGN(std::shared_ptr<HistoryStore> store, arg(a, 0, history_store_of));
  bind_session_history(session_of<S>(self), std::move(store));
  return none();
}

template <class S>
PyResult record_history_body(PyObject* self, Args& a) {
  // The flag is passed unchanged to record_session_history; any refusal comes back as this
  // method's error.
  VESSA_ASSIGN(const bool continuation, arg(a, 0, extract_bool));
  VESSA_TRY(record_session_history(session_of<S>(self), continuation));
  return none();
}

template <class S>
PyResult clear_checkpoints_body(PyObject* self) {
  clear_session_checkpoints(session_of<S>(self));
  return none();
}

template <class S>
PyResult retain_checkpoints_from_body(PyObject* self, Args& a) {
  // The tick is handed straight to the checkpoint list; which checkpoints stay is decided there.
  VESSA_ASSIGN(const std::int64_t from_tick, arg(a, 0, extract_i64));
  retain_session_checkpoints_from(session_of<S>(self), from_tick);
  return none();
}

template <class S>
PyResult truncate_checkpoints_body(PyObject* self, Args& a) {
  // The tick is handed straight to the checkpoint list; which checkpoints are dropped is decided
  // there.
  VESSA_ASSIGN(const std::int64_t retain_until_tick, arg(a, 0, extract_i64));
  truncate_session_checkpoints(session_of<S>(self), retain_until_tick);
  return none();
}

// ---------------------------------------------------------------------------
// The two records

#define VESSA_POPULATION_BODIES(S)                                      \
  template PyResult new_body<S>(PyTypeObject*, Args&);                  \
  template PyResult execution_state_body<S>(PyObject*);                 \
  template PyResult stop_body<S>(PyObject*);                            \
  template PyResult current_tick_body<S>(PyObject*);                    \
  template PyResult trigger_event_body<S>(PyObject*, Args&);            \
  template PyResult counts_body<S>(PyObject*);                          \
  template PyResult set_state_body<S>(PyObject*, Args&);                \
  template PyResult state_snapshot_body<S>(PyObject*);                  \
  template PyResult snapshot_state_body<S>(PyObject*);                  \
  template PyResult restore_state_body<S>(PyObject*, Args&);            \
  template PyResult refresh_params_body<S>(PyObject*, Args&);           \
  template PyResult apply_body<S>(PyObject*, Args&);                    \
  template PyResult tensor_write_body<S>(PyObject*, Args&);             \
  template PyResult set_custom_slots_body<S>(PyObject*, Args&);         \
  template PyResult get_custom_slots_body<S>(PyObject*);                \
  template PyResult get_scalar_body<S>(PyObject*, Args&);               \
  template PyResult get_tensor_body<S>(PyObject*, Args&);               \
  template PyResult set_hook_program_body<S>(PyObject*, Args&);         \
  template PyResult clear_hook_program_body<S>(PyObject*);              \
  template PyResult set_python_callbacks_body<S>(PyObject*, Args&);     \
  template PyResult clear_python_callbacks_body<S>(PyObject*);          \
  template PyResult set_execution_flags_body<S>(PyObject*, Args&);      \
  template PyResult reseed_body<S>(PyObject*, Args&);                   \
  template PyResult drain_eco_journal_body<S>(PyObject*);               \
  template PyResult run_body<S>(PyObject*, Args&);                      \
  template PyResult restore_from_checkpoint_body<S>(PyObject*, Args&);  \
  template PyResult observe_current_body<S>(PyObject*, Args&);          \
  template PyResult bind_history_body<S>(PyObject*, Args&);             \
  template PyResult record_history_body<S>(PyObject*, Args&);           \
  template PyResult clear_checkpoints_body<S>(PyObject*);               \
  template PyResult retain_checkpoints_from_body<S>(PyObject*, Args&);  \
  template PyResult truncate_checkpoints_body<S>(PyObject*, Args&);

// The bodies are templates defined in this file, so each one used by either class must appear in
// the macro. A body left out has no instantiation and fails at link time.
VESSA_POPULATION_BODIES(AgeStructuredSession)
VESSA_POPULATION_BODIES(DiscreteGenerationSession)
#undef VESSA_POPULATION_BODIES

}  // namespace vessa::py::population

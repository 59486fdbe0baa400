// The Python class EngineSession: the age-structured population session.
//
// Each method is a thin entry over one operation of the AgeStructuredSession
// record (sessions/age_structured.h) or of the parameter model. The frame
// binds the arguments, takes the instance (shared for readers, exclusive for
// everything that changes the session), and only then are the arguments
// converted, in declaration order.
#include <array>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include "hooks/callbacks_py.h"
#include "hooks/hook_program_py.h"
#include "model/blueprint_py.h"
#include "model/custom_slots_py.h"
#include "model/ecology_py.h"
#include "python/registry.h"
#include "sessions/age_structured.h"
#include "sessions/age_structured_run_py.h"
#include "sessions/ecology_snapshot_py.h"

namespace vessa::py {

TypeCell g_engine_cell;

namespace {

PyResult sex_totals_tuple(const SexTotals& t) {
  return make_tuple({to_py(t.total), to_py(t.female), to_py(t.male)});
}

// ---------------------------------------------------------------------------
// Execution state

PyResult execution_state_body(PyObject* self) {
  const AgeStructuredSession& s = session_of(self);
  return make_tuple({to_py(std::string_view(execution_state_name(s.execution_state))),
                     to_py(s.phase_cursor)});
}

PyResult stop_body(PyObject* self) {
  session_of(self).execution_state = ExecutionState::Stopped;
  return none();
}

PyResult current_tick_body(PyObject* self) { return to_py(session_of(self).state_tick); }

// ---------------------------------------------------------------------------
// Ticks, stages, explicit events

constexpr Param kTickParams[] = {{"deme_id"}};
constexpr Signature kTickSig{"EngineSession.tick()", kTickParams};

PyResult tick_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t deme_id, arg(a, 0, extract_i64));
  AgeStructuredSession& s = session_of(self);
  VESSA_TRY(ready_guard(s));
  VESSA_ASSIGN(const std::int32_t code, tick_session(s, deme_id));
  return to_py(static_cast<std::int64_t>(code));
}

PyResult reproduction_body(PyObject* self) {
  VESSA_TRY(reproduction_session(session_of(self)));
  return none();
}

PyResult survival_body(PyObject* self) {
  VESSA_TRY(survival_session(session_of(self)));
  return none();
}

PyResult aging_body(PyObject* self) {
  aging_session(session_of(self));
  return none();
}

constexpr Param kTriggerParams[] = {{"event"}, {"deme_id", "0"}};
constexpr Signature kTriggerSig{"EngineSession.trigger_event()", kTriggerParams};

PyResult trigger_event_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t event, arg(a, 0, extract_u64));
  VESSA_ASSIGN(const std::int64_t deme_id, arg_or<std::int64_t>(a, 1, extract_i64, 0));
  AgeStructuredSession& s = session_of(self);
  if (event > 3) return Error::value("unknown hook event");
  VESSA_ASSIGN(const std::int32_t code, trigger_session_event(s, event, deme_id));
  return to_py(static_cast<std::int64_t>(code));
}

PyResult counts_body(PyObject* self) { return sex_totals_tuple(session_counts(session_of(self))); }

PyResult adult_counts_body(PyObject* self) {
  return sex_totals_tuple(session_adult_counts(session_of(self)));
}

// ---------------------------------------------------------------------------
// State exchange

constexpr Param kSetStateParams[] = {{"ind_flat"}, {"sperm_flat"}, {"tick"}};
constexpr Signature kSetStateSig{"EngineSession.set_state()", kSetStateParams};

PyResult set_state_body(PyObject* self, Args& a) {
  AgeStructuredSession& s = session_of(self);
  // Sequences longer than the state are read no further than one value past
  // it: their length is refused without holding them whole.
  VESSA_ASSIGN(SequencePrefix ind, arg(a, 0, f64_sequence_prefix(s.individual_count.size())));
  VESSA_ASSIGN(SequencePrefix sperm, arg(a, 1, f64_sequence_prefix(s.sperm_storage.size())));
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 2, extract_i64));
  VESSA_TRY(check_state_lengths(s, ind.length, sperm.length));
  VESSA_TRY(install_state(s, std::move(ind.values), std::move(sperm.values), tick));
  return none();
}

PyResult state_snapshot_body(PyObject* self) {
  const AgeStructuredSession& s = session_of(self);
  return make_tuple({to_py(s.state_tick), f64_array_from(s.individual_count),
                     f64_array_from(s.sperm_storage)});
}

PyResult rng_words_list(const RngStream& rng) {
  std::vector<Ref> words;
  for (std::uint64_t w : rng.words()) {
    VESSA_ASSIGN(Ref item, to_py(w));
    words.push_back(std::move(item));
  }
  return list_from(std::move(words));
}

PyResult snapshot_state_body(PyObject* self) {
  const AgeStructuredSession& s = session_of(self);
  VESSA_ASSIGN(Ref ind, f64_array_from(s.individual_count));
  VESSA_ASSIGN(Ref sperm, f64_array_from(s.sperm_storage));
  VESSA_ASSIGN(Ref words, rng_words_list(s.rng));
  VESSA_ASSIGN(Ref ecology, export_ecology_dict(s.ecology_params));
  return make_tuple({to_py(s.state_tick), std::move(ind), std::move(sperm), std::move(words),
                     std::move(ecology)});
}

constexpr Param kRestoreStateParams[] = {
    {"tick"}, {"ind_flat"}, {"sperm_flat"}, {"rng_words"}, {"ecology"}};
constexpr Signature kRestoreStateSig{"EngineSession.restore_state()", kRestoreStateParams};

// A checkpoint array: contiguous with a data buffer, copied out now so that
// Python code run by the ecology import cannot change what was checked.
Result<std::vector<double>> checkpoint_array_values(const Array& array) {
  if (!array.contiguous() || array.data == nullptr) return not_contiguous_error();
  return array.gather<double>();
}

PyResult restore_state_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 0, extract_i64));
  VESSA_ASSIGN(Array ind_array, arg(a, 1, f64_array(1)));
  VESSA_ASSIGN(Array sperm_array, arg(a, 2, f64_array(1)));
  VESSA_ASSIGN(std::vector<std::uint64_t> words, arg(a, 3, extract_u64_list));
  PyObject* ecology = a[4];
  AgeStructuredSession& s = session_of(self);

  VESSA_TRY(check_restore_words(words.size()));
  VESSA_ASSIGN(std::vector<double> ind, checkpoint_array_values(ind_array));
  VESSA_ASSIGN(std::vector<double> sperm, checkpoint_array_values(sperm_array));
  VESSA_TRY(check_restore_arrays(s, ind, sperm, tick));
  // All-or-nothing on its own: the ecology is replaced only when all 15 keys
  // were read and passed their gates.
  VESSA_TRY(import_ecology_dict(s.ecology_params, s.blueprint.n_ages, ecology));
  commit_restored_state(s, ind, sperm, tick, {words[0], words[1], words[2], words[3]});
  return to_py(tick);
}

// ---------------------------------------------------------------------------
// Parameter access

constexpr Param kRefreshParams[] = {{"fields"}, {"source"}};
constexpr Signature kRefreshSig{"EngineSession.refresh_params()", kRefreshParams};

PyResult refresh_params_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::vector<std::string> fields, arg(a, 0, extract_str_list));
  PyObject* source = a[1];
  AgeStructuredSession& s = session_of(self);
  VESSA_TRY(refresh_named_fields(s.ecology_params, s.blueprint, 0, fields, source, &s.genetics));
  return none();
}

constexpr Param kApplyParams[] = {{"writes"}};
constexpr Signature kApplySig{"EngineSession.apply()", kApplyParams};

PyResult apply_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(auto writes, arg(a, 0, extract_f64_dict));
  VESSA_TRY(apply_scalar_writes(session_of(self).ecology_params, writes));
  return none();
}

constexpr Param kSetSlotsParams[] = {{"values"}};
constexpr Signature kSetSlotsSig{"EngineSession.set_custom_slots()", kSetSlotsParams};

PyResult set_custom_slots_body(PyObject* self, Args& a) {
  PyObject* values = a[0];
  AgeStructuredSession& s = session_of(self);
  VESSA_ASSIGN(CustomSlots slots, custom_slots_from_dict(values));
  s.ecology_params.custom_slots.at(0) = std::move(slots);
  return none();
}

PyResult get_custom_slots_body(PyObject* self) {
  return custom_slots_to_dict(session_of(self).ecology_params.custom_slots.at(0));
}

constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kGetScalarSig{"EngineSession.get_scalar()", kNameParams};
constexpr Signature kGetTensorSig{"EngineSession.get_tensor()", kNameParams};

PyResult get_scalar_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  VESSA_ASSIGN(const double value, read_scalar(session_of(self).ecology_params, name));
  return to_py(value);
}

PyResult get_tensor_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string name, arg(a, 0, extract_str));
  const AgeStructuredSession& s = session_of(self);
  return tensor_to_array(s.ecology_params, s.genetics, name);
}

constexpr Param kTensorWriteParams[] = {{"field"}, {"values"}};
constexpr Signature kTensorWriteSig{"EngineSession.tensor_write()", kTensorWriteParams};

PyResult tensor_write_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::string field, arg(a, 0, extract_str));
  AgeStructuredSession& s = session_of(self);
  VESSA_ASSIGN(SequencePrefix values,
               arg(a, 1, f64_sequence_prefix(session_tensor_capacity(s, field))));
  VESSA_TRY(write_session_tensor(s, field, std::move(values.values), values.length));
  return none();
}

// ---------------------------------------------------------------------------
// Hook program, switches, stream, journal

constexpr Param kProgramParams[] = {{"program"}};
constexpr Signature kSetProgramSig{"EngineSession.set_hook_program()", kProgramParams};

PyResult set_hook_program_body(PyObject* self, Args& a) {
  PyObject* program = a[0];
  AgeStructuredSession& s = session_of(self);
  VESSA_ASSIGN(HookProgram imported, import_hook_program(program));
  s.hook_program = std::move(imported);
  return none();
}

PyResult clear_hook_program_body(PyObject* self) {
  session_of(self).hook_program = empty_hook_program();
  return none();
}

constexpr Param kCallbacksParams[] = {{"first"}, {"early"}, {"late"}, {"finish", "None"}};
constexpr Signature kCallbacksSig{"EngineSession.set_python_callbacks()", kCallbacksParams};

PyResult set_python_callbacks_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::vector<CallableList> lists, callable_lists_from_args(a));
  VESSA_TRY(install_python_callbacks(session_of(self).hook_program, std::move(lists)));
  return none();
}

PyResult clear_python_callbacks_body(PyObject* self) {
  clear_python_callback_slots(session_of(self).hook_program);
  return none();
}

constexpr Param kFlagsParams[] = {
    {"stochastic"}, {"continuous_sampling"}, {"fixed_egg_count"}, {"extreme_speed_mode"}};
constexpr Signature kFlagsSig{"EngineSession.set_execution_flags()", kFlagsParams};

PyResult set_execution_flags_body(PyObject* self, Args& a) {
  ExecutionFlags flags;
  VESSA_ASSIGN(flags.stochastic, arg(a, 0, extract_bool));
  VESSA_ASSIGN(flags.continuous_sampling, arg(a, 1, extract_bool));
  VESSA_ASSIGN(flags.fixed_egg_count, arg(a, 2, extract_bool));
  VESSA_ASSIGN(flags.extreme_speed_mode, arg(a, 3, extract_i64));
  VESSA_TRY(apply_execution_flags(session_of(self).blueprint, flags));
  return none();
}

constexpr Param kSeedParams[] = {{"seed"}};
constexpr Signature kReseedSig{"EngineSession.reseed()", kSeedParams};

PyResult reseed_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::uint64_t seed, arg(a, 0, extract_u64));
  reseed_session(session_of(self), seed);
  return none();
}

PyResult drain_eco_journal_body(PyObject* self) {
  // Taken out first: the rows are handed over even if building the list
  // fails halfway, which only an allocation failure can cause.
  std::vector<EcoJournalRow> rows = drain_session_journal(session_of(self));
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
// Constructor and type

constexpr Param kNewParams[] = {{"blueprint"}, {"params"}, {"seed", "0"}};
constexpr Signature kNewSig{"EngineSession.__new__()", kNewParams};

// The imported contract objects, kept on the heap: the imports read Python
// attributes, which may run Python code that constructs another session, so
// the frames live during an import are kept small (the nesting depth the
// call boundary allows must fit in a thread's stack).
struct ContractImports {
  Blueprint blueprint;
  EcologyParams ecology;
  GeneticsTensors genetics;
};

[[gnu::noinline]] Status import_contracts(ContractImports& out, PyObject* blueprint,
                                          PyObject* params) {
  // Every import runs before any validation, so an attribute missing from
  // params is reported before a bad blueprint value.
  VESSA_ASSIGN(out.blueprint, import_blueprint(blueprint));
  VESSA_ASSIGN(out.ecology, import_ecology_params(params));
  VESSA_ASSIGN(out.genetics, import_genetics_tensors(params));
  return {};
}

[[gnu::noinline]] PyResult build_session(PyTypeObject* type, ContractImports&& in,
                                         std::uint64_t seed) {
  VESSA_ASSIGN(AgeStructuredSession session,
               make_age_structured_session(std::move(in.blueprint), std::move(in.ecology),
                                           std::move(in.genetics), seed));
  return create_instance(type, std::move(session));
}

PyResult new_body(PyTypeObject* type, Args& a) {
  VESSA_ASSIGN(const std::uint64_t seed, arg_or<std::uint64_t>(a, 2, extract_u64, 0));
  auto imports = std::make_unique<ContractImports>();
  VESSA_TRY(import_contracts(*imports, a[0], a[1]));
  return build_session(type, std::move(*imports), seed);
}

const MethodDecl kMethods[] = {
    VESSA_METHOD("trigger_event", kTriggerSig, g_engine_cell, Access::Exclusive, trigger_event_body,
                 "Execute an explicit event on the same native state and RNG stream.\n\n"
                 "Events are 0 first, 1 early, 2 late and 3 finish; the event's set_param\n"
                 "writes are committed and audited with phase code 2 * event. Returns the\n"
                 "stop code. The tick and the phase cursor are not changed."),
    VESSA_NOARG_METHOD("execution_state", g_engine_cell, Access::Shared, execution_state_body,
                       "Read native execution state and its within-tick phase cursor."),
    VESSA_NOARG_METHOD("stop", g_engine_cell, Access::Exclusive, stop_body,
                       "Mark an explicit user finish without discarding state or history."),
    VESSA_METHOD("refresh_params", kRefreshSig, g_engine_cell, Access::Exclusive,
                 refresh_params_body,
                 "Pull exactly the named fields from a Params object into the session.\n\n"
                 "Ecology scalars and tensors, genetics tensors and custom_slots are\n"
                 "accepted; every value is read and validated before anything is\n"
                 "written. The session is not rebuilt and the random stream keeps\n"
                 "streaming."),
    VESSA_METHOD("apply", kApplySig, g_engine_cell, Access::Exclusive, apply_body,
                 "Write a batch of ecology scalars; every entry is checked before any\n"
                 "is written."),
    VESSA_METHOD("set_custom_slots", kSetSlotsSig, g_engine_cell, Access::Exclusive,
                 set_custom_slots_body,
                 "Replace the custom slots with the converted dict; each value keeps the\n"
                 "kind of its Python value."),
    VESSA_NOARG_METHOD("get_custom_slots", g_engine_cell, Access::Shared, get_custom_slots_body,
                       "Return the custom slots as a new dict."),
    VESSA_METHOD("get_scalar", kGetScalarSig, g_engine_cell, Access::Shared, get_scalar_body,
                 "Read one ecology scalar as a float (growth_mode included)."),
    VESSA_METHOD("get_tensor", kGetTensorSig, g_engine_cell, Access::Shared, get_tensor_body,
                 "Return a new 1-D float64 copy of an ecology or genetics tensor."),
    VESSA_METHOD("tensor_write", kTensorWriteSig, g_engine_cell, Access::Exclusive,
                 tensor_write_body,
                 "Replace one whole tensor: a genetics tensor name writes the session\n"
                 "genetics, any other name an ecology tensor column."),
    VESSA_METHOD("set_execution_flags", kFlagsSig, g_engine_cell, Access::Exclusive,
                 set_execution_flags_body,
                 "Change execution switches while preserving the session's state and random\n"
                 "stream."),
    VESSA_METHOD("set_hook_program", kSetProgramSig, g_engine_cell, Access::Exclusive,
                 set_hook_program_body,
                 "Replace the declarative CSR hook program used by ticks.\n\n"
                 "Python callbacks registered before are dropped with the old program."),
    VESSA_NOARG_METHOD("clear_hook_program", g_engine_cell, Access::Exclusive,
                       clear_hook_program_body, "Clear all declarative hooks."),
    VESSA_METHOD("set_python_callbacks", kCallbacksSig, g_engine_cell, Access::Exclusive,
                 set_python_callbacks_body, kSetPythonCallbacksDoc),
    VESSA_NOARG_METHOD("clear_python_callbacks", g_engine_cell, Access::Exclusive,
                       clear_python_callbacks_body, kClearPythonCallbacksDoc),
    VESSA_METHOD("reseed", kReseedSig, g_engine_cell, Access::Exclusive, reseed_body,
                 "Reseed the random stream used by stochastic sampling."),
    VESSA_NOARG_METHOD("drain_eco_journal", g_engine_cell, Access::Exclusive,
                       drain_eco_journal_body,
                       "Drain the accumulated set_param audit journal.\n\n"
                       "Returns and clears every (tick, param_id, old, new) transition committed\n"
                       "since the previous drain: change-only rows in commit order."),
    VESSA_NOARG_METHOD("reproduction", g_engine_cell, Access::Exclusive, reproduction_body,
                       "Run the reproduction stage in place on the session-owned state."),
    VESSA_NOARG_METHOD("survival", g_engine_cell, Access::Exclusive, survival_body,
                       "Run the survival stage in place."),
    VESSA_NOARG_METHOD("aging", g_engine_cell, Access::Exclusive, aging_body,
                       "Run the aging stage in place."),
    VESSA_METHOD("tick", kTickSig, g_engine_cell, Access::Exclusive, tick_body,
                 "Run one complete age-structured tick with declarative hooks.\n\n"
                 "Returns 0 (continue) or 1 (a hook requested a stop). The session owns the\n"
                 "tick cursor: a completed tick increments state_tick, while a hook stop\n"
                 "freezes it so that a retry re-runs the same tick."),
};

// After `run` (sessions/age_structured_run_py.cpp).
const MethodDecl kStateMethods[] = {
    VESSA_METHOD("set_state", kSetStateSig, g_engine_cell, Access::Exclusive, set_state_body,
                 "Install a full live state (counts, sperm storage, tick).\n\n"
                 "Used whenever the population state changes outside the engine:\n"
                 "construction with a live state, import_state and a backend refresh.\n"
                 "The session becomes Ready with phase cursor 0."),
    VESSA_NOARG_METHOD(
        "state_snapshot", g_engine_cell, Access::Shared, state_snapshot_body,
        "Return a point-in-time copy (tick, ind_flat, sperm_flat) of the live state."),
    VESSA_NOARG_METHOD("counts", g_engine_cell, Access::Shared, counts_body,
                       "Sum the live per-sex counts without exporting the state arrays.\n\n"
                       "Returns (total, female, male), equal bit for bit to NumPy's\n"
                       "individual_count.sum() reductions."),
    VESSA_NOARG_METHOD("current_tick", g_engine_cell, Access::Shared, current_tick_body,
                       "Read the authoritative session tick without exporting state arrays."),
    VESSA_NOARG_METHOD("adult_counts", g_engine_cell, Access::Shared, adult_counts_body,
                       "Sum the live adult per-sex counts without exporting the state arrays.\n\n"
                       "Each sex sums its contiguous adult slice in NumPy's pairwise order;\n"
                       "total is the float addition of both sums."),
    VESSA_NOARG_METHOD("snapshot_state", g_engine_cell, Access::Shared, snapshot_state_body,
                       "Capture a memory checkpoint (tick, ind_flat, sperm_flat, rng_words,\n"
                       "ecology).\n\n"
                       "The raw random-stream words make restore followed by run continue the\n"
                       "same stream. Genetics are not included: a checkpoint is a save, not an\n"
                       "uninstallation of genetic mods."),
    VESSA_METHOD("restore_state", kRestoreStateSig, g_engine_cell, Access::Exclusive,
                 restore_state_body,
                 "Write a memory checkpoint of snapshot_state back.\n\n"
                 "Every part is checked before anything is written; the session becomes\n"
                 "Ready with phase cursor 0 and returns the restored tick."),
};

const ClassDef kClass{
    "EngineSession",
    &kNewSig,
    "The age-structured population session.\n\n"
    "It owns the frozen blueprint, the mutable params, the random stream and a CSR hook\n"
    "program. The kernels read the owned contracts at every stage boundary, so parameter\n"
    "writes take effect within the same tick without rebuilding the session.",
    nullptr,
    &ctor_entry<kNewSig, new_body>,
    nullptr,
};

}  // namespace

Result<PyTypeObject*> engine_session_type() {
  return get_type(g_engine_cell, kClass,
                  {kMethods, engine_run_methods(), kStateMethods, engine_checkpoint_methods()});
}

}  // namespace vessa::py

// The Python methods the two population session classes share
// (`EngineSession` over AgeStructuredSession, `DiscreteEngineSession` over
// DiscreteGenerationSession): one body per method, written once over the
// record type, their Signatures and docstrings, and the shared runs of the
// method table (`SharedMethods`). Each class's own file declares its own
// methods and lists the runs, shared and its own, in the class's order.
//
// The frame has bound the arguments and taken the instance before a body
// runs; each body converts its arguments in declaration order. Bodies are
// defined in population_py.cpp for both records.
#pragma once

#include <type_traits>

#include "binding/classes_py.h"
#include "hooks/callbacks_py.h"
#include "kernels/state_reduce.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {
struct AgeStructuredSession;
struct DiscreteGenerationSession;
}  // namespace vessa

namespace vessa::py::population {

// The discrete model keeps no sperm storage: its state exchange has no
// sperm_flat argument or element.
template <class Session>
inline constexpr bool kHasSperm = !std::is_same_v<Session, DiscreteGenerationSession>;

// The imported contract objects of a constructor, kept on the heap: the
// imports read Python attributes, which may run Python code that constructs
// another session, so the frames live during an import are kept small (the
// nesting depth the call boundary allows must fit in a thread's stack).
struct ContractImports {
  Blueprint blueprint;
  EcologyParams ecology;
  GeneticsTensors genetics;
};

// The record of `self`, an instance of the class of record `S` (the entry
// has checked its type).
template <class S>
S& session_of(PyObject* self) {
  return record_of<S>(self);
}

// (total, female, male) as a tuple of floats; the spatial class's counts too.
PyResult sex_totals_tuple(const SexTotals& t);

// Every import runs before any validation, so an attribute missing from
// params is reported before a bad blueprint value.
Status import_contracts(ContractImports& out, PyObject* blueprint, PyObject* params);

// ---------------------------------------------------------------------------
// Bodies

// The constructor (blueprint, params, seed=0): the seed, then every import,
// then the record's own validation.
template <class S> PyResult new_body(PyTypeObject* type, Args& a);
template <class S> PyResult execution_state_body(PyObject* self);
template <class S> PyResult stop_body(PyObject* self);
template <class S> PyResult current_tick_body(PyObject* self);
template <class S> PyResult trigger_event_body(PyObject* self, Args& a);
template <class S> PyResult counts_body(PyObject* self);

// set_state(ind_flat, [sperm_flat,] tick); state_snapshot() -> (tick, ind,
// [sperm]); snapshot_state() -> (tick, ind, [sperm,] rng_words, ecology);
// restore_state(tick, ind_flat, [sperm_flat,] rng_words, ecology).
template <class S> PyResult set_state_body(PyObject* self, Args& a);
template <class S> PyResult state_snapshot_body(PyObject* self);
template <class S> PyResult snapshot_state_body(PyObject* self);
template <class S> PyResult restore_state_body(PyObject* self, Args& a);

template <class S> PyResult refresh_params_body(PyObject* self, Args& a);
template <class S> PyResult apply_body(PyObject* self, Args& a);
template <class S> PyResult tensor_write_body(PyObject* self, Args& a);
template <class S> PyResult set_custom_slots_body(PyObject* self, Args& a);
template <class S> PyResult get_custom_slots_body(PyObject* self);
template <class S> PyResult get_scalar_body(PyObject* self, Args& a);
template <class S> PyResult get_tensor_body(PyObject* self, Args& a);

template <class S> PyResult set_hook_program_body(PyObject* self, Args& a);
template <class S> PyResult clear_hook_program_body(PyObject* self);
template <class S> PyResult set_python_callbacks_body(PyObject* self, Args& a);
template <class S> PyResult clear_python_callbacks_body(PyObject* self);
template <class S> PyResult set_execution_flags_body(PyObject* self, Args& a);
template <class S> PyResult reseed_body(PyObject* self, Args& a);
template <class S> PyResult drain_eco_journal_body(PyObject* self);

// run(n_ticks, record_interval, [wf,] observation_mask=None,
// checkpoint_every=0) -> (final_tick, history, was_stopped).
template <class S> PyResult run_body(PyObject* self, Args& a);

template <class S> PyResult restore_from_checkpoint_body(PyObject* self, Args& a);
template <class S> PyResult observe_current_body(PyObject* self, Args& a);
template <class S> PyResult bind_history_body(PyObject* self, Args& a);
template <class S> PyResult record_history_body(PyObject* self, Args& a);
template <class S> PyResult clear_checkpoints_body(PyObject* self);
template <class S> PyResult retain_checkpoints_from_body(PyObject* self, Args& a);
template <class S> PyResult truncate_checkpoints_body(PyObject* self, Args& a);

// ---------------------------------------------------------------------------
// Parameter lists

inline constexpr Param kTriggerParams[] = {{"event"}, {"deme_id", int_default(0)}};
inline constexpr Param kRefreshParams[] = {{"fields"}, {"source"}};
inline constexpr Param kApplyParams[] = {{"writes"}};
inline constexpr Param kTensorWriteParams[] = {{"field"}, {"values"}};
inline constexpr Param kValuesParams[] = {{"values"}};
inline constexpr Param kNameParams[] = {{"name"}};
inline constexpr Param kProgramParams[] = {{"program"}};
inline constexpr Param kCallbacksParams[] = {
    {"first"}, {"early"}, {"late"}, {"finish", none_default()}};
inline constexpr Param kFlagsParams[] = {
    {"stochastic"}, {"continuous_sampling"}, {"fixed_egg_count"}, {"extreme_speed_mode"}};
inline constexpr Param kSeedParams[] = {{"seed"}};
inline constexpr Param kRestoreCheckpointParams[] = {{"tick"}};
inline constexpr Param kObserveCurrentParams[] = {
    {"mask"}, {"selected"}, {"collapse_age"}, {"aggregate"}};
inline constexpr Param kBindHistoryParams[] = {{"history"}};
inline constexpr Param kRecordHistoryParams[] = {{"continuation"}};
inline constexpr Param kRetainCheckpointsParams[] = {{"from_tick"}};
inline constexpr Param kTruncateCheckpointsParams[] = {{"retain_until_tick"}};
inline constexpr Param kNewParams[] = {{"blueprint"}, {"params"}, {"seed", int_default(0)}};

// ---------------------------------------------------------------------------
// Signatures of the methods both classes have with the same parameters

inline constexpr Signature kTriggerSig{"trigger_event", kTriggerParams};
inline constexpr Signature kRefreshSig{"refresh_params", kRefreshParams};
inline constexpr Signature kApplySig{"apply", kApplyParams};
inline constexpr Signature kSetSlotsSig{"set_custom_slots", kValuesParams};
inline constexpr Signature kGetScalarSig{"get_scalar", kNameParams};
inline constexpr Signature kGetTensorSig{"get_tensor", kNameParams};
inline constexpr Signature kTensorWriteSig{"tensor_write", kTensorWriteParams};
inline constexpr Signature kSetProgramSig{"set_hook_program", kProgramParams};
inline constexpr Signature kFlagsSig{"set_execution_flags", kFlagsParams};
inline constexpr Signature kReseedSig{"reseed", kSeedParams};
inline constexpr Signature kCallbacksSig{"set_python_callbacks", kCallbacksParams};
inline constexpr Signature kRestoreCheckpointSig{"restore_from_checkpoint",
                                                 kRestoreCheckpointParams};
inline constexpr Signature kObserveCurrentSig{"observe_current", kObserveCurrentParams};
inline constexpr Signature kBindHistorySig{"bind_history", kBindHistoryParams};
inline constexpr Signature kRecordHistorySig{"record_history", kRecordHistoryParams};
inline constexpr Signature kRetainCheckpointsSig{"retain_checkpoints_from",
                                                 kRetainCheckpointsParams};
inline constexpr Signature kTruncateCheckpointsSig{"truncate_checkpoints",
                                                   kTruncateCheckpointsParams};
inline constexpr Signature kNewSig{"__new__", kNewParams};

// ---------------------------------------------------------------------------
// Docstrings (after the text signature line)

inline constexpr char kTriggerEventDoc[] =
    "Execute an explicit event on the same native state and RNG stream.\n\n"
    "Events are 0 first, 1 early, 2 late and 3 finish; the event's set_param\n"
    "writes are committed and audited with phase code 2 * event. Returns the\n"
    "stop code. The tick and the phase cursor are not changed.";
inline constexpr char kExecutionStateDoc[] =
    "Read native execution state and its within-tick phase cursor.";
inline constexpr char kStopDoc[] =
    "Mark an explicit user finish without discarding state or history.";
inline constexpr char kCurrentTickDoc[] =
    "Read the authoritative session tick without exporting state arrays.";
inline constexpr char kCountsDoc[] =
    "Sum the live per-sex counts without exporting the state arrays.\n\n"
    "Returns (total, female, male), bitwise identical to the Python-side\n"
    "individual_count.sum() reductions over the same state: the sums follow\n"
    "NumPy's pairwise summation order.";
inline constexpr char kRefreshParamsDoc[] =
    "Pull exactly the named fields from a Params object into the session.\n\n"
    "Ecology scalars and tensors, genetics tensors and custom_slots are\n"
    "accepted; every value is read and validated before anything is\n"
    "written. The session is not rebuilt and the random stream keeps\n"
    "streaming.";
inline constexpr char kApplyDoc[] =
    "Write a batch of ecology scalars; every entry is checked before any\n"
    "is written.";
inline constexpr char kTensorWriteDoc[] =
    "Replace one whole tensor: a genetics tensor name writes the session\n"
    "genetics, any other name an ecology tensor column.";
inline constexpr char kSetCustomSlotsDoc[] =
    "Replace the custom slots with the converted dict; each value keeps the\n"
    "kind of its Python value.";
inline constexpr char kGetCustomSlotsDoc[] = "Return the custom slots as a new dict.";
inline constexpr char kGetScalarDoc[] = "Read one ecology scalar as a float (growth_mode included).";
inline constexpr char kGetTensorDoc[] =
    "Return a new 1-D float64 copy of an ecology or genetics tensor.";
inline constexpr char kSetExecutionFlagsDoc[] =
    "Change execution switches while preserving the session's state and random\n"
    "stream.";
inline constexpr char kSetHookProgramDoc[] =
    "Replace the declarative CSR hook program used by ticks.\n\n"
    "Python callbacks registered before are dropped with the old program.";
inline constexpr char kClearHookProgramDoc[] = "Clear all declarative hooks.";
inline constexpr char kReseedDoc[] = "Reseed the random stream used by stochastic sampling.";
inline constexpr char kDrainEcoJournalDoc[] =
    "Drain the accumulated set_param audit journal.\n\n"
    "Returns and clears every (tick, param_id, old, new) transition committed\n"
    "since the previous drain: change-only rows in commit order.";
inline constexpr char kObserveCurrentDoc[] =
    "Project the current engine-owned state without exporting raw arrays.\n\n"
    "Returns (tick, observation).";
inline constexpr char kBindHistoryDoc[] =
    "Attach the same native history object used by the public query adapter.\n\n"
    "Runs then record into it, and audit rows of runs and explicit events go to its\n"
    "primary parameter log. Binding another history replaces this one.";
inline constexpr char kRecordHistoryDoc[] =
    "Record a manual stable boundary and its complete native checkpoint.";
inline constexpr char kClearCheckpointsDoc[] =
    "Drop every stored checkpoint (paired with ``clear_history``).";
inline constexpr char kRetainCheckpointsDoc[] =
    "Drop checkpoints older than *from_tick* (history eviction pair).\n\n"
    "When the recording plan evicts the oldest history rows, their checkpoints stop\n"
    "being restorable and must be dropped with them, so that the checkpoint store\n"
    "stays bounded.";
inline constexpr char kTruncateCheckpointsDoc[] =
    "Drop checkpoints captured after *retain_until_tick*.\n\n"
    "After a restore, reruns from the restored tick overwrite later ticks, so stale\n"
    "future checkpoints must not survive.";

// The part of snapshot_state's docstring after its first paragraph, which
// names the class's own state parts.
#define VESSA_SNAPSHOT_STATE_DETAILS                                                   \
  "\n\n"                                                                               \
  "The raw random-stream words make restore followed by run continue the\n"           \
  "same stream. Genetics are not included: a checkpoint is a save, not an\n"          \
  "uninstallation of genetic mods."
inline constexpr char kRestoreStateDoc[] =
    "Write a memory checkpoint of snapshot_state back.\n\n"
    "Every part is checked before anything is written; the session becomes\n"
    "Ready with phase cursor 0 and returns the restored tick.";

// The restore_from_checkpoint text after its first line, shared by both.
#define VESSA_RESTORE_CHECKPOINT_DETAILS                                               \
  "\n\n"                                                                               \
  "The state arrays are written back in place, the random stream continues from\n"    \
  "the captured words and the ecology is restored through the validated write\n"      \
  "channels; genetics are left untouched. Only a checkpoint of exactly this tick\n"   \
  "is used, with no nearest-earlier fallback. A bound history is cut back to the\n"   \
  "tick. Returns (tick, ecology), or None when no checkpoint holds the tick;\n"       \
  "raises ValueError when the checkpoint's array sizes do not match the session,\n"   \
  "the history has no row at the tick or the ecology is refused. Every check comes\n" \
  "before the first write: a refused restore changes nothing."

// ---------------------------------------------------------------------------
// The shared runs of the method table

// The methods both classes have with the same parameters and docstring, for
// the class of record `S` whose type lives in `Cell`. The classes order their
// methods differently, so the shared ones come in runs that each class's
// table lists between its own, in its own order.
template <class S, TypeCell& Cell>
struct SharedMethods {
  // The explicit event, the execution state and the ecology scalar writes.
  static inline const MethodDecl control[] = {
      VESSA_METHOD(kTriggerSig, Cell, Access::Exclusive, trigger_event_body<S>, kTriggerEventDoc),
      VESSA_NOARG_METHOD("execution_state", Cell, Access::Shared, execution_state_body<S>,
                         kExecutionStateDoc),
      VESSA_NOARG_METHOD("stop", Cell, Access::Exclusive, stop_body<S>, kStopDoc),
      VESSA_METHOD(kRefreshSig, Cell, Access::Exclusive, refresh_params_body<S>,
                   kRefreshParamsDoc),
      VESSA_METHOD(kApplySig, Cell, Access::Exclusive, apply_body<S>, kApplyDoc),
  };
  // The custom slots and the reads of scalars and tensors.
  static inline const MethodDecl slots_and_reads[] = {
      VESSA_METHOD(kSetSlotsSig, Cell, Access::Exclusive, set_custom_slots_body<S>,
                   kSetCustomSlotsDoc),
      VESSA_NOARG_METHOD("get_custom_slots", Cell, Access::Shared, get_custom_slots_body<S>,
                         kGetCustomSlotsDoc),
      VESSA_METHOD(kGetScalarSig, Cell, Access::Shared, get_scalar_body<S>, kGetScalarDoc),
      VESSA_METHOD(kGetTensorSig, Cell, Access::Shared, get_tensor_body<S>, kGetTensorDoc),
  };
  static inline const MethodDecl tensor_write[] = {
      VESSA_METHOD(kTensorWriteSig, Cell, Access::Exclusive, tensor_write_body<S>,
                   kTensorWriteDoc),
  };
  // Execution flags, the hook program, the callbacks, the stream and the
  // audit journal.
  static inline const MethodDecl program[] = {
      VESSA_METHOD(kFlagsSig, Cell, Access::Exclusive, set_execution_flags_body<S>,
                   kSetExecutionFlagsDoc),
      VESSA_METHOD(kSetProgramSig, Cell, Access::Exclusive, set_hook_program_body<S>,
                   kSetHookProgramDoc),
      VESSA_NOARG_METHOD("clear_hook_program", Cell, Access::Exclusive,
                         clear_hook_program_body<S>, kClearHookProgramDoc),
      VESSA_METHOD(kCallbacksSig, Cell, Access::Exclusive, set_python_callbacks_body<S>,
                   kSetPythonCallbacksDoc),
      VESSA_NOARG_METHOD("clear_python_callbacks", Cell, Access::Exclusive,
                         clear_python_callbacks_body<S>, kClearPythonCallbacksDoc),
      VESSA_METHOD(kReseedSig, Cell, Access::Exclusive, reseed_body<S>, kReseedDoc),
      VESSA_NOARG_METHOD("drain_eco_journal", Cell, Access::Exclusive,
                         drain_eco_journal_body<S>, kDrainEcoJournalDoc),
  };
  // The reads of the live counts and tick.
  static inline const MethodDecl counts[] = {
      VESSA_NOARG_METHOD("counts", Cell, Access::Shared, counts_body<S>, kCountsDoc),
      VESSA_NOARG_METHOD("current_tick", Cell, Access::Shared, current_tick_body<S>,
                         kCurrentTickDoc),
  };
  // Observation, the bound history and the checkpoint store.
  static inline const MethodDecl history[] = {
      VESSA_METHOD(kObserveCurrentSig, Cell, Access::Shared, observe_current_body<S>,
                   kObserveCurrentDoc),
      VESSA_METHOD(kBindHistorySig, Cell, Access::Exclusive, bind_history_body<S>,
                   kBindHistoryDoc),
      VESSA_METHOD(kRecordHistorySig, Cell, Access::Exclusive, record_history_body<S>,
                   kRecordHistoryDoc),
      VESSA_NOARG_METHOD("clear_checkpoints", Cell, Access::Exclusive, clear_checkpoints_body<S>,
                         kClearCheckpointsDoc),
      VESSA_METHOD(kRetainCheckpointsSig, Cell, Access::Exclusive,
                   retain_checkpoints_from_body<S>, kRetainCheckpointsDoc),
      VESSA_METHOD(kTruncateCheckpointsSig, Cell, Access::Exclusive,
                   truncate_checkpoints_body<S>, kTruncateCheckpointsDoc),
  };
};

}  // namespace vessa::py::population

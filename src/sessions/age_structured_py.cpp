// The Python class EngineSession: the age-structured population session.
//
// Each method is a thin entry over one operation of the AgeStructuredSession
// record (sessions/age_structured.h); the methods it shares with
// DiscreteEngineSession have one body for both (sessions/population_py.h). The frame
// binds the arguments, takes the instance (shared for readers, exclusive for
// everything that changes the session), and only then are the arguments
// converted, in declaration order.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hooks/hook_program_py.h"
#include "hooks/callbacks_py.h"
#include "model/blueprint_py.h"
#include "model/custom_slots_py.h"
#include "model/ecology_dict_py.h"
#include "model/ecology_py.h"
#include "python/registry.h"
#include "sessions/age_structured.h"
#include "sessions/population_py.h"

namespace vessa::py {

namespace {

TypeCell g_engine_cell;

using S = AgeStructuredSession;
namespace pop = population;

AgeStructuredSession& session_of(PyObject* self) {
  return record_of<AgeStructuredSession>(self);
}

// ---------------------------------------------------------------------------
// Ticks, stages and counts of the age-structured model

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

PyResult adult_counts_body(PyObject* self) {
  return pop::sex_totals_tuple(session_adult_counts(session_of(self)));
}

// ---------------------------------------------------------------------------
// The shared methods' signatures, named for this class

constexpr Signature kTriggerSig{"EngineSession.trigger_event()", pop::kTriggerParams};
constexpr Param kSetStateParams[] = {{"ind_flat"}, {"sperm_flat"}, {"tick"}};
constexpr Signature kSetStateSig{"EngineSession.set_state()", kSetStateParams};
constexpr Param kRestoreStateParams[] = {
    {"tick"}, {"ind_flat"}, {"sperm_flat"}, {"rng_words"}, {"ecology"}};
constexpr Signature kRestoreStateSig{"EngineSession.restore_state()", kRestoreStateParams};
constexpr Signature kRefreshSig{"EngineSession.refresh_params()", pop::kRefreshParams};
constexpr Signature kApplySig{"EngineSession.apply()", pop::kApplyParams};
constexpr Signature kSetSlotsSig{"EngineSession.set_custom_slots()", pop::kSetSlotsParams};
constexpr Signature kGetScalarSig{"EngineSession.get_scalar()", pop::kNameParams};
constexpr Signature kGetTensorSig{"EngineSession.get_tensor()", pop::kNameParams};
constexpr Signature kTensorWriteSig{"EngineSession.tensor_write()", pop::kTensorWriteParams};
constexpr Signature kSetProgramSig{"EngineSession.set_hook_program()", pop::kProgramParams};
constexpr Signature kFlagsSig{"EngineSession.set_execution_flags()", pop::kFlagsParams};
constexpr Signature kReseedSig{"EngineSession.reseed()", pop::kSeedParams};
constexpr Signature kCallbacksSig{"EngineSession.set_python_callbacks()",
                                  pop::kCallbacksParams};
constexpr Param kRunParams[] = {
    {"n_ticks"}, {"record_interval"}, {"observation_mask", "None"}, {"checkpoint_every", "0"}};
constexpr Signature kRunSig{"EngineSession.run()", kRunParams};
constexpr Signature kRestoreCheckpointSig{"EngineSession.restore_from_checkpoint()",
                                          pop::kRestoreCheckpointParams};
constexpr Signature kObserveCurrentSig{"EngineSession.observe_current()",
                                       pop::kObserveCurrentParams};
constexpr Signature kBindHistorySig{"EngineSession.bind_history()", pop::kBindHistoryParams};
constexpr Signature kRecordHistorySig{"EngineSession.record_history()",
                                      pop::kRecordHistoryParams};
constexpr Signature kRetainCheckpointsSig{"EngineSession.retain_checkpoints_from()",
                                          pop::kRetainCheckpointsParams};
constexpr Signature kTruncateCheckpointsSig{"EngineSession.truncate_checkpoints()",
                                            pop::kTruncateCheckpointsParams};

constexpr const char kRunDoc[] =
    "Run up to n_ticks complete ticks natively, mutating the state arrays in place,\n"
    "and return the final tick.\n\n"
    "When record_interval > 0 and no history is bound, the retained native rows are\n"
    "exported in the legacy 2-D NumPy layout (rows, width); with a bound history the\n"
    "rows continue its timeline instead and the array is empty.\n\n"
    "Returns (final_tick, history, was_stopped).";

// ---------------------------------------------------------------------------
// Constructor and type

constexpr Signature kNewSig{"EngineSession.__new__()", pop::kNewParams};

[[gnu::noinline]] PyResult build_session(PyTypeObject* type, pop::ContractImports&& in,
                                         std::uint64_t seed) {
  VESSA_ASSIGN(AgeStructuredSession session,
               make_age_structured_session(std::move(in.blueprint), std::move(in.ecology),
                  std::move(in.genetics), seed));
  return create_instance(type, std::move(session));
}

PyResult new_body(PyTypeObject* type, Args& a) {
  VESSA_ASSIGN(const std::uint64_t seed, arg_or<std::uint64_t>(a, 2, extract_u64, 0));
  auto imports = std::make_unique<pop::ContractImports>();
  VESSA_TRY(pop::import_contracts(*imports, a[0], a[1]));
  return build_session(type, std::move(*imports), seed);
}

const MethodDecl kMethods[] = {
    VESSA_METHOD("trigger_event", kTriggerSig, g_engine_cell, Access::Exclusive,
                 pop::trigger_event_body<S>, pop::kTriggerEventDoc),
    VESSA_NOARG_METHOD("execution_state", g_engine_cell, Access::Shared,
                       pop::execution_state_body<S>, pop::kExecutionStateDoc),
    VESSA_NOARG_METHOD("stop", g_engine_cell, Access::Exclusive, pop::stop_body<S>,
                       pop::kStopDoc),
    VESSA_METHOD("refresh_params", kRefreshSig, g_engine_cell, Access::Exclusive,
                 pop::refresh_params_body<S>, pop::kRefreshParamsDoc),
    VESSA_METHOD("apply", kApplySig, g_engine_cell, Access::Exclusive, pop::apply_body<S>,
                 pop::kApplyDoc),
    VESSA_METHOD("set_custom_slots", kSetSlotsSig, g_engine_cell, Access::Exclusive,
                 pop::set_custom_slots_body<S>, pop::kSetCustomSlotsDoc),
    VESSA_NOARG_METHOD("get_custom_slots", g_engine_cell, Access::Shared,
                       pop::get_custom_slots_body<S>, pop::kGetCustomSlotsDoc),
    VESSA_METHOD("get_scalar", kGetScalarSig, g_engine_cell, Access::Shared,
                 pop::get_scalar_body<S>, pop::kGetScalarDoc),
    VESSA_METHOD("get_tensor", kGetTensorSig, g_engine_cell, Access::Shared,
                 pop::get_tensor_body<S>, pop::kGetTensorDoc),
    VESSA_METHOD("tensor_write", kTensorWriteSig, g_engine_cell, Access::Exclusive,
                 pop::tensor_write_body<S>, pop::kTensorWriteDoc),
    VESSA_METHOD("set_execution_flags", kFlagsSig, g_engine_cell, Access::Exclusive,
                 pop::set_execution_flags_body<S>, pop::kSetExecutionFlagsDoc),
    VESSA_METHOD("set_hook_program", kSetProgramSig, g_engine_cell, Access::Exclusive,
                 pop::set_hook_program_body<S>, pop::kSetHookProgramDoc),
    VESSA_NOARG_METHOD("clear_hook_program", g_engine_cell, Access::Exclusive,
                       pop::clear_hook_program_body<S>, pop::kClearHookProgramDoc),
    VESSA_METHOD("set_python_callbacks", kCallbacksSig, g_engine_cell, Access::Exclusive,
                 pop::set_python_callbacks_body<S>, kSetPythonCallbacksDoc),
    VESSA_NOARG_METHOD("clear_python_callbacks", g_engine_cell, Access::Exclusive,
                       pop::clear_python_callbacks_body<S>, kClearPythonCallbacksDoc),
    VESSA_METHOD("reseed", kReseedSig, g_engine_cell, Access::Exclusive, pop::reseed_body<S>,
                 pop::kReseedDoc),
    VESSA_NOARG_METHOD("drain_eco_journal", g_engine_cell, Access::Exclusive,
                       pop::drain_eco_journal_body<S>, pop::kDrainEcoJournalDoc),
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
    VESSA_METHOD("run", kRunSig, g_engine_cell, Access::Exclusive, pop::run_body<S>, kRunDoc),
    VESSA_METHOD("set_state", kSetStateSig, g_engine_cell, Access::Exclusive,
                 pop::set_state_body<S>,
                 "Install a full live state (counts, sperm storage, tick).\n\n"
                 "Used whenever the population state changes outside the engine:\n"
                 "construction with a live state, import_state and a backend refresh.\n"
                 "The session becomes Ready with phase cursor 0."),
    VESSA_NOARG_METHOD(
        "state_snapshot", g_engine_cell, Access::Shared, pop::state_snapshot_body<S>,
        "Return a point-in-time copy (tick, ind_flat, sperm_flat) of the live state."),
    VESSA_NOARG_METHOD("counts", g_engine_cell, Access::Shared, pop::counts_body<S>,
                       pop::kCountsDoc),
    VESSA_NOARG_METHOD("current_tick", g_engine_cell, Access::Shared,
                       pop::current_tick_body<S>, pop::kCurrentTickDoc),
    VESSA_NOARG_METHOD("adult_counts", g_engine_cell, Access::Shared, adult_counts_body,
                       "Sum the live adult per-sex counts without exporting the state arrays.\n\n"
                       "Each sex sums its contiguous adult slice in NumPy's pairwise order;\n"
                       "total is the float addition of both sums."),
    VESSA_NOARG_METHOD("snapshot_state", g_engine_cell, Access::Shared,
                       pop::snapshot_state_body<S>,
                       "Capture a memory checkpoint (tick, ind_flat, sperm_flat, rng_words,\n"
                       "ecology)."
                       VESSA_SNAPSHOT_STATE_DETAILS),
    VESSA_METHOD("restore_state", kRestoreStateSig, g_engine_cell, Access::Exclusive,
                 pop::restore_state_body<S>, pop::kRestoreStateDoc),
    VESSA_METHOD("restore_from_checkpoint", kRestoreCheckpointSig, g_engine_cell,
                 Access::Exclusive, pop::restore_from_checkpoint_body<S>,
                 "Restore the newest record-aligned checkpoint for *tick*."
                 VESSA_RESTORE_CHECKPOINT_DETAILS),
    VESSA_METHOD("observe_current", kObserveCurrentSig, g_engine_cell, Access::Shared,
                 pop::observe_current_body<S>, pop::kObserveCurrentDoc),
    VESSA_METHOD("bind_history", kBindHistorySig, g_engine_cell, Access::Exclusive,
                 pop::bind_history_body<S>, pop::kBindHistoryDoc),
    VESSA_METHOD("record_history", kRecordHistorySig, g_engine_cell, Access::Exclusive,
                 pop::record_history_body<S>, pop::kRecordHistoryDoc),
    VESSA_NOARG_METHOD("clear_checkpoints", g_engine_cell, Access::Exclusive,
                       pop::clear_checkpoints_body<S>, pop::kClearCheckpointsDoc),
    VESSA_METHOD("retain_checkpoints_from", kRetainCheckpointsSig, g_engine_cell,
                 Access::Exclusive, pop::retain_checkpoints_from_body<S>,
                 pop::kRetainCheckpointsDoc),
    VESSA_METHOD("truncate_checkpoints", kTruncateCheckpointsSig, g_engine_cell,
                 Access::Exclusive, pop::truncate_checkpoints_body<S>,
                 pop::kTruncateCheckpointsDoc),
};

const ClassDef kClass{
    "EngineSession",
    &kNewSig,
    "A stateful session for the age-structured engine. It owns the frozen blueprint, the\n"
    "mutable params, the random stream and a CSR hook program; the lifecycle kernels read\n"
    "the owned contracts directly at every stage boundary, so EcologyParams writes take\n"
    "effect within the same tick without rebuilding the session (the random stream keeps\n"
    "streaming).",
    nullptr,
    &ctor_entry<kNewSig, new_body>,
    nullptr,
};

}  // namespace

Result<PyTypeObject*> engine_session_type() {
  return get_type(g_engine_cell, kClass, {kMethods});
}

}  // namespace vessa::py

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

#include "binding/classes_py.h"
#include "hooks/hook_program_py.h"
#include "model/blueprint_py.h"
#include "model/custom_slots_py.h"
#include "model/ecology_dict_py.h"
#include "model/ecology_py.h"
#include "sessions/age_structured.h"
#include "sessions/population_py.h"
#include "sessions/session_types_py.h"

namespace vessa::py {

namespace {

// The type cell that every method declaration and the constructor entry of EngineSession name.
// engine_session_type passes it to get_type together with kClass.
TypeCell g_engine_cell;

using S = AgeStructuredSession;
namespace pop = population;

// ---------------------------------------------------------------------------
// Ticks, stages and counts of the age-structured model

constexpr Param kTickParams[] = {{"deme_id"}};
// The name "tick" and the single parameter deme_id are what the frame binds by position or keyword
// before tick_body runs.
constexpr Signature kTickSig{"tick", kTickParams};

// Hands one whole tick to tick_session on the record behind self and returns its status as a
// Python int. The method doc gives the codes: 0 means continue, 1 means a hook asked to stop.
PyResult tick_body(PyObject* self, Args& a) {
  // deme_id is converted only after the frame has taken the instance exclusively. A failed
  // conversion returns its error before the session is touched.
  VESSA_ASSIGN(const std::int64_t deme_id, arg(a, 0, extract_i64));
  VESSA_ASSIGN(const std::int32_t code, tick_session(pop::session_of<S>(self), deme_id));
  // tick_session yields a 32-bit code, which is widened to int64 before conversion.
  return to_py(static_cast<std::int64_t>(code));
}

PyResult reproduction_body(PyObject* self) {
  // VESSA_TRY hands any error of the reproduction stage back to Python; only a successful stage
  // reaches the None below.
  VESSA_TRY(reproduction_session(pop::session_of<S>(self)));
  return none();
}

PyResult survival_body(PyObject* self) {
  // Errors of the survival stage propagate the same way as in reproduction_body.
  VESSA_TRY(survival_session(pop::session_of<S>(self)));
  return none();
}

PyResult aging_body(PyObject* self) {
  // aging_session is called as a plain statement with no VESSA_TRY, so this body always returns
  // None.
  aging_session(pop::session_of<S>(self));
  return none();
}

PyResult adult_counts_body(PyObject* self) {
  // session_adult_counts sums the live per-sex adult slices, and sex_totals_tuple turns those sums
  // into the Python result. The method doc gives the summation order.
  return pop::sex_totals_tuple(session_adult_counts(pop::session_of<S>(self)));
}

// ---------------------------------------------------------------------------
// The state exchange and the run, with this class's parameters

constexpr Param kSetStateParams[] = {{"ind_flat"}, {"sperm_flat"}, {"tick"}};
// Takes the counts, then the sperm storage, then the tick. restore_state below puts the tick first
// instead.
constexpr Signature kSetStateSig{"set_state", kSetStateParams};
// This differs from the discrete class's restore_state by the extra sperm_flat, which carries the
// sperm storage that this model keeps.
constexpr Param kRestoreStateParams[] = {
    {"tick"}, {"ind_flat"}, {"sperm_flat"}, {"rng_words"}, {"ecology"}};
constexpr Signature kRestoreStateSig{"restore_state", kRestoreStateParams};
// observation_mask defaults to None and checkpoint_every to 0. Unlike the discrete run, there is
// no wf argument, so the optional arguments sit at positions 2 and 3.
constexpr Param kRunParams[] = {{"n_ticks"},
                                {"record_interval"},
                                {"observation_mask", none_default()},
                                {"checkpoint_every", int_default(0)}};
constexpr Signature kRunSig{"run", kRunParams};

// This docstring is attached to the run entry of kLifecycleMethods.
constexpr const char kRunDoc[] =
    "Run up to n_ticks complete ticks natively, mutating the state arrays in place,\n"
    "and return the final tick.\n\n"
    "When record_interval > 0 and no history is bound, the retained native rows are\n"
    "exported in the legacy 2-D NumPy layout (rows, width); with a bound history the\n"
    "rows continue its timeline instead and the array is empty.\n\n"
    "Returns (final_tick, history, was_stopped).";

// ---------------------------------------------------------------------------
// Constructor and type

using Shared = pop::SharedMethods<S, g_engine_cell>;

// The stages and the tick of this model, the run and the live state.
const MethodDecl kLifecycleMethods[] = {
    VESSA_NOARG_METHOD("reproduction", g_engine_cell, Access::Exclusive, reproduction_body,
                       "Run the reproduction stage in place on the session-owned state."),
    VESSA_NOARG_METHOD("survival", g_engine_cell, Access::Exclusive, survival_body,
                       "Run the survival stage in place."),
    VESSA_NOARG_METHOD("aging", g_engine_cell, Access::Exclusive, aging_body,
                       "Run the aging stage in place."),
    VESSA_METHOD(kTickSig, g_engine_cell, Access::Exclusive, tick_body,
                 "Run one complete age-structured tick with declarative hooks.\n\n"
                 "Returns 0 (continue) or 1 (a hook requested a stop). The session owns the\n"
                 "tick cursor: a completed tick increments state_tick, while a hook stop\n"
                 "freezes it so that a retry re-runs the same tick."),
    VESSA_METHOD(kRunSig, g_engine_cell, Access::Exclusive, pop::run_body<S>, kRunDoc),
    VESSA_METHOD(kSetStateSig, g_engine_cell, Access::Exclusive, pop::set_state_body<S>,
                 "Install a full live state (counts, sperm storage, tick).\n\n"
                 "Used whenever the population state changes outside the engine:\n"
                 "construction with a live state, import_state and a backend refresh.\n"
                 "The session becomes Ready with phase cursor 0."),
    VESSA_NOARG_METHOD(
        "state_snapshot", g_engine_cell, Access::Shared, pop::state_snapshot_body<S>,
        "Return a point-in-time copy (tick, ind_flat, sperm_flat) of the live state."),
};

// The adult counts and the checkpoints of this model's state.
const MethodDecl kCheckpointMethods[] = {
    VESSA_NOARG_METHOD("adult_counts", g_engine_cell, Access::Shared, adult_counts_body,
                       "Sum the live adult per-sex counts without exporting the state arrays.\n\n"
                       "Each sex sums its contiguous adult slice in NumPy's pairwise order;\n"
                       "total is the float addition of both sums."),
    VESSA_NOARG_METHOD("snapshot_state", g_engine_cell, Access::Shared,
                       pop::snapshot_state_body<S>,
                       "Capture a memory checkpoint (tick, ind_flat, sperm_flat, rng_words,\n"
                       "ecology)."
                       VESSA_SNAPSHOT_STATE_DETAILS),
    VESSA_METHOD(kRestoreStateSig, g_engine_cell, Access::Exclusive, pop::restore_state_body<S>,
                 pop::kRestoreStateDoc),
    VESSA_METHOD(pop::kRestoreCheckpointSig, g_engine_cell, Access::Exclusive,
                 pop::restore_from_checkpoint_body<S>,
                 "Restore the newest record-aligned checkpoint for *tick*."
                 VESSA_RESTORE_CHECKPOINT_DETAILS),
};

// The class definition: its name, its constructor signature, its docstring, a constructor entry
// that runs pop::new_body<S> against g_engine_cell, and a collector whose clearing step is
// clear_session_callbacks<S>.
const ClassDef kClass{
    "EngineSession",
    &pop::kNewSig,
    "A stateful session for the age-structured engine. It owns the frozen blueprint, the\n"
    "mutable params, the random stream and a CSR hook program; the lifecycle kernels read\n"
    "the owned contracts directly at every stage boundary, so EcologyParams writes take\n"
    "effect within the same tick without rebuilding the session (the random stream keeps\n"
    "streaming).",
    nullptr,
    &ctor_entry<pop::kNewSig, g_engine_cell, pop::new_body<S>>,
    nullptr,
    &session_collector<S, clear_session_callbacks<S>>,
};

}  // namespace

Result<PyTypeObject*> engine_session_type() {
  // The method table is built by concatenating these slices in the order given. Here
  // slots_and_reads comes before tensor_write; DiscreteEngineSession lists the two the other way
  // round.
  return get_type(g_engine_cell, kClass,
                  {Shared::control, Shared::slots_and_reads, Shared::tensor_write, Shared::program,
                   kLifecycleMethods, Shared::counts, kCheckpointMethods, Shared::history});
}

}  // namespace vessa::py

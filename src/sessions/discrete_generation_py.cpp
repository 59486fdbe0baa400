// The Python class DiscreteEngineSession: the discrete-generation /
// Wright-Fisher population session.
//
// Its own methods are the constructor, `tick(wf)` (a one-tick run) and the
// method table; every other method has one body shared with EngineSession
// (sessions/population_py.h) over the DiscreteGenerationSession record
// (sessions/discrete_generation.h). The frame binds the arguments, takes the
// instance, and only then are the arguments converted, in declaration order.
#include <cstdint>
#include <memory>
#include <utility>

#include "binding/classes_py.h"
#include "hooks/hook_program_py.h"
#include "model/blueprint_py.h"
#include "model/ecology_py.h"
#include "sessions/discrete_generation.h"
#include "sessions/population_py.h"
#include "sessions/population_run.h"
#include "sessions/session_types_py.h"

namespace vessa::py {
namespace {

// The type cell of DiscreteEngineSession, used by every declaration in this file and passed to
// get_type.
TypeCell g_discrete_cell;

using S = DiscreteGenerationSession;
namespace pop = population;

// ---------------------------------------------------------------------------
// tick(wf): a run of one tick without recording or checkpoints

constexpr Param kTickParams[] = {{"wf"}};
constexpr Signature kTickSig{"tick", kTickParams};

// A one-tick run through run_session. record_interval and checkpoint_every keep RunPlan's
// defaults, and the run's final tick and rows are discarded.
PyResult tick_body(PyObject* self, Args& a) {
  RunPlan plan;
  // wf picks between the fused Wright-Fisher tick and the discrete lifecycle tick inside
  // session_run_tick.
  VESSA_ASSIGN(plan.wright_fisher, arg(a, 0, extract_bool));
  // Fixing n_ticks at 1 gives the same bookkeeping as a full run, including the hook-stop
  // handling.
  plan.n_ticks = 1;
  VESSA_ASSIGN(RunResult result, run_session(pop::session_of<S>(self), plan));
  // A stopped run maps to 1 and a completed one to 0, which is the same code pair as
  // EngineSession.tick.
  return to_py(static_cast<std::int64_t>(result.stopped ? 1 : 0));
}

constexpr const char kTickDoc[] =
    "Run one discrete or Wright-Fisher tick in place.\n\n"
    "Parameters\n"
    "----------\n"
    "individual_count\n"
    "    Mutable discrete state array.\n"
    "tick\n"
    "    Current tick.\n"
    "wf\n"
    "    If true, use the fused Wright-Fisher tick.\n\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    0 when the tick completed, 1 when a hook requested a stop.";

// wf sits third, so observation_mask and checkpoint_every are at positions 3 and 4 here, one later
// than in EngineSession.run.
constexpr Param kRunParams[] = {{"n_ticks"},
                                {"record_interval"},
                                {"wf"},
                                {"observation_mask", none_default()},
                                {"checkpoint_every", int_default(0)}};
constexpr Signature kRunSig{"run", kRunParams};

constexpr const char kRunDoc[] =
    "Run up to n_ticks discrete or Wright-Fisher ticks natively with optional recording.\n\n"
    "wf selects the fused Wright-Fisher tick. When record_interval > 0 and no history\n"
    "is bound, the retained native rows are exported as a 2-D NumPy array (rows,\n"
    "width); with a bound history the rows continue its timeline instead and the\n"
    "array is empty.\n\n"
    "Returns\n"
    "-------\n"
    "(final_tick, history, was_stopped)";

// ---------------------------------------------------------------------------
// The state exchange, with this class's parameters

constexpr Param kSetStateParams[] = {{"ind_flat"}, {"tick"}};
// There is no sperm_flat because this record has no sperm storage: its sperm_slice is always
// empty.
constexpr Signature kSetStateSig{"set_state", kSetStateParams};
// restore_state omits sperm_flat for the same reason. Its checkpoints carry empty sperm copies.
constexpr Param kRestoreStateParams[] = {{"tick"}, {"ind_flat"}, {"rng_words"}, {"ecology"}};
constexpr Signature kRestoreStateSig{"restore_state", kRestoreStateParams};

// ---------------------------------------------------------------------------
// Constructor and type

using Shared = pop::SharedMethods<S, g_discrete_cell>;

// The tick of this model, the run and the live state.
const MethodDecl kLifecycleMethods[] = {
    VESSA_METHOD(kTickSig, g_discrete_cell, Access::Exclusive, tick_body, kTickDoc),
    VESSA_METHOD(kRunSig, g_discrete_cell, Access::Exclusive, pop::run_body<S>, kRunDoc),
    VESSA_METHOD(kSetStateSig, g_discrete_cell, Access::Exclusive, pop::set_state_body<S>,
                 "Install a full live state (counts, tick).\n\n"
                 "Used whenever the population state changes outside the engine:\n"
                 "construction with a live state, import_state and a backend refresh.\n"
                 "The session becomes Ready with phase cursor 0."),
    VESSA_NOARG_METHOD("state_snapshot", g_discrete_cell, Access::Shared,
                       pop::state_snapshot_body<S>,
                       "Return a point-in-time copy (tick, ind_flat) of the live state."),
};

// The checkpoints of this model's state.
const MethodDecl kCheckpointMethods[] = {
    VESSA_NOARG_METHOD("snapshot_state", g_discrete_cell, Access::Shared,
                       pop::snapshot_state_body<S>,
                       "Capture a memory checkpoint (tick, ind_flat, rng_words, ecology)."
                       VESSA_SNAPSHOT_STATE_DETAILS),
    VESSA_METHOD(kRestoreStateSig, g_discrete_cell, Access::Exclusive,
                 pop::restore_state_body<S>, pop::kRestoreStateDoc),
    VESSA_METHOD(pop::kRestoreCheckpointSig, g_discrete_cell, Access::Exclusive,
                 pop::restore_from_checkpoint_body<S>,
                 "Restore the newest record-aligned checkpoint for *tick* (discrete)."
                 VESSA_RESTORE_CHECKPOINT_DETAILS),
};

// The constructor and collector are the same shared templates EngineSession uses, instantiated for
// DiscreteGenerationSession against this class's own cell.
const ClassDef kClass{
    "DiscreteEngineSession",
    &pop::kNewSig,
    "A stateful session for the discrete-generation / Wright-Fisher engine. It owns the\n"
    "frozen blueprint, the mutable params, the random stream and a CSR hook program; the\n"
    "lifecycle kernels read the owned contracts directly at every stage boundary, so\n"
    "params writes take effect within the same tick without rebuilding the session (the\n"
    "random stream keeps streaming).",
    nullptr,
    &ctor_entry<pop::kNewSig, g_discrete_cell, pop::new_body<S>>,
    nullptr,
    &session_collector<S, clear_session_callbacks<S>>,
};

}  // namespace

Result<PyTypeObject*> discrete_engine_session_type() {
  // tensor_write comes before slots_and_reads here. Unlike EngineSession, kLifecycleMethods has no
  // stage methods and kCheckpointMethods has no adult_counts.
  return get_type(g_discrete_cell, kClass,
                  {Shared::control, Shared::tensor_write, Shared::slots_and_reads, Shared::program,
                   kLifecycleMethods, Shared::counts, kCheckpointMethods, Shared::history});
}

}  // namespace vessa::py

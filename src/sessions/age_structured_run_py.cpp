// Python bodies of the EngineSession methods for runs, checkpoints and the
// history binding. The frame has bound the arguments and taken the instance
// (exclusive, except observe_current) before a body runs; each body converts
// its arguments in declaration order and hands over to the record's
// operations in sessions/population_run.h.
#include "sessions/age_structured_run_py.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "output/history_py.h"
#include "output/observation.h"
#include "sessions/age_structured.h"
#include "sessions/population_run.h"
#include "sessions/ecology_snapshot_py.h"

namespace vessa::py {
namespace {

// The defaults are given as text ("None", "0"). run_body tests a[3] so that checkpoint_every is
// only converted when the caller passed it.
constexpr Param kRunParams[] = {
    {"n_ticks"}, {"record_interval"}, {"observation_mask", "None"}, {"checkpoint_every", "0"}};
// The qualified name EngineSession.run() is the name the frame uses for this signature.
constexpr Signature kRunSig{"EngineSession.run()", kRunParams};

constexpr Param kRestoreCheckpointParams[] = {{"tick"}};
constexpr Signature kRestoreCheckpointSig{"EngineSession.restore_from_checkpoint()",
                                          kRestoreCheckpointParams};

// All four arguments are required: a 1-D float64 mask, a list of unsigned indices and two flags.
constexpr Param kObserveCurrentParams[] = {{"mask"}, {"selected"}, {"collapse_age"}, {"aggregate"}};
constexpr Signature kObserveCurrentSig{"EngineSession.observe_current()", kObserveCurrentParams};

constexpr Param kBindHistoryParams[] = {{"history"}};
constexpr Signature kBindHistorySig{"EngineSession.bind_history()", kBindHistoryParams};

constexpr Param kRecordHistoryParams[] = {{"continuation"}};
constexpr Signature kRecordHistorySig{"EngineSession.record_history()", kRecordHistoryParams};

// from_tick is the oldest tick whose checkpoints are kept.
constexpr Param kRetainCheckpointsParams[] = {{"from_tick"}};
constexpr Signature kRetainCheckpointsSig{"EngineSession.retain_checkpoints_from()",
                                          kRetainCheckpointsParams};

constexpr Param kTruncateCheckpointsParams[] = {{"retain_until_tick"}};
constexpr Signature kTruncateCheckpointsSig{"EngineSession.truncate_checkpoints()",
                                            kTruncateCheckpointsParams};

constexpr const char kRunDoc[] =
    "Run up to n_ticks complete ticks natively, mutating the state arrays in place,\n"
    "and return the final tick.\n\n"
    "When record_interval > 0 and no history is bound, the retained native rows are\n"
    "exported in the legacy 2-D NumPy layout (rows, width); with a bound history the\n"
    "rows continue its timeline instead and the array is empty.\n\n"
    "Returns (final_tick, history, was_stopped).";

// This docstring is attached to restore_from_checkpoint_body in kCheckpointMethods.
constexpr const char kRestoreCheckpointDoc[] =
    "Restore the newest record-aligned checkpoint for *tick*.\n\n"
    "The state arrays are written back in place, the random stream continues from\n"
    "the captured words and the ecology is restored through the validated write\n"
    "channels; genetics are left untouched. Only a checkpoint of exactly this tick\n"
    "is used, with no nearest-earlier fallback. A bound history is cut back to the\n"
    "tick. Returns (tick, ecology), or None when no checkpoint holds the tick;\n"
    "raises ValueError when the checkpoint's array sizes do not match the session.";

constexpr const char kObserveCurrentDoc[] =
    "Project the current engine-owned state without exporting raw arrays.\n\n"
    "Returns (tick, observation).";

constexpr const char kBindHistoryDoc[] =
    "Attach the same native history object used by the public query adapter.\n\n"
    "Runs then record into it, and audit rows of runs and explicit events go to its\n"
    "primary parameter log. Binding another history replaces this one.";

constexpr const char kRecordHistoryDoc[] =
    "Record a manual stable boundary and its complete native checkpoint.";

constexpr const char kClearCheckpointsDoc[] =
    "Drop every stored checkpoint (paired with ``clear_history``).";

constexpr const char kRetainCheckpointsDoc[] =
    "Drop checkpoints older than *from_tick* (history eviction pair).\n\n"
    "When the recording plan evicts the oldest history rows, their checkpoints stop\n"
    "being restorable and must be dropped with them, so that the checkpoint store\n"
    "stays bounded.";

constexpr const char kTruncateCheckpointsDoc[] =
    "Drop checkpoints captured after *retain_until_tick*.\n\n"
    "After a restore, reruns from the restored tick overwrite later ticks, so stale\n"
    "future checkpoints must not survive.";


// The exported rows as a new C-ordered (rows, width) array that takes the
// vector over; (0, 0) when nothing was recorded.
PyResult history_array(RowBlock&& block) {
  // When no rows were recorded, which includes every run with a bound history, the result is a (0,
  // 0) float64 array rather than an error.
  if (block.rows == 0) {
    double* data = nullptr;
    // new_f64_array reports the new buffer through data. Nothing is written to it because the
    // array has no elements.
    return new_f64_array({0, 0}, &data);
  }
  // The shape is taken from the block, so values must hold rows * cols doubles. For example, 3
  // rows of width 5 need 15 values and give a (3, 5) array.
  const std::array<std::size_t, 2> shape{block.rows, block.cols};
  // The vector is moved into the array, so the row data is handed over rather than duplicated
  // here.
  return vector_to_array(std::move(block.values), shape);
}

// ---------------------------------------------------------------------------
// run

PyResult run_body(PyObject* self, Args& a) {
  // Fields that this body does not set keep RunPlan's defaults. For example, checkpoint_every
  // stays at its default when a[3] is empty.
  RunPlan plan;
  VESSA_ASSIGN(plan.n_ticks, arg(a, 0, extract_i64));
  VESSA_ASSIGN(plan.record_interval, arg(a, 1, extract_i64));
  // The mask is optional. When given, it must convert as a four-dimensional float64 array.
  VESSA_ASSIGN(std::optional<Array> mask, arg_optional<Array>(a, 2, f64_array(4)));
  // a[3] is empty when the caller left checkpoint_every out.
  if (a[3]) {
    VESSA_ASSIGN(plan.checkpoint_every, arg(a, 3, extract_i64));
  }
  // The record is fetched only after every argument has been converted, keeping the
  // declaration-order rule.
  AgeStructuredSession& s = session_of(self);

  if (mask) {
    // A non-contiguous mask is not an error at this point. It is only flagged, and run_session
    // handles the flag once the run has started.
    if (!mask->contiguous()) {
      // Refused once the session is Running, so the run ends Failed.
      plan.mask_not_contiguous = true;
    } else if (!s.history) {
      // A bound store ignores the mask; otherwise it is copied in row-major
      // order of its four dimensions (a Fortran-ordered array by index).
      plan.mask = mask->gather<double>();
    }
    // The Python array is released before the run. Without a bound history the mask's values were
    // already copied into plan.mask.
    mask.reset();  // the array is not needed any more
  }

  // run_session's error is returned unchanged. On success the result carries the final tick, the
  // exported rows and the stop flag.
  VESSA_ASSIGN(RunResult result, run_session(s, plan));
  // history_array can fail as an allocation. Its error is returned after the run has already
  // changed the state.
  VESSA_ASSIGN(Ref history, history_array(std::move(result.history)));
  // The tuple is (final_tick, history, was_stopped), matching kRunDoc.
  return make_tuple({to_py(result.final_tick), std::move(history), to_py_bool(result.stopped)});
}

// ---------------------------------------------------------------------------
// Checkpoints and the history binding

PyResult restore_from_checkpoint_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 0, extract_i64));
  AgeStructuredSession& s = session_of(self);
  // restored is empty when no checkpoint holds exactly this tick. An error from the restore
  // itself, such as mismatched sizes, propagates instead.
  VESSA_ASSIGN(const std::optional<std::int64_t> restored, restore_session_checkpoint(s, tick));
  // A missing checkpoint yields None, not an exception.
  if (!restored) return none();
  // The ecology is exported after the restore, so the dict shows the restored parameters.
  VESSA_ASSIGN(Ref ecology, export_ecology_dict(s.ecology_params));
  return make_tuple({to_py(*restored), std::move(ecology)});
}

PyResult observe_current_body(PyObject* self, Args& a) {
  // The mask must be 1-D float64. All four arguments are converted before the contiguity check
  // below.
  VESSA_ASSIGN(Array mask, arg(a, 0, f64_array(1)));
  VESSA_ASSIGN(std::vector<std::uint64_t> selected, arg(a, 1, extract_u64_list));
  VESSA_ASSIGN(const bool collapse_age, arg(a, 2, extract_bool));
  VESSA_ASSIGN(const bool aggregate, arg(a, 3, extract_bool));
  // A non-contiguous mask is refused with a TypeError before the session is read.
  if (!mask.contiguous()) return not_contiguous_type_error();
  const AgeStructuredSession& s = session_of(self);
  // The projection sees a leading extent of 1, then the sexes, ages and ztypes of the blueprint,
  // each converted through dim_count.
  const PopulationDims dims{1, dim_count(s.blueprint.n_sexes), dim_count(s.blueprint.n_ages),
                            dim_count(s.blueprint.n_ztypes)};
  // The mask is read in place: nothing runs Python code before the
  // projection has finished with it.
  VESSA_ASSIGN(std::vector<double> observation,
               project_state(s.individual_count, mask.f64(), dims, selected, collapse_age,
                             aggregate));
  // The tick is read under the same shared hold as the counts, so the pair describes one state.
  const std::int64_t tick = s.state_tick;
  // The observation vector is moved into a new 1-D array.
  VESSA_ASSIGN(Ref array, vector_to_array(std::move(observation)));
  return make_tuple({to_py(tick), std::move(array)});
}

PyResult bind_history_body(PyObject* self, Args& a) {
  // history_store_of yields shared ownership of the native store. The session then holds it
  // alongside any Python reference.
  VESSA_ASSIGN(std::shared_ptr<HistoryStore> store, arg(a, 0, history_store_of));
  // The doc for this method says a later bind replaces the store bound here.
  bind_session_history(session_of(self), std::move(store));
  return none();
}

PyResult record_history_body(PyObject* self, Args& a) {
  // The continuation flag is passed unchanged to record_session_history, whose error propagates.
  VESSA_ASSIGN(const bool continuation, arg(a, 0, extract_bool));
  VESSA_TRY(record_session_history(session_of(self), continuation));
  return none();
}

PyResult clear_checkpoints_body(PyObject* self) {
  // Every checkpoint is dropped whether or not a history is bound.
  clear_session_checkpoints(session_of(self));
  return none();
}

PyResult retain_checkpoints_from_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t from_tick, arg(a, 0, extract_i64));
  // Pairs with history eviction: checkpoints before from_tick are dropped.
  retain_session_checkpoints_from(session_of(self), from_tick);
  return none();
}

PyResult truncate_checkpoints_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t retain_until_tick, arg(a, 0, extract_i64));
  // Checkpoints after retain_until_tick are dropped, typically after a restore to that tick.
  truncate_session_checkpoints(session_of(self), retain_until_tick);
  return none();
}

// ---------------------------------------------------------------------------
// Method table slices

const MethodDecl kRunMethods[] = {
    VESSA_METHOD("run", kRunSig, g_engine_cell, Access::Exclusive, run_body, kRunDoc),
};

// observe_current only reads the session, so it is the one entry here declared with
// Access::Shared.
const MethodDecl kCheckpointMethods[] = {
    VESSA_METHOD("restore_from_checkpoint", kRestoreCheckpointSig, g_engine_cell,
                 Access::Exclusive, restore_from_checkpoint_body, kRestoreCheckpointDoc),
    VESSA_METHOD("observe_current", kObserveCurrentSig, g_engine_cell, Access::Shared,
                 observe_current_body, kObserveCurrentDoc),
    VESSA_METHOD("bind_history", kBindHistorySig, g_engine_cell, Access::Exclusive,
                 bind_history_body, kBindHistoryDoc),
    VESSA_METHOD("record_history", kRecordHistorySig, g_engine_cell, Access::Exclusive,
                 record_history_body, kRecordHistoryDoc),
    VESSA_NOARG_METHOD("clear_checkpoints", g_engine_cell, Access::Exclusive,
                       clear_checkpoints_body, kClearCheckpointsDoc),
    VESSA_METHOD("retain_checkpoints_from", kRetainCheckpointsSig, g_engine_cell,
                 Access::Exclusive, retain_checkpoints_from_body, kRetainCheckpointsDoc),
    VESSA_METHOD("truncate_checkpoints", kTruncateCheckpointsSig, g_engine_cell,
                 Access::Exclusive, truncate_checkpoints_body, kTruncateCheckpointsDoc),
};

}  // namespace

// Both slices are fixed static tables; callers place them at their positions in the class's method
// table.
MethodSlice engine_run_methods() { return kRunMethods; }
MethodSlice engine_checkpoint_methods() { return kCheckpointMethods; }

}  // namespace vessa::py

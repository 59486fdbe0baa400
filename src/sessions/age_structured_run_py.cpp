// Python bodies of the EngineSession methods for runs, checkpoints and the
// history binding. The frame has bound the arguments and taken the instance
// (exclusive, except observe_current) before a body runs; each body converts
// its arguments in declaration order and hands over to the record's
// operations in sessions/age_structured_run.h.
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
#include "sessions/age_structured_run.h"
#include "sessions/ecology_snapshot_py.h"

namespace vessa::py {
namespace {

AgeStructuredSession& session_of(PyObject* self) {
  return record_of<AgeStructuredSession>(self);
}

// The exported rows as a new C-ordered (rows, width) array that takes the
// vector over; (0, 0) when nothing was recorded.
PyResult history_array(RowBlock&& block) {
  if (block.rows == 0) {
    double* data = nullptr;
    return new_f64_array({0, 0}, &data);
  }
  const std::array<std::size_t, 2> shape{block.rows, block.cols};
  return vector_to_array(std::move(block.values), shape);
}

}  // namespace

// ---------------------------------------------------------------------------
// run

PyResult engine_run_body(PyObject* self, Args& a) {
  RunPlan plan;
  VESSA_ASSIGN(plan.n_ticks, arg(a, 0, extract_i64));
  VESSA_ASSIGN(plan.record_interval, arg(a, 1, extract_i64));
  VESSA_ASSIGN(std::optional<Array> mask, arg_optional<Array>(a, 2, f64_array(4)));
  if (a[3]) {
    VESSA_ASSIGN(plan.checkpoint_every, arg(a, 3, extract_i64));
  }
  AgeStructuredSession& s = session_of(self);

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

  VESSA_ASSIGN(RunResult result, run_session(s, plan));
  VESSA_ASSIGN(Ref history, history_array(std::move(result.history)));
  return make_tuple({to_py(result.final_tick), std::move(history), to_py_bool(result.stopped)});
}

// ---------------------------------------------------------------------------
// Checkpoints and the history binding

PyResult engine_restore_from_checkpoint_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t tick, arg(a, 0, extract_i64));
  AgeStructuredSession& s = session_of(self);
  VESSA_ASSIGN(const std::optional<std::int64_t> restored, restore_session_checkpoint(s, tick));
  if (!restored) return none();
  VESSA_ASSIGN(Ref ecology, export_ecology_dict(s.ecology_params));
  return make_tuple({to_py(*restored), std::move(ecology)});
}

PyResult engine_observe_current_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(Array mask, arg(a, 0, f64_array(1)));
  VESSA_ASSIGN(std::vector<std::uint64_t> selected, arg(a, 1, extract_u64_list));
  VESSA_ASSIGN(const bool collapse_age, arg(a, 2, extract_bool));
  VESSA_ASSIGN(const bool aggregate, arg(a, 3, extract_bool));
  if (!mask.contiguous()) return not_contiguous_type_error();
  const AgeStructuredSession& s = session_of(self);
  const PopulationDims dims{1, dim_count(s.blueprint.n_sexes), dim_count(s.blueprint.n_ages),
                            dim_count(s.blueprint.n_ztypes)};
  // The mask is read in place: nothing runs Python code before the
  // projection has finished with it.
  VESSA_ASSIGN(std::vector<double> observation,
               project_state(s.individual_count, mask.f64(), dims, selected, collapse_age,
                             aggregate));
  const std::int64_t tick = s.state_tick;
  VESSA_ASSIGN(Ref array, vector_to_array(std::move(observation)));
  return make_tuple({to_py(tick), std::move(array)});
}

PyResult engine_bind_history_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(std::shared_ptr<HistoryStore> store, arg(a, 0, history_store_of));
  bind_session_history(session_of(self), std::move(store));
  return none();
}

PyResult engine_record_history_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const bool continuation, arg(a, 0, extract_bool));
  VESSA_TRY(record_session_history(session_of(self), continuation));
  return none();
}

PyResult engine_clear_checkpoints_body(PyObject* self) {
  clear_session_checkpoints(session_of(self));
  return none();
}

PyResult engine_retain_checkpoints_from_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t from_tick, arg(a, 0, extract_i64));
  retain_session_checkpoints_from(session_of(self), from_tick);
  return none();
}

PyResult engine_truncate_checkpoints_body(PyObject* self, Args& a) {
  VESSA_ASSIGN(const std::int64_t retain_until_tick, arg(a, 0, extract_i64));
  truncate_session_checkpoints(session_of(self), retain_until_tick);
  return none();
}

}  // namespace vessa::py

// The EngineSession methods of runs, checkpoints and the history binding, as
// two slices of the class's method table (they sit at two places in it).
#pragma once

#include "python/binding.h"
#include "sessions/age_structured.h"

namespace vessa::py {

// The EngineSession type's cell (defined with the class).
extern TypeCell g_engine_cell;

// The record behind an EngineSession instance.
inline AgeStructuredSession& session_of(PyObject* self) {
  return record_of<AgeStructuredSession>(self);
}

// run
MethodSlice engine_run_methods();
// restore_from_checkpoint, observe_current, bind_history, record_history,
// clear_checkpoints, retain_checkpoints_from, truncate_checkpoints
MethodSlice engine_checkpoint_methods();

}  // namespace vessa::py

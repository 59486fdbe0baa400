// The EngineSession methods of runs, checkpoints and the history binding:
// their argument tables, docstrings and bodies, for the class's method table.
#pragma once

#include "python/binding.h"

namespace vessa::py {

inline constexpr const char* kRunParams[] = {"n_ticks", "record_interval", "observation_mask",
                                             "checkpoint_every"};
inline constexpr Signature kRunSig{"EngineSession.run()", kRunParams, 2};

inline constexpr const char* kRestoreCheckpointParams[] = {"tick"};
inline constexpr Signature kRestoreCheckpointSig{"EngineSession.restore_from_checkpoint()",
                                                 kRestoreCheckpointParams, 1};

inline constexpr const char* kObserveCurrentParams[] = {"mask", "selected", "collapse_age",
                                                        "aggregate"};
inline constexpr Signature kObserveCurrentSig{"EngineSession.observe_current()",
                                              kObserveCurrentParams, 4};

inline constexpr const char* kBindHistoryParams[] = {"history"};
inline constexpr Signature kBindHistorySig{"EngineSession.bind_history()", kBindHistoryParams,
                                           1};

inline constexpr const char* kRecordHistoryParams[] = {"continuation"};
inline constexpr Signature kRecordHistorySig{"EngineSession.record_history()",
                                             kRecordHistoryParams, 1};

inline constexpr const char* kRetainCheckpointsParams[] = {"from_tick"};
inline constexpr Signature kRetainCheckpointsSig{"EngineSession.retain_checkpoints_from()",
                                                 kRetainCheckpointsParams, 1};

inline constexpr const char* kTruncateCheckpointsParams[] = {"retain_until_tick"};
inline constexpr Signature kTruncateCheckpointsSig{"EngineSession.truncate_checkpoints()",
                                                   kTruncateCheckpointsParams, 1};

inline constexpr const char kRunDoc[] =
    "run($self, n_ticks, record_interval, observation_mask=None, checkpoint_every=0)\n--\n\n"
    "Run up to n_ticks complete ticks natively, mutating the state arrays in place,\n"
    "and return the final tick.\n\n"
    "When record_interval > 0 and no history is bound, the retained native rows are\n"
    "exported in the legacy 2-D NumPy layout (rows, width); with a bound history the\n"
    "rows continue its timeline instead and the array is empty.\n\n"
    "Returns (final_tick, history, was_stopped).";

inline constexpr const char kRestoreCheckpointDoc[] =
    "restore_from_checkpoint($self, tick)\n--\n\n"
    "Restore the newest record-aligned checkpoint for *tick*.\n\n"
    "The state arrays are written back in place, the random stream continues from\n"
    "the captured words and the ecology is restored through the validated write\n"
    "channels; genetics are left untouched. Only a checkpoint of exactly this tick\n"
    "is used, with no nearest-earlier fallback. A bound history is cut back to the\n"
    "tick. Returns (tick, ecology), or None when no checkpoint holds the tick;\n"
    "raises ValueError when the checkpoint's array sizes do not match the session.";

inline constexpr const char kObserveCurrentDoc[] =
    "observe_current($self, mask, selected, collapse_age, aggregate)\n--\n\n"
    "Project the current engine-owned state without exporting raw arrays.\n\n"
    "Returns (tick, observation).";

inline constexpr const char kBindHistoryDoc[] =
    "bind_history($self, history)\n--\n\n"
    "Attach the same native history object used by the public query adapter.\n\n"
    "Runs then record into it, and audit rows of runs and explicit events go to its\n"
    "primary parameter log. Binding another history replaces this one.";

inline constexpr const char kRecordHistoryDoc[] =
    "record_history($self, continuation)\n--\n\n"
    "Record a manual stable boundary and its complete native checkpoint.";

inline constexpr const char kClearCheckpointsDoc[] =
    "clear_checkpoints($self)\n--\n\n"
    "Drop every stored checkpoint (paired with ``clear_history``).";

inline constexpr const char kRetainCheckpointsDoc[] =
    "retain_checkpoints_from($self, from_tick)\n--\n\n"
    "Drop checkpoints older than *from_tick* (history eviction pair).\n\n"
    "When the recording plan evicts the oldest history rows, their checkpoints stop\n"
    "being restorable and must be dropped with them, so that the checkpoint store\n"
    "stays bounded.";

inline constexpr const char kTruncateCheckpointsDoc[] =
    "truncate_checkpoints($self, retain_until_tick)\n--\n\n"
    "Drop checkpoints captured after *retain_until_tick*.\n\n"
    "After a restore, reruns from the restored tick overwrite later ticks, so stale\n"
    "future checkpoints must not survive.";

PyResult engine_run_body(PyObject* self, Args& a);
PyResult engine_restore_from_checkpoint_body(PyObject* self, Args& a);
PyResult engine_observe_current_body(PyObject* self, Args& a);
PyResult engine_bind_history_body(PyObject* self, Args& a);
PyResult engine_record_history_body(PyObject* self, Args& a);
PyResult engine_clear_checkpoints_body(PyObject* self);
PyResult engine_retain_checkpoints_from_body(PyObject* self, Args& a);
PyResult engine_truncate_checkpoints_body(PyObject* self, Args& a);

}  // namespace vessa::py

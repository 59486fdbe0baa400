// Multi-tick runs of the two population sessions (age-structured and
// discrete-generation), their checkpoint stores and their binding to a
// history store. One driver serves both records; each supplies its tick
// (`session_run_tick`) and its state slices (`sperm_slice`, empty in the
// discrete model).
//
// A run makes passes 0..n over the boundaries it reaches: each pass moves the
// audit rows committed so far into the bound store's primary log, records a
// row when the record interval divides the tick, captures a checkpoint for a
// newly stored row, drops checkpoints the store can no longer restore, and
// then (except on the last pass or after a stop) runs one tick. Without a
// bound store the rows go into a temporary store that the run exports.
//
// The loop allocates nothing per tick beyond what it records: the context,
// the scratch and the store are made once per run, the kernel works on the
// session's own arrays, and the store's lock is held only for the recording
// part of a pass, never across a tick.
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "output/history.h"
#include "sessions/population.h"
#include "sessions/run_plan.h"

namespace vessa {

inline constexpr const char* kHistoryNotInitialized = "History is not initialized";

struct AgeStructuredSession;
struct DiscreteGenerationSession;

struct RunResult {
  std::int64_t final_tick = 0;
  // The temporary store's rows, oldest first; rows == 0 (and cols == 0) when
  // nothing was recorded or a store is bound.
  RowBlock history;
  bool stopped = false;
};

// The whole run: the Ready guard, with ticks to run the refusal of a
// session at the largest tick, then the refusal of a run that would record a
// row above kLargestRowTick (`run_rows_refusal`; all refused with nothing
// changed), then
// Running until the settlement: success or a hook stop installs the genetics
// candidate of the run and drops the queued callback candidates, a failure
// drops the unflushed audit rows and the run's candidate and installs the
// genetics of each queued candidate in queue order. The session ends Failed
// (phase cursor at the phase the failing tick was in, also when the tick
// threw, as after a failed `EngineSession.tick`; after a failed recording
// pass the phase the last tick ended in), Stopped (phase cursor at the
// stopping boundary) or Ready with phase 0.
//
// After a failure `state_tick` holds the tick the run had reached (the tick
// that failed, or the boundary whose recording failed), so that it always
// matches the state arrays.
//
// Errors of the tick kernel and of the checkpoint capture are marked as
// kernel failures (ErrorKind::Kernel); the others keep their kinds.
template <class Session>
Result<RunResult> run_session(Session& s, const RunPlan& plan);

// ---------------------------------------------------------------------------
// History binding and the checkpoint store

// Replaces (and releases) any earlier binding. Checks nothing about the store.
template <class Session>
void bind_session_history(Session& s, std::shared_ptr<HistoryStore> store);

// A manual boundary: the row of the live state (ValueError
// kHistoryNotInitialized without a bound store, then OverflowError
// `row_tick_refusal` above kLargestRowTick). A newly stored row is
// stamped with the session's phase cursor and state name and, in raw mode,
// gets a checkpoint carrying that phase and state (appended without looking
// for one with the same tick). Then, stored or not, the checkpoints older
// than the store's oldest row are dropped. The store's lock is held
// throughout.
template <class Session>
Status record_session_history(Session& s, bool continuation);

// `restore_from_checkpoint` in two halves, so that a caller can build its
// result from the restored ecology between them and a refusal at any step
// leaves the session, its bound store and the store's logs as they were.
//
// `prepare_session_restore` does every step that can fail and writes nothing:
// it finds the newest checkpoint of exactly `tick` (none: nullopt), checks its
// sizes (ValueError kCheckpointSizeMismatch), checks that a bound store holds
// a row at the tick to cut back to (its "Tick {} not found in history."), and
// restores the checkpoint's ecology section and custom slots onto a copy of
// the session's ecology through the validated writes (their errors).
struct PreparedRestore {
  std::int64_t tick = 0;
  std::size_t checkpoint = 0;  // its index in the session's checkpoint store
  EcologyParams ecology;       // the ecology the restore puts in force
};

template <class Session>
Result<std::optional<PreparedRestore>> prepare_session_restore(const Session& s,
                                                               std::int64_t tick);

// The writes: a bound store cut back to the tick (the one step left that can
// refuse, and only if the store lost that row since the preparation: then
// nothing is written), then the state arrays, tick, execution state, phase
// cursor and stream from the checkpoint, and the prepared ecology swapped in.
// Genetics, hooks, journal and the checkpoint store stay. The session must
// not have changed since the preparation.
template <class Session>
Status commit_session_restore(Session& s, PreparedRestore&& restore);

// Drops, keeping order, the checkpoints below `from_tick` / above
// `retain_until_tick` / all of them.
template <class Session>
void retain_session_checkpoints_from(Session& s, std::int64_t from_tick);
template <class Session>
void truncate_session_checkpoints(Session& s, std::int64_t retain_until_tick);
template <class Session>
void clear_session_checkpoints(Session& s);

// Each is defined once, in population_run.cpp, for AgeStructuredSession and
// DiscreteGenerationSession.

}  // namespace vessa

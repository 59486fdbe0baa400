// Multi-tick runs of the spatial session, its recording into a bound history
// store and its checkpoint store.
//
// A checkpoint holds the stacked state, every deme's stream and a deep copy
// of the ecology columns; the variant bank, the ids, the hook program, the
// journal and the seed are not part of it, so a restore keeps the genetics as
// they stand (a run whose genetics changed after the capture does not repeat
// exactly).
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "output/history.h"
#include "sessions/spatial.h"

namespace vessa {

inline constexpr const char* kSpatialHistoryNotInitialized = "History is not initialized";

// (tick, was_stopped) of `run_steps`.
struct SpatialRunResult {
  std::int64_t tick = 0;
  bool stopped = false;
};

// `run_steps(n_ticks, record_interval)`: ValueError "n_steps must be >= 0"
// for a negative count; with ticks to run, a session that is not Ready or at
// tick 2^63 - 1 (the refusals of its first tick), a run that would record
// without a bound store, and then one that would record a row above
// kLargestRowTick (`run_rows_refusal`), are refused before anything is
// recorded or run. With a positive interval the start boundary (when
// the tick is a multiple) and every completed tick on a multiple are
// recorded with continuation; a stopped tick ends the run unrecorded. The
// first failure is returned at once; what ran before it stays. Before each
// tick `interrupted` (when given) is asked, about once a millisecond, whether
// the run is to end early: its error leaves the session Failed at that tick
// boundary and is returned.
Result<SpatialRunResult> run_spatial_steps(SpatialSession& s, std::int64_t n_ticks,
                                           std::int64_t record_interval,
                                           Status (*interrupted)() = nullptr);

// One row of the live state into the bound store (ValueError "History is not
// initialized" without one, then OverflowError `row_tick_refusal` above
// kLargestRowTick). A newly stored row is stamped with the phase
// cursor and the state's name and, in raw mode, gets a checkpoint; then,
// stored or not, checkpoints older than the store's oldest row are dropped.
Status record_spatial_history(SpatialSession& s, bool continuation);

// Appends a checkpoint of the live session (no check for one of the same
// tick); returns the tick.
std::int64_t store_spatial_checkpoint(SpatialSession& s);

// The newest checkpoint of exactly `tick` (none: nullopt, nothing changed).
// A bound store is cut back to the tick first (its error leaves everything
// unchanged); then state, streams (four zero words: the stream of seed 0),
// ecology columns, tick, state and phase cursor come from the checkpoint,
// and the checkpoints after it are dropped.
Result<std::optional<std::int64_t>> restore_spatial_checkpoint(SpatialSession& s,
                                                               std::int64_t tick);

void retain_spatial_checkpoints_from(SpatialSession& s, std::int64_t from_tick);
void truncate_spatial_checkpoints(SpatialSession& s, std::int64_t retain_until_tick);
void clear_spatial_checkpoints(SpatialSession& s);

// Replaces (and releases) any earlier binding; checks nothing about the store.
void bind_spatial_history(SpatialSession& s, std::shared_ptr<HistoryStore> store);

// The projection of the stacked counts with the blueprint's n_demes (not the
// session's deme count) as the deme dimension.
Result<std::vector<double>> observe_spatial_state(const SpatialSession& s,
                                                  std::span<const double> mask,
                                                  std::span<const std::uint64_t> selected,
                                                  bool collapse_age, bool aggregate);

}  // namespace vessa

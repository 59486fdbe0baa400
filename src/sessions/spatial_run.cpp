#include "sessions/spatial_run.h"

#include <algorithm>

#include "common/format.h"
#include "kernels/checkpoint.h"
#include "output/observation.h"
#include "sessions/interruption.h"
#include "sessions/settlement.h"

namespace vessa {
namespace {

std::span<const double> recorded_sperm(const SpatialSession& s) {
  // The discrete model records no sperm block.
  if (s.discrete_model) return {};
  return s.sperm_storage_all;
}

// Signed remainder, as the interval test of a run uses it.
bool on_interval(std::int64_t tick, std::int64_t interval) { return tick % interval == 0; }

// Whether a run of `n_ticks` from `tick` would record at all with
// `interval` > 0: by the rule of its row-tick check, so a multiple past the
// last tick is no recording.
bool meets_interval(std::int64_t tick, std::int64_t n_ticks, std::int64_t interval) {
  return first_recorded_tick(tick, n_ticks, interval, tick).has_value();
}

}  // namespace

std::int64_t store_spatial_checkpoint(SpatialSession& s) {
  SpatialCheckpoint cp;
  cp.counts = s.individual_count_all;
  cp.sperm = s.sperm_storage_all;
  cp.streams = s.rng_streams;
  cp.ecology = s.ecology_columns;
  cp.phase_cursor = s.phase_cursor;
  cp.tick = s.tick;
  cp.state = s.execution_state;
  s.checkpoints.push_back(std::move(cp));
  return s.tick;
}

Status record_spatial_history(SpatialSession& s, bool continuation) {
  if (!s.history) return Error::value(kSpatialHistoryNotInitialized);
  VESSA_TRY(row_tick_refusal(s.tick));
  bool stored = false;
  bool raw = false;
  std::optional<std::int64_t> oldest;
  {
    HistoryStore::Lock h = s.history->lock();
    VESSA_ASSIGN(stored, h.record_row(s.tick, s.individual_count_all, recorded_sperm(s),
                                      continuation));
    if (stored) h.stamp_newest_boundary(s.phase_cursor, execution_state_name(s.execution_state));
    raw = h.raw();
    oldest = h.oldest_tick();
  }
  // The store's lock is not held while checkpoints are stored or dropped.
  if (stored && raw) store_spatial_checkpoint(s);
  if (oldest) s.checkpoints.retain_from(*oldest);
  return {};
}

Result<SpatialRunResult> run_spatial_steps(SpatialSession& s, std::int64_t n_ticks,
                                           std::int64_t record_interval,
                                           Status (*interrupted)()) {
  if (n_ticks < 0) return Error::value("n_steps must be >= 0");
  const bool recording = record_interval > 0;
  // What the first tick or the first recording would refuse is refused
  // before anything is recorded or run: a run without a store to record
  // into would otherwise fail with its earlier ticks run, and one of a
  // session that is not Ready, or at the tick that cannot be counted, with
  // its start row recorded (and older checkpoints dropped). The order is
  // that of the tick's own guard.
  if (n_ticks > 0) VESSA_TRY(ready_refusal(s, s.tick, TickCheck::AtEntry));
  if (recording && !s.history && meets_interval(s.tick, n_ticks, record_interval))
    return Error::value(kSpatialHistoryNotInitialized);
  // A row whose tick a float64 cannot hold: the whole run is refused before
  // its start row, like the refusals above.
  VESSA_TRY(run_rows_refusal(s.tick, n_ticks, record_interval));
  if (recording && on_interval(s.tick, record_interval))
    VESSA_TRY(record_spatial_history(s, true));
  InterruptionPoll poll(interrupted);
  for (std::int64_t i = 0; i < n_ticks; ++i) {
    // Like a population run, an interrupted one ends Failed at this tick
    // boundary: every completed tick, its rows and checkpoints stay.
    if (std::optional<Error> e = poll.poll()) {
      settle_end(s, SettlementPolicy::Ends::Run, CallEnd::Interrupted);
      return std::move(*e);
    }
    const std::int64_t before = s.tick;
    VESSA_ASSIGN(const std::int64_t after, run_spatial_tick(s));
    if (after == before) return SpatialRunResult{after, true};
    if (recording && on_interval(after, record_interval))
      VESSA_TRY(record_spatial_history(s, true));
  }
  return SpatialRunResult{s.tick, false};
}

Result<std::optional<std::int64_t>> restore_spatial_checkpoint(SpatialSession& s,
                                                               std::int64_t tick) {
  const std::optional<std::size_t> found = s.checkpoints.newest_at(tick);
  if (!found) return std::optional<std::int64_t>{};
  if (s.history) {
    HistoryStore::Lock h = s.history->lock();
    VESSA_TRY(h.cut_timeline_at(tick));
  }
  const SpatialCheckpoint& cp = s.checkpoints[*found];
  s.individual_count_all = cp.counts;
  s.sperm_storage_all = cp.sperm;
  s.tick = cp.tick;
  s.execution_state = cp.state;
  s.phase_cursor = cp.phase_cursor;
  s.rng_streams = cp.streams;
  for (RngStream& r : s.rng_streams) r = stream_from_words(r.words());
  s.ecology_columns = cp.ecology;
  const std::int64_t restored = cp.tick;
  // By position: the found one and every earlier one stay.
  s.checkpoints.cut_after(*found);
  return std::optional<std::int64_t>{restored};
}

void retain_spatial_checkpoints_from(SpatialSession& s, std::int64_t from_tick) {
  s.checkpoints.retain_from(from_tick);
}

void truncate_spatial_checkpoints(SpatialSession& s, std::int64_t retain_until_tick) {
  s.checkpoints.truncate_after(retain_until_tick);
}

void clear_spatial_checkpoints(SpatialSession& s) { s.checkpoints.clear(); }

void bind_spatial_history(SpatialSession& s, std::shared_ptr<HistoryStore> store) {
  s.history = std::move(store);
}

Result<std::vector<double>> observe_spatial_state(const SpatialSession& s,
                                                  std::span<const double> mask,
                                                  std::span<const std::uint64_t> selected,
                                                  bool collapse_age, bool aggregate) {
  const PopulationDims dims{dim_count(s.blueprint.n_demes), dim_count(s.blueprint.n_sexes),
                            dim_count(s.blueprint.n_ages), dim_count(s.blueprint.n_ztypes)};
  return project_state(s.individual_count_all, mask, dims, selected, collapse_age, aggregate);
}

}  // namespace vessa

#include "sessions/population_run.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/format.h"
#include "kernels/checkpoint.h"
#include "sessions/age_structured.h"
#include "sessions/discrete_generation.h"
#include "sessions/interruption.h"
#include "sessions/settlement.h"

namespace vessa {
namespace {

// Checkpoints below the store's oldest retained row can no longer be restored
// (the restore needs the row to cut the timeline back to). With no rows
// nothing is dropped.
void evict_stale_checkpoints(const HistoryStore::Lock& h, CheckpointList<Checkpoint>& checkpoints) {
  if (checkpoints.empty()) return;
  const std::optional<std::int64_t> oldest = h.oldest_tick();
  if (!oldest) return;
  checkpoints.retain_from(*oldest);
}

// One run from the moment the session is Running. Built once per run: the
// scratch, the context and the store; the passes then only lock the store
// when they record or flush, and tick on the session's own arrays.
template <class Session>
class RunDriver {
 public:
  RunDriver(Session& s, const RunPlan& plan)
      : s_(s),
        plan_(plan),
        scratch_(read_scalar_scratch(s.ecology_params, 0)),
        context_(s.blueprint, s.ecology_params, s.genetics, 0, 0, s.state_tick),
        bound_(static_cast<bool>(s.history)),
        tick_(s.state_tick),
        poll_(plan.interrupted) {}

  std::optional<Error> drive() {
    if (plan_.mask_not_contiguous) return Error::value(kNotContiguousMessage);
    if (std::optional<Error> f = choose_store()) return f;

    const std::int64_t last = std::max<std::int64_t>(plan_.n_ticks, 0);
    for (std::int64_t pass = 0;; ++pass) {
      if (std::optional<Error> f = record_pass()) return f;
      if (pass == last || stopped_) break;
      if (tick_ == std::numeric_limits<std::int64_t>::max())
        return Error::overflow(kTickOverflowMessage);
      if (std::optional<Error> f = poll_.poll()) return f;

      DemeCall call = session_call(s_, 0, scratch_, context_);
      call.tick = tick_;
      // The phase the tick ends in stays in the context; the settlement
      // copies it into the session on every end of the run.
      Result<std::int32_t> code = session_run_tick(s_, call, plan_);
      if (!code.ok()) return std::move(code).error();
      stopped_ = code.value() != 0;
      if (!stopped_) ++tick_;
    }
    return std::nullopt;
  }

  // The history of a loop that did not fail (also after a stop).
  RunResult finish() {
    RunResult out;
    out.final_tick = tick_;
    out.stopped = stopped_;
    if (!bound_ && store_) {
      HistoryStore::Lock h = store_->lock();
      if (!h.empty()) out.history = h.export_rows_flat();
    }
    return out;
  }

  // Drops the checkpoints below the highest floor seen (see `evict`); run on
  // every exit of the loop.
  void compact() {
    if (!floor_) return;
    s_.checkpoints.retain_from(*floor_);
    compact_at_ = std::max<std::size_t>(2 * s_.checkpoints.size(), 64);
  }

  std::int64_t tick() const { return tick_; }
  bool stopped() const { return stopped_; }
  bool interrupted() const { return poll_.fired(); }
  EcoContext& context() { return context_; }

 private:
  std::optional<Error> choose_store() {
    if (bound_) {
      store_ = s_.history;
      return std::nullopt;
    }
    const PopulationDims dims{1, 2, dim_count(s_.blueprint.n_ages),
                              dim_count(s_.blueprint.n_ztypes)};
    if (plan_.mask) {
      store_ = HistoryStore::create(1, dims, false, std::nullopt);
      HistoryStore::Lock h = store_->lock();
      Status st = h.configure_mask_observation(*plan_.mask);
      if (!st.ok()) return std::move(st).error();
    } else {
      const std::uint64_t width =
          1 + static_cast<std::uint64_t>(s_.individual_count.size()) +
          static_cast<std::uint64_t>(sperm_slice(s_).size());
      store_ = HistoryStore::create(width, dims, true, std::nullopt);
    }
    return std::nullopt;
  }

  // Flush, record, capture and evict for the boundary at `tick_`.
  std::optional<Error> record_pass() {
    const bool records = plan_.record_interval > 0 && !stopped_ &&
                         tick_ % plan_.record_interval == 0;
    const bool flushes = bound_ && !context_.journal.empty();
    if (!records && !flushes) return std::nullopt;

    HistoryStore::Lock h = store_->lock();
    if (flushes) flush_rows_to_primary(h, context_.journal);
    if (!records) return std::nullopt;

    Result<bool> stored = h.record_row(tick_, s_.individual_count, sperm_slice(s_), bound_);
    if (!stored.ok()) return std::move(stored).error();
    if (stored.value()) {
      const bool capture = bound_ ? h.raw()
                                  : plan_.checkpoint_every > 0 &&
                                        tick_ % plan_.checkpoint_every == 0;
      if (capture) {
        Status st = push_checkpoint(s_.checkpoints, s_.rng, s_.individual_count,
                                    sperm_slice(s_), tick_, context_);
        if (!st.ok()) return kernel_failure(std::move(st).error());
      }
    }
    if (bound_) evict(h);
    return std::nullopt;
  }

  // Checkpoints below the oldest retained row are dropped after every
  // recording attempt. Done literally, a store bounded by max_rows would move
  // its whole checkpoint list on every pass, so the run keeps the highest
  // floor it has seen and compacts the list only once it may have doubled.
  // This drops exactly what dropping at once would: nothing looks at the list
  // during the run except the capture's same-tick test, every checkpoint the
  // run adds is at a tick at or above every floor seen before it (the floor
  // is the oldest row, the new one the newest), and `compact()` runs on every
  // exit of the loop.
  void evict(const HistoryStore::Lock& h) {
    const std::optional<std::int64_t> oldest = h.oldest_tick();
    if (!oldest) return;
    if (!floor_ || *oldest > *floor_) floor_ = oldest;
    if (s_.checkpoints.size() >= compact_at_) compact();
  }

  Session& s_;
  const RunPlan& plan_;
  ScalarScratch scratch_;
  EcoContext context_;
  std::shared_ptr<HistoryStore> store_;
  bool bound_;
  std::int64_t tick_;
  bool stopped_ = false;
  InterruptionPoll poll_;
  std::optional<std::int64_t> floor_;  // the highest oldest-row tick seen
  std::size_t compact_at_ = 0;          // checkpoint count that triggers compact()
};

}  // namespace

template <class Session>
Result<RunResult> run_session(Session& s, const RunPlan& plan) {
  // A run with ticks to run refuses what its first tick would refuse before
  // it records anything, so that the refused call changes nothing (its start
  // row could evict the oldest row of a bound store); a tick that cannot be
  // counted and is reached later is refused by the loop (`drive`). Then a
  // run that would record a row whose tick a float64 cannot hold is refused
  // as a whole, before its start row: partway it would fail on a duplicate
  // row tick or store rows under ticks the session never had.
  VESSA_TRY(ready_refusal(s, s.state_tick,
                          plan.n_ticks > 0 ? TickCheck::AtEntry : TickCheck::EachTick));
  VESSA_TRY(run_rows_refusal(s.state_tick, plan.n_ticks, plan.record_interval));
  s.execution_state = ExecutionState::Running;

  std::optional<Error> failure;
  RunResult result;
  {
    RunDriver<Session> driver(s, plan);
    // A broken invariant inside a tick throws: the run then ends as after a
    // kernel failure (the reached tick written back, Failed) and the
    // exception goes on to the call boundary.
    failure = fail_on_throw(
        s, [&] { return driver.drive(); },
        [&] {
          driver.compact();
          s.state_tick = driver.tick();
          settle_call(s, driver.context(), kRunSettlement, CallEnd::Failed);
        });
    driver.compact();
    // The tick the run reached, on every exit: it matches the state arrays
    // (ticks run on earlier passes have changed them).
    s.state_tick = driver.tick();
    if (!failure) result = driver.finish();
    // An interrupted run ends Failed like any failed one, but at a tick
    // boundary: the audit rows of its completed ticks are kept (a bound
    // store's primary log has them already; without one they go to the
    // journal), as are its recorded rows and checkpoints.
    const CallEnd end = !failure            ? (driver.stopped() ? CallEnd::Stopped
                                                                : CallEnd::Completed)
                        : driver.interrupted() ? CallEnd::Interrupted
                                               : CallEnd::Failed;
    // After a failure the unflushed rows and the run's candidate are dropped
    // and the queued candidates' genetics installed; else the reverse.
    settle_call(s, driver.context(), kRunSettlement, end);
    // Leaving the scope drops the temporary store.
  }
  if (failure) return std::move(*failure);
  result.final_tick = s.state_tick;
  return result;
}

// ---------------------------------------------------------------------------
// History binding and the checkpoint store

template <class Session>
void bind_session_history(Session& s, std::shared_ptr<HistoryStore> store) {
  s.history = std::move(store);
}

template <class Session>
Status record_session_history(Session& s, bool continuation) {
  if (!s.history) return Error::value(kHistoryNotInitialized);
  VESSA_TRY(row_tick_refusal(s.state_tick));
  HistoryStore::Lock h = s.history->lock();
  // The checkpoint of a raw store is captured before the row is stored, so
  // that a capture that fails leaves no row without its checkpoint. Unlike
  // the run loops' capture, this one records the session's own phase and
  // state, so restoring a boundary taken after a stop leaves the session
  // Stopped at that phase.
  std::optional<Checkpoint> cp;
  if (h.raw()) {
    VESSA_ASSIGN(cp, capture_checkpoint(s.rng.words(), s.individual_count, sperm_slice(s),
                                        s.state_tick, s.ecology_params, 0, s.phase_cursor,
                                        s.execution_state));
  }
  VESSA_ASSIGN(const bool stored,
               h.record_row(s.state_tick, s.individual_count, sperm_slice(s), continuation));
  if (stored) {
    h.stamp_newest_boundary(s.phase_cursor, execution_state_name(s.execution_state));
    if (cp) s.checkpoints.push_back(std::move(*cp));
  }
  evict_stale_checkpoints(h, s.checkpoints);
  return {};
}

template <class Session>
Result<std::optional<PreparedRestore>> prepare_session_restore(const Session& s,
                                                               std::int64_t tick) {
  const std::optional<std::size_t> found = s.checkpoints.newest_at(tick);
  if (!found) return std::optional<PreparedRestore>{};
  const Checkpoint& cp = s.checkpoints[*found];
  if (cp.ind_flat.size() != s.individual_count.size() ||
      cp.sperm_flat.size() != sperm_slice(s).size())
    return Error::value(kCheckpointSizeMismatch);
  // The cut's refusal comes before the ecology's, as it always has.
  if (s.history) VESSA_TRY(s.history->lock().check_cut_at(tick));

  PreparedRestore out;
  out.tick = cp.tick;
  out.checkpoint = *found;
  // The constructor range-checks nothing, so a checkpoint can hold a value
  // the validated writes refuse: restored onto a copy, which only the commit
  // puts in force.
  out.ecology = s.ecology_params;
  VESSA_TRY(restore_ecology_section(out.ecology, s.blueprint.n_ages, cp.ecology));
  out.ecology.custom_slots.at(0) = cp.custom_slots;
  return std::optional<PreparedRestore>(std::move(out));
}

template <class Session>
Status commit_session_restore(Session& s, PreparedRestore&& restore) {
  if (restore.checkpoint >= s.checkpoints.size() ||
      s.checkpoints[restore.checkpoint].tick != restore.tick)
    invariant_failure("checkpoint store changed between a restore's preparation and commit");
  // The cut first: it checks before it cuts, so its refusal writes nothing.
  if (s.history) {
    HistoryStore::Lock h = s.history->lock();
    VESSA_TRY(h.cut_timeline_at(restore.tick));
  }
  const Checkpoint& cp = s.checkpoints[restore.checkpoint];
  copy_slice(cp.ind_flat, s.individual_count);
  copy_slice(cp.sperm_flat, sperm_slice(s));
  s.state_tick = cp.tick;
  s.execution_state = cp.execution_state;
  s.phase_cursor = cp.phase_cursor;
  s.rng = stream_from_words(cp.rng_words);  // four zero words: the stream of seed 0
  s.ecology_params = std::move(restore.ecology);
  return {};
}

template <class Session>
void retain_session_checkpoints_from(Session& s, std::int64_t from_tick) {
  s.checkpoints.retain_from(from_tick);
}

template <class Session>
void truncate_session_checkpoints(Session& s, std::int64_t retain_until_tick) {
  s.checkpoints.truncate_after(retain_until_tick);
}

template <class Session>
void clear_session_checkpoints(Session& s) {
  s.checkpoints.clear();
}

#define VESSA_POPULATION_RUN(Session)                                                        \
  template Result<RunResult> run_session<Session>(Session&, const RunPlan&);                  \
  template void bind_session_history<Session>(Session&, std::shared_ptr<HistoryStore>);      \
  template Status record_session_history<Session>(Session&, bool);                           \
  template Result<std::optional<PreparedRestore>> prepare_session_restore<Session>(         \
      const Session&, std::int64_t);                                                         \
  template Status commit_session_restore<Session>(Session&, PreparedRestore&&);              \
  template void retain_session_checkpoints_from<Session>(Session&, std::int64_t);            \
  template void truncate_session_checkpoints<Session>(Session&, std::int64_t);               \
  template void clear_session_checkpoints<Session>(Session&);

VESSA_POPULATION_RUN(AgeStructuredSession)
VESSA_POPULATION_RUN(DiscreteGenerationSession)
#undef VESSA_POPULATION_RUN

}  // namespace vessa

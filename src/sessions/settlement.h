// The end of one kernel call of a session: where the context's audit rows go,
// which phase the session keeps, whether the genetics candidate committed by
// a transactional callback is installed, what becomes of the callback
// candidates queued during the call, and the final execution state.
//
// Every entry point that runs a kernel with one `EcoContext` ends in
// `settle_call`, on a population session record or on one deme of the
// spatial session (`SpatialDeme`); they differ only by their
// `SettlementPolicy`:
//
//   entry point             rows                      candidate     queue
//   EngineSession.tick      journal                   always        dropped
//   trigger_event           bound primary log, else   always        kept
//                           journal
//   run (and the discrete   flushed per pass while    normal end    installed on
//   tick, a one-tick run)   running; the rest to the  only          failure, else
//                           journal; dropped on a                   dropped
//                           failure other than an
//                           interruption
//   trigger_deme_event      the deme's log of a       always,       dropped
//                           bound store, else the     interned
//                           journal
//
// The spatial tick runs one context per deme inside the deme step, which
// hands back each deme's rows; `settle_deme_outcomes` merges them with the
// rest of what the demes reported, and `settle_end` gives the tick its end
// state after the migration.
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "hooks/hook_program.h"
#include "kernels/checkpoint.h"
#include "kernels/eco_context.h"
#include "output/history.h"

namespace vessa {

// Move audit rows, in commit order, into the primary log / deme `deme`'s log
// of the locked bound store (the log takes its own lock) and clear them. A
// deme the store has no log for drops its rows.
void flush_rows_to_primary(HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows);
void flush_rows_to_deme(HistoryStore::Lock& store, std::uint64_t deme,
                        std::vector<EcoJournalRow>& rows);

// How a call ended. An interrupted run ended Failed at a tick boundary.
enum class CallEnd : std::uint8_t { Completed, Stopped, Failed, Interrupted };

// The end of a call that returns a hook stop code (0: ran to the end).
inline CallEnd call_end(const Result<std::int32_t>& result) {
  if (!result.ok()) return CallEnd::Failed;
  return result.value() == 0 ? CallEnd::Completed : CallEnd::Stopped;
}

struct SettlementPolicy {
  enum class Rows : std::uint8_t {
    Journal,         // always the session's journal
    LogElseJournal,  // the target's log in a bound store (a population
                     // session's primary log, a spatial deme's own log),
                     // else the journal
  };
  enum class Queue : std::uint8_t {
    Drop,              // every queued candidate is dropped
    InstallOnFailure,  // after a failure each one's genetics is installed in
                       // queue order (the last stays in force); else dropped
    Keep,              // left queued for the next run or tick
  };
  enum class Ends : std::uint8_t {
    Run,    // Failed, Stopped, or Ready with phase cursor 0
    Event,  // Failed, Stopped, or the state as it was
  };

  Rows rows = Rows::Journal;
  // After a failure the rows the context still holds are dropped...
  bool drop_rows_on_failure = false;
  // ...except after an interruption: the rows of the completed ticks settle
  // as after a normal end.
  bool keep_rows_on_interruption = false;
  // After a failure the context's candidate is installed all the same.
  bool install_candidate_on_failure = false;
  Queue queue = Queue::Keep;
  // The session's phase cursor becomes the context's (before the final state).
  bool phase_from_context = false;
  Ends ends = Ends::Event;
};

// EngineSession.tick(deme_id).
inline constexpr SettlementPolicy kTickSettlement{.rows = SettlementPolicy::Rows::Journal,
                                                  .install_candidate_on_failure = true,
                                                  .queue = SettlementPolicy::Queue::Drop,
                                                  .phase_from_context = true,
                                                  .ends = SettlementPolicy::Ends::Run};
// trigger_event of either population session.
inline constexpr SettlementPolicy kEventSettlement{
    .rows = SettlementPolicy::Rows::LogElseJournal,
    .install_candidate_on_failure = true,
    .queue = SettlementPolicy::Queue::Keep,
    .ends = SettlementPolicy::Ends::Event};
// run of either population session and the discrete-generation tick. With a
// bound store the passes have flushed the rows already (also before an
// interruption, which is asked only after a pass); the phase cursor is
// written by the loop after every tick.
inline constexpr SettlementPolicy kRunSettlement{
    .rows = SettlementPolicy::Rows::LogElseJournal,
    .drop_rows_on_failure = true,
    .keep_rows_on_interruption = true,
    .queue = SettlementPolicy::Queue::InstallOnFailure,
    .ends = SettlementPolicy::Ends::Run};
// trigger_deme_event of the spatial session. The queued candidates' effects
// reached the deme's view and the context already.
inline constexpr SettlementPolicy kDemeEventSettlement{
    .rows = SettlementPolicy::Rows::LogElseJournal,
    .install_candidate_on_failure = true,
    .queue = SettlementPolicy::Queue::Drop,
    .ends = SettlementPolicy::Ends::Event};

// ---------------------------------------------------------------------------
// Settlement targets
//
// A target names the record whose phase, queue and state change
// (`settled_session`), where its rows go (`rows_to_journal`, `rows_to_log`)
// and how a genetics candidate is put in force (`install_genetics`).

// A target that is itself the session record it settles: a population
// record (age-structured or discrete-generation; see `PopulationRecord`), or
// anything else with a journal and genetics in force.
template <class S>
concept RecordTarget = requires(S& s) {
  s.genetics;
  s.eco_journal;
};

template <RecordTarget S>
S& settled_session(S& s) {
  return s;
}
template <RecordTarget S>
void rows_to_journal(S& s, std::vector<EcoJournalRow>& rows) {
  s.eco_journal.insert(s.eco_journal.end(), rows.begin(), rows.end());
  rows.clear();
}
template <RecordTarget S>
void rows_to_log(S&, HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows) {
  flush_rows_to_primary(store, rows);
}
template <RecordTarget S>
void install_genetics(S& s, GeneticsTensors&& genetics) {
  s.genetics = std::move(genetics);
}

struct SpatialSession;
struct DemeStepOutcome;

// One deme of the spatial session. Its context works on `view`, a one-deme
// copy of the session's columns, which the settlement writes back (also
// after a failure); a candidate is interned in the variant bank and the deme
// pointed at it.
struct SpatialDeme {
  SpatialSession& session;
  std::uint64_t deme = 0;
  const EcologyParams* view = nullptr;  // null: nothing to write back
};

SpatialSession& settled_session(SpatialDeme& t);
void rows_to_journal(SpatialDeme& t, std::vector<EcoJournalRow>& rows);
void rows_to_log(SpatialDeme& t, HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows);
void install_genetics(SpatialDeme& t, GeneticsTensors&& genetics);
// The view back into the columns (nothing without a view).
void write_back_view(SpatialDeme& t);
template <RecordTarget S>
void write_back_view(S&) {}  // the context works on the record's own parameters

// ---------------------------------------------------------------------------
// The steps of a settlement

// Rows to the target's log of a bound store (the store locked only when
// there are rows) or its journal, by `where`; `rows` is left empty.
template <class Target>
void settle_rows(Target& t, std::vector<EcoJournalRow>& rows, SettlementPolicy::Rows where) {
  auto& s = settled_session(t);
  if (where == SettlementPolicy::Rows::LogElseJournal && s.history) {
    if (rows.empty()) return;
    HistoryStore::Lock store = s.history->lock();
    rows_to_log(t, store, rows);
  } else {
    rows_to_journal(t, rows);
  }
}

// The final execution state (and phase cursor) of a session record.
template <class Session>
void settle_end(Session& s, SettlementPolicy::Ends ends, CallEnd end) {
  switch (end) {
    case CallEnd::Failed:
    case CallEnd::Interrupted:
      s.execution_state = ExecutionState::Failed;
      break;
    case CallEnd::Stopped:
      s.execution_state = ExecutionState::Stopped;
      break;
    case CallEnd::Completed:
      if (ends == SettlementPolicy::Ends::Run) {
        s.phase_cursor = 0;
        s.execution_state = ExecutionState::Ready;
      }
      break;
  }
}

// Settles `context` into the target `t`: a population session record
// (`eco_journal`, `history`, `genetics`, `hook_program`, `phase_cursor`,
// `execution_state`) or a `SpatialDeme`. The context is left without rows or
// candidate. The tick is not touched: each entry point advances it by its
// own rule.
template <class Target>
void settle_call(Target& t, EcoContext& context, const SettlementPolicy& policy, CallEnd end) {
  auto& s = settled_session(t);
  const bool failed = end == CallEnd::Failed || end == CallEnd::Interrupted;
  const bool drop_rows = failed && policy.drop_rows_on_failure &&
                         !(end == CallEnd::Interrupted && policy.keep_rows_on_interruption);

  if (drop_rows) {
    context.journal.clear();
  } else {
    settle_rows(t, context.journal, policy.rows);
  }

  if (policy.phase_from_context) s.phase_cursor = context.phase_cursor;

  // The context points at the genetics in force (and at a spatial deme's
  // view), so the candidate leaves it before either changes.
  std::optional<GeneticsTensors> candidate = std::move(context.genetics_candidate);
  context.genetics_candidate.reset();
  write_back_view(t);
  if (candidate && (!failed || policy.install_candidate_on_failure))
    install_genetics(t, std::move(*candidate));

  switch (policy.queue) {
    case SettlementPolicy::Queue::Keep:
      break;
    case SettlementPolicy::Queue::Drop:
      s.hook_program.callback_queue.clear();
      break;
    case SettlementPolicy::Queue::InstallOnFailure: {
      std::vector<DemeCandidate> queued = s.hook_program.callback_queue.take();
      if (failed)
        for (DemeCandidate& c : queued) install_genetics(t, std::move(c.genetics));
      break;
    }
  }

  settle_end(s, policy.ends, end);
}

// The merge of a spatial tick's deme phase, in deme order: each deme's rows
// (`Rows::LogElseJournal`) up to and including the first failing deme, whose
// error goes to `error`; the phase cursor, the lowest position a deme
// stopped or failed at (0 if none); after a tick without failure the scratch
// table written back into the columns (a deme beyond a column keeps none);
// then every queued callback candidate, in queue order and whatever
// happened: its parameters stored and its genetics interned for its deme.
// Returns how the deme phase ended (Completed, Stopped, or Failed when
// `error` holds an error, also one given before the deme phase ran, in which
// case `outcomes` is empty).
CallEnd settle_deme_outcomes(SpatialSession& s, std::span<DemeStepOutcome> outcomes,
                             std::span<const double> scratch, std::optional<Error>& error);

// Runs `kernel` (a call returning Result<...>) and hands its result back. If
// it throws instead (a broken internal invariant, which the call boundary
// raises as the fatal exception), the session is settled as after a failure
// and so ends Failed, recoverable by set_state, restore_state or a
// checkpoint, before the exception goes on.
template <class Session, class Kernel>
auto settle_on_throw(Session& s, EcoContext& context, const SettlementPolicy& policy,
                     Kernel&& kernel) -> decltype(kernel()) {
  try {
    return kernel();
  } catch (...) {
    s.execution_state = ExecutionState::Failed;  // first: the settlement itself may throw
    settle_call(s, context, policy, CallEnd::Failed);
    throw;
  }
}

}  // namespace vessa

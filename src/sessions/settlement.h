// The bracket of one kernel call of a session: the guards it passes first
// (`ready_guard`), and its end: where the context's audit rows go, which
// phase the session keeps, whether the genetics candidate committed by a
// transactional callback is installed, what becomes of the callback
// candidates queued during the call, and the final execution state; and the
// end of a call that throws (`fail_on_throw`).
//
// Every entry point that runs a kernel with one `EcoContext` ends in
// `settle_call`, on a population session record or on one deme of the
// spatial session (`SpatialDeme`, sessions/spatial_settlement.h); they differ
// only by their `SettlementPolicy`:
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
//   trigger_deme_event      the deme's log of a       always,       none queued
//                           bound store, else the     interned
//                           journal
//
// The spatial tick runs one context per deme inside the deme step, which
// hands back in each deme's outcome its rows, the phase it stopped or failed
// at and its callback candidate; `settle_deme_outcomes`
// (sessions/spatial_settlement.h) merges them, and `settle_end` gives the
// tick its end state after the migration.
//
// Nothing here touches Python.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "common/thread_end.h"
#include "hooks/deme_call.h"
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

// How an entry point that runs ticks treats a tick that could not be
// counted (the tick at the largest value).
enum class TickCheck : std::uint8_t {
  // The call's first step is the tick: refused before the session is Running.
  AtEntry,
  // A run's later ticks: its loop refuses such a tick itself, after that
  // boundary's recording pass, as a failure of the run (a run with ticks to
  // run checks its first one `AtEntry`); a run of no ticks passes.
  EachTick,
};

// The guards of every entry point that runs ticks, in one order: RuntimeError
// kNotReadyMessage unless the session is Ready; then, with
// `TickCheck::AtEntry`, OverflowError kTickOverflowMessage when `tick` is the
// largest; a refusal changes nothing. Then the session is Running.
// The refusals are built out of line, so that the guard itself stays a few
// instructions inlined into every tick.
[[gnu::cold, gnu::noinline]] Error not_ready_error();
[[gnu::cold, gnu::noinline]] Error tick_overflow_error();

// The refusals of `ready_guard` alone, for a call that must refuse what its
// first tick would refuse before it does anything else.
template <class Session>
inline Status ready_refusal(const Session& s, std::int64_t tick, TickCheck check) {
  if (s.execution_state != ExecutionState::Ready) [[unlikely]] return not_ready_error();
  if (check == TickCheck::AtEntry && tick == std::numeric_limits<std::int64_t>::max()) [[unlikely]]
    return tick_overflow_error();
  return {};
}

template <class Session>
inline Status ready_guard(Session& s, std::int64_t tick, TickCheck check) {
  VESSA_TRY(ready_refusal(s, tick, check));
  s.execution_state = ExecutionState::Running;
  return {};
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
// interruption, which is asked only after a pass). The phase cursor is the
// context's, which names the phase the last tick ended or failed in, as after
// `EngineSession.tick`: settled here, on every end of the run, a throw out of
// a tick included (a run that ran no tick leaves it at 0, as it was, since a
// Ready session is at phase 0).
inline constexpr SettlementPolicy kRunSettlement{
    .rows = SettlementPolicy::Rows::LogElseJournal,
    .drop_rows_on_failure = true,
    .keep_rows_on_interruption = true,
    .queue = SettlementPolicy::Queue::InstallOnFailure,
    .phase_from_context = true,
    .ends = SettlementPolicy::Ends::Run};
// trigger_deme_event of the spatial session. Its calls queue no candidates
// (a callback's commit reaches the deme's ecology copy and the context, which this
// settlement writes back and interns): the deme has no queue to drop.
inline constexpr SettlementPolicy kDemeEventSettlement{
    .rows = SettlementPolicy::Rows::LogElseJournal,
    .install_candidate_on_failure = true,
    .queue = SettlementPolicy::Queue::Drop,
    .ends = SettlementPolicy::Ends::Event};

// ---------------------------------------------------------------------------
// Settlement targets
//
// A target names the record whose phase and state change
// (`settled_session`), the queue of callback candidates its calls fill
// (`queued_candidates`, null when they queue none), where its rows go
// (`rows_to_journal`, `rows_to_log`) and how a genetics candidate is put in
// force (`install_genetics`).

// A target that is itself the session record it settles: a population
// record (age-structured or discrete-generation; see `PopulationRecord`), or
// anything else with a journal, genetics in force and a callback queue.
template <class S>
concept RecordTarget = requires(S& s) {
  s.genetics;
  s.eco_journal;
  { s.callback_queue } -> std::same_as<CallbackQueue&>;
};

template <RecordTarget S>
S& settled_session(S& s) {
  return s;
}
template <RecordTarget S>
CallbackQueue* queued_candidates(S& s) {
  return &s.callback_queue;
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

// The context works on the record's own parameters: nothing to write back.
template <RecordTarget S>
void write_back_ecology(S&) {}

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
// (`eco_journal`, `history`, `genetics`, `callback_queue`, `phase_cursor`,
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
  // ecology copy), so the candidate leaves it before either changes.
  std::optional<GeneticsTensors> candidate = std::move(context.genetics_candidate);
  context.genetics_candidate.reset();
  write_back_ecology(t);
  if (candidate && (!failed || policy.install_candidate_on_failure))
    install_genetics(t, std::move(*candidate));

  if (CallbackQueue* queue = queued_candidates(t)) {
    switch (policy.queue) {
      case SettlementPolicy::Queue::Keep:
        break;
      case SettlementPolicy::Queue::Drop:
        queue->clear();
        break;
      case SettlementPolicy::Queue::InstallOnFailure: {
        CallbackQueue queued = std::exchange(*queue, {});
        if (failed)
          for (DemeCandidate& c : queued) install_genetics(t, std::move(c.genetics));
        break;
      }
    }
  }

  settle_end(s, policy.ends, end);
}

// Runs `body` (the call's kernel or loop) and hands its result back. If
// it throws instead (a broken internal invariant, which the call boundary
// raises as the fatal exception), the session is made Failed, so that it is
// recoverable by set_state, restore_state or a checkpoint and never left
// Running; then `on_throw` settles what the call holds (it may throw too: the
// state is Failed already), and the exception goes on. Every entry point
// that runs ticks or events ends on a throw this way. The stand-alone stages
// (`reproduction()`, `survival()`) are not bracketed: they never make the
// session Running, and an error or a throw puts back the state they started
// from and leaves the execution state unchanged (sessions/age_structured.h).
// The thread's end passes untouched: the thread no longer holds the
// interpreter lock, and settling would release Python objects without it.
template <class Session, class Body, class OnThrow>
auto fail_on_throw(Session& s, Body&& body, OnThrow&& on_throw) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    pass_thread_end();
    s.execution_state = ExecutionState::Failed;
    on_throw();
    throw;
  }
}

}  // namespace vessa

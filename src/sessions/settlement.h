// The end of one kernel call of a population session: where the context's
// audit rows go, which phase the session keeps, whether the genetics
// candidate committed by a transactional callback is installed, what becomes
// of the callback candidates queued during the call, and the final
// execution state.
//
// Every entry point that runs a kernel with an `EcoContext` ends in
// `settle_call`; they differ only by their `SettlementPolicy`:
//
//   entry point             rows                      candidate     queue
//   EngineSession.tick      journal                   always        dropped
//   trigger_event           bound primary log, else   always        kept
//                           journal
//   run (and the discrete   flushed per pass while    normal end    installed on
//   tick, a one-tick run)   running; the rest to the  only          failure, else
//                           journal; dropped on                     dropped
//                           failure
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "hooks/hook_program.h"
#include "kernels/checkpoint.h"
#include "kernels/eco_context.h"
#include "output/history.h"

namespace vessa {

// Moves audit rows, in commit order, into the primary log of the locked
// bound store (the log takes its own lock) and clears them.
void flush_rows_to_primary(HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows);

// How a call ended.
enum class CallEnd : std::uint8_t { Completed, Stopped, Failed };

struct SettlementPolicy {
  enum class Rows : std::uint8_t {
    Journal,                // always the session's journal
    PrimaryLogElseJournal,  // a bound store's primary log, else the journal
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
  // After a failure the rows the context still holds are dropped.
  bool drop_rows_on_failure = false;
  // After a failure the context's candidate is installed all the same.
  bool install_candidate_on_failure = false;
  Queue queue = Queue::Keep;
  // The session's phase cursor becomes the context's (before the final state).
  bool phase_from_context = false;
  Ends ends = Ends::Event;
};

// EngineSession.tick(deme_id).
inline constexpr SettlementPolicy kTickSettlement{
    SettlementPolicy::Rows::Journal, false, true, SettlementPolicy::Queue::Drop, true,
    SettlementPolicy::Ends::Run};
// trigger_event of either population session.
inline constexpr SettlementPolicy kEventSettlement{
    SettlementPolicy::Rows::PrimaryLogElseJournal, false, true, SettlementPolicy::Queue::Keep,
    false, SettlementPolicy::Ends::Event};
// run of either population session and the discrete-generation tick. With a
// bound store the passes have flushed the rows already; the phase cursor is
// written by the loop after every tick.
inline constexpr SettlementPolicy kRunSettlement{
    SettlementPolicy::Rows::PrimaryLogElseJournal, true, false,
    SettlementPolicy::Queue::InstallOnFailure, false, SettlementPolicy::Ends::Run};

// Settles `context` into the session `s` (any population session record:
// `eco_journal`, `history`, `genetics`, `hook_program`, `phase_cursor`,
// `execution_state`). The context is left without rows or candidate. The
// tick is not touched: each entry point advances it by its own rule.
template <class Session>
void settle_call(Session& s, EcoContext& context, const SettlementPolicy& policy, CallEnd end) {
  const bool failed = end == CallEnd::Failed;

  if (failed && policy.drop_rows_on_failure) {
    context.journal.clear();
  } else if (policy.rows == SettlementPolicy::Rows::PrimaryLogElseJournal && s.history) {
    if (!context.journal.empty()) {
      HistoryStore::Lock store = s.history->lock();
      flush_rows_to_primary(store, context.journal);
    }
  } else {
    s.eco_journal.insert(s.eco_journal.end(), context.journal.begin(), context.journal.end());
    context.journal.clear();
  }

  if (policy.phase_from_context) s.phase_cursor = context.phase_cursor;

  // The context points at s.genetics, so the candidate leaves it first.
  if (context.genetics_candidate) {
    GeneticsTensors candidate = std::move(*context.genetics_candidate);
    context.genetics_candidate.reset();
    if (!failed || policy.install_candidate_on_failure) s.genetics = std::move(candidate);
  }

  switch (policy.queue) {
    case SettlementPolicy::Queue::Keep:
      break;
    case SettlementPolicy::Queue::Drop:
      s.hook_program.callback_queue.clear();
      break;
    case SettlementPolicy::Queue::InstallOnFailure: {
      std::vector<DemeCandidate> queued = s.hook_program.callback_queue.take();
      if (failed)
        for (DemeCandidate& c : queued) s.genetics = std::move(c.genetics);
      break;
    }
  }

  switch (end) {
    case CallEnd::Failed:
      s.execution_state = ExecutionState::Failed;
      break;
    case CallEnd::Stopped:
      s.execution_state = ExecutionState::Stopped;
      break;
    case CallEnd::Completed:
      if (policy.ends == SettlementPolicy::Ends::Run) {
        s.phase_cursor = 0;
        s.execution_state = ExecutionState::Ready;
      }
      break;
  }
}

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

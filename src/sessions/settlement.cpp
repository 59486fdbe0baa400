/*
 * Builds the two guard refusals out of line and moves a context's audit rows into a locked history
 * store, turning each row into a log entry that carries its deme (0 for the primary log) before
 * handing the whole batch to the store in commit order.
 */
#include "sessions/settlement.h"

#include "output/parameter_log.h"

namespace vessa {
namespace {

// Audit rows as log entries of `deme`, in commit order; `rows` is cleared.
std::vector<LogEntry> take_log_entries(std::vector<EcoJournalRow>& rows, std::uint64_t deme) {
  std::vector<LogEntry> entries;
  entries.reserve(rows.size());
  for (const EcoJournalRow& r : rows)
    entries.push_back(log_entry_from_journal_row(r.tick, r.param_id, r.old_value, r.new_value,
                                                 r.phase_cursor, deme));
  // Clearing after the copy leaves the caller's vector empty, which `settle_rows` and the run
  // passes rely on, so the same rows are never flushed twice.
  rows.clear();
  return entries;
}

}  // namespace

Error not_ready_error() { return Error::runtime(kNotReadyMessage); }

Error tick_overflow_error() { return Error::overflow(kTickOverflowMessage); }

void flush_rows_to_primary(HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows) {
  store.flush_to_primary(take_log_entries(rows, 0));
}

void flush_rows_to_deme(HistoryStore::Lock& store, std::uint64_t deme,
                        std::vector<EcoJournalRow>& rows) {
  store.flush_to_deme(deme, take_log_entries(rows, deme));
}

}  // namespace vessa

#include "sessions/settlement.h"

#include "output/parameter_log.h"

namespace vessa {

void flush_rows_to_primary(HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows) {
  std::vector<LogEntry> entries;
  entries.reserve(rows.size());
  for (const EcoJournalRow& r : rows)
    entries.push_back(log_entry_from_journal_row(r.tick, r.param_id, r.old_value, r.new_value,
                                                 r.phase_cursor, 0));
  rows.clear();
  store.flush_to_primary(std::move(entries));
}

}  // namespace vessa

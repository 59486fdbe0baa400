/*
 * Settles one deme of a spatial session and merges what a spatial tick's demes report back into
 * the session. `SpatialDeme` pairs a session reference with a deme index and an optional ecology
 * copy, and the small functions taking it are the hooks through which `settle_rows` reaches the
 * session's journal, history log, variant bank and columns. `settle_deme_outcomes` works in three
 * passes: rows deme by deme until the first error, then the scratch table into the ecology columns
 * when nothing failed, then the phase cursor and every callback candidate.
 */
#include "sessions/spatial_settlement.h"

#include <algorithm>
#include <utility>

namespace vessa {
namespace {

// The id is cast to a scalar field and the returned pointer is dereferenced unchecked, so each id
// below kNumSettable has to name a float column.
std::vector<double>& settable_column(EcologyParams& p, std::size_t param_id) {
  return *float_scalar_column(p, static_cast<ScalarField>(param_id));
}

}  // namespace

// ---------------------------------------------------------------------------
// One deme of the spatial session

SpatialSession& settled_session(SpatialDeme& t) { return t.session; }

CallbackQueue* queued_candidates(SpatialDeme&) { return nullptr; }

void rows_to_journal(SpatialDeme& t, std::vector<EcoJournalRow>& rows) {
  std::vector<SpatialJournalRow>& journal = t.session.eco_journal;
  // Each row is tagged with its source deme, and the input is emptied so the same rows cannot be
  // settled twice.
  for (const EcoJournalRow& r : rows) journal.push_back({t.deme, r});
  rows.clear();
}

void rows_to_log(SpatialDeme& t, HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows) {
  flush_rows_to_deme(store, t.deme, rows);
}

void install_genetics(SpatialDeme& t, GeneticsTensors&& genetics) {
  SpatialSession& s = t.session;
  // `.at` throws for a deme index beyond the variant ids; the deme then points at the bank entry
  // the interned genetics got.
  s.deme_variant_ids.at(t.deme) = intern_genetics_variant(s.tensor_bank, std::move(genetics));
}

void write_back_ecology(SpatialDeme& t) {
  if (t.ecology_copy) store_deme_ecology(t.session.ecology_columns, t.deme, *t.ecology_copy);
}

// ---------------------------------------------------------------------------
// The spatial tick

CallEnd settle_deme_outcomes(SpatialSession& s, std::span<DemeStepOutcome> outcomes,
                             std::span<const double> scratch, std::optional<Error>& error) {
  // The session's deme count, taken from its variant ids, bounds both the scratch write-back and
  // which demes may carry candidates.
  const std::uint64_t n = s.deme_variant_ids.size();
  bool stopped = false;
  // Deme order; the first failing deme ends it.
  for (std::size_t d = 0; d < outcomes.size() && !error; ++d) {
    DemeStepOutcome& o = outcomes[d];
    SpatialDeme deme{.session = s, .deme = d};
    settle_rows(deme, o.rows, SettlementPolicy::Rows::LogElseJournal);
    // The error is moved out and the outcome's copy reset; the loop condition then stops at this
    // deme, so rows of later demes are not settled here.
    if (o.error) {
      error = std::move(*o.error);
      o.error.reset();
    } else if (o.stop_code != 0) {
      stopped = true;
    }
  }

  if (n > 0 && !error) {
    // Column by column: each column is looked up once, not once per deme.
    for (std::size_t i = 0; i < kNumSettable; ++i) {
      std::vector<double>& col = settable_column(s.ecology_columns, i);
      // The scratch is deme-major with kNumSettable values per deme: with kNumSettable 3, deme 2's
      // value for column 1 is scratch[7]. A column shorter than n gets only its first entries
      // written.
      const std::size_t m = std::min<std::size_t>(col.size(), static_cast<std::size_t>(n));
      for (std::size_t d = 0; d < m; ++d) col[d] = scratch[d * kNumSettable + i];
    }
  }

  // Every deme, whatever happened. Callbacks run only in the sequential deme
  // phase, so deme order is also the order their candidates were committed in.
  std::optional<std::uint64_t> lowest;
  for (std::size_t d = 0; d < outcomes.size(); ++d) {
    DemeStepOutcome& o = outcomes[d];
    // Taken over every outcome, failed or not, so the cursor reflects the earliest position any
    // deme ended at.
    if (o.phase && (!lowest || *o.phase < *lowest)) lowest = o.phase;
    if (!o.candidate) continue;
    if (d >= n || d >= s.ecology_columns.n_demes)
      invariant_failure("callback candidate for a deme beyond the session");
    SpatialDeme deme{.session = s, .deme = d, .ecology_copy = &o.candidate->ecology};
    write_back_ecology(deme);
    install_genetics(deme, std::move(o.candidate->genetics));
    o.candidate.reset();
  }
  // With no deme reporting a phase, the cursor goes back to 0.
  s.phase_cursor = lowest.value_or(0);

  if (error) return CallEnd::Failed;
  return stopped ? CallEnd::Stopped : CallEnd::Completed;
}

}  // namespace vessa

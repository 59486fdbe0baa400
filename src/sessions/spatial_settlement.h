// The settlement on the spatial session: one deme of it as the target of
// `settle_call` (`SpatialDeme`, the deme events), and the merge of what the
// demes of a spatial tick report (`settle_deme_outcomes`). The rules shared
// with the population sessions are sessions/settlement.h.
//
// Nothing here touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "kernels/eco_context.h"
#include "lifecycle/spatial_step.h"
#include "output/history.h"
#include "sessions/settlement.h"
#include "sessions/spatial.h"

namespace vessa {

// One deme of the spatial session. Its context works on `ecology_copy`, a
// one-deme copy of the session's columns, which the settlement writes back (also
// after a failure); a candidate is interned in the variant bank and the deme
// pointed at it.
struct SpatialDeme {
  SpatialSession& session;
  std::uint64_t deme = 0;
  const EcologyParams* ecology_copy = nullptr;  // null: nothing to write back
};

SpatialSession& settled_session(SpatialDeme& t);
// Null: a deme's calls queue no callback candidates.
CallbackQueue* queued_candidates(SpatialDeme& t);
void rows_to_journal(SpatialDeme& t, std::vector<EcoJournalRow>& rows);
void rows_to_log(SpatialDeme& t, HistoryStore::Lock& store, std::vector<EcoJournalRow>& rows);
void install_genetics(SpatialDeme& t, GeneticsTensors&& genetics);
// The ecology copy back into the columns (nothing without one).
void write_back_ecology(SpatialDeme& t);

// The merge of a spatial tick's deme phase, in deme order: each deme's rows
// (`Rows::LogElseJournal`) up to and including the first failing deme, whose
// error goes to `error`; after a tick without failure the scratch table
// written back into the columns (a deme beyond a column keeps none); then,
// over every deme whatever happened, the phase cursor, the lowest position a
// deme stopped or failed at (0 if none), and each callback candidate: its
// final ecology stored and its genetics interned for its deme. Returns how
// the deme phase ended (Completed, Stopped, or Failed when `error` holds an
// error, also one given before the deme phase ran, in which case `outcomes`
// is empty). The outcomes are left without rows or candidates.
CallEnd settle_deme_outcomes(SpatialSession& s, std::span<DemeStepOutcome> outcomes,
                             std::span<const double> scratch, std::optional<Error>& error);

}  // namespace vessa

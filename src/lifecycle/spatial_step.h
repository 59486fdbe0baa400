// The per-deme step of the spatial session: one deme's lifecycle for one
// tick, on the deme's own slices of the stacked state, its own stream and its
// own row of the settable-scalar scratch table.
//
// The step runs on a pool worker (or, with Python callables registered, on
// the calling thread in deme order). It writes only what belongs to its deme:
// the two state slices, the stream, the scratch row and its outcome. What the
// whole session has to merge comes back in the outcome: the result, the
// audit rows, the phase at which the deme stopped or failed, and its
// callback candidate.
//
// Two paths:
//   - hook-free (no hooks, no set_param, no callables): the tick kernel runs
//     without a context and reads deme d's entries of the shared columns and
//     its bank variant directly; nothing is allocated, nothing committed, no
//     phase reported, no rows;
//   - context: the kernel runs with a context around a one-deme copy of the
//     deme's ecology, so that hooks and commits never write the shared
//     columns during the deme phase.
//
// Nothing here touches Python; Python callbacks run inside the hook
// interpreter, in sequential mode only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "hooks/deme_call.h"
#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/discrete_generation.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"

namespace vessa {

// What every deme step of one tick reads; nobody writes it during the deme
// phase.
struct DemeStepShared {
  const std::vector<GeneticsTensors>& tensor_bank;
  std::span<const std::uint64_t> deme_variant_ids;
  const Blueprint& blueprint;
  const HookProgram& hook_program;
  std::int64_t tick = 0;
  const EcologyParams& ecology_columns;
};

// One deme's result: completed with the kernel's stop code (0: the tick ran
// to the end), or failed with the error text; the deme's audit rows of this
// tick in commit order; on the context path the phase cursor at which it
// stopped or failed; and the candidate of a transactional callback that
// committed during the tick, with the deme's ecology as the tick left it
// (commits after the callback included). The candidate is held apart, so
// that an outcome stays small for the demes that have none.
struct DemeStepOutcome {
  std::optional<Error> error;
  std::int32_t stop_code = 0;
  std::vector<EcoJournalRow> rows;
  std::optional<std::uint64_t> phase;
  std::unique_ptr<DemeCandidate> candidate;
};

// Age-structured model. `work` is stage scratch, one per worker thread: it
// carries only its caches from call to call, across demes and sessions, and
// no result depends on what they hold. `out` is overwritten (its rows vector
// keeps its capacity).
void deme_step_age(const DemeStepShared& shared, std::uint64_t deme, DemeSlices slices,
                   AgeStructuredScratch& work, DemeStepOutcome& out);

// Discrete-generation model: the same on 4 x Z counts (two ages) and no
// sperm slice (any given is ignored); its hooks see an empty sperm storage.
void deme_step_discrete(const DemeStepShared& shared, std::uint64_t deme, DemeSlices slices,
                        DiscreteScratch& work, DemeStepOutcome& out);

}  // namespace vessa

// The age-structured population session: one single-deme population owned
// for its whole life (blueprint copy, parameters, live state, tick, random
// stream, hook program, audit journal, checkpoints, optional bound history),
// and the operations the Python class `EngineSession` is made of.
//
// The kernels read the owned parameters at every stage boundary, so a
// parameter write through the session takes effect within the same tick, and
// the random stream keeps streaming across calls. Nothing here touches
// Python: the class's own methods live in age_structured_py.cpp, those it
// shares with `DiscreteEngineSession` in population_py.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "hooks/hook_program.h"
#include "kernels/age_structured.h"
#include "kernels/checkpoint.h"
#include "kernels/eco_context.h"
#include "kernels/rng.h"
#include "model/blueprint.h"
#include "model/ecology.h"
#include "common/error.h"
#include "output/history.h"
#include "sessions/population.h"
#include "sessions/population_core.h"
#include "sessions/run_plan.h"
#include "sessions/settlement.h"

namespace vessa {

// The record behind one `EngineSession`. A = n_ages, Z = n_ztypes.
struct AgeStructuredSession : PopulationCore {
  // A*Z*Z, index male z + Z*(female z + Z*female age).
  std::vector<double> sperm_storage;

  // Working space of the stages, reused across ticks; between calls it holds
  // only caches that no result depends on, and is not part of any snapshot.
  AgeStructuredScratch stage_work;
};

// The record's state slices, as the shared session operations see them
// (sessions/population.h).
inline std::span<double> sperm_slice(AgeStructuredSession& s) { return s.sperm_storage; }
inline std::span<const double> sperm_slice(const AgeStructuredSession& s) {
  return s.sperm_storage;
}
inline const char* restore_size_message(const AgeStructuredSession&) {
  return kCheckpointSizeMismatch;
}
static_assert(PopulationRecord<AgeStructuredSession>);

// ---------------------------------------------------------------------------
// Construction and the execution state

// Validates the imported parts (blueprint, ecology, genetics, then the range
// of new_adult_age) and builds a Ready session at tick 0 whose state comes
// from the blueprint's initial arrays (an empty initial sperm storage means
// none stored), with the stream of `seed` and the empty hook program.
Result<AgeStructuredSession> make_age_structured_session(Blueprint blueprint,
                                                         EcologyParams ecology,
                                                         GeneticsTensors genetics,
                                                         std::uint64_t seed);

// ---------------------------------------------------------------------------
// Ticks, stages, explicit events

// One complete tick with hooks. First `ready_guard` with `TickCheck::AtEntry`:
// RuntimeError kNotReadyMessage unless Ready, then OverflowError
// kTickOverflowMessage at the largest tick, each with nothing run or changed;
// then Running. `deme_id` is only the deme the hook interpreter sees. Settled
// by `kTickSettlement`: audit rows go to the journal, the phase cursor
// follows the kernel, a committed genetics candidate is installed and queued
// callback candidates are dropped whatever happened. Completed: tick + 1,
// Ready, returns 0. Stopped: returns the stop code, tick kept. Error: Failed,
// returns the kernel failure.
Result<std::int32_t> tick_session(AgeStructuredSession& s, std::int64_t deme_id);

// One tick of a run of the session (sessions/population_run.h): the
// age-structured tick on the session's own arrays and stage scratch.
Result<std::int32_t> session_run_tick(AgeStructuredSession& s, const DemeCall& call,
                                      const RunPlan& plan);

// The stages alone on the live state: no hooks, commits or audit rows, and no
// change of the tick, phase cursor or execution state. Errors are kernel
// failures. A reproduction or survival that fails (the stage or the
// finiteness check after it; a throw too) puts the counts, the stored sperm
// and the stream words back as they were before the call.
Status reproduction_session(AgeStructuredSession& s);
Status survival_session(AgeStructuredSession& s);
void aging_session(AgeStructuredSession& s);

// Ages new_adult_age.. of each sex; total = female + male.
SexTotals session_adult_counts(const AgeStructuredSession& s);

}  // namespace vessa
